// Applies and verifies the schema migrations that migrations.cpp lists:
// the schema_migration table with each script's checksum, one transaction per
// migration, and the refusal of a database newer than this build. Split from
// migrations.cpp, which keeps the list.
#include "core/migrations.h"

#include <sqlite3.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>

#include "core/db.h"
#include "core/error.h"

namespace mirvel {

namespace {

constexpr uint64_t kFnvOffsetBasis = 0x14650fb0739d0383ULL;
constexpr uint64_t kFnvPrime = 0x100000001b3ULL;

// The migration that creates fund_account: a new database gets its cash
// account in the same transaction, so a crash later in the first run
// cannot leave the database without one.
constexpr int kFundAccountVersion = 12;

constexpr const char* kCreateMigrationTable =
    "CREATE TABLE IF NOT EXISTS schema_migration (  version    INTEGER PRIMARY KEY,  name       TEXT NOT "
    "NULL,  checksum   TEXT NOT NULL,  applied_at TEXT NOT NULL);";

constexpr const char* kInsertCashAccount =
    "INSERT OR IGNORE INTO fund_account (id, code, name, kind, account_no, bank_name, opening_cents,  "
    "sort_order, status, is_deleted, created_at, created_by,  updated_at, updated_by) VALUES (1, 'CASH', "
    "'现金', 'CASH', '', '', 0, 10, 1, 0,         datetime('now', 'localtime'), 'system',         "
    "datetime('now', 'localtime'), 'system');";

std::map<int, std::string> recorded_checksums(Db& db) {
    std::map<int, std::string> recorded;
    db.read([&](sqlite3* c) {
        Stmt s(c, "SELECT version, checksum FROM schema_migration ORDER BY version;");
        while (s.step()) recorded[static_cast<int>(s.i64(0))] = s.text(1);
    });
    return recorded;
}

void apply_one(Db& db, const Migration& m, const std::string& checksum, bool seed_cash_account) {
    db.write_raw([&](sqlite3* c) {
        exec_sql(c, "BEGIN IMMEDIATE;");
        try {
            exec_sql(c, m.sql);
            if (seed_cash_account) exec_sql(c, kInsertCashAccount);
            Stmt(c, "INSERT INTO schema_migration (version, name, checksum, applied_at) VALUES (?, ?, ?, ?);")
                .bind(1, static_cast<int64_t>(m.version))
                .bind(2, m.name)
                .bind(3, checksum)
                .bind(4, now_text())
                .run();
            exec_sql(c, "PRAGMA user_version = " + std::to_string(m.version) + ";");
            exec_sql(c, "COMMIT;");
        } catch (...) {
            sqlite3_exec(c, "ROLLBACK;", nullptr, nullptr, nullptr);
            throw;
        }
    });
}

} // namespace

int target_schema_version() {
    const auto& list = all_migrations();
    return list.empty() ? 0 : list.back().version;
}

std::string migration_checksum(std::string_view sql) {
    uint64_t hash = kFnvOffsetBasis;
    for (char ch : sql) {
        hash ^= static_cast<unsigned char>(ch);
        hash *= kFnvPrime;
    }
    char buf[17];
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(hash));
    return buf;
}

void ensure_schema_supported(const Db& db) {
    const int found = db.schema_version();
    const int known = target_schema_version();
    if (found <= known) return;
    throw AppError("DB_TOO_NEW", "数据库结构版本为 " + std::to_string(found) + "，高于本程序支持的版本 " +
                                     std::to_string(known) + "，请使用更新版本的程序打开该数据库");
}

void migrate(Db& db, int up_to_version) {
    // Checked before anything is written, the migration table included.
    ensure_schema_supported(db);

    db.write_raw([](sqlite3* c) { exec_sql(c, kCreateMigrationTable); });
    const std::map<int, std::string> recorded = recorded_checksums(db);
    const bool fresh = recorded.empty();

    for (const Migration& m : all_migrations()) {
        if (m.version > up_to_version) break;
        const std::string checksum = migration_checksum(m.sql);
        auto found = recorded.find(m.version);
        if (found != recorded.end()) {
            if (found->second != checksum) {
                throw AppError("MIGRATION_CHECKSUM",
                               "迁移脚本 v" + std::to_string(m.version) + " 的内容与数据库记录不一致");
            }
            continue;
        }
        apply_one(db, m, checksum, fresh && m.version == kFundAccountVersion);
    }
}

} // namespace mirvel
