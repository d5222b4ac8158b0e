/*
 * Exercises the SQLite wrapper on real files: opening, transactions, error codes, value conversion
 * and the pool of reading connections. Changes go through write, which commits when its callback
 * returns and rolls back when it throws, while read lends a read-only connection for the length of
 * its callback. Most tests start from a helper that creates one small table and then use a second
 * helper to see what was committed.
 */
#include "core/db.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>

#include "support/paths.h"

using namespace mirvel;

namespace {

// Goes through a reading connection, so it counts committed rows only, even when called from
// inside a write.
int64_t count_rows(Db& db) {
    int64_t n = 0;
    db.read([&](sqlite3* c) {
        Stmt s(c, "SELECT COUNT(*) FROM t");
        s.step();
        n = s.i64(0);
    });
    return n;
}

// The nested folders do not exist yet, so every caller relies on Db creating them. The CHECK on n
// gives tests a statement that prepares well and fails only when it runs.
std::unique_ptr<Db> open_with_table(const std::string& tag, int readers = 4) {
    auto dir = test::temp_dir(tag);
    auto db = std::make_unique<Db>(dir / "sub" / "deeper" / "app.db", readers);
    db->write([](sqlite3* c) { exec_sql(c, "CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT, n INTEGER CHECK (n >= 0))"); });
    return db;
}

} // namespace

TEST(Db, CreatesMissingParentsAndStartsAtVersionZero) {
    auto dir = test::temp_dir("db-open");
    Db db(dir / "a" / "b" / "app.db", 4);
    EXPECT_TRUE(std::filesystem::exists(dir / "a" / "b" / "app.db"));
    EXPECT_EQ(db.schema_version(), 0);
}

TEST(Db, WriteRollsBackWholeAndRethrowsCallersError) {
    auto db = open_with_table("db-rollback");
    try {
        db->write([](sqlite3* c) {
            Stmt(c, "INSERT INTO t(v, n) VALUES ('a', 1)").run();
            throw AppError("MINE", "callback failed");
        });
        FAIL() << "no exception";
    } catch (const AppError& e) {
        EXPECT_EQ(e.code(), "MINE");
        EXPECT_STREQ(e.what(), "callback failed");
    }
    // The insert had succeeded before the callback threw, so a count of zero shows that the
    // transaction was undone.
    EXPECT_EQ(count_rows(*db), 0);
    // The connection is still usable afterwards.
    db->write([](sqlite3* c) { Stmt(c, "INSERT INTO t(v, n) VALUES ('b', 2)").run(); });
    EXPECT_EQ(count_rows(*db), 1);
}

// The code tells at which stage a statement failed: a misspelt keyword is caught while preparing,
// a violated CHECK only while stepping.
TEST(Db, ErrorCodesAndMessages) {
    auto db = open_with_table("db-errors");
    struct Case {
        const char* sql;
        const char* code;
        const char* prefix;
    } cases[] = {
        {"SELEKT 1", "DB_PREPARE", "SQL 准备失败: "},
        {"INSERT INTO t(v, n) VALUES ('x', -1)", "DB_STEP", "SQL 执行失败: CHECK constraint failed"},
    };
    for (const auto& c : cases) {
        try {
            db->write([&](sqlite3* conn) { Stmt(conn, c.sql).run(); });
            ADD_FAILURE() << c.sql;
        } catch (const AppError& e) {
            EXPECT_EQ(e.code(), c.code) << c.sql;
            // Searching backwards from position 0 can match only at the start, so this is a prefix
            // test that leaves the rest of SQLite's wording open.
            EXPECT_EQ(std::string(e.what()).rfind(c.prefix, 0), 0u) << e.what();
        }
    }
    try {
        db->write([](sqlite3* c) { exec_sql(c, "CREATE TABLE"); });
        ADD_FAILURE();
    } catch (const AppError& e) {
        EXPECT_EQ(e.code(), "DB_EXEC");
        // For scripts run by exec_sql the message also carries the SQL itself, after a bar.
        EXPECT_NE(std::string(e.what()).find(" | CREATE TABLE"), std::string::npos);
    }
}

TEST(Db, BindAndOpenFailures) {
    auto db = open_with_table("db-bind");
    struct Case {
        const char* name;
        std::function<void(Stmt&)> bind;
        const char* message;
    } cases[] = {
        {"integer", [](Stmt& s) { s.bind(3, int64_t{1}); }, "绑定整数参数: column index out of range"},
        {"text", [](Stmt& s) { s.bind(0, std::string_view("x")); }, "绑定文本参数: column index out of range"},
    };
    for (const auto& c : cases) {
        db->read([&](sqlite3* conn) {
            // SQLite numbers parameters from 1, so with two of them both 3 and 0 are out of range.
            Stmt s(conn, "SELECT ?1 + ?2");
            try {
                c.bind(s);
                ADD_FAILURE() << c.name;
            } catch (const AppError& e) {
                EXPECT_EQ(e.code(), "DB_ERROR") << c.name;
                EXPECT_STREQ(e.what(), c.message) << c.name;
            }
        });
    }
    // A directory where the database file should be cannot be opened.
    auto dir = test::temp_dir("db-open-fail");
    std::filesystem::create_directories(dir / "app.db");
    try {
        Db broken(dir / "app.db", 1);
        ADD_FAILURE() << "opened a directory";
    } catch (const AppError& e) {
        EXPECT_EQ(e.code(), "DB_OPEN");
        EXPECT_EQ(std::string(e.what()).rfind("打开数据库失败: ", 0), 0u) << e.what();
    }
}

// SQLite's own message names no file when a companion is what it cannot
// open; the open names the companion.
TEST(Db, UnopenableCompanionIsNamed) {
    for (const char* suffix : {"-wal", "-shm"}) {
        auto dir = test::temp_dir("db-companion");
        const auto path = dir / "app.db";
        {
            // The block closes this database before the link is made. SQLite removes the
            // companions when the last connection closes, and create_symlink would throw if the
            // name were still taken.
            Db db(path, 1);
            db.write([](sqlite3* c) { exec_sql(c, "CREATE TABLE t (x);"); });
        }
        auto companion = path;
        companion += suffix;
        // Opens neither for writing nor for reading, whoever runs the test.
        std::filesystem::create_symlink(companion.filename(), companion);
        try {
            Db broken(path, 1);
            ADD_FAILURE() << "opened beside a directory named " << companion;
        } catch (const AppError& e) {
            EXPECT_EQ(e.code(), "DB_OPEN");
            // The link points at its own name, so following it never ends and the system reports
            // ELOOP. File permissions would not do here, as they do not stop a privileged user.
            EXPECT_EQ(std::string(e.what()), "打开数据库失败: 无法打开 " + companion.string() + "：" + std::strerror(ELOOP));
        }
    }
}

// A read started inside a write runs on a reader and sees the last commit,
// not the write's own changes; a write that only reads commits normally.
TEST(Db, ReadInsideWriteSeesLastCommit) {
    auto db = open_with_table("db-snapshot");
    db->write([&](sqlite3* c) {
        Stmt(c, "INSERT INTO t(v, n) VALUES ('a', 1)").run();
        // The insert is visible to the writing connection, which counts 1 below, but not to the
        // reader before the commit. The nested read must also not wait for the write, or this line
        // would never return.
        EXPECT_EQ(count_rows(*db), 0);
        Stmt s(c, "SELECT COUNT(*) FROM t");
        ASSERT_TRUE(s.step());
        EXPECT_EQ(s.i64(0), 1);
    });
    EXPECT_EQ(count_rows(*db), 1);
    // A statement that returns a row is accepted by run, and the next write shows that the
    // connection was left ready for use.
    db->write([](sqlite3* c) { Stmt(c, "SELECT COUNT(*) FROM t").run(); });
    db->write([](sqlite3* c) { Stmt(c, "INSERT INTO t(v, n) VALUES ('b', 2)").run(); });
    EXPECT_EQ(count_rows(*db), 2);
}

TEST(Db, ReadersAreReadOnly) {
    auto db = open_with_table("db-readonly");
    EXPECT_THROW(db->read([](sqlite3* c) { Stmt(c, "INSERT INTO t(v, n) VALUES ('a', 1)").run(); }), AppError);
    EXPECT_EQ(count_rows(*db), 0);
}

TEST(Db, NullsAndZeroBytes) {
    auto db = open_with_table("db-values");
    // The length of 3 is needed for the zero byte to survive, and the round trip proves that
    // binding and reading go by length, not by terminator.
    const std::string with_zero("a\0b", 3);
    db->write([&](sqlite3* c) {
        Stmt(c, "INSERT INTO t(id, v, n) VALUES (1, NULL, NULL)").run();
        Stmt(c, "INSERT INTO t(id, v, n) VALUES (2, ?, ?)").bind(1, with_zero).bind(2, int64_t{7}).run();
    });
    db->read([&](sqlite3* c) {
        Stmt s(c, "SELECT v, n FROM t ORDER BY id");
        ASSERT_TRUE(s.step());
        // NULL reads as an empty text and as 0, so a caller that must tell NULL from those values
        // has to ask for it in SQL.
        EXPECT_EQ(s.text(0), "");
        EXPECT_EQ(s.i64(1), 0);
        ASSERT_TRUE(s.step());
        EXPECT_EQ(s.text(0), with_zero);
        EXPECT_EQ(s.i64(1), 7);
        EXPECT_FALSE(s.step());
    });
}

TEST(Db, PoolOfOneBlocksSecondReaderUntilReleased) {
    // Asking for 0 readers still yields one connection; otherwise the first thread could never
    // enter.
    auto db = open_with_table("db-pool", 0);
    std::atomic<bool> first_inside{false}, release_first{false}, second_done{false};
    std::thread a([&] {
        db->read([&](sqlite3*) {
            first_inside = true;
            while (!release_first) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        });
    });
    while (!first_inside) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Started only after the first thread is known to hold the sole connection, so this read has
    // to wait.
    std::thread b([&] {
        db->read([](sqlite3*) {});
        second_done = true;
    });
    // Gives the second thread time to get through if nothing held it back. A slow start of that
    // thread cannot make the check below fail.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(second_done.load());
    // Must come before the joins, since the first thread leaves its callback only when this flag
    // is set.
    release_first = true;
    a.join();
    b.join();
    EXPECT_TRUE(second_done.load());
}
