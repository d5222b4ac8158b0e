// Importing items, suppliers or customers from an uploaded XLSX: the sheet
// is read within its limits, its header matched to the kind's columns, every
// row checked against the sheet and the database with every problem
// collected; only when none is found is a backup taken and the whole file
// written in one transaction, rows matched to stored records by code
// (sheet_codes.h). Inside that transaction every row is checked again
// against the records as they then stand; a problem found there is reported
// like any other and nothing is written. An empty cell keeps the stored
// value, and so does a cell equal to it once both are trimmed (an untouched
// export rewrites nothing: a row that changes nothing is not written); a new
// record takes its row's defaults.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "importexport/import_common.h"
#include "importexport/master_kind.h"

namespace mirvel {

class Db;

struct ImportReport {
    std::vector<ImportIssue> errors;  // rows in sheet order; not empty: nothing was written
    int32_t inserted = 0;
    int32_t updated = 0;
    std::string backup;               // the backup's file name; empty when nothing was written
};

// Runs between an import's backup and its write transaction; none unless a
// test sets one to land an edit in that gap. An empty function clears it.
void set_import_gap_hook(std::function<void()> hook);

// Throws AppError for a file it cannot take (empty, too large, too many
// rows, unreadable, a bad header), a failed backup and database failures;
// problems in rows come back in `errors`. Runs in the import turn.
ImportReport import_master(Db& db, MasterKind kind, std::string_view body, std::string_view file_name,
                           const std::filesystem::path& backup_dir, const ImportLimits& limits = {},
                           ImportTimings* timings = nullptr);

} // namespace mirvel
