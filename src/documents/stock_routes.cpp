// GET /api/stock/balances and GET /api/stock/ledger, both behind
// "stock.read". Quantities go out as decimal text, money as cents.
#include <memory>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "core/settings.h"
#include "documents/document_routes.h"
#include "documents/quantity.h"
#include "documents/route_params.h"
#include "documents/stock_service.h"
#include "http/http_json.h"
#include "http/paging.h"
#include "http/streamed_list.h"

namespace mirvel {

namespace {

// Ledger rows per response; the route takes no page parameters, so older rows are not reachable
// through it.
constexpr int kLedgerLimit = 200;

nlohmann::json balance_json(const StockBalanceRow& r) {
    nlohmann::json j = nlohmann::json::object();
    j["item_id"] = r.item_id;
    j["item_code"] = r.item_code;
    j["item_name"] = r.item_name;
    j["unit"] = r.unit;
    j["warehouse_code"] = r.warehouse_code;
    j["warehouse_name"] = r.warehouse_name;
    j["qty"] = qty_text(r.qty);
    j["amount_cents"] = r.amount_cents;
    return j;
}

} // namespace

// The handlers capture the services by value, so they do not depend on this call's parameter.
// Balances are produced row by row through a cursor, while the ledger is built whole in memory,
// which its fixed limit keeps small.
void register_stock_routes(httplib::Server& server, StockServices svc) {
    server.Get("/api/stock/balances", guard("stock.read", [svc](const httplib::Request& req, httplib::Response& res) {
                   const RowWindow window = row_window(req);
                   send_json_list(res, svc.db, [window](sqlite3* conn) -> JsonRowReader {
                       // Zeros mean no warehouse or item filter, and false keeps rows with zero
                       // quantity. The cursor holds a unique_ptr and cannot be copied; the
                       // shared_ptr lets copies of the reader step the same cursor.
                       auto cursor = std::make_shared<StockBalanceCursor>(conn, 0, 0, false, window);
                       // One row object is refilled on each call, hence the mutable lambda.
                       return [cursor, row = StockBalanceRow{}](nlohmann::json& out) mutable {
                           if (!cursor->next(row)) return false;
                           out = balance_json(row);
                           return true;
                       };
                   });
               }));
    server.Get("/api/stock/ledger", guard("stock.read", [svc](const httplib::Request& req, httplib::Response& res) {
                   // Without the parameter the id is 0, which the service takes as all items.
                   const int64_t item_id = parse_int_param(req, "item_id", 0);
                   // Every row says under which cost basis the values were read.
                   const SystemSettings settings = svc.setting.load();
                   // Starts as an array so that an empty ledger is sent as [] and not null.
                   nlohmann::json rows = nlohmann::json::array();
                   for (const StockLedgerRow& r : svc.stock.ledger(item_id, kLedgerLimit)) {
                       nlohmann::json j = nlohmann::json::object();
                       j["id"] = r.id;
                       j["biz_type"] = r.biz_type;
                       j["biz_time"] = r.biz_time;
                       j["doc_no"] = r.doc_no;
                       j["item_code"] = r.item_code;
                       j["item_name"] = r.item_name;
                       j["warehouse_code"] = r.warehouse_code;
                       j["warehouse_name"] = r.warehouse_name;
                       j["qty"] = qty_text(r.qty);
                       j["amount_cents"] = r.amount_cents;
                       // The setting as it stands at this request, repeated on each row; it is not
                       // stored with the move.
                       j["cost_basis"] = settings.cost_basis;
                       j["cost_basis_changed_at"] = settings.cost_basis_changed_at;
                       rows.push_back(std::move(j));
                   }
                   json_ok(res, rows);
               }));
}

} // namespace mirvel
