// The spreadsheet routes: import, export and import template of items,
// suppliers and customers, and the opening-balance status, templates and
// imports (GET /api/openings/status, GET /api/openings/<kind>/template and
// POST /api/openings/<kind>/import, guarded by opening.write). Registered
// right after the hand-written master-data routes.
#pragma once
#include <filesystem>

namespace httplib {
class Server;
}

namespace mirvel {

class Db;

struct SpreadsheetServices {
    Db& db;
    std::filesystem::path backup_dir;  // where an import keeps its backup first
    // True when the current request's body was refused for exceeding its
    // limit (the connection layer's request_body_over_limit).
    bool (*body_over_limit)();
};

void register_spreadsheet_routes(httplib::Server& server, SpreadsheetServices services);

} // namespace mirvel
