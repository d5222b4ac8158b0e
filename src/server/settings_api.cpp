// Settings API: read the system settings and change any subset of them.
#include "server/settings_api.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "core/settings.h"
#include "server/http_json.h"
#include "app/services.h"

namespace mirvel {

namespace {

using nlohmann::json;

// Upper bounds the settings service enforces for the session limits.
constexpr double kMaxIdleMinutes = 1440;
constexpr double kMaxAbsoluteHours = 720;

json settings_json(const SystemSettings& s) {
    return json{{"allow_negative_stock", s.allow_negative_stock},
                {"company", {{"address", s.company.address}, {"name", s.company.name}, {"phone", s.company.phone}}},
                {"cost_basis", s.cost_basis},
                {"cost_basis_changed_at", s.cost_basis_changed_at},
                {"session_absolute_hours", s.session_absolute_hours},
                {"session_idle_minutes", s.session_idle_minutes}};
}

// A session limit from JSON (a number, or a boolean as 0 or 1). A fraction
// inside the allowed range is cut toward zero (30.9 gives 30); a value outside
// it becomes 0, which the service refuses with the limit's own message, so a
// huge number is never wrapped or cut into an allowed one.
int32_t session_limit(const json& value, double max) {
    const double d = value.get<double>();  // text, null, object, array: type error
    if (!(d >= 1 && d <= max)) return 0;
    return static_cast<int32_t>(d);
}

} // namespace

void register_setting_routes(httplib::Server& server, Services& services) {
    SettingService& settings = services.setting;
    server.Get("/api/settings", guard("setting.read", [&settings](const httplib::Request&, httplib::Response& res) {
                   json_ok(res, settings_json(settings.load()));
               }));
    server.Put("/api/settings",
               guard("setting.write", [&settings](const httplib::Request& req, httplib::Response& res) {
                   SystemSettings next = settings.load();
                   const json body = json_body(req);
                   if (body.is_object()) {
                       if (body.contains("company")) {
                           const json& company = body.at("company");
                           next.company.name = company.value("name", next.company.name);
                           next.company.phone = company.value("phone", next.company.phone);
                           next.company.address = company.value("address", next.company.address);
                       }
                       if (body.contains("allow_negative_stock")) {
                           next.allow_negative_stock = body.at("allow_negative_stock").get<bool>();
                       }
                       if (body.contains("session_idle_minutes")) {
                           next.session_idle_minutes = session_limit(body.at("session_idle_minutes"), kMaxIdleMinutes);
                       }
                       if (body.contains("session_absolute_hours")) {
                           next.session_absolute_hours =
                               session_limit(body.at("session_absolute_hours"), kMaxAbsoluteHours);
                       }
                       if (body.contains("cost_basis")) next.cost_basis = body.at("cost_basis").get<std::string>();
                   }
                   json_ok(res, settings_json(settings.update(next)));
               }));
}

} // namespace mirvel
