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
#include "update/rules.h"
#include "update/signature.h"
#include "update/verifier.h"

namespace mirvel::desktop {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr int kRecoveryThreshold = 3;
constexpr int64_t kManualCooldown = 600;
constexpr int kPrefetchTries = 3;

const json* member(const json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}
std::string text_of(const json& object, const char* key) {
    const json* v = member(object, key);
    return v && v->is_string() ? v->get<std::string>() : std::string();
}
int64_t int_of(const json& object, const char* key) {
    const json* v = member(object, key);
    return v && v->is_number_integer() ? v->get<int64_t>() : 0;
}
bool bool_of(const json& object, const char* key) {
    const json* v = member(object, key);
    return v && v->is_boolean() && v->get<bool>();
}
const json& object_of(const json& object, const char* key) {
    static const json empty = json::object();
    const json* v = member(object, key);
    return v && v->is_object() ? *v : empty;
}

bool is_sha256_hex(const std::string& s) {
    return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string trim(const std::string& s) {
    const char* ws = " \t\r\n";
    const size_t a = s.find_first_not_of(ws);
    if (a == std::string::npos) return {};
    return s.substr(a, s.find_last_not_of(ws) - a + 1);
}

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
    const size_t scheme = url.find("://");
    std::string rest = scheme == std::string::npos ? url : url.substr(scheme + 3);
    rest = rest.substr(0, rest.find_first_of("?#"));
    const size_t slash = rest.find('/');
    if (slash == std::string::npos) return {};
    rest = rest.substr(slash);
    return rest.substr(rest.find_last_of('/') + 1);
}

std::string uuid_text() {
    std::string h = random_hex(16);
    for (char& c : h) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

int64_t file_size_or_zero(const fs::path& p) {
    std::error_code ec;
    const auto n = fs::file_size(p, ec);
    return ec ? 0 : static_cast<int64_t>(n);
}

bool file_exists(const std::string& p) {
    std::error_code ec;
    return !p.empty() && fs::is_regular_file(p, ec);
}

} // namespace

// ------------------------------------------------------------- helpers

std::string safe_file_component(const std::string& text) {
    std::string out = text;
    for (char& c : out) {
        const bool ok = std::isalnum(static_cast<unsigned char>(c)) && static_cast<unsigned char>(c) < 0x80;
        if (!ok && c != '.' && c != '-' && c != '_') c = '_';
    }
    if (out.empty() || out == "." || out == "..") return "update-package";
    return out;
}

std::string package_file_name(const std::string& version, int64_t build, const std::string& url) {
    const std::string raw = url_file_name(url);
    bool ok = true;
    std::string name = percent_decode(raw, ok);
    if (!ok) name = raw;
    if (name.empty()) name = "update-package";
    return safe_file_component(version.empty() ? "0.0.0" : version) + "-" + std::to_string(build) + "-" +
           safe_file_component(name);
}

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

UpdaterHooks default_updater_hooks() {
    UpdaterHooks h;
    h.now = [] {
        return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    };
    h.draw = [](int64_t lo, int64_t hi) {
        static std::mutex m;
        static std::mt19937_64 gen{std::random_device{}()};
        std::lock_guard<std::mutex> lock(m);
        return std::uniform_int_distribution<int64_t>(lo, hi)(gen);
    };
    h.fetch_json = [](const std::string& url, std::string* error) {
        FetchOptions o;
        o.allow_file = url.rfind("file://", 0) == 0;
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
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> lock(downloads_mutex_);
        closing_ = true;
        for (auto& flag : cancels_) flag->store(true);
        threads.swap(downloads_);
    }
    for (auto& t : threads) {
        if (t.joinable()) t.join();
    }
    queue_.reset();
}

std::shared_ptr<std::atomic<bool>> Updater::new_download_flag() {
    auto flag = std::make_shared<std::atomic<bool>>(false);
    std::lock_guard<std::mutex> lock(downloads_mutex_);
    if (closing_) flag->store(true);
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
    json v = json::parse(s.str(), nullptr, false);
    std::lock_guard<std::mutex> lock(mutex_);
    if (v.is_object()) prefs_ = std::move(v);
}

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
    sync_directory(config_.state_dir);
}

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

std::string Updater::installation_id() {
    std::string id = pref_text("MirvelInstallID");
    if (id.empty()) {
        id = uuid_text();
        set_pref("MirvelInstallID", id);
    }
    return id;
}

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
    s["prefetch_bytes"] = prefetch_received_ >= 1 ? prefetch_received_ : int_of(p, "MirvelPrefetchBytes");
    s["prefetch_total"] = prefetch_total_ >= 1 ? prefetch_total_ : int_of(p, "MirvelPrefetchTotal");
    s["prefetch_file"] = prefetch_file_.empty() ? json(nullptr) : json(fs::path(prefetch_file_).filename().string());
    s["prefetch_message"] = prefetch_message_.empty() ? json(nullptr) : json(prefetch_message_);
    s["next_check_at"] = real("MirvelNextCheckAt");
    s["check_failures"] = int_of(p, "MirvelCheckFailures");
    s["min_supported_version"] = text_or_null("MirvelMinSupportedVersion");
    s["launch_attempts"] = int_of(p, "MirvelLaunchAttempts");
    s["paused"] = flag("MirvelUpdatePaused", false);
    s["recovery_required"] = flag("MirvelUpdateRecoveryRequired", false);
    std::error_code ec;
    s["previous"] = {{"available", fs::exists(config_.state_dir / "previous" / "mirvel-inventory", ec)},
                     {"version", text_or_null("MirvelPreviousVersion")},
                     {"build", int_of(p, "MirvelPreviousBuild")}};
    s["skipped_version"] = text_or_null("MirvelSkippedVersion");
    s["skip_until"] = real("MirvelSkipUntil");
    s["last_check_at"] = real("MirvelLastCheckAt");
    s["last_result"] = text_or_null("MirvelLastCheckResult");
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

void Updater::stability_mark() {
    set_pref("MirvelLaunchAttempts", 0);
    const bool recovery = pref_bool("MirvelUpdateRecoveryRequired");
    if (!recovery) set_pref("MirvelUpdatePaused", false);
    if (pref_int("MirvelValidatingBuild") == shell_build() && !recovery) {
        int64_t count = pref_int("MirvelStableLaunchCount");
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
    arm_timer();
}

void Updater::start(const std::string& health_base) {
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

void Updater::schedule_next_check_if_needed() {
    if (pref_bool("MirvelAutoCheckEnabled", true) && pref_real("MirvelNextCheckAt") <= 0) {
        set_pref("MirvelNextCheckAt", now() + 30);
    }
}

void Updater::schedule_next_check() {
    set_pref("MirvelNextCheckAt", now() + 86400 + static_cast<double>(hooks_.draw(0, 14400) - 7200));
}

void Updater::check_if_due() {
    if (!running_ || config_.manifest_url.empty() || !pref_bool("MirvelAutoCheckEnabled", true) ||
        pref_bool("MirvelUpdatePaused")) {
        return;
    }
    if (now() < pref_real("MirvelNextCheckAt")) return;
    schedule_next_check();
    perform_check(nullptr);
}

void Updater::arm_timer() {
    const uint64_t token = ++timer_token_;
    if (!running_ || config_.manifest_url.empty() || !pref_bool("MirvelAutoCheckEnabled", true) ||
        pref_bool("MirvelUpdatePaused")) {
        return;
    }
    if (pref_real("MirvelNextCheckAt") <= 0) schedule_next_check();
    const double wait = std::max(1.0, pref_real("MirvelNextCheckAt") - now());
    queue_->post_after(std::chrono::milliseconds(static_cast<int64_t>(std::ceil(wait * 1000))), [this, token] {
        if (token != timer_token_) return;
        check_if_due();
        arm_timer();
    });
}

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

// ------------------------------------------------------------- check

void Updater::perform_check(std::function<void(const std::string&)> done) {
    const bool manual = static_cast<bool>(done);
    auto finished = std::make_shared<bool>(false);
    auto finish = [this, done, manual, finished](const std::string& result) {
        if (*finished) return;
        *finished = true;
        set_pref("MirvelLastCheckAt", now());
        set_pref("MirvelLastCheckResult", result);
        if (result == "CHECK_FAILED") {
            const int64_t failures = pref_int("MirvelCheckFailures") + 1;
            set_pref("MirvelCheckFailures", failures);
            const int64_t delay = check_retry_delay(static_cast<int32_t>(failures));
            set_pref("MirvelNextCheckAt", now() + static_cast<double>(delay));
            log_message(LogLevel::WARN, "更新：清单检查失败（第 " + std::to_string(failures) + " 次），" +
                                            std::to_string(delay) + " 秒后重试");
            arm_timer();
            if (done) done(result);
            return;
        }
        if (pref_int("MirvelCheckFailures") != 0) set_pref("MirvelCheckFailures", 0);
        if (manual) {
            done(result);
        } else {
            arm_timer();
        }
    };

    std::string error;
    std::optional<json> manifest = hooks_.fetch_json(config_.manifest_url, &error);
    if (!manifest) {
        if (hooks_.pause) hooks_.pause(std::chrono::seconds(2));
        error.clear();
        manifest = hooks_.fetch_json(config_.manifest_url, &error);
    }
    if (!manifest) {
        log_message(LogLevel::WARN, "更新：清单获取失败（" + (error.empty() ? std::string("未知原因") : error) + "），按下一周期重试");
        return finish("CHECK_FAILED");
    }
    if (config_.public_key.empty()) {
        log_message(LogLevel::WARN, "更新：未配置清单验签公钥，本次检查按失败处理");
        return finish("CHECK_FAILED");
    }
    // Verified as parsed: numbers keep their kind.
    if (!verify_manifest_signature(*manifest, config_.public_key)) {
        log_message(LogLevel::ERROR, "更新：清单 Ed25519 验签失败，本次检查中止");
        return finish("CHECK_FAILED");
    }
    log_message(LogLevel::INFO, "更新：清单 Ed25519 验签通过");
    const json* platforms = member(*manifest, "platforms");
    const json* linux = platforms ? member(*platforms, "linux") : nullptr;
    if (!linux || !linux->is_object()) {
        log_message(LogLevel::WARN, "更新：清单缺少 platforms.linux，本次不提示");
        clear_pending();
        return finish("NO_UPDATE");
    }
    if (text_of(*manifest, "channel") != config_.channel) {
        log_message(LogLevel::WARN, "更新：清单的通道与当前构建不匹配，本次不提示");
        clear_pending();
        return finish("NO_UPDATE");
    }
    const json& exe = object_of(object_of(*linux, "artifacts"), "executable");
    Package pkg;
    pkg.url = text_of(exe, "url");
    pkg.sha256 = text_of(exe, "sha256");
    pkg.size = int_of(exe, "size");
    if (pkg.url.empty() || !is_sha256_hex(pkg.sha256) || pkg.size < 1) {
        log_message(LogLevel::WARN, "更新：清单缺少可用的 executable 产物，本次检查按失败处理");
        return finish("CHECK_FAILED");
    }
    // A build beyond 64 bits would read as 0 and still be fetched.
    const json* build = member(*linux, "build");
    if (!build || !build->is_number_integer() ||
        (build->is_number_unsigned() && build->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX))) {
        log_message(LogLevel::WARN, "更新：清单 build 不是 64 位整数，本次检查按失败处理");
        return finish("CHECK_FAILED");
    }
    pkg.version = text_of(*linux, "version");
    pkg.build = build->get<int64_t>();
    const std::string min_os = text_of(*linux, "min_os");
    if (!min_os.empty() && compare_dotted_version(config_.os_version, min_os) < 0) {
        log_message(LogLevel::WARN, "更新：当前系统 " + config_.os_version + " 低于清单要求 " + min_os + "，本次不提示");
        clear_pending();
        return finish("OS_UNSUPPORTED");
    }
    ProductVersion offered, current;
    if (!parse_product_version(pkg.version, offered) || !parse_product_version(shell_version(), current)) {
        log_message(LogLevel::WARN, "更新：清单 version 缺失或非法，本次检查按失败处理");
        return finish("CHECK_FAILED");
    }
    if (compare_product_version(offered, current) <= 0) {
        clear_pending();
        return finish("NO_UPDATE");
    }
    if (!health_base_.empty()) {
        std::string health_error;
        if (auto health = hooks_.fetch_json(health_base_ + "/api/health", &health_error)) {
            const std::string minimum = text_of(*health, "min_supported_version");
            if (!minimum.empty()) {
                set_pref("MirvelMinSupportedVersion", minimum);
                ProductVersion min;
                if (parse_product_version(minimum, min) && compare_product_version(current, min) < 0) {
                    log_message(LogLevel::WARN, "更新：当前版本 " + shell_version() + " 低于服务端最低支持版本 " + minimum +
                                                    "，应阻断业务入口并提示升级");
                }
            }
        }
    }
    const bool mandatory = bool_of(*linux, "mandatory");
    if (!mandatory) {
        int64_t percent = int_of(*linux, "rollout_percent");
        if (percent < 1 || percent > 100) percent = 100;
        const int32_t bucket = rollout_bucket(installation_id(), pkg.build);
        if (!rollout_allows(static_cast<int32_t>(percent), bucket)) {
            log_message(LogLevel::INFO, "更新：版本 " + pkg.version + " 灰度未命中（" + std::to_string(bucket) + "/" +
                                            std::to_string(percent) + "），本次不提示");
            clear_pending();
            return finish("NOT_IN_ROLLOUT");
        }
        if (pref_text("MirvelSkippedVersion") == pkg.version && pref_real("MirvelSkipUntil") > now()) {
            clear_pending();
            return finish("SKIPPED");
        }
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        prefs_["MirvelPendingBuild"] = pkg.build;
        prefs_["MirvelPendingVersion"] = pkg.version;
        prefs_["MirvelPendingMandatory"] = mandatory;
        prefs_["MirvelPendingReason"] = text_of(*linux, "mandatory_reason");
        prefs_["MirvelPendingDeadline"] = text_of(*linux, "mandatory_deadline");
        prefs_["MirvelPendingNotes"] = text_of(*linux, "notes_url");
        prefs_["MirvelPendingPackageURL"] = pkg.url;
        prefs_["MirvelPendingPackageSHA256"] = pkg.sha256;
        prefs_["MirvelPendingPackageSize"] = pkg.size;
        save_prefs_locked();
    }
    log_message(LogLevel::INFO, "更新：发现新版本 " + pkg.version + "（build " + std::to_string(pkg.build) + "）");
    prepare_prefetch(pkg, !manual);
    finish("UPDATE_AVAILABLE");
    log_message(LogLevel::WARN, "更新：已记录待安装版本 " + pkg.version + "，需由用户下载并安装");
}

void Updater::check_now(UpdateReply reply) {
    auto refuse = [&](const char* code, json extra = json::object()) {
        json r = {{"ok", false}, {"code", code}, {"update_available", false}, {"status", status()}};
        r.update(extra);
        reply_main(reply, r);
    };
    if (config_.manifest_url.empty()) return refuse("NOT_CONFIGURED");
    if (pref_bool("MirvelUpdatePaused")) return refuse("PAUSED");
    const int64_t t = static_cast<int64_t>(now());
    const int64_t retry = manual_check_retry_after(static_cast<int64_t>(pref_real("MirvelLastManualCheckAt")), t, kManualCooldown);
    if (retry >= 1) return refuse("COOLDOWN", {{"retry_after", retry}});
    set_pref("MirvelLastManualCheckAt", static_cast<double>(t));
    queue_->post([this, reply] {
        perform_check([this, reply](const std::string& result) {
            const json s = status();
            reply_main(reply, {{"ok", result != "CHECK_FAILED"},
                               {"code", result == "CHECK_FAILED" ? "CHECK_FAILED" : "CHECKED"},
                               {"last_result", result},
                               {"update_available", s.value("update_available", false)},
                               {"status", s}});
        });
    });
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
        if (!std::isfinite(x) || std::floor(x) != x || std::fabs(x) > 1e6) return answer(false, "INVALID_ARGUMENT");
        days = static_cast<int64_t>(x);
    }
    if (!valid_skip_days(static_cast<int32_t>(days))) return answer(false, "INVALID_ARGUMENT");
    const std::string pending = pref_text("MirvelPendingVersion");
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
    for (const char* k : {"auto_check", "prefetch", "ack_prefetch_notice"}) {
        const json* v = member(b, k);
        if (v && !v->is_boolean() && !v->is_number()) {
            return reply_main(reply, {{"ok", false}, {"code", "INVALID_ARGUMENT"}, {"status", status()}});
        }
    }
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
                if (state == "running" || state == "retrying" || state == "needs_consent") set_prefetch_state("idle", "");
            }
        }
        reply_main(reply, {{"ok", true}, {"code", "UPDATED"}, {"status", status()}});
    });
}

void Updater::resume(UpdateReply reply) {
    const bool was_paused = pref_bool("MirvelUpdatePaused");
    set_pref("MirvelUpdatePaused", false);
    set_pref("MirvelLaunchAttempts", 0);
    set_pref("MirvelUpdateRecoveryRequired", false);
    if (decide_resume(was_paused) != 0) {
        return reply_main(reply, {{"ok", true}, {"code", "NOT_PAUSED"}, {"status", status()}});
    }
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
    if (hooks_.open_folder && hooks_.open_folder(config_.backup_dir)) {
        return reply_main(reply, {{"ok", true}, {"code", "OPENED"}});
    }
    reply_main(reply, {{"ok", false}, {"code", "FAILED"}, {"message", "无法打开备份目录"}});
}

// ------------------------------------------------------------- prefetch

bool Updater::download_active() const { return static_cast<bool>(active_cancel_); }

bool Updater::pending_package(Package& out) const {
    std::lock_guard<std::mutex> lock(mutex_);
    out.version = text_of(prefs_, "MirvelPendingVersion");
    out.url = text_of(prefs_, "MirvelPendingPackageURL");
    if (out.version.empty() || out.url.empty()) return false;
    out.build = int_of(prefs_, "MirvelPendingBuild");
    out.sha256 = text_of(prefs_, "MirvelPendingPackageSHA256");
    out.size = int_of(prefs_, "MirvelPendingPackageSize");
    return true;
}

void Updater::set_prefetch_state(const std::string& state, const std::string& message) {
    std::lock_guard<std::mutex> lock(mutex_);
    prefetch_state_ = state;
    prefetch_message_ = message;
    prefs_["MirvelPrefetchState"] = state;
    if (message.empty()) {
        prefs_.erase("MirvelPrefetchMessage");
    } else {
        prefs_["MirvelPrefetchMessage"] = message;
    }
    save_prefs_locked();
}

void Updater::remove_prefetch_files_except(const std::string& name) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(updates_dir(), ec)) {
        const std::string n = e.path().filename().string();
        if (n.empty() || n[0] == '.') continue;
        if (!name.empty() && (n == name || n == name + ".part")) continue;
        fs::remove_all(e.path(), ec);
    }
}

void Updater::cancel_active_download() {
    ++prefetch_generation_;
    if (active_cancel_) active_cancel_->store(true);
    active_cancel_.reset();
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(updates_dir(), ec)) {
        if (e.path().extension() == ".part") fs::remove(e.path(), ec);
    }
}

void Updater::reset_prefetch() {
    ++prefetch_retry_token_;
    cancel_active_download();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const char* k : {"MirvelPrefetchVersion", "MirvelPrefetchAttempts", "MirvelPrefetchFile", "MirvelPrefetchBytes",
                              "MirvelPrefetchTotal", "MirvelPrefetchMessage"}) {
            prefs_.erase(k);
        }
        prefs_["MirvelPrefetchState"] = "idle";
        prefetch_state_ = "idle";
        prefetch_message_.clear();
        prefetch_file_.clear();
        prefetch_received_ = prefetch_total_ = 0;
        save_prefs_locked();
    }
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(updates_dir(), ec)) fs::remove_all(e.path(), ec);
}

void Updater::prepare_prefetch(const Package& p, bool auto_start) {
    if (p.version.empty()) return;
    if (pref_text("MirvelPrefetchVersion") != p.version) {
        reset_prefetch();
        set_pref("MirvelPrefetchVersion", p.version);
    }
    std::string state, file;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        state = prefetch_state_;
        file = prefetch_file_;
    }
    if (!pref_bool("MirvelPrefetchEnabled", true)) {
        if (state == "running" || state == "retrying" || state == "needs_consent") {
            cancel_active_download();
            set_prefetch_state("idle", "");
        }
        return;
    }
    if (state == "done") {
        if (file_exists(file)) return;
        set_prefetch_state("idle", "");
        state = "idle";
    }
    if (state == "canceled" || state == "failed") return;
    if (!pref_bool("MirvelPrefetchNoticeAcked")) return set_prefetch_state("needs_consent", "首次后台下载前需要确认流量提示");
    if (auto_start) return start_prefetch(p, false);
    if (state != "running" && state != "retrying") set_prefetch_state("idle", "");
}

void Updater::start_prefetch(const Package& p, bool manual) {
    if (!manual && !pref_bool("MirvelPrefetchEnabled", true)) return;
    if (download_active() || p.version.empty()) return;
    if (pref_text("MirvelPrefetchVersion") != p.version) {
        reset_prefetch();
        set_pref("MirvelPrefetchVersion", p.version);
    }
    std::string state;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        state = prefetch_state_;
    }
    if (!manual && state == "canceled") return;
    if (!pref_bool("MirvelPrefetchNoticeAcked")) {
        if (!manual) return set_prefetch_state("needs_consent", "首次后台下载前需要确认流量提示");
        set_pref("MirvelPrefetchNoticeAcked", true);
    }
    if (manual) {
        set_pref("MirvelPrefetchAttempts", 0);
        ++prefetch_retry_token_;
    }
    const std::string name = package_file_name(p.version, p.build, p.url);
    std::error_code ec;
    fs::create_directories(updates_dir(), ec);
    const bool https = p.url.rfind("https://", 0) == 0 && p.url.size() > 8;
    if (!fs::is_directory(updates_dir(), ec) || name.empty() || !https) {
        return set_prefetch_state("failed", "无法创建更新缓存目录或安装包地址无效");
    }
    const fs::path final_path = updates_dir() / name;
    const fs::path part = updates_dir() / (name + ".part");
    remove_prefetch_files_except(name);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        prefs_.erase("MirvelPrefetchFile");
        prefetch_file_.clear();
        prefetch_received_ = 0;
        prefetch_total_ = p.size > 0 ? p.size : 0;
    }
    set_prefetch_state("running", "正在后台下载安装包");
    const uint64_t generation = ++prefetch_generation_;
    auto cancel = new_download_flag();
    active_cancel_ = cancel;
    auto progress = [this, cancel](int64_t received, int64_t expected) {
        if (cancel->load()) return;
        std::lock_guard<std::mutex> lock(mutex_);
        prefetch_received_ = received;
        if (expected > 0) prefetch_total_ = expected;
    };
    TaskQueue* queue = queue_.get();
    std::lock_guard<std::mutex> lock(downloads_mutex_);
    if (closing_) return;
    downloads_.emplace_back([this, queue, cancel, progress, generation, part, final_path, p, manual] {
        const std::string error = hooks_.download(p.url, part, p.size, progress, cancel.get());
        if (cancel->load()) return;
        queue->post([this, error, generation, part, final_path, p, manual] {
            if (generation != prefetch_generation_) return;
            finish_prefetch(error, part, final_path, p, manual);
        });
    });
}

void Updater::finish_prefetch(const std::string& error, const fs::path& part, const fs::path& final_path,
                              const Package& p, bool manual) {
    active_cancel_.reset();
    std::error_code ec;
    if (!error.empty()) {
        fs::remove(part, ec);
        return prefetch_failure("下载失败：" + error, p, manual);
    }
    const int64_t actual = file_size_or_zero(part);
    if (p.size >= 1 && actual != p.size) {
        fs::remove(part, ec);
        return prefetch_failure("安装包大小不符（应为 " + std::to_string(p.size) + " 字节，实际 " + std::to_string(actual) +
                                    " 字节）",
                                p, manual);
    }
    const std::string digest = file_sha256_hex(part);
    if (digest.empty() || digest != lower(p.sha256)) {
        fs::remove(part, ec);
        return prefetch_failure("安装包 SHA-256 校验失败", p, manual);
    }
    fs::remove(final_path, ec);
    fs::rename(part, final_path, ec);
    if (ec) {
        fs::remove(part, ec);
        return prefetch_failure("无法保存安装包：" + ec.message(), p, manual);
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        prefs_["MirvelPrefetchAttempts"] = 0;
        prefs_["MirvelPrefetchFile"] = final_path.string();
        prefs_["MirvelPrefetchBytes"] = actual;
        prefs_["MirvelPrefetchTotal"] = p.size >= 1 ? p.size : actual;
        prefetch_file_ = final_path.string();
        prefetch_received_ = actual;
        prefetch_total_ = p.size >= 1 ? p.size : actual;
    }
    set_prefetch_state("done", "下载并校验通过");
    log_message(LogLevel::INFO, "更新：后台预下载完成 " + final_path.filename().string());
}

void Updater::prefetch_failure(const std::string& text, const Package& p, bool manual) {
    const int64_t n = pref_int("MirvelPrefetchAttempts");
    set_pref("MirvelPrefetchAttempts", n + 1);
    log_message(LogLevel::WARN, "更新：后台预下载失败（第 " + std::to_string(n + 1) + " 次）：" + text);
    if (!manual && pref_bool("MirvelPrefetchEnabled", true) && n < kPrefetchTries - 1) {
        set_prefetch_state("retrying", text + "，稍后自动重试（第 " + std::to_string(n + 2) + "/" +
                                           std::to_string(kPrefetchTries) + " 次）");
        const uint64_t token = ++prefetch_retry_token_;
        queue_->post_after(std::chrono::seconds(n == 0 ? 60 : 600), [this, token, p] {
            if (token != prefetch_retry_token_ || !pref_bool("MirvelPrefetchEnabled", true) ||
                pref_text("MirvelPrefetchVersion") != p.version) {
                return;
            }
            start_prefetch(p, false);
        });
        return;
    }
    set_prefetch_state("failed", text);
}

void Updater::download_now(UpdateReply reply) {
    queue_->post([this, reply] {
        auto answer = [&](bool ok, const char* code) { reply_main(reply, {{"ok", ok}, {"code", code}, {"status", status()}}); };
        Package p;
        if (!pending_package(p)) return answer(false, "NO_PENDING_UPDATE");
        if (download_active()) return answer(true, "RUNNING");
        std::string state, file;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            state = prefetch_state_;
            file = prefetch_file_;
        }
        if (state == "done" && file_exists(file)) return answer(true, "DONE");
        start_prefetch(p, true);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            state = prefetch_state_;
        }
        answer(state == "running", state == "running" ? "STARTED" : "FAILED");
    });
}

void Updater::cancel_prefetch(UpdateReply reply) {
    queue_->post([this, reply] {
        std::string state;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            state = prefetch_state_;
        }
        const bool active = download_active() || state == "running" || state == "retrying";
        ++prefetch_retry_token_;
        cancel_active_download();
        if (active) set_prefetch_state("canceled", "已取消本次后台下载");
        reply_main(reply, {{"ok", true}, {"code", active ? "CANCELED" : "NOT_RUNNING"}, {"status", status()}});
    });
}

} // namespace mirvel::desktop
