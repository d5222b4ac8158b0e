/*
 * Runs clauses built by SqlWhere against a real SQLite table, so that the SQL text and its bound
 * values are checked together. The fixture seeds four rows, and its ids() helper appends a clause
 * to a SELECT, binds the values and returns the matching ids in order. The tests cover chained
 * conditions, IN lists, values that look like SQL, and binding that starts after other parameters.
 */
#include "core/sql_where.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <memory>
#include <string>
#include <vector>

#include "core/db.h"
#include "support/paths.h"

using namespace mirvel;

namespace {

class SqlWhereTest : public ::testing::Test {
protected:
    void SetUp() override {
        db_ = std::make_unique<Db>(test::temp_dir("sql-where") / "app.db", 2);
        db_->write([](sqlite3* c) {
            // The doubled quote in the literal stores c'd. Rows 3 and 4 hold a quote and a
            // question mark so that spliced text would change the result.
            exec_sql(c,
                     "CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT, n INTEGER);"
                     "INSERT INTO t VALUES (1, 'a', 10), (2, 'b', 20), (3, 'c''d', 30), (4, '?', 40);");
        });
    }

    // Ids the clause selects, in order, with `extra` bound after its values.
    std::vector<int64_t> ids(const SqlWhere& where, std::vector<int64_t> extra = {}) {
        std::vector<int64_t> out;
        std::string sql = "SELECT id FROM t" + where.sql() + " ORDER BY id";
        if (!extra.empty()) sql += " LIMIT ?";
        db_->read([&](sqlite3* c) {
            Stmt s(c, sql);
            // bind_to returns the first index after the clause's values, so the LIMIT value
            // continues from there.
            int64_t next = where.bind_to(s);
            for (int64_t v : extra) s.bind(next++, v);
            while (s.step()) out.push_back(s.i64(0));
        });
        return out;
    }

    std::unique_ptr<Db> db_;
};

TEST_F(SqlWhereTest, ConditionsAndValuesStayInStep) {
    // n >= 20 keeps ids 2, 3 and 4, the name condition drops 2, and BETWEEN 0 AND 35 drops 4,
    // which leaves 3.
    SqlWhere where(" WHERE n >= ?", {int64_t{20}});
    where.add(" AND name <> ?", {std::string("b")}).add(" AND n BETWEEN ? AND ?", {int64_t{0}, int64_t{35}});
    EXPECT_EQ(where.sql(), " WHERE n >= ? AND name <> ? AND n BETWEEN ? AND ?");
    EXPECT_EQ(where.value_count(), 4u);
    EXPECT_EQ(ids(where), (std::vector<int64_t>{3}));
}

TEST_F(SqlWhereTest, TextIsBoundNeverSpliced) {
    // Quotes and placeholders inside values reach SQLite as data.
    EXPECT_EQ(ids(SqlWhere(" WHERE name = ?", {std::string("c'd")})), (std::vector<int64_t>{3}));
    EXPECT_EQ(ids(SqlWhere(" WHERE name = ?", {std::string("?")})), (std::vector<int64_t>{4}));
    EXPECT_EQ(ids(SqlWhere(" WHERE name = ?", {std::string("a' OR '1' = '1")})), (std::vector<int64_t>{}));
}

TEST_F(SqlWhereTest, InListTable) {
    const struct {
        std::vector<std::string> names;
        const char* sql;
        std::vector<int64_t> ids;
    } cases[] = {
        {{}, " WHERE 1 = 1", {1, 2, 3, 4}},  // an empty list adds nothing
        {{"b"}, " WHERE 1 = 1 AND name IN (?)", {2}},
        {{"c'd", "a", "zz"}, " WHERE 1 = 1 AND name IN (?, ?, ?)", {1, 3}},
    };
    for (const auto& c : cases) {
        SqlWhere where(" WHERE 1 = 1");
        where.add_in("name", c.names);
        EXPECT_EQ(where.sql(), c.sql);
        EXPECT_EQ(where.value_count(), c.names.size());
        EXPECT_EQ(ids(where), c.ids) << c.sql;
    }
}

TEST_F(SqlWhereTest, BindingStartsWhereAskedAndReturnsTheNextIndex) {
    SqlWhere where(" WHERE n > ?", {int64_t{10}});
    where.add_in("name", {"b", "c'd", "?"});
    EXPECT_EQ(ids(where, {2}), (std::vector<int64_t>{2, 3}));  // the LIMIT after the clause's values

    db_->read([&](sqlite3* c) {
        // Parameter 1 belongs to the SELECT list, so the clause takes 2 to 5 and returns 6. Ids 2,
        // 3 and 4 match, hence the count of 3.
        Stmt s(c, "SELECT ? || '/' || COUNT(*) FROM t" + where.sql());
        s.bind(1, "x");
        EXPECT_EQ(where.bind_to(s, 2), 2 + 4);
        ASSERT_TRUE(s.step());
        EXPECT_EQ(s.text(0), "x/3");
    });
}

} // namespace
