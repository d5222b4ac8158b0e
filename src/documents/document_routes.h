// The document API under "/api/documents" (list, read, export, create,
// edit and delete drafts, approve, reverse, convert and close orders), the
// cost-adjustment drafts from the cost check, and the stock queries under
// "/api/stock". Registered after the partner routes, documents first.
#pragma once

namespace httplib {
class Server;
}

namespace mirvel {

struct Services;

void register_document_routes(httplib::Server& server, Services& services);
void register_stock_routes(httplib::Server& server, Services& services);

} // namespace mirvel
