// Generic operations on master-data shaped tables (id, is_deleted, the four
// stamps): soft deletion and the uniqueness and existence checks that the
// services run before they write. Each runs on the caller's connection inside
// the caller's transaction and opens none of its own.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

struct sqlite3;

namespace mirvel {

// Marks the live row deleted with the update stamp. No live row with that id:
// "NOT_FOUND" "记录不存在或已删除".
void soft_delete(sqlite3* conn, std::string_view table, int64_t id);

// Refuses with "DUPLICATE_CODE" "<label>已存在: <value>" when a row other than
// `exclude_id` holds `value` in `column`. Deleted rows count too: the unique
// indexes on codes, fund-account names and item barcodes cover them, so a
// deleted record's value stays taken. Pass 0 when creating.
void ensure_unique(sqlite3* conn, std::string_view table, std::string_view column, std::string_view value,
                   int64_t exclude_id, std::string_view label);

// Rows found by a code or barcode trimmed (trim_code): those holding it as it
// is through the column's own index, those holding it with White_Space at
// its ends through the index of the trimmed column (trimmed_code_sql), which
// holds only such rows. No row is scanned. The statement is made once, for
// look-ups repeated per row.
class TrimmedLookup {
public:
    // `owner_column`: what is returned of each row (its "id", or for an
    // item's barcode list the "item_id").
    TrimmedLookup(std::string_view table, std::string_view column, std::string_view owner_column = "id");
    // The owners of the rows (deleted ones too) whose `column`, trimmed,
    // equals `value` trimmed: the one holding it as it is first; none for a
    // value empty once trimmed.
    std::vector<int64_t> find(sqlite3* conn, std::string_view value) const;
    // The owners found for any of `values`, added to `owners`, on one
    // statement prepared for the call.
    void find_all(sqlite3* conn, const std::vector<std::string>& values, std::unordered_set<int64_t>& owners) const;

private:
    std::string sql_;
};

// TrimmedLookup(table, column).find(conn, value).
std::vector<int64_t> ids_with_trimmed_value(sqlite3* conn, std::string_view table, std::string_view column,
                                            std::string_view value);

// Uniqueness of a code or barcode (deleted rows count too): a value equal to
// `stored` (the record's own, none for a new record) is refused only when
// another row holds it byte for byte; a new or changed one when another row
// holds it trimmed (trim_code), so codes told apart only by blanks at their
// ends are not made anew. Two stored values alike once trimmed both stay.
// "DUPLICATE_CODE" "<label>已存在: <value>". An empty value is never a conflict.
void ensure_unique_code(sqlite3* conn, std::string_view table, std::string_view column, std::string_view value,
                        int64_t exclude_id, std::string_view label, const std::string* stored);
// As ensure_unique_code against a child table whose rows belong to an owner
// through `owner_column` (an item's barcode list): rows of `exclude_owner`
// are not a conflict.
void ensure_unique_owned_code(sqlite3* conn, std::string_view table, std::string_view column,
                              std::string_view owner_column, std::string_view value, int64_t exclude_owner,
                              std::string_view label, const std::string* stored);

// Makes `value` the primary row of the owner's list in `table` (rows with
// `column`, `owner_column`, is_primary and created_at): a row already
// holding it is promoted and the old primary leaves the list; otherwise the
// old primary row takes the value, or a new primary row is added. An empty
// value removes the primary row. The other rows stay.
void set_listed_primary(sqlite3* conn, std::string_view table, std::string_view column,
                        std::string_view owner_column, int64_t owner_id, std::string_view value);

// Sets `column` of the live rows of `table` whose `ref_column` is `ref_id` to
// `text` where it differs, with the update stamp (items showing the name of
// a renamed unit).
void refresh_copied_text(sqlite3* conn, std::string_view table, std::string_view column, std::string_view ref_column,
                         int64_t ref_id, std::string_view text);

// True when the live row `id` of `table` holds `value` in `column`.
bool stored_value_is(sqlite3* conn, std::string_view table, std::string_view column, int64_t id, int64_t value);

// An edit made on the row as it stood at `expected` (when given): refused
// with "VERSION_CONFLICT" while the live row holds another version. No live
// row: nothing is checked here, the write itself answers NOT_FOUND.
void ensure_version(sqlite3* conn, std::string_view table, int64_t id, std::optional<int64_t> expected);

// The version of the row as it now stands, deleted or not; 0 without a row.
int64_t row_version(sqlite3* conn, std::string_view table, int64_t id);

// The code of the row whatever its state (for its audit row); "" without a row.
std::string stored_code(sqlite3* conn, std::string_view table, int64_t id);

// Refuses with "NOT_FOUND" "<label>不存在" when no live row has the id.
void ensure_exists(sqlite3* conn, std::string_view table, int64_t id, std::string_view label);

} // namespace mirvel
