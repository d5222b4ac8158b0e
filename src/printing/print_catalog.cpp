#include "printing/print_catalog.h"

namespace mirvel {

namespace {

using Cols = std::vector<PrintColumnDef>;

// The ten ordinary document kinds share one column list. The amount heading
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

std::vector<PrintTargetDef> build_catalog() {
    std::vector<PrintTargetDef> t;
    for (auto [code, label] : {std::pair{"SAL_OUT", "销售出库单"}, {"PUR_IN", "采购入库单"},
                               {"PUR_RET", "采购退货单"}, {"SAL_RET", "销售退货单"}, {"STK_TRF", "库存调拨单"},
                               {"STK_CNT", "库存盘点单"}, {"OTH_IN", "其他入库单"}, {"OTH_OUT", "其他出库单"},
                               {"SAL_ORDER", "销售订单"}, {"PUR_ORDER", "采购订单"}}) {
        t.push_back({"DOC", code, label, document_columns()});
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
    t.push_back({"REPORT", "stock-balance", "库存余额表",
                 {
                     {"item_code", "商品编码", "TEXT", "LEFT", 26},
                     {"item_name", "商品名称", "TEXT", "LEFT", 44},
                     {"unit", "单位", "TEXT", "CENTER", 12},
                     {"warehouse_code", "仓库编码", "TEXT", "LEFT", 22},
                     {"warehouse_name", "仓库名称", "TEXT", "LEFT", 28},
                     {"qty", "数量", "INTEGER", "RIGHT", 14},
                     {"amount_cents", "金额（元）", "MONEY", "RIGHT", 22},
                 }});
    t.push_back({"REPORT", "stock-ledger", "库存流水明细",
                 {
                     {"biz_time", "时间", "TEXT", "LEFT", 22},
                     {"biz_type", "类型", "TEXT", "CENTER", 22},
                     {"biz_category", "业务类型", "TEXT", "CENTER", 12},
                     {"doc_no", "单据号", "TEXT", "LEFT", 26},
                     {"item_code", "商品编码", "TEXT", "LEFT", 22},
                     {"item_name", "商品名称", "TEXT", "LEFT", 30},
                     {"warehouse_name", "仓库", "TEXT", "LEFT", 20},
                     {"qty", "数量", "INTEGER", "RIGHT", 12},
                     {"amount_cents", "金额（元）", "MONEY", "RIGHT", 18},
                 }});
    t.push_back({"REPORT", "goods-flow", "收发明细",
                 {
                     {"item_code", "商品编码", "TEXT", "LEFT", 20},
                     {"item_name", "商品名称", "TEXT", "LEFT", 30},
                     {"unit", "单位", "TEXT", "CENTER", 10},
                     {"warehouse_code", "仓库编码", "TEXT", "LEFT", 20},
                     {"warehouse_name", "仓库名称", "TEXT", "LEFT", 20},
                     {"opening_qty", "期初数量", "INTEGER", "RIGHT", 12},
                     {"in_qty", "收入数量", "INTEGER", "RIGHT", 12},
                     {"out_qty", "发出数量", "INTEGER", "RIGHT", 12},
                     {"closing_qty", "期末数量", "INTEGER", "RIGHT", 12},
                     {"in_amount_cents", "收入金额（元）", "MONEY", "RIGHT", 18},
                     {"out_amount_cents", "发出金额（元）", "MONEY", "RIGHT", 18},
                     {"adjust_amount_cents", "其他调整（元）", "MONEY", "RIGHT", 16},
                 }});
    t.push_back({"REPORT", "inventory-summary", "进销存汇总",
                 {
                     {"item_code", "商品编码", "TEXT", "LEFT", 24},
                     {"item_name", "商品名称", "TEXT", "LEFT", 28},
                     {"unit", "单位", "TEXT", "CENTER", 10},
                     {"opening_qty", "期初数量", "INTEGER", "RIGHT", 12},
                     {"opening_amount_cents", "期初金额（元）", "MONEY", "RIGHT", 15},
                     {"in_qty", "入库数量", "INTEGER", "RIGHT", 12},
                     {"in_amount_cents", "入库金额（元）", "MONEY", "RIGHT", 15},
                     {"out_qty", "出库数量", "INTEGER", "RIGHT", 12},
                     {"out_amount_cents", "出库金额（元）", "MONEY", "RIGHT", 15},
                     {"adjust_amount_cents", "其他调整（元）", "MONEY", "RIGHT", 14},
                     {"closing_qty", "期末数量", "INTEGER", "RIGHT", 12},
                     {"closing_amount_cents", "期末金额（元）", "MONEY", "RIGHT", 15},
                 }});
    t.push_back({"REPORT", "sales-profit", "销售毛利",
                 {
                     {"item_code", "商品编码", "TEXT", "LEFT", 24},
                     {"item_name", "商品名称", "TEXT", "LEFT", 38},
                     {"unit", "单位", "TEXT", "CENTER", 10},
                     {"qty", "销售数量", "INTEGER", "RIGHT", 12},
                     {"revenue_cents", "销售收入（元）", "MONEY", "RIGHT", 18},
                     {"cost_cents", "销售成本（元）", "MONEY", "RIGHT", 18},
                     {"profit_cents", "毛利（元）", "MONEY", "RIGHT", 18},
                     {"margin", "毛利率", "PERCENT", "RIGHT", 12},
                 }});
    t.push_back({"REPORT", "sales-customer", "销售报表（按客户）",
                 {
                     {"name", "客户", "TEXT", "LEFT", 40},
                     {"orders", "单数", "INTEGER", "RIGHT", 12},
                     {"qty", "销售数量", "INTEGER", "RIGHT", 16},
                     {"sales_cents", "销售额（元）", "MONEY", "RIGHT", 20},
                     {"return_cents", "退货额（元）", "MONEY", "RIGHT", 20},
                     {"net_cents", "净销售额（元）", "MONEY", "RIGHT", 20},
                     {"cost_cents", "成本（元）", "MONEY", "RIGHT", 18},
                     {"profit_cents", "毛利（元）", "MONEY", "RIGHT", 18},
                     {"margin", "毛利率", "TEXT", "RIGHT", 14},
                     {"ratio", "销售额占比", "TEXT", "RIGHT", 16},
                 }});
    t.push_back({"REPORT", "sales-salesperson", "销售报表（按业务员）",
                 {
                     {"name", "业务员", "TEXT", "LEFT", 32},
                     {"orders", "单数", "INTEGER", "RIGHT", 12},
                     {"customers", "客户数", "INTEGER", "RIGHT", 14},
                     {"qty", "销售数量", "INTEGER", "RIGHT", 16},
                     {"sales_cents", "销售额（元）", "MONEY", "RIGHT", 20},
                     {"return_cents", "退货额（元）", "MONEY", "RIGHT", 20},
                     {"net_cents", "净销售额（元）", "MONEY", "RIGHT", 20},
                     {"cost_cents", "成本（元）", "MONEY", "RIGHT", 18},
                     {"profit_cents", "毛利（元）", "MONEY", "RIGHT", 18},
                     {"margin", "毛利率", "TEXT", "RIGHT", 14},
                     {"ratio", "销售额占比", "TEXT", "RIGHT", 16},
                 }});
    t.push_back({"REPORT", "purchase-detail", "采购明细",
                 {
                     {"date", "日期", "TEXT", "LEFT", 22},
                     {"doc_no", "单号", "TEXT", "LEFT", 28},
                     {"kind", "类型", "TEXT", "CENTER", 14},
                     {"supplier", "供应商", "TEXT", "LEFT", 30},
                     {"item_code", "商品编码", "TEXT", "LEFT", 24},
                     {"item_name", "商品名称", "TEXT", "LEFT", 34},
                     {"spec", "规格", "TEXT", "LEFT", 20},
                     {"unit", "单位", "TEXT", "CENTER", 10},
                     {"warehouse_name", "仓库", "TEXT", "LEFT", 22},
                     {"qty", "数量", "INTEGER", "RIGHT", 14},
                     {"price_cents", "单价（元）", "MONEY", "RIGHT", 16},
                     {"amount_cents", "金额（元）", "MONEY", "RIGHT", 18},
                 }});
    t.push_back({"REPORT", "purchase-summary-supplier", "采购汇总（按供应商）",
                 {
                     {"supplier", "供应商", "TEXT", "LEFT", 40},
                     {"in_qty", "入库数量", "INTEGER", "RIGHT", 16},
                     {"in_amount_cents", "入库金额（元）", "MONEY", "RIGHT", 20},
                     {"return_amount_cents", "退货额（元）", "MONEY", "RIGHT", 20},
                     {"qty", "净数量", "INTEGER", "RIGHT", 16},
                     {"amount_cents", "净金额（元）", "MONEY", "RIGHT", 20},
                     {"avg_price_cents", "入库均价（元）", "MONEY", "RIGHT", 20},
                 }});
    t.push_back({"REPORT", "purchase-summary-item", "采购汇总（按商品）",
                 {
                     {"item_code", "商品编码", "TEXT", "LEFT", 20},
                     {"item_name", "商品名称", "TEXT", "LEFT", 34},
                     {"spec", "规格", "TEXT", "LEFT", 18},
                     {"unit", "单位", "TEXT", "CENTER", 10},
                     {"in_qty", "入库数量", "INTEGER", "RIGHT", 14},
                     {"in_amount_cents", "入库金额（元）", "MONEY", "RIGHT", 18},
                     {"return_amount_cents", "退货额（元）", "MONEY", "RIGHT", 18},
                     {"qty", "净数量", "INTEGER", "RIGHT", 14},
                     {"amount_cents", "净金额（元）", "MONEY", "RIGHT", 18},
                     {"avg_price_cents", "入库均价（元）", "MONEY", "RIGHT", 18},
                 }});
    t.push_back({"REPORT", "other-flow-summary", "其他出入库汇总",
                 {
                     {"category", "业务类型", "TEXT", "LEFT", 36},
                     {"in_qty", "入库数量", "INTEGER", "RIGHT", 34},
                     {"in_amount_cents", "入库金额（元）", "MONEY", "RIGHT", 36},
                     {"out_qty", "出库数量", "INTEGER", "RIGHT", 34},
                     {"out_amount_cents", "出库金额（元）", "MONEY", "RIGHT", 36},
                 }});
    t.push_back({"REPORT", "ar-ap-aging", "应收应付余额与账龄",
                 {
                     {"partner_name", "往来单位", "TEXT", "LEFT", 36},
                     {"direction", "方向", "TEXT", "CENTER", 12},
                     {"total_cents", "合计（元）", "MONEY", "RIGHT", 18},
                     {"not_due_cents", "未到期（元）", "MONEY", "RIGHT", 18},
                     {"d1_30_cents", "1-30 天（元）", "MONEY", "RIGHT", 18},
                     {"d31_60_cents", "31-60 天（元）", "MONEY", "RIGHT", 18},
                     {"d61_90_cents", "61-90 天（元）", "MONEY", "RIGHT", 18},
                     {"d90_plus_cents", "90 天以上（元）", "MONEY", "RIGHT", 18},
                 }});
    t.push_back({"REPORT", "statement", "对账单",
                 {
                     {"date", "日期", "TEXT", "LEFT", 22},
                     {"kind", "类型", "TEXT", "CENTER", 14},
                     {"doc_no", "单号", "TEXT", "LEFT", 30},
                     {"summary", "摘要", "TEXT", "LEFT", 42},
                     {"increase_cents", "增加（元）", "MONEY", "RIGHT", 18},
                     {"decrease_cents", "减少（元）", "MONEY", "RIGHT", 18},
                     {"balance_cents", "余额（元）", "MONEY", "RIGHT", 18},
                 }});
    t.push_back({"REPORT", "fund-ledger", "资金流水",
                 {
                     {"date", "日期", "TEXT", "LEFT", 22},
                     {"kind", "类型", "TEXT", "CENTER", 12},
                     {"doc_no", "单号", "TEXT", "LEFT", 30},
                     {"partner_name", "往来单位", "TEXT", "LEFT", 30},
                     {"method", "结算方式", "TEXT", "CENTER", 14},
                     {"operator", "经办人", "TEXT", "LEFT", 16},
                     {"summary", "摘要", "TEXT", "LEFT", 36},
                     {"income_cents", "收入（元）", "MONEY", "RIGHT", 18},
                     {"expense_cents", "支出（元）", "MONEY", "RIGHT", 18},
                     {"balance_cents", "余额（元）", "MONEY", "RIGHT", 18},
                 }});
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
