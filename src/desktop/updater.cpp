// The desktop updater's state: its life, preferences, the status the page
// shows, launch bookkeeping and the check timer, and the page's operations.
// The check (updater_check.cpp) and the prefetch (updater_prefetch.cpp) live
// beside it; the install in update_install.cpp.
#include "desktop/updater.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>

#include "backup/durable_file.h"
#include "core/ids.h"
#include "core/log.h"
#include "core/product_version.h"
#include "desktop/shell_identity.h"
#include "desktop/updater_detail.h"
#include "update/rules.h"
#include "update/signature.h"
#include "update/verifier.h"

namespace mirvel::desktop {

namespace fs = std::filesystem;
using nlohmann::json;

using namespace updater_detail;

namespace {

// The limit note_launch() passes on, in launches that ended before stability_mark() could reset
// the counter.
constexpr int kRecoveryThreshold = 3;

// Decodes %XX pairs, so "a%20b" becomes "a b". One malformed pair, such as the end of "100%", sets
// ok to false and returns the whole input undecoded, not a half-decoded mix.
std::string percent_decode(const std::string& s, bool& ok) {
    std::string out;
    ok = true;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '%') {
            out += s[i];
            continue;
        }
        if (i + 2 >= s.size() || !std::isxdigit(static_cast<unsigned char>(s[i + 1])) ||
            !std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
            ok = false;
            return s;
        }
        out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
        i += 2;
    }
    return out;
}

// The last path component of a URL, query and fragment dropped.
std::string url_file_name(const std::string& url) {
    // The scheme is skipped so that its two slashes are not taken for the path, and the query is
    // cut before the last slash is sought, since it may hold slashes itself. /dl/app.bin?from=a/b
    // gives app.bin; a URL without a path, or one ending in a slash, gives an empty name.
    const size_t scheme = url.find("://");
    std::string rest = scheme == std::string::npos ? url : url.substr(scheme + 3);
    rest = rest.substr(0, rest.find_first_of("?#"));
    const size_t slash = rest.find('/');
    if (slash == std::string::npos) return {};
    rest = rest.substr(slash);
    return rest.substr(rest.find_last_of('/') + 1);
}

// Groups the digits as 8-4-4-4-12. The slicing relies on random_hex(16) giving two digits for each
// of the 16 bytes.
std::string uuid_text() {
    std::string h = random_hex(16);
    for (char& c : h) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

std::string trim(const std::string& s) {
    const char* ws = " \t\r\n";
    const size_t a = s.find_first_not_of(ws);
    if (a == std::string::npos) return {};
    return s.substr(a, s.find_last_not_of(ws) - a + 1);
}

} // namespace


// ------------------------------------------------------------- helpers

std::string safe_file_component(const std::string& text) {
    // Makes text usable as one file name: anything but ASCII letters, digits, dot, hyphen and
    // underscore becomes an underscore, slashes included, so the result cannot lead to another
    // directory. This works by byte, so a three-byte UTF-8 character becomes three underscores.
    // Empty, "." and ".." get a fixed name.
    std::string out = text;
    for (char& c : out) {
        const bool ok = std::isalnum(static_cast<unsigned char>(c)) && static_cast<unsigned char>(c) < 0x80;
        if (!ok && c != '.' && c != '-' && c != '_') c = '_';
    }
    if (out.empty() || out == "." || out == "..") return "update-package";
    return out;
}

// Decoding comes before the cleaning so that an encoded slash is caught as well. Version 1.2.0,
// build 45 and a path ending in app%20x.bin give 1.2.0-45-app_x.bin. Version and build keep
// packages of different releases apart.
std::string package_file_name(const std::string& version, int64_t build, const std::string& url) {
    const std::string raw = url_file_name(url);
    bool ok = true;
    std::string name = percent_decode(raw, ok);
    if (!ok) name = raw;
    if (name.empty()) name = "update-package";
    return safe_file_component(version.empty() ? "0.0.0" : version) + "-" + std::to_string(build) + "-" +
           safe_file_component(name);
}

// A relative XDG_STATE_HOME is ignored, as it would make the place depend on the working
// directory. Without it the directory lies under HOME, or under /tmp when HOME is missing or
// empty.
fs::path default_update_state_dir() {
    const char* state = std::getenv("XDG_STATE_HOME");
    fs::path base;
    if (state && *state && fs::path(state).is_absolute()) {
        base = state;
    } else {
        const char* home = std::getenv("HOME");
        base = fs::path(home && *home ? home : "/tmp") / ".local" / "state";
    }
    return base / "mirvel-inventory" / "desktop-update";
}

// Fills the hooks that need no window. post_main, quit and open_folder are not set here; the
// updater tests them before each use.
UpdaterHooks default_updater_hooks() {
    UpdaterHooks h;
    h.now = [] {
        return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    };
    // Both bounds can be drawn. The generator is shared by all copies of this hook, hence its own
    // lock.
    h.draw = [](int64_t lo, int64_t hi) {
        static std::mutex m;
        static std::mt19937_64 gen{std::random_device{}()};
        std::lock_guard<std::mutex> lock(m);
        return std::uniform_int_distribution<int64_t>(lo, hi)(gen);
    };
    h.fetch_json = [](const std::string& url, std::string* error) {
        FetchOptions o;
        o.allow_file = url.rfind("file://", 0) == 0;
        // Plain HTTP is allowed for addresses on this machine, which rollback() needs to ask a
        // local server for its schema.
        o.allow_http = url.rfind("http://127.0.0.1", 0) == 0 || url.rfind("http://localhost", 0) == 0;
        return fetch_json_object(url, o, error);
    };
    h.download = [](const std::string& url, const fs::path& file, int64_t max_bytes,
                    const std::function<void(int64_t, int64_t)>& progress, const std::atomic<bool>* cancel) {
        FetchOptions o;
        o.timeout = std::chrono::seconds(30);
        return download_to_file(url, file, o, progress, cancel, max_bytes);
    };
    h.pause = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
    return h;
}

// ------------------------------------------------------------- life

Updater::Updater(UpdaterConfig config, UpdaterHooks hooks, std::unique_ptr<TaskQueue> queue)
    : config_(std::move(config)), hooks_(std::move(hooks)), queue_(std::move(queue)) {
    if (config_.channel.empty()) config_.channel = "stable";
    std::error_code ec;
    fs::create_directories(config_.state_dir, ec);
    ::chmod(config_.state_dir.c_str(), 0700);
    // load_prefs() takes the mutex itself, so it has to run before the lock below; std::mutex
    // cannot be locked twice by one thread.
    load_prefs();
    std::lock_guard<std::mutex> lock(mutex_);
    std::string state = prefs_.value("MirvelPrefetchState", std::string());
    if (state.empty()) state = "idle";
    // No download survives a restart.
    if (state == "running" || state == "retrying") {
        state = "idle";
        prefs_["MirvelPrefetchState"] = state;
    }
    prefetch_state_ = state;
    prefetch_file_ = text_of(prefs_, "MirvelPrefetchFile");
    prefetch_message_ = text_of(prefs_, "MirvelPrefetchMessage");
    prefetch_total_ = int_of(prefs_, "MirvelPrefetchTotal");
    prefetch_received_ = int_of(prefs_, "MirvelPrefetchBytes");
    // A finished download is kept while it is newer than the running build. After its installation
    // the pending build equals the running one, for example 45 and 45, so the package directory
    // and its records are removed.
    if (prefetch_state_ == "done" && !(int_of(prefs_, "MirvelPendingBuild") > shell_build())) {
        fs::remove_all(updates_dir(), ec);
        prefetch_state_ = "idle";
        prefetch_file_.clear();
        prefetch_message_.clear();
        prefetch_total_ = prefetch_received_ = 0;
        prefs_["MirvelPrefetchState"] = "idle";
        for (const char* k : {"MirvelPrefetchFile", "MirvelPrefetchVersion", "MirvelPrefetchAttempts",
                              "MirvelPrefetchBytes", "MirvelPrefetchTotal", "MirvelPrefetchMessage"}) {
            prefs_.erase(k);
        }
    }
    // A state of "done" promises a file, so it falls back to idle when that file has been deleted
    // meanwhile.
    if (prefetch_state_ == "done" && !file_exists(prefetch_file_)) {
        prefetch_state_ = "idle";
        prefetch_file_.clear();
        prefs_["MirvelPrefetchState"] = "idle";
        prefs_.erase("MirvelPrefetchFile");
    }
    save_prefs_locked();
}

// Downloads end first (cancelled: they post nothing more), then the queue.
Updater::~Updater() {
    // The threads are moved out under the lock and joined without it, because a download that is
    // still ending may need the same lock.
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> lock(downloads_mutex_);
        // A flag requested after this point starts out cancelled, so a task still on the queue
        // cannot begin a long download during shutdown.
        closing_ = true;
        for (auto& flag : cancels_) flag->store(true);
        threads.swap(downloads_);
    }
    for (auto& t : threads) {
        if (t.joinable()) t.join();
    }
    // Waits for the running task and drops the rest. This is done here, while the members those
    // tasks use through `this` still exist.
    queue_.reset();
}

// Returns a cancel flag shared between the download and the list the destructor walks through.
std::shared_ptr<std::atomic<bool>> Updater::new_download_flag() {
    auto flag = std::make_shared<std::atomic<bool>>(false);
    std::lock_guard<std::mutex> lock(downloads_mutex_);
    if (closing_) flag->store(true);
    // A count of 1 means that just this list still holds the flag, so its download is over.
    // Pruning here keeps the list from growing with every download.
    cancels_.erase(std::remove_if(cancels_.begin(), cancels_.end(),
                                  [](const auto& f) { return f.use_count() == 1; }),
                   cancels_.end());
    cancels_.push_back(flag);
    return flag;
}

// ------------------------------------------------------------- preferences

void Updater::load_prefs() {
    std::ifstream in(config_.state_dir / "prefs.json", std::ios::binary);
    if (!in) return;
    std::stringstream s;
    s << in.rdbuf();
    // Parsing without exceptions turns damaged text into a discarded value, which is not an
    // object, so a broken file is treated like a missing one.
    json v = json::parse(s.str(), nullptr, false);
    std::lock_guard<std::mutex> lock(mutex_);
    if (v.is_object()) prefs_ = std::move(v);
}

// The caller holds mutex_. The text is written to a temporary file, synced and renamed, so a crash
// leaves the old or the new preferences. On failure the old file stays and the values in memory
// still apply to this run.
void Updater::save_prefs_locked() {
    const fs::path target = config_.state_dir / "prefs.json";
    const fs::path temp = config_.state_dir / ".prefs.json.tmp";
    const std::string text = prefs_.dump(2);
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return;
    bool ok = ::fchmod(fd, 0600) == 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ok = ::fsync(fd) == 0 && ok;
    ok = ::close(fd) == 0 && ok;
    if (!ok || ::rename(temp.c_str(), target.c_str()) != 0) {
        ::unlink(temp.c_str());
        return;
    }
    // The rename itself is a change to the directory, which needs its own sync to survive a power
    // loss.
    sync_directory(config_.state_dir);
}

// Accepts a number as well, nonzero meaning true; a missing value or another type gives the
// fallback.
bool Updater::pref_bool(const char* key, bool fallback) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const json* v = member(prefs_, key);
    if (!v) return fallback;
    if (v->is_boolean()) return v->get<bool>();
    if (v->is_number()) return v->get<double>() != 0;
    return fallback;
}
int64_t Updater::pref_int(const char* key) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const json* v = member(prefs_, key);
    // Reads through double, so a fraction is cut off: 3.9 gives 3. A missing or non-numeric value
    // gives 0.
    return v && v->is_number() ? static_cast<int64_t>(v->get<double>()) : 0;
}
double Updater::pref_real(const char* key) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const json* v = member(prefs_, key);
    return v && v->is_number() ? v->get<double>() : 0;
}
std::string Updater::pref_text(const char* key) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return text_of(prefs_, key);
}
// Every call rewrites the file. Values that must change together are set under one lock with a
// single save_prefs_locked(), as in clear_pending().
void Updater::set_pref(const char* key, json value) {
    std::lock_guard<std::mutex> lock(mutex_);
    prefs_[key] = std::move(value);
    save_prefs_locked();
}
void Updater::erase_pref(const char* key) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (prefs_.erase(key)) save_prefs_locked();
}
json Updater::prefs() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return prefs_;
}

// Created at the first call and stored, so later runs return the same id as long as the
// preferences survive.
std::string Updater::installation_id() {
    std::string id = pref_text("MirvelInstallID");
    if (id.empty()) {
        id = uuid_text();
        set_pref("MirvelInstallID", id);
    }
    return id;
}

// Delivers an answer through post_main, or on the calling thread when there is no such hook. The
// closure owns the value, as the caller's is gone by the time it runs. An empty reply is allowed
// and drops the answer.
void Updater::reply_main(const UpdateReply& reply, json value) {
    if (!reply) return;
    if (hooks_.post_main) {
        hooks_.post_main([reply, value = std::move(value)] { reply(value); });
    } else {
        reply(value);
    }
}

// ------------------------------------------------------------- status

bool Updater::pending_update() const { return int_of(prefs_, "MirvelPendingBuild") > shell_build(); }

json Updater::status() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return status_locked();
}

// The caller holds mutex_. The values are therefore read with member(), text_of() and int_of();
// the pref_ getters would lock again and hang.
json Updater::status_locked() const {
    const json& p = prefs_;
    auto flag = [&](const char* k, bool fallback) {
        const json* v = member(p, k);
        return v && v->is_boolean() ? v->get<bool>() : fallback;
    };
    auto real = [&](const char* k) {
        const json* v = member(p, k);
        return v && v->is_number() ? v->get<double>() : 0.0;
    };
    auto text_or_null = [&](const char* k) -> json {
        const std::string t = text_of(p, k);
        return t.empty() ? json(nullptr) : json(t);
    };
    const bool pending = pending_update();
    const bool mandatory = pending && flag("MirvelPendingMandatory", false);
    json s;
    s["enabled"] = !config_.manifest_url.empty();
    s["channel"] = config_.channel;
    s["auto_check"] = flag("MirvelAutoCheckEnabled", true);
    s["prefetch"] = flag("MirvelPrefetchEnabled", true);
    s["prefetch_notice_acked"] = flag("MirvelPrefetchNoticeAcked", false);
    s["prefetch_state"] = prefetch_state_.empty() ? "idle" : prefetch_state_;
    s["prefetch_version"] = text_or_null("MirvelPrefetchVersion");
    s["prefetch_attempts"] = int_of(p, "MirvelPrefetchAttempts");
    // The live counter is preferred once it has reached 1; before that the stored value is shown.
    s["prefetch_bytes"] = prefetch_received_ >= 1 ? prefetch_received_ : int_of(p, "MirvelPrefetchBytes");
    s["prefetch_total"] = prefetch_total_ >= 1 ? prefetch_total_ : int_of(p, "MirvelPrefetchTotal");
    // The page gets the file name without its directory.
    s["prefetch_file"] = prefetch_file_.empty() ? json(nullptr) : json(fs::path(prefetch_file_).filename().string());
    s["prefetch_message"] = prefetch_message_.empty() ? json(nullptr) : json(prefetch_message_);
    s["next_check_at"] = real("MirvelNextCheckAt");
    s["check_failures"] = int_of(p, "MirvelCheckFailures");
    s["min_supported_version"] = text_or_null("MirvelMinSupportedVersion");
    s["launch_attempts"] = int_of(p, "MirvelLaunchAttempts");
    s["paused"] = flag("MirvelUpdatePaused", false);
    s["recovery_required"] = flag("MirvelUpdateRecoveryRequired", false);
    std::error_code ec;
    // Looks for the file itself, because the stored version alone does not prove that a rollback
    // is possible.
    s["previous"] = {{"available", fs::exists(config_.state_dir / "previous" / "mirvel-inventory", ec)},
                     {"version", text_or_null("MirvelPreviousVersion")},
                     {"build", int_of(p, "MirvelPreviousBuild")}};
    s["skipped_version"] = text_or_null("MirvelSkippedVersion");
    s["skip_until"] = real("MirvelSkipUntil");
    s["last_check_at"] = real("MirvelLastCheckAt");
    s["last_result"] = text_or_null("MirvelLastCheckResult");
    // The stored pending values can outlive their installation, so they are shown while the
    // pending build is newer than the running one and are otherwise null or 0.
    s["pending_version"] = pending ? text_or_null("MirvelPendingVersion") : json(nullptr);
    s["pending_build"] = pending ? int_of(p, "MirvelPendingBuild") : 0;
    s["pending_size"] = pending ? int_of(p, "MirvelPendingPackageSize") : 0;
    s["pending_deadline"] = pending ? text_or_null("MirvelPendingDeadline") : json(nullptr);
    s["update_available"] = pending;
    s["mandatory"] = mandatory;
    if (mandatory) {
        s["reason"] = text_or_null("MirvelPendingReason");
    } else {
        s["reason"] = text_of(p, "MirvelLastCheckResult") == "INCOMPATIBLE_SCHEMA" ? json("INCOMPATIBLE_SCHEMA") : json(nullptr);
    }
    s["release_notes_url"] = pending ? text_or_null("MirvelPendingNotes") : json(nullptr);
    if (!text_of(p, "MirvelIntermediateVersion").empty()) {
        s["intermediate"] = {{"version", text_of(p, "MirvelIntermediateVersion")},
                             {"build", int_of(p, "MirvelIntermediateBuild")},
                             {"schema", int_of(p, "MirvelIntermediateSchema")}};
    } else {
        s["intermediate"] = nullptr;
    }
    return s;
}

// ------------------------------------------------------------- launch and timer

void Updater::note_launch() {
    // The attempt is counted and saved before anything else can fail, and stability_mark() sets it
    // back to 0 after 30 seconds. Three starts that each end sooner bring the counter to 3, the
    // recovery threshold.
    const int64_t attempts = pref_int("MirvelLaunchAttempts") + 1;
    set_pref("MirvelLaunchAttempts", attempts);
    const int64_t validating = pref_int("MirvelValidatingBuild");
    // Only a build under validation counts: a pending update alone must not
    // turn short launches into recovery.
    if (should_enter_recovery(static_cast<int32_t>(attempts), kRecoveryThreshold, validating, shell_build(), 0)) {
        set_pref("MirvelUpdatePaused", true);
        set_pref("MirvelUpdateRecoveryRequired", true);
        log_message(LogLevel::ERROR, "更新：连续 " + std::to_string(attempts) + " 次启动未进入稳定状态，已进入恢复模式，可回退上一版本");
    }
    queue_->post_after(std::chrono::seconds(30), [this] { stability_mark(); });
}

// Runs once the program has stayed up for 30 seconds. It ends a pause unless recovery mode is on,
// and counts the launch if this build is still under validation.
void Updater::stability_mark() {
    set_pref("MirvelLaunchAttempts", 0);
    const bool recovery = pref_bool("MirvelUpdateRecoveryRequired");
    if (!recovery) set_pref("MirvelUpdatePaused", false);
    if (pref_int("MirvelValidatingBuild") == shell_build() && !recovery) {
        int64_t count = pref_int("MirvelStableLaunchCount");
        // The stored count goes from 0 to 1 and then 2 on the first two stable launches. The third
        // takes the other branch, gives up the old copy and ends the validation.
        if (count < 2) {
            ++count;
        } else {
            std::error_code ec;
            fs::remove(config_.state_dir / "previous" / "mirvel-inventory", ec);
            erase_pref("MirvelPreviousVersion");
            erase_pref("MirvelPreviousBuild");
            erase_pref("MirvelValidatingBuild");
            log_message(LogLevel::INFO, "更新：新版本已稳定启动 3 次，已删除旧版本副本");
            count = 0;
        }
        set_pref("MirvelStableLaunchCount", count);
    }
    // A pause lifted above had kept the timer from being armed, so it is armed again here.
    arm_timer();
}

void Updater::start(const std::string& health_base) {
    // Stored before the checks below because rollback() needs it even when updates are turned off.
    // A second call changes this address and starts nothing twice.
    health_base_ = health_base;
    if (config_.manifest_url.empty()) {
        log_message(LogLevel::INFO, "更新：未配置清单地址，自动检查关闭");
        return;
    }
    if (running_) return;
    running_ = true;
    queue_->post([this] {
        schedule_next_check_if_needed();
        check_if_due();
        arm_timer();
    });
}

// Sets the first check 30 seconds ahead. A time already stored is kept, so restarting the program
// does not push the check back.
void Updater::schedule_next_check_if_needed() {
    if (pref_bool("MirvelAutoCheckEnabled", true) && pref_real("MirvelNextCheckAt") <= 0) {
        set_pref("MirvelNextCheckAt", now() + 30);
    }
}

void Updater::schedule_next_check() {
    // One day, moved by up to two hours either way: the draw of 0 to 14400 minus 7200 gives 79200
    // to 93600 seconds, or 22 to 26 hours. This spreads the requests of many installations.
    set_pref("MirvelNextCheckAt", now() + 86400 + static_cast<double>(hooks_.draw(0, 14400) - 7200));
}

void Updater::check_if_due() {
    if (!running_ || config_.manifest_url.empty() || !pref_bool("MirvelAutoCheckEnabled", true) ||
        pref_bool("MirvelUpdatePaused")) {
        return;
    }
    if (now() < pref_real("MirvelNextCheckAt")) return;
    // The next time is saved before the check, so a check that fails or crashes is not repeated at
    // every start.
    schedule_next_check();
    perform_check(nullptr);
}

void Updater::arm_timer() {
    // A posted task cannot be taken back from the queue, so a new token makes older timers do
    // nothing when they fire. It is raised before the conditions so that a pause or a switched-off
    // check also disables the timer already waiting.
    const uint64_t token = ++timer_token_;
    if (!running_ || config_.manifest_url.empty() || !pref_bool("MirvelAutoCheckEnabled", true) ||
        pref_bool("MirvelUpdatePaused")) {
        return;
    }
    if (pref_real("MirvelNextCheckAt") <= 0) schedule_next_check();
    const double wait = std::max(1.0, pref_real("MirvelNextCheckAt") - now());
    // Rounded up so that the timer does not fire before the due time: 1.0004 s becomes 1001 ms.
    // The lower limit of one second keeps an overdue check from turning into a busy loop.
    queue_->post_after(std::chrono::milliseconds(static_cast<int64_t>(std::ceil(wait * 1000))), [this, token] {
        if (token != timer_token_) return;
        check_if_due();
        arm_timer();
    });
}

// Removes the pending version with a single save, so no half-cleared state is stored. The prefetch
// is reset on the queue, in order with the tasks that work on it.
void Updater::clear_pending() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const char* k : {"MirvelPendingBuild", "MirvelPendingVersion", "MirvelPendingReason", "MirvelPendingDeadline",
                              "MirvelPendingNotes", "MirvelPendingPackageURL", "MirvelPendingPackageSHA256",
                              "MirvelPendingPackageSize", "MirvelIntermediateVersion", "MirvelIntermediateBuild",
                              "MirvelIntermediateSchema"}) {
            prefs_.erase(k);
        }
        prefs_["MirvelPendingMandatory"] = false;
        save_prefs_locked();
    }
    queue_->post([this] { reset_prefetch(); });
}

// ------------------------------------------------------------- page operations

void Updater::skip(const json& body, UpdateReply reply) {
    auto answer = [&](bool ok, const char* code) { reply_main(reply, {{"ok", ok}, {"code", code}, {"status", status()}}); };
    const json* v = member(body, "version");
    const std::string version = v && v->is_string() ? trim(v->get<std::string>()) : std::string();
    if (version.empty()) return answer(false, "INVALID_ARGUMENT");
    int64_t days = 7;
    if (const json* d = member(body, "days")) {
        if (!d->is_number()) return answer(false, "INVALID_ARGUMENT");
        const double x = d->get<double>();
        // The range is limited while the value is still a double, so the conversions to integers
        // below lose nothing. 2.5 is refused, and a missing value means 7 days.
        if (!std::isfinite(x) || std::floor(x) != x || std::fabs(x) > 1e6) return answer(false, "INVALID_ARGUMENT");
        days = static_cast<int64_t>(x);
    }
    if (!valid_skip_days(static_cast<int32_t>(days))) return answer(false, "INVALID_ARGUMENT");
    const std::string pending = pref_text("MirvelPendingVersion");
    // A mandatory version cannot be skipped. When no pending version is recorded, the request is
    // refused as well.
    if (pref_bool("MirvelPendingMandatory") && (pending.empty() || pending == version)) {
        return answer(false, "MANDATORY_UPDATE");
    }
    set_pref("MirvelSkippedVersion", version);
    set_pref("MirvelSkipUntil", now() + static_cast<double>(days) * 86400);
    set_pref("MirvelLastCheckResult", "SKIPPED");
    clear_pending();
    answer(true, "SKIPPED");
}

void Updater::set_options(const json& body, UpdateReply reply) {
    const json b = body.is_object() ? body : json::object();
    // All three values are checked before the first is stored, so a bad one leaves every option
    // unchanged.
    for (const char* k : {"auto_check", "prefetch", "ack_prefetch_notice"}) {
        const json* v = member(b, k);
        if (v && !v->is_boolean() && !v->is_number()) {
            return reply_main(reply, {{"ok", false}, {"code", "INVALID_ARGUMENT"}, {"status", status()}});
        }
    }
    // Must be called for a key that is present, since it dereferences the member; each use below
    // tests that first.
    auto truth = [&](const char* k) {
        const json* v = member(b, k);
        return v->is_boolean() ? v->get<bool>() : v->get<double>() != 0;
    };
    const bool auto_given = member(b, "auto_check") != nullptr;
    const bool prefetch_given = member(b, "prefetch") != nullptr;
    const bool acked_now = member(b, "ack_prefetch_notice") && truth("ack_prefetch_notice");
    if (auto_given) set_pref("MirvelAutoCheckEnabled", truth("auto_check"));
    if (prefetch_given) set_pref("MirvelPrefetchEnabled", truth("prefetch"));
    if (acked_now) set_pref("MirvelPrefetchNoticeAcked", true);
    // The options are already stored on the caller's thread; their effects run on the queue, in
    // order with checks and downloads. The stored value is read again there, so of two quick
    // changes the later one decides.
    queue_->post([this, auto_given, prefetch_given, acked_now, reply] {
        if (auto_given) {
            if (pref_bool("MirvelAutoCheckEnabled", true)) {
                schedule_next_check_if_needed();
                check_if_due();
                arm_timer();
            } else {
                ++timer_token_;
            }
        }
        if (prefetch_given || acked_now) {
            const bool on = pref_bool("MirvelPrefetchEnabled", true);
            Package p;
            // Downloading needs the user's consent to the notice. Giving that consent starts the
            // pending download even when prefetching is off.
            if ((on || acked_now) && pref_bool("MirvelPrefetchNoticeAcked") && pending_package(p)) {
                prepare_prefetch(p, true);
            } else if (!on && !acked_now) {
                ++prefetch_retry_token_;
                cancel_active_download();
                std::string state;
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    state = prefetch_state_;
                }
                // States that stand for work under way or waiting become idle. A finished or
                // failed download keeps its state.
                if (state == "running" || state == "retrying" || state == "needs_consent") set_prefetch_state("idle", "");
            }
        }
        reply_main(reply, {{"ok", true}, {"code", "UPDATED"}, {"status", status()}});
    });
}

void Updater::resume(UpdateReply reply) {
    // Read before the flags are cleared, because the answer depends on whether updates were
    // paused.
    const bool was_paused = pref_bool("MirvelUpdatePaused");
    set_pref("MirvelUpdatePaused", false);
    set_pref("MirvelLaunchAttempts", 0);
    set_pref("MirvelUpdateRecoveryRequired", false);
    if (decide_resume(was_paused) != 0) {
        return reply_main(reply, {{"ok", true}, {"code", "NOT_PAUSED"}, {"status", status()}});
    }
    // A check follows at once, even if the next one was due much later. The reply below does not
    // wait for it, so its status may still show the earlier result.
    if (running_ && !config_.manifest_url.empty() && pref_bool("MirvelAutoCheckEnabled", true)) {
        queue_->post([this] {
            schedule_next_check();
            perform_check(nullptr);
        });
    }
    log_message(LogLevel::INFO, "更新：已恢复自动更新");
    reply_main(reply, {{"ok", true}, {"code", "RESUMED"}, {"status", status()}});
}

void Updater::open_backup_folder(UpdateReply reply) {
    std::error_code ec;
    if (config_.backup_dir.empty() || !fs::is_directory(config_.backup_dir, ec)) {
        return reply_main(reply, {{"ok", false}, {"code", "NOT_FOUND"}, {"message", "尚未生成备份目录"}});
    }
    // A missing hook counts as a failure to open, so the page gets an answer in either case.
    if (hooks_.open_folder && hooks_.open_folder(config_.backup_dir)) {
        return reply_main(reply, {{"ok", true}, {"code", "OPENED"}});
    }
    reply_main(reply, {{"ok", false}, {"code", "FAILED"}, {"message", "无法打开备份目录"}});
}

} // namespace mirvel::desktop
