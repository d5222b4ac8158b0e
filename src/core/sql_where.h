// A WHERE clause assembled from optional conditions, with the values for its
// "?" placeholders kept in order. Conditions are SQL text the caller writes;
// values from input go in as bound values, never into the text.
#pragma once
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace mirvel {

class Stmt;

// A window onto an ordered list: up to `limit` rows (negative: all of them)
// after skipping `offset`. The default is the whole list.
struct RowWindow {
    int64_t limit = -1;
    int64_t offset = 0;

    bool whole() const { return limit < 0 && offset <= 0; }
    // " LIMIT ? OFFSET ?" for a window, "" for the whole list (so a whole
    // list keeps the plan it had without one).
    std::string sql() const { return whole() ? std::string() : std::string(" LIMIT ? OFFSET ?"); }
    // Binds what sql() asked for from placeholder `first` on; returns the
    // index after the last one bound.
    int64_t bind_to(Stmt& s, int64_t first) const;
};

using SqlValue = std::variant<int64_t, std::string>;

class SqlWhere {
public:
    // `start` opens the clause, e.g. " WHERE h.doc_type = ?" or " WHERE 1 = 1".
    explicit SqlWhere(std::string start, std::initializer_list<SqlValue> values = {});

    // Appends `condition` (e.g. " AND at >= ?") with one value per "?" in it.
    SqlWhere& add(std::string_view condition, std::initializer_list<SqlValue> values = {});
    // Appends " AND <column> IN (?, ...)" over `values`; nothing when empty.
    SqlWhere& add_in(std::string_view column, const std::vector<std::string>& values);
    SqlWhere& add_in(std::string_view column, const std::vector<int64_t>& values);

    const std::string& sql() const { return sql_; }
    size_t value_count() const { return values_.size(); }
    // Binds the values from placeholder `first` on; returns the index after
    // the last one bound.
    int64_t bind_to(Stmt& s, int64_t first = 1) const;

private:
    std::string sql_;
    std::vector<SqlValue> values_;
};

} // namespace mirvel
