/*
 * Lists receivable and payable entries and sums up what each partner has open. The entry list runs
 * through ArApCursor, which builds one filtered statement and yields a row per step;
 * FinanceService::entries drains it inside a single read transaction. The partner list starts from
 * partner_open_balance instead, folds aliased keys together, and then finds a name and an archive
 * key for each sum. The SQL here only reads.
 */
#include "documents/finance.h"

#include <algorithm>
#include <map>
#include <optional>

#include "core/db.h"
#include "core/money.h"
#include "core/sql_where.h"
#include "masterdata/partner_keys.h"

namespace mirvel {

ArApCursor::ArApCursor(sqlite3* conn, int direction, const std::string& partner_key, const std::string& status,
                       const RowWindow& window) {
    // Stays empty when no partner is asked for, which leaves the list open to every partner.
    std::vector<std::string> aliases;
    if (!partner_key.empty()) aliases = partner_key_aliases(conn, partner_key);

    // Direction is bound twice: 0 makes the first test true and so switches the filter off.
    SqlWhere where(" WHERE (? = 0 OR direction = ?)", {direction, direction});
    where.add_in("partner_key", aliases);
    where.add(" AND (CASE WHEN ? = '' THEN status <> 'VOIDED' ELSE status = ? END)", {status, status});

    stmt_ = std::make_unique<Stmt>(conn,
                                   "SELECT id, doc_id, doc_no, doc_type, direction, partner_id, partner_name, "
                                   "partner_key, biz_date, due_date, amount_cents, settled_cents, status "
                                   "FROM ar_ap_entry" +
                                       where.sql() + " ORDER BY biz_date DESC, id DESC" + window.sql() + ";");
    // The window's placeholders follow those of the conditions, so its binding starts at the
    // position where.bind_to returns.
    window.bind_to(*stmt_, where.bind_to(*stmt_));
}

// Defined here because Stmt is just forward-declared in the header, and unique_ptr needs the full
// type to delete it.
ArApCursor::~ArApCursor() = default;

bool ArApCursor::next(ArApRow& r) {
    Stmt& s = *stmt_;
    if (!s.step()) return false;
    r.id = s.i64(0);
    r.doc_id = s.i64(1);
    r.doc_no = s.text(2);
    r.doc_type = s.text(3);
    r.direction = static_cast<int>(s.i64(4));
    r.partner_id = s.i64(5);
    r.partner_name = s.text(6);
    r.partner_key = s.text(7);
    r.biz_date = s.text(8);
    r.due_date = s.text(9);
    r.amount_cents = s.i64(10);
    r.settled_cents = s.i64(11);
    // The sign carries through: 10000 less 4000 leaves 6000, and a return of -5000 with -2000
    // settled leaves -3000.
    r.outstanding_cents = r.amount_cents - r.settled_cents;
    r.status = s.text(12);
    return true;
}

std::vector<ArApRow> FinanceService::entries(int direction, const std::string& partner_key,
                                             const std::string& status, const RowWindow& window) const {
    std::vector<ArApRow> rows;
    db_.read([&](sqlite3* conn) {
        ArApCursor cursor(conn, direction, partner_key, status, window);
        ArApRow row;
        while (cursor.next(row)) rows.push_back(row);
    });
    return rows;
}

namespace {

// The live, active archive record a folded "P:" key stands for on this side.
std::string archive_key_of(sqlite3* conn, const std::string& dim, int direction) {
    if (dim.substr(0, 2) != "P:") return "";
    const std::optional<int64_t> partner = partner_key_number(dim);
    if (!partner) return "";
    // A receivable key's number is looked up directly as a customer id. A payable one goes through
    // the legacy map, where several suppliers may match and the lowest live id wins.
    Stmt s(conn, direction == 1
                     ? "SELECT id FROM customer WHERE id = ? AND is_deleted = 0 AND status = 1;"
                     : "SELECT s.id FROM partner_legacy_map m JOIN supplier s ON s.id = m.legacy_id "
                       "WHERE m.side = 'supplier' AND m.partner_id = ? AND s.is_deleted = 0 AND s.status = 1 "
                       "ORDER BY s.id LIMIT 1;");
    s.bind(1, *partner);
    if (!s.step()) return "";
    return std::string(direction == 1 ? "C:" : "S:") + std::to_string(s.i64(0));
}

} // namespace

std::vector<OpenPartner> FinanceService::open_partners(int direction) const {
    std::vector<OpenPartner> out;
    db_.read([&](sqlite3* conn) {
        std::map<std::string, int64_t> open;  // folded key -> open amount
        // The filter asks for an open entry, not for a nonzero balance, so a partner whose sale
        // and return cancel out can still be listed.
        Stmt s(conn,
               "SELECT b.partner_key, b.open_cents FROM partner_open_balance b WHERE b.direction = ?1 AND EXISTS "
               "(SELECT 1 FROM ar_ap_entry e WHERE e.partner_key = b.partner_key AND e.direction = ?1 "
               "AND e.status IN ('OPEN', 'PARTIAL'));");
        s.bind(1, int64_t{direction});
        while (s.step()) {
            // Keys that fold to the same partner share one slot, which starts at 0: 3000 and 2000
            // add up to 5000.
            int64_t& sum = open[partner_dimension_key(conn, s.text(0))];
            sum = read_sum(sum, s.i64(1));
        }
        for (const auto& [key, cents] : open) {
            OpenPartner p;
            p.partner_key = key;
            p.open_cents = cents;
            const PartnerLabel label = partner_label(conn, key, direction);
            p.name = label.name;
            p.code = label.code;
            if (p.name.empty()) {
                // MAX makes the choice repeatable when entries carry different names. If this
                // finds none either, the key itself is shown.
                Stmt named(conn, "SELECT MAX(partner_name) FROM ar_ap_entry WHERE partner_key = ? AND direction = ?;");
                named.bind(1, key).bind(2, int64_t{direction});
                if (named.step()) p.name = named.text(0);
            }
            if (p.name.empty()) p.name = key;
            p.archive_key = archive_key_of(conn, key, direction);
            out.push_back(std::move(p));
        }
    });
    // Partners with equal names keep the key order of the map, so the list does not shuffle
    // between calls.
    std::stable_sort(out.begin(), out.end(), [](const OpenPartner& a, const OpenPartner& b) { return a.name < b.name; });
    return out;
}

} // namespace mirvel
