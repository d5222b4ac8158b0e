// GET /api/partners, GET /api/partners/merge-preview, POST
// /api/partners/merge, POST /api/partners/undo, GET /api/partners/merge-log.
// Handlers decode, call the partner functions and encode; refusals travel as
// AppError. Ids of the body must be JSON numbers (else 400 BAD_REQUEST); the
// source id list alone is read leniently, skipping what names no id.
#include "partners/partner_routes.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "core/context.h"
#include "core/error.h"
#include "http/http_json.h"
#include "http/json_input.h"
#include "partners/partner_merge.h"
#include "partners/partner_preview.h"
#include "partners/preview_format.h"

namespace mirvel {

namespace {

// Stands in when the query has no limit, and also when the given one does not start with a number
// or leaves the int32_t range.
constexpr int32_t kDefaultLogLimit = 50;

// strtoll's reading: blanks, an optional sign, digits up to the first other
// character; nullopt when no digit starts the text or it leaves the range.
std::optional<long long> leading_number(const std::string& text, long long low, long long high) {
    // strtoll sets errno on failure but never clears it, so a leftover ERANGE from an earlier call
    // would make a good number look out of range.
    errno = 0;
    char* stop = nullptr;
    const long long v = std::strtoll(text.c_str(), &stop, 10);
    // Text after the digits is ignored, so "12abc" gives 12, while "abc" leaves stop at the start
    // and gives nullopt. The ERANGE test is needed besides the bounds: an overflowing text is
    // clamped to LLONG_MAX or LLONG_MIN, which would pass when the caller allows the full range.
    if (stop == text.c_str() || errno == ERANGE || v < low || v > high) return std::nullopt;
    return v;
}

// Keeps the order and the duplicates of the request. A missing or non-array member gives an empty
// list rather than an error, and zero or negative ids are passed on, so partner_merge receives the
// list without any check of its values. Booleans, nulls and fractional numbers are skipped.
std::vector<int64_t> source_ids_of(const nlohmann::json& body) {
    std::vector<int64_t> ids;
    const auto it = body.find("source_ids");
    if (it == body.end() || !it->is_array()) return ids;
    for (const nlohmann::json& e : *it) {
        // is_number_integer is also true for unsigned values, so this branch has to come first.
        // Read as int64_t, 18446744073709551615 would wrap to -1; here it is dropped because it
        // exceeds INT64_MAX.
        if (e.is_number_integer() && e.is_number_unsigned()) {
            const uint64_t v = e.get<uint64_t>();
            if (v <= static_cast<uint64_t>(INT64_MAX)) ids.push_back(static_cast<int64_t>(v));
        } else if (e.is_number_integer()) {
            ids.push_back(e.get<int64_t>());
        } else if (e.is_string()) {
            // The full range is allowed, so only a string without leading digits or one that
            // overflows is skipped; "7" and "7x" both give 7.
            if (auto v = leading_number(e.get<std::string>(), LLONG_MIN, LLONG_MAX)) ids.push_back(*v);
        }
    }
    return ids;
}

// The id starts at 0, which both callers refuse with their "less than 1" test, so a value that was
// never filled in cannot pass as a real id.
int64_t id_member(const nlohmann::json& body, const char* key) {
    int64_t id = 0;
    read_member(body, key, id);
    return id;
}

// Zero and negative limits are not replaced by the default; they reach partner_merge_logs_live as
// given. The bounds handed to leading_number make the narrowing cast lossless.
int32_t log_limit(const httplib::Request& req) {
    if (!req.has_param("limit")) return kDefaultLogLimit;
    const auto v = leading_number(req.get_param_value("limit"), INT32_MIN, INT32_MAX);
    return v ? static_cast<int32_t>(*v) : kDefaultLogLimit;
}

// The role and status integers become JSON booleans, any non-zero value counting as true. The JSON
// library's object sorts its members by name, so the order of these assignments does not shape the
// output.
nlohmann::json partner_json(const PartnerRow& p) {
    nlohmann::json j = nlohmann::json::object();
    j["code"] = p.code;
    j["id"] = p.id;
    j["is_customer"] = p.is_customer != 0;
    j["is_supplier"] = p.is_supplier != 0;
    j["merged_into"] = p.merged_into;
    j["name"] = p.name;
    j["origin"] = p.origin;
    j["status"] = p.status != 0;
    j["supplier_ids"] = p.supplier_ids;
    return j;
}

// Shared by merge and undo. The "ok" member is a constant because a refusal leaves the handler as
// an AppError and never gets this far.
nlohmann::json outcome_json(const PartnerMergeOutcome& o) {
    nlohmann::json j = nlohmann::json::object();
    j["log_id"] = o.log_id;
    j["ok"] = true;
    j["source_ids"] = o.source_ids;
    j["target_code"] = o.target_code;
    j["target_id"] = o.target_id;
    j["target_name"] = o.target_name;
    return j;
}

// Parsing runs with exceptions off, so a text that is not JSON, the empty one included, comes back
// as a discarded value and is replaced by the fallback. One unreadable column therefore does not
// fail the whole log list. Valid JSON of another kind, such as null, is returned as it is.
nlohmann::json parsed_or(const std::string& text, nlohmann::json fallback) {
    nlohmann::json parsed = nlohmann::json::parse(text, nullptr, false);
    return parsed.is_discarded() ? fallback : parsed;
}

// The columns that hold JSON as text are parsed, so the client gets nested values instead of
// quoted strings. Each fallback has the shape of its member: an empty array for the lists, an
// empty object for the target snapshot.
nlohmann::json log_json(const PartnerMergeLogRow& r) {
    nlohmann::json j = nlohmann::json::object();
    j["actor"] = r.actor;
    j["can_undo"] = r.can_undo;
    j["created_at"] = r.created_at;
    j["id"] = r.id;
    j["moved_maps"] = parsed_or(r.moved_maps, nlohmann::json::array());
    j["source_ids"] = r.source_ids;
    j["source_keys"] = parsed_or(r.source_keys, nlohmann::json::array());
    j["sources_snapshot"] = parsed_or(r.sources_snapshot, nlohmann::json::array());
    j["target_code"] = r.target_code;
    j["target_id"] = r.target_id;
    j["target_is_customer"] = r.target_is_customer != 0;
    j["target_is_supplier"] = r.target_is_supplier != 0;
    j["target_name"] = r.target_name;
    j["target_snapshot"] = parsed_or(r.target_snapshot, nlohmann::json::object());
    j["undo_reason"] = r.undo_reason;
    j["undone_at"] = r.undone_at;
    j["undone_by"] = r.undone_by;
    return j;
}

} // namespace

// The handlers run long after this function has returned and hold only a copy of the pointer, so
// the Db must outlive the server. Reading routes are guarded with "customer.read", the two that
// change data with "customer.write".
void register_partner_routes(httplib::Server& server, Db& db_ref) {
    Db* db = &db_ref;
    server.Get("/api/partners", guard("customer.read", [db](const httplib::Request& req, httplib::Response& res) {
        const std::string role = req.has_param("role") ? req.get_param_value("role") : std::string();
        nlohmann::json list = nlohmann::json::array();
        for (const PartnerRow& p : partner_rows(*db)) {
            // A partner with both roles appears under either filter. A role other than these two
            // exact words filters nothing and lists everyone.
            if (role == "customer" && p.is_customer == 0) continue;
            if (role == "supplier" && p.is_supplier == 0) continue;
            list.push_back(partner_json(p));
        }
        json_ok(res, list);
    }));
    server.Get("/api/partners/merge-preview",
               guard("customer.read", [db](const httplib::Request&, httplib::Response& res) {
                   // The report's own text and member order; names and amounts
                   // are not for caches either.
                   res.set_content(partner_preview_json(partner_merge_preview(*db)),
                                   "application/json; charset=utf-8");
                   res.set_header("Cache-Control", "no-store");
               }));
    server.Post("/api/partners/merge", guard("customer.write", [db](const httplib::Request& req, httplib::Response& res) {
        const nlohmann::json body = json_body(req);
        // obj is only a reference, so the parsed body stays in a named local for as long as its
        // members are read.
        const nlohmann::json& obj = require_object(body);
        const int64_t target_id = id_member(obj, "target_id");
        const std::vector<int64_t> sources = source_ids_of(obj);
        // Both members are decoded before this test, so an error raised while reading target_id is
        // reported ahead of this one.
        if (target_id < 1) throw AppError("INVALID_INPUT", "请选择保留档案");
        json_ok(res, outcome_json(partner_merge(*db, target_id, sources, current_user())));
    }));
    server.Post("/api/partners/undo", guard("customer.write", [db](const httplib::Request& req, httplib::Response& res) {
        const nlohmann::json body = json_body(req);
        const int64_t log_id = id_member(require_object(body), "log_id");
        if (log_id < 1) throw AppError("INVALID_INPUT", "请指定合并记录");
        json_ok(res, outcome_json(partner_merge_undo(*db, log_id, current_user())));
    }));
    server.Get("/api/partners/merge-log", guard("customer.read", [db](const httplib::Request& req, httplib::Response& res) {
        nlohmann::json list = nlohmann::json::array();
        for (const PartnerMergeLogRow& r : partner_merge_logs_live(*db, log_limit(req))) list.push_back(log_json(r));
        json_ok(res, list);
    }));
}

} // namespace mirvel
