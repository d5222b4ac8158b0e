// Printing one saved document, whatever its status: subtitle, header fields,
// one row per line and the document totals. Cost adjustments have their own
// row shape (no quantity, price or tax; a warehouse per line); a transfer
// names both warehouses and has quantities only.
#include <map>
#include <unordered_map>

#include <httplib.h>

#include "core/money.h"
#include "core/error.h"
#include "documents/code_labels.h"
#include "documents/document_engine.h"
#include "documents/quantity.h"
#include "gen/warehouse.h"
#include "printing/print_catalog.h"
#include "printing/print_render.h"
#include "printing/print_services.h"

namespace mirvel {

namespace {

// quantity × price ÷ 10,000, half away from zero, in 128 bits: the printed
// amount is recomputed from the line, never the stored one.
int64_t line_amount(int64_t qty, int64_t price_cents) {
    // The 5,000 added before the division is half of the divisor. Since integer division cuts
    // toward zero, a negative product is rounded as a positive one and then negated. Quantity
    // 15000 at 333 cents gives 4,995,000, plus 5,000 and divided by 10,000 is 500; the same line
    // with quantity -15000 gives -500.
    const __int128 p = static_cast<__int128>(qty) * price_cents;
    const __int128 a = p >= 0 ? (p + 5000) / 10000 : -((5000 - p) / 10000);
    // Checked while the value is still 128 bits wide, because the narrowing cast below would
    // silently drop the high bits.
    if (a > INT64_MAX || a < INT64_MIN) throw_sum_overflow();
    return static_cast<int64_t>(a);
}

int64_t sum(int64_t a, int64_t b) { return read_sum(a, b); }

nlohmann::json field(const char* label, const std::string& value) { return {{"label", label}, {"value", value}}; }

} // namespace

// Fills everything in the render except the title, which respond_render sets beforehand. Row keys
// must match the catalogue's column keys, since the columns sent along with the rows are picked
// from the catalogue by key.
void render_document(const PrintServices& services, const PrintTargetDef& target, const httplib::Request& req,
                     PrintRender& out) {
    // A missing doc_id becomes 0 and is refused below together with zero and negative ids.
    const int64_t doc_id = param_i64(req, "doc_id", 0);
    if (doc_id < 1) throw AppError("INVALID_INPUT", "请指定单据");
    const DocDetail doc = services.document.detail(doc_id);
    // The permission and the template were chosen for the requested target. A document of another
    // kind would put its rows under columns that do not fit them, such as a cost adjustment under
    // the price columns of a sales issue.
    if (doc.doc_type != target.code) {
        throw AppError("INVALID_INPUT", "单据类型与打印目标不一致：" + doc.doc_type + " / " + target.code);
    }
    const bool cost_adjustment = doc.doc_type == "CST_ADJ";
    const bool transfer = doc.doc_type == "STK_TRF";

    // Items deleted since the document was written still show.
    const std::map<int64_t, LineItemText> items = services.document.line_items(doc);
    // Read once per document, so that lines with their own warehouse need no further lookup. An id
    // that is not in the list gives an empty name, not an error.
    std::unordered_map<int64_t, std::string> warehouses;
    for (const gen::WarehouseRow& w : services.warehouse.list()) warehouses[w.id] = w.name;
    const auto warehouse_name = [&](int64_t id) {
        const auto it = warehouses.find(id);
        return it == warehouses.end() ? std::string() : it->second;
    };
    const std::string doc_warehouse = warehouse_name(doc.warehouse_id);

    int64_t line_no = 0;
    for (const DocLineInput& line : doc.lines) {
        const auto found = items.find(line.item_id);
        // A line whose item has no text still prints, with empty code, name, specification and
        // unit.
        const LineItemText item = found == items.end() ? LineItemText{} : found->second;
        // These five cells are common to all kinds. A cell without a catalogue column does no
        // harm, it just never becomes a column: line_no for cost adjustments, net_cents and
        // price_includes_tax for the ordinary kinds.
        nlohmann::json row = {{"item_code", item.code},
                              {"item_name", item.name},
                              {"line_no", ++line_no},
                              {"spec", item.spec},
                              {"unit", item.unit}};
        if (cost_adjustment) {
            row["adjust_cents"] = line.adjust_cents;
            row["adjust_reason"] = line.adjust_reason;
            row["warehouse"] = warehouse_name(line.warehouse_id);
        } else if (transfer) {
            row["qty"] = qty_text(line.qty);
        } else {
            // Only this amount is recalculated; net and tax are the line's stored figures. It
            // follows the price as typed, so for a price without tax it is comparable to the net
            // amount and not to with_tax_cents.
            row["amount_cents"] = line_amount(line.qty, line.price_cents);
            row["net_cents"] = line.net_cents;
            row["price_cents"] = line.price_cents;
            row["price_includes_tax"] = line.price_includes_tax ? "是" : "否";
            row["qty"] = qty_text(line.qty);
            row["tax_cents"] = line.tax_cents;
            row["tax_rate_text"] = rate_text(line.tax_rate_bp);
            row["with_tax_cents"] = sum(line.net_cents, line.tax_cents);
        }
        // The row is turned into JSON text here, so a cell set after this call would not be
        // printed.
        out.rows.push_back(std::move(row));
    }

    // A cost adjustment has a warehouse on each line, so the heading refers to the lines instead
    // of naming one.
    const std::string warehouse_text = cost_adjustment ? "按明细行" : doc_warehouse;
    const std::string status = doc_status_label(doc.status);
    // Used for the subtitle only, where an empty name would leave a gap in the sentence. The
    // header fields carry the empty text itself.
    const auto or_dash = [](const std::string& text) { return text.empty() ? std::string("—") : text; };
    out.header_fields.push_back(field("单号", doc.doc_no));
    out.header_fields.push_back(field("日期", doc.doc_date));
    // A transfer is finished inside this branch. It returns before the money totals and the
    // partner field, which have no meaning for it.
    if (transfer) {
        const std::string target_warehouse = warehouse_name(doc.target_warehouse_id);
        out.subtitle = "单号 " + doc.doc_no + "；日期 " + doc.doc_date + "；调出仓库 " + or_dash(doc_warehouse) +
                       "；调入仓库 " + or_dash(target_warehouse) + "；状态 " + status;
        out.header_fields.push_back(field("调出仓库", doc_warehouse));
        out.header_fields.push_back(field("调入仓库", target_warehouse));
        // Transfers written before the form kept one note carry it in the
        // partner text.
        out.header_fields.push_back(field("备注", doc.remark.empty() ? doc.customer : doc.remark));
        out.header_fields.push_back(field("状态", status));
        out.totals = {{"text", "合计数量 " + qty_text(doc.total_qty)}, {"total_qty", qty_text(doc.total_qty)}};
        out.placeholders["doc_no"] = doc.doc_no;
        out.placeholders["doc_date"] = doc.doc_date;
        // Set although it is empty: apply_placeholders replaces only keys present in the map, so
        // without this entry a template's "{partner}" would be printed literally.
        out.placeholders["partner"] = "";
        out.placeholders["warehouse"] = doc_warehouse;
        return;
    }
    out.subtitle = "单号 " + doc.doc_no + "；日期 " + doc.doc_date + "；仓库 " + or_dash(warehouse_text) + "；状态 " + status;
    out.header_fields.push_back(field("仓库", warehouse_text));
    out.header_fields.push_back(field("往来单位", doc.customer));
    if (!doc.biz_category.empty()) out.header_fields.push_back(field("业务类型", biz_category_label(doc.biz_category)));
    if (!doc.salesperson_name.empty()) out.header_fields.push_back(field("业务员", doc.salesperson_name));
    out.header_fields.push_back(field("状态", status));

    // The totals are those stored with the document, not sums of the rows above. Each money total
    // is given twice, as cents and as ready text.
    out.totals = {{"total_amount_cents", doc.total_amount_cents},
                  {"total_amount_text", export_yuan(doc.total_amount_cents)},
                  {"total_net_cents", doc.total_net_cents},
                  {"total_net_text", export_yuan(doc.total_net_cents)},
                  {"total_qty", qty_text(doc.total_qty)},
                  {"total_tax_cents", doc.total_tax_cents},
                  {"total_tax_text", export_yuan(doc.total_tax_cents)},
                  {"total_with_tax_cents", doc.total_with_tax_cents},
                  {"total_with_tax_text", export_yuan(doc.total_with_tax_cents)}};

    out.placeholders["doc_no"] = doc.doc_no;
    out.placeholders["doc_date"] = doc.doc_date;
    out.placeholders["partner"] = doc.customer;
    // The document's own warehouse even for a cost adjustment, whose header field shows the
    // per-line wording instead.
    out.placeholders["warehouse"] = doc_warehouse;
}

} // namespace mirvel
