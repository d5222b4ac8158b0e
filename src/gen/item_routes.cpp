// generated — do not edit: produced by tools/codegen from schema/masterdata.json
// Routes of 商品: /api/items and /api/items/(\d+).
#include "gen/routes.h"

#include <httplib.h>

#include <nlohmann/json.hpp>

#include "gen/item.h"
#include "http/http_json.h"
#include "http/json_input.h"

namespace mirvel::gen {

namespace {

nlohmann::json to_json(const ItemRow& row) {
    nlohmann::json j = nlohmann::json::object();
    j["id"] = row.id;
    j["code"] = row.code;
    j["name"] = row.name;
    j["spec"] = row.spec;
    j["barcode"] = row.barcode;
    j["unit"] = row.unit;
    j["unit_id"] = row.unit_id;
    j["category_id"] = row.category_id;
    j["tax_rate_bp"] = row.tax_rate_bp;
    j["status"] = row.status;
    j["version"] = row.version;
    return j;
}

// Starts from the record's defaults; members present replace them. The
// body's id, its version (see read_version) and unknown members are not
// read. A member of the wrong type or a number outside 64 bits is refused
// with BAD_REQUEST.
ItemRow from_json(const nlohmann::json& body) {
    const nlohmann::json& obj = require_object(body);
    ItemRow row;
    read_member(obj, "code", row.code);
    read_member(obj, "name", row.name);
    read_member(obj, "spec", row.spec);
    read_member(obj, "barcode", row.barcode);
    read_member(obj, "unit", row.unit);
    read_member(obj, "unit_id", row.unit_id);
    read_member(obj, "category_id", row.category_id);
    read_member(obj, "tax_rate_bp", row.tax_rate_bp);
    read_member(obj, "status", row.status);
    return row;
}

} // namespace

void register_item_routes(httplib::Server& server, ItemStore& store) {
    ItemStore* svc = &store;
    server.Post("/api/items", guard("item.write", [svc](const httplib::Request& req, httplib::Response& res) {
        json_ok(res, to_json(svc->create(from_json(json_body(req)))));
    }));
    server.Put(R"(/api/items/(\d+))", guard("item.write", [svc](const httplib::Request& req, httplib::Response& res) {
        const int64_t id = parse_path_id(req.matches[1].str());
        const nlohmann::json body = json_body(req);
        ItemRow row = from_json(body);
        json_ok(res, to_json(svc->update(id, std::move(row), read_version(body))));
    }));
    server.Delete(R"(/api/items/(\d+))", guard("item.write", [svc](const httplib::Request& req, httplib::Response& res) {
        svc->remove(parse_path_id(req.matches[1].str()));
        json_ok(res, nlohmann::json{{"ok", true}});
    }));
}

} // namespace mirvel::gen
