// The four opening balances a new ledger brings in from sheets (stock,
// receivables, payables, fund accounts): their keys, labels and columns, and
// the blocker rule: a kind may be imported only while no earlier business
// contradicts it. The blocker is one of three texts, or empty when the kind
// is open.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;

namespace mirvel {

class Db;

enum class OpeningKind { stock = 0, receivable = 1, payable = 2, fund = 3 };

inline constexpr OpeningKind kOpeningKinds[] = {OpeningKind::stock, OpeningKind::receivable, OpeningKind::payable,
                                                 OpeningKind::fund};

std::string opening_key(OpeningKind kind);    // "stock", "receivable", "payable", "fund"
std::string opening_label(OpeningKind kind);  // "库存期初", "应收期初", "应付期初", "资金账户期初"
std::vector<std::string> opening_columns(OpeningKind kind);
// All columns, except that receivables and payables may leave out "到期日期".
std::vector<std::string> opening_required_columns(OpeningKind kind);
// 1-based positions of the code columns (kept as text in the template).
std::vector<size_t> opening_text_columns(OpeningKind kind);
// Exactly one of the four keys, byte for byte; anything else: nothing.
std::optional<OpeningKind> opening_kind_from(std::string_view key);

// The blocker on the caller's connection and transaction; empty: open.
std::string business_blocker(sqlite3* conn, OpeningKind kind);
// The same in a read transaction of its own.
std::string opening_blocker(const Db& db, OpeningKind kind);

// The row-1 problem a blocked kind reports: its column and reason.
std::string opening_blocker_column(OpeningKind kind);
std::string opening_blocker_reason(const std::string& blocker);

} // namespace mirvel
