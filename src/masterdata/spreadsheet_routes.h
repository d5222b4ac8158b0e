// The spreadsheet handlers that the master-data routes register for items,
// suppliers and customers (import, export, import template) and the
// opening-balance routes. Their work belongs to the spreadsheet import and
// export (src/importexport/spreadsheet_routes.cpp).
#pragma once
#include <string_view>

namespace httplib {
class Server;
class ContentReader;
struct Request;
struct Response;
}

namespace mirvel {

struct Services;

enum class MasterKind { item = 0, supplier = 1, customer = 2 };

// POST <base>/import: the raw XLSX body, file name from "X-File-Name". The
// body is read by the handler, after the permission check: a declared length
// over the limit is refused unread.
void handle_master_import(Services& services, MasterKind kind, const httplib::Request& req,
                          httplib::Response& res, const httplib::ContentReader& body);
// GET <base>/export: CSV when format=csv, else XLSX with a sheet named `label`.
void handle_master_export(Services& services, MasterKind kind, std::string_view label, std::string_view resource,
                          const httplib::Request& req, httplib::Response& res);
// GET <base>/template: an XLSX holding the import header row.
void handle_master_template(Services& services, MasterKind kind, std::string_view label,
                            const httplib::Request& req, httplib::Response& res);

// GET /api/openings/status, GET /api/openings/<kind>/template and
// POST /api/openings/<kind>/import, guarded by opening.write.
void register_opening_routes(httplib::Server& server, Services& services);

} // namespace mirvel
