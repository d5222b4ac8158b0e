// The report route handlers, one per report, for the route table of
// report_routes.cpp. Each decodes its parameters, calls the report, stock or
// settlement service and answers JSON or a download.
#pragma once
#include <cstdint>

namespace httplib {
// References are all this header needs of the two types, so forward declarations suffice and files
// that include it are spared httplib.h.
struct Request;
struct Response;
}

namespace mirvel {

// Incomplete here: code that reads its members or copies it, as register_report_routes does when
// it captures the services by value, needs the full definition.
struct ReportServices;

using ReportHandler = void (*)(const ReportServices&, const httplib::Request&, httplib::Response&);

// Each handler from here to handle_fund_balances keeps the exact signature of ReportHandler,
// because the route table stores plain function pointers; one with a changed parameter list no
// longer fits in kReportRoutes.
void handle_stock_balance(const ReportServices& services, const httplib::Request& req, httplib::Response& res);
void handle_inventory_summary(const ReportServices& services, const httplib::Request& req, httplib::Response& res);
void handle_stock_ledger(const ReportServices& services, const httplib::Request& req, httplib::Response& res);
// Registered as a GET under /api/stock/cost-recalc, the one path in the table outside
// /api/reports.
void handle_cost_recalc(const ReportServices& services, const httplib::Request& req, httplib::Response& res);
void handle_goods_flow(const ReportServices& services, const httplib::Request& req, httplib::Response& res);
void handle_other_flow_summary(const ReportServices& services, const httplib::Request& req, httplib::Response& res);
void handle_sales_profit(const ReportServices& services, const httplib::Request& req, httplib::Response& res);
void handle_sales_summary(const ReportServices& services, const httplib::Request& req, httplib::Response& res);
void handle_sales_detail(const ReportServices& services, const httplib::Request& req, httplib::Response& res);
void handle_dashboard(const ReportServices& services, const httplib::Request& req, httplib::Response& res);
void handle_purchase_detail(const ReportServices& services, const httplib::Request& req, httplib::Response& res);
void handle_purchase_summary(const ReportServices& services, const httplib::Request& req, httplib::Response& res);
// A handler is not told which permission its route demands; the table pairs this one with
// "finance.read" and passes that to guard.
void handle_statement(const ReportServices& services, const httplib::Request& req, httplib::Response& res);
void handle_ar_ap_aging(const ReportServices& services, const httplib::Request& req, httplib::Response& res);
void handle_fund_ledger(const ReportServices& services, const httplib::Request& req, httplib::Response& res);
void handle_fund_balances(const ReportServices& services, const httplib::Request& req, httplib::Response& res);

// a + b, refused with "AMOUNT_OVERFLOW" beyond 64 bits.
int64_t add_cents(int64_t a, int64_t b);

} // namespace mirvel
