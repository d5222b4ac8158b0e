// What the writer connection gained for posting speed: the prepared-statement
// cache behind Db::cached and the background checkpoints.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>

#include "core/db.h"
#include "core/error.h"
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

} // namespace
