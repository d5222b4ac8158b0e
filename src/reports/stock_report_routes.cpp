// Handlers of the stock reports: stock balance, inventory summary, stock
// ledger and the cost check.
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <mutex>

#include "core/db.h"
#include "core/settings.h"
#include "documents/cost_recalc.h"
#include "documents/code_labels.h"
#include "documents/quantity.h"
#include "documents/route_params.h"
#include "documents/stock_service.h"
#include "http/http_json.h"
#include "reports/report_defs.h"
#include "reports/report_download.h"
#include "reports/report_handlers.h"
#include "reports/report_routes.h"
#include "reports/report_json.h"
#include "reports/report_service.h"
#include "reports/report_page.h"
#include "reports/report_stream.h"
#include "reports/report_texts.h"

namespace mirvel {

namespace {

using nlohmann::json;
using C = TableCell;

// Rows a download adds to its data rows: five of preamble, the header row
// and the totals row.
constexpr int64_t kFrameRows = 7;

// Only one unrestricted cost check at a time: it reads the whole ledger and
// holds a figure per warehouse and item.
std::mutex g_full_cost_check;

// For 120 rows this gives "共 120 行"; the ledger export appends it to a filter text that already
// ends in a separator.
std::string count_text(int64_t n) { return "共 " + std::to_string(n) + " 行"; }

} // namespace

// Answers in one of three forms: a file when a format is asked for, one page with its total, or
// the plain row list. Each branch reads the balances itself with the same three arguments, so a
// new filter has to be passed in all three calls. An id left out of the request falls back to 0.
void handle_stock_balance(const ReportServices& services, const httplib::Request& req, httplib::Response& res) {
    const int64_t warehouse_id = parse_int_param(req, "warehouse_id", 0);
    const int64_t item_id = parse_int_param(req, "item_id", 0);
    // Present with any value but exactly "0" (the empty one included).
    const bool hide_zero = req.has_param("hide_zero") && param_or_empty(req, "hide_zero") != "0";
    const std::optional<TableFormat> format = requested_format(req);
    if (!format) {
        // Paging is looked at only when no format was given, so a download covers the whole list
        // even if the request also has page parameters.
        if (const std::optional<PageAsk> ask = requested_page(req)) {
            std::vector<StockBalanceRow> rows = services.stock.balances(warehouse_id, item_id, hide_zero);
            int64_t amount = 0;
            // The total is taken over the full result, before the rows are moved into
            // send_def_page, so it belongs to the whole list and not to the page shown. After the
            // move `rows` must not be read again.
            for (const StockBalanceRow& r : rows) amount = add_cents(amount, r.amount_cents);
            send_def_page(res, stock_balance_def(), *ask, std::move(rows), json{{"amount_cents", amount}});
            return;
        }
        // The callback captures this handler's locals by reference, so it has to run before the
        // handler returns.
        send_json_rows<StockBalanceRow>(res, stock_balance_def(),
                                        [&] { return services.stock.balances(warehouse_id, item_id, hide_zero); });
        return;
    }
    const std::vector<StockBalanceRow> rows = services.stock.balances(warehouse_id, item_id, hide_zero);
    int64_t amount = 0;
    for (const StockBalanceRow& r : rows) amount = add_cents(amount, r.amount_cents);
    const ReportDef<StockBalanceRow>& def = stock_balance_def();
    const std::string title = def.title();
    // Spells out the filters in force for the reader of the file. It also says why the totals row
    // has no quantity: quantities in different units cannot be added, amounts can.
    const std::string filter_text = dimension_label(warehouse_id, "仓库") + "；" + dimension_label(item_id, "商品") +
                                    (hide_zero ? "；隐藏零库存" : "；包含零库存") +
                                    "；数量跨单位不可加总，合计只汇总金额";
    // The preamble, header and totals rows count too: 1000 balances are checked as 1007 rows. This
    // comes before send_report_file, so the check is over before the file is begun.
    check_xlsx_rows(*format, static_cast<int64_t>(rows.size()) + kFrameRows);
    send_report_file(res, *format, title, report_file_name("stock-balance-", *format), [&](TableStream& out) {
        write_preamble(out, title, filter_text);
        write_header_row(out, def);
        write_table_rows(out, def, rows);
        const std::string label = "合计 " + std::to_string(rows.size()) + " 行";
        // Cells are matched to columns by position. The label and five blanks put the amount in
        // the seventh column, so a column added to or removed from the definition needs the same
        // change here.
        out.row({C::plain(label), C::plain(""), C::plain(""), C::plain(""), C::plain(""), C::plain(""),
                 C::money(amount)});
    });
}

// Follows the same three branches as the stock balance, with the period taken from the parsed
// filter. The summary does not use the filter's limit and offset, so its totals cover every item
// listed.
void handle_inventory_summary(const ReportServices& services, const httplib::Request& req, httplib::Response& res) {
    const ReportFilter filter = parse_filter(req);
    const std::optional<TableFormat> format = requested_format(req);
    if (!format) {
        if (const std::optional<PageAsk> ask = requested_page(req)) {
            std::vector<InventorySummaryRow> rows = services.report.inventory_summary(filter);
            // Outgoing amounts are kept with their sign turned, so closing equals opening + in -
            // outgoing + adjust, for each item and for the totals alike: 1000 + 500 - 300 - 20 =
            // 1180.
            int64_t opening = 0, in = 0, outgoing = 0, adjust = 0, closing = 0;
            for (const InventorySummaryRow& r : rows) {
                opening = add_cents(opening, r.opening_amount_cents);
                in = add_cents(in, r.in_amount_cents);
                outgoing = add_cents(outgoing, r.out_amount_cents);
                adjust = add_cents(adjust, r.adjust_amount_cents);
                closing = add_cents(closing, r.closing_amount_cents);
            }
            // The five totals are finished by now, because the rows are given away in this call.
            send_def_page(res, inventory_summary_def(), *ask, std::move(rows),
                          json{{"opening_amount_cents", opening}, {"in_amount_cents", in},
                               {"out_amount_cents", outgoing}, {"adjust_amount_cents", adjust},
                               {"closing_amount_cents", closing}});
            return;
        }
        send_json_rows<InventorySummaryRow>(res, inventory_summary_def(),
                                            [&] { return services.report.inventory_summary(filter); });
        return;
    }
    const std::vector<InventorySummaryRow> rows = services.report.inventory_summary(filter);
    // The same five sums as in the paged answer; a change to one loop belongs in the other too, or
    // the file and the page will show different totals.
    int64_t opening = 0, in = 0, outgoing = 0, adjust = 0, closing = 0;
    for (const InventorySummaryRow& r : rows) {
        opening = add_cents(opening, r.opening_amount_cents);
        in = add_cents(in, r.in_amount_cents);
        outgoing = add_cents(outgoing, r.out_amount_cents);
        adjust = add_cents(adjust, r.adjust_amount_cents);
        closing = add_cents(closing, r.closing_amount_cents);
    }
    const ReportDef<InventorySummaryRow>& def = inventory_summary_def();
    const std::string title = def.title();
    const std::string filter_text = period_label(filter) + "；" + dimension_label(filter.item_id, "商品") + "；" +
                                    dimension_label(filter.warehouse_id, "仓库") +
                                    "；按商品跨仓库汇总；数量跨单位不可加总，合计只汇总金额；"
                                    "数量为 0、只动金额的流水单列「其他调整」";
    check_xlsx_rows(*format, static_cast<int64_t>(rows.size()) + kFrameRows);
    send_report_file(res, *format, title, report_file_name("inventory-summary-", *format), [&](TableStream& out) {
        write_preamble(out, title, filter_text);
        write_header_row(out, def);
        write_table_rows(out, def, rows);
        // Twelve cells by position: the blanks stand under the columns that get no total, and the
        // amounts fall in columns 5, 7, 9, 10 and 12.
        out.row({C::plain("合计"), C::plain(""), C::plain(""), C::plain(""), C::money(opening), C::plain(""),
                 C::money(in), C::plain(""), C::money(outgoing), C::money(adjust), C::plain(""), C::money(closing)});
    });
}

// Unlike the two reports above, the download is streamed row by row from a database connection
// instead of being built from a vector, since a ledger can be far longer than a list of items.
void handle_stock_ledger(const ReportServices& services, const httplib::Request& req, httplib::Response& res) {
    ReportFilter filter = parse_filter(req);
    const std::string flow = param_or_empty(req, "flow");
    // Any text other than "in" or "out", the empty one included, means both directions and adds no
    // condition on the direction.
    filter.flow = flow == "in" ? 1 : flow == "out" ? -1 : 0;
    filter.biz_category = param_or_empty(req, "biz_category");
    // Loaded before the branches because both need it: the JSON names the cost basis in its
    // members, the file in its filter text.
    const SystemSettings settings = services.setting.load();
    const std::optional<TableFormat> format = requested_format(req);
    if (!format) {
        // The page and its totals come from one read transaction.
        const ReportFilter page_of = page_filter(filter);
        send_held_rows<std::vector<LedgerDetailRow>>(
            res, "rows",
            [&] {
                StockLedgerPage page = services.report.stock_ledger_page(page_of);
                // The position after the last row sent. With offset 100, 50 rows and a total of
                // 180 it is 150, so `truncated` is true; with offset 150 and 30 rows it is 180,
                // and `truncated` is false. The offset is widened before the addition so that the
                // sum is done in 64 bits.
                const int64_t shown = static_cast<int64_t>(page_of.offset) + static_cast<int64_t>(page.rows.size());
                json members{{"cost_basis", settings.cost_basis},
                             {"cost_basis_changed_at", settings.cost_basis_changed_at},
                             {"limit", page_of.limit},
                             {"offset", page_of.offset},
                             {"total", page.totals.count},
                             {"totals", {{"amount_cents", page.totals.amount_cents}, {"qty", qty_text(page.totals.qty)}}},
                             {"truncated", page.totals.count > shown}};
                // The rows are moved last, after their number has been used for `shown`.
                return HeldRows<std::vector<LedgerDetailRow>>{std::move(page.rows), std::move(members)};
            },
            [](JsonText& out, const LedgerDetailRow& r, RowScratch& scratch) {
                // The JSON rows and the file rows are both written from stock_ledger_def, so a
                // change to that definition reaches both.
                write_json_row(out, stock_ledger_def(), r, scratch);
            });
        return;
    }
    // The line count and totals are read in the export's own transaction,
    // before the answer starts; the rows follow from the same snapshot.
    const std::string filter_text =
        period_label(filter) + "；" + dimension_label(filter.item_id, "商品") + "；" +
        dimension_label(filter.warehouse_id, "仓库") + "；方向 " +
        (filter.flow >= 1 ? "入库" : filter.flow < 0 ? "出库" : "全部") + "；业务类型 " +
        (filter.biz_category.empty() ? std::string("全部") : biz_category_label(filter.biz_category)) +
        "；成本口径 " + cost_basis_label(settings) + "；";
    const TableFormat fmt = *format;
    send_report_stream(
        res, services.db, fmt, stock_ledger_def().title(), report_file_name("stock-ledger-", fmt),
        [fmt, filter = export_filter(filter), filter_text](sqlite3* conn) -> TableProducer {
            // Uses the connection handed in. The service's method of the same name would open a
            // read of its own and could see other movements than the rows that follow.
            const StockLedgerTotals totals = stock_ledger_totals(conn, filter);
            check_xlsx_rows(fmt, totals.count + kFrameRows);
            // The producer runs after this lambda has returned, so it holds copies of the filter,
            // the text and the totals, not references.
            return [filter, filter_text, totals](sqlite3* conn, TableStream& out) {
                const ReportDef<LedgerDetailRow>& def = stock_ledger_def();
                write_preamble(out, def.title(), filter_text + count_text(totals.count) + "；全部导出");
                write_header_row(out, def);
                RowScratch scratch;
                // Returning true asks for the next row; false would end the walk early. The walk
                // refills one row object each time, so a reference to `r` must not be kept past
                // the call.
                for_each_ledger_row(conn, filter, [&](const LedgerDetailRow& r) {
                    write_table_row(out, def, r, scratch);
                    return true;
                });
                const std::string qty = qty_text(totals.qty);
                // The quantity goes in the eighth column and the amount in the ninth, both from
                // the totals read before the first row was written.
                out.row({C::plain("合计"), C::plain(""), C::plain(""), C::plain(""), C::plain(""), C::plain(""),
                         C::plain(""), C::quantity(qty), C::money(totals.amount_cents)});
            };
        });
}

void handle_cost_recalc(const ReportServices& services, const httplib::Request& req, httplib::Response& res) {
    const int64_t item_id = parse_int_param(req, "item_id", 0);
    const int64_t warehouse_id = parse_int_param(req, "warehouse_id", 0);
    // Built without taking the mutex, so that a check limited to an item or a warehouse never
    // waits here.
    std::unique_lock<std::mutex> full_check(g_full_cost_check, std::defer_lock);
    // Only a request with neither id above 0 takes the lock; a second one waits until the first
    // has its result. If recalculate throws, the destructor of the lock releases it.
    if (item_id <= 0 && warehouse_id <= 0) full_check.lock();
    const CostRecalcResult r = services.cost_recalc.recalculate(item_id, warehouse_id);
    // Released before the JSON is built, so a waiting check is not held up by it. The test is
    // needed because unlocking a unique_lock that owns nothing throws std::system_error.
    if (full_check.owns_lock()) full_check.unlock();
    // Starts as an array so that a check without differences answers [] and not null.
    json differences = json::array();
    for (const CostRecalcRow& d : r.differences) {
        differences.push_back(json{{"amount_diff_cents", d.amount_diff_cents},
                                   {"book_amount_cents", d.book_amount_cents},
                                   {"book_qty", qty_text(d.book_qty)},
                                   {"item_code", d.item_code},
                                   {"item_id", d.item_id},
                                   {"item_name", d.item_name},
                                   {"qty_diff", qty_text(d.qty_diff)},
                                   {"replay_amount_cents", d.replay_amount_cents},
                                   {"replay_qty", qty_text(d.replay_qty)},
                                   {"warehouse_code", d.warehouse_code},
                                   {"warehouse_id", d.warehouse_id},
                                   {"warehouse_name", d.warehouse_name}});
    }
    // The counts are taken from the result itself, not from the length of the array.
    json_ok(res, json{{"difference_count", r.difference_count},
                      {"differences", std::move(differences)},
                      {"item_count", r.item_count},
                      {"ledger_rows", r.ledger_rows},
                      {"qty_difference_count", r.qty_difference_count}});
}

} // namespace mirvel
