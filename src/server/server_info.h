// The facts of one run that main tells the HTTP server: mode, titles, paths,
// the update settings and the command line. Copied once, read afterwards.
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace mirvel {

struct ServerInfo {
    std::string mode = "local";   // "local" or "server"
    std::string title = "青柚进销存";
    std::string version = "1.0.2";
    std::string data_dir_warning;  // cloud-sync warning, empty when none
    std::filesystem::path data_dir;
    std::filesystem::path db_path;
    std::string listen;            // network mode: listen address; local: empty
    std::filesystem::path backup_dir;
    bool backup_dir_configured = false;
    std::string manifest_file;
    std::string manifest_url;
    std::string channel = "stable";
    std::string min_supported_version;  // empty when not set
    int32_t rollout_percent = 100;
    std::string public_key_file;
    std::string verifier_python = "python3";
    std::string verifier_script;
    bool auto_check = true;
    bool prefetch = true;
    int restore_stop_delay_ms = 300;  // a staged restore closes the listener after this; tests lengthen it
    std::vector<std::string> argv;
};

} // namespace mirvel
