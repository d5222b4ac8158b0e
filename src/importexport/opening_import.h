// Importing opening balances from an uploaded XLSX: stock per warehouse and
// item, open receivables per customer, open payables per supplier, and the
// opening balance of each fund account. Each kind checks its blocker and
// every row first (problems come back, nothing written), then takes a backup
// and writes everything, its audit row included, in one transaction that
// asks the blocker again, so two overlapping imports of a kind never both
// write and a refusal leaves the kind importable.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/xlsx_reader.h"
#include "importexport/import_common.h"
#include "importexport/opening_kinds.h"

struct sqlite3;

namespace mirvel {

class Db;

using OpeningIssue = ImportIssue;

struct OpeningReport {
    int32_t inserted = 0;              // stock lines, entries or fund accounts written
    std::string backup;                // the backup's file name; empty when nothing was written
    std::vector<std::string> doc_nos;  // stock only: one document per warehouse, in order
    std::vector<OpeningIssue> errors;  // not empty: nothing was written
};

// Throws AppError for a file it cannot take (empty, too large, too many
// rows, unreadable, a bad header, a fund sheet without rows), a failed
// backup and database failures. Runs in the import turn.
OpeningReport import_opening(Db& db, OpeningKind kind, std::string_view body, std::string_view file_name,
                             const std::filesystem::path& backup_dir, const ImportLimits& limits = {});

// The kind's importer, given the mapped sheet (opening_stock.cpp and
// opening_balances.cpp).
OpeningReport import_stock(Db& db, const SheetTable& sheet, const ColumnMap& columns, std::string_view file_name,
                           const std::filesystem::path& backup_dir);
OpeningReport import_receivable_payable(Db& db, OpeningKind kind, const SheetTable& sheet, const ColumnMap& columns,
                                        std::string_view file_name, const std::filesystem::path& backup_dir);
OpeningReport import_fund(Db& db, const SheetTable& sheet, const ColumnMap& columns, std::string_view file_name,
                          const std::filesystem::path& backup_dir);

// Shared by the importers: the report of a blocked kind (its one row-1
// problem), and one write transaction that asks the blocker again before
// `write` runs; when the blocker holds there, nothing is written and its
// text comes back (empty: written).
OpeningReport opening_blocked(OpeningKind kind, const std::string& blocker);
std::string write_unless_blocked(Db& db, OpeningKind kind, const std::function<void(sqlite3*)>& write);

} // namespace mirvel
