// The hand-written master-data routes: the item list with its filters, an
// item's barcodes, the category tree, and the spreadsheet and opening-balance
// routes. Registered right after the generated master-data modules.
#pragma once

namespace httplib {
class Server;
}

namespace mirvel {

struct Services;

void register_masterdata_routes(httplib::Server& server, Services& services);

} // namespace mirvel
