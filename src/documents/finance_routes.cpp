// GET /api/ar-ap, GET /api/ar-ap/partners, GET and POST /api/settlements, POST
// /api/settlements/(\d+)/reverse. Handlers decode, call FinanceService or
// SettlementService and encode; refusals travel as AppError. Request input is
// read strictly: a member of the wrong type, a number beyond 64 bits or a
// query value that names nothing is answered 400 before any service runs.
#include "documents/finance_routes.h"

#include <memory>
#include <string>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "core/context.h"
#include "core/error.h"
#include "documents/finance.h"
#include "documents/settlement.h"
#include "http/http_json.h"
#include "http/json_input.h"
#include "http/paging.h"
#include "http/streamed_list.h"

namespace mirvel {

namespace {

// The figures cover only documents approved since schema version 7.
constexpr const char* kDataScopeHeader = "X-Mirvel-Data-Scope";
constexpr const char* kDataScope = "ar_ap_since_v7";

[[noreturn]] void bad_request(const std::string& message) { throw AppError("BAD_REQUEST", message); }

std::string first_param(const httplib::Request& req, const char* name) {
    return req.has_param(name) ? req.get_param_value(name) : std::string();
}

// One direction vocabulary for the entry and the settlement list: absent is
// both; "-1" or "AP" payables and payments; "", "0", "1" or "AR"
// receivables and receipts. Anything else is a mistake the client should
// hear about, not an empty list that reads as "none".
int direction_param(const httplib::Request& req) {
    if (!req.has_param("direction")) return 0;
    const std::string v = req.get_param_value("direction");
    if (v == "-1" || v == "AP") return -1;
    if (v.empty() || v == "0" || v == "1" || v == "AR") return 1;
    bad_request("参数 direction 无效: " + v + "（应为 1、-1、AR 或 AP）");
}

// Entry status: empty for every entry but the voided ones, else one of the
// stored states exactly.
std::string entry_status_param(const httplib::Request& req) {
    const std::string v = first_param(req, "status");
    if (v.empty() || v == "OPEN" || v == "PARTIAL" || v == "SETTLED" || v == "VOIDED") return v;
    bad_request("参数 status 无效: " + v + "（应为 OPEN、PARTIAL、SETTLED 或 VOIDED）");
}

SettlementCreateInput settlement_input(const nlohmann::json& body) {
    const nlohmann::json& obj = require_object(body);
    SettlementCreateInput in;
    int64_t direction = 1;
    read_member(obj, "direction", direction);
    // Only 1 and -1 mean anything; a value beyond int must not wrap into one.
    in.direction = direction == 1 || direction == -1 ? static_cast<int>(direction) : 0;
    read_member(obj, "partner_key", in.partner_key);
    read_member(obj, "partner_name", in.partner_name);
    read_member(obj, "amount_cents", in.amount_cents);
    read_member(obj, "account_id", in.account_id);
    read_member(obj, "method", in.method);
    read_member(obj, "operator", in.operator_name);
    read_member(obj, "settled_on", in.settled_on);
    read_member(obj, "note", in.note);
    read_member(obj, "request_id", in.request_id);
    const auto it = obj.find("allocations");
    if (it != obj.end() && !it->is_null()) {
        if (!it->is_array()) bad_request("字段 allocations 应为数组");
        for (const nlohmann::json& item : *it) {
            if (!item.is_object()) bad_request("字段 allocations 的每一项应为对象");
            AllocationInput a;
            read_member(item, "entry_id", a.entry_id);
            read_member(item, "amount_cents", a.amount_cents);
            in.allocations.push_back(a);
        }
    }
    return in;
}

nlohmann::json entry_json(const ArApRow& r) {
    nlohmann::json j = nlohmann::json::object();
    j["id"] = r.id;
    j["doc_id"] = r.doc_id;
    j["doc_no"] = r.doc_no;
    j["doc_type"] = r.doc_type;
    j["direction"] = r.direction;
    j["partner_id"] = r.partner_id;
    j["partner_name"] = r.partner_name;
    j["partner_key"] = r.partner_key;
    j["biz_date"] = r.biz_date;
    j["due_date"] = r.due_date;
    j["amount_cents"] = r.amount_cents;
    j["settled_cents"] = r.settled_cents;
    j["outstanding_cents"] = r.outstanding_cents;
    j["status"] = r.status;
    return j;
}

nlohmann::json settlement_json(const SettlementRow& r) {
    nlohmann::json j = nlohmann::json::object();
    j["id"] = r.id;
    j["settle_no"] = r.settle_no;
    j["direction"] = r.direction;
    j["partner_key"] = r.partner_key;
    j["partner_name"] = r.partner_name;
    j["amount_cents"] = r.amount_cents;
    j["settled_on"] = r.settled_on;
    j["reverses_id"] = r.reverses_id;
    j["note"] = r.note;
    j["account_id"] = r.account_id;
    j["method"] = r.method;
    j["operator"] = r.operator_name;
    return j;
}

} // namespace

void register_finance_routes(httplib::Server& server, FinanceServices svc) {
    server.Get("/api/ar-ap", guard("finance.read", [svc](const httplib::Request& req, httplib::Response& res) {
        const int direction = direction_param(req);
        const std::string status = entry_status_param(req);
        const RowWindow window = row_window(req);
        const std::string partner_key = first_param(req, "partner_key");
        send_json_list(res, svc.db, [=](sqlite3* conn) -> JsonRowReader {
            auto cursor = std::make_shared<ArApCursor>(conn, direction, partner_key, status, window);
            return [cursor, row = ArApRow{}](nlohmann::json& out) mutable {
                if (!cursor->next(row)) return false;
                out = entry_json(row);
                return true;
            };
        });
        res.set_header(kDataScopeHeader, kDataScope);
    }));
    // The partners a receipt or payment can be for beyond the archive's
    // list: every one with open entries, typed names included.
    server.Get("/api/ar-ap/partners", guard("finance.read", [svc](const httplib::Request& req, httplib::Response& res) {
        const int direction = direction_param(req) == -1 ? -1 : 1;
        nlohmann::json rows = nlohmann::json::array();
        for (const OpenPartner& p : FinanceService(svc.db).open_partners(direction)) {
            rows.push_back({{"archive_key", p.archive_key},
                            {"code", p.code},
                            {"name", p.name},
                            {"open_cents", p.open_cents},
                            {"partner_key", p.partner_key}});
        }
        res.set_header(kDataScopeHeader, kDataScope);
        json_ok(res, rows);
    }));
    server.Get("/api/settlements", guard("finance.read", [svc](const httplib::Request& req, httplib::Response& res) {
        const int direction = direction_param(req);
        const RowWindow window = row_window(req);
        const std::string partner_key = first_param(req, "partner_key");
        send_json_list(res, svc.db, [=](sqlite3* conn) -> JsonRowReader {
            auto cursor = std::make_shared<SettlementCursor>(conn, direction, partner_key, window);
            return [cursor, row = SettlementRow{}](nlohmann::json& out) mutable {
                if (!cursor->next(row)) return false;
                out = settlement_json(row);
                return true;
            };
        });
        res.set_header(kDataScopeHeader, kDataScope);
    }));
    server.Post("/api/settlements", guard("finance.write", [svc](const httplib::Request& req, httplib::Response& res) {
        const SettlementCreateInput in = settlement_input(json_body(req));
        // The client's request id goes on the audit rows this request writes.
        if (!in.request_id.empty()) current_context().audit_request_id = in.request_id;
        json_ok(res, settlement_json(svc.settlement.create(in)));
    }));
    server.Post(R"(/api/settlements/(\d+)/reverse)",
                guard("finance.write", [svc](const httplib::Request& req, httplib::Response& res) {
                    json_ok(res, settlement_json(svc.settlement.reverse(parse_path_id(req.matches[1].str()))));
                }));
}

} // namespace mirvel
