/*
 * Decides whether a release is offered by passing the manifest through a chain of gates: sync,
 * read, parse, signature, channel, then the rules. A failed gate returns before ok is set and
 * before a decision is made. Past the gates, the configured rollout share narrows the manifest
 * before evaluate_manifest runs, and the configured minimum version may then turn the decision
 * into a required update.
 */
#include "update/update_check.h"

#include <algorithm>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "core/product_version.h"
#include "update/manifest_sync.h"
#include "update/verifier.h"

namespace mirvel {

namespace {

bool below_minimum(const std::string& current, const std::string& minimum) {
    if (minimum.empty()) return false;
    ProductVersion have, need;
    // If either version does not parse, no minimum is enforced and the decision stands.
    if (!parse_product_version(current, have) || !parse_product_version(minimum, need)) return false;
    return compare_product_version(have, need) < 0;
}

bool widened_by_minimum(const std::string& code) {
    return code == "UPDATE_AVAILABLE" || code == "NOT_IN_ROLLOUT" || code == "SKIPPED";
}

} // namespace

UpdateCheckResult check_for_update(const UpdateSettings& s, const UpdateQuery& query, int64_t now) {
    UpdateCheckResult r;
    if (s.manifest_url.empty() && s.manifest_file.empty()) {
        r.code = "UPDATE_NOT_CONFIGURED";
        r.message = "未配置更新清单（[update] manifest_file / manifest_url）";
        return r;
    }
    r.configured = true;
    const ManifestSyncResult sync = sync_update_manifest(s, now);
    if (!sync.ok) {
        r.code = sync.code;
        r.message = sync.message;
        return r;
    }
    r.manifest_source = sync.refreshed ? "network" : (s.manifest_url.empty() ? "file" : "cache");
    // A successful sync that still carries a message is taken as stale, and the message becomes
    // the warning.
    r.manifest_stale = !sync.message.empty();
    r.manifest_warning = sync.message;
    r.manifest_path = sync.manifest_path;

    std::ifstream in(r.manifest_path, std::ios::binary);
    if (!in) {
        r.code = "UPDATE_MANIFEST_UNREADABLE";
        r.message = "更新清单不可读：" + r.manifest_path;
        return r;
    }
    std::stringstream buffer;
    buffer << in.rdbuf();
    // With exceptions off, bad JSON yields a discarded value instead of a throw.
    const nlohmann::json value = nlohmann::json::parse(buffer.str(), nullptr, false);
    if (value.is_discarded()) {
        r.code = "UPDATE_MANIFEST_INVALID_JSON";
        r.message = "更新清单不是合法 JSON";
        return r;
    }
    ManifestError error;
    if (!parse_manifest(value, r.manifest, error)) {
        r.code = error.code;
        r.message = error.message;
        return r;
    }
    if (!verify_manifest_signature(s, r.manifest_path, "", r)) return r;
    if (!s.channel.empty() && r.manifest.channel != s.channel) {
        r.code = "UPDATE_CHANNEL_UNAVAILABLE";
        r.message = "当前通道没有可用清单";
        return r;
    }
    // A setting of 0 counts as 1. The smaller share wins: manifest 50 with setting 20 gives 20,
    // manifest 10 with setting 20 stays 10.
    const int32_t share = std::clamp<int32_t>(s.rollout_percent, 1, 100);
    r.manifest.rollout_percent = std::min(r.manifest.rollout_percent, share);

    r.ok = true;
    r.decision = evaluate_manifest(r.manifest, query, now);
    if (!r.decision.intermediate && widened_by_minimum(r.decision.code) &&
        below_minimum(query.current_version, s.min_supported_version)) {
        r.decision.update_available = true;
        r.decision.mandatory = true;
        r.decision.code = "UPDATE_REQUIRED";
        r.decision.mandatory_reason = "MIN_SUPPORTED";
    }
    return r;
}

} // namespace mirvel
