// Audit log API; see audit_api.h. No parameter is ever refused: unreadable
// numbers fall back to their defaults, unknown formats give CSV.
#include "server/audit_api.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdlib>
#include <limits>

#include "core/context.h"
#include "core/db.h"
#include "core/table_stream.h"
#include "http/http_json.h"
#include "http/streamed_table.h"

namespace mirvel {

namespace {

using nlohmann::json;

std::string param_text(const httplib::Request& req, const char* name) {
    return req.has_param(name) ? req.get_param_value(name) : std::string();
}

// Leading blanks, an optional sign, then digits up to the first non-digit
// ("12abc" is 12). No digit, or beyond 64 bits: the default.
int64_t param_int(const httplib::Request& req, const char* name, int64_t fallback) {
    if (!req.has_param(name)) return fallback;
    const std::string value = req.get_param_value(name);
    const char* begin = value.c_str();
    char* end = nullptr;
    errno = 0;
    long long n = std::strtoll(begin, &end, 10);
    if (end == begin || errno == ERANGE) return fallback;
    return n;
}

// The filter keeps pages as 32-bit numbers: larger requests are clamped, not
// wrapped, so page=4294967297 does not turn into page 1.
int32_t clamp32(int64_t v) {
    if (v > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
    if (v < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(v);
}

AuditFilter filter_from_request(const httplib::Request& req) {
    AuditFilter f;
    f.date_from = param_text(req, "from");
    f.date_to = param_text(req, "to");
    f.entity = param_text(req, "entity");
    f.entity_id = param_int(req, "entity_id", 0);
    f.actor = param_text(req, "actor");
    f.client_ip = param_text(req, "client_ip");
    f.request_id = param_text(req, "request_id");
    f.page = clamp32(param_int(req, "page", 1));
    f.page_size = clamp32(param_int(req, "page_size", 50));
    return f;
}

// The filter in words, "；"-joined, or "全部记录" when nothing is set.
std::string scope_text(const AuditFilter& f) {
    std::vector<std::string> parts;
    if (!f.date_from.empty()) parts.push_back("开始 " + f.date_from);
    if (!f.date_to.empty()) parts.push_back("结束 " + f.date_to);
    if (!f.entity.empty()) parts.push_back("对象类型 " + f.entity);
    if (f.entity_id > 0) parts.push_back("对象 id " + std::to_string(f.entity_id));
    if (!f.actor.empty()) parts.push_back("操作人 " + f.actor);
    if (!f.client_ip.empty()) parts.push_back("来源 IP " + f.client_ip);
    if (!f.request_id.empty()) parts.push_back("请求号 " + f.request_id);
    if (parts.empty()) return "全部记录";
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) out += "；";
        out += parts[i];
    }
    return out;
}

json row_json(const AuditRow& r) {
    return json{{"id", r.id},           {"at", r.at},           {"actor", r.actor},
                {"action", r.action},   {"entity", r.entity},   {"entity_id", r.entity_id},
                {"entity_no", r.entity_no}, {"detail", r.detail}, {"client_ip", r.client_ip},
                {"request_id", r.request_id}};
}

constexpr int64_t kHeadRows = 6;

// Names, the request id a client sent and the detail are free text; the time,
// the id and the fixed labels are the system's own.
void write_export(sqlite3* conn, TableStream& out, const AuditFilter& filter, const std::string& scope,
                  const std::string& now) {
    using C = TableCell;
    out.row({C::plain("报表"), C::plain("审计日志")});
    out.row({C::plain("筛选条件"), C::text(scope)});
    out.row({C::plain("导出时间"), C::plain(now)});
    // Count and rows come from the same snapshot.
    const std::string total = std::to_string(audit_count(conn, filter)) + " 条";
    out.row({C::plain("共"), C::plain(total)});
    out.row({});  // kHeadRows: the four rows above, this one and the header
    out.header_row({C::plain("时间"), C::plain("操作人"), C::plain("动作"), C::plain("对象类型"), C::plain("对象 id"),
                    C::plain("来源 IP"), C::plain("请求号"), C::plain("摘要")});
    audit_scan(conn, filter, [&](const AuditRowView& r) {
        out.row({C::plain(r.at), C::text(r.actor), C::text(r.action), C::text(r.entity), C::integer(r.entity_id),
                 C::text(r.client_ip), C::text(r.request_id), C::text(r.detail)});
    });
}

} // namespace

void register_audit_routes(httplib::Server& server, Db& db) {
    server.Get("/api/audit-logs", guard("audit.read", [&db](const httplib::Request& req, httplib::Response& res) {
                   const AuditPage page = audit_query(db, filter_from_request(req));
                   json items = json::array();
                   for (const AuditRow& r : page.rows) items.push_back(row_json(r));
                   json_ok(res, json{{"items", std::move(items)},
                                     {"total", page.total},
                                     {"page", page.page},
                                     {"page_size", page.page_size}});
               }));

    server.Get("/api/audit-logs/export",
               guard("audit.read", [&db](const httplib::Request& req, httplib::Response& res) {
                   const AuditFilter filter = filter_from_request(req);
                   const bool xlsx = req.has_param("format") && req.get_param_value("format") == "xlsx";
                   const std::string now = now_text();
                   std::string date = now.substr(0, 10);
                   std::erase(date, '-');
                   const std::string file_name = "audit-logs-" + date + (xlsx ? ".xlsx" : ".csv");
                   if (xlsx) {
                       // A sheet past its row limit would not open: refused
                       // before the first byte, not broken off mid-way.
                       int64_t rows = 0;
                       db.read([&](sqlite3* conn) { rows = audit_count(conn, filter); });
                       check_xlsx_rows(TableFormat::xlsx, rows + kHeadRows);
                   }
                   // Rows are stepped into the answer as they are read; a
                   // read that fails mid-way breaks the transfer.
                   send_streamed_table(res, db, xlsx ? TableFormat::xlsx : TableFormat::csv, "审计日志",
                                       "attachment; filename=\"" + file_name + "\"",
                                       [filter, scope = scope_text(filter), now](sqlite3* conn, TableStream& out) {
                                           write_export(conn, out, filter, scope, now);
                                       });
               }));
}

} // namespace mirvel
