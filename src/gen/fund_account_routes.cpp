// generated — do not edit: produced by tools/codegen from schema/masterdata.json
// Routes of 资金账户: /api/fund-accounts and /api/fund-accounts/(\d+).
#include "gen/routes.h"

#include <httplib.h>

#include <nlohmann/json.hpp>

#include "gen/fund_account.h"
#include "http/http_json.h"
#include "http/json_input.h"

namespace mirvel::gen {

namespace {

nlohmann::json to_json(const FundAccountRow& row) {
    nlohmann::json j = nlohmann::json::object();
    j["id"] = row.id;
    j["code"] = row.code;
    j["name"] = row.name;
    j["kind"] = row.kind;
    j["account_no"] = row.account_no;
    j["bank_name"] = row.bank_name;
    j["opening_cents"] = row.opening_cents;
    j["sort_order"] = row.sort_order;
    j["status"] = row.status;
    j["version"] = row.version;
    return j;
}

// Starts from the record's defaults; members present replace them. The
// body's id, its version (see read_version) and unknown members are not
// read. A member of the wrong type or a number outside 64 bits is refused
// with BAD_REQUEST.
FundAccountRow from_json(const nlohmann::json& body) {
    const nlohmann::json& obj = require_object(body);
    FundAccountRow row;
    read_member(obj, "code", row.code);
    read_member(obj, "name", row.name);
    read_member(obj, "kind", row.kind);
    read_member(obj, "account_no", row.account_no);
    read_member(obj, "bank_name", row.bank_name);
    read_member(obj, "opening_cents", row.opening_cents);
    read_member(obj, "sort_order", row.sort_order);
    read_member(obj, "status", row.status);
    return row;
}

} // namespace

void register_fund_account_routes(httplib::Server& server, FundAccountStore& store) {
    FundAccountStore* svc = &store;
    server.Get("/api/fund-accounts", guard("finance.read", [svc](const httplib::Request&, httplib::Response& res) {
        nlohmann::json list = nlohmann::json::array();
        for (const FundAccountRow& row : svc->list()) list.push_back(to_json(row));
        json_ok(res, list);
    }));
    server.Post("/api/fund-accounts", guard("finance.write", [svc](const httplib::Request& req, httplib::Response& res) {
        json_ok(res, to_json(svc->create(from_json(json_body(req)))));
    }));
    server.Put(R"(/api/fund-accounts/(\d+))", guard("finance.write", [svc](const httplib::Request& req, httplib::Response& res) {
        const int64_t id = parse_path_id(req.matches[1].str());
        const nlohmann::json body = json_body(req);
        FundAccountRow row = from_json(body);
        json_ok(res, to_json(svc->update(id, std::move(row), read_version(body))));
    }));
    server.Delete(R"(/api/fund-accounts/(\d+))", guard("finance.write", [svc](const httplib::Request& req, httplib::Response& res) {
        svc->remove(parse_path_id(req.matches[1].str()));
        json_ok(res, nlohmann::json{{"ok", true}});
    }));
}

} // namespace mirvel::gen
