// Reversal ("反审核") of an approved document. Nothing posted is changed or
// deleted: every ledger row the document posted gets a negated counter-row
// applied to its balance, the receivable or payable is voided, and order
// quantities that the document converted are given back. All of it is one
// write transaction; the first refusal leaves everything as it was.
//
// Counter-rows are typed "REVERSE" for a row typed with the kind code itself
// and "<type>_REVERSE" for the "_IN" / "_OUT" rows of transfers and counts;
// the cost check replays them by these names.
#include <sqlite3.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/db.h"
#include "core/error.h"
#include "documents/document_engine.h"
#include "documents/quantity.h"
#include "documents/stock_moves.h"
#include "documents/stock_totals.h"
#include "documents/valuation.h"

namespace mirvel {

namespace {

using Pair = std::pair<int64_t, int64_t>;  // (warehouse id, item id)

struct PostedRow {
    int64_t doc_line_id = 0, item_id = 0, qty = 0, amount_cents = 0, warehouse_id = 0;
    std::string biz_type;
};

int64_t negated(int64_t v) {
    int64_t r = 0;
    if (__builtin_sub_overflow(int64_t{0}, v, &r)) throw AppError("INVALID_INPUT", "金额超出允许范围");
    return r;
}

std::string reversal_type(const std::string& biz_type, const std::string& kind_code) {
    return biz_type == kind_code ? std::string("REVERSE") : biz_type + "_REVERSE";
}

std::vector<PostedRow> posted_rows(sqlite3* conn, int64_t doc_id, const std::string& kind_code) {
    // Earlier counter-rows carry other types and are not selected.
    auto s = Db::cached(conn,
                        "SELECT doc_line_id, item_id, qty, amount_cents, warehouse_id, biz_type FROM stock_ledger "
                        "WHERE doc_id = ? AND biz_type IN (?, ? || '_IN', ? || '_OUT') ORDER BY id;");
    s->bind(1, doc_id).bind(2, kind_code).bind(3, kind_code).bind(4, kind_code);
    std::vector<PostedRow> rows;
    while (s->step()) rows.push_back({s->i64(0), s->i64(1), s->i64(2), s->i64(3), s->i64(4), s->text(5)});
    return rows;
}

// Value that a cost adjustment added must still be in the balance.
void check_amounts(sqlite3* conn, const std::vector<PostedRow>& rows) {
    std::map<Pair, int64_t> added;
    for (const PostedRow& r : rows) {
        if (r.amount_cents >= 1) added[{r.warehouse_id, r.item_id}] = checked_add(added[{r.warehouse_id, r.item_id}], r.amount_cents);
    }
    for (const auto& [pair, sum] : added) {
        if (read_balance(conn, pair.first, pair.second).amount_cents < sum) {
            throw AppError("REVERSE_WOULD_NEGATIVE", "反审核会使结存金额为负，请先处理后续出库或成本调整");
        }
    }
}

// Stock the document brought in must still be there, whatever the
// negative-stock setting says.
void check_quantities(sqlite3* conn, const std::vector<PostedRow>& rows) {
    std::map<Pair, int64_t> brought_in;
    for (const PostedRow& r : rows) {
        if (r.qty >= 1) brought_in[{r.warehouse_id, r.item_id}] = checked_add(brought_in[{r.warehouse_id, r.item_id}], r.qty);
    }
    for (const auto& [pair, sum] : brought_in) {
        const int64_t on_hand = read_balance(conn, pair.first, pair.second).qty;
        if (on_hand >= sum) continue;
        std::string code, name;
        auto item = Db::cached(conn, "SELECT code, name FROM item WHERE id = ?;");
        item->bind(1, pair.second);
        if (item->step()) {
            code = item->text(0);
            name = item->text(1);
        }
        throw AppError("REVERSE_WOULD_NEGATIVE", "反审核会使结存数量为负：" + code + " " + name + " 当前结存 " +
                                                     qty_text(on_hand) + "，需撤回 " + qty_text(sum) +
                                                     "；请先处理后续出库");
    }
}

void void_entry(sqlite3* conn, int64_t doc_id) {
    int64_t entry_id = 0;
    {
        auto s = Db::cached(conn,
                            "SELECT id, settled_cents FROM ar_ap_entry WHERE doc_id = ? AND status <> 'VOIDED' "
                            "LIMIT 1;");
        s->bind(1, doc_id);
        if (!s->step()) return;
        if (s->i64(1) != 0) {
            throw AppError("ENTRY_SETTLED", "该单据已有核销记录，请先撤销核销再反审核");
        }
        entry_id = s->i64(0);
    }
    auto u = Db::cached(conn, "UPDATE ar_ap_entry SET status = 'VOIDED' WHERE id = ?;");
    u->bind(1, entry_id);
    u->run();
}

// Converted quantities go back to the order lines they came from; each
// order touched is then CONFIRMED again while some line has quantity left,
// unless it was closed.
void give_back_order_quantities(sqlite3* conn, int64_t doc_id) {
    std::vector<std::pair<int64_t, int64_t>> sources;  // (order line id, qty)
    {
        auto s = Db::cached(conn,
                            "SELECT source_order_line_id, qty FROM doc_line WHERE doc_id = ? AND "
                            "source_order_line_id > 0 ORDER BY line_no;");
        s->bind(1, doc_id);
        while (s->step()) sources.emplace_back(s->i64(0), s->i64(1));
    }
    std::vector<int64_t> orders;
    for (const auto& [order_line_id, qty] : sources) {
        {
            auto u = Db::cached(conn,
                                "UPDATE doc_line SET converted_qty = MAX(converted_qty - ?, 0) WHERE id = ?;");
            u->bind(1, qty).bind(2, order_line_id);
            u->run();
        }
        auto o = Db::cached(conn, "SELECT doc_id FROM doc_line WHERE id = ?;");
        o->bind(1, order_line_id);
        if (!o->step()) continue;
        const int64_t order_id = o->i64(0);
        bool seen = false;
        for (int64_t id : orders) seen = seen || id == order_id;
        if (!seen) orders.push_back(order_id);
    }
    for (int64_t order_id : orders) {
        std::string order_status;
        {
            auto h = Db::cached(conn, "SELECT order_status FROM doc_header WHERE id = ?;");
            h->bind(1, order_id);
            if (!h->step()) continue;
            order_status = h->text(0);
        }
        if (order_status == kOrderClosed) continue;
        bool open = false;
        {
            auto l = Db::cached(conn, "SELECT 1 FROM doc_line WHERE doc_id = ? AND converted_qty < qty LIMIT 1;");
            l->bind(1, order_id);
            open = l->step();
        }
        auto u = Db::cached(conn, "UPDATE doc_header SET order_status = ? WHERE id = ?;");
        u->bind(1, open ? kOrderConfirmed : kOrderConverted).bind(2, order_id);
        u->run();
    }
}

} // namespace

void DocumentEngine::reverse(int64_t doc_id, int64_t expected_version) {
    db_.write([&](sqlite3* conn) {
        std::string doc_type, status, doc_no;
        int64_t stored_version = 0;
        {
            auto h = Db::cached(conn, "SELECT doc_type, status, doc_no, version FROM doc_header WHERE id = ?;");
            h->bind(1, doc_id);
            if (!h->step()) throw AppError("NOT_FOUND", "单据不存在");
            doc_type = h->text(0);
            status = h->text(1);
            doc_no = h->text(2);
            stored_version = h->i64(3);
        }
        const DocTransition& step = transition_for(DocAction::reverse);
        ensure_doc_version(doc_id, stored_version, expected_version, step.action_name);
        require_transition(DocAction::reverse, status);
        const DocumentDefinition* kind = find_document_definition(doc_type);
        if (kind && kind->is_order) throw AppError("INVALID_STATUS", "订单不支持反审核，请使用关闭");

        void_entry(conn, doc_id);

        const std::vector<PostedRow> rows = posted_rows(conn, doc_id, doc_type);
        if (kind && kind->stock_kind == StockKind::cost_adjustment) check_amounts(conn, rows);
        check_quantities(conn, rows);
        const std::string now = now_text();
        for (const PostedRow& r : rows) {
            write_move(conn, reversal_type(r.biz_type, doc_type), doc_id, r.doc_line_id, r.warehouse_id, r.item_id,
                       now, negated(r.qty), negated(r.amount_cents));
        }
        add_reversal_stock_totals(conn, doc_id);

        {
            const bool guarded = expected_version >= 0;
            auto u = Db::cached(conn, guarded ? "UPDATE doc_header SET status = 'VOIDED', version = version + 1 "
                                                "WHERE id = ? AND version = ?;"
                                              : "UPDATE doc_header SET status = 'VOIDED', version = version + 1 "
                                                "WHERE id = ?;");
            u->bind(1, doc_id);
            if (guarded) u->bind(2, expected_version);
            u->run();
            if (sqlite3_changes(conn) == 0) {
                throw AppError("VERSION_CONFLICT", "单据已被他人修改，请刷新后重试");
            }
        }
        give_back_order_quantities(conn, doc_id);
        if (kind && kind->reverse_hook) kind->reverse_hook(conn, doc_id);
        audit_write(conn, step.action_name, "document", doc_id, doc_no, "");
    });
}

} // namespace mirvel
