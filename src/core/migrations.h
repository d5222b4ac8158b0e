// Schema migrations: the numbered scripts that build and evolve app.db, and
// `migrate`, which applies the missing ones and verifies the recorded ones.
// The tables themselves belong to the services that write them; this module
// owns only their shape.
//
// Invariants kept here:
//   1. a released script never changes by a single byte (its checksum is
//      stored in every database that applied it);
//   2. each migration is one transaction, recorded in `schema_migration`
//      and in PRAGMA user_version together with its changes;
//   3. a database written by a newer build (user_version above the last
//      version known here) is never written to.
#pragma once
#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace mirvel {

class Db;

struct Migration {
    int version;       // 1, 2, 3 ... ascending without gaps
    const char* name;  // "v<version>_words_joined_by_underscores"
    const char* sql;   // the script, checksummed over every byte up to its zero
};

// Every migration in version order; built once, kept for the run.
const std::vector<Migration>& all_migrations();

// Version of the newest migration this build carries (0 for an empty list).
int target_schema_version();

// 16 lower-case hex digits of FNV-1a-64 (offset basis 0x14650fb0739d0383)
// over the script's bytes, as stored in schema_migration.checksum.
std::string migration_checksum(std::string_view sql);

// Throws AppError "DB_TOO_NEW" when the database's user_version is above
// target_schema_version(); touches nothing.
void ensure_schema_supported(const Db& db);

// Applies the missing migrations with a version up to `up_to_version` (all
// of them by default; a lower bound exists for tests and tools that need a
// database of an older shape). Throws "DB_TOO_NEW" before writing anything,
// "MIGRATION_CHECKSUM" when a recorded script differs from this build's, or
// the database error of the failing migration, which is rolled back whole.
void migrate(Db& db, int up_to_version = std::numeric_limits<int>::max());

// The exact script of the partner-id backfill migration, for a caller that
// wants to repeat that backfill.
std::string_view partner_id_backfill_sql();

} // namespace mirvel
