// Reading a test database straight from its tables, beside the code under
// test, and writing to it outside any service.
#pragma once
#include <sqlite3.h>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/db.h"

namespace mirvel::test {

namespace detail {

template <typename Read>
auto first_value(const Db& db, const std::string& sql, std::optional<int64_t> bind1, Read read) {
    decltype(read(std::declval<const Stmt&>())) value{};
    db.read([&](sqlite3* conn) {
        Stmt s(conn, sql);
        if (bind1) s.bind(1, *bind1);
        if (s.step()) value = read(s);
    });
    return value;
}

inline int64_t column_i64(const Stmt& s) { return s.i64(0); }
inline std::string column_text(const Stmt& s) { return s.text(0); }

} // namespace detail

// The first column of the first row `sql` gives: 0 / "" when it gives none.
// `bind1`, when passed, goes to the statement's one "?".
inline int64_t query_i64(const Db& db, const std::string& sql) {
    return detail::first_value(db, sql, std::nullopt, detail::column_i64);
}
inline int64_t query_i64(const Db& db, const std::string& sql, int64_t bind1) {
    return detail::first_value(db, sql, bind1, detail::column_i64);
}
inline std::string query_text(const Db& db, const std::string& sql) {
    return detail::first_value(db, sql, std::nullopt, detail::column_text);
}
inline std::string query_text(const Db& db, const std::string& sql, int64_t bind1) {
    return detail::first_value(db, sql, bind1, detail::column_text);
}

// Runs statements on the writer connection.
inline void exec_write(Db& db, const std::string& sql) {
    db.write([&](sqlite3* conn) { exec_sql(conn, sql); });
}

// Each row of `sql` as its columns joined by "|".
inline std::vector<std::string> query_rows(const Db& db, const std::string& sql) {
    std::vector<std::string> out;
    db.read([&](sqlite3* conn) {
        Stmt s(conn, sql);
        const int columns = sqlite3_column_count(s.handle());
        while (s.step()) {
            std::string row;
            for (int i = 0; i < columns; ++i) row += (i ? "|" : "") + s.text(i);
            out.push_back(std::move(row));
        }
    });
    return out;
}

// Every row of every query as text, a row a line and "|" after each column:
// equal texts before and after a refused request prove it changed nothing.
inline std::string dump_rows(const Db& db, std::initializer_list<const char*> queries) {
    std::string out;
    db.read([&](sqlite3* conn) {
        for (const char* sql : queries) {
            Stmt s(conn, sql);
            const int columns = sqlite3_column_count(s.handle());
            while (s.step()) {
                for (int i = 0; i < columns; ++i) out += s.text(i) + "|";
                out += "\n";
            }
        }
    });
    return out;
}

} // namespace mirvel::test
