// Document routes: each handler decodes the request into the engine's input
// records, checks the approval permission of the document kind where the
// route guard's "document.write" is not enough, calls DocumentEngine (or the
// cost check) and encodes the answer. Requests are read strictly: a member
// of the wrong JSON type is 400 "BAD_REQUEST", a query value that does not
// parse 400 "INVALID_INPUT"; refusals of the engine travel as AppError.
#include "documents/document_routes.h"

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "core/context.h"
#include "core/error.h"
#include "documents/cost_recalc.h"
#include "documents/document_engine.h"
#include "documents/quantity.h"
#include "documents/route_params.h"
#include "http/http_json.h"
#include "http/json_input.h"
#include "http/roles.h"

namespace mirvel {

namespace {

using nlohmann::json;

// Row cap handed to list() when the query string has no filter. The paged form has its own cap,
// kMaxPageSize.
constexpr int kUnfilteredListLimit = 100;
// Upper clamp for "page". It is applied while the value is still 64-bit and is small enough that
// the later cast to int32_t cannot wrap.
constexpr int64_t kMaxPage = 1000000;
constexpr int64_t kMaxPageSize = 100;

// Any of these in the query string, even empty, asks for the paged list.
constexpr const char* kNames[] = {"page",   "page_size",  "keyword",   "date_from",
                                  "date_to", "status", "amount_min", "amount_max"};

[[noreturn]] void bad_request(const std::string& message) { throw AppError("BAD_REQUEST", message); }

// Looks at presence alone, so "?keyword=" counts as a filter. "doc_type" is not among the names: a
// request with just that parameter still gets the plain list.
bool has_list_filter(const httplib::Request& req) {
    for (const char* name : kNames) {
        if (req.has_param(name)) return true;
    }
    return false;
}

// Takes the first capture group of the route's pattern, so it may be used just in handlers
// registered with an "(\d+)" group.
int64_t path_id(const httplib::Request& req) { return parse_path_id(req.matches[1].str()); }

// Approving, reversing and creating posted documents of a kind whose
// permission is not "document.write" (cost adjustments: "cost.adjust").
// An unknown kind is left to the engine, which refuses it.
void require_doc_audit(const std::string& doc_type) {
    const DocumentDefinition* kind = find_document_definition(doc_type);
    // The callers sit behind a "document.write" guard that has already run, so this kind needs no
    // second check. For another kind the caller ends up needing both permissions.
    if (!kind || kind->permission == "document.write") return;
    if (!role_has_permission(current_context().role, kind->permission)) {
        throw AppError("FORBIDDEN", "没有权限执行该操作");
    }
}

// A member that may be null: null and absent keep `out`.
void read_nullable(const json& obj, const char* key, int64_t& out) {
    // A present value of the wrong type is still refused, and the key is put into the label so
    // that the message can name the field.
    const auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return;
    out = json_to_int64(*it, std::string("字段 ") + key);
}

// The array member `key`, or nullptr when absent or null; any other type is
// refused.
const json* array_member(const json& obj, const char* key) {
    const auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return nullptr;
    if (!it->is_array()) bad_request(std::string("字段 ") + key + " 应为数组");
    // The pointer leads into `obj`, so the parsed body has to stay alive and unchanged for as long
    // as the caller walks the array.
    return &*it;
}

// Returns the same element it was given, not a copy. It is checked before any member is read, so a
// bare number or string inside the array is reported under the array's name.
const json& element_object(const json& item, const char* array_name) {
    if (!item.is_object()) bad_request(std::string("字段 ") + array_name + " 的每一项应为对象");
    return item;
}

// Builds one line from its JSON object. Members that are absent leave the defaults of
// DocLineInput. The cost-check mark is not read from the request: cost_adjustment_drafts sets it,
// and an edit works it out again from the stored lines.
DocLineInput line_from_json(const json& obj) {
    DocLineInput line;
    read_member(obj, "item_id", line.item_id);
    // Quantities go through parse_qty_field instead of read_member, because they have their own
    // format. An explicit null is handed to the parser too; just an absent member is skipped.
    if (const auto it = obj.find("qty"); it != obj.end()) line.qty = parse_qty_field(*it);
    read_member(obj, "price_cents", line.price_cents);
    read_member(obj, "warehouse_id", line.warehouse_id);
    read_member(obj, "adjust_cents", line.adjust_cents);
    read_member(obj, "adjust_reason", line.adjust_reason);
    line.tax_rate_bp = -1;  // absent or null: the item's rate
    // The -1 has to be set before this read. An explicit 0 replaces it and stays a real rate of
    // zero, distinct from "use the item's rate".
    read_nullable(obj, "tax_rate_bp", line.tax_rate_bp);
    read_member(obj, "price_includes_tax", line.price_includes_tax);
    return line;
}

// Shared by create and update, so both accept the same members. The flags that matter just on
// creation, save_as_draft and confirm_credit, are read by create_document itself.
DocInput input_from_json(const json& body) {
    const json& obj = require_object(body);
    DocInput in;
    read_member(obj, "doc_type", in.doc_type);
    read_member(obj, "warehouse_id", in.warehouse_id);
    read_member(obj, "doc_date", in.doc_date);
    read_member(obj, "target_warehouse_id", in.target_warehouse_id);
    read_member(obj, "partner_id", in.partner_id);
    read_member(obj, "partner", in.partner);
    read_member(obj, "biz_category", in.biz_category);
    read_member(obj, "salesperson_id", in.salesperson_id);
    read_member(obj, "remark", in.remark);
    read_member(obj, "request_id", in.request_id);
    // -1 means that no version is expected. From 0 upwards the number is compared with the stored
    // version when a draft is updated, so 0 must not be used as the "absent" value.
    in.version = -1;
    read_nullable(obj, "version", in.version);
    // Absent or null "lines" leave the vector empty, and whether that is acceptable is left to the
    // engine. Lines keep the order of the request.
    if (const json* lines = array_member(obj, "lines")) {
        for (const json& item : *lines) in.lines.push_back(line_from_json(element_object(item, "lines")));
    }
    return in;
}

// Reads what turns an order into a document. Each element names a line of the order by
// order_line_id, and no item is read, since the order line identifies it.
OrderConvertInput convert_input_from_json(const json& body) {
    const json& obj = require_object(body);
    OrderConvertInput in;
    read_member(obj, "warehouse_id", in.warehouse_id);
    read_member(obj, "doc_date", in.doc_date);
    read_member(obj, "request_id", in.request_id);
    if (const json* lines = array_member(obj, "lines")) {
        for (const json& item : *lines) {
            const json& e = element_object(item, "lines");
            OrderConvertLine line;
            read_member(e, "order_line_id", line.order_line_id);
            // Without "qty" the line keeps the default of OrderConvertLine, and the engine
            // receives that default.
            if (const auto it = e.find("qty"); it != e.end()) line.qty = parse_qty_field(*it);
            line.price_cents = -1;  // absent: the order line's price
            read_member(e, "price_cents", line.price_cents);
            in.lines.push_back(line);
        }
    }
    return in;
}

// The "version" query parameter: absent is -1 (no check). Present, it must
// be a number: an empty or malformed value would silently skip the
// optimistic check, so it is refused.
int64_t version_param(const httplib::Request& req) {
    if (!req.has_param("version")) return -1;
    if (req.get_param_value("version").empty()) throw AppError("INVALID_INPUT", "参数格式不正确: version");
    return parse_int_param(req, "version", -1);
}

// The optimistic-lock version of approve and reverse: the query's "version"
// wins; else the body's "version" member; else -1 (no check).
int64_t request_version(const httplib::Request& req) {
    // When the query carries a version the body is not parsed at all, so its content has no
    // influence on the request.
    if (req.has_param("version")) return version_param(req);
    // Approve and reverse may be sent without a body. Leaving here keeps an empty text from
    // reaching the JSON parser.
    if (req.body.empty()) return -1;
    // The parsed body is held in a local because require_object hands back a reference into it.
    const json body = json_body(req);
    int64_t version = -1;
    read_nullable(require_object(body), "version", version);
    return version;
}

// Sets the client's request id on every audit row this request writes.
void carry_request_id(const std::string& request_id) {
    // Handlers call this before the engine call, since the audit rows are written during that
    // call. An empty id leaves the context as it was.
    if (!request_id.empty()) current_context().audit_request_id = request_id;
}

// One list row, used by both the plain and the paged list so that their rows have the same
// members. Quantities are sent as text through qty_text, while amounts stay integers in cents.
json summary_to_json(const DocSummary& s) {
    json j = json::object();
    j["id"] = s.id;
    j["doc_no"] = s.doc_no;
    j["doc_date"] = s.doc_date;
    j["warehouse_name"] = s.warehouse_name;
    // Only a transfer has a receiving warehouse; the other kinds' rows keep
    // their members.
    if (!s.target_warehouse_name.empty()) j["target_warehouse_name"] = s.target_warehouse_name;
    j["customer"] = s.customer;
    j["biz_category"] = s.biz_category;
    j["salesperson_id"] = s.salesperson_id;
    j["salesperson_name"] = s.salesperson_name;
    j["remark"] = s.remark;
    j["total_qty"] = qty_text(s.total_qty);
    j["converted_qty"] = qty_text(s.converted_qty);
    j["total_amount_cents"] = s.total_amount_cents;
    j["status"] = s.status;
    j["order_status"] = s.order_status;
    j["version"] = s.version;
    j["created_at"] = s.created_at;
    return j;
}

json line_to_json(const DocLineInput& l, const LineItemText& item) {
    json j = json::object();
    j["id"] = l.id;
    j["item_id"] = l.item_id;
    j["item_code"] = item.code;
    j["item_name"] = item.name;
    j["unit"] = item.unit;
    j["qty"] = qty_text(l.qty);
    j["price_cents"] = l.price_cents;
    j["converted_qty"] = qty_text(l.converted_qty);
    // Derived here and not read from the line: with 10 ordered and 4 converted, the answer shows 6
    // remaining.
    j["remaining_qty"] = qty_text(l.qty - l.converted_qty);
    j["source_order_line_id"] = l.source_order_line_id;
    j["warehouse_id"] = l.warehouse_id;
    j["adjust_cents"] = l.adjust_cents;
    j["adjust_reason"] = l.adjust_reason;
    j["tax_rate_bp"] = l.tax_rate_bp;
    j["price_includes_tax"] = l.price_includes_tax;
    j["net_cents"] = l.net_cents;
    j["tax_cents"] = l.tax_cents;
    return j;
}

// The lines carry their items' texts as a reprint shows them, deleted
// items included.
json detail_to_json(const DocumentEngine& engine, const DocDetail& d) {
    // The texts for all lines are fetched in one call and then looked up by item id, so the loop
    // below asks the engine for nothing more.
    const std::map<int64_t, LineItemText> items = engine.line_items(d);
    json j = json::object();
    j["id"] = d.id;
    j["doc_no"] = d.doc_no;
    j["doc_type"] = d.doc_type;
    j["doc_date"] = d.doc_date;
    j["warehouse_id"] = d.warehouse_id;
    j["target_warehouse_id"] = d.target_warehouse_id;
    j["partner_id"] = d.partner_id;
    // Sent as "partner", the name input_from_json reads, although the record calls it customer. A
    // client can therefore return the value under the same key when it edits the draft.
    j["partner"] = d.customer;
    j["biz_category"] = d.biz_category;
    j["salesperson_id"] = d.salesperson_id;
    j["salesperson_name"] = d.salesperson_name;
    j["remark"] = d.remark;
    j["status"] = d.status;
    j["order_status"] = d.order_status;
    j["version"] = d.version;
    j["total_qty"] = qty_text(d.total_qty);
    j["total_amount_cents"] = d.total_amount_cents;
    j["total_net_cents"] = d.total_net_cents;
    j["total_tax_cents"] = d.total_tax_cents;
    j["total_with_tax_cents"] = d.total_with_tax_cents;
    json lines = json::array();
    for (const DocLineInput& l : d.lines) {
        const auto it = items.find(l.item_id);
        // An item missing from the map gives empty code, name and unit, so one unknown item does
        // not keep the whole document from being shown.
        lines.push_back(line_to_json(l, it == items.end() ? LineItemText{} : it->second));
    }
    j["lines"] = std::move(lines);
    return j;
}

json ok() { return json{{"ok", true}}; }

// Answers in two shapes: a bare array when no filter is present, and an object with rows, totals
// and paging otherwise. Clients depend on which one they asked for, so a name added to kNames
// changes the shape for requests that carry it.
void list_documents(const DocumentServices& svc, const httplib::Request& req, httplib::Response& res) {
    // The default applies when the parameter is absent. "?doc_type=" passes an empty kind on to
    // the engine.
    const std::string doc_type = req.has_param("doc_type") ? req.get_param_value("doc_type") : "SAL_OUT";
    if (!has_list_filter(req)) {
        json rows = json::array();
        for (const DocSummary& s : svc.document.list(doc_type, kUnfilteredListLimit)) rows.push_back(summary_to_json(s));
        json_ok(res, rows);
        return;
    }
    DocListQuery q;
    q.doc_type = doc_type;
    q.keyword = param_or_empty(req, "keyword");
    q.date_from = parse_date_param(req, "date_from");
    q.date_to = parse_date_param(req, "date_to");
    q.status = param_or_empty(req, "status");
    q.amount_min = parse_yuan_cents(param_or_empty(req, "amount_min"));
    q.amount_max = parse_yuan_cents(param_or_empty(req, "amount_max"));
    // Clamps instead of refusing: page 0 or -5 becomes 1, and 4294967297 becomes 1000000. Casting
    // that last number first would wrap it to 1 and return the wrong page.
    q.page = static_cast<int32_t>(std::max<int64_t>(1, std::min(kMaxPage, parse_int_param(req, "page", 1))));
    // The same clamp with a default of 20: a page_size of 500 gives 100, and 0 gives 1.
    q.page_size =
        static_cast<int32_t>(std::max<int64_t>(1, std::min(kMaxPageSize, parse_int_param(req, "page_size", 20))));
    const DocListPage page = svc.document.list_page(q);
    json rows = json::array();
    for (const DocSummary& s : page.rows) rows.push_back(summary_to_json(s));
    // Page and page size are taken from the engine's result and not from the query, so they
    // describe the page that was really returned.
    json_ok(res, json{{"rows", std::move(rows)},
                      {"total_count", page.total_count},
                      {"total_amount_cents", page.total_amount_cents},
                      {"page", page.page},
                      {"page_size", page.page_size}});
}

// Either saves a draft or saves and approves in one step, depending on "save_as_draft", which is
// false when absent. A request without the flag therefore posts the document.
void create_document(const DocumentServices& svc, const httplib::Request& req, httplib::Response& res) {
    const json body = json_body(req);
    const DocInput in = input_from_json(body);
    bool save_as_draft = false, confirm_credit = false;
    // Both flags are read from the body after input_from_json has made sure that it is an object.
    read_member(body, "save_as_draft", save_as_draft);
    read_member(body, "confirm_credit", confirm_credit);
    carry_request_id(in.request_id);
    SavedDoc saved;
    if (save_as_draft) {
        saved = svc.document.save_draft(in);
    } else {
        // Checked before the save, so a refused caller leaves no document behind. A draft skips
        // this check because the approve route makes it later.
        require_doc_audit(in.doc_type);
        saved = svc.document.save_and_approve(in, confirm_credit);
    }
    // The version is returned so that the client can send it with its next edit, approval or
    // deletion.
    json_ok(res, json{{"id", saved.id}, {"doc_no", saved.doc_no}, {"version", saved.version}});
}

// Drafts of cost adjustments that bring each chosen (item, warehouse) to the
// value the cost check replays. Every element is checked before anything is
// saved; the first one without a usable difference ends the request.
void cost_adjustment_drafts(const DocumentServices& svc, const httplib::Request& req, httplib::Response& res) {
    const json body = json_body(req);
    const json* elements = nullptr;
    // A body that is not an object, a missing "lines", one that is not an array and an empty array
    // all end in the same "nothing selected" refusal.
    if (body.is_object()) {
        const auto it = body.find("lines");
        if (it != body.end() && it->is_array() && !it->empty()) elements = &*it;
    }
    if (!elements) throw AppError("INVALID_INPUT", "请选择要生成调整单的差异行");
    DocInput in;
    in.doc_type = "CST_ADJ";
    in.version = -1;
    for (const json& item : *elements) {
        const json& e = element_object(item, "lines");
        int64_t item_id = 0, warehouse_id = 0;
        // Kept when the element gives no reason, so the line still says where it came from.
        std::string reason = "成本重算差异";
        read_member(e, "item_id", item_id);
        read_member(e, "warehouse_id", warehouse_id);
        read_member(e, "reason", reason);
        // The amount comes from a fresh replay for this pair and not from the request, so a
        // difference that has disappeared since the client's page was loaded is noticed here.
        const CostRecalcResult check = svc.cost_recalc.recalculate(item_id, warehouse_id);
        // Points into `check`, which lives until the end of this pass of the loop. The fields
        // needed are copied into the line before then.
        const CostRecalcRow* found = nullptr;
        for (const CostRecalcRow& row : check.differences) {
            if (row.item_id == item_id && row.warehouse_id == warehouse_id) {
                found = &row;
                break;
            }
        }
        if (!found) throw AppError("NO_DIFFERENCE", "该商品与仓库没有成本差异");
        // Quantity is tested before amount. A row with qty_diff 0 and amount_diff_cents 250
        // becomes a line of 250, while one with qty_diff 1 and the same amount is refused, because
        // a cost adjustment moves value and not stock.
        if (found->qty_diff != 0) throw AppError("QTY_DIFF", "数量差异请使用盘点单处理");
        if (found->amount_diff_cents == 0) throw AppError("NO_DIFFERENCE", "该商品与仓库没有金额差异");
        DocLineInput line;
        line.item_id = item_id;
        line.warehouse_id = warehouse_id;
        line.adjust_cents = found->amount_diff_cents;
        line.adjust_reason = reason;
        line.tax_rate_bp = -1;
        // Marks the line as made by the cost check. Later edits of the draft keep the mark as long
        // as item, warehouse and amount are unchanged.
        line.from_cost_check = true;
        in.lines.push_back(std::move(line));
    }
    // All chosen lines go into one draft. A throw in the loop above leaves before this call, so no
    // partial draft is saved.
    const SavedDoc saved = svc.document.save_draft(in);
    json_ok(res, json{{"id", saved.id}, {"doc_no", saved.doc_no}});
}

} // namespace

// The handlers capture `svc` by value, but it holds references, so the engine and the cost check
// must outlive the server.
void register_document_routes(httplib::Server& server, DocumentServices svc) {
    using Req = const httplib::Request&;
    using Res = httplib::Response&;

    server.Get("/api/documents", guard("document.read", [svc](Req req, Res res) { list_documents(svc, req, res); }));
    // The patterns are matched against the whole path, so this route does not also catch "/export"
    // or the other suffixes below.
    server.Get(R"(/api/documents/(\d+))", guard("document.read", [svc](Req req, Res res) {
                   json_ok(res, detail_to_json(svc.document, svc.document.detail(path_id(req))));
               }));
    server.Get(R"(/api/documents/(\d+)/export)", guard("document.read", [svc](Req req, Res res) {
                   export_document(svc.document, path_id(req), req, res);
               }));
    server.Post("/api/documents",
                guard("document.write", [svc](Req req, Res res) { create_document(svc, req, res); }));
    server.Put(R"(/api/documents/(\d+))", guard("document.write", [svc](Req req, Res res) {
                   const int64_t id = path_id(req);
                   // The body is a full replacement and not a patch. It must also repeat the
                   // stored doc_type, because update_draft refuses a different kind.
                   const DocInput in = input_from_json(json_body(req));
                   carry_request_id(in.request_id);
                   svc.document.update_draft(id, in);
                   // Read again after the update, so the answer carries the raised version and the
                   // stored lines instead of echoing the request.
                   json_ok(res, detail_to_json(svc.document, svc.document.detail(id)));
               }));
    server.Delete(R"(/api/documents/(\d+))", guard("document.write", [svc](Req req, Res res) {
                      const int64_t id = path_id(req);
                      // Deletion takes its version from the query string alone; a body is not
                      // looked at.
                      svc.document.delete_draft(id, version_param(req));
                      json_ok(res, ok());
                  }));
    server.Post(R"(/api/documents/(\d+)/approve)", guard("document.write", [svc](Req req, Res res) {
                    const int64_t id = path_id(req);
                    // A missing document is 404 before the kind's permission
                    // is looked at, and both come before the request's version.
                    require_doc_audit(svc.document.detail(id).doc_type);
                    // Only "1" confirms a credit-limit warning.
                    const bool confirm_credit = param_or_empty(req, "confirm_credit") == "1";
                    // request_version runs before approve is entered, so a malformed version stops
                    // the request while the document is still untouched.
                    svc.document.approve(id, confirm_credit, request_version(req));
                    json_ok(res, detail_to_json(svc.document, svc.document.detail(id)));
                }));
    server.Post(R"(/api/documents/(\d+)/reverse)", guard("document.write", [svc](Req req, Res res) {
                    const int64_t id = path_id(req);
                    // Reversing needs the same permission as approving. The document is loaded
                    // first because its kind is known from the stored record and not from the
                    // request.
                    require_doc_audit(svc.document.detail(id).doc_type);
                    svc.document.reverse(id, request_version(req));
                    json_ok(res, ok());
                }));
    server.Post(R"(/api/documents/(\d+)/convert)", guard("document.write", [svc](Req req, Res res) {
                    const int64_t id = path_id(req);
                    const OrderConvertInput in = convert_input_from_json(json_body(req));
                    carry_request_id(in.request_id);
                    // The id in the path is the order's, while the answer's doc_id belongs to the
                    // conversion. The order's status is returned beside it, so the client need not
                    // load the order again.
                    const OrderConversion c = svc.document.convert_order(id, in);
                    json_ok(res, json{{"doc_id", c.doc_id}, {"doc_no", c.doc_no}, {"order_status", c.order_status}});
                }));
    server.Post("/api/cost-adjustments/drafts",
                guard("document.write", [svc](Req req, Res res) { cost_adjustment_drafts(svc, req, res); }));
    // Closing reads neither a body nor a version, so unlike approve and reverse it passes no
    // optimistic check to the engine.
    server.Post(R"(/api/documents/(\d+)/close)", guard("document.write", [svc](Req req, Res res) {
                    svc.document.close_order(path_id(req));
                    json_ok(res, ok());
                }));
}

} // namespace mirvel
