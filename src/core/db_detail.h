// What db.cpp and db_statements.cpp share: how a failed statement becomes
// an AppError. Internal to core.
#pragma once
#include <string>

struct sqlite3;

namespace mirvel::db_detail {

// SQLite's own "database or disk is full", or an I/O error whose system
// error says the same.
bool failed_for_space(sqlite3* conn);
// The one place a failed statement becomes an AppError: a failure for lack
// of space is "DISK_FULL" whichever statement met it.
[[noreturn]] void throw_db_error(sqlite3* conn, const char* code, const std::string& message);
// Nothing for SQLITE_OK, ROW and DONE; otherwise "DB_ERROR" naming `op`.
void check_ok(sqlite3* conn, int rc, const char* op);

} // namespace mirvel::db_detail
