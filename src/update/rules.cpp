/*
 * Decides whether an offered release applies to this installation, and answers the small timing
 * and recovery questions around an update. The manifest check is a chain in which the first failed
 * test sets the code, and it draws on the intermediate-step and rollout-bucket helpers. The
 * remaining functions work from their arguments alone, with the current time passed in, and keep
 * no state between calls.
 */
#include "update/rules.h"

#include <sodium.h>

#include <algorithm>

#include "core/product_version.h"

namespace mirvel {

// Compatibility is tested before the build number, so an unsuitable manifest reports its mismatch
// even when it is not newer. A mandatory release bypasses only the rollout and the user's skip.
UpdateDecision evaluate_manifest(const UpdateManifest& m, const UpdateQuery& q, int64_t now) {
    UpdateDecision d;
    if (m.platform != q.platform) {
        d.code = "PLATFORM_MISMATCH";
        return d;
    }
    if (m.channel != q.channel) {
        d.code = "CHANNEL_MISMATCH";
        return d;
    }
    if (!m.min_os.empty() && !q.skip_os_check && compare_dotted_version(q.os_version, m.min_os) < 0) {
        d.code = "OS_UNSUPPORTED";
        return d;
    }
    if (q.schema_version < m.schema_min) {
        if (auto step = select_intermediate_step(m.upgrade_path, q.schema_version)) {
            d.code = "INTERMEDIATE_REQUIRED";
            d.intermediate = true;
            d.intermediate_schema = step->schema;
            d.intermediate_version = step->version;
            d.intermediate_build = step->build;
        } else {
            d.code = "INCOMPATIBLE_SCHEMA";
        }
        return d;
    }
    if (q.schema_version > m.schema_max) {
        d.code = "INCOMPATIBLE_SCHEMA";
        return d;
    }
    // An api_version below 1 turns this check off.
    if (q.api_version >= 1 && (q.api_version < m.api_min || q.api_version > m.api_max)) {
        d.code = "INCOMPATIBLE_API";
        return d;
    }
    if (m.build <= q.build) {
        d.code = "NO_UPDATE";
        return d;
    }
    const int32_t bucket = rollout_bucket(q.install_id, m.build);
    if (!m.mandatory) {
        // With 25 percent, buckets 0 to 24 get the release.
        if (m.rollout_percent < 0 || bucket >= m.rollout_percent) {
            d.code = "NOT_IN_ROLLOUT";
            return d;
        }
        // A skip covers this one version and ends at the moment now reaches skip_until.
        if (!q.skipped_version.empty() && q.skipped_version == m.version && now < q.skip_until) {
            d.code = "SKIPPED";
            return d;
        }
    }
    d.update_available = true;
    d.mandatory = m.mandatory;
    d.mandatory_reason = m.mandatory_reason;
    d.code = m.mandatory ? "UPDATE_REQUIRED" : "UPDATE_AVAILABLE";
    return d;
}

// Picks the lowest schema above the current one: from schema 3, steps 5 and 4 give 4. On a tie the
// earlier entry wins.
std::optional<UpgradeStep> select_intermediate_step(const std::vector<UpgradeStep>& steps, int32_t current_schema) {
    const UpgradeStep* best = nullptr;
    for (const UpgradeStep& s : steps) {
        if (s.schema > current_schema && (!best || s.schema < best->schema)) best = &s;
    }
    if (!best) return std::nullopt;
    return *best;
}

// The same install and build always give the same bucket, so raising the percentage only adds
// installs, while a new build shuffles them again. The first four digest bytes are read
// big-endian: 00 00 01 00 is 256, bucket 56.
int32_t rollout_bucket(const std::string& install_id, int64_t build) {
    const std::string key = install_id + ":" + std::to_string(build);
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(key.data()), key.size());
    const uint32_t head = (uint32_t(digest[0]) << 24) | (uint32_t(digest[1]) << 16) | (uint32_t(digest[2]) << 8) |
                          uint32_t(digest[3]);
    return static_cast<int32_t>(head % 100);
}

bool rollout_allows(int32_t percent, int32_t bucket) {
    return percent >= 0 && bucket >= 0 && bucket < std::min<int32_t>(percent, 100);
}

int64_t manual_check_retry_after(int64_t last_check, int64_t now, int64_t cooldown_seconds) {
    // A clock set back before the last check means no wait, rather than a very long one.
    if (cooldown_seconds <= 0 || last_check <= 0 || now < last_check) return 0;
    // Saturating: an absurd cooldown must not overflow.
    const int64_t until = last_check > INT64_MAX - cooldown_seconds ? INT64_MAX : last_check + cooldown_seconds;
    return std::max<int64_t>(0, until - now);
}

bool valid_skip_days(int32_t days) { return days >= 1 && days <= 30; }

// Seconds to wait: 60 up to the first failure, 600 after the second, 3600 from the third on.
int64_t check_retry_delay(int32_t failures) {
    if (failures < 2) return 60;
    if (failures == 2) return 600;
    return 3600;
}

// A ready package must be strictly newer for 0; pending 120 on current 120 gives 2.
int decide_install(bool package_ready, int64_t pending_build, int64_t current_build) {
    if (!package_ready) return 1;
    return pending_build > current_build ? 0 : 2;
}

int decide_resume(bool paused) { return paused ? 0 : 1; }

// A limit of 0 or less disables this, and build 0 counts as none. At the limit, with current build
// 120, validating 120 gives true, while pending 120 alone gives false.
bool should_enter_recovery(int32_t attempts, int32_t limit, int64_t validating_build, int64_t current_build,
                           int64_t pending_build) {
    if (limit <= 0 || attempts < limit) return false;
    return (pending_build != 0 && pending_build != current_build) ||
           (validating_build != 0 && validating_build == current_build);
}

// Fixed at compile time; any target that is neither Apple nor Windows reports "linux".
const char* update_platform() {
#if defined(__APPLE__)
    return "macos";
#elif defined(_WIN32)
    return "windows";
#else
    return "linux";
#endif
}

} // namespace mirvel
