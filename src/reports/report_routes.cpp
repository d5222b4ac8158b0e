// The route table of the reports, in the order the routes are registered.
// A report not built yet answers 503 "NOT_IMPLEMENTED" behind its guard.
#include "reports/report_routes.h"

#include <httplib.h>

#include "app/services.h"
#include "reports/report_handlers.h"
#include "server/http_json.h"

namespace mirvel {

namespace {

struct ReportRoute {
    const char* path;
    const char* permission;
    ReportHandler handler;  // nullptr: not built yet
};

constexpr ReportRoute kReportRoutes[] = {
    {"/api/reports/stock-balance", "stock.read", handle_stock_balance},
    {"/api/reports/inventory-summary", "stock.read", handle_inventory_summary},
    {"/api/reports/stock-ledger", "stock.read", handle_stock_ledger},
    {"/api/reports/goods-flow", "stock.read", nullptr},
    {"/api/reports/sales-profit", "finance.read", nullptr},
    {"/api/reports/sales-summary", "finance.read", nullptr},
    {"/api/reports/sales-detail", "finance.read", nullptr},
    {"/api/reports/dashboard", "finance.read", nullptr},
    {"/api/reports/purchase-detail", "finance.read", nullptr},
    {"/api/reports/purchase-summary", "finance.read", nullptr},
    {"/api/reports/other-flow-summary", "stock.read", nullptr},
    {"/api/reports/statement", "finance.read", nullptr},
    {"/api/reports/ar-ap-aging", "finance.read", nullptr},
    {"/api/reports/fund-ledger", "finance.read", nullptr},
    {"/api/reports/fund-balances", "finance.read", nullptr},
    {"/api/stock/cost-recalc", "stock.read", handle_cost_recalc},
};

} // namespace

int64_t add_cents(int64_t a, int64_t b) {
    int64_t sum = 0;
    if (__builtin_add_overflow(a, b, &sum)) throw AppError("INVALID_INPUT", "金额超出允许范围");
    return sum;
}

void register_report_routes(httplib::Server& server, Services& services) {
    Services* svc = &services;
    for (const ReportRoute& route : kReportRoutes) {
        const ReportHandler handler = route.handler;
        if (handler == nullptr) {
            server.Get(route.path, guard(route.permission, [](const httplib::Request&, httplib::Response& res) {
                           json_error(res, 503, "NOT_IMPLEMENTED", "当前版本尚未提供该报表");
                       }));
            continue;
        }
        server.Get(route.path, guard(route.permission, [svc, handler](const httplib::Request& req,
                                                                      httplib::Response& res) {
                       handler(*svc, req, res);
                   }));
    }
}

} // namespace mirvel
