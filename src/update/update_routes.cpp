// decode -> check -> encode. The updater's operations return result records
// rather than throwing, so these handlers map codes to statuses themselves.
#include "update/update_routes.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>

#include <httplib.h>

#include "core/db.h"
#include "core/product_version.h"
#include "server/http_json.h"
#include "server/http_server.h"
#include "update/update_check.h"
#include "app/services.h"

namespace mirvel {

namespace {

using nlohmann::json;

// Optional text goes out as JSON null when empty, so a client can tell "not given" from a value by
// its type.
json text_or_null(const std::string& text) { return text.empty() ? json(nullptr) : json(text); }

// As strtoll reads it: leading spaces and a sign, digits up to the first
// other byte. Absent or empty: `fallback`; no digits or out of range: -1.
int64_t integer_param(const httplib::Request& req, const char* name, int64_t fallback) {
    if (!req.has_param(name)) return fallback;
    const std::string text = req.get_param_value(name);
    if (text.empty()) return fallback;
    // strtoll sets errno on overflow but does not reset it on success, so an ERANGE left by an
    // earlier call would turn a good number into -1.
    errno = 0;
    char* end = nullptr;
    const long long v = std::strtoll(text.c_str(), &end, 10);
    // "12abc" gives 12 because the digits stop at "a"; "abc" leaves `end` at the start and gives
    // -1, as does a number beyond 64 bits.
    if (end == text.c_str() || errno == ERANGE) return -1;
    return v;
}

int32_t int32_param(const httplib::Request& req, const char* name, int64_t fallback) {
    const int64_t v = integer_param(req, name, fallback);
    // The range is tested before the cast because 4294967297 would otherwise wrap to 1 and look
    // like a real version. The fallback passes through the same test.
    return v > INT32_MAX || v < INT32_MIN ? -1 : static_cast<int32_t>(v);
}

json latest_for_check(const UpdateManifest& m) {
    return {{"build", m.build},
            {"mandatory", m.mandatory},
            {"mandatory_deadline", text_or_null(m.mandatory_deadline)},
            {"published_at", m.published_at},
            {"release_notes_url", m.release_notes_url},
            {"sha256", m.sha256},
            {"size", m.size},
            {"url", m.url},
            {"version", m.version}};
}

json intermediate_json(const UpdateDecision& d) {
    // The three intermediate fields are read only when the flag is set; without it the client gets
    // null, not an object of empty values.
    if (!d.intermediate) return nullptr;
    return {{"build", d.intermediate_build}, {"schema", d.intermediate_schema}, {"version", d.intermediate_version}};
}

void handle_check(HttpServer& server, const httplib::Request& req, httplib::Response& res) {
    UpdateQuery q;
    q.current_version = req.get_param_value("current_version");
    // The fallback -1 makes a missing build fail the check below in the same way as a malformed
    // one.
    q.build = integer_param(req, "build", -1);
    q.channel = req.get_param_value("channel");
    q.platform = req.get_param_value("platform");
    q.schema_version = int32_param(req, "schema_version", -1);
    // Not required: a missing api_version becomes 0 and an unreadable one -1, and both go on to
    // the check, since the test below does not look at this field.
    q.api_version = int32_param(req, "api_version", 0);
    q.os_version = req.get_param_value("os_version");
    q.install_id = req.get_param_value("install_id");
    // The numbers must be above zero, which covers absent, malformed and out-of-range input in one
    // comparison, because all of them arrive as -1.
    if (q.current_version.empty() || q.build <= 0 || q.channel.empty() || q.platform.empty() ||
        q.schema_version <= 0) {
        json_error(res, 400, "UPDATE_QUERY_INVALID", "需要 current_version、build、channel、platform、schema_version");
        return;
    }

    const ServerInfo& info = server.info();
    const UpdateCheckResult check = check_for_update(update_settings(info), q, std::time(nullptr));
    // Tested before check.ok: a server without a configured updater gives an ordinary reply with
    // "configured" false, not the 503 used for a check that failed.
    if (!check.configured) {
        json_ok(res, {{"code", "UPDATE_NOT_CONFIGURED"},
                      {"configured", false},
                      {"latest", nullptr},
                      {"message", check.message},
                      {"ok", true},
                      {"update_available", false}});
        return;
    }
    if (!check.ok) {
        json_error(res, 503, check.code, check.message);
        return;
    }
    const UpdateDecision& d = check.decision;
    // `latest` carries the manifest's details only when the decision offers an update. Otherwise
    // it is null, although `code` and the mandatory fields are still filled from the decision.
    json_ok(res, {{"api_version", current_api_version()},
                  {"check_after_seconds", 86400},
                  {"code", d.code},
                  {"intermediate", intermediate_json(d)},
                  {"latest", d.update_available ? latest_for_check(check.manifest) : json(nullptr)},
                  {"mandatory", d.mandatory},
                  {"mandatory_reason", text_or_null(d.mandatory_reason)},
                  {"min_supported_version", text_or_null(info.min_supported_version)},
                  {"server_version", info.version},
                  {"update_available", d.update_available}});
}

void not_implemented(const httplib::Request&, httplib::Response& res) {
    json_error(res, 503, "NOT_IMPLEMENTED", "当前版本未提供此功能");
}

} // namespace

// Only copies: the keys take the configured values, while data_dir travels separately because
// make_update_settings derives the cache path from it.
UpdateSettings update_settings(const ServerInfo& info) {
    UpdateKeys keys;
    keys.manifest_file = info.manifest_file;
    keys.manifest_url = info.manifest_url;
    keys.channel = info.channel;
    keys.min_supported_version = info.min_supported_version;
    keys.rollout_percent = info.rollout_percent;
    keys.public_key_file = info.public_key_file;
    keys.verifier_python = info.verifier_python;
    keys.verifier_script = info.verifier_script;
    return make_update_settings(info.data_dir, keys);
}

void register_update_routes(HttpServer& server, httplib::Server& s) {
    // The lambda keeps a reference to `server`, so that object must outlive the routes registered
    // on `s`.
    s.Get("/api/update/check",
          [&server](const httplib::Request& req, httplib::Response& res) { handle_check(server, req, res); });
    s.Get("/api/update/status", guard("setting.read", not_implemented));
    s.Post("/api/update/download", guard("setting.write", not_implemented));
    s.Post("/api/update/download/cancel", guard("setting.write", not_implemented));
    s.Post("/api/update/install", guard("setting.write", not_implemented));
}

} // namespace mirvel
