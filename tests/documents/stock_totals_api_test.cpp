// The kept stock totals (movements per item, warehouse and month; approved
// other receipts and issues per category, warehouse and month) against the
// ledger rows, over the history of stock_history.h, and filled again from the
// rows by the migration's own script.
#include <gtest/gtest.h>

#include <string>

#include "core/migrations.h"
#include "documents/stock_history.h"

namespace mirvel::test {
namespace {

struct KeptTable {
    const char* table;
    const char* kept;       // its rows that are not all zero
    const char* from_rows;  // the same figures summed from the ledger
};

constexpr KeptTable kTables[] = {
    {"stock_month_total",
     "SELECT * FROM stock_month_total WHERE in_qty <> 0 OR in_amount_cents <> 0 OR out_qty <> 0 OR "
     "out_amount_cents <> 0 OR adjust_amount_cents <> 0",
     "SELECT item_id, warehouse_id, substr(biz_time, 1, 7), SUM(MAX(qty, 0)), SUM(amount_cents * (qty > 0)), "
     "SUM(MAX(-qty, 0)), -SUM(amount_cents * (qty < 0)), SUM(amount_cents * (qty = 0)) "
     "FROM stock_ledger GROUP BY 1, 2, 3"},
    {"other_flow_month_total",
     "SELECT * FROM other_flow_month_total WHERE row_count <> 0 OR in_qty <> 0 OR in_amount_cents <> 0 OR "
     "out_qty <> 0 OR out_amount_cents <> 0",
     "SELECT h.biz_category, l.warehouse_id, substr(l.biz_time, 1, 7), COUNT(*), SUM(MAX(l.qty, 0)), "
     "SUM(l.amount_cents * (l.qty > 0)), SUM(MAX(-l.qty, 0)), -SUM(l.amount_cents * (l.qty < 0)) "
     "FROM stock_ledger l JOIN doc_header h ON h.id = l.doc_id "
     "WHERE h.status = 'APPROVED' AND h.doc_type IN ('OTH_IN', 'OTH_OUT') GROUP BY 1, 2, 3"},
};

class StockTotalsApi : public StockHistoryApi {
protected:
    int64_t differing(const KeptTable& t) {
        const std::string kept = t.kept, rows = t.from_rows;
        return scalar("SELECT COUNT(*) FROM (" + kept + " EXCEPT " + rows + ");") +
               scalar("SELECT COUNT(*) FROM (" + rows + " EXCEPT " + kept + ");");
    }
    void expect_kept_equal_rows(const std::string& when) {
        for (const KeptTable& t : kTables) {
            EXPECT_GT(scalar(std::string("SELECT COUNT(*) FROM ") + t.table + ";"), 0) << t.table << " " << when;
            EXPECT_EQ(differing(t), 0) << t.table << " " << when;
        }
    }
};

TEST_F(StockTotalsApi, KeptTotalsEqualTheRowsAfterEveryKindOfPosting) {
    make_stock_history();
    // The history holds what the totals must follow.
    EXPECT_GT(scalar("SELECT COUNT(*) FROM doc_header WHERE status = 'VOIDED' AND doc_type = 'OTH_OUT';"), 0);
    EXPECT_GT(scalar("SELECT COUNT(*) FROM stock_ledger WHERE qty = 0;"), 0);
    EXPECT_GT(scalar("SELECT COUNT(DISTINCT substr(biz_time, 1, 7)) FROM stock_ledger;"), 4);
    for (const char* kind : {"PUR_IN", "PUR_RET", "SAL_OUT", "SAL_RET", "STK_TRF", "STK_CNT", "OTH_IN", "OTH_OUT",
                             "CST_ADJ"}) {
        EXPECT_GT(scalar("SELECT COUNT(*) FROM stock_ledger l JOIN doc_header h ON h.id = l.doc_id "
                         "WHERE h.doc_type = '" + std::string(kind) + "';"),
                  0)
            << kind;
    }
    expect_kept_equal_rows("after the postings");
}

TEST_F(StockTotalsApi, TheMigrationFillsTheTotalsFromTheRows) {
    make_stock_history();
    for (const KeptTable& t : kTables) exec(std::string("DROP TABLE ") + t.table + ";");
    int scripts = 0;
    for (const Migration& m : all_migrations()) {
        if (std::string(m.name) == "v59_stock_month_totals") {
            exec(m.sql);
            ++scripts;
        }
    }
    ASSERT_EQ(scripts, 1);
    expect_kept_equal_rows("after the migration");
    // Postings and reversals keep them from there on.
    other("OTH_IN", "GIFT", "2026-03-07", json::array({line(rice, "1", 0)}), wh2);
    const int64_t back = other("OTH_OUT", "USAGE", "2026-03-07", json::array({line(rice, "1", 0)}), wh2);
    ASSERT_EQ(reverse(back).status, 200);
    expect_kept_equal_rows("after postings that follow the migration");
}

} // namespace
} // namespace mirvel::test
