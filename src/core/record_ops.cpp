#include "core/record_ops.h"

#include <sqlite3.h>

#include <string>

#include "core/context.h"
#include "core/db.h"
#include "core/error.h"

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
    if (sqlite3_changes(conn) == 0) throw AppError("NOT_FOUND", "记录不存在或已删除");
}

void ensure_unique(sqlite3* conn, std::string_view table, std::string_view column, std::string_view value,
                   int64_t exclude_id, std::string_view label) {
    std::string sql = "SELECT 1 FROM ";
    sql.append(table).append(" WHERE ").append(column).append(" = ? AND id <> ? LIMIT 1;");
    Stmt s(conn, sql);
    s.bind(1, value).bind(2, exclude_id);
    if (s.step()) throw AppError("DUPLICATE_CODE", std::string(label) + "已存在: " + std::string(value));
}

void ensure_unique_among_owned(sqlite3* conn, std::string_view table, std::string_view column,
                               std::string_view owner_column, std::string_view value, int64_t exclude_owner,
                               std::string_view label) {
    std::string sql = "SELECT 1 FROM ";
    sql.append(table).append(" WHERE ").append(column).append(" = ? AND ").append(owner_column);
    sql.append(" <> ? LIMIT 1;");
    Stmt s(conn, sql);
    s.bind(1, value).bind(2, exclude_owner);
    if (s.step()) throw AppError("DUPLICATE_CODE", std::string(label) + "已存在: " + std::string(value));
}

void refresh_copied_text(sqlite3* conn, std::string_view table, std::string_view column, std::string_view ref_column,
                         int64_t ref_id, std::string_view text) {
    const AuditStamp stamp = audit_stamp();
    std::string sql = "UPDATE ";
    sql.append(table).append(" SET ").append(column).append(" = ?, updated_at = ?, updated_by = ? WHERE ");
    sql.append(ref_column).append(" = ? AND is_deleted = 0 AND ").append(column).append(" <> ?;");
    Stmt s(conn, sql);
    s.bind(1, text).bind(2, stamp.at).bind(3, stamp.user).bind(4, ref_id).bind(5, text);
    s.run();
}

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
    if (!expected) return;
    std::string sql = "SELECT version FROM ";
    sql.append(table).append(" WHERE id = ? AND is_deleted = 0;");
    Stmt s(conn, sql);
    s.bind(1, id);
    if (s.step() && s.i64(0) != *expected) {
        throw AppError("VERSION_CONFLICT", "该记录已被他人修改，请刷新后再改");
    }
}

int64_t row_version(sqlite3* conn, std::string_view table, int64_t id) {
    std::string sql = "SELECT version FROM ";
    sql.append(table).append(" WHERE id = ?;");
    Stmt s(conn, sql);
    s.bind(1, id);
    return s.step() ? s.i64(0) : 0;
}

std::string stored_code(sqlite3* conn, std::string_view table, int64_t id) {
    std::string sql = "SELECT code FROM ";
    sql.append(table).append(" WHERE id = ?;");
    Stmt s(conn, sql);
    s.bind(1, id);
    return s.step() ? s.text(0) : std::string();
}

} // namespace mirvel
