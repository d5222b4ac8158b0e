// generated — do not edit: produced by tools/codegen from schema/masterdata.json
// Routes of 仓库: /api/warehouses and /api/warehouses/(\d+).
#include "gen/routes.h"

#include <httplib.h>

#include <nlohmann/json.hpp>

#include "gen/warehouse.h"
#include "http/http_json.h"
#include "http/json_input.h"

namespace mirvel::gen {

namespace {

nlohmann::json to_json(const WarehouseRow& row) {
    nlohmann::json j = nlohmann::json::object();
    j["id"] = row.id;
    j["code"] = row.code;
    j["name"] = row.name;
    j["is_default"] = row.is_default;
    j["status"] = row.status;
    j["version"] = row.version;
    return j;
}

// Starts from the record's defaults; members present replace them. The
// body's id, its version (see read_version) and unknown members are not
// read. A member of the wrong type or a number outside 64 bits is refused
// with BAD_REQUEST.
WarehouseRow from_json(const nlohmann::json& body) {
    const nlohmann::json& obj = require_object(body);
    WarehouseRow row;
    read_member(obj, "code", row.code);
    read_member(obj, "name", row.name);
    read_member(obj, "is_default", row.is_default);
    read_member(obj, "status", row.status);
    return row;
}

} // namespace

void register_warehouse_routes(httplib::Server& server, WarehouseStore& store) {
    WarehouseStore* svc = &store;
    server.Get("/api/warehouses", guard("warehouse.read", [svc](const httplib::Request&, httplib::Response& res) {
        nlohmann::json list = nlohmann::json::array();
        for (const WarehouseRow& row : svc->list()) list.push_back(to_json(row));
        json_ok(res, list);
    }));
    server.Post("/api/warehouses", guard("warehouse.write", [svc](const httplib::Request& req, httplib::Response& res) {
        json_ok(res, to_json(svc->create(from_json(json_body(req)))));
    }));
    server.Put(R"(/api/warehouses/(\d+))", guard("warehouse.write", [svc](const httplib::Request& req, httplib::Response& res) {
        const int64_t id = parse_path_id(req.matches[1].str());
        const nlohmann::json body = json_body(req);
        WarehouseRow row = from_json(body);
        json_ok(res, to_json(svc->update(id, std::move(row), read_version(body))));
    }));
    server.Delete(R"(/api/warehouses/(\d+))", guard("warehouse.write", [svc](const httplib::Request& req, httplib::Response& res) {
        svc->remove(parse_path_id(req.matches[1].str()));
        json_ok(res, nlohmann::json{{"ok", true}});
    }));
}

} // namespace mirvel::gen
