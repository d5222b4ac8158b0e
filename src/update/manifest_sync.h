// Keeps the manifest at hand as a local file. A configured manifest_file is
// used as it is. A manifest_url is fetched with curl at most once per
// manifest_cache_max_age, checked (JSON, manifest rules, channel, signature)
// before it ever replaces the cached copy by an atomic rename, and when the
// remote side fails the last good copy is used and the failure remembered
// for 60 s in "<cache>.error" (only when a cache exists).
#pragma once
#include <cstdint>
#include <mutex>
#include <string>

#include "update/update_settings.h"

namespace mirvel {

struct ManifestSyncResult {
    bool ok = false;            // a manifest file is available at manifest_path
    std::string manifest_path;  // manifest_file, or the cache path
    bool refreshed = false;     // the cache was replaced during this call
    std::string code;           // with ok: why the cache was not refreshed
    std::string message;
};

// `now`: wall-clock seconds since 1970; every age is measured against it.
ManifestSyncResult sync_update_manifest(const UpdateSettings& settings, int64_t now);

// Serialises every remote sync of the process (fetch and verifier included).
extern std::mutex g_manifest_mutex;

} // namespace mirvel
