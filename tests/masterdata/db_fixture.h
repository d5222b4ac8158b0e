// A migrated database in a fresh temporary directory, for tests that call the
// master-data services and functions directly.
#pragma once
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/db.h"
#include "core/migrations.h"
#include "support/app_error.h"
#include "support/db_query.h"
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
    void exec(const std::string& sql) { exec_write(*db_, sql); }
    int64_t scalar(const std::string& sql) { return query_i64(*db_, sql); }
    std::string text(const std::string& sql) { return query_text(*db_, sql); }

private:
    std::unique_ptr<Db> db_;
};

} // namespace mirvel::test
