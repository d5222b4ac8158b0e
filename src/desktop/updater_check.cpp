// The desktop updater's check: fetching and judging the signed manifest,
// on the updater's queue, and the page's "check now". Split from
// updater.cpp, which keeps the state, preferences and timers.
#include "desktop/updater.h"

#include <algorithm>
#include <cctype>

#include "core/log.h"
#include "desktop/shell_identity.h"
#include "desktop/updater_detail.h"
#include "update/rules.h"
#include "update/signature.h"

namespace mirvel::desktop {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace updater_detail;

namespace {

// In seconds, the same unit as now(). Only check_now applies it.
constexpr int64_t kManualCooldown = 600;

// Accepts exactly 64 hex digits in either case. The cast is needed because isxdigit is undefined
// for a negative char.
bool is_sha256_hex(const std::string& s) {
    return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

} // namespace

// ------------------------------------------------------------- check

void Updater::perform_check(std::function<void(const std::string&)> done) {
    // A non-empty callback marks a check the user asked for; an empty one is an automatic check,
    // which re-arms the timer itself and lets the prefetch start unasked.
    const bool manual = static_cast<bool>(done);
    // Shared rather than captured as a plain bool, since a non-mutable lambda could not change its
    // own copy. The first result wins and later calls do nothing.
    auto finished = std::make_shared<bool>(false);
    auto finish = [this, done, manual, finished](const std::string& result) {
        if (*finished) return;
        *finished = true;
        set_pref("MirvelLastCheckAt", now());
        set_pref("MirvelLastCheckResult", result);
        // Only this result lengthens the failure streak, from which the next delay is computed. It
        // re-arms the timer for manual checks too, while a manual check with another result leaves
        // the timer as it was.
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
        // Every other result, NO_UPDATE and SKIPPED included, ends the streak, because the
        // manifest was fetched and judged.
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
        // The pause holds up the whole serial queue, as both fetches do. The error is then cleared
        // so that the log gives the second attempt's reason, not the first's.
        if (hooks_.pause) hooks_.pause(std::chrono::seconds(2));
        error.clear();
        manifest = hooks_.fetch_json(config_.manifest_url, &error);
    }
    if (!manifest) {
        log_message(LogLevel::WARN, "更新：清单获取失败（" + (error.empty() ? std::string("未知原因") : error) + "），按下一周期重试");
        return finish("CHECK_FAILED");
    }
    // Without a key the check fails instead of accepting an unverified manifest.
    if (config_.public_key.empty()) {
        log_message(LogLevel::WARN, "更新：未配置清单验签公钥，本次检查按失败处理");
        return finish("CHECK_FAILED");
    }
    // Verified as parsed: numbers keep their kind.
    if (!verify_manifest_signature(*manifest, config_.public_key)) {
        // The signature is checked before any field is read. Failing here leaves an update
        // recorded earlier in place, as every CHECK_FAILED exit does.
        log_message(LogLevel::ERROR, "更新：清单 Ed25519 验签失败，本次检查中止");
        return finish("CHECK_FAILED");
    }
    log_message(LogLevel::INFO, "更新：清单 Ed25519 验签通过");
    const json* platforms = member(*manifest, "platforms");
    const json* linux = platforms ? member(*platforms, "linux") : nullptr;
    // A signed manifest with no Linux entry is a valid answer, not a failure: it withdraws any
    // pending update and causes no retry delay.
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
    // The unsigned test catches values such as 9223372036854775808, one above INT64_MAX, which
    // get<int64_t> could not hold. A build written as 42.0 is refused too, being a float in JSON.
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
    // Either version failing to parse, this shell's own included, fails the check.
    if (!parse_product_version(pkg.version, offered) || !parse_product_version(shell_version(), current)) {
        log_message(LogLevel::WARN, "更新：清单 version 缺失或非法，本次检查按失败处理");
        return finish("CHECK_FAILED");
    }
    // The version alone decides: the same version with a higher build is not offered and clears
    // the pending update.
    if (compare_product_version(offered, current) <= 0) {
        clear_pending();
        return finish("NO_UPDATE");
    }
    // Asked only once a newer version is known. A failed read is ignored, and the minimum is
    // stored and perhaps logged without changing this check's result.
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
    // A mandatory update bypasses both the rollout and the user's skip.
    const bool mandatory = bool_of(*linux, "mandatory");
    if (!mandatory) {
        int64_t percent = int_of(*linux, "rollout_percent");
        // A percent outside 1 to 100 counts as 100, so 0 and 250 both become 100.
        if (percent < 1 || percent > 100) percent = 100;
        const int32_t bucket = rollout_bucket(installation_id(), pkg.build);
        if (!rollout_allows(static_cast<int32_t>(percent), bucket)) {
            log_message(LogLevel::INFO, "更新：版本 " + pkg.version + " 灰度未命中（" + std::to_string(bucket) + "/" +
                                            std::to_string(percent) + "），本次不提示");
            clear_pending();
            return finish("NOT_IN_ROLLOUT");
        }
        // The skip holds for this exact version text until its time runs out; a different version
        // is offered at once.
        if (pref_text("MirvelSkippedVersion") == pkg.version && pref_real("MirvelSkipUntil") > now()) {
            clear_pending();
            return finish("SKIPPED");
        }
    }
    {
        // One lock and one save keep the pending fields consistent for other threads. The block
        // ends before the calls below, since mutex_ is not recursive and taking it again would
        // deadlock.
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
    // Comes after prepare_prefetch, so the status in a manual reply is read once the update is
    // recorded and the prefetch prepared.
    finish("UPDATE_AVAILABLE");
    log_message(LogLevel::WARN, "更新：已记录待安装版本 " + pkg.version + "，需由用户下载并安装");
}

void Updater::check_now(UpdateReply reply) {
    // Captures by reference, so it may only be called before check_now returns; the queued work
    // copies reply instead.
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
    // Stamped before the check is queued, so a check that later fails still uses up the cooldown.
    set_pref("MirvelLastManualCheckAt", static_cast<double>(t));
    queue_->post([this, reply] {
        perform_check([this, reply](const std::string& result) {
            const json s = status();
            // Only CHECK_FAILED makes ok false. OS_UNSUPPORTED or NOT_IN_ROLLOUT, for example,
            // arrive as CHECKED, with the detail in last_result.
            reply_main(reply, {{"ok", result != "CHECK_FAILED"},
                               {"code", result == "CHECK_FAILED" ? "CHECK_FAILED" : "CHECKED"},
                               {"last_result", result},
                               {"update_available", s.value("update_available", false)},
                               {"status", s}});
        });
    });
}

} // namespace mirvel::desktop
