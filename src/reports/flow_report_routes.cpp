// Handlers of the goods flow and of the other receipts and issues summary.
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "app/services.h"
#include "documents/code_labels.h"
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

// Preamble (five rows) and header row.
constexpr int64_t kHeadRows = 6;

} // namespace

void handle_goods_flow(Services& services, const httplib::Request& req, httplib::Response& res) {
    const ReportFilter filter = parse_filter(req);
    const std::vector<GoodsFlowRow> rows = services.report.goods_flow(filter);
    const std::optional<TableFormat> format = requested_format(req);
    if (!format) {
        json out = json::array();
        for (const GoodsFlowRow& r : rows) {
            out.push_back(json{{"adjust_amount_cents", r.adjust_amount_cents},
                               {"closing_qty", qty_text(r.closing_qty)},
                               {"in_amount_cents", r.in_amount_cents},
                               {"in_qty", qty_text(r.in_qty)},
                               {"item_code", r.item_code},
                               {"item_id", r.item_id},
                               {"item_name", r.item_name},
                               {"opening_qty", qty_text(r.opening_qty)},
                               {"out_amount_cents", r.out_amount_cents},
                               {"out_qty", qty_text(r.out_qty)},
                               {"unit", r.unit},
                               {"warehouse_code", r.warehouse_code},
                               {"warehouse_name", r.warehouse_name}});
        }
        json_ok(res, out);
        return;
    }
    int64_t in = 0, outgoing = 0, adjust = 0;
    for (const GoodsFlowRow& r : rows) {
        in = add_cents(in, r.in_amount_cents);
        outgoing = add_cents(outgoing, r.out_amount_cents);
        adjust = add_cents(adjust, r.adjust_amount_cents);
    }
    const std::string title = "收发明细";
    const std::string filter_text = period_label(filter) + "；" + dimension_label(filter.warehouse_id, "仓库") +
                                    "；数量跨单位不可加总，合计只汇总金额；数量为 0、只动金额的流水单列「其他调整」";
    check_xlsx_rows(*format, static_cast<int64_t>(rows.size()) + kHeadRows + 1);
    send_report_file(res, *format, title, report_file_name("goods-flow-", *format), [&](TableStream& out) {
        write_preamble(out, title, filter_text);
        out.header_row({C::plain("商品编码"), C::plain("商品名称"), C::plain("单位"), C::plain("仓库编码"),
                        C::plain("仓库名称"), C::plain("期初数量"), C::plain("收入数量"), C::plain("发出数量"),
                        C::plain("期末数量"), C::plain("收入金额（元）"), C::plain("发出金额（元）"),
                        C::plain("其他调整（元）")});
        for (const GoodsFlowRow& r : rows) {
            const std::string oq = qty_text(r.opening_qty), iq = qty_text(r.in_qty), xq = qty_text(r.out_qty),
                              cq = qty_text(r.closing_qty);
            out.row({C::text(r.item_code), C::text(r.item_name), C::text(r.unit), C::text(r.warehouse_code),
                     C::text(r.warehouse_name), C::quantity(oq), C::quantity(iq), C::quantity(xq), C::quantity(cq),
                     C::money(r.in_amount_cents), C::money(r.out_amount_cents), C::money(r.adjust_amount_cents)});
        }
        out.row({C::plain("合计"), C::plain(""), C::plain(""), C::plain(""), C::plain(""), C::plain(""), C::plain(""),
                 C::plain(""), C::plain(""), C::money(in), C::money(outgoing), C::money(adjust)});
    });
}

void handle_other_flow_summary(Services& services, const httplib::Request& req, httplib::Response& res) {
    ReportFilter filter = parse_filter(req);
    filter.biz_category = param_or_empty(req, "biz_category");
    const std::vector<OtherFlowSummaryRow> rows = services.report.other_flow_summary(filter);
    const std::optional<TableFormat> format = requested_format(req);
    if (!format) {
        json out = json::array();
        for (const OtherFlowSummaryRow& r : rows) {
            out.push_back(json{{"category", r.category},
                               {"in_amount_cents", r.in_amount_cents},
                               {"in_qty", qty_text(r.in_qty)},
                               {"out_amount_cents", r.out_amount_cents},
                               {"out_qty", qty_text(r.out_qty)}});
        }
        json_ok(res, out);
        return;
    }
    const std::string title = "其他出入库汇总";
    const std::string filter_text =
        period_label(filter) + "；" + dimension_label(filter.warehouse_id, "仓库") + "；业务类型 " +
        (filter.biz_category.empty() ? std::string("全部") : biz_category_label(filter.biz_category)) +
        "；仅统计已审核的其他出入库，出库数量与金额取绝对值";
    check_xlsx_rows(*format, static_cast<int64_t>(rows.size()) + kHeadRows);
    send_report_file(res, *format, title, report_file_name("other-flow-summary-", *format), [&](TableStream& out) {
        write_preamble(out, title, filter_text);
        out.header_row({C::plain("业务类型"), C::plain("入库数量"), C::plain("入库金额（元）"), C::plain("出库数量"),
                        C::plain("出库金额（元）")});
        for (const OtherFlowSummaryRow& r : rows) {
            // A stored code without a label is shown as typed.
            const std::string label = biz_category_label(r.category);
            const std::string iq = qty_text(r.in_qty), xq = qty_text(r.out_qty);
            out.row({C::text(label), C::quantity(iq), C::money(r.in_amount_cents), C::quantity(xq),
                     C::money(r.out_amount_cents)});
        }
    });
}

} // namespace mirvel
