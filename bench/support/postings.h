// Documents for the posting benchmarks (engine_bench, http_bench): a line,
// and a document dated across 2024 with a request id of its own.
#pragma once
#include <cstdint>
#include <string>

#include "documents/document_engine.h"

struct sqlite3;

namespace mirvel {
class Db;
}

namespace mirvel::bench {

inline constexpr int64_t kQtyUnit = 10000;  // quantities are kept in ten-thousandths

DocLineInput posting_line(int64_t item, int64_t qty, int64_t price_cents);
// Document `seq` of `kind` in warehouse `wh`: its date moves through 2024 as
// seq grows; its request id is `<id_prefix><seq>`.
DocInput dated_posting(const char* kind, int64_t wh, int64_t seq, const std::string& id_prefix);
// Rows of the stock ledger.
int64_t ledger_rows(Db& db);
// Pages the connection wrote to the WAL since the last call.
int64_t take_page_writes(sqlite3* conn);

} // namespace mirvel::bench
