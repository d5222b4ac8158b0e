/*
 * Compares the shell's version with the minimum in the server's health answer and gives the
 * outcome as a struct or JSON. The fetch is passed in as a function, and local_json_fetch supplies
 * the one that allows plain http.
 */
#include "desktop/min_version.h"

#include "core/product_version.h"
#include "desktop/shell_identity.h"

namespace mirvel::desktop {

nlohmann::json MinVersionCheck::to_json() const {
    if (minimum.empty()) return {{"blocked", false}, {"current", current}};
    return {{"blocked", blocked}, {"minimum", minimum}, {"current", current}};
}

MinVersionCheck check_min_supported_version(const std::string& health_base, const JsonFetch& fetch) {
    MinVersionCheck out;
    out.current = shell_version();
    if (health_base.empty()) return out;
    std::string error;
    const std::optional<nlohmann::json> health = fetch(health_base + "/api/health", &error);
    if (!health) return out;
    auto it = health->find("min_supported_version");
    // A missing, empty or non-string minimum leaves the result unblocked.
    if (it == health->end() || !it->is_string() || it->get<std::string>().empty()) return out;
    out.minimum = it->get<std::string>();
    ProductVersion cur, min;
    // The comparison runs only if both versions parse. An unreadable minimum is still reported,
    // with blocked false.
    out.blocked = parse_product_version(out.current, cur) && parse_product_version(out.minimum, min) &&
                  compare_product_version(cur, min) < 0;
    return out;
}

JsonFetch local_json_fetch() {
    return [](const std::string& url, std::string* error) {
        FetchOptions o;
        o.allow_http = true;
        return fetch_json_object(url, o, error);
    };
}

} // namespace mirvel::desktop
