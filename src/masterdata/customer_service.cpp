/*
 * Stores, lists and soft-deletes customers while keeping the credit limit on the partner row and
 * its copy on the customer row in step. Create and update write the customer row first and then
 * hand the limit to set_customer_credit_limit, which may need that row to make a partner from.
 * Reads ask for the partner first and fall back to the customer's own column. Functions taking a
 * sqlite3* work on the caller's connection, so they can take part in a write already under way.
 */
#include "masterdata/customer_service.h"

#include <utility>

#include "core/context.h"
#include "core/db.h"
#include "core/error.h"
#include "core/money.h"
#include "core/record_ops.h"
#include "masterdata/partner_archive.h"
#include "masterdata/partner_records.h"

namespace mirvel {

namespace {

// A missing row reads as 0. Merges are not followed here, so callers pass an id that
// find_partner_for_archive has already resolved.
int64_t partner_limit(sqlite3* conn, int64_t partner_id) {
    CachedStmt s = Db::cached(conn, "SELECT credit_limit_cents FROM partner WHERE id = ?;");
    s->bind(1, partner_id);
    return s->step() ? s->i64(0) : 0;
}

} // namespace

std::vector<gen::CustomerRow> CustomerService::list() const {
    std::vector<gen::CustomerRow> rows = generated_.list();
    // The generated list carries the customer rows' own limits; this second pass overwrites them
    // with one partner lookup per row, and a row without a partner keeps what it has.
    db_.read([&](sqlite3* conn) {
        for (gen::CustomerRow& row : rows) {
            if (row.id <= 0) continue;
            const int64_t partner = find_partner_for_archive(conn, PartnerSide::customer, row.id);
            if (partner > 0) row.credit_limit_cents = partner_limit(conn, partner);
        }
    });
    return rows;
}

int64_t CustomerService::credit_limit_cents(int64_t customer_id) const {
    int64_t limit = 0;
    db_.read([&](sqlite3* conn) { limit = customer_credit_limit_cents(conn, customer_id); });
    return limit;
}

int64_t customer_credit_limit_cents(sqlite3* conn, int64_t customer_id) {
    if (customer_id > 0) {
        const int64_t partner = find_partner_for_archive(conn, PartnerSide::customer, customer_id);
        // The partner's value is returned even when it is 0, so a limit of 0 there wins over a
        // different value on the customer row.
        if (partner > 0) return partner_limit(conn, partner);
    }
    CachedStmt s = Db::cached(conn, "SELECT credit_limit_cents FROM customer WHERE id = ? AND is_deleted = 0;");
    s->bind(1, customer_id);
    return s->step() ? s->i64(0) : 0;
}

void CustomerService::validate(const gen::CustomerRow& row) { gen::CustomerService::validate(row); }

gen::CustomerRow CustomerService::create(gen::CustomerRow row) {
    // Trimming comes before validation so that a code of blanks alone is judged as empty; nullptr
    // says there is no stored row yet.
    gen::CustomerService::trim_identifiers(row, nullptr);
    validate(row);
    if (row.credit_limit_cents > kMaxAmountCents) throw AppError("INVALID_INPUT", kAmountOutOfRange);
    db_.write([&](sqlite3* conn) {
        gen::CustomerService::check_texts(row, nullptr);
        ensure_unique_code(conn, "customer", "code", row.code, 0, "编码", nullptr);
        gen::CustomerDao(db_).insert(conn, row);
        // Runs after the insert because a customer without a partner gets one made from its row,
        // which must exist by then.
        set_customer_credit_limit(conn, row.id, row.credit_limit_cents);
        audit_write(conn, "create", "customer", row.id, row.code, "");
    });
    return row;
}

gen::CustomerRow CustomerService::update(int64_t id, gen::CustomerRow row, std::optional<int64_t> expected_version) {
    validate(row);
    row.id = id;
    db_.write([&](sqlite3* conn) {
        // Checked before anything is read or written for the save, so an outdated form is refused
        // without touching the row.
        ensure_version(conn, "customer", id, expected_version);
        // A limit past the bound passes only as the one that counts now.
        if (row.credit_limit_cents > kMaxAmountCents && row.credit_limit_cents != customer_credit_limit_cents(conn, id)) {
            throw AppError("INVALID_INPUT", kAmountOutOfRange);
        }
        const gen::CustomerDao dao(db_);
        const std::optional<gen::CustomerRow> stored = dao.find(conn, id);
        gen::CustomerService::trim_identifiers(row, stored ? &*stored : nullptr);
        validate(row);  // a code of blanks alone is empty once trimmed
        gen::CustomerService::check_texts(row, stored ? &*stored : nullptr);
        ensure_unique_code(conn, "customer", "code", row.code, id, "编码", stored ? &stored->code : nullptr);
        dao.update(conn, row);
        rename_partner_of_archive(conn, PartnerSide::customer, id, row.name);
        set_customer_credit_limit(conn, id, row.credit_limit_cents);
        audit_write(conn, "update", "customer", id, row.code, "");
        // Read after the last write to the row, so the caller gets the version its next update
        // must send as expected.
        row.version = row_version(conn, "customer", id);
    });
    return row;
}

void CustomerService::remove(int64_t id) {
    db_.write([&](sqlite3* conn) {
        // The code is fetched before the row is marked deleted, for use in the audit entry.
        const std::string code = stored_code(conn, "customer", id);
        gen::CustomerDao(db_).soft_delete(conn, id);
        retire_partner_of_archive(conn, PartnerSide::customer, id);
        audit_write(conn, "delete", "customer", id, code, "");
    });
}

void set_customer_credit_limit(sqlite3* conn, int64_t customer_id, int64_t limit_cents) {
    if (customer_id <= 0) throw AppError("INVALID_INPUT", "客户不能为空");
    int64_t partner = find_partner_for_archive(conn, PartnerSide::customer, customer_id);
    // Creation is tried only when no partner was found. If this gives 0 as well, the call throws
    // before either table has been updated.
    if (partner == 0) partner = ensure_partner_for_archive(conn, PartnerSide::customer, customer_id);
    if (partner == 0) throw AppError("NOT_FOUND", "客户不存在，无法写入信用额度");
    {
        CachedStmt p = Db::cached(conn, "UPDATE partner SET credit_limit_cents = ? WHERE id = ?;");
        p->bind(1, limit_cents).bind(2, partner);
        p->run();
    }
    // Only a changed mirror is written: a save that already stored the limit
    // must not count as a second change of the row.
    CachedStmt c = Db::cached(conn, "UPDATE customer SET credit_limit_cents = ? WHERE id = ? AND credit_limit_cents <> ?;");
    c->bind(1, limit_cents).bind(2, customer_id).bind(3, limit_cents);
    c->run();
}

int64_t repair_customer_credit_mirror(sqlite3* conn) {
    // The matches are gathered first and the query is closed before updating, so the loop does not
    // change rows that an open SELECT is still reading.
    std::vector<std::pair<int64_t, int64_t>> pairs;
    {
        Stmt s(conn,
               "SELECT c.id, c.credit_limit_cents FROM customer c JOIN partner p ON p.id = c.id AND p.is_customer = 1 "
               "WHERE c.is_deleted = 0 AND p.merged_into = 0 AND p.credit_limit_cents = 0 AND c.credit_limit_cents "
               "<> 0;");
        while (s.step()) pairs.emplace_back(s.i64(0), s.i64(1));
    }
    for (const auto& [customer_id, limit] : pairs) {
        Stmt u(conn, "UPDATE partner SET credit_limit_cents = ? WHERE id = ?;");
        // The customer id serves as the partner id because the query joined on p.id = c.id. With 0
        // on the partner and 50000 on the customer, the partner becomes 50000; a partner already
        // at 20000 is not selected.
        u.bind(1, limit).bind(2, customer_id);
        u.run();
    }
    return static_cast<int64_t>(pairs.size());
}

} // namespace mirvel
