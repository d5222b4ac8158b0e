// The kept trade totals (sales and purchase lines per date and kind, alone and
// per customer, supplier, item, warehouse and salesperson) against the rows,
// over the trading history of trade_history.h. The same totals rebuilt by the
// migration's own script from the rows come out the same.
#include <gtest/gtest.h>

#include <string>

#include "core/migrations.h"
#include "documents/trade_history.h"

namespace mirvel::test {
namespace {

struct KeptTable {
    const char* table;
    const char* keys;   // key columns of the table, as the rows give them
    const char* kinds;  // the document kinds it holds
    bool documents;     // whether it counts documents
};

constexpr KeptTable kTables[] = {
    {"trade_day_total", "h.doc_date, h.doc_type", "'SAL_OUT', 'SAL_RET', 'PUR_IN', 'PUR_RET'", true},
    {"trade_customer_day_total", "h.customer_id, h.customer, h.doc_date, h.doc_type", "'SAL_OUT', 'SAL_RET'", true},
    {"trade_supplier_day_total", "h.partner_id, h.customer, h.doc_date, h.doc_type", "'PUR_IN', 'PUR_RET'", true},
    {"trade_item_day_total", "l.item_id, h.doc_date, h.doc_type", "'SAL_OUT', 'SAL_RET', 'PUR_IN', 'PUR_RET'", false},
    {"trade_warehouse_day_total", "h.warehouse_id, h.doc_date, h.doc_type", "'SAL_OUT', 'SAL_RET', 'PUR_IN', 'PUR_RET'",
     true},
    {"trade_salesperson_day_total", "h.salesperson_id, h.salesperson_name, h.customer_id, h.customer, h.doc_date, "
                                    "h.doc_type", "'SAL_OUT', 'SAL_RET'", true},
};

class TradeTotalsApi : public TradeHistoryApi {
protected:
    // The table's figures summed straight from the approved documents, their
    // lines and the movement each line's approval wrote.
    static std::string from_rows(const KeptTable& t) {
        return std::string("SELECT ") + t.keys + (t.documents ? ", COUNT(DISTINCT h.id)" : "") +
               ", COUNT(*), SUM(l.qty), SUM(l.amount_cents), SUM(COALESCE(s.amount_cents, 0)) "
               "FROM doc_header h JOIN doc_line l ON l.doc_id = h.id "
               "LEFT JOIN stock_ledger s ON s.doc_line_id = l.id AND s.biz_type = h.doc_type "
               "WHERE h.status = 'APPROVED' AND h.doc_type IN (" +
               t.kinds + ") GROUP BY " + t.keys;
    }
    // Kept rows that are not all zero (a reversed document leaves its rows at 0).
    static std::string kept(const KeptTable& t) {
        return std::string("SELECT * FROM ") + t.table +
               " WHERE line_count <> 0 OR qty <> 0 OR amount_cents <> 0 OR ledger_cents <> 0" +
               (t.documents ? " OR doc_count <> 0" : "");
    }
    int64_t differing(const KeptTable& t) {
        return scalar("SELECT COUNT(*) FROM (" + kept(t) + " EXCEPT " + from_rows(t) + ");") +
               scalar("SELECT COUNT(*) FROM (" + from_rows(t) + " EXCEPT " + kept(t) + ");");
    }
    void expect_kept_equal_rows(const std::string& when) {
        for (const KeptTable& t : kTables) {
            EXPECT_GT(scalar(std::string("SELECT COUNT(*) FROM ") + t.table + ";"), 0) << t.table << " " << when;
            EXPECT_EQ(differing(t), 0) << t.table << " " << when;
        }
    }

};

TEST_F(TradeTotalsApi, KeptTotalsEqualTheRowsAfterEveryKindOfPosting) {
    make_history();
    // The history holds what the totals must follow.
    EXPECT_GT(scalar("SELECT COUNT(*) FROM doc_header WHERE status = 'VOIDED';"), 1);
    EXPECT_GT(scalar("SELECT COUNT(*) FROM doc_header WHERE doc_type = 'SAL_OUT' AND customer_id = 0;"), 0);
    EXPECT_GT(scalar("SELECT COUNT(*) FROM partner WHERE merged_into <> 0;"), 0);
    expect_kept_equal_rows("after the postings");
}

TEST_F(TradeTotalsApi, TheMigrationFillsTheTotalsFromTheRows) {
    make_history();
    // Emptied and filled again by the scripts that add them to a database
    // that predates them (the second leaves a document born approved to its
    // posting).
    for (const KeptTable& t : kTables) exec(std::string("DROP TABLE ") + t.table + ";");
    for (const char* trigger : {"doc_update", "line_update", "line_delete"}) {
        exec(std::string("DROP TRIGGER trg_trade_day_total_") + trigger + ";");
    }
    int scripts = 0;
    for (const Migration& m : all_migrations()) {
        const std::string name = m.name;
        if (name == "v53_trade_day_totals" || name == "v55_trade_day_totals_per_document") {
            exec(m.sql);
            ++scripts;
        }
    }
    ASSERT_EQ(scripts, 2);
    expect_kept_equal_rows("after the migration");
    // Postings and the triggers keep them from there on.
    dated("SAL_OUT", "2026-03-07", json::array({line(rice, "1", 900)}), customer);
    const int64_t back = dated("SAL_RET", "2026-03-07", json::array({line(rice, "1", 900)}), customer);
    ASSERT_EQ(reverse(back).status, 200);
    expect_kept_equal_rows("after postings that follow the migration");
}

} // namespace
} // namespace mirvel::test
