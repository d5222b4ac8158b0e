// Every report's columns as data: a column is one line, naming its JSON
// member, its download heading and cell, and how it prints.
#include "reports/report_defs.h"

#include "core/money.h"
#include "documents/code_labels.h"
#include "documents/stock_service.h"
#include "reports/report_texts.h"

namespace mirvel {

namespace {

using K = TableCell::Kind;

// Print specs: type and alignment, then the default width in mm.
constexpr PrintSpec text_left(int32_t w) { return {"TEXT", "LEFT", w}; }
constexpr PrintSpec text_centre(int32_t w) { return {"TEXT", "CENTER", w}; }
// Right-aligned text for a share that the column has already formatted, such as the margin and
// ratio of the sales summaries. The value reaches print as finished text, so the type is TEXT
// rather than PERCENT.
constexpr PrintSpec text_right(int32_t w) { return {"TEXT", "RIGHT", w}; }
// Serves real counts, such as orders, and also quantities. A quantity column gives the decimal
// text of quantity_value, so a column typed INTEGER here may carry a text value instead of a
// number.
constexpr PrintSpec count_right(int32_t w) { return {"INTEGER", "RIGHT", w}; }
// The column's value stays in whole cents, as the MONEY type expects. Dividing by 100 in a column
// would make the printed amount a hundred times too small.
constexpr PrintSpec money_right(int32_t w) { return {"MONEY", "RIGHT", w}; }
constexpr PrintSpec percent_right(int32_t w) { return {"PERCENT", "RIGHT", w}; }
// Width 0 is what does this: the ReportDef constructor puts the column into print_cells(), but
// takes it into catalog_columns() just when the width is above 0.
constexpr PrintSpec unlisted{};  // printed in every row, offered to no template

// A column with this mask may leave its heading null, because headings are read for the download
// header row and the print catalogue alone. Adding kDownload to such a column means giving it a
// heading too, or a null pointer would be turned into a string_view.
constexpr uint8_t kJsonOnly = kJson;
// Made for pairs of columns that share a key: one with this mask shows a label in downloads and
// print, the other with kJsonOnly gives the stored code under the same JSON name. The masks are 6
// and 1, so the two do not meet in one output.
constexpr uint8_t kNotJson = kDownload | kPrint;
// For reports without a print target. Their columns keep the default print spec, which nothing
// reads because the kPrint bit is clear.
constexpr uint8_t kNotPrinted = kJson | kDownload;

// "应付" for payables (-1), else "应收".
const char* direction_word(int32_t direction) { return direction == -1 ? "应付" : "应收"; }

} // namespace

// The definition is a function-local static: it is built on the first call, once even when threads
// race for it, and the returned reference stays valid for the rest of the program. The other
// definitions below work the same way, so callers may keep the reference.
const ReportDef<StockBalanceRow>& stock_balance_def() {
    using R = StockBalanceRow;
    using F = Field<R>;
    // The list order is the download order and, as no print order is given, the catalogue order
    // too. JSON is sorted by key instead: amount_cents, item_code, item_id, item_name, qty, unit,
    // warehouse_code, warehouse_name. So moving a line here changes downloads and templates but
    // not the JSON. The text columns hand out views into the row, which must therefore outlive the
    // writing of its cells.
    static const ReportDef<R> def(
        "库存余额表", "stock-balance",
        {
            {"item_code", "商品编码", K::text, F::text<&R::item_code>, kAll, text_left(26)},
            {"item_name", "商品名称", K::text, F::text<&R::item_name>, kAll, text_left(44)},
            {"unit", "单位", K::text, F::text<&R::unit>, kAll, text_centre(12)},
            {"warehouse_code", "仓库编码", K::text, F::text<&R::warehouse_code>, kAll, text_left(22)},
            {"warehouse_name", "仓库名称", K::text, F::text<&R::warehouse_name>, kAll, text_left(28)},
            {"qty", "数量", K::quantity, F::qty<&R::qty>, kAll, count_right(14)},
            {"amount_cents", "金额（元）", K::money, F::number<&R::amount_cents>, kAll, money_right(22)},
            {"item_id", nullptr, K::integer, F::number<&R::item_id>, kJsonOnly},
        });
    return def;
}

// Quantities and amounts alternate here, and they travel differently. F::qty formats thousandths
// into text, so a quantity is a string in JSON, while F::number passes cents through, so an amount
// is a JSON number. put_json_value decides by the kind of the value, not by the cell kind given in
// the column.
const ReportDef<InventorySummaryRow>& inventory_summary_def() {
    using R = InventorySummaryRow;
    using F = Field<R>;
    // The default widths of the listed columns add up to 184 mm, so widening one affects how the
    // whole table fits a page. The closing figures are read from the row like the others; nothing
    // here derives them from the opening figures and the movements.
    static const ReportDef<R> def(
        "进销存汇总", "inventory-summary",
        {
            {"item_code", "商品编码", K::text, F::text<&R::item_code>, kAll, text_left(24)},
            {"item_name", "商品名称", K::text, F::text<&R::item_name>, kAll, text_left(28)},
            {"unit", "单位", K::text, F::text<&R::unit>, kAll, text_centre(10)},
            {"opening_qty", "期初数量", K::quantity, F::qty<&R::opening_qty>, kAll, count_right(12)},
            {"opening_amount_cents", "期初金额（元）", K::money, F::number<&R::opening_amount_cents>, kAll,
             money_right(15)},
            {"in_qty", "入库数量", K::quantity, F::qty<&R::in_qty>, kAll, count_right(12)},
            {"in_amount_cents", "入库金额（元）", K::money, F::number<&R::in_amount_cents>, kAll, money_right(15)},
            {"out_qty", "出库数量", K::quantity, F::qty<&R::out_qty>, kAll, count_right(12)},
            {"out_amount_cents", "出库金额（元）", K::money, F::number<&R::out_amount_cents>, kAll, money_right(15)},
            {"adjust_amount_cents", "其他调整（元）", K::money, F::number<&R::adjust_amount_cents>, kAll,
             money_right(14)},
            {"closing_qty", "期末数量", K::quantity, F::qty<&R::closing_qty>, kAll, count_right(12)},
            {"closing_amount_cents", "期末金额（元）", K::money, F::number<&R::closing_amount_cents>, kAll,
             money_right(15)},
            {"item_id", nullptr, K::integer, F::number<&R::item_id>, kJsonOnly},
        });
    return def;
}

// A ledger line has codes and labels for the same facts. JSON carries biz_type and biz_type_label
// side by side, but biz_category as the bare code, whose label goes to downloads and print.
const ReportDef<LedgerDetailRow>& stock_ledger_def() {
    using R = LedgerDetailRow;
    using F = Field<R>;
    // The print key biz_type belongs to the label column, through its print_key, while the JSON
    // member biz_type is the stored code. This works because keys need to be unique within one
    // output, not across the list: two JSON columns with one key would write the member twice. The
    // labels go through kept() because a CellValue holds a mere view, and a text made inside the
    // lambda would be gone when the cell is written.
    static const ReportDef<R> def(
        "库存流水明细", "stock-ledger",
        {
            {"biz_time", "时间", K::plain, F::text<&R::biz_time>, kAll, text_left(22)},
            {"biz_type_label", "类型", K::plain,
             [](const R& r, std::string& s) { return kept(ledger_biz_label(r), s); }, kAll, text_centre(22),
             "biz_type"},
            {"biz_category", "业务类型", K::text,
             [](const R& r, std::string& s) { return kept(biz_category_label(r.biz_category), s); }, kNotJson,
             text_centre(12)},
            {"doc_no", "单据号", K::plain, F::text<&R::doc_no>, kAll, text_left(26)},
            {"item_code", "商品编码", K::text, F::text<&R::item_code>, kAll, text_left(22)},
            {"item_name", "商品名称", K::text, F::text<&R::item_name>, kAll, text_left(30)},
            {"warehouse_name", "仓库", K::text, F::text<&R::warehouse_name>, kAll, text_left(20)},
            {"qty", "数量", K::quantity, F::qty<&R::qty>, kAll, count_right(12)},
            {"amount_cents", "金额（元）", K::money, F::number<&R::amount_cents>, kAll, money_right(18)},
            // The stored codes, and what only the page uses.
            {"biz_category", nullptr, K::plain, F::text<&R::biz_category>, kJsonOnly},
            {"biz_type", nullptr, K::plain, F::text<&R::biz_type>, kJsonOnly},
            {"doc_date", nullptr, K::plain, F::text<&R::doc_date>, kJsonOnly},
            {"warehouse_code", nullptr, K::text, F::text<&R::warehouse_code>, kJsonOnly},
            {"id", nullptr, K::integer, F::number<&R::id>, kJsonOnly},
            {"is_reverse", nullptr, K::plain,
             [](const R& r, std::string&) { return CellValue::flag(is_reverse(r)); }, kJsonOnly},
        });
    return def;
}

// Unlike the inventory summary, a row here also names a warehouse, so an item may appear once for
// each warehouse it moved in; item_code alone should not be taken as the key of a row.
const ReportDef<GoodsFlowRow>& goods_flow_def() {
    using R = GoodsFlowRow;
    using F = Field<R>;
    // All four quantities come before the amounts, and the amounts cover movements and adjustments
    // without opening or closing figures. The default widths add up to 200 mm.
    static const ReportDef<R> def(
        "收发明细", "goods-flow",
        {
            {"item_code", "商品编码", K::text, F::text<&R::item_code>, kAll, text_left(20)},
            {"item_name", "商品名称", K::text, F::text<&R::item_name>, kAll, text_left(30)},
            {"unit", "单位", K::text, F::text<&R::unit>, kAll, text_centre(10)},
            {"warehouse_code", "仓库编码", K::text, F::text<&R::warehouse_code>, kAll, text_left(20)},
            {"warehouse_name", "仓库名称", K::text, F::text<&R::warehouse_name>, kAll, text_left(20)},
            {"opening_qty", "期初数量", K::quantity, F::qty<&R::opening_qty>, kAll, count_right(12)},
            {"in_qty", "收入数量", K::quantity, F::qty<&R::in_qty>, kAll, count_right(12)},
            {"out_qty", "发出数量", K::quantity, F::qty<&R::out_qty>, kAll, count_right(12)},
            {"closing_qty", "期末数量", K::quantity, F::qty<&R::closing_qty>, kAll, count_right(12)},
            {"in_amount_cents", "收入金额（元）", K::money, F::number<&R::in_amount_cents>, kAll, money_right(18)},
            {"out_amount_cents", "发出金额（元）", K::money, F::number<&R::out_amount_cents>, kAll, money_right(18)},
            {"adjust_amount_cents", "其他调整（元）", K::money, F::number<&R::adjust_amount_cents>, kAll,
             money_right(16)},
            {"item_id", nullptr, K::integer, F::number<&R::item_id>, kJsonOnly},
        });
    return def;
}

// The category is the whole identity of a row: there is no id column, and JSON readers get the
// stored code without its label.
const ReportDef<OtherFlowSummaryRow>& other_flow_summary_def() {
    using R = OtherFlowSummaryRow;
    using F = Field<R>;
    // The two category columns rely on their masks being disjoint. Giving the label column kAll
    // would put a second category member into each JSON object, with an unspecified order between
    // the two, since std::sort does not keep equal keys in place.
    static const ReportDef<R> def(
        "其他出入库汇总", "other-flow-summary",
        {
            // A stored code without a label is shown as typed.
            {"category", "业务类型", K::text,
             [](const R& r, std::string& s) { return kept(biz_category_label(r.category), s); }, kNotJson,
             text_left(36)},
            {"in_qty", "入库数量", K::quantity, F::qty<&R::in_qty>, kAll, count_right(34)},
            {"in_amount_cents", "入库金额（元）", K::money, F::number<&R::in_amount_cents>, kAll, money_right(36)},
            {"out_qty", "出库数量", K::quantity, F::qty<&R::out_qty>, kAll, count_right(34)},
            {"out_amount_cents", "出库金额（元）", K::money, F::number<&R::out_amount_cents>, kAll, money_right(36)},
            {"category", nullptr, K::plain, F::text<&R::category>, kJsonOnly},
        });
    return def;
}

// The margin is worked out while a row is written and is left out of the JSON, so a reader of the
// JSON has to derive it from revenue_cents and profit_cents.
const ReportDef<SalesProfitRow>& sales_profit_def() {
    using R = SalesProfitRow;
    using F = Field<R>;
    // margin_text takes the base first and the part second: revenue, then profit. Both are cents,
    // so swapping them would compile and give the inverse ratio. The result is text, which
    // table_cell passes on with the percent kind intact because it turns just integer and money
    // columns holding text into plain cells.
    static const ReportDef<R> def(
        "销售毛利", "sales-profit",
        {
            {"item_code", "商品编码", K::text, F::text<&R::item_code>, kAll, text_left(24)},
            {"item_name", "商品名称", K::text, F::text<&R::item_name>, kAll, text_left(38)},
            {"unit", "单位", K::text, F::text<&R::unit>, kAll, text_centre(10)},
            {"qty", "销售数量", K::quantity, F::qty<&R::qty>, kAll, count_right(12)},
            {"revenue_cents", "销售收入（元）", K::money, F::number<&R::revenue_cents>, kAll, money_right(18)},
            {"cost_cents", "销售成本（元）", K::money, F::number<&R::cost_cents>, kAll, money_right(18)},
            {"profit_cents", "毛利（元）", K::money, F::number<&R::profit_cents>, kAll, money_right(18)},
            {"margin", "毛利率", K::percent,
             [](const R& r, std::string& s) { return kept(margin_text(r.revenue_cents, r.profit_cents), s); },
             kNotJson, percent_right(12)},
            {"item_id", nullptr, K::integer, F::number<&R::item_id>, kJsonOnly},
        });
    return def;
}

namespace {

using SL = SalesSummaryLine;

// The columns of a sales summary: by customer, or by salesperson with the
// count of customers. The printed rows carry the count either way.
std::vector<ReportColumn<SL>> sales_summary_columns(bool by_salesperson) {
    // The figures sit in the nested l.row, which a Field member pointer cannot reach, so each
    // column spells out a lambda. The lambdas must stay free of captures, because ColumnValue is a
    // plain function pointer; by_salesperson can therefore choose headings, masks and widths but
    // not be used inside a value. The ratio sets a row against all_net_cents, which each line
    // carries: with 20000 in all and 5000 in the row, the call is margin_text(20000, 5000), a
    // quarter.
    std::vector<ReportColumn<SL>> c = {
        {"name", by_salesperson ? "业务员" : "客户", K::text,
         [](const SL& l, std::string&) { return CellValue::of(std::string_view(l.row.name)); }, kAll,
         text_left(by_salesperson ? 32 : 40)},
        {"orders", "单数", K::integer, [](const SL& l, std::string&) { return CellValue::of(l.row.orders); }, kAll,
         count_right(12)},
        {"customers", "客户数", K::integer, [](const SL& l, std::string&) { return CellValue::of(l.row.customers); },
         by_salesperson ? kAll : kPrint, by_salesperson ? count_right(14) : unlisted},
        {"qty", "销售数量", K::quantity, [](const SL& l, std::string& s) { return quantity_value(l.row.qty, s); },
         kAll, count_right(16)},
        {"sales_cents", "销售额（元）", K::money,
         [](const SL& l, std::string&) { return CellValue::of(l.row.sales_cents); }, kAll, money_right(20)},
        {"return_cents", "退货额（元）", K::money,
         [](const SL& l, std::string&) { return CellValue::of(l.row.return_cents); }, kAll, money_right(20)},
        {"net_cents", "净销售额（元）", K::money,
         [](const SL& l, std::string&) { return CellValue::of(l.row.net_cents); }, kAll, money_right(20)},
        {"cost_cents", "成本（元）", K::money, [](const SL& l, std::string&) { return CellValue::of(l.row.cost_cents); },
         kAll, money_right(18)},
        {"profit_cents", "毛利（元）", K::money,
         [](const SL& l, std::string&) { return CellValue::of(l.row.profit_cents); }, kAll, money_right(18)},
        {"margin", "毛利率", K::percent,
         [](const SL& l, std::string& s) { return kept(margin_text(l.row.net_cents, l.row.profit_cents), s); }, kAll,
         text_right(14)},
        {"ratio", "销售额占比", K::percent,
         [](const SL& l, std::string& s) { return kept(margin_text(l.all_net_cents, l.row.net_cents), s); }, kAll,
         text_right(16)},
        {"group_id", nullptr, K::integer, [](const SL& l, std::string&) { return CellValue::of(l.row.group_id); },
         kJsonOnly},
    };
    return c;
}

} // namespace

// Shares its row type with sales_salesperson_def, so the compiler cannot tell when lines grouped
// one way are written with the other definition. Each line must have all_net_cents filled in
// before it is written, since the ratio is computed row by row.
const ReportDef<SalesSummaryLine>& sales_customer_def() {
    // With false, the customers column has the mask kPrint and width 0: it is absent from JSON and
    // downloads, yet remains a cell of each printed row. The other columns keep the same keys as
    // in the salesperson report.
    static const ReportDef<SL> def("销售报表（按客户）", "sales-customer", sales_summary_columns(false));
    return def;
}

const ReportDef<SalesSummaryLine>& sales_salesperson_def() {
    // With true, customers goes to all outputs and is offered to templates at 14 mm, while the
    // name column shrinks from 40 to 32 mm to make room.
    static const ReportDef<SL> def("销售报表（按业务员）", "sales-salesperson", sales_summary_columns(true));
    return def;
}

// Has no print code and no column with kPrint, so its print lists are empty and it does not appear
// in report_print_targets. Printing it would take a code, masks and widths here as well as an
// entry there.
const ReportDef<SalesDetailRow>& sales_detail_def() {
    using R = SalesDetailRow;
    using F = Field<R>;
    // profit_cents is not a member of the row: it comes from read_difference(amount, cost) at the
    // moment of writing, and both JSON and downloads get it from that one call.
    static const ReportDef<R> def(
        "销售明细", nullptr,
        {
            {"date", "日期", K::plain, F::text<&R::date>, kNotPrinted},
            {"doc_no", "单号", K::plain, F::text<&R::doc_no>, kNotPrinted},
            {"customer", "客户", K::text, F::text<&R::customer>, kNotPrinted},
            {"salesperson", "业务员", K::text, F::text<&R::salesperson>, kNotPrinted},
            {"item_code", "商品编码", K::text, F::text<&R::item_code>, kNotPrinted},
            {"item_name", "商品名称", K::text, F::text<&R::item_name>, kNotPrinted},
            {"spec", "规格", K::text, F::text<&R::spec>, kNotPrinted},
            {"unit", "单位", K::text, F::text<&R::unit>, kNotPrinted},
            {"qty", "数量", K::quantity, F::qty<&R::qty>, kNotPrinted},
            {"price_cents", "单价（元）", K::money, F::number<&R::price_cents>, kNotPrinted},
            {"amount_cents", "金额（元）", K::money, F::number<&R::amount_cents>, kNotPrinted},
            {"cost_cents", "成本（元）", K::money, F::number<&R::cost_cents>, kNotPrinted},
            {"profit_cents", "毛利（元）", K::money,
             [](const R& r, std::string&) { return CellValue::of(read_difference(r.amount_cents, r.cost_cents)); },
             kNotPrinted},
        });
    return def;
}

// The printable counterpart of the sales detail for purchases. Its kind column passes on the text
// found in the row, with no label lookup, so whatever the query puts there is what all three
// outputs show.
const ReportDef<PurchaseDetailRow>& purchase_detail_def() {
    using R = PurchaseDetailRow;
    using F = Field<R>;
    // Twelve columns are offered to templates, and their default widths add up to 252 mm: more
    // than the 210 mm of an upright A4 page, so a template has to use a wider page or leave
    // columns out.
    static const ReportDef<R> def(
        "采购明细", "purchase-detail",
        {
            {"date", "日期", K::plain, F::text<&R::date>, kAll, text_left(22)},
            {"doc_no", "单号", K::plain, F::text<&R::doc_no>, kAll, text_left(28)},
            {"kind", "类型", K::plain, F::text<&R::kind>, kAll, text_centre(14)},
            {"supplier", "供应商", K::text, F::text<&R::supplier>, kAll, text_left(30)},
            {"item_code", "商品编码", K::text, F::text<&R::item_code>, kAll, text_left(24)},
            {"item_name", "商品名称", K::text, F::text<&R::item_name>, kAll, text_left(34)},
            {"spec", "规格", K::text, F::text<&R::spec>, kAll, text_left(20)},
            {"unit", "单位", K::text, F::text<&R::unit>, kAll, text_centre(10)},
            {"warehouse_name", "仓库", K::text, F::text<&R::warehouse_name>, kAll, text_left(22)},
            {"qty", "数量", K::quantity, F::qty<&R::qty>, kAll, count_right(14)},
            {"price_cents", "单价（元）", K::money, F::number<&R::price_cents>, kAll, money_right(16)},
            {"amount_cents", "金额（元）", K::money, F::number<&R::amount_cents>, kAll, money_right(18)},
            {"item_id", nullptr, K::integer, F::number<&R::item_id>, kJsonOnly},
        });
    return def;
}

namespace {

// The figures of a purchase summary row, after the columns that name it:
// receipts, returns, net and the average receipt price (none without
// receipts). `qty_width` and `amount_width` are the printed widths.
template <class R>
void add_purchase_figures(std::vector<ReportColumn<R>>& c, int32_t qty_width, int32_t amount_width) {
    using F = Field<R>;
    // R can be any row type that has these members under these names, and a missing one fails to
    // compile. The word template before qty, number and flag is required because F depends on R. A
    // missing average is none rather than 0, so it becomes null in JSON and "—" in a download
    // instead of looking like a price of zero; has_inbound tells JSON readers the same directly.
    const std::vector<ReportColumn<R>> figures = {
        {"in_qty", "入库数量", K::quantity, F::template qty<&R::in_qty>, kAll, count_right(qty_width)},
        {"in_amount_cents", "入库金额（元）", K::money, F::template number<&R::in_amount_cents>, kAll,
         money_right(amount_width)},
        {"return_amount_cents", "退货额（元）", K::money, F::template number<&R::return_amount_cents>, kAll,
         money_right(amount_width)},
        {"qty", "净数量", K::quantity, F::template qty<&R::qty>, kAll, count_right(qty_width)},
        {"amount_cents", "净金额（元）", K::money, F::template number<&R::amount_cents>, kAll,
         money_right(amount_width)},
        {"avg_price_cents", "入库均价（元）", K::money,
         [](const R& r, std::string&) { return r.has_inbound ? CellValue::of(r.avg_price_cents) : CellValue::none(); },
         kAll, money_right(amount_width)},
        {"has_inbound", nullptr, K::plain, F::template flag<&R::has_inbound>, kJsonOnly},
    };
    // Appending at the end keeps the naming columns first in downloads and print. Call this once
    // per list, since a second call would repeat each key.
    c.insert(c.end(), figures.begin(), figures.end());
}

// The columns that name the supplier, with the shared figures added behind them. partner_id can
// stand between the two without leaving a gap, as downloads and print skip it and JSON is sorted
// anyway.
std::vector<ReportColumn<PurchaseSupplierSummaryRow>> purchase_supplier_columns() {
    using R = PurchaseSupplierSummaryRow;
    using F = Field<R>;
    std::vector<ReportColumn<R>> c = {
        {"supplier", "供应商", K::text, F::text<&R::supplier>, kAll, text_left(40)},
        {"partner_id", nullptr, K::integer, F::number<&R::partner_id>, kJsonOnly},
    };
    // Two quantities at 16 mm and four amounts at 20 mm make 112 mm, and 152 mm with the supplier
    // name.
    add_purchase_figures(c, 16, 20);
    return c;
}

// Four columns name the item here, against one for the supplier, which is why the figures get
// narrower widths.
std::vector<ReportColumn<PurchaseItemSummaryRow>> purchase_item_columns() {
    using R = PurchaseItemSummaryRow;
    using F = Field<R>;
    std::vector<ReportColumn<R>> c = {
        {"item_code", "商品编码", K::text, F::text<&R::item_code>, kAll, text_left(20)},
        {"item_name", "商品名称", K::text, F::text<&R::item_name>, kAll, text_left(34)},
        {"spec", "规格", K::text, F::text<&R::spec>, kAll, text_left(18)},
        {"unit", "单位", K::text, F::text<&R::unit>, kAll, text_centre(10)},
        {"item_id", nullptr, K::integer, F::number<&R::item_id>, kJsonOnly},
    };
    // The naming columns take 82 mm and the figures 2 × 14 + 4 × 18 = 100 mm, 182 mm in all.
    add_purchase_figures(c, 14, 18);
    return c;
}

} // namespace

// The column list is built by the helper during the first call and moved into the definition, so
// later calls cost no more than returning the reference.
const ReportDef<PurchaseSupplierSummaryRow>& purchase_supplier_def() {
    static const ReportDef<PurchaseSupplierSummaryRow> def("采购汇总（按供应商）", "purchase-summary-supplier",
                                                           purchase_supplier_columns());
    return def;
}

// Differs from the supplier summary in its row type as well, so rows of one cannot be passed to
// the definition of the other.
const ReportDef<PurchaseItemSummaryRow>& purchase_item_def() {
    static const ReportDef<PurchaseItemSummaryRow> def("采购汇总（按商品）", "purchase-summary-item",
                                                       purchase_item_columns());
    return def;
}

// Describes the totals of both purchase summaries with the same figure columns as their rows. Its
// six download cells therefore line up with the last six cells of a summary row, and a figure
// added to add_purchase_figures reaches rows and totals together. It is not a report of its own
// and has no print code.
const ReportDef<PurchaseSummaryTotals>& purchase_totals_def() {
    // The lambda is called on the spot because add_purchase_figures fills an existing vector and
    // returns nothing, while the constructor wants a finished list.
    static const ReportDef<PurchaseSummaryTotals> def("", nullptr, [] {
        std::vector<ReportColumn<PurchaseSummaryTotals>> c;
        // Zero widths keep the figures out of catalog_columns(), but their kPrint bit still makes
        // them cells of a printed row.
        add_purchase_figures(c, 0, 0);
        return c;
    }());
    return def;
}

// Downloads and print are meant to be read as they are, so they get a direction word and a name
// with a fallback. JSON gets the raw values: a partner without a name has an empty partner_name
// there, and its reader must turn to partner_key itself.
const ReportDef<AgingRow>& ar_ap_aging_def() {
    using R = AgingRow;
    using F = Field<R>;
    // Both direction and partner_name occur twice, split by mask. direction_word treats every
    // value except -1 as a receivable, so a third direction value would need a word of its own
    // there. The total is read from the row and not summed from the five age columns.
    static const ReportDef<R> def(
        "应收应付余额与账龄", "ar-ap-aging",
        {
            // A partner without a name shows its key.
            {"partner_name", "往来单位", K::text,
             [](const R& r, std::string&) {
                 // Both arms are members of the row, so the view points into the row and needs no
                 // scratch. If either became a text made here, the expression would yield a
                 // temporary and the view would dangle; such a text has to go through kept().
                 return CellValue::of(std::string_view(r.partner_name.empty() ? r.partner_key : r.partner_name));
             },
             kNotJson, text_left(36)},
            {"direction", "方向", K::plain,
             [](const R& r, std::string&) { return CellValue::of(std::string_view(direction_word(r.direction))); },
             kNotJson, text_centre(12)},
            {"total_cents", "合计（元）", K::money, F::number<&R::total_cents>, kAll, money_right(18)},
            {"not_due_cents", "未到期（元）", K::money, F::number<&R::not_due_cents>, kAll, money_right(18)},
            {"d1_30_cents", "1-30 天（元）", K::money, F::number<&R::d1_30_cents>, kAll, money_right(18)},
            {"d31_60_cents", "31-60 天（元）", K::money, F::number<&R::d31_60_cents>, kAll, money_right(18)},
            {"d61_90_cents", "61-90 天（元）", K::money, F::number<&R::d61_90_cents>, kAll, money_right(18)},
            {"d90_plus_cents", "90 天以上（元）", K::money, F::number<&R::d90_plus_cents>, kAll, money_right(18)},
            // 1 receivable, -1 payable; the name and key as stored.
            {"direction", nullptr, K::integer, F::number<&R::direction>, kJsonOnly},
            {"partner_key", nullptr, K::plain, F::text<&R::partner_key>, kJsonOnly},
            {"partner_name", nullptr, K::plain, F::text<&R::partner_name>, kJsonOnly},
        });
    return def;
}

// A row pairs a statement line with the direction of the account, because the label and the
// summary of a line depend on both. That is also why the columns are lambdas: the figures lie one
// level down, in e.line.
const ReportDef<StatementEntry>& statement_def() {
    using E = StatementEntry;
    // In print the key kind means the label, in JSON it is the stored kind, with the label beside
    // it as kind_label. balance_cents is taken from the line as it stands, so the running balance
    // must be worked out, in row order, before the rows are written.
    static const ReportDef<E> def(
        "对账单", "statement",
        {
            {"date", "日期", K::plain, [](const E& e, std::string&) { return CellValue::of(std::string_view(e.line.date)); },
             kAll, text_left(22)},
            {"kind_label", "类型", K::plain,
             [](const E& e, std::string& s) { return kept(statement_kind_label(e.direction, e.line), s); }, kAll,
             text_centre(14), "kind"},
            {"doc_no", "单号", K::plain,
             [](const E& e, std::string&) { return CellValue::of(std::string_view(e.line.doc_no)); }, kAll,
             text_left(30)},
            {"summary", "摘要", K::text,
             [](const E& e, std::string& s) { return kept(statement_summary(e.direction, e.line), s); }, kAll,
             text_left(42)},
            {"increase_cents", "增加（元）", K::money,
             [](const E& e, std::string&) { return CellValue::of(e.line.increase_cents); }, kAll, money_right(18)},
            {"decrease_cents", "减少（元）", K::money,
             [](const E& e, std::string&) { return CellValue::of(e.line.decrease_cents); }, kAll, money_right(18)},
            {"balance_cents", "余额（元）", K::money,
             [](const E& e, std::string&) { return CellValue::of(e.line.balance_cents); }, kAll, money_right(18)},
            // "DOC" or "SETTLE", and the reversal marks.
            {"kind", nullptr, K::plain, [](const E& e, std::string&) { return CellValue::of(std::string_view(e.line.kind)); },
             kJsonOnly},
            {"is_reverse", nullptr, K::plain, [](const E& e, std::string&) { return CellValue::flag(e.line.is_reverse); },
             kJsonOnly},
            {"reverses_no", nullptr, K::plain,
             [](const E& e, std::string&) { return CellValue::of(std::string_view(e.line.reverses_no)); }, kJsonOnly},
        });
    return def;
}

// The report whose names differ most between outputs: settled_on, settle_no and note in JSON are
// date, doc_no and summary in print. Renaming a print key affects templates, renaming a key
// affects readers of the JSON.
const ReportDef<FundLedgerRow>& fund_ledger_def() {
    using R = FundLedgerRow;
    using F = Field<R>;
    // The print order at the end puts kind before doc_no, while downloads have the number first.
    // The constructor rebuilds the catalogue from the keys it can match, so a printed column
    // missing from that list silently drops out of the templates' choice; a new one needs its
    // print key added there. Income and expense are split into two columns each, whose masks
    // together cover every output once.
    static const ReportDef<R> def(
        "资金流水", "fund-ledger",
        {
            {"settled_on", "日期", K::plain, F::text<&R::settled_on>, kAll, text_left(22), "date"},
            {"settle_no", "单号", K::plain, F::text<&R::settle_no>, kAll, text_left(30), "doc_no"},
            {"direction_text", "类型", K::plain,
             [](const R& r, std::string& s) { return kept(fund_ledger_type_text(r), s); }, kAll, text_centre(12),
             "kind"},
            {"partner_name", "往来单位", K::text, F::text<&R::partner_name>, kAll, text_left(30)},
            {"method_text", "结算方式", K::text, [](const R& r, std::string& s) { return kept(method_label(r.method), s); },
             kAll, text_centre(14), "method"},
            {"operator", "经办人", K::text, F::text<&R::operator_name>, kAll, text_left(16)},
            {"note", "摘要", K::text, F::text<&R::note>, kAll, text_left(36), "summary"},
            // The opening line shows its balance only: its income and expense
            // are blank in the download.
            {"income_cents", "收入（元）", K::money, F::number<&R::income_cents>, kJson | kPrint, money_right(18)},
            {"income_cents", "收入（元）", K::money,
             [](const R& r, std::string&) {
                 // An empty text is not the same as none(): table_cell turns a text in a money
                 // column into a plain cell, here a blank one, whereas none() would show "—". JSON
                 // and print use the other income column and get the number on the opening line
                 // too.
                 return r.opening ? CellValue::of(std::string_view()) : CellValue::of(r.income_cents);
             },
             kDownload},
            {"expense_cents", "支出（元）", K::money, F::number<&R::expense_cents>, kJson | kPrint, money_right(18)},
            {"expense_cents", "支出（元）", K::money,
             [](const R& r, std::string&) {
                 // The same rule for expense: the opening line gives a blank cell, and a payment
                 // with expense_cents 5000 gives a money cell of 5000 cents.
                 return r.opening ? CellValue::of(std::string_view()) : CellValue::of(r.expense_cents);
             },
             kDownload},
            {"balance_cents", "余额（元）", K::money, F::number<&R::balance_cents>, kAll, money_right(18)},
            // 1 receipt, -1 payment, 0 opening; the stored method code.
            {"direction", nullptr, K::integer, F::number<&R::direction>, kJsonOnly},
            {"method", nullptr, K::plain, F::text<&R::method>, kJsonOnly},
            {"opening", nullptr, K::plain, F::flag<&R::opening>, kJsonOnly},
        },
        {"date", "kind", "doc_no", "partner_name", "method", "operator", "summary", "income_cents", "expense_cents",
         "balance_cents"});
    return def;
}

// An account's kind is labelled by method_label, the function that also labels the settlement
// methods of the fund ledger, so a change to those labels shows in both reports.
const ReportDef<FundBalanceRow>& fund_balances_def() {
    using R = FundBalanceRow;
    using F = Field<R>;
    // JSON has the stored kind next to its label kind_text; downloads have the label alone. The
    // balance is read from the row, not computed from the opening, inflow and outflow figures
    // beside it.
    static const ReportDef<R> def(
        "账户余额一览", nullptr,
        {
            {"code", "账户编码", K::text, F::text<&R::code>, kNotPrinted},
            {"name", "账户名称", K::text, F::text<&R::name>, kNotPrinted},
            {"kind_text", "类型", K::text, [](const R& r, std::string& s) { return kept(method_label(r.kind), s); },
             kNotPrinted},
            {"opening_cents", "期初（元）", K::money, F::number<&R::opening_cents>, kNotPrinted},
            {"inflow_cents", "累计收入（元）", K::money, F::number<&R::inflow_cents>, kNotPrinted},
            {"outflow_cents", "累计支出（元）", K::money, F::number<&R::outflow_cents>, kNotPrinted},
            {"balance_cents", "余额（元）", K::money, F::number<&R::balance_cents>, kNotPrinted},
            {"id", nullptr, K::integer, F::number<&R::id>, kJsonOnly},
            {"kind", nullptr, K::plain, F::text<&R::kind>, kJsonOnly},
        });
    return def;
}

namespace {

// Meant for definitions with a print code. Each column it lists must have a heading, because
// report_print_columns turns the heading into a string_view, which a null pointer does not allow.
template <class Row>
ReportPrintTarget print_target(const ReportDef<Row>& def) {
    // The column views point at the string literals of a static definition, so they stay valid
    // after this returns.
    return {def.print_code(), def.title(), report_print_columns(def)};
}

} // namespace

// The list is kept by hand: a new report with a print code is not offered for printing until it is
// added here. The sales detail, the purchase totals and the fund balances are absent because their
// print code is null.
std::vector<ReportPrintTarget> report_print_targets() {
    // The targets are returned in this order. The first call also builds each definition named
    // here that has not been used before.
    return {
        print_target(stock_balance_def()),     print_target(stock_ledger_def()),
        print_target(goods_flow_def()),        print_target(inventory_summary_def()),
        print_target(sales_profit_def()),      print_target(sales_customer_def()),
        print_target(sales_salesperson_def()), print_target(purchase_detail_def()),
        print_target(purchase_supplier_def()), print_target(purchase_item_def()),
        print_target(other_flow_summary_def()), print_target(ar_ap_aging_def()),
        print_target(statement_def()),         print_target(fund_ledger_def()),
    };
}

} // namespace mirvel
