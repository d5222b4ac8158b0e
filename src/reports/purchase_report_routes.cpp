// Handlers of the purchase reports: the lines, paged and streamed, and their
// summary per supplier or per item.
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "documents/quantity.h"
#include "documents/route_params.h"
#include "http/http_json.h"
#include "reports/report_defs.h"
#include "reports/report_download.h"
#include "reports/report_handlers.h"
#include "reports/report_routes.h"
#include "reports/report_service.h"
#include "reports/report_stream.h"
#include "reports/report_texts.h"

namespace mirvel {

namespace {

using nlohmann::json;
using C = TableCell;

// Preamble (five rows), header row and totals row.
constexpr int64_t kFrameRows = 7;

} // namespace

// Without a requested format the answer is one JSON page of lines with totals; with one, the whole
// export is streamed as a table. Paging is applied by page_filter in the JSON branch alone.
void handle_purchase_detail(const ReportServices& services, const httplib::Request& req, httplib::Response& res) {
    const ReportFilter filter = parse_filter(req);
    const std::optional<TableFormat> format = requested_format(req);
    if (!format) {
        const ReportFilter page_of = page_filter(filter);
        send_held_rows<std::vector<PurchaseDetailRow>>(
            res, "rows",
            [&] {
                // Rows and totals come from a single db_.read call in the service.
                PurchaseDetailPage page = services.report.purchase_detail_page(page_of);
                // Both operands are widened before the addition. With 230 lines, offset 100 and 50
                // rows give 150, so truncated is true; offset 200 with 30 rows gives 230, so it is
                // false. An offset past the end also gives false.
                const int64_t shown = static_cast<int64_t>(page_of.offset) + static_cast<int64_t>(page.rows.size());
                json members{{"limit", page_of.limit},
                             {"offset", page_of.offset},
                             {"total", page.totals.count},
                             {"totals", {{"amount_cents", page.totals.amount_cents}, {"qty", qty_text(page.totals.qty)}}},
                             {"truncated", page.totals.count > shown}};
                // The row count has to be taken before this move, because page.rows no longer
                // holds the rows afterwards.
                return HeldRows<std::vector<PurchaseDetailRow>>{std::move(page.rows), std::move(members)};
            },
            [](JsonText& out, const PurchaseDetailRow& r, RowScratch& scratch) {
                // The streamed table below uses the same column definition, so a column changed
                // there changes both answers.
                write_json_row(out, purchase_detail_def(), r, scratch);
            });
        return;
    }
    const std::string scope = purchase_scope(filter);
    const TableFormat fmt = *format;
    send_report_stream(
        res, services.db, fmt, purchase_detail_def().title(), report_file_name("purchase-detail-", fmt),
        [fmt, filter = export_filter(filter), scope](sqlite3* conn) -> TableProducer {
            // Totals before the answer starts, rows from the same snapshot.
            const PurchaseDetailTotals totals = purchase_detail_totals(conn, filter);
            // The frame counts towards the sheet: 1,000 lines are checked as 1,007 rows.
            check_xlsx_rows(fmt, totals.count + kFrameRows);
            // The producer outlives the function that builds it, so it keeps its own copies of the
            // filter, the scope and the totals.
            return [filter, scope, totals](sqlite3* conn, TableStream& out) {
                const ReportDef<PurchaseDetailRow>& def = purchase_detail_def();
                write_preamble(out, def.title(), scope + "；共 " + std::to_string(totals.count) + " 行；全部导出");
                write_header_row(out, def);
                RowScratch scratch;
                // A limit of 0 reaches the query as -1, which SQLite reads as no limit. Returning
                // false from the callback would end the read early.
                for_each_purchase_row(conn, filter, 0, [&](const PurchaseDetailRow& r) {
                    write_table_row(out, def, r, scratch);
                    return true;
                });
                const std::string qty = qty_text(totals.qty);
                // Twelve cells placed by position, with the quantity tenth and the amount twelfth.
                // A column added to or moved in the detail definition needs the same change here.
                out.row({C::plain("合计"), C::plain(""), C::plain(""), C::plain(""), C::plain(""), C::plain(""),
                         C::plain(""), C::plain(""), C::plain(""), C::quantity(qty), C::plain(""),
                         C::money(totals.amount_cents)});
            };
        });
}

void handle_purchase_summary(const ReportServices& services, const httplib::Request& req, httplib::Response& res) {
    const ReportFilter filter = parse_filter(req);
    // A missing or different value falls back to the summary per supplier.
    const bool by_item = param_or_empty(req, "by") == "item";
    if (!requested_format(req)) {
        // Rows and totals are folded from one read of the lines.
        const auto members = [](const PurchaseSummaryTotals& totals) {
            return json{{"totals", json_row(purchase_totals_def(), totals)}};
        };
        if (by_item) {
            send_held_rows<std::vector<PurchaseItemSummaryRow>>(
                res, "rows",
                [&] {
                    PurchaseItemSummary s = services.report.purchase_summary_of_items(filter);
                    // Only the rows are moved out; the totals are a separate member and can still
                    // be read.
                    return HeldRows<std::vector<PurchaseItemSummaryRow>>{std::move(s.rows), members(s.totals)};
                },
                [](JsonText& out, const PurchaseItemSummaryRow& r, RowScratch& scratch) {
                    write_json_row(out, purchase_item_def(), r, scratch);
                });
        } else {
            send_held_rows<std::vector<PurchaseSupplierSummaryRow>>(
                res, "rows",
                [&] {
                    PurchaseSupplierSummary s = services.report.purchase_summary_of_suppliers(filter);
                    return HeldRows<std::vector<PurchaseSupplierSummaryRow>>{std::move(s.rows), members(s.totals)};
                },
                [](JsonText& out, const PurchaseSupplierSummaryRow& r, RowScratch& scratch) {
                    write_json_row(out, purchase_supplier_def(), r, scratch);
                });
        }
        return;
    }
    // Only the summary that was asked for is filled; the other stays empty, and each later choice
    // must test by_item in the same way.
    PurchaseSupplierSummary suppliers;
    PurchaseItemSummary items;
    if (by_item) {
        items = services.report.purchase_summary_of_items(filter);
    } else {
        suppliers = services.report.purchase_summary_of_suppliers(filter);
    }
    const PurchaseSummaryTotals& totals = by_item ? items.totals : suppliers.totals;
    const std::optional<TableFormat> format = requested_format(req);
    const std::string title = by_item ? purchase_item_def().title() : purchase_supplier_def().title();
    // The text spells out the rule set_average applies: 1000 cents over an in_qty of 30000, which
    // is three units, gives 333 cents, whatever was returned. A change to that rule must be made
    // here too.
    const std::string filter_text = purchase_scope(filter) + "；维度 " + (by_item ? "按商品" : "按供应商") +
                                    "；均价 = 入库金额 ÷ 入库数量（只计入库，退货不参与）";
    const size_t count = by_item ? items.rows.size() : suppliers.rows.size();
    check_xlsx_rows(*format, static_cast<int64_t>(count) + kFrameRows);
    // The writer captures locals by reference, so it may run only while this handler is still
    // active.
    send_report_file(
        res, *format, title,
        report_file_name(by_item ? "purchase-summary-item-" : "purchase-summary-supplier-", *format),
        [&](TableStream& out) {
            write_preamble(out, title, filter_text);
            std::vector<TableCell> cells;
            if (by_item) {
                write_header_row(out, purchase_item_def());
                write_table_rows(out, purchase_item_def(), items.rows);
                // The label and three blanks fill the columns ahead of the figures; the supplier
                // table needs the label alone.
                cells = {C::plain("合计"), C::plain(""), C::plain(""), C::plain("")};
            } else {
                write_header_row(out, purchase_supplier_def());
                write_table_rows(out, purchase_supplier_def(), suppliers.rows);
                cells = {C::plain("合计")};
            }
            RowScratch scratch;
            // The figures follow the leading cells in the order of the totals definition, which
            // the JSON totals use as well.
            append_table_cells(cells, purchase_totals_def(), totals, scratch);
            out.row(cells);
        });
}

} // namespace mirvel
