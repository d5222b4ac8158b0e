// The generated year of trade: a bulk load (indexes and triggers dropped,
// kept totals rebuilt from the rows) leaves the same database as the same
// rows written with every trigger in place, as postings write them.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <string>

#include "core/db.h"
#include "support/kept_totals.h"
#include "support/paths.h"
#include "support/trade_year.h"

namespace mirvel::bench {
namespace {

// Builds two databases once for the whole suite from the same options, one by bulk load and one
// through the triggers. Each test then opens the bulk copy as `main` with the other attached as
// `trickle`, so a single SQL statement can compare them.
class TradeYearTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        const std::filesystem::path dir = test::temp_dir("trade-year");
        TradeYearOptions o;
        o.ledger_rows = 30000;
        o.items = 400;
        o.customers = 60;
        o.suppliers = 20;
        o.bulk = true;
        bulk_ = new std::filesystem::path(dir / "bulk.db");
        // Just the counts of the bulk copy are kept. The second copy is checked against it row by
        // row, so its own counts are not needed.
        bulk_counts_ = generate_trade_year(*bulk_, o);
        // The one option that differs between the two runs; any other change here would make the
        // copies differ for reasons that have nothing to do with loading.
        o.bulk = false;
        trickle_ = new std::filesystem::path(dir / "trickle.db");
        generate_trade_year(*trickle_, o);
    }
    static void TearDownTestSuite() {
        delete bulk_;
        delete trickle_;
    }

    void SetUp() override {
        ASSERT_EQ(sqlite3_open(bulk_->c_str(), &conn_), SQLITE_OK);
        // A table name without a prefix resolves to `main` first, so plain queries in the tests
        // read the bulk copy.
        exec_sql(conn_, "ATTACH DATABASE '" + trickle_->string() + "' AS trickle;");
    }
    void TearDown() override { sqlite3_close(conn_); }

    int64_t count(const std::string& sql) {
        Stmt s(conn_, sql);
        // -1 stands for "no row" and fails both kinds of check used here, equal to 0 and greater
        // than 0.
        return s.step() ? s.i64(0) : -1;
    }
    // Rows of `table` (where `filter` holds) found in one copy and not in the other.
    int64_t differing_rows(const std::string& table, const std::string& filter) {
        // EXCEPT works one way, so both directions are added. A row with one changed column counts
        // twice, once from each side, and 0 means that neither copy has a row the other lacks.
        const std::string where = filter.empty() ? "" : " WHERE " + filter;
        return count("SELECT COUNT(*) FROM (SELECT * FROM main." + table + where + " EXCEPT SELECT * FROM trickle." +
                     table + where + ")") +
               count("SELECT COUNT(*) FROM (SELECT * FROM trickle." + table + where + " EXCEPT SELECT * FROM main." +
                     table + where + ")");
    }

    // Static, because generating the data is slow and the tests share it; the connection below is
    // opened anew for each test.
    static std::filesystem::path* bulk_;
    static std::filesystem::path* trickle_;
    static TradeYearCounts bulk_counts_;
    sqlite3* conn_ = nullptr;
};

std::filesystem::path* TradeYearTest::bulk_ = nullptr;
std::filesystem::path* TradeYearTest::trickle_ = nullptr;
TradeYearCounts TradeYearTest::bulk_counts_;

TEST_F(TradeYearTest, WritesAYearOfEveryKind) {
    // The generator may miss the requested 30000 rows by a tenth either way. The exact number it
    // reports must match the table.
    EXPECT_GE(bulk_counts_.ledger_rows, 27000);
    EXPECT_LE(bulk_counts_.ledger_rows, 33000);
    EXPECT_EQ(count("SELECT COUNT(*) FROM stock_ledger;"), bulk_counts_.ledger_rows);
    EXPECT_EQ(count("SELECT MIN(doc_date) = '2025-01-01' AND MAX(doc_date) = '2025-12-31' FROM doc_header;"), 1);
    EXPECT_EQ(count("SELECT COUNT(DISTINCT doc_type) FROM doc_header;"), 11);
    for (const char* status : {"DRAFT", "APPROVED", "VOIDED"}) {
        EXPECT_GT(count("SELECT COUNT(*) FROM doc_header WHERE status = '" + std::string(status) + "';"), 0) << status;
    }
    for (const char* status : {"OPEN", "PARTIAL", "SETTLED", "VOIDED"}) {
        EXPECT_GT(count("SELECT COUNT(*) FROM ar_ap_entry WHERE status = '" + std::string(status) + "';"), 0) << status;
    }
    EXPECT_GT(count("SELECT COUNT(*) FROM settlement WHERE reverses_id <> 0;"), 0);
    EXPECT_GT(count("SELECT COUNT(*) FROM stock_ledger WHERE biz_type = 'REVERSE';"), 0);
    // Ids follow the order of the writes, as the engine's do.
    EXPECT_EQ(count("SELECT COUNT(*) FROM (SELECT created_at, LAG(created_at) OVER (ORDER BY id) AS before "
                    "FROM stock_ledger) WHERE created_at < before;"),
              0);
}

TEST_F(TradeYearTest, StockNeverGoesNegative) {
    EXPECT_EQ(count("SELECT COUNT(*) FROM stock_balance WHERE qty < 0 OR amount_cents < 0;"), 0);
    // The final balance can hide a dip: +5, -8, +4 ends at 1 but stands at -3 after the second
    // row. The running sum per warehouse and item checks the stock after every ledger row.
    EXPECT_EQ(count("SELECT COUNT(*) FROM (SELECT SUM(qty) OVER w AS q, SUM(amount_cents) OVER w AS a "
                    "FROM stock_ledger WINDOW w AS (PARTITION BY warehouse_id, item_id ORDER BY id)) "
                    "WHERE q < 0 OR a < 0;"),
              0);
}

TEST_F(TradeYearTest, BulkRowsEqualRowsWrittenThroughTheTriggers) {
    // Whole rows are compared, ids included, so both ways of writing must also hand out the same
    // ids.
    for (const char* table : {"doc_header", "doc_line", "stock_ledger", "ar_ap_entry", "settlement",
                              "settlement_allocation", "audit_log", "doc_seq", "item", "partner", "partner_legacy_map"}) {
        EXPECT_EQ(differing_rows(table, ""), 0) << table;
    }
}

TEST_F(TradeYearTest, EveryKeptTotalEqualsWhatTheTriggersKept) {
    for (const KeptTotal& t : kept_totals()) {
        // An empty condition marks a table that can't be compared this way, so it is skipped.
        if (std::string(t.nonzero).empty()) continue;
        // Two empty tables would also be equal, so there must be rows to compare. The condition
        // limits the comparison below, so a row outside it may exist in one copy alone.
        EXPECT_GT(count("SELECT COUNT(*) FROM main." + std::string(t.table) + ";"), 0) << t.table;
        EXPECT_EQ(differing_rows(t.table, t.nonzero), 0) << t.table;
    }
}

TEST_F(TradeYearTest, RebuiltSearchIndexFindsWhatTheKeptOneFinds) {
    // Throws when the index does not match the documents.
    exec_sql(conn_, "INSERT INTO doc_header_search (doc_header_search) VALUES ('integrity-check');");
    for (const char* keyword : {"恒通商", "SCK", "送货上", "001"}) {
        // The inner double quotes make the keyword a literal phrase, so it is not read as search
        // syntax.
        const std::string match = " WHERE doc_header_search MATCH '\"" + std::string(keyword) + "\"'";
        const int64_t found = count("SELECT COUNT(*) FROM main.doc_header_search" + match);
        // Must find something first, since two indexes that both find nothing would agree as well.
        EXPECT_GT(found, 0) << keyword;
        EXPECT_EQ(count("SELECT COUNT(*) FROM trickle.doc_header_search" + match), found) << keyword;
    }
}

TEST_F(TradeYearTest, EveryTableATriggerWritesIsRebuilt) {
    // The list comes from the triggers in the database itself. A new trigger that writes another
    // table fails here until kept_totals() has an entry for it, because a bulk load runs without
    // triggers and would leave that table stale.
    for (const std::string& table : trigger_targets(conn_)) {
        const auto& kept = kept_totals();
        EXPECT_TRUE(std::any_of(kept.begin(), kept.end(), [&](const KeptTotal& t) { return table == t.table; }))
            << table << " is written by a trigger but has no rebuild in kept_totals()";
    }
}

} // namespace
} // namespace mirvel::bench
