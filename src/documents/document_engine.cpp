/*
 * Saves and posts documents inside database transactions. A save looks up the kind, answers a
 * resent request id with the earlier document, validates, takes an id and a number, and writes
 * header and lines; save_draft then only adds an audit record, while save_and_approve_on goes on
 * to stock moves and the receivable or payable. approve rebuilds a DocInput from the stored draft
 * so that it can pass through the same validation and posting functions. A ValidatedDoc carries
 * the resolved date, names, totals and partner key between the steps. Lines must be written before
 * stock moves, because the line writer fills in the net amounts and produces the line ids.
 */
#include "documents/document_engine.h"

#include <sqlite3.h>

#include "core/context.h"
#include "core/db.h"
#include "core/error.h"
#include "core/ids.h"
#include "core/log.h"
#include "core/text_rules.h"
#include "documents/quantity.h"
#include "documents/request_ids.h"
#include "documents/stock_moves.h"
#include "documents/trade_totals.h"
#include "documents/valuation.h"

namespace mirvel {

namespace {

// Raised from two places: the early comparison in ensure_doc_version and the guarded UPDATE in
// approve that matched no row.
[[noreturn]] void version_conflict() { throw AppError("VERSION_CONFLICT", "单据已被他人修改，请刷新后重试"); }

// A request id names one save of one kind in one mode; an id used by
// anything else (another kind or mode, an order conversion, a settlement) is
// a client fault, not a resend.
bool same_save(const RequestUse& use, const DocumentDefinition& kind, bool draft) {
    // The last comparison ties the mode to the stored status: an id that saved a document still in
    // DRAFT matches a draft save and is refused for a save that posts at once.
    return use.kind == RequestUse::Kind::document && use.source_order_id == 0 && use.doc_type == kind.code &&
           (use.status == kStatusDraft) == draft;
}

bool is_adjustment(const DocumentDefinition& kind) { return kind.stock_kind == StockKind::cost_adjustment; }

// The lines with the rates validation resolved (the item's rate where a line
// has none), so the line writer need not read the items again.
std::vector<DocLineInput> with_resolved_rates(const std::vector<DocLineInput>& lines, const ValidatedDoc& doc) {
    // Works on a copy because the caller's input is const and the line writer later fills in
    // amounts. If validation gave no rate per line, the sizes differ and the lines keep their own
    // rates; insert_lines then looks up the negative ones.
    std::vector<DocLineInput> out = lines;
    if (doc.line_tax_rates.size() == out.size()) {
        for (size_t i = 0; i < out.size(); ++i) out[i].tax_rate_bp = doc.line_tax_rates[i];
    }
    return out;
}

} // namespace

DocumentEngine::DocumentEngine(Db& db, std::string credit_limit_mode)
    : db_(db), credit_limit_mode_(std::move(credit_limit_mode)) {}

// A cost adjustment names its warehouses line by line, so a header without one borrows that of the
// first line. Other lines may name other warehouses, so the header value does not speak for the
// whole document. With no lines it stays 0.
int64_t header_warehouse(const DocInput& input, const DocumentDefinition& kind) {
    if (is_adjustment(kind) && input.warehouse_id == 0 && !input.lines.empty()) return input.lines.front().warehouse_id;
    return input.warehouse_id;
}

// Writes the header for drafts and posted documents alike. Date, names, category and totals come
// from the validated result, not from the raw input, whose date may be empty. The caller chooses
// order status and version, and must already have allocated the number.
void insert_header(sqlite3* conn, int64_t doc_id, std::string_view doc_no, std::string_view kind_code,
                   PartnerKind partner_kind, const DocInput& input, int64_t warehouse_id, const ValidatedDoc& doc,
                   bool approved, std::string_view order_status, int64_t version) {
    const AuditStamp stamp = audit_stamp();
    int64_t partner_id = input.partner_id;
    int64_t customer_id = 0;
    if (partner_kind == PartnerKind::customer) {
        customer_id = input.partner_id;
        // The key validation made is "P:" + the customer's surviving partner
        // exactly when such a row exists.
        const int64_t found = input.partner_id > 0 ? partner_id_of_key(doc.partner_key) : 0;
        // For customer kinds the two id columns can differ: customer 7 with key "P:3" is stored as
        // customer_id 7 and partner_id 3. Without such a partner row both hold 7. approve relies
        // on customer_id to get the original id back.
        if (found > 0) partner_id = found;
    }
    auto s = Db::cached(conn,
                        "INSERT INTO doc_header (id, doc_no, doc_type, doc_date, warehouse_id, target_warehouse_id, "
                        "partner_id, customer_id, customer, biz_category, salesperson_id, salesperson_name, status, "
                        "order_status, total_qty, total_amount_cents, created_at, created_by, approved_at, "
                        "approved_by, request_id, remark, version) "
                        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?);");
    s->bind(1, doc_id).bind(2, doc_no).bind(3, kind_code).bind(4, doc.doc_date).bind(5, warehouse_id);
    // The customer column takes the partner name for supplier kinds as well; approve reads it back
    // as input.partner whatever the kind.
    s->bind(6, input.target_warehouse_id).bind(7, partner_id).bind(8, customer_id).bind(9, doc.partner_name);
    s->bind(10, doc.biz_category).bind(11, doc.salesperson_id).bind(12, doc.salesperson_name);
    s->bind(13, approved ? kStatusApproved : kStatusDraft).bind(14, order_status).bind(15, doc.total_qty);
    s->bind(16, doc.total_amount_cents).bind(17, stamp.at).bind(18, stamp.user);
    // A document born posted has one stamp for creation and approval, so the two times are equal.
    // A draft keeps both approval columns NULL until approve fills them.
    if (approved) {
        s->bind(19, stamp.at).bind(20, stamp.user);
    } else {
        s->bind_null(19).bind_null(20);
    }
    s->bind(21, input.request_id).bind(22, input.remark).bind(23, version);
    s->run();
}

// Stores the lines and also writes rate, net and tax back into the caller's vector, which the
// stock moves then read. The returned ids stand in the same order as the lines, so ids[i] belongs
// to lines[i]. An empty vector writes nothing and returns no ids.
std::vector<int64_t> insert_lines(sqlite3* conn, int64_t doc_id, std::vector<DocLineInput>& lines,
                                  bool cost_adjustment) {
    std::vector<int64_t> ids;
    ids.reserve(lines.size());
    int64_t line_no = 0;
    for (DocLineInput& line : lines) {
        int64_t amount = 0;
        int64_t warehouse_id = 0;
        int64_t adjust_cents = 0;
        std::string_view adjust_reason;
        if (cost_adjustment) {
            // A cost adjustment carries its value in adjust_cents alone, so tax and net are
            // cleared whatever the input held, and amount stays 0. Warehouse and reason are stored
            // only in this branch; ordinary lines get 0 and an empty text.
            line.tax_rate_bp = 0;
            line.net_cents = 0;
            line.tax_cents = 0;
            warehouse_id = line.warehouse_id;
            adjust_cents = line.adjust_cents;
            adjust_reason = line.adjust_reason;
        } else {
            int64_t rate = line.tax_rate_bp;
            // A negative rate stands for the item's own. Callers normally resolve it beforehand
            // through with_resolved_rates, so this query is a fallback; an item that is not found
            // counts as rate 0. A rate of exactly 0 is a real rate and is kept.
            if (rate < 0) {
                auto item = Db::cached(conn, "SELECT tax_rate_bp FROM item WHERE id = ?;");
                item->bind(1, line.item_id);
                rate = item->step() ? item->i64(0) : 0;
            }
            const LineAmounts a = line_amounts(line.qty, line.price_cents, rate, line.price_includes_tax);
            amount = a.amount_cents;
            // The rate actually used is written back, so the stored line no longer depends on the
            // item's rate and a later change to the item leaves it alone.
            line.tax_rate_bp = rate;
            line.net_cents = a.net_cents;
            line.tax_cents = a.tax_cents;
        }
        const int64_t id = next_id();
        auto s = Db::cached(conn,
                            "INSERT INTO doc_line (id, doc_id, line_no, item_id, qty, price_cents, amount_cents, "
                            "source_order_line_id, warehouse_id, adjust_cents, adjust_reason, tax_rate_bp, "
                            "price_includes_tax, net_cents, tax_cents, from_cost_check) "
                            "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?);");
        // Numbering starts at 1 and follows input order. approve reads the lines back by line_no,
        // so a draft is posted in the order it was entered.
        s->bind(1, id).bind(2, doc_id).bind(3, ++line_no).bind(4, line.item_id).bind(5, line.qty);
        s->bind(6, line.price_cents).bind(7, amount).bind(8, line.source_order_line_id).bind(9, warehouse_id);
        s->bind(10, adjust_cents).bind(11, adjust_reason).bind(12, line.tax_rate_bp);
        s->bind(13, int64_t{line.price_includes_tax ? 1 : 0}).bind(14, line.net_cents).bind(15, line.tax_cents);
        // The flag is stored only for cost adjustments; on a line of another kind it is dropped
        // without an error.
        s->bind(16, int64_t{cost_adjustment && line.from_cost_check ? 1 : 0});
        s->run();
        ids.push_back(id);
    }
    return ids;
}

// Books what the partner owes or is owed, at most one entry per call. Kinds with direction 0, such
// as orders, transfers and counts, return before anything is written. A sales return owing 11,300
// cents is booked with direction +1 and amount -11,300, so it lowers the receivable instead of
// opening a payable.
void create_ar_ap_entry(sqlite3* conn, const DocumentDefinition& kind, const DocInput& input, const ValidatedDoc& doc,
                        int64_t doc_id, std::string_view doc_no) {
    if (kind.ar_ap_direction == 0) return;
    // What the partner owes: with tax on top of tax-exclusive prices.
    const int64_t amount = kind.is_return ? -doc.total_owed_cents : doc.total_owed_cents;
    // Nothing to collect or pay: born settled, so it never shows as open.
    const char* status = amount == 0 ? "SETTLED" : "OPEN";
    const AuditStamp stamp = audit_stamp();
    auto s = Db::cached(conn,
                        "INSERT INTO ar_ap_entry (id, doc_id, doc_no, doc_type, direction, partner_id, partner_name, "
                        "partner_key, biz_date, due_date, amount_cents, settled_cents, status, created_at, "
                        "created_by) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 0, ?, ?, ?);");
    // partner_id is the customer or supplier archive id (0 for a partner
    // typed by name); the partner itself is named by partner_key.
    s->bind(1, next_id()).bind(2, doc_id).bind(3, doc_no).bind(4, kind.code).bind(5, int64_t{kind.ar_ap_direction});
    s->bind(6, input.partner_id).bind(7, doc.partner_name).bind(8, doc.partner_key).bind(9, doc.doc_date);
    // The due date is the document date itself, so the entry falls due on the day of the document.
    // settled_cents starts at the literal 0 in the statement.
    s->bind(10, doc.doc_date).bind(11, amount).bind(12, status).bind(13, stamp.at).bind(14, stamp.user);
    s->run();
}

// Builds the audit detail as JSON by hand, without escaping. That holds because the callers here
// pass the code from the kinds table, which contains no quotes or backslashes. The quantity is
// written as a string and the amount as a whole number of cents.
std::string doc_detail(std::string_view kind_code, const ValidatedDoc& doc) {
    std::string out = "{\"doc_type\":\"";
    out += kind_code;
    out += "\",\"qty\":\"";
    out += qty_text(doc.total_qty);
    out += "\",\"amount_cents\":";
    out += std::to_string(doc.total_amount_cents);
    out += '}';
    return out;
}

// Compares the version the client last read with the stored one. A negative expected version means
// none was given: the action goes ahead with a warning in the log, so such a client can act on a
// document changed since it was read.
void ensure_doc_version(int64_t doc_id, int64_t stored_version, int64_t expected_version, std::string_view action) {
    if (expected_version < 0) {
        log_message(LogLevel::WARN, "单据更新未带 version，按无版本校验放行: doc_id=" + std::to_string(doc_id) +
                                        " action=" + std::string(action));
        return;
    }
    if (expected_version != stored_version) version_conflict();
}

// Posts a document in one step on the caller's connection and opens no transaction itself. The
// caller must hold a write transaction and undo it if this throws, or header, lines and number
// could remain without their stock moves or ledger entry.
SavedDoc DocumentEngine::save_and_approve_on(sqlite3* conn, const DocInput& input, bool confirm_credit) const {
    const DocumentDefinition& kind = require_document_definition(input.doc_type);
    if (!input.request_id.empty()) {
        // The lookup comes before validation, so a resend gets its earlier id, number and version
        // back even if master data has changed in the meantime. Nothing is posted a second time.
        // Only an id not yet used goes through check_new_request_id.
        const RequestUse use = find_request_use(conn, input.request_id);
        if (use.found()) {
            if (!same_save(use, kind, false)) refuse_request_reuse(use);
            return {use.id, use.number, use.version};
        }
        check_new_request_id(input.request_id);
    } else {
        log_message(LogLevel::WARN, "保存单据未带 request_id（无幂等键）: doc_type=" + kind.code);
    }
    // The typed name matters only when no partner id is given, so it is checked only then.
    if (input.partner_id == 0) check_text(input.partner, kPartnerNameLabel, TextRule::name);

    const ValidatedDoc doc = validate_document(conn, input, kind, true, true);
    // The id is drawn ahead of the insert because the credit check takes it as an argument. The
    // number comes after both checks and uses doc.doc_date, since the input date may be empty for
    // today.
    const int64_t id = next_id();
    enforce_credit_limit(conn, kind, input, doc, id, confirm_credit, credit_limit_mode_);
    const std::string doc_no = allocate_doc_no(conn, kind.prefix, doc.doc_date);
    // Born posted: version 1 at once.
    insert_header(conn, id, doc_no, kind.code, kind.partner_kind, input, header_warehouse(input, kind), doc, true,
                  kind.is_order ? kOrderConfirmed : "", 1);
    // From here on the local copy is used, not input.lines: insert_lines fills its net and tax
    // amounts, and a cost hook on the net basis would read 0 from the raw input.
    std::vector<DocLineInput> lines = with_resolved_rates(input.lines, doc);
    const std::vector<int64_t> line_ids = insert_lines(conn, id, lines, is_adjustment(kind));
    if (kind.moves_stock) {
        // The moves get the input's own warehouse, not the one header_warehouse may have borrowed
        // from the first line, because cost-adjustment lines carry their own.
        apply_stock_moves(conn, kind, id, input.warehouse_id, input.target_warehouse_id, doc.biz_time, lines, line_ids);
    }
    add_trade_totals(conn, id);
    if (kind.post_hook) kind.post_hook(conn, id);
    create_ar_ap_entry(conn, kind, input, doc, id, doc_no);
    audit_write(conn, transition_for(DocAction::approve).action_name, "document", id, doc_no,
                doc_detail(kind.code, doc));
    return {id, doc_no, 1};
}

SavedDoc DocumentEngine::save_and_approve(const DocInput& input, bool confirm_credit) {
    // Refuses an unknown kind before a write is queued; save_and_approve_on looks the kind up
    // again for its own use.
    require_document_definition(input.doc_type);
    SavedDoc saved;
    // Postings that arrive together share one commit, each in its own savepoint.
    db_.write_grouped([&](sqlite3* conn) { saved = save_and_approve_on(conn, input, confirm_credit); });
    return saved;
}

// Stores a document without posting it: no credit check, stock move or ledger entry takes place,
// and both validation flags are false where the posting paths pass true. The document number is
// nevertheless allocated now and kept through approval.
SavedDoc DocumentEngine::save_draft(const DocInput& input) {
    const DocumentDefinition& kind = require_document_definition(input.doc_type);
    SavedDoc saved;
    db_.write([&](sqlite3* conn) {
        if (!input.request_id.empty()) {
            const RequestUse use = find_request_use(conn, input.request_id);
            if (use.found()) {
                if (!same_save(use, kind, true)) refuse_request_reuse(use);
                saved = {use.id, use.number, use.version};
                return;
            }
            check_new_request_id(input.request_id);
        } else {
            log_message(LogLevel::WARN, "保存草稿未带 request_id（无幂等键）: doc_type=" + kind.code);
        }
        if (input.partner_id == 0) check_text(input.partner, kPartnerNameLabel, TextRule::name);
        const ValidatedDoc doc = validate_document(conn, input, kind, false, false);
        const int64_t id = next_id();
        const std::string doc_no = allocate_doc_no(conn, kind.prefix, doc.doc_date);
        // A draft starts at version 0 with an empty order status, even for an order. Approval
        // raises it to 1, the version a document saved and approved in one step has from the
        // start.
        insert_header(conn, id, doc_no, kind.code, kind.partner_kind, input, header_warehouse(input, kind), doc, false,
                      "", 0);
        std::vector<DocLineInput> lines = with_resolved_rates(input.lines, doc);
        insert_lines(conn, id, lines, is_adjustment(kind));
        audit_write(conn, "save_draft", "document", id, doc_no, doc_detail(kind.code, doc));
        saved = {id, doc_no, 0};
    });
    return saved;
}

// Posts a stored draft. Header and lines are read back into a DocInput, checked against version
// and status, validated again, and then posted under the id and number the draft already has. All
// of it runs in one grouped write, so a refusal at any step must leave the draft as it was.
void DocumentEngine::approve(int64_t doc_id, bool confirm_credit, int64_t expected_version) {
    db_.write_grouped([&](sqlite3* conn) {
        DocInput input;
        std::string status, doc_no;
        int64_t stored_version = 0, stored_partner_id = 0, stored_customer_id = 0;
        {
            auto h = Db::cached(conn,
                                "SELECT doc_type, status, warehouse_id, doc_date, customer, partner_id, doc_no, "
                                "target_warehouse_id, customer_id, biz_category, salesperson_id, version "
                                "FROM doc_header WHERE id = ?;");
            h->bind(1, doc_id);
            if (!h->step()) throw AppError("NOT_FOUND", "单据不存在");
            input.doc_type = h->text(0);
            status = h->text(1);
            input.warehouse_id = h->i64(2);
            input.doc_date = h->text(3);
            input.partner = h->text(4);
            stored_partner_id = h->i64(5);
            doc_no = h->text(6);
            input.target_warehouse_id = h->i64(7);
            stored_customer_id = h->i64(8);
            input.biz_category = h->text(9);
            input.salesperson_id = h->i64(10);
            stored_version = h->i64(11);
        }
        const DocTransition& step = transition_for(DocAction::approve);
        // The version is compared before the status, so a client with an old copy is told to
        // refresh. If it read version 0 and someone else has approved the draft, the stored
        // version is 1 and it gets VERSION_CONFLICT; without a version it would get
        // INVALID_STATUS.
        ensure_doc_version(doc_id, stored_version, expected_version, step.action_name);
        require_transition(DocAction::approve, status);
        const DocumentDefinition& kind = require_document_definition(input.doc_type);
        // For customer kinds the partner_id column may hold the surviving partner instead of the
        // customer, so the id that validation expects must come from customer_id.
        input.partner_id = kind.partner_kind == PartnerKind::customer ? stored_customer_id : stored_partner_id;

        std::vector<int64_t> line_ids;
        {
            auto l = Db::cached(conn,
                                "SELECT id, item_id, qty, price_cents, warehouse_id, adjust_cents, adjust_reason, "
                                "tax_rate_bp, price_includes_tax, net_cents, tax_cents, from_cost_check "
                                "FROM doc_line WHERE doc_id = ? ORDER BY line_no;");
            l->bind(1, doc_id);
            while (l->step()) {
                DocLineInput line;
                // Ids and lines are pushed in the same pass, which keeps line_ids[i] matched to
                // input.lines[i] for the stock moves.
                line_ids.push_back(l->i64(0));
                line.item_id = l->i64(1);
                line.qty = l->i64(2);
                line.price_cents = l->i64(3);
                line.warehouse_id = l->i64(4);
                line.adjust_cents = l->i64(5);
                line.adjust_reason = l->text(6);
                // Rate, net and tax are taken as insert_lines stored them with the draft; they are
                // not worked out again here, and the net basis of a cost hook depends on them
                // being loaded.
                line.tax_rate_bp = l->i64(7);
                line.price_includes_tax = l->i64(8) != 0;
                line.net_cents = l->i64(9);
                line.tax_cents = l->i64(10);
                line.from_cost_check = l->i64(11) != 0;
                input.lines.push_back(std::move(line));
            }
        }

        // The draft meets today's master data; its stock moves are stamped
        // with the time of this approval.
        const ValidatedDoc doc = validate_document(conn, input, kind, true, true);
        enforce_credit_limit(conn, kind, input, doc, doc_id, confirm_credit, credit_limit_mode_);
        if (kind.moves_stock) {
            apply_stock_moves(conn, kind, doc_id, input.warehouse_id, input.target_warehouse_id, doc.biz_time,
                              input.lines, line_ids);
        }
        const AuditStamp stamp = audit_stamp();
        {
            // With an expected version the UPDATE tests it once more in its WHERE clause, so a row
            // that no longer has it is not overwritten. The totals and salesperson are rewritten
            // because validation has just worked them out afresh.
            auto u = expected_version >= 0
                         ? Db::cached(conn,
                                      "UPDATE doc_header SET status = 'APPROVED', total_qty = ?, total_amount_cents = ?, "
                                      "salesperson_id = ?, salesperson_name = ?, approved_at = ?, approved_by = ?, "
                                      "version = version + 1 WHERE id = ? AND version = ?;")
                         : Db::cached(conn,
                                      "UPDATE doc_header SET status = 'APPROVED', total_qty = ?, total_amount_cents = ?, "
                                      "salesperson_id = ?, salesperson_name = ?, approved_at = ?, approved_by = ?, "
                                      "version = version + 1 WHERE id = ?;");
            u->bind(1, doc.total_qty).bind(2, doc.total_amount_cents).bind(3, doc.salesperson_id);
            u->bind(4, doc.salesperson_name).bind(5, stamp.at).bind(6, stamp.user).bind(7, doc_id);
            // The eighth placeholder exists only in the statement with the version test, so this
            // condition must match the one that chose the statement.
            if (expected_version >= 0) u->bind(8, expected_version);
            u->run();
            // sqlite3_changes reports on the latest write of the connection, so this must directly
            // follow the UPDATE; another write in between would replace the count.
            if (sqlite3_changes(conn) == 0) version_conflict();
        }
        // Approving an order confirms it, which is the state a directly approved order is inserted
        // with. This second UPDATE leaves version alone, so one approval raises it by exactly one.
        if (kind.is_order) {
            auto o = Db::cached(conn, "UPDATE doc_header SET order_status = 'CONFIRMED' WHERE id = ?;");
            o->bind(1, doc_id);
            o->run();
        }
        if (kind.post_hook) kind.post_hook(conn, doc_id);
        // input.partner_id is now the customer or supplier id restored above, so the entry gets
        // the same kind of id as one made by a direct save.
        create_ar_ap_entry(conn, kind, input, doc, doc_id, doc_no);
        audit_write(conn, step.action_name, "document", doc_id, doc_no, doc_detail(kind.code, doc));
    });
}

} // namespace mirvel
