// generated — do not edit: produced by tools/codegen from schema/masterdata.json
// Routes of 客户: /api/customers and /api/customers/(\d+).
#include "gen/routes.h"

#include <httplib.h>

#include <nlohmann/json.hpp>

#include "gen/customer.h"
#include "http/http_json.h"
#include "http/json_input.h"

namespace mirvel::gen {

namespace {

nlohmann::json to_json(const CustomerRow& row) {
    nlohmann::json j = nlohmann::json::object();
    j["id"] = row.id;
    j["code"] = row.code;
    j["name"] = row.name;
    j["contact"] = row.contact;
    j["phone"] = row.phone;
    j["tax_no"] = row.tax_no;
    j["credit_limit_cents"] = row.credit_limit_cents;
    j["address"] = row.address;
    j["status"] = row.status;
    j["version"] = row.version;
    return j;
}

// Starts from the record's defaults; members present replace them. The
// body's id, its version (see read_version) and unknown members are not
// read. A member of the wrong type or a number outside 64 bits is refused
// with BAD_REQUEST.
CustomerRow from_json(const nlohmann::json& body) {
    const nlohmann::json& obj = require_object(body);
    CustomerRow row;
    read_member(obj, "code", row.code);
    read_member(obj, "name", row.name);
    read_member(obj, "contact", row.contact);
    read_member(obj, "phone", row.phone);
    read_member(obj, "tax_no", row.tax_no);
    read_member(obj, "credit_limit_cents", row.credit_limit_cents);
    read_member(obj, "address", row.address);
    read_member(obj, "status", row.status);
    return row;
}

} // namespace

void register_customer_routes(httplib::Server& server, CustomerStore& store) {
    CustomerStore* svc = &store;
    server.Get("/api/customers", guard("customer.read", [svc](const httplib::Request&, httplib::Response& res) {
        nlohmann::json list = nlohmann::json::array();
        for (const CustomerRow& row : svc->list()) list.push_back(to_json(row));
        json_ok(res, list);
    }));
    server.Post("/api/customers", guard("customer.write", [svc](const httplib::Request& req, httplib::Response& res) {
        json_ok(res, to_json(svc->create(from_json(json_body(req)))));
    }));
    server.Put(R"(/api/customers/(\d+))", guard("customer.write", [svc](const httplib::Request& req, httplib::Response& res) {
        const int64_t id = parse_path_id(req.matches[1].str());
        const nlohmann::json body = json_body(req);
        CustomerRow row = from_json(body);
        json_ok(res, to_json(svc->update(id, std::move(row), read_version(body))));
    }));
    server.Delete(R"(/api/customers/(\d+))", guard("customer.write", [svc](const httplib::Request& req, httplib::Response& res) {
        svc->remove(parse_path_id(req.matches[1].str()));
        json_ok(res, nlohmann::json{{"ok", true}});
    }));
}

} // namespace mirvel::gen
