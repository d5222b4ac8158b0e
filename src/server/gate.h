// The request gate: runs on the worker thread before routing and before the
// body is read, for every request. It finds the session, sets the thread's
// request context and refuses what must not reach a handler. Permissions are
// checked per route by guard, not here.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace httplib {
struct Request;
struct Response;
} // namespace httplib

namespace mirvel {

class HttpServer;

enum class GateResult {
    pass,     // routing goes on
    handled,  // the response is complete; no route runs
};

// Largest request body: 1 MiB under "/api/" except for paths ending in
// "/import" (spreadsheet uploads), which like everything else get 5 MiB.
inline constexpr size_t kMaxApiBodyBytes = 1024 * 1024;
inline constexpr size_t kMaxRequestBodyBytes = 5 * 1024 * 1024;
size_t request_body_limit(const std::string& path);
// "请求体超过 1MB 上限" and its 5 MB form.
std::string body_limit_message(size_t limit);

// Exactly "POST", "PUT", "DELETE" and "PATCH", case-sensitive.
bool state_changing(std::string_view method);

GateResult run_gate(HttpServer& server, const httplib::Request& req, httplib::Response& res);

} // namespace mirvel
