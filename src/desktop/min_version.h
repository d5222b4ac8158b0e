// Asks the local server which version it still supports, so an outdated
// shell is blocked before the page ever loads.
#pragma once
#include <string>

#include <nlohmann/json.hpp>

#include "desktop/http_fetch.h"

namespace mirvel::desktop {

struct MinVersionCheck {
    bool blocked = false;  // both versions parse and this one is lower
    std::string minimum;   // the server's min_supported_version, "" when none or unread
    std::string current;   // this build's version

    // {blocked, minimum, current}, or {blocked false, current} without a minimum.
    nlohmann::json to_json() const;
};

// Without a health base nothing is blocked. A failed read blocks nothing.
MinVersionCheck check_min_supported_version(const std::string& health_base, const JsonFetch& fetch);

// The real read: health_base + "/api/health", plain http allowed, 10 s.
JsonFetch local_json_fetch();

} // namespace mirvel::desktop
