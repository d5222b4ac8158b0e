// A migrated database in a fresh temporary directory, for tests that call the
// master-data services and functions directly.
#pragma once
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/db.h"
#include "core/migrations.h"
#include "support/paths.h"

namespace mirvel::test {

class MigratedDb : public ::testing::Test {
protected:
    void SetUp() override {
        db_ = std::make_unique<Db>(temp_dir("masterdata") / "app.db", 2);
        migrate(*db_);
    }

    Db& db() { return *db_; }

    // Runs statements on the writer, outside any service.
    void exec(const std::string& sql) {
        db_->write([&](sqlite3* conn) { exec_sql(conn, sql); });
    }

    int64_t scalar(const std::string& sql) {
        int64_t value = 0;
        db_->read([&](sqlite3* conn) {
            Stmt s(conn, sql);
            if (s.step()) value = s.i64(0);
        });
        return value;
    }

    std::string text(const std::string& sql) {
        std::string value;
        db_->read([&](sqlite3* conn) {
            Stmt s(conn, sql);
            if (s.step()) value = s.text(0);
        });
        return value;
    }

private:
    std::unique_ptr<Db> db_;
};

// The code of the AppError that `fn` throws, or "" when it throws none.
template <typename Fn>
std::string error_code_of(Fn&& fn, std::string* message = nullptr) {
    try {
        fn();
    } catch (const AppError& e) {
        if (message) *message = e.what();
        return e.code();
    }
    return "";
}

} // namespace mirvel::test
