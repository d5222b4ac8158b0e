// What an installation is offered by a manifest, and the small pure rules of
// rollout, retry delays, skipping, installing, resuming and launch recovery
// that both updaters share. No clock, no files, no logging: every function
// is a pure function of its arguments and safe on any thread.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "update/manifest.h"

namespace mirvel {

// The asking installation.
struct UpdateQuery {
    std::string current_version;  // product version of the asker
    int64_t build = 0;
    std::string channel;          // "stable" or "beta"
    std::string platform;         // "macos", "windows" or "linux"
    int32_t schema_version = 0;   // database schema of the asker
    int32_t api_version = 0;      // 0 or less: not given, the API rule is skipped
    std::string os_version;       // dotted; empty counts as 0.0.0.0
    bool skip_os_check = false;
    std::string install_id;       // the rollout key
    std::string skipped_version;  // empty: nothing skipped
    int64_t skip_until = 0;       // end of that skip, seconds since 1970 (UTC)
};

// Decision codes: PLATFORM_MISMATCH, CHANNEL_MISMATCH, OS_UNSUPPORTED,
// INTERMEDIATE_REQUIRED, INCOMPATIBLE_SCHEMA, INCOMPATIBLE_API, NO_UPDATE,
// NOT_IN_ROLLOUT, SKIPPED, UPDATE_AVAILABLE, UPDATE_REQUIRED.
struct UpdateDecision {
    bool update_available = false;
    bool mandatory = false;
    std::string code;
    std::string mandatory_reason;  // only when an update is offered
    bool intermediate = false;     // an intermediate release must come first
    int32_t intermediate_schema = 0;
    std::string intermediate_version;
    int64_t intermediate_build = 0;
};

// The rules in their order; the first that answers ends it. Builds are
// compared, never versions; a mandatory manifest ignores rollout and skip.
UpdateDecision evaluate_manifest(const UpdateManifest& manifest, const UpdateQuery& query, int64_t now);

// The step with the smallest schema above `current_schema` (the first of
// equals in list order); none when no step is above it.
std::optional<UpgradeStep> select_intermediate_step(const std::vector<UpgradeStep>& steps, int32_t current_schema);

// SHA-256 of "<install_id>:<build>", first four bytes big-endian, mod 100.
int32_t rollout_bucket(const std::string& install_id, int64_t build);
// bucket < min(percent, 100), with neither negative.
bool rollout_allows(int32_t percent, int32_t bucket);

// Seconds still to wait before another manual check may run; 0 when the
// cooldown is off, nothing was recorded, or the clock went back.
int64_t manual_check_retry_after(int64_t last_check, int64_t now, int64_t cooldown_seconds);
// 1..30 days.
bool valid_skip_days(int32_t days);
// Delay after `failures` consecutive failed checks (this one counted):
// 60 s below 2, 600 s at 2, 3600 s from 3 on.
int64_t check_retry_delay(int32_t failures);
// 1: nothing ready; 0: install (pending build newer); 2: pending not newer.
int decide_install(bool package_ready, int64_t pending_build, int64_t current_build);
// 0: paused, resume it; 1: not paused.
int decide_resume(bool paused);
// Whether a launch should roll back: the limit is reached and either a
// pending build differs from this build or the build under validation is
// this build (0 means none for both).
bool should_enter_recovery(int32_t attempts, int32_t limit, int64_t validating_build, int64_t current_build,
                           int64_t pending_build);

// The platform name this build answers to in queries and status: "linux",
// "macos" or "windows".
const char* update_platform();

} // namespace mirvel
