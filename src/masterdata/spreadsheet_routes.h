// The spreadsheet handlers that the master-data routes register for items,
// suppliers and customers (import, export, import template) and the
// opening-balance routes. Their work belongs to the spreadsheet import and
// export; until it is built they answer 503 "NOT_IMPLEMENTED"
// (spreadsheet_pending.cpp, which that work replaces).
#pragma once
#include <string_view>

namespace httplib {
class Server;
struct Request;
struct Response;
}

namespace mirvel {

struct Services;

enum class MasterKind { item = 0, supplier = 1, customer = 2 };

// POST <base>/import: the raw XLSX body, file name from "X-File-Name".
void handle_master_import(Services& services, MasterKind kind, const httplib::Request& req,
                          httplib::Response& res);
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
