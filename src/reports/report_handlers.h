// The report route handlers, one per report, for the route table of
// report_routes.cpp. Each decodes its parameters, calls the report, stock or
// settlement service and answers JSON or a download.
#pragma once
#include <cstdint>

namespace httplib {
struct Request;
struct Response;
}

namespace mirvel {

struct Services;

using ReportHandler = void (*)(Services&, const httplib::Request&, httplib::Response&);

void handle_stock_balance(Services& services, const httplib::Request& req, httplib::Response& res);
void handle_inventory_summary(Services& services, const httplib::Request& req, httplib::Response& res);
void handle_stock_ledger(Services& services, const httplib::Request& req, httplib::Response& res);
void handle_cost_recalc(Services& services, const httplib::Request& req, httplib::Response& res);
void handle_goods_flow(Services& services, const httplib::Request& req, httplib::Response& res);
void handle_other_flow_summary(Services& services, const httplib::Request& req, httplib::Response& res);
void handle_sales_profit(Services& services, const httplib::Request& req, httplib::Response& res);
void handle_sales_summary(Services& services, const httplib::Request& req, httplib::Response& res);
void handle_sales_detail(Services& services, const httplib::Request& req, httplib::Response& res);
void handle_dashboard(Services& services, const httplib::Request& req, httplib::Response& res);
void handle_purchase_detail(Services& services, const httplib::Request& req, httplib::Response& res);
void handle_purchase_summary(Services& services, const httplib::Request& req, httplib::Response& res);
void handle_statement(Services& services, const httplib::Request& req, httplib::Response& res);
void handle_ar_ap_aging(Services& services, const httplib::Request& req, httplib::Response& res);
void handle_fund_ledger(Services& services, const httplib::Request& req, httplib::Response& res);
void handle_fund_balances(Services& services, const httplib::Request& req, httplib::Response& res);

// a + b, refused with "AMOUNT_OVERFLOW" beyond 64 bits.
int64_t add_cents(int64_t a, int64_t b);

} // namespace mirvel
