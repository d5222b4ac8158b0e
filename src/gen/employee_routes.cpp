// generated — do not edit: produced by tools/codegen from schema/masterdata.json
// Routes of 职员: /api/employees and /api/employees/(\d+).
#include "gen/routes.h"

#include <httplib.h>

#include <nlohmann/json.hpp>

#include "gen/employee.h"
#include "http/http_json.h"
#include "http/json_input.h"

namespace mirvel::gen {

namespace {

nlohmann::json to_json(const EmployeeRow& row) {
    nlohmann::json j = nlohmann::json::object();
    j["id"] = row.id;
    j["code"] = row.code;
    j["name"] = row.name;
    j["phone"] = row.phone;
    j["department"] = row.department;
    j["position"] = row.position;
    j["user_id"] = row.user_id;
    j["status"] = row.status;
    j["version"] = row.version;
    return j;
}

// Starts from the record's defaults; members present replace them. The
// body's id, its version (see read_version) and unknown members are not
// read. A member of the wrong type or a number outside 64 bits is refused
// with BAD_REQUEST.
EmployeeRow from_json(const nlohmann::json& body) {
    const nlohmann::json& obj = require_object(body);
    EmployeeRow row;
    read_member(obj, "code", row.code);
    read_member(obj, "name", row.name);
    read_member(obj, "phone", row.phone);
    read_member(obj, "department", row.department);
    read_member(obj, "position", row.position);
    read_member(obj, "user_id", row.user_id);
    read_member(obj, "status", row.status);
    return row;
}

} // namespace

void register_employee_routes(httplib::Server& server, EmployeeStore& store) {
    EmployeeStore* svc = &store;
    server.Get("/api/employees", guard("employee.read", [svc](const httplib::Request&, httplib::Response& res) {
        nlohmann::json list = nlohmann::json::array();
        for (const EmployeeRow& row : svc->list()) list.push_back(to_json(row));
        json_ok(res, list);
    }));
    server.Post("/api/employees", guard("employee.write", [svc](const httplib::Request& req, httplib::Response& res) {
        json_ok(res, to_json(svc->create(from_json(json_body(req)))));
    }));
    server.Put(R"(/api/employees/(\d+))", guard("employee.write", [svc](const httplib::Request& req, httplib::Response& res) {
        const int64_t id = parse_path_id(req.matches[1].str());
        const nlohmann::json body = json_body(req);
        EmployeeRow row = from_json(body);
        json_ok(res, to_json(svc->update(id, std::move(row), read_version(body))));
    }));
    server.Delete(R"(/api/employees/(\d+))", guard("employee.write", [svc](const httplib::Request& req, httplib::Response& res) {
        svc->remove(parse_path_id(req.matches[1].str()));
        json_ok(res, nlohmann::json{{"ok", true}});
    }));
}

} // namespace mirvel::gen
