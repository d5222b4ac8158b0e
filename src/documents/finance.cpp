#include "documents/finance.h"

#include "core/db.h"
#include "core/sql_where.h"
#include "masterdata/partner_keys.h"

namespace mirvel {

ArApCursor::ArApCursor(sqlite3* conn, int direction, const std::string& partner_key, const std::string& status,
                       const RowWindow& window) {
    std::vector<std::string> aliases;
    if (!partner_key.empty()) aliases = partner_key_aliases(conn, partner_key);

    SqlWhere where(" WHERE (? = 0 OR direction = ?)", {direction, direction});
    where.add_in("partner_key", aliases);
    where.add(" AND (CASE WHEN ? = '' THEN status <> 'VOIDED' ELSE status = ? END)", {status, status});

    stmt_ = std::make_unique<Stmt>(conn,
                                   "SELECT id, doc_id, doc_no, doc_type, direction, partner_id, partner_name, "
                                   "partner_key, biz_date, due_date, amount_cents, settled_cents, status "
                                   "FROM ar_ap_entry" +
                                       where.sql() + " ORDER BY biz_date DESC, id DESC" + window.sql() + ";");
    window.bind_to(*stmt_, where.bind_to(*stmt_));
}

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

} // namespace mirvel
