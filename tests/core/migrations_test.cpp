/*
 * Checks the schema migrations by running them on real SQLite files in temporary directories and
 * comparing what the database then holds with text pinned here. A typical data test migrates an
 * empty database to a chosen version, plants rows in the shape that version allows, migrates on to
 * the target and reads the outcome back as joined strings. That order matters, because rows
 * planted after a script has run would not pass through it. Constraint tests take a second path:
 * check_cases runs each statement in a transaction that is rolled back, so many cases can share
 * one migrated database.
 */
#include "core/migrations.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/db.h"
#include "core/error.h"
#include "support/db_query.h"
#include "support/paths.h"

using namespace mirvel;

namespace {

// The shape of the schema is pinned at this version; later migrations may
// add to it without touching these expectations.
constexpr int kPinnedVersion = 40;

// Ties one database to the lifetime of a temporary directory. The user-declared destructor and the
// unique_ptr member make it neither copyable nor movable, so exactly one object removes the
// directory.
struct TempDb {
    // Must stay declared before `file`: members are initialised in declaration order, and `file`
    // is built from `dir`.
    std::filesystem::path dir;
    std::filesystem::path file;
    // Null between close() and open(), so dereferencing is valid only while the database is open.
    std::unique_ptr<Db> db;

    explicit TempDb(const std::string& tag) : dir(test::temp_dir(tag)), file(dir / "app.db") { open(); }
    ~TempDb() {
        // The database is closed before its directory is deleted. Some platforms refuse to remove
        // files that are still open, and a closing SQLite connection may still touch the files
        // next to the database.
        db.reset();
        // The error_code overload reports failure without throwing, since an exception leaving a
        // destructor would end the test program.
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    // Opens the same path again, so content survives a close() and open() pair. The new Db is
    // built before the assignment destroys an old one, so a test that needs the old connections
    // gone must call close() first.
    void open() { db = std::make_unique<Db>(file, 2); }
    void close() { db.reset(); }
    // Lets tests pass `*t` wherever a Db& is wanted. The reference dies with close() and must not
    // be kept across a reopen.
    Db& operator*() { return *db; }
};

// Accepts several statements separated by ';' in one string, which the longer data setups below
// rely on.
void exec(Db& db, const std::string& sql) { test::exec_write(db, sql); }
int64_t scalar(Db& db, const std::string& sql) { return test::query_i64(db, sql); }
std::string text_scalar(Db& db, const std::string& sql) { return test::query_text(db, sql); }

// Collects the first column of each row and ignores further columns. The order is that of the
// query, so callers that compare the result need an ORDER BY.
std::vector<std::string> column(Db& db, const std::string& sql) {
    std::vector<std::string> out;
    // The callback only fills `out`, which lives outside it, so the result is still there after
    // the connection has been handed back.
    db.read([&](sqlite3* c) {
        Stmt s(c, sql);
        while (s.step()) out.push_back(s.text(0));
    });
    return out;
}

// Puts a comma before a part only when something has already been written, so {"id", "code"}
// becomes "id,code" and an empty list becomes "". The parts are expected to be non-empty, as
// column names are.
std::string joined(const std::vector<std::string>& parts) {
    std::string out;
    for (const auto& p : parts) out += (out.empty() ? "" : ",") + p;
    return out;
}

// Every query row as one line of '|'-separated values, NULL shown as \N.
std::vector<std::string> rows_of(sqlite3* c, const std::string& sql) {
    std::vector<std::string> out;
    Stmt s(c, sql);
    // The column count belongs to the prepared statement, so it is known before the first step and
    // also when no row comes back.
    const int n = sqlite3_column_count(s.handle());
    while (s.step()) {
        std::string line;
        for (int i = 0; i < n; ++i) {
            if (i) line += '|';
            // Writing NULL as \N keeps it apart from an empty string, so a migration that turned
            // one into the other would change the compared text.
            line += s.is_null(i) ? "\\N" : s.text(i);
        }
        out.push_back(line);
    }
    return out;
}

// Includes the stored CREATE text of each object, so two databases compare equal only if their
// statements match character for character, column order and spacing included. Indexes that SQLite
// makes for constraints have no such text and show \N.
std::vector<std::string> schema_rows(Db& db) {
    std::vector<std::string> out;
    db.read([&](sqlite3* c) {
        out = rows_of(c, "SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY type, name");
    });
    return out;
}

// The whole logical content: schema, user_version and every row of every
// table.
std::string dump(Db& db) {
    // Everything is gathered inside one read callback, so all parts come from the same connection.
    std::ostringstream out;
    db.read([&](sqlite3* c) {
        for (const auto& line : rows_of(c, "SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY type, name"))
            out << line << '\n';
        // user_version lives in the database header and not in a table, so the loop over the
        // tables below would miss it.
        for (const auto& line : rows_of(c, "PRAGMA user_version")) out << "user_version " << line << '\n';
        // The list is built in full before the first table is read, and its fixed order makes two
        // dumps of equal databases equal as text.
        for (const auto& table : rows_of(c, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name")) {
            out << "== " << table << '\n';
            // Sorting by the first two columns makes the text independent of storage order. It
            // also needs tables of at least two columns, because SQLite rejects an ORDER BY
            // position beyond the result's width. The quotes allow a table name that is also a
            // keyword.
            for (const auto& line : rows_of(c, "SELECT * FROM \"" + table + "\" ORDER BY 1, 2")) out << line << '\n';
        }
    });
    return out.str();
}

// Reads in binary mode so that no line-ending translation hides or invents a difference. A file
// that cannot be opened yields an empty string, so callers check for emptiness before they trust a
// comparison.
std::string file_bytes(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Runs `fn`, which must throw AppError; returns it.
template <typename Fn>
AppError expect_app_error(Fn&& fn) {
    // Only AppError is caught. Any other exception passes through and GoogleTest reports it as a
    // failure of the running test.
    try {
        fn();
    } catch (const AppError& e) {
        // Returned as a copy, so code and message can be checked after the handler has ended.
        return e;
    }
    // ADD_FAILURE records the failure and carries on, so a value still has to be returned. The
    // placeholder code "NONE" matches no code the tests expect.
    ADD_FAILURE() << "no AppError thrown";
    return AppError("NONE", "");
}

} // namespace

// ---------------------------------------------------------------------------
// Checksums and the list

TEST(MigrationChecksum, Fnv1a64WithTheStoredBasis) {
    // `text` is a std::string so that a case can state its length. The last one is built with
    // length 2 to hold exactly 'a' and the byte 0xff, a sequence that is not valid UTF-8 and shows
    // that hashing works on bytes, not characters.
    struct Case {
        std::string text;
        const char* checksum;
    } cases[] = {
        {"", "14650fb0739d0383"},
        {"abc", "e16801510db89efd"},
        {"\n", "44bd31d473cd01cb"},
        {"中", "b92c844eb346657e"},  // bytes above 0x7f count as unsigned
        {std::string("a\xff", 2), "9bace000c65ca21b"},
    };
    // Any change in the algorithm, its starting basis or the hex formatting would make the
    // checksums stored in existing databases mismatch, so the expected values are written out and
    // not computed.
    for (const auto& c : cases) EXPECT_EQ(migration_checksum(c.text), c.checksum) << c.text;
}

// Versions must run 1, 2, 3 without gaps, so that the script of version n sits at index n - 1. The
// tests below use that rule when they reach for [35] and [39].
TEST(MigrationList, VersionsNamesAndScripts) {
    const auto& list = all_migrations();
    // Fatal on purpose, because list[39] is read at the end and must exist.
    ASSERT_GE(list.size(), static_cast<size_t>(kPinnedVersion));
    // Filled with one checksum per script. A set drops duplicates, so a script pasted twice leaves
    // it smaller than the list.
    std::set<std::string> checksums;
    for (size_t i = 0; i < list.size(); ++i) {
        const Migration& m = list[i];
        EXPECT_EQ(m.version, static_cast<int>(i) + 1);
        const std::string prefix = "v" + std::to_string(m.version) + "_";
        // rfind with start position 0 can match only at the very front, which makes it a
        // starts-with test. For version 7 the name must begin with "v7_".
        EXPECT_EQ(std::string(m.name).rfind(prefix, 0), 0u) << m.name;
        // Something must follow the prefix, so a bare "v7_" is not accepted as a name.
        EXPECT_GT(std::string(m.name).size(), prefix.size()) << m.name;
        // Fatal because the next line dereferences the pointer.
        ASSERT_NE(m.sql, nullptr);
        // The leading newline belongs to the hashed text. Tidying it away would alter the checksum
        // although the SQL itself would mean the same.
        EXPECT_EQ(m.sql[0], '\n') << m.name;
        checksums.insert(migration_checksum(m.sql));
    }
    EXPECT_EQ(checksums.size(), list.size()) << "two migrations share one script";
    // The target is derived from the last entry, so appending a migration must raise it without a
    // second place to edit.
    EXPECT_EQ(target_schema_version(), list.back().version);
    EXPECT_EQ(std::string(list[39].name), "v40_stock_ledger_zero_amount");
}

// Index 35 holds version 36. Comparing the text alone would also pass for a duplicate of the
// script, so the address is compared as well: both names must refer to the same storage and cannot
// drift apart.
TEST(MigrationList, PartnerBackfillIsTheScriptOfMigration36) {
    const Migration& m = all_migrations()[35];
    EXPECT_EQ(m.version, 36);
    EXPECT_EQ(partner_id_backfill_sql(), std::string_view(m.sql));
    EXPECT_EQ(partner_id_backfill_sql().data(), m.sql);
}

// Released scripts are frozen: every database that applied one stores its
// checksum. A failure here means a released script was edited; put the
// change into a new migration instead.
TEST(MigrationList, ReleasedScriptsAreFrozen) {
    // Position i holds the checksum of version i + 1, so new entries go at the end and existing
    // ones are never reordered. Some values begin with 0, which means the hex text is padded to 16
    // digits.
    static const char* const kFrozen[] = {
        "e066cd3f11420b1c", "a2a3d4d192089d07", "fac3fa63175a0134", "aa2c2c5f1bdd2b7f", "ceebdc97deeafc9d",
        "e26326ebcb8de4d6", "df69f5e587ed5d81", "e198f9d5b292c7d5", "02a28c8f07d3586d", "7c8a86d383a8062b",
        "5001edd8d4c93f8c", "1d60b90626c19a57", "a6e4efb39c95bd93", "f8aa9ef23d17782a", "6d7d9b9a4a02b70e",
        "1d20e991eb3e06eb", "4e3f5bd61ee8e1bf", "3bcfc50519584d45", "87f3227ce2f0e09d", "7fdced093a5f1f40",
        "68fe752b8114b918", "51d4ddfffd2b3420", "df714503e5918032", "22888543e8579db0", "116b4a6d92aacfee",
        "a7d6ffa027e202d7", "35564a2cc9af219f", "92732143488e613a", "48b69f8567494e9b", "22db6b53653f71a0",
        "b66b05a7422d1090", "0f8a42925ed3928a", "7b1f92babc0c6e80", "920481d1e32236c1", "da4b994b56c193a9",
        "b7f04028b447a598", "631ab3fcac9bded8", "1dcda379a75129c5", "df563c74ca971517", "5887c36a7be49681",
        "15917dfc70c134e9", "89e27c79335e6751", "cf69ec9b1999605b", "c73c707864c52f6b", "3d06d38d1c7ef23f",
        "5566f75aec0f4717", "135c2f7159b25be6", "22c11364510f311c", "8edbd83e4418002a", "259678be8a4a82e1",
        "6cd9cb87e5245efc",
    };
    const auto& list = all_migrations();
    // Catches a script removed from the end of the list and keeps list[i] in range. The list may
    // be longer than the table, so a new migration passes before its checksum has been added here.
    ASSERT_GE(list.size(), std::size(kFrozen));
    for (size_t i = 0; i < std::size(kFrozen); ++i)
        EXPECT_EQ(migration_checksum(list[i].sql), kFrozen[i]) << list[i].name;
}

// ---------------------------------------------------------------------------
// migrate: applying, re-running, verifying, refusing

TEST(Migrate, EmptyDatabaseGetsEveryMigrationRecorded) {
    // Starts from a file with no tables at all, so the record table schema_migration has to come
    // out of the migration run as well.
    TempDb t("mig-fresh");
    migrate(*t);
    EXPECT_EQ(t.db->schema_version(), target_schema_version());
    // Built from the list itself, so the test needs no edit when a migration is added. Each line
    // reads version|name|checksum|19, where 19 is the length of a "YYYY-MM-DD HH:MM:SS" stamp; the
    // moment itself differs between runs and cannot be pinned.
    std::vector<std::string> expected;
    for (const auto& m : all_migrations())
        expected.push_back(std::to_string(m.version) + "|" + m.name + "|" + migration_checksum(m.sql) + "|19");
    std::vector<std::string> recorded;
    // One row per migration in version order, laid out by rows_of with the same '|' separators as
    // the expected lines. A missing, extra or renamed record therefore makes the vectors differ.
    t.db->read([&](sqlite3* c) {
        recorded = rows_of(c, "SELECT version, name, checksum, length(applied_at) FROM schema_migration ORDER BY version");
    });
    EXPECT_EQ(recorded, expected);
    // The whole sequence of scripts must leave a single cash account behind, not one for each
    // script that touches the table.
    EXPECT_EQ(scalar(*t, "SELECT COUNT(*) FROM fund_account"), 1);
}

TEST(Migrate, SeedRowsOfANewDatabase) {
    TempDb t("mig-seeds");
    // Stops at the pinned version, so a later migration that adds units, settings or permissions
    // does not break the literal rows below.
    migrate(*t, kPinnedVersion);
    EXPECT_EQ(t.db->schema_version(), kPinnedVersion);
    // Each query folds its rows into one string, with an inner ordered SELECT so that group_concat
    // sees the rows in a known order. Flags are glued together without spaces: "1 MAIN 主仓库 110"
    // ends in is_default 1, status 1, is_deleted 0, and in "6 MI 米 210" the digits are
    // qty_decimals 2, status 1, is_deleted 0.
    struct Case {
        const char* what;
        const char* sql;
        const char* expected;
    } cases[] = {
        {"warehouse", "SELECT group_concat(v, ';') FROM (SELECT id || ' ' || code || ' ' || name || ' ' || is_default || status || is_deleted AS v FROM warehouse ORDER BY id)",
         "1 MAIN 主仓库 110"},
        {"units", "SELECT group_concat(v, ';') FROM (SELECT id || ' ' || code || ' ' || name || ' ' || qty_decimals || status || is_deleted AS v FROM unit ORDER BY id)",
         "1 JIAN 件 010;2 PING 瓶 010;3 GE 个 010;4 XIANG 箱 010;5 BAO 包 010;6 MI 米 210;7 KG 千克 310"},
        {"cash account", "SELECT group_concat(v, ';') FROM (SELECT id || ' ' || code || ' ' || name || ' ' || kind || ' ' || opening_cents || ' ' || sort_order || ' ' || status || is_deleted || ' [' || account_no || bank_name || ']' AS v FROM fund_account ORDER BY id)",
         "1 CASH 现金 CASH 0 10 10 []"},
        {"roles", "SELECT group_concat(v, ';') FROM (SELECT id || ' ' || code || ' ' || name || ' ' || is_builtin AS v FROM app_role ORDER BY id)",
         "1 admin 管理员 1;2 operator 操作员 1;3 viewer 只读 1"},
        {"admin user", "SELECT group_concat(v, ';') FROM (SELECT id || ' ' || username || ' ' || display_name || ' ' || role_id || ' [' || password_hash || '] ' || status || is_deleted || must_change_password || failed_count || ' [' || locked_until || ']' AS v FROM app_user ORDER BY id)",
         "1 admin 管理员 1 [] 1000 []"},
        {"admin grants", "SELECT group_concat(permission, ',') FROM (SELECT permission FROM app_role_permission WHERE role_id = 1 ORDER BY permission)", "*"},
        {"operator grants", "SELECT group_concat(permission, ',') FROM (SELECT permission FROM app_role_permission WHERE role_id = 2 ORDER BY permission)",
         "customer.read,customer.write,document.read,document.write,employee.read,employee.write,finance.read,finance.write,"
         "item.read,item.write,opening.write,print.template.read,print.template.write,setting.read,setting.write,stock.read,"
         "supplier.read,supplier.write,unit.read,unit.write,warehouse.read,warehouse.write"},
        {"viewer grants", "SELECT group_concat(permission, ',') FROM (SELECT permission FROM app_role_permission WHERE role_id = 3 ORDER BY permission)",
         "customer.read,document.read,employee.read,finance.read,item.read,print.template.read,setting.read,stock.read,"
         "supplier.read,unit.read,warehouse.read"},
        {"settings", "SELECT group_concat(v, ';') FROM (SELECT key || '=' || value AS v FROM app_setting ORDER BY key)",
         "allow_negative_stock=0;company_address=;company_name=;company_phone=;cost_basis=INCLUSIVE;cost_basis_changed_at=;"
         "session_absolute_hours=12;session_idle_minutes=30"},
        {"stamps by system", "SELECT (SELECT COUNT(*) FROM app_setting WHERE updated_by <> 'system') + (SELECT COUNT(*) FROM unit WHERE created_by <> 'system' OR updated_by <> 'system') + (SELECT COUNT(*) FROM warehouse WHERE created_by <> 'system') + (SELECT COUNT(*) FROM fund_account WHERE updated_by <> 'system')",
         "0"},
        {"stamp form", "SELECT group_concat(DISTINCT length(created_at)) FROM (SELECT created_at FROM unit UNION ALL SELECT created_at FROM app_role UNION ALL SELECT created_at FROM fund_account UNION ALL SELECT updated_at FROM app_setting)",
         "19"},
        {"no business rows", "SELECT (SELECT COUNT(*) FROM item) + (SELECT COUNT(*) FROM customer) + (SELECT COUNT(*) FROM supplier) + (SELECT COUNT(*) FROM partner) + (SELECT COUNT(*) FROM doc_header) + (SELECT COUNT(*) FROM stock_ledger) + (SELECT COUNT(*) FROM item_barcode)",
         "0"},
    };
    // Non-fatal, so one wrong seed does not hide the others. The "stamp form" case joins the
    // distinct lengths of the stamps, so a single stamp in another format would give a list such
    // as "19,20" and not "19".
    for (const auto& c : cases) EXPECT_EQ(text_scalar(*t, c.sql), c.expected) << c.what;
}

// Guards a program that calls migrate at each start. The dump includes the migration records with
// their applied_at stamps, so it would also show a script recorded again at a later second, or a
// seed inserted twice.
TEST(Migrate, SecondRunChangesNothing) {
    TempDb t("mig-twice");
    migrate(*t);
    const std::string before = dump(*t);
    migrate(*t);
    EXPECT_EQ(dump(*t), before);
    EXPECT_EQ(scalar(*t, "SELECT COUNT(*) FROM fund_account"), 1);
}

TEST(Migrate, AlteredChecksumIsRefusedAndNothingLaterApplied) {
    // Covers the first applied script, one in the middle and the newest applied one, so a check
    // that looked only at one end of the records would fail here.
    for (int altered : {1, 5, 20}) {
        TempDb t("mig-checksum");
        // Leaves later migrations pending. Without them the test could not tell a refusal that
        // comes before any work from one that comes after it.
        migrate(*t, 20);
        // Changes the stored record and not the script, which from the point of view of migrate is
        // the same disagreement.
        exec(*t, "UPDATE schema_migration SET checksum = '0000000000000000' WHERE version = " + std::to_string(altered));
        AppError e = expect_app_error([&] { migrate(*t); });
        EXPECT_EQ(e.code(), "MIGRATION_CHECKSUM") << altered;
        // The message must name the offending version. For the altered version 5 it contains "v5",
        // which leads a maintainer straight to the script.
        EXPECT_EQ(std::string(e.what()), "迁移脚本 v" + std::to_string(altered) + " 的内容与数据库记录不一致");
        EXPECT_EQ(t.db->schema_version(), 20) << altered;
        // Checked beside user_version because the two are stored in different places, and both
        // have to stay at 20.
        EXPECT_EQ(scalar(*t, "SELECT MAX(version) FROM schema_migration"), 20) << altered;
        // The app_setting table is created by a script after 20, so its absence shows that no
        // pending script left its table behind.
        EXPECT_EQ(scalar(*t, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'app_setting'"), 0) << altered;
    }
}

// Compares two routes to the same target: straight from empty, and by way of a database that
// stopped at version 20 and had its cash account removed.
TEST(Migrate, UpgradeFromVersion20MatchesAFreshSchema) {
    TempDb fresh("mig-fresh-cmp");
    migrate(*fresh);

    TempDb old("mig-v20");
    migrate(*old, 20);
    EXPECT_EQ(old.db->schema_version(), 20);
    // There is one record per applied script, so stopping at 20 leaves exactly 20 rows.
    EXPECT_EQ(scalar(*old, "SELECT COUNT(*) FROM schema_migration"), 20);
    // The cash account of a new database comes with the fund-account table;
    // an upgrade never adds one.
    EXPECT_EQ(scalar(*old, "SELECT COUNT(*) FROM fund_account WHERE id = 1"), 1);
    // With the table emptied, a later script that put the account back would show up in the count
    // of 0 checked after the upgrade.
    exec(*old, "DELETE FROM fund_account");

    migrate(*old);
    EXPECT_EQ(old.db->schema_version(), target_schema_version());
    // Compares the stored CREATE texts, so a table rebuilt during the upgrade must end up with the
    // same statement as in a fresh database, not merely with equivalent columns.
    EXPECT_EQ(schema_rows(*old), schema_rows(*fresh));
    EXPECT_EQ(scalar(*old, "SELECT COUNT(*) FROM fund_account"), 0);
    // Compares only which setting keys exist, not their values.
    EXPECT_EQ(text_scalar(*old, "SELECT group_concat(key) FROM (SELECT key FROM app_setting ORDER BY key)"),
              text_scalar(*fresh, "SELECT group_concat(key) FROM (SELECT key FROM app_setting ORDER BY key)"));
}

// A record above the target does not by itself make a database too new. user_version still equals
// the target here, and migrate accepts the database; the next test raises user_version alone and
// is refused.
TEST(Migrate, UnknownRecordedVersionIsIgnored) {
    TempDb t("mig-unknown-row");
    migrate(*t);
    exec(*t, "INSERT INTO schema_migration (version, name, checksum, applied_at) VALUES (" +
                 std::to_string(target_schema_version() + 1) + ", 'v_future', 'ffffffffffffffff', '2030-01-01 00:00:00')");
    // Taken after the foreign row was inserted, so the comparison also proves that migrate does
    // not delete it.
    const std::string before = dump(*t);
    migrate(*t);
    EXPECT_EQ(dump(*t), before);
}

TEST(Migrate, NewerDatabaseIsRefusedAndLeftUntouched) {
    // Tries the nearest unsupported version and one far above, so both the exact boundary and a
    // large gap are covered.
    for (int version : {target_schema_version() + 1, 999}) {
        TempDb t("mig-too-new");
        // The file gets no tables, only a raised user_version, so the refusal has to rest on that
        // number alone.
        exec(*t, "PRAGMA user_version = " + std::to_string(version));
        // Closing comes before reading the bytes, because in WAL mode recent changes may still sit
        // in the -wal file until the last connection closes and SQLite moves them into the main
        // file.
        t.close();
        const std::string bytes = file_bytes(t.file);
        // Without this, two reads of a missing file would both give an empty string and the
        // comparison at the end would pass for nothing.
        ASSERT_FALSE(bytes.empty());

        t.open();
        const std::string want = std::to_string(version);
        const std::string known = std::to_string(target_schema_version());
        // Round 0 takes the check on its own and round 1 goes through migrate. Both entry points
        // must refuse with the same code and name both versions.
        for (int round = 0; round < 2; ++round) {
            AppError e = expect_app_error([&] {
                if (round == 0) ensure_schema_supported(*t);
                else migrate(*t);
            });
            EXPECT_EQ(e.code(), "DB_TOO_NEW");
            const std::string msg = e.what();
            // Only the two numbers are looked for, so the wording around them may change.
            EXPECT_NE(msg.find(want), std::string::npos) << msg;
            EXPECT_NE(msg.find(known), std::string::npos) << msg;
        }
        t.close();
        // Byte equality covers reopening, both refusals and closing again. Even a change that left
        // the logical content alone, such as a different header field, would be seen.
        EXPECT_EQ(file_bytes(t.file), bytes) << version;
        // A missing or empty -wal file is fine, but one with content would hold changes not yet in
        // the main file. The existence test comes first because file_size throws for a path that
        // does not exist.
        EXPECT_FALSE(std::filesystem::exists(t.dir / "app.db-wal") && std::filesystem::file_size(t.dir / "app.db-wal") > 0);
    }
}

// The two ends of the supported range: version 0, an untouched file, and the target version
// itself. Equality must pass, or a fully upgraded database could not be opened again.
TEST(Migrate, SupportedVersionsPass) {
    TempDb t("mig-supported");
    EXPECT_NO_THROW(ensure_schema_supported(*t));  // empty: version 0
    migrate(*t);
    EXPECT_NO_THROW(ensure_schema_supported(*t));
}

TEST(Migrate, FailingMigrationLeavesNoTrace) {
    // Supplier code 'A' clashes with customer 'A', its fallback 'A-S5' and
    // the second fallback 'A-S5-S5': the partner migration must fail whole.
    TempDb t("mig-fail");
    // Version 27 still keeps customers and suppliers in separate tables, so the clash can be
    // planted before the partner script meets it.
    migrate(*t, 27);
    exec(*t,
         "INSERT INTO customer (id, code, name, created_at, updated_at) VALUES"
         " (1, 'A', '甲', '2024-01-01 00:00:00', '2024-01-01 00:00:00'),"
         " (2, 'A-S5', '乙', '2024-01-01 00:00:00', '2024-01-01 00:00:00'),"
         " (3, 'A-S5-S5', '丙', '2024-01-01 00:00:00', '2024-01-01 00:00:00');"
         "INSERT INTO supplier (id, code, name, created_at, updated_at) VALUES"
         " (5, 'A', '供', '2024-01-01 00:00:00', '2024-01-01 00:00:00');");
    // Taken after the rows are planted, so it is the exact state that the failed upgrade has to
    // return to.
    const std::string before = dump(*t);
    AppError e = expect_app_error([&] { migrate(*t); });
    EXPECT_EQ(e.code(), "DB_EXEC");
    // Names the constraint, so the test cannot pass because of some unrelated SQL error that
    // carries the same DB_EXEC code.
    EXPECT_NE(std::string(e.what()).find("UNIQUE constraint failed: partner.code"), std::string::npos);
    // Covers schema, user_version and all rows together, so a half-filled partner table or a stray
    // record in schema_migration would both show.
    EXPECT_EQ(dump(*t), before);
    EXPECT_EQ(t.db->schema_version(), 27);
    // The writer is usable afterwards: fixing the data lets the upgrade finish.
    exec(*t, "UPDATE customer SET code = 'A-S5-S5-X' WHERE id = 3");
    // Renaming customer 3 frees 'A-S5-S5', which is then available as the code for supplier 5, and
    // the same pending scripts run through to the target.
    migrate(*t);
    EXPECT_EQ(t.db->schema_version(), target_schema_version());
}

// ---------------------------------------------------------------------------
// Data carried through the upgrades

namespace {
// Carries its own SQL quotes, so the test data writes $T bare where a quoted value would stand.
constexpr const char* kT = "'2024-01-01 08:00:00'";

// Takes its argument by value and edits that copy in place. "VALUES ($T, $T)" becomes "VALUES
// ('2024-01-01 08:00:00', '2024-01-01 08:00:00')". The search resumes where the replacement
// begins, which ends only because the inserted text contains no "$T" itself. The marker is
// replaced inside string literals too, so test data must not use it for anything else.
std::string stamp_sql(std::string sql) {
    for (size_t at = sql.find("$T"); at != std::string::npos; at = sql.find("$T", at)) sql.replace(at, 2, kT);
    return sql;
}
} // namespace

// A database from before customers existed: free-text customer names,
// whole-unit quantities and undirected stock-count movements.
TEST(MigrateData, OldDocumentsComeThroughEveryUpgrade) {
    TempDb t("mig-story");
    // At version 6 the customer is plain text in doc_header and a quantity of 1 means one whole
    // unit.
    migrate(*t, 6);
    // Document 3 is a draft without lines, and documents 4 and 5 have no customer name. The
    // balance row agrees with the ledger: quantities 4 - 1 + 2 - 1 - 2 + 1 give 3, and the amounts
    // 400 - 100 + 200 - 100 - 200 + 100 give 300.
    exec(*t, stamp_sql(
                 "INSERT INTO item (id, code, name, created_at, updated_at) VALUES (1, 'I1', '茶', $T, $T);"
                 "INSERT INTO doc_header (id, doc_no, doc_type, doc_date, warehouse_id, customer, status, total_qty,"
                 " total_amount_cents, created_at) VALUES"
                 " (1, 'XS1', 'SAL_OUT', '2024-01-02', 1, '李四', 'APPROVED', 1, 500, $T),"
                 " (2, 'XS2', 'SAL_OUT', '2024-01-03', 1, '张三', 'APPROVED', 2, 1000, $T),"
                 " (3, 'XS3', 'SAL_OUT', '2024-01-04', 1, '李四', 'DRAFT', 1, 500, $T),"
                 " (4, 'PD1', 'STK_CNT', '2024-01-05', 1, '', 'APPROVED', 3, 0, $T),"
                 " (5, 'QR1', 'OTH_IN', '2024-01-06', 1, '', 'APPROVED', 4, 400, $T);"
                 "INSERT INTO doc_line (id, doc_id, line_no, item_id, qty, price_cents, amount_cents) VALUES"
                 " (11, 1, 1, 1, 1, 500, 500), (21, 2, 1, 1, 2, 500, 1000), (41, 4, 1, 1, 2, 100, 200),"
                 " (42, 4, 2, 1, 1, 100, 100), (51, 5, 1, 1, 4, 100, 400);"
                 "INSERT INTO stock_ledger (id, doc_id, doc_line_id, biz_type, biz_time, warehouse_id, item_id, qty,"
                 " amount_cents, created_at) VALUES"
                 " (1, 5, 51, 'OTH_IN', $T, 1, 1, 4, 400, $T),"
                 " (2, 1, 11, 'SAL_OUT', $T, 1, 1, -1, -100, $T),"
                 " (3, 4, 41, 'STK_CNT', $T, 1, 1, 2, 200, $T),"
                 " (4, 4, 42, 'STK_CNT', $T, 1, 1, -1, -100, $T),"
                 " (5, 4, 41, 'REVERSE', $T, 1, 1, -2, -200, $T),"
                 " (6, 2, 21, 'REVERSE', $T, 1, 1, 1, 100, $T);"
                 "INSERT INTO stock_balance (warehouse_id, item_id, qty, amount_cents, updated_at) VALUES (1, 1, 3, 300, $T);"));
    // Runs all scripts from 7 to the target in one go, so each one meets the rows as the earlier
    // ones left them and not data made for it alone.
    migrate(*t);

    struct Case {
        const char* what;
        const char* sql;
        const char* expected;
    } cases[] = {
        // Names ranked in byte order: 张 (e5...) before 李 (e6...).
        {"customers from names", "SELECT group_concat(v, ';') FROM (SELECT id || ' ' || code || ' ' || name || ' ' || status || ' ' || created_by AS v FROM customer ORDER BY id)",
         "1 KH0001 张三 1 system;2 KH0002 李四 1 system"},
        {"documents linked", "SELECT group_concat(v, ';') FROM (SELECT id || ':' || customer_id || '/' || partner_id AS v FROM doc_header ORDER BY id)",
         "1:2/2;2:1/1;3:2/2;4:0/0;5:0/0"},
        {"header quantities", "SELECT group_concat(total_qty, ';') FROM (SELECT total_qty FROM doc_header ORDER BY id)",
         "10000;20000;10000;30000;40000"},
        {"line quantities and net", "SELECT group_concat(v, ';') FROM (SELECT id || ' ' || qty || ' ' || net_cents || ' ' || tax_cents || ' ' || warehouse_id AS v FROM doc_line ORDER BY id)",
         "11 10000 500 0 0;21 20000 1000 0 0;41 20000 200 0 0;42 10000 100 0 0;51 40000 400 0 0"},
        {"ledger kept with ids", "SELECT group_concat(v, ';') FROM (SELECT id || ' ' || biz_type || ' ' || qty || ' ' || amount_cents || ' [' || batch_no || ']' AS v FROM stock_ledger ORDER BY id)",
         "1 OTH_IN 40000 400 [];2 SAL_OUT -10000 -100 [];3 STK_CNT_IN 20000 200 [];4 STK_CNT_OUT -10000 -100 [];"
         "5 STK_CNT_IN_REVERSE -20000 -200 [];6 REVERSE 10000 100 []"},
        {"balance", "SELECT qty || ' ' || amount_cents FROM stock_balance", "30000 300"},
        {"business category", "SELECT group_concat(id || '=' || biz_category, ';') FROM (SELECT * FROM doc_header WHERE biz_category <> '' ORDER BY id)",
         "5=OTHER"},
        {"partners from customers", "SELECT group_concat(v, ';') FROM (SELECT id || ' ' || code || ' ' || is_customer || is_supplier || ' ' || origin AS v FROM partner ORDER BY id)",
         "1 KH0001 10 MANUAL;2 KH0002 10 MANUAL"},
        {"legacy map", "SELECT group_concat(v, ';') FROM (SELECT side || ' ' || legacy_id || ' ' || partner_id || ' ' || legacy_code || ' ' || partner_code AS v FROM partner_legacy_map ORDER BY side, legacy_id)",
         "customer 1 1 KH0001 KH0001;customer 2 2 KH0002 KH0002"},
    };
    for (const auto& c : cases) EXPECT_EQ(text_scalar(*t, c.sql), c.expected) << c.what;
}

// Customers keep both id and code, and a supplier has to give way. Supplier 5 finds DUP taken and
// becomes DUP-S5. That takes the code of supplier 6, which becomes DUP-S5-S6. Supplier 8 finds X
// and X-S8 both held by customers and ends as X-S8-S8.
TEST(MigrateData, SupplierCodesAvoidCustomerCodesAndEachOther) {
    TempDb t("mig-partners");
    migrate(*t, 27);
    // Customer ids are spaced out and end at 40, so the ids given to the supplier partners can be
    // told apart from carried-over ones. Supplier 9 is soft-deleted, to show that such rows are
    // carried over too and keep their flag.
    exec(*t, stamp_sql(
                 "INSERT INTO customer (id, code, name, credit_limit_cents, created_at, updated_at) VALUES"
                 " (10, 'C1', '甲', 0, $T, $T), (20, 'DUP', '乙', 5000, $T, $T),"
                 " (30, 'X', '丙', 0, $T, $T), (40, 'X-S8', '丁', 0, $T, $T);"
                 "INSERT INTO supplier (id, code, name, phone, tax_no, is_deleted, created_at, updated_at) VALUES"
                 " (5, 'DUP', '供一', '123', 'T5', 0, $T, $T), (6, 'DUP-S5', '供二', '', '', 0, $T, $T),"
                 " (8, 'X', '供三', '', '', 0, $T, $T), (9, 'S9', '供四', '', '', 1, $T, $T);"));
    migrate(*t);
    // The supplier map records the old code beside the final one, so a renamed supplier can still
    // be traced. New ids continue after the highest customer id, in the order of the supplier ids:
    // 5, 6, 8, 9 become 41, 42, 43, 44.
    struct Case {
        const char* what;
        const char* sql;
        const char* expected;
    } cases[] = {
        {"supplier map", "SELECT group_concat(v, ';') FROM (SELECT legacy_id || ' ' || partner_id || ' ' || legacy_code || ' ' || partner_code AS v FROM partner_legacy_map WHERE side = 'supplier' ORDER BY legacy_id)",
         "5 41 DUP DUP-S5;6 42 DUP-S5 DUP-S5-S6;8 43 X X-S8-S8;9 44 S9 S9"},
        {"supplier partners", "SELECT group_concat(v, ';') FROM (SELECT id || ' ' || code || ' ' || name || ' ' || is_customer || is_supplier || ' ' || credit_limit_cents || ' ' || is_deleted || ' ' || phone || ' ' || tax_no AS v FROM partner WHERE id > 40 ORDER BY id)",
         "41 DUP-S5 供一 01 0 0 123 T5;42 DUP-S5-S6 供二 01 0 0  ;43 X-S8-S8 供三 01 0 0  ;44 S9 供四 01 0 1  "},
        {"customer partners", "SELECT group_concat(v, ';') FROM (SELECT id || ' ' || code || ' ' || is_customer || is_supplier || ' ' || credit_limit_cents AS v FROM partner WHERE id <= 40 ORDER BY id)",
         "10 C1 10 0;20 DUP 10 5000;30 X 10 0;40 X-S8 10 0"},
    };
    for (const auto& c : cases) EXPECT_EQ(text_scalar(*t, c.sql), c.expected) << c.what;
    EXPECT_EQ(scalar(*t, "SELECT COUNT(*) FROM sqlite_temp_master"), 0);
}

TEST(MigrateData, CustomerDocumentsTakeTheSurvivingPartner) {
    TempDb t("mig-backfill");
    // Stops just before migration 36, the partner backfill, so that merge chains and unlinked
    // documents are in place when it runs.
    migrate(*t, 35);
    exec(*t, stamp_sql(
                 "INSERT INTO customer (id, code, name, created_at, updated_at) VALUES"
                 " (1, 'K1', 'a', $T, $T), (2, 'K2', 'b', $T, $T), (3, 'K3', 'c', $T, $T), (4, 'K4', 'd', $T, $T),"
                 " (5, 'K5', 'e', $T, $T), (6, 'K6', 'f', $T, $T), (7, 'K7', 'g', $T, $T);"
                 // 1 -> 2 -> 3; 4 is a supplier-only partner; 5 has none; 6 <-> 7 loop.
                 "INSERT INTO partner (id, code, name, is_customer, is_supplier, merged_into, created_at, updated_at) VALUES"
                 " (1, 'K1', 'a', 1, 0, 2, $T, $T), (2, 'K2', 'b', 1, 0, 3, $T, $T), (3, 'K3', 'c', 1, 0, 0, $T, $T),"
                 " (4, 'K4', 'd', 0, 1, 0, $T, $T), (6, 'K6', 'f', 1, 0, 7, $T, $T), (7, 'K7', 'g', 1, 0, 6, $T, $T);"
                 "INSERT INTO doc_header (id, doc_no, doc_type, doc_date, warehouse_id, status, customer_id, partner_id, created_at) VALUES"
                 " (1, 'D1', 'SAL_OUT', '2024-01-01', 1, 'APPROVED', 1, 0, $T),"
                 " (2, 'D2', 'SAL_OUT', '2024-01-01', 1, 'APPROVED', 2, 0, $T),"
                 " (3, 'D3', 'SAL_OUT', '2024-01-01', 1, 'APPROVED', 3, 0, $T),"
                 " (4, 'D4', 'SAL_OUT', '2024-01-01', 1, 'APPROVED', 4, 0, $T),"
                 " (5, 'D5', 'SAL_OUT', '2024-01-01', 1, 'APPROVED', 5, 0, $T),"
                 " (6, 'D6', 'SAL_OUT', '2024-01-01', 1, 'APPROVED', 1, 99, $T),"
                 " (7, 'D7', 'SAL_OUT', '2024-01-01', 1, 'APPROVED', 6, 0, $T),"
                 " (8, 'D8', 'PUR_IN', '2024-01-01', 1, 'APPROVED', 0, 0, $T);"));
    migrate(*t);
    // Document 7 is left out because its result may be either of two values. From customers 1, 2
    // and 3 the chain ends at partner 3. Customer 4 maps to a supplier-only partner and customer 5
    // to none, so both stay 0. Document 6 already has partner 99 and keeps it, and document 8 has
    // no customer.
    const char* partner_ids = "SELECT group_concat(v, ';') FROM (SELECT id || '=' || partner_id AS v FROM doc_header WHERE id <> 7 ORDER BY id)";
    EXPECT_EQ(text_scalar(*t, partner_ids), "1=3;2=3;3=3;4=0;5=0;6=99;8=0");
    // Partners 6 and 7 point at each other, so no end of the chain exists. What counts is that the
    // walk stops and settles on one of the two.
    const int64_t looped = scalar(*t, "SELECT partner_id FROM doc_header WHERE id = 7");
    EXPECT_TRUE(looped == 6 || looped == 7) << looped;

    // The backfill can be repeated on its own.
    exec(*t, "UPDATE doc_header SET partner_id = 0 WHERE id IN (1, 2)");
    // The accessor yields a string_view, so the text is copied into a std::string, the type that
    // exec takes.
    exec(*t, std::string(partner_id_backfill_sql()));
    EXPECT_EQ(text_scalar(*t, partner_ids), "1=3;2=3;3=3;4=0;5=0;6=99;8=0");
    EXPECT_EQ(scalar(*t, "SELECT COUNT(*) FROM sqlite_temp_master"), 0);
}

TEST(MigrateData, PrimaryBarcodesCopiedOnce) {
    TempDb t("mig-barcodes");
    // At version 24 both item.barcode and the item_barcode table exist, but the primary codes have
    // not yet been copied from one to the other.
    migrate(*t, 24);
    exec(*t, stamp_sql(
                 "INSERT INTO item (id, code, name, barcode, created_at, updated_at) VALUES"
                 " (1, 'A', 'a', '690001', $T, $T), (2, 'B', 'b', '', $T, $T), (3, 'C', 'c', '690003', $T, $T),"
                 " (4, 'D', 'd', '690004', $T, $T);"
                 // Item 3 already has its primary row; item 4's code is held by item 2's extra barcode.
                 "INSERT INTO item_barcode (id, item_id, barcode, is_primary, created_at) VALUES"
                 " (100, 3, '690003', 1, $T), (101, 2, '690004', 0, $T);"));
    migrate(*t);
    // Item 1 gets a new primary row. Item 2 has an empty code and gains nothing beyond its extra
    // barcode. Item 3 keeps its one existing row. Item 4 is skipped, because 690004 already
    // belongs to item 2 and a barcode may appear only once in the table.
    EXPECT_EQ(text_scalar(*t, "SELECT group_concat(v, ';') FROM (SELECT item_id || ' ' || barcode || ' ' || is_primary AS v FROM item_barcode ORDER BY item_id, barcode)"),
              "1 690001 1;2 690004 0;3 690003 1");
}

// ---------------------------------------------------------------------------
// The schema as it stands at the pinned version

TEST(Schema, TablesAndColumns) {
    // Pins table names, column names and column order, but not types, defaults or constraints.
    // Those are exercised by the statements in the constraint tests further down.
    TempDb t("schema-columns");
    migrate(*t, kPinnedVersion);
    // Columns are listed in their stored order, not by topic. ALTER TABLE ... ADD COLUMN appends
    // at the end, so a column added later belongs after the existing ones.
    const std::map<std::string, std::string> expected = {
        {"app_role", "id,code,name,is_builtin,created_at,updated_at"},
        {"app_role_permission", "role_id,permission"},
        {"app_session", "token_hash,user_id,csrf,created_at,last_seen_at,expires_at"},
        {"app_setting", "key,value,updated_at,updated_by"},
        {"app_user", "id,username,display_name,role_id,password_hash,status,is_deleted,created_at,created_by,updated_at,"
                     "updated_by,must_change_password,failed_count,locked_until"},
        {"ar_ap_entry", "id,doc_id,doc_no,doc_type,direction,partner_id,partner_name,partner_key,biz_date,due_date,"
                        "amount_cents,settled_cents,status,created_at,created_by,opening"},
        {"audit_log", "id,at,actor,action,entity,entity_id,entity_no,detail,client_ip,request_id"},
        {"customer", "id,code,name,contact,phone,address,status,is_deleted,created_at,created_by,updated_at,updated_by,"
                     "tax_no,credit_limit_cents"},
        {"doc_header", "id,doc_no,doc_type,doc_date,warehouse_id,customer,status,total_qty,total_amount_cents,created_at,"
                       "created_by,approved_at,approved_by,partner_id,target_warehouse_id,customer_id,order_status,"
                       "biz_category,salesperson_id,salesperson_name,request_id,version,remark"},
        {"doc_line", "id,doc_id,line_no,item_id,qty,price_cents,amount_cents,converted_qty,source_order_line_id,"
                     "warehouse_id,adjust_cents,adjust_reason,tax_rate_bp,price_includes_tax,net_cents,tax_cents,batch_no,"
                     "expiry_date"},
        {"doc_seq", "doc_type,period_key,next_val"},
        {"employee", "id,code,name,phone,department,position,user_id,status,is_deleted,created_at,created_by,updated_at,"
                     "updated_by"},
        {"fund_account", "id,code,name,kind,account_no,bank_name,opening_cents,sort_order,status,is_deleted,created_at,"
                         "created_by,updated_at,updated_by"},
        {"item", "id,code,name,spec,unit,status,is_deleted,created_at,created_by,updated_at,updated_by,unit_id,"
                 "category_id,tax_rate_bp,barcode"},
        {"item_barcode", "id,item_id,barcode,is_primary,created_at"},
        {"item_category", "id,parent_id,name,path,sort_order,status,is_deleted,created_at,created_by,updated_at,"
                          "updated_by"},
        {"local_remember_token", "id,token_hash,issued_at,expires_at,last_used_at"},
        {"partner", "id,code,name,contact,phone,address,tax_no,is_customer,is_supplier,credit_limit_cents,credit_days,"
                    "merged_into,status,is_deleted,created_at,created_by,updated_at,updated_by,origin"},
        {"partner_legacy_map", "side,legacy_id,partner_id,legacy_code,partner_code,created_at"},
        {"partner_merge_log", "id,target_partner_id,target_code,target_name,target_is_customer,target_is_supplier,"
                              "target_snapshot,source_ids,sources_snapshot,moved_maps,source_keys,ledger_mark,"
                              "settlement_mark,actor,created_at,can_undo,undo_reason,undone_at,undone_by"},
        {"print_template", "id,code,name,target_type,target_key,page_size,orientation,paper_width_mm,paper_height_mm,"
                           "margin_mm,font_size_pt,header_text,footer_text,show_page_no,is_default,status,version,"
                           "is_deleted,created_at,created_by,updated_at,updated_by,paper_kind,scale_mode"},
        {"print_template_column", "id,template_id,column_key,position,visible,width_mm,align,font_size_pt,bold"},
        {"schema_migration", "version,name,checksum,applied_at"},
        {"settlement", "id,settle_no,direction,partner_key,partner_name,amount_cents,settled_on,reverses_id,note,"
                       "created_at,created_by,account_id,method,operator"},
        {"settlement_allocation", "id,settlement_id,entry_id,amount_cents,created_at"},
        {"stock_balance", "warehouse_id,item_id,qty,amount_cents,updated_at"},
        {"stock_ledger", "id,doc_id,doc_line_id,biz_type,biz_time,warehouse_id,item_id,qty,amount_cents,created_at,"
                         "batch_no,expiry_date"},
        {"supplier", "id,code,name,contact,phone,address,status,is_deleted,created_at,created_by,updated_at,updated_by,"
                     "tax_no"},
        {"unit", "id,code,name,status,is_deleted,created_at,created_by,updated_at,updated_by,qty_decimals"},
        {"warehouse", "id,code,name,is_default,status,is_deleted,created_at,created_by,updated_at,updated_by"},
    };
    // Comparing whole maps makes a missing table and an unexpected one fail alike.
    std::map<std::string, std::string> actual;
    // SQLite's internal tables are not filtered out, so a first AUTOINCREMENT column would add
    // sqlite_sequence to the result and fail the comparison.
    for (const auto& table : column(*t, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name"))
        actual[table] = joined(column(*t, "SELECT name FROM pragma_table_info('" + table + "') ORDER BY cid"));
    EXPECT_EQ(actual, expected);
}

TEST(Schema, IndexesAndTriggers) {
    // The partial flag says only that an index has a WHERE clause, not which one. What the clause
    // lets through is tested by the statements in ConstraintsRefuseWhatTheyShould.
    TempDb t("schema-indexes");
    migrate(*t, kPinnedVersion);
    // name -> "table|unique|partial|columns" (DESC marks a descending key);
    // triggers -> "table|trigger".
    const std::map<std::string, std::string> expected = {
        {"idx_app_session_expires", "app_session|0|0|expires_at"},
        {"idx_app_session_user", "app_session|0|0|user_id"},
        {"idx_ar_ap_biz_date", "ar_ap_entry|0|0|biz_date"},
        {"idx_ar_ap_opening", "ar_ap_entry|0|1|opening"},
        {"idx_ar_ap_partner", "ar_ap_entry|0|0|partner_key,direction,status"},
        {"idx_audit_at", "audit_log|0|0|at"},
        {"idx_audit_entity", "audit_log|0|0|entity,entity_id"},
        {"idx_customer_name", "customer|0|0|name"},
        {"idx_customer_tax_no", "customer|0|1|tax_no"},
        {"idx_doc_header_salesperson", "doc_header|0|0|salesperson_id,doc_date"},
        {"idx_doc_header_type_date", "doc_header|0|0|doc_type,doc_date DESC,id DESC"},
        {"idx_doc_header_type_status", "doc_header|0|0|doc_type,status"},
        {"idx_doc_header_warehouse", "doc_header|0|0|warehouse_id,doc_date"},
        {"idx_doc_line_item", "doc_line|0|0|item_id"},
        {"idx_doc_line_source_order", "doc_line|0|0|source_order_line_id"},
        {"idx_fund_account_sort", "fund_account|0|0|sort_order,id"},
        {"idx_item_barcode_item", "item_barcode|0|0|item_id"},
        {"idx_item_category_path", "item_category|0|0|path"},
        {"idx_partner_legacy_partner", "partner_legacy_map|0|0|partner_id"},
        {"idx_partner_merge_created", "partner_merge_log|0|0|created_at"},
        {"idx_partner_merge_target", "partner_merge_log|0|0|target_partner_id"},
        {"idx_partner_name", "partner|0|0|name"},
        {"idx_partner_tax_no", "partner|0|1|tax_no"},
        {"idx_print_template_target", "print_template|0|0|target_type,target_key"},
        {"idx_settlement_account_date", "settlement|0|0|account_id,settled_on,id"},
        {"idx_settlement_alloc_entry", "settlement_allocation|0|0|entry_id"},
        {"idx_settlement_partner", "settlement|0|0|partner_key,direction,settled_on"},
        {"idx_stock_balance_item", "stock_balance|0|0|item_id"},
        {"idx_stock_ledger_doc", "stock_ledger|0|0|doc_id"},
        {"idx_stock_ledger_item_wh_time", "stock_ledger|0|0|item_id,warehouse_id,biz_time,id"},
        {"idx_supplier_tax_no", "supplier|0|1|tax_no"},
        {"uk_app_role_code", "app_role|1|0|code"},
        {"uk_app_user_username", "app_user|1|0|username"},
        {"uk_ar_ap_doc", "ar_ap_entry|1|1|doc_id"},
        {"uk_customer_code", "customer|1|0|code"},
        {"uk_doc_header_no", "doc_header|1|0|doc_no"},
        {"uk_doc_header_request", "doc_header|1|1|request_id"},
        {"uk_doc_line_no", "doc_line|1|0|doc_id,line_no"},
        {"uk_employee_code", "employee|1|0|code"},
        {"uk_fund_account_code", "fund_account|1|0|code"},
        {"uk_fund_account_name", "fund_account|1|0|name"},
        {"uk_item_barcode", "item|1|1|barcode"},
        {"uk_item_barcode_code", "item_barcode|1|0|barcode"},
        {"uk_item_category_sibling", "item_category|1|1|parent_id,name"},
        {"uk_item_code", "item|1|0|code"},
        {"uk_local_remember_token_hash", "local_remember_token|1|0|token_hash"},
        {"uk_partner_code", "partner|1|0|code"},
        {"uk_print_template_code", "print_template|1|0|code"},
        {"uk_print_template_column_key", "print_template_column|1|0|template_id,column_key"},
        {"uk_print_template_column_pos", "print_template_column|1|0|template_id,position"},
        {"uk_print_template_default", "print_template|1|1|target_type,target_key"},
        {"uk_settlement_alloc", "settlement_allocation|1|0|settlement_id,entry_id"},
        {"uk_settlement_no", "settlement|1|0|settle_no"},
        {"uk_stock_ledger_doc_line", "stock_ledger|1|0|doc_line_id,biz_type"},
        {"uk_supplier_code", "supplier|1|0|code"},
        {"uk_unit_code", "unit|1|0|code"},
        {"uk_warehouse_code", "warehouse|1|0|code"},
        {"trg_fund_account_delete_guard", "fund_account|trigger"},
        {"trg_stock_balance_non_negative_insert", "stock_balance|trigger"},
        {"trg_stock_balance_non_negative_update", "stock_balance|trigger"},
    };
    std::map<std::string, std::string> actual;
    t.db->read([&](sqlite3* c) {
        // Automatic indexes are left out because SQLite creates and names them itself for PRIMARY
        // KEY and UNIQUE constraints inside a table definition.
        Stmt objects(c, "SELECT type, name, tbl_name FROM sqlite_master WHERE type IN ('index', 'trigger')"
                        " AND name NOT LIKE 'sqlite_autoindex_%'");
        while (objects.step()) {
            const std::string type = objects.text(0), name = objects.text(1), table = objects.text(2);
            // A trigger has no columns or flags to report, so only its table is recorded and the
            // index lookups are skipped.
            if (type == "trigger") {
                actual[name] = table + "|trigger";
                continue;
            }
            // The flags belong to the table's index list and not to the index itself, so they are
            // looked up by table and then narrowed to one name. The column name unique is quoted
            // because it is an SQL keyword.
            Stmt info(c, "SELECT \"unique\", partial FROM pragma_index_list(?) WHERE name = ?");
            info.bind(1, table).bind(2, name);
            std::string shape = table;
            // If the lookup found no row, the two flags would be missing from the text and the
            // comparison would fail visibly.
            if (info.step()) shape += "|" + info.text(0) + "|" + info.text(1);
            Stmt keys(c, "SELECT name, \"desc\" FROM pragma_index_xinfo(?) WHERE key = 1 ORDER BY seqno");
            keys.bind(1, name);
            std::string cols;
            while (keys.step()) cols += (cols.empty() ? "" : ",") + keys.text(0) + (keys.i64(1) ? " DESC" : "");
            // For idx_doc_header_type_date the pieces join to "doc_header|0|0|doc_type,doc_date
            // DESC,id DESC".
            actual[name] = shape + "|" + cols;
        }
    });
    EXPECT_EQ(actual, expected);
}

namespace {

// Runs `setup` and then `statement` in one transaction that is always rolled
// back. Returns "" when the statement ran, else the error message.
std::string try_statement(Db& db, const std::string& setup, const std::string& statement) {
    // A type local to this function, so no handler elsewhere can name it and mistake the
    // deliberate rollback for an error.
    struct Undo {};
    try {
        // An exception leaving the callback is what makes the write roll back, so success has to
        // be signalled by throwing too. Setup and statement share the transaction and vanish
        // together.
        db.write([&](sqlite3* c) {
            if (!setup.empty()) exec_sql(c, setup);
            // Stmt takes a single statement, while the setup before it may hold several.
            Stmt(c, statement).run();
            throw Undo{};
        });
    } catch (const Undo&) {
        // Undo can be thrown only after the statement has run, so arriving here means that it was
        // accepted.
        return "";
    } catch (const AppError& e) {
        // An AppError raised by the setup is caught here as well, so the message can also point to
        // a mistake in the test's own rows.
        return e.what();
    }
    // Reached only if the write returned normally although its callback threw. The text is not
    // empty, so an accepted case would fail on it.
    return "not rolled back";
}

// Holds plain pointers and owns nothing. Text that is built at run time must stay alive in a
// variable until check_cases has returned.
struct StatementCase {
    const char* what;
    // Runs after the shared setup. Use "" when nothing is needed, not a null pointer, because the
    // text is appended to a std::string.
    const char* setup;
    const char* statement;
    const char* refusal;  // nullptr: accepted; else a fragment of the message
};

// Replays the shared setup for each case, since the rollback also removes it. Cases therefore do
// not depend on each other or on their order, and fixed ids such as 1 can be used again in each.
void check_cases(Db& db, const char* shared_setup, const std::vector<StatementCase>& cases) {
    for (const auto& c : cases) {
        // The two setups are joined into one script, so the shared part has to end with ';' for
        // the case's own statements to follow it.
        const std::string setup = stamp_sql(std::string(shared_setup) + c.setup);
        const std::string got = try_statement(db, setup, stamp_sql(c.statement));
        if (!c.refusal) {
            EXPECT_EQ(got, "") << c.what;
        } else {
            // Looks for a fragment, so a case may name just the constraint and leave out any
            // prefix. An accepted statement gives "", which contains no such fragment, so the case
            // fails.
            EXPECT_NE(got.find(c.refusal), std::string::npos) << c.what << ": " << got;
        }
    }
}

} // namespace

// Cases mostly come in pairs, one just inside a rule and one just outside, so both a lost
// constraint and one that has become too strict are noticed.
TEST(Schema, ConstraintsRefuseWhatTheyShould) {
    TempDb t("schema-constraints");
    migrate(*t, kPinnedVersion);
    // Supplies the rows that the cases collide with: a live and a soft-deleted item, a document, a
    // deleted and a live category, and a default template for SAL_OUT. Warehouse 1, which the
    // document refers to, is a seed row of the migrations.
    const char* shared =
        "INSERT INTO item (id, code, name, created_at, updated_at) VALUES (1, 'A', 'a', $T, $T);"
        "INSERT INTO item (id, code, name, is_deleted, created_at, updated_at) VALUES (2, 'GONE', 'g', 1, $T, $T);"
        "INSERT INTO doc_header (id, doc_no, doc_type, doc_date, warehouse_id, status, created_at)"
        " VALUES (1, 'D1', 'SAL_OUT', '2024-01-01', 1, 'DRAFT', $T);"
        "INSERT INTO item_category (id, parent_id, name, path, is_deleted, created_at, updated_at) VALUES"
        " (10, 0, '茶', '/10/', 1, $T, $T), (11, 0, '咖啡', '/11/', 0, $T, $T);"
        "INSERT INTO print_template (id, code, name, target_type, target_key, is_default, created_at, updated_at)"
        " VALUES (1, 'T1', 't', 'DOC', 'SAL_OUT', 1, $T, $T);";
    // Some limits need arithmetic. hex(zeroblob(250)) is 500 characters long, since each byte
    // gives two digits. Replacing every '0' by '页' keeps 500 characters but takes 1500 bytes in
    // UTF-8, so the accepted header case shows that the limit counts characters; the footer case
    // appends one 'x' to reach 501. Partial unique indexes explain the repeatable empty barcodes
    // and request ids, and the entries that share doc_id 0.
    const std::vector<StatementCase> cases = {
        {"code of a soft-deleted item stays taken", "",
         "INSERT INTO item (code, name, created_at, updated_at) VALUES ('GONE', 'x', $T, $T)",
         "UNIQUE constraint failed: item.code"},
        {"empty barcodes may repeat", "UPDATE item SET barcode = '' WHERE id = 1;",
         "INSERT INTO item (code, name, barcode, created_at, updated_at) VALUES ('B', 'b', '', $T, $T)", nullptr},
        {"non-empty barcodes may not", "UPDATE item SET barcode = '690' WHERE id = 1;",
         "INSERT INTO item (code, name, barcode, created_at, updated_at) VALUES ('B', 'b', '690', $T, $T)",
         "UNIQUE constraint failed: item.barcode"},
        {"barcode rows are unique over the table",
         "INSERT INTO item_barcode (item_id, barcode, created_at) VALUES (1, '691', $T);",
         "INSERT INTO item_barcode (item_id, barcode, created_at) VALUES (2, '691', $T)",
         "UNIQUE constraint failed: item_barcode.barcode"},
        {"several barcodes per item", "INSERT INTO item_barcode (item_id, barcode, created_at) VALUES (1, '691', $T);",
         "INSERT INTO item_barcode (item_id, barcode, is_primary, created_at) VALUES (1, '692', 0, $T)", nullptr},
        {"barcode of a missing item", "", "INSERT INTO item_barcode (item_id, barcode, created_at) VALUES (99, '1', $T)",
         "FOREIGN KEY constraint failed"},
        {"category reuses a deleted sibling's name", "",
         "INSERT INTO item_category (parent_id, name, path, created_at, updated_at) VALUES (0, '茶', '/12/', $T, $T)",
         nullptr},
        {"two live siblings with one name", "",
         "INSERT INTO item_category (parent_id, name, path, created_at, updated_at) VALUES (0, '咖啡', '/12/', $T, $T)",
         "UNIQUE constraint failed: item_category.parent_id, item_category.name"},
        {"same name under another parent", "",
         "INSERT INTO item_category (parent_id, name, path, created_at, updated_at) VALUES (11, '咖啡', '/11/12/', $T, $T)",
         nullptr},
        {"partner that is neither customer nor supplier", "",
         "INSERT INTO partner (code, name, is_customer, is_supplier, created_at, updated_at) VALUES ('P', 'p', 0, 0, $T, $T)",
         "CHECK constraint failed"},
        {"partner that is both", "",
         "INSERT INTO partner (code, name, is_customer, is_supplier, created_at, updated_at) VALUES ('P', 'p', 1, 1, $T, $T)",
         nullptr},
        {"document in no warehouse", "",
         "INSERT INTO doc_header (doc_no, doc_type, doc_date, warehouse_id, status, created_at) VALUES ('D2', 'SAL_OUT', '2024-01-01', 0, 'DRAFT', $T)",
         "FOREIGN KEY constraint failed"},
        {"document status outside the three", "",
         "INSERT INTO doc_header (doc_no, doc_type, doc_date, warehouse_id, status, created_at) VALUES ('D2', 'SAL_OUT', '2024-01-01', 1, 'OPEN', $T)",
         "CHECK constraint failed"},
        {"two documents with one request id", "UPDATE doc_header SET request_id = 'r1' WHERE id = 1;",
         "INSERT INTO doc_header (doc_no, doc_type, doc_date, warehouse_id, status, request_id, created_at) VALUES ('D2', 'SAL_OUT', '2024-01-01', 1, 'DRAFT', 'r1', $T)",
         "UNIQUE constraint failed: doc_header.request_id"},
        {"many documents without request id", "",
         "INSERT INTO doc_header (doc_no, doc_type, doc_date, warehouse_id, status, request_id, created_at) VALUES ('D2', 'SAL_OUT', '2024-01-01', 1, 'DRAFT', '', $T)",
         nullptr},
        {"line of quantity 0", "", "INSERT INTO doc_line (doc_id, line_no, item_id, qty, price_cents, amount_cents) VALUES (1, 1, 1, 0, 0, 0)",
         nullptr},
        {"negative line quantity", "", "INSERT INTO doc_line (doc_id, line_no, item_id, qty, price_cents, amount_cents) VALUES (1, 1, 1, -1, 0, 0)",
         "CHECK constraint failed"},
        {"negative line price", "", "INSERT INTO doc_line (doc_id, line_no, item_id, qty, price_cents, amount_cents) VALUES (1, 1, 1, 1, -1, 0)",
         "CHECK constraint failed"},
        {"negative line amount", "", "INSERT INTO doc_line (doc_id, line_no, item_id, qty, price_cents, amount_cents) VALUES (1, 1, 1, 1, 0, -1)",
         "CHECK constraint failed"},
        {"negative line warehouse", "", "INSERT INTO doc_line (doc_id, line_no, item_id, qty, price_cents, amount_cents, warehouse_id) VALUES (1, 1, 1, 1, 0, 0, -1)",
         "CHECK constraint failed"},
        {"line number twice in a document",
         "INSERT INTO doc_line (doc_id, line_no, item_id, qty, price_cents, amount_cents) VALUES (1, 1, 1, 1, 0, 0);",
         "INSERT INTO doc_line (doc_id, line_no, item_id, qty, price_cents, amount_cents) VALUES (1, 1, 1, 1, 0, 0)",
         "UNIQUE constraint failed: doc_line.doc_id, doc_line.line_no"},
        {"two opening entries with doc_id 0",
         "INSERT INTO ar_ap_entry (doc_id, doc_no, doc_type, direction, partner_name, partner_key, biz_date, amount_cents, opening, created_at) VALUES (0, '', 'OPENING', 1, 'x', 'C:1', '2024-01-01', 100, 1, $T);",
         "INSERT INTO ar_ap_entry (doc_id, doc_no, doc_type, direction, partner_name, partner_key, biz_date, amount_cents, opening, created_at) VALUES (0, '', 'OPENING', 1, 'x', 'C:1', '2024-01-01', 100, 1, $T)",
         nullptr},
        {"two entries for one document",
         "INSERT INTO ar_ap_entry (doc_id, doc_no, doc_type, direction, partner_name, partner_key, biz_date, amount_cents, created_at) VALUES (1, 'D1', 'SAL_OUT', 1, 'x', 'C:1', '2024-01-01', 100, $T);",
         "INSERT INTO ar_ap_entry (doc_id, doc_no, doc_type, direction, partner_name, partner_key, biz_date, amount_cents, created_at) VALUES (1, 'D1', 'SAL_OUT', 1, 'x', 'C:1', '2024-01-01', 100, $T)",
         "UNIQUE constraint failed: ar_ap_entry.doc_id"},
        {"entry direction other than 1 or -1", "",
         "INSERT INTO ar_ap_entry (doc_id, doc_no, doc_type, direction, partner_name, partner_key, biz_date, amount_cents, created_at) VALUES (1, 'D1', 'SAL_OUT', 2, 'x', 'C:1', '2024-01-01', 100, $T)",
         "CHECK constraint failed"},
        {"ledger rows of one line with different kinds",
         "INSERT INTO stock_ledger (doc_id, doc_line_id, biz_type, biz_time, warehouse_id, item_id, qty, amount_cents, created_at) VALUES (1, 7, 'SAL_OUT', $T, 1, 1, -10000, -100, $T);",
         "INSERT INTO stock_ledger (doc_id, doc_line_id, biz_type, biz_time, warehouse_id, item_id, qty, amount_cents, created_at) VALUES (1, 7, 'REVERSE', $T, 1, 1, 10000, 100, $T)",
         nullptr},
        {"ledger rows of one line with one kind",
         "INSERT INTO stock_ledger (doc_id, doc_line_id, biz_type, biz_time, warehouse_id, item_id, qty, amount_cents, created_at) VALUES (1, 7, 'SAL_OUT', $T, 1, 1, -10000, -100, $T);",
         "INSERT INTO stock_ledger (doc_id, doc_line_id, biz_type, biz_time, warehouse_id, item_id, qty, amount_cents, created_at) VALUES (1, 7, 'SAL_OUT', $T, 1, 1, -10000, -100, $T)",
         "UNIQUE constraint failed: stock_ledger.doc_line_id, stock_ledger.biz_type"},
        {"header text of 500 characters", "",
         "INSERT INTO print_template (code, name, target_type, target_key, header_text, created_at, updated_at) VALUES ('T2', 't', 'DOC', 'PUR_IN', replace(hex(zeroblob(250)), '0', '页'), $T, $T)",
         nullptr},
        {"footer text of 501 characters", "",
         "INSERT INTO print_template (code, name, target_type, target_key, footer_text, created_at, updated_at) VALUES ('T2', 't', 'DOC', 'PUR_IN', hex(zeroblob(250)) || 'x', $T, $T)",
         "CHECK constraint failed"},
        {"custom paper without a size", "",
         "INSERT INTO print_template (code, name, target_type, target_key, page_size, paper_width_mm, created_at, updated_at) VALUES ('T2', 't', 'DOC', 'PUR_IN', 'CUSTOM', 80, $T, $T)",
         "CHECK constraint failed"},
        {"custom paper with a size", "",
         "INSERT INTO print_template (code, name, target_type, target_key, page_size, paper_width_mm, paper_height_mm, created_at, updated_at) VALUES ('T2', 't', 'DOC', 'PUR_IN', 'CUSTOM', 80, 120, $T, $T)",
         nullptr},
        {"second default for one target", "",
         "INSERT INTO print_template (code, name, target_type, target_key, is_default, created_at, updated_at) VALUES ('T2', 't', 'DOC', 'SAL_OUT', 1, $T, $T)",
         "UNIQUE constraint failed: print_template.target_type, print_template.target_key"},
        {"new default after the old one was deleted", "UPDATE print_template SET is_deleted = 1 WHERE id = 1;",
         "INSERT INTO print_template (code, name, target_type, target_key, is_default, created_at, updated_at) VALUES ('T2', 't', 'DOC', 'SAL_OUT', 1, $T, $T)",
         nullptr},
        {"column font size 0 means the template's", "",
         "INSERT INTO print_template_column (template_id, column_key, position, font_size_pt) VALUES (1, 'qty', 1, 0)", nullptr},
        {"column font size 5", "",
         "INSERT INTO print_template_column (template_id, column_key, position, font_size_pt) VALUES (1, 'qty', 1, 5)",
         "CHECK constraint failed"},
        {"column font size 25", "",
         "INSERT INTO print_template_column (template_id, column_key, position, font_size_pt) VALUES (1, 'qty', 1, 25)",
         "CHECK constraint failed"},
        {"column position 0", "",
         "INSERT INTO print_template_column (template_id, column_key, position) VALUES (1, 'qty', 0)",
         "CHECK constraint failed"},
        {"session of a missing user", "",
         "INSERT INTO app_session (token_hash, user_id, csrf, created_at, last_seen_at, expires_at) VALUES ('h', 99, 'c', $T, $T, $T)",
         "FOREIGN KEY constraint failed"},
        {"user with a missing role", "",
         "INSERT INTO app_user (username, role_id, created_at, updated_at) VALUES ('u', 9, $T, $T)",
         "FOREIGN KEY constraint failed"},
        {"unit with five decimals", "",
         "INSERT INTO unit (code, name, qty_decimals, created_at, updated_at) VALUES ('U', 'u', 5, $T, $T)",
         "CHECK constraint failed"},
        {"fund account of an unknown kind", "",
         "INSERT INTO fund_account (code, name, kind, created_at, updated_at) VALUES ('X', 'x', 'CARD', $T, $T)",
         "CHECK constraint failed"},
        {"remember token twice", "INSERT INTO local_remember_token (token_hash, issued_at, expires_at, last_used_at) VALUES ('h', $T, $T, $T);",
         "INSERT INTO local_remember_token (token_hash, issued_at, expires_at, last_used_at) VALUES ('h', $T, $T, $T)",
         "UNIQUE constraint failed: local_remember_token.token_hash"},
    };
    check_cases(*t, shared, cases);
}

// Zero-valued movements with a quantity are written since migration 40; a
// row that moves nothing is still refused.
TEST(Schema, LedgerRowsNeedAQuantityOrAnAmount) {
    const char* shared = "INSERT INTO item (id, code, name, created_at, updated_at) VALUES (1, 'A', 'a', $T, $T);";
    // Varies only quantity and amount. The $T marks stay in the text and are replaced later by
    // check_cases.
    auto row = [](const char* qty, const char* amount) {
        return std::string("INSERT INTO stock_ledger (doc_id, doc_line_id, biz_type, biz_time, warehouse_id, item_id,"
                           " qty, amount_cents, created_at) VALUES (1, 1, 'PUR_IN', $T, 1, 1, ") +
               qty + ", " + amount + ", $T)";
    };
    // Kept in named variables because the cases below store only c_str() pointers into them, and
    // both check_cases calls use receipt_at_zero and value_only.
    const std::string receipt_at_zero = row("10000", "0"), issue_at_zero = row("-10000", "0"),
                      value_only = row("0", "250"), nothing = row("0", "0"), normal = row("10000", "1234");

    TempDb t("schema-ledger");
    migrate(*t);
    // At least one of the two numbers must differ from zero: 10000 with 0 and 0 with 250 are both
    // accepted, 0 with 0 is not. The sign plays no part, as the issue of -10000 at amount 0 shows.
    check_cases(*t, shared,
                {
                    {"receipt at price 0", "", receipt_at_zero.c_str(), nullptr},
                    {"issue from a zero-valued balance", "", issue_at_zero.c_str(), nullptr},
                    {"cost adjustment without quantity", "", value_only.c_str(), nullptr},
                    {"ordinary movement", "", normal.c_str(), nullptr},
                    {"neither quantity nor amount", "", nothing.c_str(), "CHECK constraint failed"},
                });

    TempDb before("schema-ledger-39");
    // One version before the change, so the pair of databases pins the change to migration 40
    // itself.
    migrate(*before, 39);
    // At version 39 the receipt of 10000 with amount 0 is still refused, while the value-only row
    // of 0 and 250 is accepted on both sides of the change.
    check_cases(*before, shared,
                {
                    {"zero amount refused before 40", "", receipt_at_zero.c_str(), "CHECK constraint failed"},
                    {"value only accepted before 40", "", value_only.c_str(), nullptr},
                });
}

TEST(Schema, StockBalanceRefusesNegativeUnlessAllowed) {
    TempDb t("schema-balance");
    migrate(*t);
    // Item 1 has a balance for the updates to work on. Item 2 has none, so the insert cases cannot
    // fail on a duplicate key before the sign of the values matters.
    const char* shared =
        "INSERT INTO item (id, code, name, created_at, updated_at) VALUES (1, 'A', 'a', $T, $T), (2, 'B', 'b', $T, $T);"
        "INSERT INTO stock_balance (warehouse_id, item_id, qty, amount_cents, updated_at) VALUES (1, 1, 10000, 500, $T);";
    // Made of the database layer's prefix followed by the text that the trigger raises.
    const char* refused = "SQL 执行失败: 结存数量和金额不能为负";
    // Used as the setup of a case, so the switch is undone by the rollback and the next case
    // starts from the seeded value '0' again.
    const char* allow = "UPDATE app_setting SET value = '1' WHERE key = 'allow_negative_stock';";
    // Deleting the row tests the default: a setting that is not there must refuse, not allow.
    const char* drop_setting = "DELETE FROM app_setting WHERE key = 'allow_negative_stock';";
    // Only the exact text '1' opens the gate, so a value that merely reads like yes still refuses.
    const char* odd_setting = "UPDATE app_setting SET value = 'true' WHERE key = 'allow_negative_stock';";
    const char* insert_neg_qty = "INSERT INTO stock_balance (warehouse_id, item_id, qty, amount_cents, updated_at) VALUES (1, 2, -1, 0, $T)";
    // The quantity is 0 and only the amount is negative, so this is refused for the amount alone.
    // The statement before it does the same for the quantity.
    const char* insert_neg_amount = "INSERT INTO stock_balance (warehouse_id, item_id, qty, amount_cents, updated_at) VALUES (1, 2, 0, -1, $T)";
    const char* insert_zero = "INSERT INTO stock_balance (warehouse_id, item_id, qty, amount_cents, updated_at) VALUES (1, 2, 0, 0, $T)";
    // Takes 20000 from the stored 10000, which gives -10000. The check therefore has to look at
    // the new value and not at the amount taken.
    const char* update_neg_qty = "UPDATE stock_balance SET qty = qty - 20000 WHERE item_id = 1";
    const char* update_neg_amount = "UPDATE stock_balance SET amount_cents = -1 WHERE item_id = 1";
    // Zero is the boundary and is allowed, because issuing the full stock leaves exactly that.
    const char* update_down_to_zero = "UPDATE stock_balance SET qty = 0, amount_cents = 0 WHERE item_id = 1";
    // Inserts and updates are guarded by two separate triggers, so the refusals and the permission
    // are tried for both kinds of statement.
    check_cases(*t, shared,
                {
                    {"insert negative quantity", "", insert_neg_qty, refused},
                    {"insert negative amount", "", insert_neg_amount, refused},
                    {"insert zero balance", "", insert_zero, nullptr},
                    {"update below zero", "", update_neg_qty, refused},
                    {"update amount below zero", "", update_neg_amount, refused},
                    {"update down to zero", "", update_down_to_zero, nullptr},
                    {"insert negative when allowed", allow, insert_neg_qty, nullptr},
                    {"update below zero when allowed", allow, update_neg_qty, nullptr},
                    {"missing setting counts as 0", drop_setting, update_neg_qty, refused},
                    {"only '1' allows", odd_setting, insert_neg_amount, refused},
                });
}

TEST(Schema, FundAccountUsedBySettlementCannotBeDeleted) {
    TempDb t("schema-fund");
    migrate(*t);
    // The settlement refers to account 1, the seeded cash account, while the new account 2 stays
    // unused. The two differ for the guard only in that reference.
    const char* shared =
        "INSERT INTO fund_account (id, code, name, kind, created_at, updated_at) VALUES (2, 'BANK1', '银行', 'BANK', $T, $T);"
        "INSERT INTO settlement (settle_no, direction, partner_key, partner_name, amount_cents, settled_on, created_at, account_id)"
        " VALUES ('SK1', 1, 'C:1', '客户', 100, '2024-01-01', $T, 1);";
    // The guard concerns marking a referenced account as deleted. Disabling or renaming the same
    // account stays possible, and an unused account can be deleted. Because check_cases searches
    // for a fragment, the assertion after it compares the entire message once.
    check_cases(*t, shared,
                {
                    {"delete a used account", "", "UPDATE fund_account SET is_deleted = 1 WHERE id = 1",
                     "SQL 执行失败: 账户已被收付款单引用，只能停用"},
                    {"disable a used account", "", "UPDATE fund_account SET status = 0 WHERE id = 1", nullptr},
                    {"rename a used account", "", "UPDATE fund_account SET name = '备用金' WHERE id = 1", nullptr},
                    {"delete an unused account", "", "UPDATE fund_account SET is_deleted = 1 WHERE id = 2", nullptr},
                });
    // The refusal is the trigger's own text, exactly.
    EXPECT_EQ(try_statement(*t, stamp_sql(shared), "UPDATE fund_account SET is_deleted = 1 WHERE id = 1"),
              "SQL 执行失败: 账户已被收付款单引用，只能停用");
}

TEST(Schema, DocumentNumbersStartAtOnePerPeriod) {
    TempDb t("schema-docseq");
    migrate(*t);
    // Declared outside the callback, so that the numbers can be compared after the transaction has
    // ended.
    std::vector<int64_t> got;
    t.db->write([&](sqlite3* c) {
        // Three draws for one day and one for the next. The counter is keyed by type and period,
        // so the new day starts at 1 again without any reset step.
        for (const char* period : {"20240101", "20240101", "20240101", "20240102"}) {
            // The first draw inserts 1 and returns it. Later draws hit the existing key, add 1 and
            // return the new value, so next_val holds the number handed out last. Doing it in one
            // statement leaves no gap between reading and raising the counter.
            Stmt s(c, "INSERT INTO doc_seq (doc_type, period_key, next_val) VALUES (?, ?, 1) ON CONFLICT (doc_type, "
                      "period_key) DO UPDATE SET next_val = next_val + 1 RETURNING next_val;");
            s.bind(1, "XS").bind(2, period);
            // RETURNING makes the insert produce a row, so one step must succeed. SQLite completes
            // the change during that first step, before it hands out the row. A failed ASSERT
            // leaves only this lambda; the comparison below still runs and fails on the shorter
            // list.
            ASSERT_TRUE(s.step());
            got.push_back(s.i64(0));
        }
    });
    // The extra parentheses keep the commas of the braced list from being read as separate macro
    // arguments.
    EXPECT_EQ(got, (std::vector<int64_t>{1, 2, 3, 1}));
}
