// The server updater's settings, built afresh for every check from the
// start-up facts, and the server's own question to a manifest. Where the
// files live: <data dir>/updates holds the manifest cache
// (manifest/<channel>/manifest.json), one downloaded package and the staging
// folders; the folder and everything in it are private to the owner.
#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

#include "update/rules.h"

namespace mirvel {

struct UpdateSettings {
    std::string manifest_file;        // a local manifest; empty: none
    std::string manifest_url;         // https://...; empty: none
    std::string manifest_cache_path;  // set only with manifest_url
    int32_t manifest_cache_max_age = 600;  // seconds
    std::string channel;              // "stable" or "beta"
    std::string min_supported_version;  // product version, empty: none
    int32_t rollout_percent = 100;    // narrows the manifest's own share
    std::string public_key_file;      // one line: base64 of a 32-byte Ed25519 key
    std::string verifier_python = "python3";
    std::string verifier_script;      // empty: the signature is checked in-process
    // How long the external verifier may run (tests shorten it).
    std::chrono::milliseconds verifier_time_limit{30000};
};

// Values as configured under [update]; the loader has validated them.
struct UpdateKeys {
    std::string manifest_file;
    std::string manifest_url;
    std::string channel;
    std::string min_supported_version;
    int32_t rollout_percent = 100;
    std::string public_key_file;
    std::string verifier_python = "python3";
    std::string verifier_script;
};

std::filesystem::path update_download_dir(const std::filesystem::path& data_dir);
UpdateSettings make_update_settings(const std::filesystem::path& data_dir, const UpdateKeys& keys);

// The server's own query: this build, the configured channel ("stable"
// when empty), this platform, never refused for its OS, rollout key
// "server:" + the data directory as configured.
UpdateQuery self_update_query(const std::string& running_version, const std::string& channel, int32_t schema_version,
                              const std::filesystem::path& data_dir);

// Creates `dir` and its missing parents below `root` (itself created too)
// with mode 0700, and narrows existing ones to 0700; false with errno set
// on failure. `dir` must lie inside `root`.
bool make_private_dirs(const std::filesystem::path& root, const std::filesystem::path& dir);

} // namespace mirvel
