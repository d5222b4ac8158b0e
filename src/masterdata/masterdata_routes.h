// The hand-written master-data routes: the item list with its filters, an
// item's barcodes and the category tree. Registered right after the
// generated master-data modules; the spreadsheet and opening-balance routes
// (importexport/spreadsheet_routes.h) follow them.
#pragma once

namespace httplib {
class Server;
}

namespace mirvel {

class Db;

void register_masterdata_routes(httplib::Server& server, Db& db);

} // namespace mirvel
