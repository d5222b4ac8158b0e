// Audit log API: the filtered, paged list (GET /api/audit-logs) and its
// download as CSV or XLSX (GET /api/audit-logs/export), both under
// `audit.read`. Read-only: the server's export hook records each download.
#pragma once

namespace httplib {
class Server;
}

namespace mirvel {

class Db;

void register_audit_routes(httplib::Server& server, Db& db);

} // namespace mirvel
