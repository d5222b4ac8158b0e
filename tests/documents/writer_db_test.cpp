// What the writer connection gained for posting speed: the prepared-statement
// cache behind Db::cached and the background checkpoints.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include "core/db.h"
#include "core/error.h"
#include "support/eventually.h"
#include "support/paths.h"

using namespace mirvel;

namespace {

class StmtCacheTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = test::temp_dir("stmt-cache");
        db_ = std::make_unique<Db>(dir_ / "app.db", 2);
        db_->write([](sqlite3* c) {
            exec_sql(c, "CREATE TABLE t (id INTEGER PRIMARY KEY, n INTEGER NOT NULL CHECK (n >= 0));"
                        "INSERT INTO t (id, n) VALUES (1, 10), (2, 20), (3, 30);");
        });
    }
    void TearDown() override {
        db_.reset();
        std::filesystem::remove_all(dir_);
    }
    std::filesystem::path dir_;
    std::unique_ptr<Db> db_;
};

TEST_F(StmtCacheTest, WriterReusesOnePreparedStatement) {
    sqlite3_stmt* first = nullptr;
    sqlite3_stmt* second = nullptr;
    db_->write([&](sqlite3* c) {
        auto s = Db::cached(c, "SELECT n FROM t WHERE id = ?;");
        s->bind(1, int64_t{2});
        ASSERT_TRUE(s->step());
        EXPECT_EQ(s->i64(0), 20);
        first = s->handle();
    });
    db_->write([&](sqlite3* c) {
        auto s = Db::cached(c, "SELECT n FROM t WHERE id = ?;");
        // Reset and unbound: an unbound parameter is NULL and finds nothing.
        EXPECT_FALSE(s->step());
        second = s->handle();
    });
    EXPECT_EQ(first, second);
}

TEST_F(StmtCacheTest, NestedUseOfOneTextGetsItsOwnStatement) {
    db_->write([&](sqlite3* c) {
        auto outer = Db::cached(c, "SELECT id FROM t ORDER BY id;");
        ASSERT_TRUE(outer->step());
        auto inner = Db::cached(c, "SELECT id FROM t ORDER BY id;");
        EXPECT_NE(outer->handle(), inner->handle());
        ASSERT_TRUE(inner->step());
        EXPECT_EQ(inner->i64(0), 1);
        // The outer iteration is undisturbed.
        ASSERT_TRUE(outer->step());
        EXPECT_EQ(outer->i64(0), 2);
    });
}

TEST_F(StmtCacheTest, AbandonedIterationAndFailedStepLeaveItUsable) {
    db_->write([&](sqlite3* c) {
        auto s = Db::cached(c, "SELECT id FROM t ORDER BY id;");
        ASSERT_TRUE(s->step());  // left mid-way
    });
    EXPECT_THROW(db_->write([&](sqlite3* c) {
        auto s = Db::cached(c, "UPDATE t SET n = ? WHERE id = ?;");
        s->bind(1, int64_t{-1}).bind(2, int64_t{1});
        s->run();  // CHECK fails
    }),
                 AppError);
    db_->write([&](sqlite3* c) {
        auto s = Db::cached(c, "SELECT id FROM t ORDER BY id;");
        ASSERT_TRUE(s->step());
        EXPECT_EQ(s->i64(0), 1);
        auto u = Db::cached(c, "UPDATE t SET n = ? WHERE id = ?;");
        u->bind(1, int64_t{11}).bind(2, int64_t{1});
        u->run();
        EXPECT_EQ(sqlite3_changes(c), 1);
    });
    int64_t n = 0;
    db_->read([&](sqlite3* c) {
        Stmt s(c, "SELECT n FROM t WHERE id = 1;");
        s.step();
        n = s.i64(0);
    });
    EXPECT_EQ(n, 11);
}

TEST_F(StmtCacheTest, OutsideTheWriterStatementsAreFresh) {
    db_->read([&](sqlite3* c) {
        auto a = Db::cached(c, "SELECT COUNT(*) FROM t;");
        ASSERT_TRUE(a->step());
        EXPECT_EQ(a->i64(0), 3);
    });
    db_->write_raw([&](sqlite3* c) {
        auto a = Db::cached(c, "SELECT COUNT(*) FROM t;");
        ASSERT_TRUE(a->step());
        EXPECT_EQ(a->i64(0), 3);
    });
}

TEST_F(StmtCacheTest, BadSqlIsAPrepareError) {
    try {
        db_->write([&](sqlite3* c) { Db::cached(c, "SELEKT 1;"); });
        FAIL() << "no error";
    } catch (const AppError& e) {
        EXPECT_EQ(e.code(), "DB_PREPARE");
    }
}

TEST_F(StmtCacheTest, ManyWritesSurviveReopening) {
    for (int round = 0; round < 40; ++round) {
        db_->write([&](sqlite3* c) {
            for (int i = 0; i < 200; ++i) {
                auto s = Db::cached(c, "INSERT INTO t (n) VALUES (?);");
                s->bind(1, int64_t{round * 1000 + i});
                s->run();
            }
            // Wide rows grow the WAL past the checkpoint threshold.
            exec_sql(c, "CREATE TABLE IF NOT EXISTS blob_t (b BLOB);"
                        "INSERT INTO blob_t VALUES (zeroblob(200000));");
        });
    }
    db_.reset();
    // Every connection closed cleanly: the last one folded the WAL back.
    EXPECT_FALSE(std::filesystem::exists(dir_ / "app.db-wal"));
    db_ = std::make_unique<Db>(dir_ / "app.db", 2);
    int64_t rows = 0;
    db_->read([&](sqlite3* c) {
        Stmt s(c, "SELECT COUNT(*) FROM t;");
        s.step();
        rows = s.i64(0);
    });
    EXPECT_EQ(rows, 3 + 40 * 200);
}

// The WAL header's checkpoint sequence number, which grows by one each time
// the WAL starts over.
uint32_t wal_restarts(const std::filesystem::path& wal) {
    std::ifstream in(wal, std::ios::binary);
    unsigned char h[16] = {};
    in.read(reinterpret_cast<char*>(h), sizeof h);
    return uint32_t{h[12]} << 24 | uint32_t{h[13]} << 16 | uint32_t{h[14]} << 8 | uint32_t{h[15]};
}

// Writes that follow each other without a pause leave the WAL no idle
// moment to start over (every passive round ends behind the newest frame);
// the checkpoint thread makes that moment once the WAL is past its restart
// size, so the WAL starts over while the writes go on instead of growing with
// everything written. The writes are small and a fraction of a millisecond
// apart, so a loaded disk can keep up with the rounds; the loop stops at the
// first restart, its bound far beyond the 1024 pages after which the thread
// steps in here.
TEST(Checkpointer, RestartsTheWalUnderSustainedWrites) {
    const auto dir = test::temp_dir("checkpointer");
    {
        Db db(dir / "app.db", 2);
        db.set_wal_restart_pages(1024);
        db.write([](sqlite3* c) { exec_sql(c, "CREATE TABLE b (id INTEGER PRIMARY KEY, n INTEGER NOT NULL);"); });
        const uint32_t before = wal_restarts(dir / "app.db-wal");
        int writes = 0;
        for (; writes < 100000 && wal_restarts(dir / "app.db-wal") == before; ++writes) {
            db.write([&](sqlite3* c) {
                auto s = Db::cached(c, "INSERT OR REPLACE INTO b (id, n) VALUES (?, ?);");
                s->bind(1, int64_t{writes % 500}).bind(2, int64_t{writes});
                s->run();
            });
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        EXPECT_GT(wal_restarts(dir / "app.db-wal"), before) << writes << " writes";
        int64_t rows = 0;
        db.read([&](sqlite3* c) {
            Stmt s(c, "SELECT COUNT(*) FROM b;");
            s.step();
            rows = s.i64(0);
        });
        EXPECT_EQ(rows, std::min(writes, 500));
    }
    std::filesystem::remove_all(dir);
}

int64_t wal_bytes(const std::filesystem::path& p) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(p, ec);
    return ec ? 0 : static_cast<int64_t>(size);
}

int64_t count_rows(Db& db, const char* sql) {
    int64_t n = -1;
    db.read([&](sqlite3* c) {
        Stmt s(c, sql);
        if (s.step()) n = s.i64(0);
    });
    return n;
}

// `n` rows of about 4 KB in one write: about n pages of WAL.
void write_wide_rows(Db& db, int n) {
    db.write([n](sqlite3* c) {
        for (int i = 0; i < n; ++i) exec_sql(c, "INSERT INTO big (pad) VALUES (zeroblob(4000));");
    });
}

constexpr int64_t kMiB = int64_t{1} << 20;

// A large WAL file takes long to cut back, and a posting must not wait for
// that: a write never cuts it (it used to cut it back to 64 MiB as the WAL
// started over); the checkpoint thread does, once every frame is copied,
// keeping the frames still in use.
TEST(Checkpointer, OnlyTheCheckpointThreadCutsTheWalBack) {
    const auto dir = test::temp_dir("wal-cut");
    const auto wal = dir / "app.db-wal";
    {
        Db db(dir / "app.db", 2);
        db.set_wal_keep_bytes(int64_t{1} << 40);
        db.write([](sqlite3* c) { exec_sql(c, "CREATE TABLE big (id INTEGER PRIMARY KEY, pad BLOB NOT NULL);"); });
        write_wide_rows(db, 20000);
        const int64_t grown = wal_bytes(wal);
        ASSERT_GT(grown, 70 * kMiB);
        // Once the thread has copied every frame, a write starts the WAL over
        // from its beginning and leaves the file as large as it was.
        const uint32_t before = wal_restarts(wal);
        int64_t n = 0;
        ASSERT_TRUE(test::eventually([&] {
            db.write([&](sqlite3* c) {
                // A change that leaves the row as it was writes nothing.
                Stmt(c, "UPDATE big SET pad = zeroblob(?) WHERE id = 1;").bind(1, ++n).run();
            });
            return wal_restarts(wal) != before;
        }));
        EXPECT_GE(wal_bytes(wal), grown);

        db.set_wal_keep_bytes(kMiB);
        EXPECT_TRUE(test::eventually([&] { return wal_bytes(wal) <= kMiB; })) << wal_bytes(wal);
        write_wide_rows(db, 10);
        EXPECT_EQ(count_rows(db, "SELECT COUNT(*) FROM big;"), 20010);
    }
    Db reopened(dir / "app.db", 1);
    EXPECT_EQ(count_rows(reopened, "SELECT COUNT(*) FROM big;"), 20010);
    std::string check;
    reopened.read([&](sqlite3* c) {
        Stmt s(c, "PRAGMA integrity_check;");
        if (s.step()) check = s.text(0);
    });
    EXPECT_EQ(check, "ok");
    std::filesystem::remove_all(dir);
}

// While a write runs (or waits) the thread leaves the WAL file alone; it
// cuts it once the write is over.
TEST(Checkpointer, CutsNothingWhileAWriteRuns) {
    const auto dir = test::temp_dir("wal-cut-wait");
    const auto wal = dir / "app.db-wal";
    {
        Db db(dir / "app.db", 2);
        db.write([](sqlite3* c) { exec_sql(c, "CREATE TABLE big (id INTEGER PRIMARY KEY, pad BLOB NOT NULL);"); });
        write_wide_rows(db, 2000);
        const int64_t grown = wal_bytes(wal);
        ASSERT_GT(grown, 6 * kMiB);

        std::promise<void> started, release;
        std::thread writer([&] {
            db.write([&](sqlite3* c) {
                exec_sql(c, "INSERT INTO big (pad) VALUES (zeroblob(10));");
                started.set_value();
                release.get_future().wait();
            });
        });
        started.get_future().wait();
        db.set_wal_keep_bytes(kMiB);
        // Several of the thread's rounds.
        std::this_thread::sleep_for(std::chrono::seconds(1));
        EXPECT_EQ(wal_bytes(wal), grown);
        release.set_value();
        writer.join();
        EXPECT_TRUE(test::eventually([&] { return wal_bytes(wal) <= kMiB; })) << wal_bytes(wal);
        EXPECT_EQ(count_rows(db, "SELECT COUNT(*) FROM big;"), 2001);
    }
    std::filesystem::remove_all(dir);
}

} // namespace
