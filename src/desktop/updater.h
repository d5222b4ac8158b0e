// The desktop updater: finds a newer build in a signed manifest, downloads
// and verifies it in the background with the user's consent, and answers the
// page's update card. State lives in prefs.json under the state folder; the
// checks, timers and download bookkeeping run on one serial queue; the
// clock, the random draw, the network and the main thread are injected.
// Every reply is delivered through `post_main`.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/http_fetch.h"
#include "desktop/task_queue.h"

namespace mirvel::desktop {

struct UpdaterConfig {
    std::string manifest_url;          // empty: updates are off
    std::string channel;               // empty: "stable"
    std::string public_key;            // base64 of the Ed25519 key that signs manifests
    std::filesystem::path state_dir;   // holds prefs.json, updates/, previous/
    std::filesystem::path backup_dir;  // the backup folder in use
    std::string os_version;            // the C library's version, for min_os
    // Install and rollback: the running executable, the home it must lie
    // under, its arguments and working folder, this build's schema.
    std::filesystem::path executable;
    std::filesystem::path home;
    std::vector<std::string> arguments;
    std::filesystem::path working_dir;
    int32_t schema_version = 0;
};

// Fetches `url` into `file`, refusing a body longer than `max_bytes`.
using Download = std::function<std::string(const std::string& url, const std::filesystem::path& file,
                                           int64_t max_bytes,
                                           const std::function<void(int64_t, int64_t)>& progress,
                                           const std::atomic<bool>* cancel)>;

struct UpdaterHooks {
    std::function<double()> now;                    // seconds since 1970
    std::function<int64_t(int64_t, int64_t)> draw;  // a uniform whole number in [lo, hi]
    JsonFetch fetch_json;                           // the manifest (https or file) and the health read
    Download download;                              // a package (https only)
    std::function<void(std::function<void()>)> post_main;
    std::function<void(std::chrono::milliseconds)> pause;  // before the second manifest read
    std::function<bool(const std::filesystem::path&)> open_folder;
    // The window closes unasked (install and rollback hand over to a script).
    std::function<void()> quit;
    // This process, which the scripts wait for.
    int64_t pid = 0;
};

// The real hooks: system clock, random device, http_fetch, a 2 s sleep.
// `post_main` and `open_folder` are the caller's.
UpdaterHooks default_updater_hooks();

// $XDG_STATE_HOME (else ~/.local/state) + "/mirvel-inventory/desktop-update".
std::filesystem::path default_update_state_dir();

// "<safe version>-<build>-<safe file name>" for a package URL.
std::string safe_file_component(const std::string& text);
std::string package_file_name(const std::string& version, int64_t build, const std::string& url);

using UpdateReply = std::function<void(const nlohmann::json&)>;

// A path as one single-quoted shell word ('\'' for a quote inside).
std::string shell_quote(const std::string& text);
// The scripts that replace the executable once this process has ended.
// Each waits for `pid` at most `wait_rounds` half seconds.
std::string install_script(const std::filesystem::path& current, const std::filesystem::path& copy,
                           const std::filesystem::path& log, int64_t pid, const std::vector<std::string>& arguments,
                           const std::filesystem::path& working_dir, int wait_rounds = 240);
std::string rollback_script(const std::filesystem::path& current, const std::filesystem::path& previous,
                            const std::filesystem::path& log, int64_t pid, const std::vector<std::string>& arguments,
                            const std::filesystem::path& working_dir, int wait_rounds = 240);
// Starts `/bin/sh script` in its own session with descriptors from 3 closed;
// empty or the reason.
std::string spawn_detached_script(const std::filesystem::path& script);
// Whether the executable may be replaced by this user: under `home`, owned
// by the user, in a writable folder.
bool user_owned_install(const std::filesystem::path& executable, const std::filesystem::path& home);

class Updater {
public:
    Updater(UpdaterConfig config, UpdaterHooks hooks, std::unique_ptr<TaskQueue> queue);
    ~Updater();
    Updater(const Updater&) = delete;
    Updater& operator=(const Updater&) = delete;

    TaskQueue& queue() { return *queue_; }

    // Once per launch, before start.
    void note_launch();
    // Starts the timer when a manifest URL is configured.
    void start(const std::string& health_base);
    nlohmann::json status() const;

    void check_now(UpdateReply reply);
    void skip(const nlohmann::json& body, UpdateReply reply);
    void set_options(const nlohmann::json& body, UpdateReply reply);
    void resume(UpdateReply reply);
    void download_now(UpdateReply reply);
    void cancel_prefetch(UpdateReply reply);
    void install(UpdateReply reply);
    void rollback(UpdateReply reply);
    void open_backup_folder(UpdateReply reply);

    // The stored preferences (tests and the status).
    nlohmann::json prefs() const;

private:
    struct Package {
        std::string version;
        int64_t build = 0;
        std::string url;
        std::string sha256;
        int64_t size = 0;
    };

    // preferences
    void load_prefs();
    void save_prefs_locked();
    bool pref_bool(const char* key, bool fallback = false) const;
    int64_t pref_int(const char* key) const;
    double pref_real(const char* key) const;
    std::string pref_text(const char* key) const;
    void set_pref(const char* key, nlohmann::json value);
    void erase_pref(const char* key);
    std::string installation_id();

    // queue work
    void schedule_next_check_if_needed();
    void schedule_next_check();
    void check_if_due();
    void arm_timer();
    void clear_pending();
    void stability_mark();
    void perform_check(std::function<void(const std::string&)> done);
    bool pending_update() const;
    nlohmann::json status_locked() const;
    std::filesystem::path updates_dir() const { return config_.state_dir / "updates"; }

    // prefetch (queue)
    bool pending_package(Package& out) const;
    void prepare_prefetch(const Package& p, bool auto_start);
    void start_prefetch(const Package& p, bool manual);
    void finish_prefetch(const std::string& error, const std::filesystem::path& part,
                         const std::filesystem::path& final_path, const Package& p, bool manual);
    void prefetch_failure(const std::string& text, const Package& p, bool manual);
    void cancel_active_download();
    void reset_prefetch();
    void set_prefetch_state(const std::string& state, const std::string& message);
    void remove_prefetch_files_except(const std::string& name);
    bool download_active() const;
    bool verified_package(const Package& p, const std::filesystem::path& file, std::string* error) const;
    void install_on_queue(UpdateReply reply);

    void reply_main(const UpdateReply& reply, nlohmann::json value);
    double now() const { return hooks_.now(); }

    UpdaterConfig config_;
    UpdaterHooks hooks_;
    std::string health_base_;
    bool running_ = false;

    mutable std::mutex mutex_;  // prefs_ and the prefetch members below
    nlohmann::json prefs_ = nlohmann::json::object();
    std::string prefetch_state_ = "idle";
    std::string prefetch_message_;
    std::string prefetch_file_;
    int64_t prefetch_received_ = 0;
    int64_t prefetch_total_ = 0;

    // queue only
    uint64_t timer_token_ = 0;
    uint64_t prefetch_generation_ = 0;
    uint64_t prefetch_retry_token_ = 0;
    std::shared_ptr<std::atomic<bool>> active_cancel_;  // set while a download runs

    // Download threads and their cancel flags; closing refuses new ones.
    std::shared_ptr<std::atomic<bool>> new_download_flag();
    std::mutex downloads_mutex_;
    bool closing_ = false;
    std::vector<std::thread> downloads_;
    std::vector<std::shared_ptr<std::atomic<bool>>> cancels_;

    std::unique_ptr<TaskQueue> queue_;
};

// The ten update messages of the page's card, in order.
const std::vector<std::string>& update_message_names();
// One message, one operation, one "window.<callback> && window.<callback>(<json>);"
// through `run_script` (on the main thread: the updater's post_main).
// Unknown names do nothing.
void handle_update_message(Updater& updater, const std::string& name, const nlohmann::json& body,
                           const std::function<void(const std::string&)>& run_script);

} // namespace mirvel::desktop
