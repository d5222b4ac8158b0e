// SQL statements on one connection (Stmt, the cache's loans, exec_sql) and
// the one place a failed statement becomes an AppError. Split from db.cpp,
// which keeps the connections, the write and read scopes and the WAL.
#include "core/db.h"

#include <sqlite3.h>

#include <string>
#include <string_view>
#include <utility>

#include "core/db_detail.h"
#include "core/disk_full.h"
#include "core/money.h"

namespace mirvel {

std::string sqlite_message(sqlite3* conn) {
    if (!conn) return "unknown sqlite error";
    const char* m = sqlite3_errmsg(conn);
    return m ? m : "unknown sqlite error";
}

namespace db_detail {

// SQLite's own "database or disk is full", or an I/O error whose system
// error says the same.
bool failed_for_space(sqlite3* conn) {
    if (!conn) return false;
    const int rc = sqlite3_extended_errcode(conn) & 0xff;
    return rc == SQLITE_FULL || (rc == SQLITE_IOERR && is_disk_full_errno(sqlite3_system_errno(conn)));
}

// The one place a failed statement becomes an AppError: a failure for lack
// of space is "DISK_FULL" whichever statement met it.
[[noreturn]] void throw_db_error(sqlite3* conn, const char* code, const std::string& message) {
    if (failed_for_space(conn)) throw disk_full_error();
    throw AppError(code, message);
}

void check_ok(sqlite3* conn, int rc, const char* op) {
    if (rc == SQLITE_OK || rc == SQLITE_ROW || rc == SQLITE_DONE) return;
    throw_db_error(conn, "DB_ERROR", std::string(op) + ": " + sqlite_message(conn));
}

} // namespace db_detail

using namespace db_detail;

CachedStmt CachedStmt::lend(sqlite3* conn, sqlite3_stmt* stmt, bool* in_use) {
    *in_use = true;
    return CachedStmt(Stmt(conn, stmt), in_use);
}

CachedStmt::CachedStmt(CachedStmt&& other) noexcept : stmt_(std::move(other.stmt_)), in_use_(other.in_use_) {
    other.in_use_ = nullptr;
}

CachedStmt::~CachedStmt() {
    if (!in_use_) return;  // owned: Stmt finalises it
    if (stmt_.stmt_) {
        sqlite3_reset(stmt_.stmt_);
        sqlite3_clear_bindings(stmt_.stmt_);
        stmt_.stmt_ = nullptr;  // stays in the cache
    }
    *in_use_ = false;
}

Stmt::Stmt(sqlite3* conn, std::string_view sql) : conn_(conn) {
    int rc = sqlite3_prepare_v2(conn, sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr);
    if (rc != SQLITE_OK) {
        std::string msg = sqlite_message(conn);
        if (stmt_) sqlite3_finalize(stmt_);
        stmt_ = nullptr;
        throw AppError("DB_PREPARE", "SQL 准备失败: " + msg + " | " + std::string(sql));
    }
}

Stmt::Stmt(Stmt&& other) noexcept : conn_(other.conn_), stmt_(other.stmt_) { other.stmt_ = nullptr; }

Stmt::~Stmt() {
    if (stmt_) sqlite3_finalize(stmt_);
}

Stmt& Stmt::bind(int64_t index, int64_t value) {
    check_ok(conn_, sqlite3_bind_int64(stmt_, static_cast<int>(index), value), "绑定整数参数");
    return *this;
}

Stmt& Stmt::bind(int64_t index, std::string_view value) {
    // An empty view may carry a null data pointer, which SQLite would store as
    // NULL; bind a real empty text instead.
    const char* data = value.data() ? value.data() : "";
    check_ok(conn_,
             sqlite3_bind_text64(stmt_, static_cast<int>(index), data, value.size(), SQLITE_TRANSIENT,
                                 SQLITE_UTF8),
             "绑定文本参数");
    return *this;
}

Stmt& Stmt::bind_null(int64_t index) {
    check_ok(conn_, sqlite3_bind_null(stmt_, static_cast<int>(index)), "绑定空参数");
    return *this;
}

bool Stmt::step() {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    const std::string message = sqlite_message(conn_);
    // SUM() of integers stops with this error instead of wrapping: a list or
    // report whose total leaves 64 bits says so.
    if (rc == SQLITE_ERROR && message == "integer overflow") {
        throw AppError("AMOUNT_OVERFLOW", kSumOutOfRange);
    }
    throw_db_error(conn_, "DB_STEP", "SQL 执行失败: " + message);
}

void Stmt::run() {
    while (step()) {
    }
}

void Stmt::reset() { sqlite3_reset(stmt_); }

int64_t Stmt::i64(int column) const { return sqlite3_column_int64(stmt_, column); }

std::string Stmt::text(int column) const {
    const unsigned char* p = sqlite3_column_text(stmt_, column);
    if (!p) return {};
    int n = sqlite3_column_bytes(stmt_, column);
    return std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
}

std::string_view Stmt::view(int column) const {
    const unsigned char* p = sqlite3_column_text(stmt_, column);
    if (!p) return {};
    return {reinterpret_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(stmt_, column))};
}

bool Stmt::is_null(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }

void exec_sql(sqlite3* conn, std::string_view sql) {
    std::string script(sql);
    char* err = nullptr;
    int rc = sqlite3_exec(conn, script.c_str(), nullptr, nullptr, &err);
    if (rc != SQLITE_OK) {
        std::string msg;
        if (err) {
            msg = err;
            sqlite3_free(err);
        } else {
            msg = sqlite_message(conn);
        }
        throw_db_error(conn, "DB_EXEC", "SQL 执行失败: " + msg + " | " + script);
    }
}

} // namespace mirvel
