// The command line and the start-up settings resolved from four levels,
// highest first: command line, environment, config.toml, built-in defaults.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/config.h"
#include "core/log.h"

namespace mirvel {

// The parsed command line; an empty text means the option was not given.
struct Options {
    bool server = false;
    std::optional<int32_t> port;
    std::string listen;
    std::string data;
    std::string config;
    bool backup = false;
    bool backup_daily = false;
    std::string restore;
    std::string set_password_user;
    bool partner_preview = false;
    std::string partner_preview_format = "text";
    bool help = false;
    bool version = false;  // --version seen: parsing stopped there
};

// Throws AppError "BAD_ARGUMENT" for an unknown option, a value option
// without its value, a bad port or preview format. Stops at --version.
Options parse_options(int argc, char** argv);
std::string usage_text(const std::string& program);

struct StartupSettings {
    std::filesystem::path data_dir;  // created by resolve_settings
    std::filesystem::path config_path;
    bool config_explicit = false;    // named by --config or MIRVEL_CONFIG
    std::string config_tag;          // "（已加载）" or "（未找到，使用内置默认）"
    ConfigValues config;
    std::filesystem::path backup_dir;
    bool backup_dir_configured = false;  // storage.backup_dir set and not empty
    std::string listen;
    int port = 8080;
    std::filesystem::path db_path;
    LogOptions log;
};

// Reads MIRVEL_CONFIG, MIRVEL_LOG_DIR, MIRVEL_LOG_LEVEL and the configuration
// file, and creates the data directory.
StartupSettings resolve_settings(const Options& options);

} // namespace mirvel
