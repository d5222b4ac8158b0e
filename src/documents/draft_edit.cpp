// Editing and deleting drafts. A draft keeps its id, number, kind and
// creation stamp through every edit; everything else, lines included, is
// replaced. Both operations run under the optimistic version check and are
// one write transaction each.
#include <sqlite3.h>

#include "core/context.h"
#include "core/db.h"
#include "core/error.h"
#include "core/text_rules.h"
#include "documents/document_engine.h"
#include "documents/validation.h"
#include "masterdata/partner_records.h"

namespace mirvel {

namespace {

[[noreturn]] void version_conflict() { throw AppError("VERSION_CONFLICT", "单据已被他人修改，请刷新后重试"); }

struct DraftHead {
    std::string status, doc_type, doc_no;
    int64_t version = 0;
};

DraftHead read_head(sqlite3* conn, int64_t doc_id) {
    auto s = Db::cached(conn, "SELECT status, doc_type, doc_no, version FROM doc_header WHERE id = ?;");
    s->bind(1, doc_id);
    if (!s->step()) throw AppError("NOT_FOUND", "单据不存在");
    return {s->text(0), s->text(1), s->text(2), s->i64(3)};
}

// The header's partner columns by the rule the header writer uses for new
// documents: customer kinds keep the customer in customer_id and its partner
// row (the customer id when it has none) in partner_id.
struct PartnerColumns {
    int64_t partner_id = 0, customer_id = 0;
};

PartnerColumns partner_columns(sqlite3* conn, const DocumentDefinition& kind, int64_t input_partner_id) {
    if (kind.partner_kind != PartnerKind::customer) return {input_partner_id, 0};
    const int64_t found = find_partner_for_archive(conn, PartnerSide::customer, input_partner_id);
    return {found > 0 ? found : input_partner_id, input_partner_id};
}

// A line the cost check made keeps its mark through an edit of the draft as
// long as its item, warehouse and amount stay as they were (a new reason or
// date changes nothing); a line whose amount was changed by hand counts as a
// hand-made adjustment. Each stored mark goes to at most one new line.
void keep_cost_check_marks(sqlite3* conn, int64_t doc_id, std::vector<DocLineInput>& lines) {
    struct Marked {
        int64_t item_id, warehouse_id, adjust_cents;
        bool taken = false;
    };
    std::vector<Marked> marked;
    auto s = Db::cached(conn,
                        "SELECT item_id, warehouse_id, adjust_cents FROM doc_line "
                        "WHERE doc_id = ? AND from_cost_check = 1 ORDER BY line_no;");
    s->bind(1, doc_id);
    while (s->step()) marked.push_back({s->i64(0), s->i64(1), s->i64(2)});
    for (DocLineInput& line : lines) {
        line.from_cost_check = false;
        for (Marked& m : marked) {
            if (!m.taken && m.item_id == line.item_id && m.warehouse_id == line.warehouse_id &&
                m.adjust_cents == line.adjust_cents) {
                m.taken = true;
                line.from_cost_check = true;
                break;
            }
        }
    }
}

} // namespace

void DocumentEngine::update_draft(int64_t doc_id, const DocInput& input) {
    const DocumentDefinition& kind = require_document_definition(input.doc_type);
    db_.write([&](sqlite3* conn) {
        const DraftHead head = read_head(conn, doc_id);
        const DocTransition& step = transition_for(DocAction::update_draft);
        require_transition(DocAction::update_draft, head.status);
        if (head.doc_type != input.doc_type) throw AppError("INVALID_INPUT", "不能修改单据类型");
        ensure_doc_version(doc_id, head.version, input.version, step.action_name);

        if (input.partner_id == 0) {
            // A typed partner name kept from before passes as it is.
            auto s = Db::cached(conn, "SELECT customer FROM doc_header WHERE id = ?;");
            s->bind(1, doc_id);
            const std::string stored = s->step() ? s->text(0) : std::string();
            check_changed_text(input.partner, &stored, kPartnerNameLabel, TextRule::name);
        }
        const ValidatedDoc doc = validate_document(conn, input, kind, false, false);
        const PartnerColumns partner = partner_columns(conn, kind, input.partner_id);
        {
            const bool guarded = input.version >= 0;
            auto u = Db::cached(conn, guarded ? "UPDATE doc_header SET doc_date = ?, warehouse_id = ?, "
                                                "target_warehouse_id = ?, partner_id = ?, customer_id = ?, "
                                                "customer = ?, biz_category = ?, salesperson_id = ?, "
                                                "salesperson_name = ?, total_qty = ?, total_amount_cents = ?, "
                                                "remark = ?, version = version + 1 WHERE id = ? AND version = ?;"
                                              : "UPDATE doc_header SET doc_date = ?, warehouse_id = ?, "
                                                "target_warehouse_id = ?, partner_id = ?, customer_id = ?, "
                                                "customer = ?, biz_category = ?, salesperson_id = ?, "
                                                "salesperson_name = ?, total_qty = ?, total_amount_cents = ?, "
                                                "remark = ?, version = version + 1 WHERE id = ?;");
            u->bind(1, doc.doc_date).bind(2, header_warehouse(input, kind)).bind(3, input.target_warehouse_id);
            u->bind(4, partner.partner_id).bind(5, partner.customer_id).bind(6, doc.partner_name);
            u->bind(7, doc.biz_category).bind(8, doc.salesperson_id).bind(9, doc.salesperson_name);
            u->bind(10, doc.total_qty).bind(11, doc.total_amount_cents).bind(12, input.remark).bind(13, doc_id);
            if (guarded) u->bind(14, input.version);
            u->run();
            if (sqlite3_changes(conn) == 0) version_conflict();
        }
        std::vector<DocLineInput> lines = input.lines;
        const bool adjustment = kind.stock_kind == StockKind::cost_adjustment;
        if (adjustment) keep_cost_check_marks(conn, doc_id, lines);
        {
            auto d = Db::cached(conn, "DELETE FROM doc_line WHERE doc_id = ?;");
            d->bind(1, doc_id);
            d->run();
        }
        insert_lines(conn, doc_id, lines, adjustment);
        audit_write(conn, step.action_name, "document", doc_id, head.doc_no, doc_detail(kind.code, doc));
    });
}

void DocumentEngine::delete_draft(int64_t doc_id, int64_t expected_version) {
    db_.write([&](sqlite3* conn) {
        const DraftHead head = read_head(conn, doc_id);
        const DocTransition& step = transition_for(DocAction::delete_draft);
        require_transition(DocAction::delete_draft, head.status);
        ensure_doc_version(doc_id, head.version, expected_version, step.action_name);
        {
            auto d = Db::cached(conn, "DELETE FROM doc_line WHERE doc_id = ?;");
            d->bind(1, doc_id);
            d->run();
        }
        {
            const bool guarded = expected_version >= 0;
            auto d = Db::cached(conn, guarded ? "DELETE FROM doc_header WHERE id = ? AND version = ?;"
                                              : "DELETE FROM doc_header WHERE id = ?;");
            d->bind(1, doc_id);
            if (guarded) d->bind(2, expected_version);
            d->run();
            if (guarded && sqlite3_changes(conn) == 0) version_conflict();
        }
        audit_write(conn, step.action_name, "document", doc_id, head.doc_no, "");
    });
}

} // namespace mirvel
