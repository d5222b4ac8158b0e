/*
 * Builds the clause text and its value list side by side, so the nth "?" belongs to the nth value.
 * A caller puts sql() into a statement, then calls bind_to(), whose returned index is where a
 * following RowWindow goes on binding.
 */
#include "core/sql_where.h"

#include "core/db.h"

namespace mirvel {

SqlWhere::SqlWhere(std::string start, std::initializer_list<SqlValue> values)
    : sql_(std::move(start)), values_(values) {}

SqlWhere& SqlWhere::add(std::string_view condition, std::initializer_list<SqlValue> values) {
    sql_ += condition;
    values_.insert(values_.end(), values);
    return *this;
}

namespace {

// A count of 3 gives " AND <column> IN (?, ?, ?)"; both callers return early on an empty list.
std::string in_list(std::string_view column, size_t count) {
    std::string sql = " AND " + std::string(column) + " IN (";
    for (size_t i = 0; i < count; ++i) sql += i == 0 ? "?" : ", ?";
    return sql + ")";
}

} // namespace

SqlWhere& SqlWhere::add_in(std::string_view column, const std::vector<std::string>& values) {
    if (values.empty()) return *this;
    sql_ += in_list(column, values.size());
    values_.insert(values_.end(), values.begin(), values.end());
    return *this;
}

SqlWhere& SqlWhere::add_in(std::string_view column, const std::vector<int64_t>& values) {
    if (values.empty()) return *this;
    sql_ += in_list(column, values.size());
    values_.insert(values_.end(), values.begin(), values.end());
    return *this;
}

// Three values bound from 1 return 4, so a window after them takes 4 and 5.
int64_t SqlWhere::bind_to(Stmt& s, int64_t first) const {
    int64_t index = first;
    for (const SqlValue& value : values_) {
        if (const auto* n = std::get_if<int64_t>(&value)) {
            s.bind(index++, *n);
        } else {
            s.bind(index++, std::get<std::string>(value));
        }
    }
    return index;
}

int64_t RowWindow::bind_to(Stmt& s, int64_t first) const {
    if (whole()) return first;
    // SQLite reads a negative LIMIT as no limit, which lets an offset stand without one.
    s.bind(first, limit < 0 ? int64_t{-1} : limit);
    s.bind(first + 1, offset < 0 ? int64_t{0} : offset);
    return first + 2;
}

} // namespace mirvel
