// Orders ("下推" and closing). An approved order posts nothing itself; each
// conversion creates one posted document of the order kind's convert_to
// kind for part or all of the order's remaining quantities and adds them to
// the order lines' converted_qty. Order states (status APPROVED):
//   CONFIRMED --convert, quantity left--> CONFIRMED
//   CONFIRMED --convert, nothing left---> CONVERTED
//   CONFIRMED --close-------------------> CLOSED (closing again changes nothing)
// Reversing a converted document gives quantities back (reversal.cpp).
// Converting and closing leave the order's version alone. A conversion's
// request id is stored on the document it makes (request_ids.h).
#include <sqlite3.h>

#include <set>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/db.h"
#include "core/error.h"
#include "core/ids.h"
#include "documents/document_engine.h"
#include "documents/quantity.h"
#include "documents/request_ids.h"
#include "documents/stock_moves.h"
#include "documents/trade_totals.h"
#include "documents/valuation.h"

namespace mirvel {

namespace {

// Neither helper returns, so a check that calls one needs no else branch: convert_order
// dereferences the line it found straight after its null test.
[[noreturn]] void invalid(const std::string& message) { throw AppError("INVALID_INPUT", message); }
[[noreturn]] void bad_status(const std::string& message) { throw AppError("INVALID_STATUS", message); }

// The parts of an order's header that a conversion copies or checks. customer holds the partner's
// name whichever of customer_id and partner_id applies; status is the document's approval state,
// and order_status tracks conversion and closing.
struct OrderHead {
    std::string doc_type, status, order_status, doc_no, customer, remark;
    int64_t warehouse_id = 0, customer_id = 0, partner_id = 0, salesperson_id = 0;
};

// Quantities are in units of 0.0001, so qty 50000 with converted_qty 20000 leaves 30000, or 3,
// still to convert. The tax fields belong to price_cents and have to be carried along with it.
struct OrderLine {
    int64_t id = 0, item_id = 0, qty = 0, price_cents = 0, converted_qty = 0;
    int64_t tax_rate_bp = -1;
    bool price_includes_tax = false;
};

// Reads any document by id and judges neither its kind nor its state; callers do that through
// order_kind and their own status checks. A resend also uses it to report the order's present
// state.
OrderHead read_order(sqlite3* conn, int64_t order_id) {
    auto s = Db::cached(conn,
                        "SELECT doc_type, status, order_status, doc_no, warehouse_id, customer_id, partner_id, "
                        "customer, salesperson_id, remark FROM doc_header WHERE id = ?;");
    s->bind(1, order_id);
    if (!s->step()) throw AppError("NOT_FOUND", "订单不存在");
    OrderHead h;
    h.doc_type = s->text(0);
    h.status = s->text(1);
    h.order_status = s->text(2);
    h.doc_no = s->text(3);
    h.warehouse_id = s->i64(4);
    h.customer_id = s->i64(5);
    h.partner_id = s->i64(6);
    h.customer = s->text(7);
    h.salesperson_id = s->i64(8);
    h.remark = s->text(9);
    return h;
}

// An order without lines gives an empty vector, and every requested line id is then refused as
// unknown.
std::vector<OrderLine> read_order_lines(sqlite3* conn, int64_t order_id) {
    auto s = Db::cached(conn,
                        "SELECT id, item_id, qty, price_cents, converted_qty, tax_rate_bp, price_includes_tax "
                        "FROM doc_line WHERE doc_id = ? ORDER BY line_no;");
    s->bind(1, order_id);
    std::vector<OrderLine> lines;
    while (s->step()) {
        // The fields are filled by position, so the SELECT list must keep the order in which
        // OrderLine declares them. Most are int64_t, and a swap of two of those would still
        // compile.
        lines.push_back({s->i64(0), s->i64(1), s->i64(2), s->i64(3), s->i64(4), s->i64(5), s->i64(6) != 0});
    }
    return lines;
}

// Searches the lines of one order only, so a line id of another order gives null. The pointer
// refers into the vector, which must outlive it and stay unchanged meanwhile.
const OrderLine* find_line(const std::vector<OrderLine>& lines, int64_t id) {
    for (const OrderLine& l : lines) {
        if (l.id == id) return &l;
    }
    return nullptr;
}

// The order's kind; refuses anything that is not an order.
const DocumentDefinition& order_kind(const std::string& doc_type) {
    const DocumentDefinition* kind = find_document_definition(doc_type);
    // A type with no definition gets the same refusal as a known type that is not an order.
    if (!kind || !kind->is_order) invalid("该单据不是订单");
    return *kind;
}

} // namespace

// Everything from the request id lookup to the audit row runs in one write callback. The checks
// come first, then the new document with its stock and ledger effects, and last the order's
// quantities and state, which the final query derives from the updated lines.
OrderConversion DocumentEngine::convert_order(int64_t order_id, const OrderConvertInput& input) {
    // Tested before the request id is looked up, so even a resend must carry lines.
    if (input.lines.empty()) invalid("请选择要下推的订单行");
    OrderConversion result;
    db_.write([&](sqlite3* conn) {
        // A resend answers what the first request made, whatever the order's
        // state is now (it may since have been fully converted or closed).
        const RequestUse use = find_request_use(conn, input.request_id);
        if (use.found()) {
            // A resend has to match what was made and the order it was made from. The lines and
            // quantities of the two requests are not compared here.
            if (use.kind != RequestUse::Kind::document || use.source_order_id != order_id) refuse_request_reuse(use);
            // The id and number are the first conversion's, but the state is read now: if that one
            // left the order CONFIRMED and a later one used it up, the resend answers CONVERTED.
            result = {use.id, use.number, read_order(conn, order_id).order_status};
            return;
        }
        check_new_request_id(input.request_id);
        const OrderHead order = read_order(conn, order_id);
        const DocumentDefinition& kind = order_kind(order.doc_type);
        if (kind.convert_to.empty()) invalid("该订单未配置下推目标");
        // Approval is tested before the order state, and the closed and converted states before
        // the general test, so each gets its own message. The last test catches any other value,
        // an empty one included.
        if (order.status != kStatusApproved) bad_status("只有已确认的订单可以下推");
        if (order.order_status == kOrderClosed) bad_status("订单已关闭，不能再下推");
        if (order.order_status == kOrderConverted) bad_status("订单已全部下推");
        if (order.order_status != kOrderConfirmed) bad_status("请先确认订单");

        const std::vector<OrderLine> order_lines = read_order_lines(conn, order_id);
        const DocumentDefinition* target = find_document_definition(kind.convert_to);
        if (!target) throw AppError("UNKNOWN_DOC_TYPE", "下推目标单据定义缺失: " + kind.convert_to);

        DocInput doc_in;
        doc_in.doc_type = target->code;
        // A warehouse id below 1 means none was chosen, and the order's own is used.
        doc_in.warehouse_id = input.warehouse_id < 1 ? order.warehouse_id : input.warehouse_id;
        doc_in.doc_date = input.doc_date;
        doc_in.partner_id = kind.partner_kind == PartnerKind::customer ? order.customer_id : order.partner_id;
        doc_in.partner = order.customer;
        doc_in.salesperson_id = order.salesperson_id;
        doc_in.remark = order.remark;
        doc_in.request_id = input.request_id;

        // remaining is worked out from quantities read before any update, so a repeated line would
        // pass twice: two requests for 6 against 10 left would convert 12. The set refuses the
        // second.
        std::set<int64_t> seen;
        int64_t qty_sum = 0;
        for (const OrderConvertLine& in : input.lines) {
            const OrderLine* src = find_line(order_lines, in.order_line_id);
            if (!src) invalid("订单行不存在：" + std::to_string(in.order_line_id));
            if (in.qty < 1) invalid("下推数量必须大于 0");
            if (!seen.insert(src->id).second) invalid("同一订单行不能重复提交");
            // With qty 100000 and converted_qty 40000, 60000 is left. A request for 60000 passes
            // and completes the line; 60001 is refused as 6.0001 > 6.
            const int64_t remaining = src->qty - src->converted_qty;
            if (in.qty > remaining) {
                throw AppError("ORDER_QTY_EXCEEDED",
                               "下推数量超过订单剩余数量：" + qty_text(in.qty) + " > " + qty_text(remaining));
            }
            DocLineInput line;
            line.item_id = src->item_id;
            line.qty = in.qty;
            // Only a negative price means "use the order's"; zero is kept as a real price.
            line.price_cents = in.price_cents < 0 ? src->price_cents : in.price_cents;
            line.source_order_line_id = src->id;
            // The order's tax terms travel with its prices: a price agreed
            // with tax included must not be taxed again on the issue.
            line.tax_rate_bp = src->tax_rate_bp;
            line.price_includes_tax = src->price_includes_tax;
            doc_in.lines.push_back(std::move(line));
            // The sum runs across all items and serves only the audit detail.
            qty_sum = checked_add(qty_sum, in.qty);
        }

        // Approval form; a conversion is not held to the credit limit.
        const ValidatedDoc doc = validate_document(conn, doc_in, *target, true, true);
        // The id and number are drawn after validation, so a document it refuses uses up neither.
        const int64_t id = next_id();
        const std::string doc_no = allocate_doc_no(conn, target->prefix, doc.doc_date);
        insert_header(conn, id, doc_no, target->code, target->partner_kind, doc_in, header_warehouse(doc_in, *target),
                      doc, true, "", 0);
        std::vector<DocLineInput> lines = doc_in.lines;
        const std::vector<int64_t> line_ids = insert_lines(conn, id, lines, false);
        // Stock moves need the line ids, so they follow insert_lines. A target that moves no stock
        // still gets its header, lines, totals and the call for a ledger entry.
        if (target->moves_stock) {
            apply_stock_moves(conn, *target, id, doc_in.warehouse_id, 0, doc.biz_time, lines, line_ids);
        }
        add_trade_totals(conn, id);
        create_ar_ap_entry(conn, *target, doc_in, doc, id, doc_no);

        // The UPDATE adds to the stored value and tests no limit itself. It relies on the loop
        // above, which has shown that each id belongs to this order, appears once and has enough
        // left.
        for (const OrderConvertLine& in : input.lines) {
            auto u = Db::cached(conn, "UPDATE doc_line SET converted_qty = converted_qty + ? WHERE id = ?;");
            u->bind(1, in.qty).bind(2, in.order_line_id);
            u->run();
        }
        // Looks at every line of the order, not just those in the request, and must run after the
        // updates. With lines of 5 and 3, converting the 5 leaves the order CONFIRMED; converting
        // the 3 as well makes it CONVERTED.
        bool open = false;
        {
            auto l = Db::cached(conn, "SELECT 1 FROM doc_line WHERE doc_id = ? AND converted_qty < qty LIMIT 1;");
            l->bind(1, order_id);
            open = l->step();
        }
        const std::string order_status(open ? kOrderConfirmed : kOrderConverted);
        {
            auto u = Db::cached(conn, "UPDATE doc_header SET order_status = ? WHERE id = ?;");
            u->bind(1, order_status).bind(2, order_id);
            u->run();
        }
        // The audit row is filed under the order and names the new document in its detail. qty is
        // written as decimal text, so a sum of 12500 appears as 1.25.
        const std::string detail = "{\"out_doc_id\":" + std::to_string(id) + ",\"out_doc_no\":\"" + doc_no +
                                   "\",\"qty\":\"" + qty_text(qty_sum) + "\"}";
        audit_write(conn, "convert_order", "document", order_id, order.doc_no, detail);
        result = {id, doc_no, order_status};
    });
    return result;
}

// Closing changes only order_status, which convert_order then refuses; the lines keep their
// converted quantities and documents already made are not touched.
void DocumentEngine::close_order(int64_t order_id) {
    db_.write([&](sqlite3* conn) {
        const OrderHead order = read_order(conn, order_id);
        // Called for its refusal alone; the definition it returns is not needed.
        order_kind(order.doc_type);
        if (order.status != kStatusApproved) bad_status("只有已确认的订单可以关闭");
        // Returning before the UPDATE keeps a repeated close from writing a second audit row.
        if (order.order_status == kOrderClosed) return;
        if (order.order_status == kOrderConverted) bad_status("订单已全部转出，无需关闭");
        auto u = Db::cached(conn, "UPDATE doc_header SET order_status = 'CLOSED' WHERE id = ?;");
        u->bind(1, order_id);
        u->run();
        audit_write(conn, "close_order", "document", order_id, order.doc_no, "");
    });
}

} // namespace mirvel
