/*
 * Builds small SQL statements around table and column names given by the caller and uses them for
 * the checks and writes that many record types share: uniqueness, existence, versions, soft
 * deletion and copied texts. The checks throw an AppError on refusal and return nothing otherwise,
 * while the lookups answer with a value. Code uniqueness runs through TrimmedLookup, which finds
 * the owners of a code whether it is stored trimmed or not. No function here opens a transaction,
 * so a check and the write that relies on it hold together only inside one of the caller's.
 */
#include "core/record_ops.h"

#include <sqlite3.h>

#include <string>

#include "core/context.h"
#include "core/db.h"
#include "core/error.h"
#include "core/ids.h"
#include "core/text_rules.h"

namespace mirvel {

// Table and column names are fixed identifiers supplied by the code, never
// request text; only values are bound.

void soft_delete(sqlite3* conn, std::string_view table, int64_t id) {
    const AuditStamp stamp = audit_stamp();
    std::string sql = "UPDATE ";
    sql.append(table).append(" SET is_deleted = 1, updated_at = ?, updated_by = ? WHERE id = ? AND is_deleted = 0;");
    Stmt s(conn, sql);
    s.bind(1, stamp.at).bind(2, stamp.user).bind(3, id);
    s.run();
    // The count belongs to the latest finished write on this connection, so it must be read before
    // any other statement runs. Zero means that the id is unknown or the row was already deleted.
    if (sqlite3_changes(conn) == 0) throw AppError("NOT_FOUND", "记录不存在或已删除");
}

void ensure_unique(sqlite3* conn, std::string_view table, std::string_view column, std::string_view value,
                   int64_t exclude_id, std::string_view label) {
    std::string sql = "SELECT 1 FROM ";
    // There is no is_deleted condition, so the value of a soft-deleted row still counts as taken.
    // The excluded id lets a record keep its own value when it is saved again.
    sql.append(table).append(" WHERE ").append(column).append(" = ? AND id <> ? LIMIT 1;");
    Stmt s(conn, sql);
    s.bind(1, value).bind(2, exclude_id);
    if (s.step()) throw AppError("DUPLICATE_CODE", std::string(label) + "已存在: " + std::string(value));
}

// Prepares the text of a two-part query in which ?1 stands in both halves, so one bind serves
// them. The key is trimmed before binding: a row stored as "A1" matches the first half, and one
// stored with blanks that the trim removes matches the second. No row meets both conditions, which
// is why UNION ALL needs no removal of duplicates.
TrimmedLookup::TrimmedLookup(std::string_view table, std::string_view column, std::string_view owner_column) {
    const std::string trimmed = trimmed_code_sql(column);
    const auto select = [&] { sql_.append("SELECT ").append(owner_column).append(" FROM ").append(table); };
    // A value equal to its trim through the column's own index ("<> ''" lets
    // the partial one of item barcodes serve); the values a trim changes
    // through the index that holds only them (migration 62).
    select();
    sql_.append(" WHERE ").append(column).append(" = ?1 AND ").append(column).append(" <> '' UNION ALL ");
    select();
    sql_.append(" WHERE ").append(trimmed).append(" = ?1 AND ").append(column).append(" <> ").append(trimmed);
    sql_.append(";");
}

std::vector<int64_t> TrimmedLookup::find(sqlite3* conn, std::string_view value) const {
    std::vector<int64_t> ids;
    const std::string key = trim_code(value);
    // A value that trims to nothing matches no row, so records without a code do not clash with
    // one another.
    if (key.empty()) return ids;
    CachedStmt s = Db::cached(conn, sql_);
    s->bind(1, key);
    while (s->step()) ids.push_back(s->i64(0));
    return ids;
}

void TrimmedLookup::find_all(sqlite3* conn, const std::vector<std::string>& values,
                             std::unordered_set<int64_t>& owners) const {
    // One prepared statement serves the whole list; the reset before each bind is required, since
    // SQLite refuses to bind to a statement that is still being stepped. Owners are added to
    // whatever the set already holds.
    Stmt s(conn, sql_);
    for (const std::string& value : values) {
        const std::string key = trim_code(value);
        if (key.empty()) continue;
        s.reset();
        s.bind(1, key);
        while (s.step()) owners.insert(s.i64(0));
    }
}

std::vector<int64_t> ids_with_trimmed_value(sqlite3* conn, std::string_view table, std::string_view column,
                                            std::string_view value) {
    return TrimmedLookup(table, column).find(conn, value);
}

namespace {

// Whether a row of another owner than `exclude_owner` holds `value` byte for
// byte (`stored` unchanged) or trimmed.
bool code_taken(sqlite3* conn, std::string_view table, std::string_view column, std::string_view owner_column,
                std::string_view value, int64_t exclude_owner, const std::string* stored) {
    if (value.empty()) return false;
    // A new or changed value is compared trimmed, an unchanged one byte for byte. If another row
    // holds "A1" with a trailing blank, entering "A1" afresh is refused, but a record that already
    // stores "A1" can still be saved with other edits.
    if (!stored || *stored != value) {
        for (const int64_t owner : TrimmedLookup(table, column, owner_column).find(conn, value)) {
            if (owner != exclude_owner) return true;
        }
        return false;
    }
    std::string sql = "SELECT 1 FROM ";
    // The value is not empty at this point, so the <> '' term changes no result; it lets a partial
    // index with that condition serve.
    sql.append(table).append(" WHERE ").append(column).append(" = ? AND ").append(column).append(" <> '' AND ");
    sql.append(owner_column).append(" <> ? LIMIT 1;");
    CachedStmt s = Db::cached(conn, sql);
    s->bind(1, value).bind(2, exclude_owner);
    return s->step();
}

} // namespace

void ensure_unique_code(sqlite3* conn, std::string_view table, std::string_view column, std::string_view value,
                        int64_t exclude_id, std::string_view label, const std::string* stored) {
    // With "id" as the owner column each row is its own owner, so excluding the owner excludes
    // just the edited row.
    ensure_unique_owned_code(conn, table, column, "id", value, exclude_id, label, stored);
}

void ensure_unique_owned_code(sqlite3* conn, std::string_view table, std::string_view column,
                              std::string_view owner_column, std::string_view value, int64_t exclude_owner,
                              std::string_view label, const std::string* stored) {
    if (code_taken(conn, table, column, owner_column, value, exclude_owner, stored)) {
        throw AppError("DUPLICATE_CODE", std::string(label) + "已存在: " + std::string(value));
    }
}

// Makes `value` the primary entry of the owner's list. Take a list of A (primary) and B: asking
// for B deletes A's row and flags B, asking for C rewrites A's row to C under the same id, and an
// empty value deletes A's row and leaves B listed without a primary. An owner with no primary and
// no matching row gets a new one.
void set_listed_primary(sqlite3* conn, std::string_view table, std::string_view column,
                        std::string_view owner_column, int64_t owner_id, std::string_view value) {
    const std::string t(table);
    const std::string c(column);
    const std::string o(owner_column);
    int64_t primary_id = 0;
    std::string primary_value;
    {
        CachedStmt s = Db::cached(conn, "SELECT id, " + c + " FROM " + t + " WHERE " + o + " = ? AND is_primary = 1 ORDER BY id LIMIT 1;");
        s->bind(1, owner_id);
        if (s->step()) {
            primary_id = s->i64(0);
            primary_value = s->text(1);
        }
    }
    // An id of 0 stands for no primary found. Leaving here also ensures that a row found by the
    // search below is a different one from the primary.
    if (primary_id != 0 && primary_value == value) return;
    const auto remove = [&](int64_t id) {
        CachedStmt s = Db::cached(conn, "DELETE FROM " + t + " WHERE id = ?;");
        s->bind(1, id);
        s->run();
    };
    if (value.empty()) {
        if (primary_id != 0) remove(primary_id);
        return;
    }
    int64_t listed_id = 0;
    {
        CachedStmt s = Db::cached(conn, "SELECT id FROM " + t + " WHERE " + o + " = ? AND " + c + " = ? LIMIT 1;");
        s->bind(1, owner_id).bind(2, value);
        if (s->step()) listed_id = s->i64(0);
    }
    if (listed_id != 0) {
        // The old primary goes before the listed row is flagged, so the two are not primary at the
        // same time.
        if (primary_id != 0) remove(primary_id);
        CachedStmt s = Db::cached(conn, "UPDATE " + t + " SET is_primary = 1 WHERE id = ?;");
        s->bind(1, listed_id);
        s->run();
    } else if (primary_id != 0) {
        CachedStmt s = Db::cached(conn, "UPDATE " + t + " SET " + c + " = ? WHERE id = ?;");
        s->bind(1, value).bind(2, primary_id);
        s->run();
    } else {
        CachedStmt s = Db::cached(conn, "INSERT INTO " + t + " (id, " + o + ", " + c +
                                            ", is_primary, created_at) VALUES (?, ?, ?, 1, ?);");
        s->bind(1, next_id()).bind(2, owner_id).bind(3, value).bind(4, now_text());
        s->run();
    }
}

void refresh_copied_text(sqlite3* conn, std::string_view table, std::string_view column, std::string_view ref_column,
                         int64_t ref_id, std::string_view text) {
    const AuditStamp stamp = audit_stamp();
    std::string sql = "UPDATE ";
    sql.append(table).append(" SET ").append(column).append(" = ?, updated_at = ?, updated_by = ? WHERE ");
    // Rows that already hold the text are passed over and keep their update stamp. A NULL column
    // does not satisfy <> and stays NULL. Matching no row is not an error here, unlike in
    // soft_delete.
    sql.append(ref_column).append(" = ? AND is_deleted = 0 AND ").append(column).append(" <> ?;");
    Stmt s(conn, sql);
    s.bind(1, text).bind(2, stamp.at).bind(3, stamp.user).bind(4, ref_id).bind(5, text);
    s.run();
}

// False also when the row is missing, soft-deleted or holds NULL in the column.
bool stored_value_is(sqlite3* conn, std::string_view table, std::string_view column, int64_t id, int64_t value) {
    std::string sql = "SELECT 1 FROM ";
    sql.append(table).append(" WHERE id = ? AND is_deleted = 0 AND ").append(column).append(" = ?;");
    Stmt s(conn, sql);
    s.bind(1, id).bind(2, value);
    return s.step();
}

void ensure_exists(sqlite3* conn, std::string_view table, int64_t id, std::string_view label) {
    std::string sql = "SELECT 1 FROM ";
    sql.append(table).append(" WHERE id = ? AND is_deleted = 0 LIMIT 1;");
    Stmt s(conn, sql);
    s.bind(1, id);
    if (!s.step()) throw AppError("NOT_FOUND", std::string(label) + "不存在");
}

void ensure_version(sqlite3* conn, std::string_view table, int64_t id, std::optional<int64_t> expected) {
    // Without an expected version the check is skipped.
    if (!expected) return;
    std::string sql = "SELECT version FROM ";
    sql.append(table).append(" WHERE id = ? AND is_deleted = 0;");
    Stmt s(conn, sql);
    s.bind(1, id);
    // A missing or deleted row passes without an error; ensure_exists is the check that reports
    // it.
    if (s.step() && s.i64(0) != *expected) {
        throw AppError("VERSION_CONFLICT", "该记录已被他人修改，请刷新后再改");
    }
}

// Soft-deleted rows are read too, and 0 is returned when there is no row.
int64_t row_version(sqlite3* conn, std::string_view table, int64_t id) {
    std::string sql = "SELECT version FROM ";
    sql.append(table).append(" WHERE id = ?;");
    Stmt s(conn, sql);
    s.bind(1, id);
    return s.step() ? s.i64(0) : 0;
}

// Answers for soft-deleted rows as well; an empty result can mean either no row or an empty code.
std::string stored_code(sqlite3* conn, std::string_view table, int64_t id) {
    std::string sql = "SELECT code FROM ";
    sql.append(table).append(" WHERE id = ?;");
    Stmt s(conn, sql);
    s.bind(1, id);
    return s.step() ? s.text(0) : std::string();
}

} // namespace mirvel
