// The program entry: options and settings, logging, the instance lock, the
// one-shot actions, migration, the services, the daily backup thread and the
// HTTP server in network or local mode, then teardown in reverse order.
// Every failure ends in the one handler of main: "启动失败: ..." and status 1.
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "app/daily_backup_scheduler.h"
#include "app/database_lock.h"
#include "app/options.h"
#include "app/platform.h"
#include "app/routes.h"
#include "app/services.h"
#include "backup/backup.h"
#include "backup/restore.h"
#include "backup/test_hooks.h"
#include "core/db.h"
#include "core/error.h"
#include "core/ids.h"
#include "core/log.h"
#include "core/migrations.h"
#include "core/private_files.h"
#include "core/product_version.h"
#include "core/xlsx_writer.h"
#include "http/roles.h"
#include "masterdata/customer_service.h"
#include "masterdata/partner_archive.h"
#include "masterdata/supplier_service.h"
#include "partners/preview_cli.h"
#include "server/http_server.h"
#include "server/users.h"

namespace mirvel {
namespace {

std::atomic<bool> g_stop{false};
// The partner preview's standard output is its rendering alone.
bool g_quiet = false;

extern "C" void on_signal(int) { g_stop.store(true); }

// Each of the server's many request threads would get a heap arena of its
// own, and every arena keeps what it once held: as many as there are cores
// is enough. MALLOC_ARENA_MAX, when set, decides instead.
void bound_heap_arenas() {
    if (std::getenv("MALLOC_ARENA_MAX") != nullptr) return;
    const long cores = ::sysconf(_SC_NPROCESSORS_ONLN);
    ::mallopt(M_ARENA_MAX, static_cast<int>(std::clamp<long>(cores, 2, 64)));
}

void say(const std::string& line) {
    if (!g_quiet) std::cout << line << std::endl;
}

std::string local_url(const std::string& base, const std::string& token) { return base + "/#t=" + token; }

std::string sync_warning(const std::filesystem::path& data_dir) {
    const std::string service = platform::sync_service_for(data_dir);
    if (service.empty()) return {};
    return "数据目录位于 " + service + " 同步目录内，多台设备同时打开可能损坏数据库；请退出程序后把数据目录迁到本地磁盘（默认 " +
           platform::app_data_dir_hint() + "/）。";
}

// Directories and files an earlier run, another build or a copy by hand left
// open to group or other are narrowed to the account; the log names each.
void make_data_private(const StartupSettings& settings) {
    // A log directory may be shared with other programs: only ours in it.
    const std::pair<std::filesystem::path, const char*> dirs[] = {
        {settings.data_dir, ""}, {settings.backup_dir, ""}, {settings.log.dir, "app.log"}};
    for (const auto& [dir, prefix] : dirs) {
        for (const TightenedPath& t : make_private(dir, prefix)) {
            log_message(LogLevel::WARN, "已收紧为仅本账户可访问: " + t.path.native() + " " + mode_text(t.from) + " → " +
                                            mode_text(t.to));
        }
    }
}

// A restore must run alone in a process that holds the instance lock; the
// one-shots that skip the lock cannot be combined with it.
void refuse_restore_combinations(const Options& o) {
    if (o.backup || o.backup_daily) {
        throw AppError("BAD_ARGUMENT", "--backup / --backup-daily 与 --restore 不能同时使用");
    }
    if (!o.set_password_user.empty() || o.partner_preview) {
        throw AppError("BAD_ARGUMENT", "--set-password / --partner-preview 与 --restore 不能同时使用");
    }
}

constexpr const char* kDatabaseBusy = "数据库正被其他进程使用（如 --backup），请稍后重试；数据库未改动";

// The database lock for a restore: exclusive, or the run ends untouched.
void lock_for_restore(DatabaseLock& lock, const std::filesystem::path& data_dir) {
    if (!lock.acquire(data_dir, DatabaseLock::Mode::exclusive, database_lock_wait())) {
        throw AppError("DATABASE_BUSY", kDatabaseBusy);
    }
}

// --restore <file>: replaces the database and ends the run.
void restore_from_command_line(const Options& opts, const StartupSettings& settings, DatabaseLock& lock) {
    refuse_restore_combinations(opts);
    lock_for_restore(lock, settings.data_dir);
    const RestoreResult r = restore_database(opts.restore, settings.db_path, "cli", "命令行", settings.backup_dir);
    std::string line = "恢复完成: " + r.database.native() + " (" + std::to_string(r.bytes) + " 字节) schema=v" +
                       std::to_string(r.schema_version);
    if (!r.safety_backup.empty()) line += "，恢复前备份: " + r.safety_backup.filename().native();
    say(line);
    log_message(LogLevel::INFO, "恢复数据库 " + r.database.native() + " 字节=" + std::to_string(r.bytes) +
                                    " schema=v" + std::to_string(r.schema_version));
}

// Takes the database lock shared for the rest of the run. A full start
// (`full`, holding the instance lock) first performs a restore the web
// wizard staged; it waits for the lock or ends the start, so the old
// database is never served while a restore is pending.
void lock_database(const StartupSettings& settings, bool full, DatabaseLock& lock) {
    std::string invalid_request;
    if (full && read_restore_request(settings.data_dir, &invalid_request)) {
        lock_for_restore(lock, settings.data_dir);
        if (const auto o = apply_pending_restore(settings.data_dir, settings.db_path, settings.backup_dir)) {
            if (o->ok) {
                say("已按网页向导恢复: " + o->file + " schema=v" + std::to_string(o->schema_version) +
                    (o->safety_backup.empty() ? std::string() : "，恢复前备份: " + o->safety_backup));
            } else {
                say("网页向导恢复失败: " + o->error_message);
            }
        }
        lock.make_shared();
    } else if (!lock.acquire(settings.data_dir, DatabaseLock::Mode::shared, database_lock_wait())) {
        throw AppError("DATABASE_RESTORING", "数据库正在恢复，请稍后重试");
    }
    if (!invalid_request.empty()) say("警告: " + invalid_request);
    if (full) remove_restore_leftovers(settings.db_path);
    test_hook("database-locked");
}

int run(int argc, char** argv) {
    // 1. Options and settings.
    const Options opts = parse_options(argc, argv);
    if (opts.version) {
        std::cout << current_product_version() << std::endl;
        return 0;
    }
    const std::string program = argc > 0 && argv[0] ? argv[0] : "mirvel-inventory";
    if (opts.help) {
        std::cout << usage_text(program) << std::flush;
        return 0;
    }
    g_quiet = opts.partner_preview && !opts.backup;  // a --backup runs instead of the preview
    const StartupSettings settings = resolve_settings(opts);
    const std::string version = current_product_version();
    const std::string data_dir_text = settings.data_dir.native();
    const std::string listen_text =
        opts.server ? settings.listen + ":" + std::to_string(settings.port) : std::string("127.0.0.1:自动");

    // 2. Logging.
    init_logging(settings.log);
    log_message(LogLevel::INFO, "启动 版本=" + version + " 模式=" + (opts.server ? "server" : "local") +
                                    " 数据目录=" + data_dir_text + " 监听=" + listen_text);

    make_data_private(settings);

    // 3. Cloud-sync warning.
    const std::string warning = sync_warning(settings.data_dir);
    if (!warning.empty()) log_message(LogLevel::WARN, warning);

    // 4. Instance lock and banner.
    InstanceLock lock;
    const bool skip_lock = opts.backup || opts.backup_daily || opts.partner_preview || !opts.set_password_user.empty();
    if (!skip_lock && !lock.acquire(settings.data_dir)) {
        std::string line = "已有青柚进销存实例在使用该数据目录";
        if (!lock.holder_pid().empty()) line += "（PID " + lock.holder_pid() + "）";
        line += "，本次启动已退出。请先关闭该实例再启动。";
        say(line);
        log_message(LogLevel::WARN, "单实例锁被占用: " + lock.path().native());
        if (!opts.restore.empty()) {
            say("恢复需要独占数据目录，请先停止服务再重试。");
            log_message(LogLevel::ERROR, "恢复被拒绝：数据目录被其他实例占用");
            shutdown_logging();
            return 1;
        }
        shutdown_logging();
        return 0;
    }
    // Setting a password starts nothing: it says what it did in one line
    // (and about a backup before migrating, should one be taken).
    const bool one_line = !opts.set_password_user.empty();
    if (!one_line) {
        say("青柚进销存 " + version + " (" + platform::name() + (opts.server ? " / 网络版" : " / 单机版") + ")");
        say("配置:     " + settings.config_path.native() + settings.config_tag);
        say("数据目录: " + data_dir_text);
        say("数据库:   " + settings.db_path.native());
        say("日志:     " + settings.log.dir.native() + " 级别 " + log_level_name(settings.log.level));
        say("监听:     " + (opts.server ? settings.listen + ":" + std::to_string(settings.port)
                                        : std::string("127.0.0.1:自动端口")));
    }
    if (!warning.empty()) say("警告: " + warning);

    // 5. Restore, under the database lock held exclusively; every process
    // holds it shared while its Db is open (declared before the Db, so it
    // ends after it).
    DatabaseLock db_lock;
    if (!opts.restore.empty()) {
        restore_from_command_line(opts, settings, db_lock);
        shutdown_logging();
        return 0;
    }
    lock_database(settings, !skip_lock, db_lock);

    // 6. Database. The one-shots that need an existing database check before
    // opening it, since opening creates the file.
    std::error_code ec;
    const bool db_existed = std::filesystem::exists(settings.db_path, ec);
    if ((opts.backup || opts.backup_daily) && !db_existed) {
        throw AppError("NOT_FOUND", "数据库不存在，无法备份：" + settings.db_path.native());
    }
    if (opts.partner_preview && !db_existed) {
        throw AppError("NOT_FOUND", "数据库不存在，无法预览：" + settings.db_path.native());
    }
    Db db(settings.db_path, 4);

    // 7. One-shot actions, in this order; they only read the database and
    // run before any migration.
    if (opts.backup) {
        BackupResult r = run_manual_backup(db, settings.data_dir, settings.backup_dir);
        say("备份完成: " + r.path.native() + " (" + std::to_string(r.bytes) + " 字节)");
        log_message(LogLevel::INFO, "手动备份 " + r.path.native() + " 字节=" + std::to_string(r.bytes));
        shutdown_logging();
        return 0;
    }
    if (opts.partner_preview) {
        std::cout << partner_preview_for_cli(db, opts.partner_preview_format) << std::flush;
        shutdown_logging();
        return 0;
    }
    if (opts.backup_daily) {
        DailyBackupOutcome o = run_daily_backup(db, settings.data_dir, settings.backup_dir);
        if (o.ran) {
            say("每日备份完成: " + o.backup.path.native() + " (" + std::to_string(o.backup.bytes) + " 字节)，清理旧备份 " +
                std::to_string(o.removed) + " 份");
        } else {
            say("跳过每日备份: " + o.reason);
        }
        shutdown_logging();
        return 0;
    }

    // 8. Migration. A database from a newer build is refused before anything
    // writes to it.
    ensure_schema_supported(db);
    const int old_version = db.schema_version();
    if (old_version >= 1 && db_existed && old_version < target_schema_version()) {
        // Waits for a one-shot backup that may be running beside this start.
        BackupDirLock backup_lock(settings.backup_dir, true);
        BackupResult r = backup_database(db, settings.backup_dir, "pre-v" + std::to_string(old_version));
        say("迁移前备份: " + r.path.native());
        log_message(LogLevel::INFO, "迁移前备份 " + r.path.native() + " 字节=" + std::to_string(r.bytes));
    }
    migrate(db);
    int64_t repaired = 0;
    db.write([&](sqlite3* conn) { repaired = repair_customer_credit_mirror(conn); });
    if (repaired != 0) {
        say("信用额度镜像修补: " + std::to_string(repaired) + " 条");
        log_message(LogLevel::INFO, "信用额度镜像修补 " + std::to_string(repaired) + " 条");
    }
    int64_t backfilled = 0;
    db.write([&](sqlite3* conn) { backfilled = backfill_supplier_partners(conn); });
    if (backfilled != 0) log_message(LogLevel::INFO, "供应商往来单位档案补建 " + std::to_string(backfilled) + " 条");
    // Partner rows that outlived their deleted customers or suppliers.
    std::vector<std::string> retired;
    db.write([&](sqlite3* conn) { retired = repair_partners_of_deleted_archives(conn); });
    for (const std::string& change : retired) log_message(LogLevel::INFO, "往来单位档案修补: " + change);
    if (!retired.empty()) log_message(LogLevel::INFO, "往来单位档案修补 " + std::to_string(retired.size()) + " 条");
    load_role_permissions(db);
    const int schema = db.schema_version();
    if (!one_line) say("数据库结构版本: v" + std::to_string(schema));
    log_message(LogLevel::INFO, "数据库结构版本 v" + std::to_string(schema));

    // 9. Services and --set-password.
    Services services(db, settings.backup_dir, settings.config.credit_limit_mode.value_or("warn"));
    if (!opts.set_password_user.empty()) {
        const char* pw = std::getenv("MIRVEL_PASSWORD");
        if (!pw || !*pw) throw AppError("BAD_ARGUMENT", "请通过环境变量 MIRVEL_PASSWORD 提供新口令");
        const UserRow user = services.user.find_by_username(opts.set_password_user);
        services.user.set_password(user.id, pw, true);
        say("口令已更新: " + user.username);
        log_message(LogLevel::INFO, "更新用户口令 " + user.username);
        shutdown_logging();
        return 0;
    }

    // Exports that a process ended mid-way left their temporary files; a
    // younger one may be another server of this user exporting right now.
    remove_stale_xlsx_temp_files(std::chrono::hours(24));

    // 10. Daily backup thread, start-up token, server, signals.
    // The backup thread starts once the server listens: the first health
    // answer never waits for the day's copy.
    DailyBackupScheduler scheduler(db, settings.data_dir, settings.backup_dir);
    const std::string token = random_hex(32);
    std::vector<std::string> args(argv, argv + argc);
    ServerInfo info;
    info.mode = opts.server ? "server" : "local";
    info.title = "青柚进销存";
    info.version = version;
    info.data_dir_warning = warning;
    info.data_dir = settings.data_dir;
    info.db_path = settings.db_path;
    info.listen = opts.server ? settings.listen : std::string();
    info.backup_dir = settings.backup_dir;
    info.backup_dir_configured = settings.backup_dir_configured;
    const ConfigValues& c = settings.config;
    info.manifest_file = c.manifest_file.value_or("");
    info.manifest_url = c.manifest_url.value_or("");
    info.channel = c.channel.value_or("stable");
    info.min_supported_version = c.min_supported_version.value_or("");
    info.rollout_percent = c.rollout_percent.value_or(100);
    info.public_key_file = c.public_key_file.value_or("");
    info.verifier_python = c.verifier_python.value_or("python3");
    info.verifier_script = c.verifier_script.value_or("");
    info.auto_check = c.auto_check.value_or(true);
    info.prefetch = c.prefetch.value_or(true);
    info.argv = args;
    HttpServer server(services.for_server(), info, token, all_module_routes(services));
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);

    if (opts.server) {
        // 11. Network mode.
        const int port = server.bind(settings.listen, settings.port);
        log_message(LogLevel::INFO, "监听 " + settings.listen + ":" + std::to_string(port));
        server.serve_async();
        scheduler.start();
        say("服务地址: http://" + settings.listen + ":" + std::to_string(port) + "/");
        say("局域网访问时，把监听地址换成本机 IP；使用用户名与口令登录。");
        if (!services.user.has_password(kBuiltinAdminId)) {
            say("警告: 内置管理员尚未设置口令。请先执行（服务可先停止）:");
            say("  MIRVEL_PASSWORD=<新口令> " + program + " --data <数据目录> --set-password admin");
            log_message(LogLevel::WARN, "内置管理员尚未设置口令");
        }
        while (!g_stop.load() && server.running()) std::this_thread::sleep_for(std::chrono::milliseconds(200));
        server.stop();
        log_message(LogLevel::INFO, "退出");
        shutdown_logging();
        return 0;
    }

    // 12. Local mode.
    const int port = server.bind("127.0.0.1", 0);
    log_message(LogLevel::INFO, "监听 127.0.0.1:" + std::to_string(port));
    server.serve_async();
    scheduler.start();
    const std::string base = "http://127.0.0.1:" + std::to_string(port);
    const std::string url = local_url(base, token);
    say("服务地址: " + base);
    say("访问地址: " + url);
    const int status =
        platform::run_webview(url, info.title, [&server] { return !g_stop.load() && server.running(); },
                              {settings.data_dir, settings.backup_dir, std::vector<std::string>(args.begin() + (args.empty() ? 0 : 1), args.end())});
    server.stop();
    log_message(LogLevel::INFO, "退出");
    shutdown_logging();
    return status;
}

} // namespace
} // namespace mirvel

int main(int argc, char** argv) {
    // A closed standard output (a pipe whose reader went away) must not kill
    // a running server.
    std::signal(SIGPIPE, SIG_IGN);
    mirvel::bound_heap_arenas();
    mirvel::prepare_sqlite();
    mirvel::keep_new_files_private();
    try {
        return mirvel::run(argc, argv);
    } catch (const std::exception& e) {
        const std::string message = std::string("启动失败: ") + e.what();
        mirvel::log_message(mirvel::LogLevel::ERROR, message);
        std::cerr << message << std::endl;
        mirvel::shutdown_logging();
        return 1;
    } catch (...) {
        const std::string message = "启动失败: 未知错误";
        mirvel::log_message(mirvel::LogLevel::ERROR, message);
        std::cerr << message << std::endl;
        mirvel::shutdown_logging();
        return 1;
    }
}
