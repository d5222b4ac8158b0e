// The opening-balance driver: limits, the sheet, its header, then the kind's
// importer. See opening_import.h.
#include "importexport/opening_import.h"

#include "core/db.h"
#include "core/error.h"

namespace mirvel {

namespace {

struct Blocked {
    std::string blocker;
};

} // namespace

OpeningReport opening_blocked(OpeningKind kind, const std::string& blocker) {
    OpeningReport report;
    report.errors.push_back(OpeningIssue{1, opening_blocker_column(kind), opening_blocker_reason(blocker)});
    return report;
}

std::string write_unless_blocked(Db& db, OpeningKind kind, const std::function<void(sqlite3*)>& write) {
    try {
        db.write([&](sqlite3* conn) {
            std::string blocker = business_blocker(conn, kind);
            if (!blocker.empty()) throw Blocked{std::move(blocker)};
            write(conn);
        });
    } catch (const Blocked& b) {
        return b.blocker;
    }
    return "";
}

OpeningReport import_opening(Db& db, OpeningKind kind, std::string_view body, std::string_view file_name,
                             const std::filesystem::path& backup_dir, const ImportLimits& limits) {
    ImportTurn turn;
    const SheetTable sheet = read_import_sheet(body, limits);
    const ColumnMap columns = map_columns(sheet.header, opening_columns(kind), opening_required_columns(kind));
    // Without rows the import would write nothing but the audit row that
    // blocks every later import of its kind.
    if (sheet.rows.empty()) throw AppError("IMPORT_INVALID", "表格中没有数据行");
    switch (kind) {
        case OpeningKind::stock: return import_stock(db, sheet, columns, file_name, backup_dir);
        case OpeningKind::receivable:
        case OpeningKind::payable: return import_receivable_payable(db, kind, sheet, columns, file_name, backup_dir);
        case OpeningKind::fund: return import_fund(db, sheet, columns, file_name, backup_dir);
    }
    return {};
}

} // namespace mirvel
