#include "printing/print_catalog.h"

#include "reports/report_defs.h"

namespace mirvel {

namespace {

using Cols = std::vector<PrintColumnDef>;

// The ordinary document kinds but the transfer share one column list. The amount heading
// says "录入价" because the amount is quantity × the price as typed, with or
// without tax.
Cols document_columns() {
    return {
        {"line_no", "序号", "INTEGER", "LEFT", 10},
        {"item_code", "商品编码", "TEXT", "LEFT", 26},
        {"item_name", "商品名称", "TEXT", "LEFT", 40},
        {"spec", "规格", "TEXT", "LEFT", 22},
        {"unit", "单位", "TEXT", "CENTER", 10},
        {"qty", "数量", "INTEGER", "RIGHT", 14},
        {"price_cents", "单价（元）", "MONEY", "RIGHT", 18},
        {"amount_cents", "金额（录入价）", "MONEY", "RIGHT", 20},
        {"tax_rate_text", "税率", "TEXT", "CENTER", 12},
        {"tax_cents", "税额（元）", "MONEY", "RIGHT", 18},
        {"with_tax_cents", "价税合计（元）", "MONEY", "RIGHT", 20},
    };
}

// A transfer moves stock at cost between warehouses: it has quantities but
// no price, amount or tax of its own.
Cols transfer_columns() {
    return {
        {"line_no", "序号", "INTEGER", "LEFT", 10},
        {"item_code", "商品编码", "TEXT", "LEFT", 36},
        {"item_name", "商品名称", "TEXT", "LEFT", 44},
        {"spec", "规格", "TEXT", "LEFT", 40},
        {"unit", "单位", "TEXT", "CENTER", 16},
        {"qty", "数量", "INTEGER", "RIGHT", 24},
    };
}

std::vector<PrintTargetDef> build_catalog() {
    std::vector<PrintTargetDef> t;
    for (auto [code, label] : {std::pair{"SAL_OUT", "销售出库单"}, {"PUR_IN", "采购入库单"},
                               {"PUR_RET", "采购退货单"}, {"SAL_RET", "销售退货单"}, {"STK_TRF", "库存调拨单"},
                               {"STK_CNT", "库存盘点单"}, {"OTH_IN", "其他入库单"}, {"OTH_OUT", "其他出库单"},
                               {"SAL_ORDER", "销售订单"}, {"PUR_ORDER", "采购订单"}}) {
        t.push_back({"DOC", code, label, std::string_view(code) == "STK_TRF" ? transfer_columns() : document_columns()});
    }
    t.push_back({"DOC", "CST_ADJ", "成本调整单",
                 {
                     {"item_code", "商品编码", "TEXT", "LEFT", 24},
                     {"item_name", "商品", "TEXT", "LEFT", 36},
                     {"spec", "规格", "TEXT", "LEFT", 22},
                     {"unit", "单位", "TEXT", "CENTER", 12},
                     {"warehouse", "仓库", "TEXT", "LEFT", 22},
                     {"adjust_cents", "调整金额（元）", "MONEY", "RIGHT", 20},
                     {"adjust_reason", "调整原因", "TEXT", "LEFT", 44},
                 }});
    // The printed reports' columns come from their definitions, where each
    // column's JSON member and download heading sit beside its print key.
    for (const ReportPrintTarget& r : report_print_targets()) {
        Cols columns;
        for (const ReportPrintColumn& c : r.columns) {
            columns.push_back({std::string(c.key), std::string(c.label), std::string(c.type), std::string(c.align),
                               c.width});
        }
        t.push_back({"REPORT", std::string(r.code), std::string(r.title), std::move(columns)});
    }
    return t;
}

} // namespace

const std::vector<PrintTargetDef>& print_targets() {
    // A function-local static: built by exactly one thread on first use; a
    // failed build leaves nothing behind and the next call tries again.
    static const std::vector<PrintTargetDef> catalog = build_catalog();
    return catalog;
}

const PrintTargetDef* find_print_target(std::string_view kind, std::string_view code) {
    for (const PrintTargetDef& t : print_targets()) {
        if (t.kind == kind && t.code == code) return &t;
    }
    return nullptr;
}

} // namespace mirvel
