// The route table of the reports, in the order the routes are registered.
#include "core/money.h"
#include "reports/report_routes.h"

#include <httplib.h>

#include "http/http_json.h"
#include "reports/report_handlers.h"

namespace mirvel {

namespace {

// One GET route: guard receives the permission, and the handler runs inside the wrapper guard
// returns. The pointers refer to string literals, so they stay valid for the whole run.
struct ReportRoute {
    const char* path;
    const char* permission;
    ReportHandler handler;
};

constexpr ReportRoute kReportRoutes[] = {
    {"/api/reports/stock-balance", "stock.read", handle_stock_balance},
    {"/api/reports/inventory-summary", "stock.read", handle_inventory_summary},
    {"/api/reports/stock-ledger", "stock.read", handle_stock_ledger},
    {"/api/reports/goods-flow", "stock.read", handle_goods_flow},
    {"/api/reports/sales-profit", "finance.read", handle_sales_profit},
    {"/api/reports/sales-summary", "finance.read", handle_sales_summary},
    {"/api/reports/sales-detail", "finance.read", handle_sales_detail},
    {"/api/reports/dashboard", "finance.read", handle_dashboard},
    {"/api/reports/purchase-detail", "finance.read", handle_purchase_detail},
    {"/api/reports/purchase-summary", "finance.read", handle_purchase_summary},
    {"/api/reports/other-flow-summary", "stock.read", handle_other_flow_summary},
    {"/api/reports/statement", "finance.read", handle_statement},
    {"/api/reports/ar-ap-aging", "finance.read", handle_ar_ap_aging},
    {"/api/reports/fund-ledger", "finance.read", handle_fund_ledger},
    {"/api/reports/fund-balances", "finance.read", handle_fund_balances},
    {"/api/stock/cost-recalc", "stock.read", handle_cost_recalc},
};

} // namespace

// The range check is left to read_sum: a bare a + b beyond 64 bits would be undefined behaviour in
// C++, not an error that can be answered.
int64_t add_cents(int64_t a, int64_t b) { return read_sum(a, b); }

// Call it before the server starts listening, since httplib does not lock its handler list against
// running requests.
void register_report_routes(httplib::Server& server, const ReportServices& services) {
    for (const ReportRoute& route : kReportRoutes) {
        const ReportHandler handler = route.handler;
        // The closure outlives this call, so it holds its own copy of services; a captured
        // reference could dangle once the caller's object is gone. Whatever that copy merely
        // points to must outlive the server.
        server.Get(route.path, guard(route.permission, [services, handler](const httplib::Request& req,
                                                                           httplib::Response& res) {
                       handler(services, req, res);
                   }));
    }
}

} // namespace mirvel
