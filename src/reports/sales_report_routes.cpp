// Handlers of the sales reports: profit, summary, detail and the dashboard.
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <memory>

#include "core/db.h"
#include "core/error.h"
#include "core/money.h"
#include "core/settings.h"
#include "documents/quantity.h"
#include "documents/route_params.h"
#include "http/http_json.h"
#include "reports/report_defs.h"
#include "reports/report_download.h"
#include "reports/report_handlers.h"
#include "reports/report_routes.h"
#include "reports/report_service.h"
#include "reports/report_page.h"
#include "reports/report_stream.h"
#include "reports/report_texts.h"

namespace mirvel {

namespace {

using nlohmann::json;
using C = TableCell;

// Preamble (five rows), header row and totals row.
constexpr int64_t kFrameRows = 7;

int64_t sum_minus(int64_t a, int64_t b) { return read_difference(a, b); }

// DashboardPeriod has no net figure, so it is worked out here. Returns are kept positive and
// therefore subtracted: sales of 10000 and returns of 1500 give a net of 8500.
json period_json(const DashboardPeriod& p) {
    return json{{"cost_cents", p.cost_cents},
                {"net_cents", sum_minus(p.sales_cents, p.return_cents)},
                {"profit_cents", p.profit_cents},
                {"return_cents", p.return_cents},
                {"sales_cents", p.sales_cents}};
}

// The sums of the profit rows: revenue, cost and profit.
struct ProfitTotals {
    // The order of these members matters: the download unpacks them by position, so a reordered
    // member would silently swap two figures of the totals row.
    int64_t revenue = 0, cost = 0, profit = 0;
};

// Adds through add_cents so that a sum beyond 64 bits is refused instead of wrapping. No rows give
// three zeros.
ProfitTotals profit_totals(const std::vector<SalesProfitRow>& rows) {
    ProfitTotals t;
    for (const SalesProfitRow& r : rows) {
        t.revenue = add_cents(t.revenue, r.revenue_cents);
        t.cost = add_cents(t.cost, r.cost_cents);
        t.profit = add_cents(t.profit, r.profit_cents);
    }
    return t;
}

// The sums of the summary rows; customers and group id unused.
SalesSummaryRow summary_totals(const std::vector<SalesSummaryRow>& rows) {
    // The customer count stays 0 because the groups' counts can overlap: a customer served by two
    // salespeople is counted under both, and adding them would count that customer twice.
    SalesSummaryRow t;
    for (const SalesSummaryRow& r : rows) {
        t.orders = add_cents(t.orders, r.orders);
        t.qty = add_cents(t.qty, r.qty);
        t.sales_cents = add_cents(t.sales_cents, r.sales_cents);
        t.return_cents = add_cents(t.return_cents, r.return_cents);
        t.net_cents = add_cents(t.net_cents, r.net_cents);
        t.cost_cents = add_cents(t.cost_cents, r.cost_cents);
        t.profit_cents = add_cents(t.profit_cents, r.profit_cents);
    }
    return t;
}

} // namespace

// One query feeds three answers: a page with totals, the bare array, or a file. Without a format
// the answer is JSON, and a page request decides between the first two. All three take the totals
// over every row of the filter, so an overflowing sum fails whichever shape was asked for.
void handle_sales_profit(const ReportServices& services, const httplib::Request& req, httplib::Response& res) {
    const ReportFilter filter = parse_filter(req);
    const std::optional<TableFormat> format = requested_format(req);
    if (!format) {
        const SystemSettings settings = services.setting.load();
        if (const std::optional<PageAsk> ask = requested_page(req)) {
            std::vector<SalesProfitRow> rows = services.report.sales_profit(filter);
            // Must come before the rows are moved into the answer below. The totals therefore
            // cover the whole report and not just the page asked for.
            const ProfitTotals t = profit_totals(rows);
            send_row_page<SalesProfitRow>(
                res, *ask, std::move(rows),
                json{{"revenue_cents", t.revenue}, {"cost_cents", t.cost}, {"profit_cents", t.profit}},
                [settings](JsonText& out, const SalesProfitRow& r, RowScratch&) {
                    // Built as a JSON object rather than written directly, because the two cost
                    // basis members come from the settings and are not part of the row. They are
                    // the same on each row of one answer.
                    json row = json_row(sales_profit_def(), r);
                    row["cost_basis"] = settings.cost_basis;
                    row["cost_basis_changed_at"] = settings.cost_basis_changed_at;
                    out.value(json_text(row));
                });
            return;
        }
        // A null key together with null members makes the answer the array alone. The read runs
        // inside this call, so it may capture by reference; the row writer is kept for later parts
        // and holds its own copy of the settings.
        send_held_rows<std::vector<SalesProfitRow>>(
            res, nullptr,
            [&] {
                std::vector<SalesProfitRow> rows = services.report.sales_profit(filter);
                profit_totals(rows);  // refused here too when they leave 64 bits
                return HeldRows<std::vector<SalesProfitRow>>{std::move(rows), nullptr};
            },
            [settings](JsonText& out, const SalesProfitRow& r, RowScratch&) {
                json row = json_row(sales_profit_def(), r);
                row["cost_basis"] = settings.cost_basis;
                row["cost_basis_changed_at"] = settings.cost_basis_changed_at;
                out.value(json_text(row));
            });
        return;
    }
    const std::vector<SalesProfitRow> rows = services.report.sales_profit(filter);
    const SystemSettings settings = services.setting.load();
    const auto [revenue, cost, profit] = profit_totals(rows);
    const ReportDef<SalesProfitRow>& def = sales_profit_def();
    const std::string title = def.title();
    const std::string filter_text =
        period_label(filter) + "；" + dimension_label(filter.item_id, "商品") + "；客户 " +
        (filter.customer_id != 0 ? "ID " + std::to_string(filter.customer_id) : std::string("全部")) +
        "；收入取单据金额，成本取审核写入的库存流水，已反审核单据不计入；成本口径 " + cost_basis_label(settings);
    // The frame lines count towards the sheet's size too: 1000 items are checked as 1007 rows.
    // This comes before the file is begun, while the request can still be refused.
    check_xlsx_rows(*format, static_cast<int64_t>(rows.size()) + kFrameRows);
    // The callback uses the rows, totals and title by reference, so it has to run before this
    // handler returns.
    send_report_file(res, *format, title, report_file_name("sales-profit-", *format), [&](TableStream& out) {
        write_preamble(out, title, filter_text);
        write_header_row(out, def);
        write_table_rows(out, def, rows);
        // Taken from the summed revenue and profit, not averaged over the items. Quantities get no
        // total: profit_totals adds money only.
        const std::string margin = margin_text(revenue, profit);
        out.row({C::plain("合计"), C::plain(""), C::plain(""), C::plain(""), C::money(revenue), C::money(cost),
                 C::money(profit), C::percent(margin)});
    });
}

// Groups by salesperson only when the parameter is exactly that word; an absent or different value
// gives customers. The same choice picks the column definition, the query's grouping and the file
// name, and these must stay in step.
void handle_sales_summary(const ReportServices& services, const httplib::Request& req, httplib::Response& res) {
    const ReportFilter filter = parse_filter(req);
    const bool by_salesperson = param_or_empty(req, "dimension") == kBySalesperson;
    const ReportDef<SalesSummaryLine>& def = by_salesperson ? sales_salesperson_def() : sales_customer_def();
    const std::optional<TableFormat> format = requested_format(req);
    if (!format) {
        // Each line needs the net sales of all groups, known only once the rows are read. The read
        // fills this number before the first row is written, and shared ownership keeps it alive
        // for parts written after the handler has returned.
        auto all_net = std::make_shared<int64_t>(0);
        send_held_rows<std::vector<SalesSummaryRow>>(
            res, "rows",
            [&] {
                std::vector<SalesSummaryRow> rows =
                    services.report.sales_summary(filter, by_salesperson ? kBySalesperson : "customer");
                const SalesSummaryRow t = summary_totals(rows);
                *all_net = t.net_cents;
                // "totals" sorts after "rows", so send_held_rows writes it behind the array. A net
                // of 8500 with a profit of 1700 gives the margin "20.0%".
                json members{{"totals",
                              {{"cost_cents", t.cost_cents},
                               {"margin", margin_text(t.net_cents, t.profit_cents)},
                               {"net_cents", t.net_cents},
                               {"orders", t.orders},
                               {"profit_cents", t.profit_cents},
                               {"qty", qty_text(t.qty)},
                               {"return_cents", t.return_cents},
                               {"sales_cents", t.sales_cents}}}};
                return HeldRows<std::vector<SalesSummaryRow>>{std::move(rows), std::move(members)};
            },
            [def = &def, all_net](JsonText& out, const SalesSummaryRow& r, RowScratch& scratch) {
                // The definition is held by pointer, so it must outlive the handler. The line
                // pairs the group's figures with the overall net.
                write_json_row(out, *def, SalesSummaryLine{r, *all_net}, scratch);
            });
        return;
    }
    const std::vector<SalesSummaryRow> rows =
        services.report.sales_summary(filter, by_salesperson ? kBySalesperson : "customer");
    const SalesSummaryRow t = summary_totals(rows);
    const std::string title = def.title();
    const std::string filter_text =
        period_label(filter) + "；只计已审核的销售出库与销售退货；退货按负数冲减；毛利按出库时的移动加权成本";
    check_xlsx_rows(*format, static_cast<int64_t>(rows.size()) + kFrameRows);
    send_report_file(
        res, *format, title, report_file_name(by_salesperson ? "sales-salesperson-" : "sales-customer-", *format),
        [&](TableStream& out) {
            write_preamble(out, title, filter_text);
            write_header_row(out, def);
            RowScratch scratch;
            for (const SalesSummaryRow& r : rows) write_table_row(out, def, SalesSummaryLine{r, t.net_cents}, scratch);
            std::vector<TableCell> cells;
            const std::string qty = qty_text(t.qty), margin = margin_text(t.net_cents, t.profit_cents);
            cells = {C::plain("合计"), C::integer(t.orders)};
            // Salesperson rows have one more cell after the order count. It is left blank here
            // because summary_totals does not add up customers; without it the later figures would
            // shift one column to the left.
            if (by_salesperson) cells.push_back(C::plain(""));
            // The closing "100.00%" is fixed text: the totals row stands for all of the net sales.
            for (const TableCell& c : {C::quantity(qty), C::money(t.sales_cents), C::money(t.return_cents),
                                       C::money(t.net_cents), C::money(t.cost_cents), C::money(t.profit_cents),
                                       C::percent(margin), C::percent("100.00%")}) {
                cells.push_back(c);
            }
            out.row(cells);
        });
}

// JSON holds one page in memory, while a download streams its lines from the statement. Both show
// totals over every line of the filter.
void handle_sales_detail(const ReportServices& services, const httplib::Request& req, httplib::Response& res) {
    const ReportFilter filter = parse_filter(req);
    const std::optional<TableFormat> format = requested_format(req);
    if (!format) {
        // The page and its totals come from one read transaction.
        const ReportFilter page_of = page_filter(filter);
        send_held_rows<std::vector<SalesDetailRow>>(
            res, "rows",
            [&] {
                SalesDetailPage page = services.report.sales_detail_page(page_of);
                // "total" counts all matching lines, not those sent: with 1000 matches and a limit
                // of 50, a page has at most 50 rows and still reports 1000. By name, limit and
                // offset go before the rows, and both totals after them.
                json members{{"limit", page_of.limit},
                             {"offset", page_of.offset},
                             {"total", page.totals.count},
                             {"totals",
                              {{"amount_cents", page.totals.amount_cents},
                               {"cost_cents", page.totals.cost_cents},
                               {"profit_cents", page.totals.profit_cents},
                               {"qty", qty_text(page.totals.qty)}}}};
                return HeldRows<std::vector<SalesDetailRow>>{std::move(page.rows), std::move(members)};
            },
            [](JsonText& out, const SalesDetailRow& r, RowScratch& scratch) {
                write_json_row(out, sales_detail_def(), r, scratch);
            });
        return;
    }
    // Left open at the end: the line count is added once the export has read its totals.
    const std::string filter_text = period_label(filter) + "；只计已审核的销售出库与销售退货；共 ";
    const TableFormat fmt = *format;
    // Works in two steps on one connection: the outer function reads the totals and returns the
    // producer, which writes the table later. Both capture by value because the producer can run
    // after this handler's locals are gone.
    send_report_stream(
        res, services.db, fmt, sales_detail_def().title(), report_file_name("sales-detail-", fmt),
        [fmt, filter = export_filter(filter), filter_text](sqlite3* conn) -> TableProducer {
            // The line count and totals are read in the export's own
            // transaction before the answer starts; the rows follow from it.
            const SalesDetailTotals totals = sales_detail_totals(conn, filter);
            // The rows are not in memory here, so the size check relies on the counted lines.
            check_xlsx_rows(fmt, totals.count + kFrameRows);
            return [filter, filter_text, totals](sqlite3* conn, TableStream& out) {
                const ReportDef<SalesDetailRow>& def = sales_detail_def();
                write_preamble(out, def.title(), filter_text + std::to_string(totals.count) + " 行；全部导出");
                write_header_row(out, def);
                RowScratch scratch;
                // Each line is written as the statement steps, so memory use does not grow with
                // the export. Returning true keeps the query going to the last line.
                for_each_sales_detail_row(conn, filter, [&](const SalesDetailRow& r) {
                    write_table_row(out, def, r, scratch);
                    return true;
                });
                const std::string qty = qty_text(totals.qty);
                // The blank between quantity and amount is the unit price, whose sum would mean
                // nothing. The figures come from the totals read earlier and match the rows
                // because both share one transaction.
                out.row({C::plain("合计"), C::plain(""), C::plain(""), C::plain(""), C::plain(""), C::plain(""),
                         C::plain(""), C::plain(""), C::quantity(qty), C::plain(""), C::money(totals.amount_cents),
                         C::money(totals.cost_cents), C::money(totals.profit_cents)});
            };
        });
}

void handle_dashboard(const ReportServices& services, const httplib::Request& req, httplib::Response& res) {
    // Present with any value, the empty one included, the day is taken as
    // sent; absent, it is today.
    const std::string day = req.has_param("today") ? req.get_param_value("today") : today_text();
    const DashboardResult d = services.report.dashboard(day);
    // Starts as an empty array so that a day without debtors is sent as [] and not as null.
    json debtors = json::array();
    for (const DashboardDebtor& x : d.top_debtors) {
        debtors.push_back(json{{"name", x.name}, {"outstanding_cents", x.outstanding_cents}, {"partner_id", x.partner_id}});
    }
    // Day and month go through the same period_json, so both objects have the same members. as_of
    // and month_start are taken from the result, which keeps them in line with the figures.
    json_ok(res, json{{"as_of", d.as_of},
                      {"month", period_json(d.month)},
                      {"month_start", d.month_start},
                      {"stock_value_cents", d.stock_value_cents},
                      {"today", period_json(d.today)},
                      {"top_debtors", std::move(debtors)}});
}

} // namespace mirvel
