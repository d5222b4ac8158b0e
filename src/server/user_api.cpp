// User API: list, create, change (disable, reset password) and delete
// accounts. Only the admin role holds user.read and user.write.
#include "server/user_api.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdlib>

#include "http/http_json.h"
#include "http/json_input.h"
#include "server/users.h"

namespace mirvel {

namespace {

using nlohmann::json;

json user_json(const UserRow& row) {
    return json{{"id", row.id},
                {"username", row.username},
                {"display_name", row.display_name},
                {"role", row.role},
                {"active", row.active},
                {"created_at", row.created_at},
                {"updated_at", row.updated_at},
                {"version", row.version}};
}

// Every member is optional and takes its default; PUT replaces every field.
// A body that is not an object, or a member of another JSON type (null
// included), is refused naming it.
UserInput user_input(const json& body) {
    const json& obj = require_object(body);
    UserInput input;
    read_member(obj, "username", input.username);
    read_member(obj, "display_name", input.display_name);
    read_member(obj, "role", input.role);
    read_member(obj, "active", input.active);
    read_member(obj, "password", input.password);
    return input;
}

// The route pattern admits only digits; a number beyond 64 bits names no
// account and is refused rather than wrapped.
int64_t path_id(const httplib::Request& req) {
    const std::string digits = req.matches[1];
    errno = 0;
    char* end = nullptr;
    const long long value = std::strtoll(digits.c_str(), &end, 10);
    if (errno == ERANGE || end == digits.c_str() || *end != '\0') {
        throw AppError("INVALID_INPUT", "用户编号无效: " + digits);
    }
    return static_cast<int64_t>(value);
}

} // namespace

void register_user_routes(httplib::Server& server, UserService& users) {
    server.Get("/api/users", guard("user.read", [&users](const httplib::Request&, httplib::Response& res) {
                   json rows = json::array();
                   for (const UserRow& row : users.list()) rows.push_back(user_json(row));
                   json_ok(res, rows);
               }));
    server.Post("/api/users", guard("user.write", [&users](const httplib::Request& req, httplib::Response& res) {
                    json_ok(res, user_json(users.create(user_input(json_body(req)))));
                }));
    server.Put(R"(/api/users/(\d+))",
               guard("user.write", [&users](const httplib::Request& req, httplib::Response& res) {
                   const int64_t id = path_id(req);
                   const json body = json_body(req);
                   const UserInput input = user_input(body);
                   json_ok(res, user_json(users.update(id, input, read_version(body))));
               }));
    server.Delete(R"(/api/users/(\d+))",
                  guard("user.write", [&users](const httplib::Request& req, httplib::Response& res) {
                      users.remove(path_id(req));
                      json_ok(res, json{{"ok", true}});
                  }));
}

} // namespace mirvel
