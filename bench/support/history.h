// A synthetic trading history written straight into the tables, for the
// benchmarks that read a large database (query_bench, report_bench): master
// data (items, warehouses, customers with their partner records and a few
// merges, suppliers with their partner records, salespeople, fund accounts)
// and documents of the common kinds over 2024 and 2025 with 1 to 9 lines,
// their stock ledger rows (the balances are the ledger's sums), receivables
// and payables with due dates, settlements against them (some partial, some
// reversed) and an audit row per document. The same seed gives the same
// database.
#pragma once
#include <cstdint>

namespace mirvel {
class Db;
}

namespace mirvel::bench {

inline constexpr int kItems = 3000;
inline constexpr int kWarehouses = 5;
inline constexpr int kCustomers = 300;
inline constexpr int kSuppliers = 150;
inline constexpr int kSalespeople = 20;
inline constexpr int64_t kSupplierPartnerBase = 100000;  // supplier s has partner kSupplierPartnerBase + s

struct HistoryCounts {
    int64_t documents = 0;
    int64_t ledger_rows = 0;
    int64_t entries = 0;      // receivables and payables
    int64_t settlements = 0;  // reversals included
};

// Writes documents until the ledger holds at least `ledger_rows` rows, in one
// transaction. The schema must be at least version 41.
HistoryCounts load_history(Db& db, int64_t ledger_rows);

// "YYYY-MM-DD" of day `day` counted from 2024-01-01 (day 0).
const char* history_date(int day, char (&out)[16]);

} // namespace mirvel::bench
