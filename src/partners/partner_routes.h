// The partner API: the partner list, the duplicate preview, merge, undo and
// the merge log under /api/partners. Registered after the master-data
// modules and before the documents.
#pragma once

namespace httplib {
class Server;
}

namespace mirvel {

class Db;

void register_partner_routes(httplib::Server& server, Db& db);

} // namespace mirvel
