/*
 * Turns the command line into checked start-up settings in two stages. parse_options walks the
 * arguments without touching the disk, and resolve_settings then combines its result with
 * environment variables, the configuration file and built-in defaults. Bad input at either stage
 * ends in an AppError instead of a partly filled result. The second stage also creates the data
 * directory, so the database path it returns lies in a directory that exists.
 */
#include "app/options.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <system_error>

#include "app/platform.h"
#include "backup/backup.h"
#include "core/error.h"

namespace mirvel {

namespace {

// Unset and empty variables both come back as empty text, so an empty MIRVEL_LOG_DIR falls through
// to the configuration file. The null test is needed because std::string must not be built from a
// null pointer.
std::string env_text(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

// As std::stoi reads base 10 (leading white space and a sign allowed), but
// the whole text must be used and the value must fit 32 bits.
int32_t parse_port_value(const std::string& value) {
    auto refuse = [&]() -> int32_t {
        throw AppError("BAD_ARGUMENT", "--port 需要 1–65535 的整数，收到: " + value);
    };
    if (value.empty()) return refuse();
    // strtoll leaves errno alone on success, so a stale ERANGE from an earlier call would refuse a
    // good number.
    errno = 0;
    char* end = nullptr;
    long long n = std::strtoll(value.c_str(), &end, 10);
    if (end == value.c_str() || *end != '\0' || errno == ERANGE) return refuse();
    // Without this test the cast could wrap: 4294967376 would become port 80. Values such as 0 or
    // 70000 pass here and are refused by parse_options.
    if (n < INT32_MIN || n > INT32_MAX) return refuse();
    return static_cast<int32_t>(n);
}

} // namespace

Options parse_options(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // A value option given last fails its has_value test and falls through to the final else,
        // which reports it as unrecognised.
        const bool has_value = i + 1 < argc;
        // Each call moves i past the value, so a branch must call it exactly once.
        auto value = [&]() { return std::string(argv[++i]); };
        if (arg == "--server") {
            o.server = true;
        } else if (arg == "--backup") {
            o.backup = true;
        } else if (arg == "--backup-daily") {
            o.backup_daily = true;
        } else if (arg == "--partner-preview") {
            o.partner_preview = true;
        } else if (arg == "--help" || arg == "-h") {
            o.help = true;
        } else if (arg == "--version") {
            o.version = true;
            // Returning here skips the checks below the loop: "--port 70000 --version" succeeds,
            // while "--port abc --version" has already thrown.
            return o;
        } else if (has_value && arg == "--port") {
            o.port = parse_port_value(value());
        } else if (has_value && arg == "--listen") {
            o.listen = value();
        } else if (has_value && arg == "--data") {
            o.data = value();
        } else if (has_value && arg == "--config") {
            o.config = value();
        } else if (has_value && arg == "--restore") {
            o.restore = value();
        } else if (has_value && arg == "--set-password") {
            o.set_password_user = value();
        } else if (has_value && arg == "--partner-preview-format") {
            o.partner_preview_format = value();
        } else {
            throw AppError("BAD_ARGUMENT", "无法识别的参数: " + arg);
        }
    }
    // Checked after the loop, so with a repeated option only the last value counts: "--port 0
    // --port 8080" passes.
    if (o.port && (*o.port < 1 || *o.port > 65535)) throw AppError("BAD_ARGUMENT", "--port 应在 1–65535 之间");
    const std::string& f = o.partner_preview_format;
    if (f != "text" && f != "json" && f != "csv") {
        throw AppError("BAD_ARGUMENT", "--partner-preview-format 只支持 text/json/csv");
    }
    return o;
}

std::string usage_text(const std::string& program) {
    std::string t;
    t += "青柚进销存 1.0.2\n";
    t += "\n";
    t += "用法: " + program + " [选项]\n";
    t += "\n";
    t += "不带参数启动 = 单机模式（仅监听 127.0.0.1；有 WebView 壳时打开窗口，否则打印浏览器地址）\n";
    t += "  --server        以网络版启动，默认监听 0.0.0.0\n";
    t += "  --port <端口>   网络版监听端口，默认 8080\n";
    t += "  --listen <地址> 网络版监听地址，默认 0.0.0.0\n";
    t += "  --data <目录>   数据目录，默认为系统应用数据目录\n";
    t += "  --config <文件> 配置文件；默认依次查找 $MIRVEL_CONFIG、<数据目录>/config.toml\n";
    t += "  --backup        立即生成一次数据库备份并退出\n";
    t += "  --backup-daily  今天尚未成功备份时生成每日备份并清理旧备份（供定时任务调用）\n";
    t += "  --restore <文件> 用指定备份覆盖当前数据库并退出（先自动留安全备份）\n";
    t += "  --set-password <用户名> 用环境变量 MIRVEL_PASSWORD 设置该用户口令并退出\n";
    t += "  --partner-preview 只读预览客户/供应商重复候选并退出\n";
    t += "  --partner-preview-format <text|json|csv> 预览输出格式，默认 text\n";
    t += "  --version       输出版本号\n";
    t += "  --help          输出本帮助\n";
    t += "\n";
    t += "配置优先级：命令行 > 环境变量 > config.toml > 内置默认。\n";
    return t;
}

StartupSettings resolve_settings(const Options& options) {
    StartupSettings s;
    // Provisional: this directory is needed to find config.toml, which may itself name another
    // data directory.
    s.data_dir = options.data.empty() ? platform::app_data_dir() : std::filesystem::path(options.data);

    if (!options.config.empty()) {
        s.config_path = options.config;
        s.config_explicit = true;
    } else if (std::string env = env_text("MIRVEL_CONFIG"); !env.empty()) {
        s.config_path = env;
        s.config_explicit = true;
    } else {
        s.config_path = s.data_dir / "config.toml";
    }

    std::error_code ec;
    // With the error_code overload a failed lookup gives false instead of throwing, so it is
    // handled like an absent file: an error for an explicit path, defaults otherwise.
    if (std::filesystem::exists(s.config_path, ec)) {
        s.config = load_config_file(s.config_path);
        s.config_tag = "（已加载）";
    } else if (s.config_explicit) {
        throw AppError("NOT_FOUND", "指定的配置文件不存在：" + s.config_path.native());
    } else {
        s.config_tag = "（未找到，使用内置默认）";
    }
    const ConfigValues& c = s.config;

    // Only the data directory moves; config_path keeps naming the file that was read. Everything
    // derived from data_dir below must stay after this line.
    if (options.data.empty() && c.data_dir) s.data_dir = *c.data_dir;
    const std::string configured_backup = c.backup_dir.value_or("");
    s.backup_dir = resolve_backup_dir(s.data_dir, configured_backup);
    s.backup_dir_configured = !configured_backup.empty();
    s.listen = !options.listen.empty() ? options.listen : c.listen.value_or("0.0.0.0");
    s.port = options.port ? *options.port : c.port.value_or(8080);

    const std::string env_log_dir = env_text("MIRVEL_LOG_DIR");
    if (!env_log_dir.empty()) {
        s.log.dir = env_log_dir;
    } else if (c.log_dir) {
        s.log.dir = *c.log_dir;
    } else {
        s.log.dir = s.data_dir / "logs";
    }
    const std::string env_level = env_text("MIRVEL_LOG_LEVEL");
    const std::string level_text = !env_level.empty() ? env_level : c.log_level.value_or("info");
    s.log.level = parse_log_level(level_text, LogLevel::INFO);
    s.log.max_bytes = 5242880;
    s.log.max_files = 3;

    // An existing directory is no error, so repeated starts pass.
    std::filesystem::create_directories(s.data_dir, ec);
    if (ec) {
        throw AppError("DATA_DIR_UNAVAILABLE", "无法创建数据目录：" + s.data_dir.native() + "：" + ec.message());
    }
    if (!std::filesystem::is_directory(s.data_dir, ec)) {
        throw AppError("DATA_DIR_UNAVAILABLE", "无法创建数据目录：" + s.data_dir.native() + "：路径不是目录");
    }
    s.db_path = s.data_dir / "app.db";
    return s;
}

} // namespace mirvel
