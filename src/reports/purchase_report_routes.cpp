// Handlers of the purchase reports: the lines, paged and streamed, and their
// summary per supplier or per item.
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "app/services.h"
#include "documents/quantity.h"
#include "documents/route_params.h"
#include "http/http_json.h"
#include "reports/report_download.h"
#include "reports/report_handlers.h"
#include "reports/report_service.h"
#include "reports/report_texts.h"

namespace mirvel {

namespace {

using nlohmann::json;
using C = TableCell;

// Preamble (five rows), header row and totals row.
constexpr int64_t kFrameRows = 7;

void write_purchase_line(TableStream& out, const PurchaseDetailRow& r) {
    const std::string qty = qty_text(r.qty);
    out.row({C::plain(r.date), C::plain(r.doc_no), C::plain(r.kind), C::text(r.supplier), C::text(r.item_code),
             C::text(r.item_name), C::text(r.spec), C::text(r.unit), C::text(r.warehouse_name), C::quantity(qty),
             C::money(r.price_cents), C::money(r.amount_cents)});
}

void figures_json(json& j, const PurchaseFigures& f) {
    j["amount_cents"] = f.amount_cents;
    j["avg_price_cents"] = f.has_inbound ? json(f.avg_price_cents) : json(nullptr);
    j["has_inbound"] = f.has_inbound;
    j["in_amount_cents"] = f.in_amount_cents;
    j["in_qty"] = qty_text(f.in_qty);
    j["qty"] = qty_text(f.qty);
    j["return_amount_cents"] = f.return_amount_cents;
}

// Columns 5 to 10 of a summary row: inbound, returns, net and the average
// ("—" without inbound).
void figure_cells(std::vector<TableCell>& cells, const PurchaseFigures& f, const std::string& in_qty,
                  const std::string& qty) {
    cells.push_back(C::quantity(in_qty));
    cells.push_back(C::money(f.in_amount_cents));
    cells.push_back(C::money(f.return_amount_cents));
    cells.push_back(C::quantity(qty));
    cells.push_back(C::money(f.amount_cents));
    cells.push_back(f.has_inbound ? C::money(f.avg_price_cents) : C::plain("—"));
}

// The "totals" member of the summary's JSON answer.
json purchase_totals_to_json(const PurchaseSummaryTotals& totals) {
    json j = json::object();
    figures_json(j, totals);
    return j;
}

} // namespace

void handle_purchase_detail(Services& services, const httplib::Request& req, httplib::Response& res) {
    const ReportFilter filter = parse_filter(req);
    const std::optional<TableFormat> format = requested_format(req);
    if (!format) {
        const ReportFilter page_of = page_filter(filter);
        const PurchaseDetailPage page = services.report.purchase_detail_page(page_of);
        json rows = json::array();
        for (const PurchaseDetailRow& r : page.rows) {
            rows.push_back(json{{"amount_cents", r.amount_cents},
                                {"date", r.date},
                                {"doc_no", r.doc_no},
                                {"item_code", r.item_code},
                                {"item_id", r.item_id},
                                {"item_name", r.item_name},
                                {"kind", r.kind},
                                {"price_cents", r.price_cents},
                                {"qty", qty_text(r.qty)},
                                {"spec", r.spec},
                                {"supplier", r.supplier},
                                {"unit", r.unit},
                                {"warehouse_name", r.warehouse_name}});
        }
        const int64_t shown = static_cast<int64_t>(page_of.offset) + static_cast<int64_t>(page.rows.size());
        json_ok(res, json{{"limit", page_of.limit},
                          {"offset", page_of.offset},
                          {"rows", std::move(rows)},
                          {"total", page.totals.count},
                          {"totals", {{"amount_cents", page.totals.amount_cents}, {"qty", qty_text(page.totals.qty)}}},
                          {"truncated", page.totals.count > shown}});
        return;
    }
    const std::string scope = purchase_scope(filter);
    const TableFormat fmt = *format;
    send_report_stream(
        res, services.db, fmt, "采购明细", report_file_name("purchase-detail-", fmt),
        [fmt, filter = export_filter(filter), scope](sqlite3* conn) -> TableProducer {
            // Totals before the answer starts, rows from the same snapshot.
            const PurchaseDetailTotals totals = purchase_detail_totals(conn, filter);
            check_xlsx_rows(fmt, totals.count + kFrameRows);
            return [filter, scope, totals](sqlite3* conn, TableStream& out) {
                write_preamble(out, "采购明细", scope + "；共 " + std::to_string(totals.count) + " 行；全部导出");
                out.header_row({C::plain("日期"), C::plain("单号"), C::plain("类型"), C::plain("供应商"),
                                C::plain("商品编码"), C::plain("商品名称"), C::plain("规格"), C::plain("单位"),
                                C::plain("仓库"), C::plain("数量"), C::plain("单价（元）"), C::plain("金额（元）")});
                for_each_purchase_row(conn, filter, 0, [&out](const PurchaseDetailRow& r) {
                    write_purchase_line(out, r);
                    return true;
                });
                const std::string qty = qty_text(totals.qty);
                out.row({C::plain("合计"), C::plain(""), C::plain(""), C::plain(""), C::plain(""), C::plain(""),
                         C::plain(""), C::plain(""), C::plain(""), C::quantity(qty), C::plain(""),
                         C::money(totals.amount_cents)});
            };
        });
}

void handle_purchase_summary(Services& services, const httplib::Request& req, httplib::Response& res) {
    const ReportFilter filter = parse_filter(req);
    const bool by_item = param_or_empty(req, "by") == "item";
    // Rows and totals are folded from one read of the lines.
    PurchaseSupplierSummary suppliers;
    PurchaseItemSummary items;
    if (by_item) {
        items = services.report.purchase_summary_of_items(filter);
    } else {
        suppliers = services.report.purchase_summary_of_suppliers(filter);
    }
    const PurchaseSummaryTotals& totals = by_item ? items.totals : suppliers.totals;
    const std::optional<TableFormat> format = requested_format(req);
    if (!format) {
        json rows = json::array();
        if (by_item) {
            for (const PurchaseItemSummaryRow& r : items.rows) {
                json j{{"item_code", r.item_code}, {"item_id", r.item_id}, {"item_name", r.item_name},
                       {"spec", r.spec},           {"unit", r.unit}};
                figures_json(j, r);
                rows.push_back(std::move(j));
            }
        } else {
            for (const PurchaseSupplierSummaryRow& r : suppliers.rows) {
                json j{{"partner_id", r.partner_id}, {"supplier", r.supplier}};
                figures_json(j, r);
                rows.push_back(std::move(j));
            }
        }
        json_ok(res, json{{"rows", std::move(rows)}, {"totals", purchase_totals_to_json(totals)}});
        return;
    }
    const std::string title = by_item ? "采购汇总（按商品）" : "采购汇总（按供应商）";
    const std::string filter_text = purchase_scope(filter) + "；维度 " + (by_item ? "按商品" : "按供应商") +
                                    "；均价 = 入库金额 ÷ 入库数量（只计入库，退货不参与）";
    const size_t count = by_item ? items.rows.size() : suppliers.rows.size();
    check_xlsx_rows(*format, static_cast<int64_t>(count) + kFrameRows);
    send_report_file(
        res, *format, title,
        report_file_name(by_item ? "purchase-summary-item-" : "purchase-summary-supplier-", *format),
        [&](TableStream& out) {
            write_preamble(out, title, filter_text);
            std::vector<TableCell> head;
            if (by_item) {
                head = {C::plain("商品编码"), C::plain("商品名称"), C::plain("规格"), C::plain("单位")};
            } else {
                head = {C::plain("供应商")};
            }
            for (const char* h : {"入库数量", "入库金额（元）", "退货额（元）", "净数量", "净金额（元）", "入库均价（元）"}) {
                head.push_back(C::plain(h));
            }
            out.header_row(head);
            std::vector<TableCell> cells;
            if (by_item) {
                for (const PurchaseItemSummaryRow& r : items.rows) {
                    const std::string in_qty = qty_text(r.in_qty), qty = qty_text(r.qty);
                    cells = {C::text(r.item_code), C::text(r.item_name), C::text(r.spec), C::text(r.unit)};
                    figure_cells(cells, r, in_qty, qty);
                    out.row(cells);
                }
                cells = {C::plain("合计"), C::plain(""), C::plain(""), C::plain("")};
            } else {
                for (const PurchaseSupplierSummaryRow& r : suppliers.rows) {
                    const std::string in_qty = qty_text(r.in_qty), qty = qty_text(r.qty);
                    cells = {C::text(r.supplier)};
                    figure_cells(cells, r, in_qty, qty);
                    out.row(cells);
                }
                cells = {C::plain("合计")};
            }
            const std::string in_qty = qty_text(totals.in_qty), qty = qty_text(totals.qty);
            figure_cells(cells, totals, in_qty, qty);
            out.row(cells);
        });
}

} // namespace mirvel
