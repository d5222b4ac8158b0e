// Settings API: read the system settings and change any subset of them.
#include "server/settings_api.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "core/error.h"
#include "core/settings.h"
#include "http/http_json.h"
#include "http/json_input.h"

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

[[noreturn]] void wrong_type(const std::string& member, const char* expected) {
    throw AppError("BAD_REQUEST", "字段 " + member + " 应为" + expected);
}

// A session limit from JSON, a number. A fraction inside the allowed range is
// cut toward zero (30.9 gives 30); a value outside it becomes 0, which the
// service refuses with the limit's own message, so a huge number is never
// wrapped or cut into an allowed one.
int32_t session_limit(const json& value, const char* member, double max) {
    if (!value.is_number()) wrong_type(member, "数字");
    const double d = value.get<double>();
    if (!(d >= 1 && d <= max)) return 0;
    return static_cast<int32_t>(d);
}

// Replaces `out` with company member `key` when present; it must be text.
void company_text(const json& company, const char* key, std::string& out) {
    const auto it = company.find(key);
    if (it == company.end()) return;
    if (!it->is_string()) wrong_type(std::string("company.") + key, "字符串");
    out = it->get<std::string>();
}

// Merges the body into `next`: present members replace, absent ones keep.
// A body that is not an object, or a member of another JSON type, is
// refused naming it, and nothing is saved.
void merge_settings(const json& body, SystemSettings& next) {
    const json& obj = require_object(body);
    if (const auto company = obj.find("company"); company != obj.end()) {
        if (!company->is_object()) wrong_type("company", "对象");
        company_text(*company, "name", next.company.name);
        company_text(*company, "phone", next.company.phone);
        company_text(*company, "address", next.company.address);
    }
    read_member(obj, "allow_negative_stock", next.allow_negative_stock);
    if (const auto it = obj.find("session_idle_minutes"); it != obj.end()) {
        next.session_idle_minutes = session_limit(*it, "session_idle_minutes", kMaxIdleMinutes);
    }
    if (const auto it = obj.find("session_absolute_hours"); it != obj.end()) {
        next.session_absolute_hours = session_limit(*it, "session_absolute_hours", kMaxAbsoluteHours);
    }
    read_member(obj, "cost_basis", next.cost_basis);
}

} // namespace

void register_setting_routes(httplib::Server& server, SettingService& settings) {
    server.Get("/api/settings", guard("setting.read", [&settings](const httplib::Request&, httplib::Response& res) {
                   json_ok(res, settings_json(settings.load()));
               }));
    server.Put("/api/settings",
               guard("setting.write", [&settings](const httplib::Request& req, httplib::Response& res) {
                   SystemSettings next = settings.load();
                   merge_settings(json_body(req), next);
                   json_ok(res, settings_json(settings.update(next)));
               }));
}

} // namespace mirvel
