// Handlers of the goods flow and of the other receipts and issues summary.
#include <httplib.h>

#include "documents/code_labels.h"
#include "documents/quantity.h"
#include "documents/route_params.h"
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

using C = TableCell;

// Preamble (five rows) and header row.
constexpr int64_t kHeadRows = 6;

} // namespace

// Answers in one of three shapes. A file format in the request wins: requested_page is looked at
// only when there is none. With a page request the reply carries that page and the money totals;
// with neither, the rows go out as JSON without totals. The file branch ends with a total row of
// its own.
void handle_goods_flow(const ReportServices& services, const httplib::Request& req, httplib::Response& res) {
    const ReportFilter filter = parse_filter(req);
    const std::optional<TableFormat> format = requested_format(req);
    if (!format) {
        if (const std::optional<PageAsk> ask = requested_page(req)) {
            std::vector<GoodsFlowRow> rows = services.report.goods_flow(filter);
            // Summed before the rows are moved into send_def_page, and over the whole filtered
            // list, so the totals stand for the full result and not just the page asked for.
            int64_t in = 0, outgoing = 0, adjust = 0;
            for (const GoodsFlowRow& r : rows) {
                in = add_cents(in, r.in_amount_cents);
                outgoing = add_cents(outgoing, r.out_amount_cents);
                adjust = add_cents(adjust, r.adjust_amount_cents);
            }
            send_def_page(res, goods_flow_def(), *ask, std::move(rows),
                          nlohmann::json{{"in_amount_cents", in}, {"out_amount_cents", outgoing},
                                         {"adjust_amount_cents", adjust}});
            return;
        }
        // A year at size is tens of thousands of rows: written as text.
        send_json_rows<GoodsFlowRow>(res, goods_flow_def(), [&] { return services.report.goods_flow(filter); });
        return;
    }
    const std::vector<GoodsFlowRow> rows = services.report.goods_flow(filter);
    int64_t in = 0, outgoing = 0, adjust = 0;
    for (const GoodsFlowRow& r : rows) {
        in = add_cents(in, r.in_amount_cents);
        outgoing = add_cents(outgoing, r.out_amount_cents);
        adjust = add_cents(adjust, r.adjust_amount_cents);
    }
    const ReportDef<GoodsFlowRow>& def = goods_flow_def();
    const std::string title = def.title();
    const std::string filter_text = period_label(filter) + "；" + dimension_label(filter.warehouse_id, "仓库") +
                                    "；数量跨单位不可加总，合计只汇总金额；数量为 0、只动金额的流水单列「其他调整」";
    // The extra 1 is the total row written after the data: 1000 rows count as 1000 + 6 + 1 = 1007.
    // The count is checked before send_report_file is called.
    check_xlsx_rows(*format, static_cast<int64_t>(rows.size()) + kHeadRows + 1);
    send_report_file(res, *format, title, report_file_name("goods-flow-", *format), [&](TableStream& out) {
        write_preamble(out, title, filter_text);
        write_header_row(out, def);
        write_table_rows(out, def, rows);
        // These cells are placed by position, not through the definition: nine plain cells, then
        // the three sums. A column added to or moved in goods_flow_def has to be matched here, or
        // the sums end up under other headings.
        out.row({C::plain("合计"), C::plain(""), C::plain(""), C::plain(""), C::plain(""), C::plain(""), C::plain(""),
                 C::plain(""), C::plain(""), C::money(in), C::money(outgoing), C::money(adjust)});
    });
}

// Has no paged form: without a file format the full summary goes out as JSON, whatever page is
// asked for.
void handle_other_flow_summary(const ReportServices& services, const httplib::Request& req, httplib::Response& res) {
    ReportFilter filter = parse_filter(req);
    // Set apart from parse_filter, which is why the filter is not const here. An empty category
    // adds no condition in the service and is shown as 全部 in the file's filter text.
    filter.biz_category = param_or_empty(req, "biz_category");
    const std::optional<TableFormat> format = requested_format(req);
    if (!format) {
        send_json_rows<OtherFlowSummaryRow>(res, other_flow_summary_def(),
                                            [&] { return services.report.other_flow_summary(filter); });
        return;
    }
    const std::vector<OtherFlowSummaryRow> rows = services.report.other_flow_summary(filter);
    const ReportDef<OtherFlowSummaryRow>& def = other_flow_summary_def();
    const std::string title = def.title();
    const std::string filter_text =
        period_label(filter) + "；" + dimension_label(filter.warehouse_id, "仓库") + "；业务类型 " +
        (filter.biz_category.empty() ? std::string("全部") : biz_category_label(filter.biz_category)) +
        "；仅统计已审核的其他出入库，出库数量与金额取绝对值";
    // No total row is written here, so only the head rows are added: 5 categories count as 11.
    check_xlsx_rows(*format, static_cast<int64_t>(rows.size()) + kHeadRows);
    send_report_file(res, *format, title, report_file_name("other-flow-summary-", *format), [&](TableStream& out) {
        write_preamble(out, title, filter_text);
        write_header_row(out, def);
        write_table_rows(out, def, rows);
    });
}

} // namespace mirvel
