// The one question the server side asks about updates: given the settings,
// the asking installation and the time, is there a release to offer, is it
// required, and where did the answer come from? Never throws for an
// ordinary failure. Used by the scheduler and the update routes.
#pragma once
#include <cstdint>
#include <string>

#include "update/manifest.h"
#include "update/rules.h"
#include "update/update_settings.h"

namespace mirvel {

struct UpdateCheckResult {
    bool configured = false;  // a manifest file or URL is configured
    bool ok = false;          // read, parsed, verified, right channel: decision is valid
    std::string code;         // failure code when !ok
    std::string message;
    UpdateManifest manifest;  // rollout_percent narrowed by the configured share
    UpdateDecision decision;
    std::string manifest_source;  // "network", "cache", "file"; empty when none was obtained
    std::string manifest_path;
    bool manifest_stale = false;  // a cached copy stands in for a remote that was not refreshed
    std::string manifest_warning; // why (empty when not stale)
};

// A bad manifest (not JSON, a MANIFEST_* code, a refused signature, another
// channel) is never evaluated: the check ends with that code. The minimum
// supported version only widens an offer: UPDATE_AVAILABLE, NOT_IN_ROLLOUT
// and SKIPPED become UPDATE_REQUIRED "MIN_SUPPORTED"; every other decision
// stands, so a build that is not newer is never offered.
UpdateCheckResult check_for_update(const UpdateSettings& settings, const UpdateQuery& query, int64_t now);

} // namespace mirvel
