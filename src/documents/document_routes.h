// The document API under "/api/documents" (list, read, export, create,
// edit and delete drafts, approve, reverse, convert and close orders), the
// cost-adjustment drafts from the cost check, and the stock queries under
// "/api/stock". Registered after the partner routes, documents first.
#pragma once

namespace httplib {
class Server;
}

namespace mirvel {

class CostRecalcService;
class Db;
class DocumentEngine;
class SettingService;
class StockService;

struct DocumentServices {
    DocumentEngine& document;
    CostRecalcService& cost_recalc;  // the cost check behind the cost-adjustment drafts
};

struct StockServices {
    Db& db;  // the balance list is read row by row from one snapshot
    StockService& stock;
    SettingService& setting;  // the cost basis the ledger shows
};

void register_document_routes(httplib::Server& server, DocumentServices services);
void register_stock_routes(httplib::Server& server, StockServices services);

} // namespace mirvel
