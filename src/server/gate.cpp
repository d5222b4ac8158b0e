// The request gate. Order matters and is observable: session, context, host,
// non-API pass, version, maintenance, body size, public routes, shutdown
// rule, sign-in, CSRF, password change first.
#include "server/gate.h"

#include <httplib.h>

#include <cctype>
#include <cstdint>
#include <optional>
#include <string>

#include "core/context.h"
#include "core/ids.h"
#include "core/settings.h"
#include "http/http_json.h"
#include "server/auth_state.h"
#include "server/http_server.h"
#include "server/sessions.h"

namespace mirvel {

namespace {

constexpr int kServerApiVersion = 1;
constexpr const char* kSignedOut = "未登录或会话已过期";
constexpr const char* kLocalOnly = "仅允许本机访问";

struct PublicRoute {
    const char* method;  // nullptr: any method
    const char* path;
};

// Setting or skipping the local password is not public: it needs the
// administrator's session and CSRF token (the desktop page always has one).
constexpr PublicRoute kPublicRoutes[] = {
    {nullptr, "/api/health"},     {nullptr, "/api/update/check"}, {"POST", "/api/session"},
    {"POST", "/api/local/remember"}, {"POST", "/api/login"},
};

constexpr const char* kPasswordChangePaths[] = {"/api/me", "/api/session/logout", "/api/password/change"};

bool is_public(const std::string& method, const std::string& path) {
    for (const PublicRoute& route : kPublicRoutes) {
        if (path == route.path && (!route.method || method == route.method)) return true;
    }
    return false;
}

bool allowed_before_password_change(const std::string& path) {
    for (const char* allowed : kPasswordChangePaths) {
        if (path == allowed) return true;
    }
    return false;
}

bool ends_with(const std::string& text, std::string_view tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// Base-10 conversion as strtol reads it: leading white space, one sign,
// digits up to the first non-digit, at least one. Saturates rather than wraps.
struct Converted {
    bool negative = false;
    uint64_t magnitude = 0;
};

std::optional<Converted> convert_decimal(const std::string& text) {
    size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    Converted out;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        out.negative = text[i] == '-';
        ++i;
    }
    size_t digits = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, ++digits) {
        const uint64_t d = static_cast<uint64_t>(text[i] - '0');
        out.magnitude = out.magnitude > (UINT64_MAX - d) / 10 ? UINT64_MAX : out.magnitude * 10 + d;
    }
    if (digits == 0) return std::nullopt;
    return out;
}

bool version_supported(const std::string& header) {
    auto v = convert_decimal(header);
    if (!v) return false;
    if (v->magnitude == 0) return true;
    return !v->negative && v->magnitude == static_cast<uint64_t>(kServerApiVersion);
}

// A declared length above the limit; a negative one counts as above.
bool declared_body_too_large(const std::string& header) {
    auto v = convert_decimal(header);
    if (!v) return false;
    if (v->negative) return v->magnitude != 0;
    return v->magnitude > kMaxApiBodyBytes;
}

GateResult refuse(httplib::Response& res, int status, const char* code, const std::string& message) {
    json_error(res, status, code, message);
    return GateResult::handled;
}

} // namespace

size_t request_body_limit(const std::string& path) {
    if (path.rfind("/api/", 0) == 0 && !ends_with(path, "/import")) return kMaxApiBodyBytes;
    return kMaxRequestBodyBytes;
}

std::string body_limit_message(size_t limit) {
    return "请求体超过 " + std::to_string(limit / (1024 * 1024)) + "MB 上限";
}

bool state_changing(std::string_view method) {
    return method == "POST" || method == "PUT" || method == "DELETE" || method == "PATCH";
}

GateResult run_gate(HttpServer& server, const httplib::Request& req, httplib::Response& res) {
    // 1-3. Find and slide the session; a renewal re-sends the cookie whatever
    // the later steps decide.
    const std::string token = cookie_value(req, "sid");
    const SessionPolicy policy = server.services().setting.session_policy();
    bool renewed = false;
    const std::optional<Session> session =
        server.auth->sessions.get(token, policy.idle_minutes, policy.absolute_hours, &renewed);
    if (renewed) set_session_cookie(req, res, token, policy.idle_minutes);

    // 4. A fresh context: nothing of the previous request on this thread stays.
    RequestContext ctx;
    ctx.username.clear();
    ctx.role.clear();
    if (session) {
        ctx.username = session->username;
        ctx.role = session->role;
        ctx.csrf = session->csrf;
        ctx.user_id = session->user_id;
        ctx.must_change_password = session->must_change_password;
    }
    ctx.request_id = random_hex(8);
    ctx.client_ip = req.remote_addr;
    current_context() = std::move(ctx);

    // 5. Local mode answers only requests addressed to its own host and port.
    if (server.info().mode == "local" &&
        req.get_header_value("Host") != "127.0.0.1:" + std::to_string(server.bound_port())) {
        return refuse(res, 403, "FORBIDDEN", kLocalOnly);
    }

    // 6. The front end's files need nothing more.
    const std::string& path = req.path;
    if (path.rfind("/api/", 0) != 0) return GateResult::pass;

    // 7.
    if (path != "/api/health") {
        const std::string version = req.get_header_value("X-API-Version");
        if (!version.empty() && !version_supported(version)) {
            return refuse(res, 426, "API_VERSION_UNSUPPORTED",
                          "客户端 API 版本不兼容：服务端 " + std::to_string(kServerApiVersion) + "，客户端 " +
                              version);
        }
    }

    // 8.
    const bool changes_state = state_changing(req.method);
    if (server.maintenance() && changes_state) {
        return refuse(res, 503, "MAINTENANCE_MODE", "正在进行数据库恢复，写操作已暂停，请稍后重试");
    }

    // 9. Spreadsheet uploads ("/import") read their body in their handler,
    // after its permission check, which refuses a declared length over the
    // import limit unread. A body sent without a length is held to 5 MiB
    // while it is read.
    if (!ends_with(path, "/import")) {
        const std::string length = req.get_header_value("Content-Length");
        if (!length.empty() && declared_body_too_large(length)) {
            return refuse(res, 413, "PAYLOAD_TOO_LARGE", body_limit_message(kMaxApiBodyBytes));
        }
    }

    // 10.
    if (is_public(req.method, path)) return GateResult::pass;

    // 11.
    if (req.method == "POST" && path == "/api/system/shutdown") {
        if (!is_loopback_address(req.remote_addr)) return refuse(res, 403, "FORBIDDEN", kLocalOnly);
        if (!session) {
            if (!req.get_header_value("X-Mirvel-Shutdown-Token").empty()) return GateResult::pass;
            return refuse(res, 401, "UNAUTHORIZED", kSignedOut);
        }
    }

    // 12.
    if (!session) return refuse(res, 401, "UNAUTHORIZED", kSignedOut);

    // 13. An absent header is empty and never equals the session's token.
    if (changes_state && !constant_time_equals(req.get_header_value("X-CSRF-Token"), session->csrf)) {
        return refuse(res, 403, "CSRF_INVALID", "请求缺少有效的 CSRF 令牌");
    }

    // 14.
    if (session->must_change_password && !allowed_before_password_change(path)) {
        return refuse(res, 403, "MUST_CHANGE_PASSWORD", "请先修改口令后再使用其他功能");
    }
    return GateResult::pass;
}

} // namespace mirvel
