// A year of trade written straight into the current schema, for the
// benchmarks that read (report_bench) or write onto (http_bench) a large
// ledger. Rows have the shape postings give them: time-ordered ids, numbers
// from doc_seq, moving-average costs, balances that never go negative, tax
// split per line, receivables and payables settled later (some in part, some
// settlements reversed), reversed documents with their counter-rows, drafts,
// orders, transfers, counts, cost adjustments and an audit row per action.
// Master data comes first (items with units, categories and barcodes,
// warehouses, customers and suppliers with their partners, salespeople,
// fund accounts); then every day of the year, documents spread over office
// hours.
//
// The bulk load drops the indexes and triggers of the tables it fills,
// writes the rows, builds the indexes, rebuilds every kept total from the
// rows (kept_totals.h) and puts the triggers back. The same seed gives the
// same rows whichever way they are written.
#pragma once
#include <cstdint>
#include <filesystem>

namespace mirvel::bench {

struct TradeYearOptions {
    int64_t ledger_rows = 1'000'000;  // the year ends near this many (within a few per cent)
    int year = 2025;
    int items = 6000;
    int warehouses = 5;
    int customers = 1000;
    int suppliers = 200;
    int salespeople = 20;
    uint64_t seed = 2025;
    // false: the rows go in with every index and trigger in place, as
    // postings write them (slow; the test compares both ways).
    bool bulk = true;
    bool progress = false;  // a line on stderr per month
};

struct TradeYearCounts {
    int64_t documents = 0;
    int64_t lines = 0;
    int64_t ledger_rows = 0;
    int64_t entries = 0;      // receivables and payables
    int64_t settlements = 0;  // reversals included
    double load_seconds = 0;    // rows written
    double index_seconds = 0;   // indexes built
    double totals_seconds = 0;  // kept totals rebuilt
};

// Creates the database at `db_path` (which must not exist yet), migrated to
// the current schema, and fills it. Leaves it in WAL mode, closed.
TradeYearCounts generate_trade_year(const std::filesystem::path& db_path, const TradeYearOptions& options);

} // namespace mirvel::bench
