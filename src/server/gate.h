// The request gate: runs on the worker thread before routing and before the
// body is read, for every request. It finds the session, sets the thread's
// request context and refuses what must not reach a handler. Permissions are
// checked per route by guard, not here.
#pragma once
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

// Exactly "POST", "PUT", "DELETE" and "PATCH", case-sensitive.
bool state_changing(std::string_view method);

GateResult run_gate(HttpServer& server, const httplib::Request& req, httplib::Response& res);

} // namespace mirvel
