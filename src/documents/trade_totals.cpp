/*
 * Adds one approved sales or purchase document to a set of daily totals, grouped in different
 * ways. The work is done by a list of SQL upserts run one after another for the same document id;
 * each joins the header to its lines and each line to its ledger row, then inserts a new total or
 * adds to the existing one. No statement reads a table that another one writes, so their order is
 * free, but the lines and ledger rows must exist before the first runs. The figures are
 * increments, so a document passed twice is counted twice.
 */
#include "documents/trade_totals.h"

#include <sqlite3.h>

#include "core/db.h"

namespace mirvel {

namespace {

// One statement per table: the document's figures summed as the tables sum
// them (every line with its movement; the item table per item).
constexpr const char* kAddStatements[] = {
    "INSERT INTO trade_day_total SELECT h.doc_date, h.doc_type, 1, COUNT(l.id), COALESCE(SUM(l.qty), 0), "
    "COALESCE(SUM(l.amount_cents), 0), COALESCE(SUM(s.amount_cents), 0) FROM doc_header h LEFT JOIN "
    "doc_line l ON l.doc_id = h.id LEFT JOIN stock_ledger s ON s.doc_id = h.id AND s.doc_line_id = l.id "
    "AND s.biz_type = h.doc_type WHERE h.id = ?1 AND h.status = 'APPROVED' AND h.doc_type IN ('SAL_OUT', "
    "'SAL_RET', 'PUR_IN', 'PUR_RET') GROUP BY h.id ON CONFLICT DO UPDATE SET doc_count = doc_count + "
    "excluded.doc_count, line_count = line_count + excluded.line_count, qty = qty + excluded.qty, "
    "amount_cents = amount_cents + excluded.amount_cents, ledger_cents = ledger_cents + "
    "excluded.ledger_cents;",
    "INSERT INTO trade_customer_day_total SELECT h.customer_id, h.customer, h.doc_date, h.doc_type, 1, "
    "COUNT(l.id), COALESCE(SUM(l.qty), 0), COALESCE(SUM(l.amount_cents), 0), "
    "COALESCE(SUM(s.amount_cents), 0) FROM doc_header h LEFT JOIN doc_line l ON l.doc_id = h.id LEFT JOIN "
    "stock_ledger s ON s.doc_id = h.id AND s.doc_line_id = l.id AND s.biz_type = h.doc_type WHERE h.id = "
    "?1 AND h.status = 'APPROVED' AND h.doc_type IN ('SAL_OUT', 'SAL_RET') GROUP BY h.id ON CONFLICT DO "
    "UPDATE SET doc_count = doc_count + excluded.doc_count, line_count = line_count + "
    "excluded.line_count, qty = qty + excluded.qty, amount_cents = amount_cents + excluded.amount_cents, "
    "ledger_cents = ledger_cents + excluded.ledger_cents;",
    "INSERT INTO trade_supplier_day_total SELECT h.partner_id, h.customer, h.doc_date, h.doc_type, 1, "
    "COUNT(l.id), COALESCE(SUM(l.qty), 0), COALESCE(SUM(l.amount_cents), 0), "
    "COALESCE(SUM(s.amount_cents), 0) FROM doc_header h LEFT JOIN doc_line l ON l.doc_id = h.id LEFT JOIN "
    "stock_ledger s ON s.doc_id = h.id AND s.doc_line_id = l.id AND s.biz_type = h.doc_type WHERE h.id = "
    "?1 AND h.status = 'APPROVED' AND h.doc_type IN ('PUR_IN', 'PUR_RET') GROUP BY h.id ON CONFLICT DO "
    "UPDATE SET doc_count = doc_count + excluded.doc_count, line_count = line_count + "
    "excluded.line_count, qty = qty + excluded.qty, amount_cents = amount_cents + excluded.amount_cents, "
    "ledger_cents = ledger_cents + excluded.ledger_cents;",
    "INSERT INTO trade_item_day_total SELECT l.item_id, h.doc_date, h.doc_type, COUNT(l.id), "
    "COALESCE(SUM(l.qty), 0), COALESCE(SUM(l.amount_cents), 0), COALESCE(SUM(s.amount_cents), 0) FROM "
    "doc_header h JOIN doc_line l ON l.doc_id = h.id LEFT JOIN stock_ledger s ON s.doc_id = h.id AND "
    "s.doc_line_id = l.id AND s.biz_type = h.doc_type WHERE h.id = ?1 AND h.status = 'APPROVED' AND "
    "h.doc_type IN ('SAL_OUT', 'SAL_RET', 'PUR_IN', 'PUR_RET') GROUP BY l.item_id ON CONFLICT DO UPDATE "
    "SET line_count = line_count + excluded.line_count, qty = qty + excluded.qty, amount_cents = "
    "amount_cents + excluded.amount_cents, ledger_cents = ledger_cents + excluded.ledger_cents;",
    "INSERT INTO trade_warehouse_day_total SELECT h.warehouse_id, h.doc_date, h.doc_type, 1, COUNT(l.id), "
    "COALESCE(SUM(l.qty), 0), COALESCE(SUM(l.amount_cents), 0), COALESCE(SUM(s.amount_cents), 0) FROM "
    "doc_header h LEFT JOIN doc_line l ON l.doc_id = h.id LEFT JOIN stock_ledger s ON s.doc_id = h.id AND "
    "s.doc_line_id = l.id AND s.biz_type = h.doc_type WHERE h.id = ?1 AND h.status = 'APPROVED' AND "
    "h.doc_type IN ('SAL_OUT', 'SAL_RET', 'PUR_IN', 'PUR_RET') GROUP BY h.id ON CONFLICT DO UPDATE SET "
    "doc_count = doc_count + excluded.doc_count, line_count = line_count + excluded.line_count, qty = qty "
    "+ excluded.qty, amount_cents = amount_cents + excluded.amount_cents, ledger_cents = ledger_cents + "
    "excluded.ledger_cents;",
    "INSERT INTO trade_salesperson_day_total SELECT h.salesperson_id, h.salesperson_name, h.customer_id, "
    "h.customer, h.doc_date, h.doc_type, 1, COUNT(l.id), COALESCE(SUM(l.qty), 0), "
    "COALESCE(SUM(l.amount_cents), 0), COALESCE(SUM(s.amount_cents), 0) FROM doc_header h LEFT JOIN "
    "doc_line l ON l.doc_id = h.id LEFT JOIN stock_ledger s ON s.doc_id = h.id AND s.doc_line_id = l.id "
    "AND s.biz_type = h.doc_type WHERE h.id = ?1 AND h.status = 'APPROVED' AND h.doc_type IN ('SAL_OUT', "
    "'SAL_RET') GROUP BY h.id ON CONFLICT DO UPDATE SET doc_count = doc_count + excluded.doc_count, "
    "line_count = line_count + excluded.line_count, qty = qty + excluded.qty, amount_cents = amount_cents "
    "+ excluded.amount_cents, ledger_cents = ledger_cents + excluded.ledger_cents;",
    "INSERT INTO trade_warehouse_sales_day_total SELECT h.warehouse_id, h.doc_date, h.doc_type, h.salesperson_id, "
    "h.salesperson_name, h.customer_id, h.customer, 1, COUNT(l.id), COALESCE(SUM(l.qty), 0), "
    "COALESCE(SUM(l.amount_cents), 0), COALESCE(SUM(s.amount_cents), 0) FROM doc_header h LEFT JOIN doc_line l ON "
    "l.doc_id = h.id LEFT JOIN stock_ledger s ON s.doc_id = h.id AND s.doc_line_id = l.id AND s.biz_type = "
    "h.doc_type WHERE h.id = ?1 AND h.status = 'APPROVED' AND h.doc_type IN ('SAL_OUT', 'SAL_RET') GROUP BY h.id "
    "ON CONFLICT DO UPDATE SET doc_count = doc_count + excluded.doc_count, line_count = line_count + "
    "excluded.line_count, qty = qty + excluded.qty, amount_cents = amount_cents + excluded.amount_cents, "
    "ledger_cents = ledger_cents + excluded.ledger_cents;",
    "INSERT INTO trade_warehouse_supplier_day_total SELECT h.warehouse_id, h.doc_date, h.doc_type, h.partner_id, "
    "h.customer, 1, COUNT(l.id), COALESCE(SUM(l.qty), 0), COALESCE(SUM(l.amount_cents), 0), "
    "COALESCE(SUM(s.amount_cents), 0) FROM doc_header h LEFT JOIN doc_line l ON l.doc_id = h.id LEFT JOIN "
    "stock_ledger s ON s.doc_id = h.id AND s.doc_line_id = l.id AND s.biz_type = h.doc_type WHERE h.id = ?1 AND "
    "h.status = 'APPROVED' AND h.doc_type IN ('PUR_IN', 'PUR_RET') GROUP BY h.id ON CONFLICT DO UPDATE SET "
    "doc_count = doc_count + excluded.doc_count, line_count = line_count + excluded.line_count, qty = qty + "
    "excluded.qty, amount_cents = amount_cents + excluded.amount_cents, ledger_cents = ledger_cents + "
    "excluded.ledger_cents;",
    "INSERT INTO trade_warehouse_item_day_total SELECT h.warehouse_id, l.item_id, h.doc_type, h.doc_date, "
    "COUNT(l.id), COALESCE(SUM(l.qty), 0), COALESCE(SUM(l.amount_cents), 0), COALESCE(SUM(s.amount_cents), 0) FROM "
    "doc_header h JOIN doc_line l ON l.doc_id = h.id LEFT JOIN stock_ledger s ON s.doc_id = h.id AND "
    "s.doc_line_id = l.id AND s.biz_type = h.doc_type WHERE h.id = ?1 AND h.status = 'APPROVED' AND "
    "h.doc_type IN ('PUR_IN', 'PUR_RET') GROUP BY l.item_id ON CONFLICT DO UPDATE SET line_count = line_count + "
    "excluded.line_count, qty = qty + excluded.qty, amount_cents = amount_cents + excluded.amount_cents, "
    "ledger_cents = ledger_cents + excluded.ledger_cents;",
};

} // namespace

// The kind filters in the SQL pick the tables, so the caller need not check the document first. A
// SAL_OUT or SAL_RET reaches the day, customer, item, warehouse, salesperson and warehouse-sales
// totals; a PUR_IN or PUR_RET the day, supplier, item, warehouse, warehouse-supplier and
// warehouse-item totals. Any other kind, an unknown id or a status other than APPROVED selects no
// row, and the GROUP BY then yields nothing to insert. Returns are not subtracted: their figures
// are added as stored, under their own doc_type.
void add_trade_totals(sqlite3* conn, int64_t doc_id) {
    // Statements grouped by h.id add 1 to doc_count and use a LEFT JOIN, so a document without
    // lines still counts, with zeros from COALESCE. Those grouped by l.item_id have no doc_count
    // and need a line to add anything. Two lines of one item, with qty 20000 and 30000, give the
    // item tables one increment of line_count 2 and qty 50000, and the day table the same figures
    // plus doc_count 1.
    for (const char* sql : kAddStatements) {
        // The ledger join matches on line id and on biz_type equal to the document's kind. A line
        // without such a row still counts, adding 0 to ledger_cents. The sums rely on at most one
        // match per line: with two, the join would repeat the line, and its qty, amount and
        // line_count would be added twice.
        auto s = Db::cached(conn, sql);
        // The id is the only input; dates, partners, names and amounts are read from the stored
        // rows, so what counts is what was written, not what the caller holds in memory.
        s->bind(1, doc_id);
        // Each run changes one table, so a stop partway leaves the earlier tables ahead of the
        // later ones until the surrounding transaction is rolled back.
        s->run();
    }
}

} // namespace mirvel
