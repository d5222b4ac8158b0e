// The configuration file config.toml: a strict subset of TOML with five
// sections and a fixed set of keys. The loader returns only what the file
// sets; which file is read, precedence and defaults belong to the entry.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace mirvel {

// One member per key; absent unless the file sets it. The loader has already
// checked each present value as noted.
struct ConfigValues {
    std::optional<std::string> listen;                 // server.listen, not empty
    std::optional<int32_t> port;                       // server.port, 1..65535
    std::optional<std::string> data_dir;               // storage.data_dir, not empty
    std::optional<std::string> backup_dir;             // storage.backup_dir, may be empty
    std::optional<std::string> log_level;              // log.level, debug|info|warn|error
    std::optional<std::string> log_dir;                // log.dir, not empty
    std::optional<std::string> credit_limit_mode;      // sales.credit_limit_mode, warn|reject
    std::optional<std::string> manifest_file;          // update.manifest_file, not empty
    std::optional<std::string> manifest_url;           // update.manifest_url, https://...
    std::optional<std::string> channel;                // update.channel, stable|beta
    std::optional<std::string> min_supported_version;  // update.min_supported_version, as written
    std::optional<int32_t> rollout_percent;            // update.rollout_percent, 1..100
    std::optional<std::string> public_key_file;        // update.public_key_file
    std::optional<std::string> verifier_python;        // update.verifier_python
    std::optional<std::string> verifier_script;        // update.verifier_script
    std::optional<bool> auto_check;                    // update.auto_check
    std::optional<bool> prefetch;                      // update.prefetch
};

// Throws AppError "NOT_FOUND" when the file cannot be read, "INVALID_CONFIG"
// ("<path> 第 N 行：<reason>") at the first bad line; nothing is returned then.
ConfigValues load_config_file(const std::filesystem::path& path);

} // namespace mirvel
