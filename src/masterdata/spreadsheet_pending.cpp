// Honest placeholders for the spreadsheet import and export: the routes exist
// so the pages find them, and answer that this build cannot do the work yet.
#include "masterdata/spreadsheet_routes.h"

#include <httplib.h>

#include "server/http_json.h"

namespace mirvel {

namespace {

void not_implemented(httplib::Response& res) {
    json_error(res, 503, "NOT_IMPLEMENTED", "当前版本尚未提供表格导入导出功能");
}

} // namespace

void handle_master_import(Services&, MasterKind, const httplib::Request&, httplib::Response& res) {
    not_implemented(res);
}

void handle_master_export(Services&, MasterKind, std::string_view, std::string_view, const httplib::Request&,
                          httplib::Response& res) {
    not_implemented(res);
}

void handle_master_template(Services&, MasterKind, std::string_view, const httplib::Request&,
                            httplib::Response& res) {
    not_implemented(res);
}

void register_opening_routes(httplib::Server& server, Services&) {
    const auto pending = [](const httplib::Request&, httplib::Response& res) { not_implemented(res); };
    server.Get("/api/openings/status", guard("opening.write", pending));
    server.Get(R"(/api/openings/(stock|receivable|payable|fund)/template)", guard("opening.write", pending));
    server.Post(R"(/api/openings/(stock|receivable|payable|fund)/import)", guard("opening.write", pending));
}

} // namespace mirvel
