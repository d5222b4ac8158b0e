// Receivable and payable entries (ar_ap_entry) as the finance page lists
// them. The engine writes one entry per posted document at what the partner
// owes; settlements (settlement.h) are the only writers of settled_cents.
// Entry invariants kept by every writer:
//   1. settled_cents is the sum of the allocation rows that point at the entry;
//   2. status follows settled_cents: OPEN at 0, SETTLED when equal to the
//      amount, else PARTIAL; VOIDED (document reversed) stays VOIDED;
//   3. the outstanding amount keeps the sign of the amount and never passes 0.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/sql_where.h"

struct sqlite3;

namespace mirvel {

class Db;
class Stmt;

struct ArApRow {
    int64_t id = 0;
    int64_t doc_id = 0;             // 0 for opening-balance rows
    std::string doc_no;
    std::string doc_type;           // kind code, or OPENING_AR / OPENING_AP
    int direction = 1;              // 1 receivable, -1 payable
    int64_t partner_id = 0;         // archive id the document named, 0 when typed by name
    std::string partner_name;       // as it stood when the entry was written
    std::string partner_key;        // as written; never folded in storage
    std::string biz_date;
    std::string due_date;
    int64_t amount_cents = 0;       // negative for returns
    int64_t settled_cents = 0;
    int64_t outstanding_cents = 0;  // amount - settled
    std::string status;
};

// A partner that still owes or is owed: one per surviving partner (merged
// keys folded), typed names and the key of "nobody named" included.
struct OpenPartner {
    std::string partner_key;  // the key to settle and list entries by
    std::string name;         // see partner_label
    std::string code;         // "" for a typed name
    std::string archive_key;  // "C:<customer id>" / "S:<supplier id>" of the live archive record, else ""
    int64_t open_cents = 0;   // what is open, signed as the entries
};

class FinanceService {
public:
    explicit FinanceService(Db& db) : db_(db) {}

    // direction 0 both, 1 receivables, -1 payables (anything else: nothing).
    // partner_key empty: every partner; else every key aliasing the same
    // partner. status empty: all but VOIDED; else exactly that status.
    // Newest business date first, then higher id first; `window` cuts that
    // order to a page.
    std::vector<ArApRow> entries(int direction, const std::string& partner_key, const std::string& status,
                                 const RowWindow& window = {}) const;

    // Every partner with open entries of the direction (1 or -1), by name.
    std::vector<OpenPartner> open_partners(int direction) const;

private:
    Db& db_;
};

// The rows of FinanceService::entries one at a time, read on a connection
// the caller keeps in one read transaction while it steps them.
class ArApCursor {
public:
    ArApCursor(sqlite3* conn, int direction, const std::string& partner_key, const std::string& status,
               const RowWindow& window = {});
    ~ArApCursor();
    // The next row into `row`; false after the last.
    bool next(ArApRow& row);

private:
    std::unique_ptr<Stmt> stmt_;
};

} // namespace mirvel
