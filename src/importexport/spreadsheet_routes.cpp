// The spreadsheet routes: import, export and template of items, suppliers
// and customers (one table of the three), and the opening-balance status,
// templates and imports. Handlers decode, call
// the import or export, and encode; refusals travel as AppError to the
// server's exception hook, except the two import reports of row problems,
// which answer 400 with their problem lists.
#include "importexport/spreadsheet_routes.h"

#include <memory>

#include <httplib.h>

#include <nlohmann/json.hpp>

#include "core/db.h"
#include "core/error.h"
#include "http/http_json.h"
#include "http/streamed_table.h"
#include "importexport/master_export.h"
#include "importexport/master_import.h"
#include "importexport/master_records.h"
#include "importexport/master_sheets.h"
#include "importexport/opening_import.h"

namespace mirvel {

namespace {

using nlohmann::json;

constexpr const char* kXlsxType = "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet";
constexpr const char* kJsonType = "application/json; charset=utf-8";

// One row per master kind, read only at registration. `base` prefixes the three paths, `resource`
// starts the export's file name and `label` names its sheet. Import asks for the write permission;
// export and template ask for the read one.
struct SpreadsheetRoute {
    MasterKind kind;
    const char* base;
    const char* write_permission;
    const char* read_permission;
    const char* resource;
    const char* label;
};

constexpr SpreadsheetRoute kRoutes[] = {
    {MasterKind::item, "/api/items", "item.write", "item.read", "items", "商品"},
    {MasterKind::supplier, "/api/suppliers", "supplier.write", "supplier.read", "suppliers", "供应商"},
    {MasterKind::customer, "/api/customers", "customer.write", "customer.read", "customers", "客户"},
};

// Today as YYYYMMDD, local time.
std::string date_stamp() {
    // The first ten characters are the date part, so a time starting "2024-03-05" gives "20240305"
    // once the dashes are dropped.
    std::string day = now_text().substr(0, 10);
    std::string out;
    for (char c : day) {
        if (c != '-') out.push_back(c);
    }
    return out;
}

// The name goes between the quotes unescaped, so callers must pass one without quotes or line
// breaks. Here names are built from fixed keys, a date stamp and an extension.
std::string attachment(const std::string& file_name) { return "attachment; filename=\"" + file_name + "\""; }

void send_xlsx(httplib::Response& res, const std::string& file_name, std::string bytes) {
    res.status = 200;
    res.set_header("Content-Disposition", attachment(file_name));
    res.set_content(std::move(bytes), kXlsxType);
}

// The header's presence is passed beside its value because an absent header also reads as an empty
// string; the decoder can tell the two apart.
std::string import_filename(const httplib::Request& req) {
    return decode_file_name(req.get_header_value("X-File-Name"), req.has_header("X-File-Name"));
}

// The uploaded file. A declared length over the limit is refused before a
// byte is read; a body sent without one (chunked) is cut off at the limit.
std::string read_upload(const httplib::Request& req, const httplib::ContentReader& reader,
                        bool (*body_over_limit)()) {
    if (req.has_header("Content-Length")) {
        const std::string declared = req.get_header_value("Content-Length");
        // An empty value, a sign or a blank makes this false, and the request is then refused with
        // the same error as an oversized one.
        const bool digits = !declared.empty() && declared.find_first_not_of("0123456789") == std::string::npos;
        // The order matters: std::stoull runs only on one to twelve digits, so it can neither fail
        // to parse nor overflow. Twelve nines still fit in 64 bits, while a thirteen-digit length
        // is refused without being parsed.
        if (!digits || declared.size() > 12 || std::stoull(declared) > kImportMaxBytes) {
            throw AppError("IMPORT_TOO_LARGE", kTooLargeMessage);
        }
    }
    std::string body;
    // Returning false from the receiver also makes the reader report failure, so this flag is what
    // separates a body cut off here from one the client did not finish.
    bool over = false;
    const bool complete = reader([&](const char* data, size_t length) {
        // Tested before appending, so `body` never grows past the limit. An upload of exactly
        // kImportMaxBytes passes; one more byte stops the reading.
        if (body.size() + length > kImportMaxBytes) {
            over = true;
            return false;
        }
        body.append(data, length);
        return true;
    });
    // Must come before the completeness test: a body stopped for its size is incomplete too, and
    // would otherwise be answered with the advice to retry the upload. The callback covers a body
    // the connection layer stopped itself.
    if (over || body_over_limit()) throw AppError("IMPORT_TOO_LARGE", kTooLargeMessage);
    if (!complete) throw AppError("IMPORT_INVALID", "文件未完整上传，请重试");
    return body;
}

json issues_json(const std::vector<ImportIssue>& issues) {
    json list = json::array();
    for (const ImportIssue& issue : issues) {
        list.push_back(json{{"row", issue.row}, {"column", issue.column}, {"reason", issue.reason}});
    }
    return list;
}

// The error list alone decides the shape: without errors the counts and the backup are sent, with
// errors the counts are left out and a code, a message and the list take their place.
json import_json(const ImportReport& report) {
    if (report.errors.empty()) {
        return json{{"ok", true}, {"inserted", report.inserted}, {"updated", report.updated}, {"backup", report.backup}};
    }
    return json{{"ok", false},
                {"code", "IMPORT_INVALID"},
                {"message", "共 " + std::to_string(report.errors.size()) + " 行有问题，未导入任何数据"},
                {"errors", issues_json(report.errors)}};
}

// One shape for both outcomes, without the "ok" flag of import_json: a client tells them apart by
// the status and by whether "errors" is empty. "updated" is the constant 0.
json opening_report_json(const OpeningReport& report) {
    return json{{"inserted", report.inserted},
                {"updated", 0},
                {"backup", report.backup},
                {"doc_nos", report.doc_nos},
                {"errors", issues_json(report.errors)}};
}

// The answer of an import whose rows had problems: written by hand, without
// Cache-Control, in the same serialisation as every JSON answer.
void answer_problems(httplib::Response& res, const json& report) {
    res.status = 400;
    res.set_content(json_text(report), kJsonType);
}

// Relies on the route pattern having the kind as its first capture group, so it can serve only
// routes registered with such a pattern. A kind the parser does not know ends as NOT_FOUND.
OpeningKind opening_kind_of(const httplib::Request& req) {
    const std::optional<OpeningKind> kind = opening_kind_from(req.matches[1].str());
    if (!kind) throw AppError("NOT_FOUND", "未知期初类型");
    return *kind;
}

// POST <base>/import: the raw XLSX body, file name from "X-File-Name". The
// body is read by the handler, after the permission check: a declared length
// over the limit is refused unread.
void handle_master_import(const SpreadsheetServices& services, MasterKind kind, const httplib::Request& req,
                          httplib::Response& res, const httplib::ContentReader& body) {
    // The upload is read in full before the import starts, so a refused or broken body throws here
    // and import_master is never called.
    const std::string upload = read_upload(req, body, services.body_over_limit);
    const ImportReport report = import_master(services.db, kind, upload, import_filename(req), services.backup_dir);
    // Row problems come back as a report, not as an exception, so they have to be turned into the
    // 400 answer here; a thrown AppError passes through untouched.
    if (report.errors.empty()) {
        json_ok(res, import_json(report));
    } else {
        answer_problems(res, import_json(report));
    }
}

// GET <base>/export: CSV when format=csv, else XLSX with a sheet named `label`.
void handle_master_export(const SpreadsheetServices& services, MasterKind kind, std::string_view label,
                          std::string_view resource, const httplib::Request& req, httplib::Response& res) {
    // The comparison is exact: a missing parameter, "CSV" or any other value gives XLSX. The same
    // flag picks the file extension, so name and content agree.
    const bool csv = req.has_param("format") && req.get_param_value("format") == "csv";
    const TableFormat format = csv ? TableFormat::csv : TableFormat::xlsx;
    const std::string file_name = std::string(resource) + "-" + date_stamp() + (csv ? ".csv" : ".xlsx");
    CategoryPaths categories;
    // Category paths are loaded for items alone; suppliers and customers hand an empty map to the
    // writer. paths[i] belongs to categories[i], which is why the loop runs by index.
    if (kind == MasterKind::item) {
        const CategoryLookup lookup = load_categories(services.db);
        for (size_t i = 0; i < lookup.categories.size(); ++i) {
            categories.emplace(lookup.categories[i].id, lookup.paths[i]);
        }
    }
    // The writer takes `kind` by value and owns the map by move, so it refers to no local of this
    // handler and does not depend on when the rows are produced.
    send_streamed_table(res, services.db, format, std::string(label), attachment(file_name),
                        [kind, categories = std::move(categories)](sqlite3* conn, TableStream& out) {
                            write_master_export(conn, kind, categories, out);
                        },
                        master_text_columns(kind));
}

// GET <base>/template: an XLSX holding the import header row.
void handle_master_template(MasterKind kind, httplib::Response& res) {
    send_xlsx(res, master_key(kind) + "-import-template.xlsx", master_template_xlsx(kind));
}

void register_opening_routes(httplib::Server& server, const std::shared_ptr<const SpreadsheetServices>& svc) {
    server.Get("/api/openings/status", guard("opening.write", [svc](const httplib::Request&, httplib::Response& res) {
                   json list = json::array();
                   for (OpeningKind kind : kOpeningKinds) {
                       // An empty blocker means the import is allowed, so "reason" is an empty
                       // string exactly when "allowed" is true.
                       const std::string blocker = opening_blocker(svc->db, kind);
                       list.push_back(json{{"kind", opening_key(kind)},
                                           {"label", opening_label(kind)},
                                           {"allowed", blocker.empty()},
                                           {"reason", blocker}});
                   }
                   json_ok(res, list);
               }));

    // The alternatives in the pattern are the kinds that reach the handler, and the group feeds
    // opening_kind_of. A new opening kind has to be added here and in the import pattern below.
    server.Get(R"(/api/openings/(stock|receivable|payable|fund)/template)",
               guard("opening.write", [](const httplib::Request& req, httplib::Response& res) {
                   const OpeningKind kind = opening_kind_of(req);
                   send_xlsx(res, opening_key(kind) + "-opening-template.xlsx",
                             template_xlsx(opening_label(kind), opening_columns(kind), opening_text_columns(kind)));
               }));

    // Registered through guard_upload, whose handler receives a ContentReader, because read_upload
    // must see the declared length before it takes the body.
    server.Post(R"(/api/openings/(stock|receivable|payable|fund)/import)",
                guard_upload("opening.write", [svc](const httplib::Request& req, httplib::Response& res,
                                                    const httplib::ContentReader& body) {
                    const OpeningKind kind = opening_kind_of(req);
                    const std::string upload = read_upload(req, body, svc->body_over_limit);
                    const OpeningReport report =
                        import_opening(svc->db, kind, upload, import_filename(req), svc->backup_dir);
                    // As for the master imports, an empty error list selects the normal answer and
                    // anything else the 400; both carry the same JSON fields.
                    if (report.errors.empty()) {
                        json_ok(res, opening_report_json(report));
                    } else {
                        answer_problems(res, opening_report_json(report));
                    }
                }));
}

} // namespace

void register_spreadsheet_routes(httplib::Server& server, SpreadsheetServices services) {
    // Each handler that needs the services holds a share of this one const object, so it lives as
    // long as they do. The Db inside is only a reference and must outlive the server's handlers.
    const auto svc = std::make_shared<const SpreadsheetServices>(std::move(services));
    for (const SpreadsheetRoute& route : kRoutes) {
        const std::string base = route.base;
        // `route` is captured by copy, so each handler keeps its own row; its pointers refer to
        // string literals, which last for the whole program.
        server.Post(base + "/import",
                    guard_upload(route.write_permission, [svc, route](const httplib::Request& req,
                                                                      httplib::Response& res,
                                                                      const httplib::ContentReader& body) {
                        handle_master_import(*svc, route.kind, req, res, body);
                    }));
        server.Get(base + "/export",
                   guard(route.read_permission, [svc, route](const httplib::Request& req, httplib::Response& res) {
                       handle_master_export(*svc, route.kind, route.label, route.resource, req, res);
                   }));
        server.Get(base + "/template",
                   guard(route.read_permission, [svc, route](const httplib::Request&, httplib::Response& res) {
                       handle_master_template(route.kind, res);
                   }));
    }

    register_opening_routes(server, svc);
}

} // namespace mirvel
