#include "core/db.h"

#include <sqlite3.h>

#include <ctime>
#include <exception>

namespace mirvel {

std::string sqlite_message(sqlite3* conn) {
    if (!conn) return "unknown sqlite error";
    const char* m = sqlite3_errmsg(conn);
    return m ? m : "unknown sqlite error";
}

namespace {

void check_ok(sqlite3* conn, int rc, const char* op) {
    if (rc == SQLITE_OK || rc == SQLITE_ROW || rc == SQLITE_DONE) return;
    throw AppError("DB_ERROR", std::string(op) + ": " + sqlite_message(conn));
}

void open_connection(const std::string& path, int flags, sqlite3** out) {
    sqlite3* handle = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &handle, flags, nullptr);
    if (rc != SQLITE_OK) {
        std::string msg = sqlite_message(handle);
        sqlite3_close(handle);
        throw AppError("DB_OPEN", "打开数据库失败: " + msg);
    }
    *out = handle;
}

std::string format_local(const char* fmt) {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[32];
    size_t n = std::strftime(buf, sizeof buf, fmt, &tm);
    return std::string(buf, n);
}

} // namespace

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
    throw AppError("DB_STEP", "SQL 执行失败: " + sqlite_message(conn_));
}

void Stmt::run() {
    while (step()) {
    }
}

int64_t Stmt::i64(int column) const { return sqlite3_column_int64(stmt_, column); }

std::string Stmt::text(int column) const {
    const unsigned char* p = sqlite3_column_text(stmt_, column);
    if (!p) return {};
    int n = sqlite3_column_bytes(stmt_, column);
    return std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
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
        throw AppError("DB_EXEC", "SQL 执行失败: " + msg + " | " + script);
    }
}

Db::Db(const std::filesystem::path& path, int readers) : path_(path) {
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
    const std::string name = path_to_utf8(path);
    open_connection(name, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, &writer_);
    try {
        exec_sql(writer_, "PRAGMA journal_mode=WAL;");
        exec_sql(writer_, "PRAGMA synchronous=NORMAL;");
        exec_sql(writer_, "PRAGMA busy_timeout=5000;");
        exec_sql(writer_, "PRAGMA foreign_keys=ON;");
        int n = readers < 2 ? 1 : readers;
        readers_.reserve(static_cast<size_t>(n));
        for (int i = 0; i < n; ++i) {
            sqlite3* r = nullptr;
            open_connection(name, SQLITE_OPEN_READONLY | SQLITE_OPEN_FULLMUTEX, &r);
            readers_.push_back(r);
            busy_.push_back(false);
            exec_sql(r, "PRAGMA busy_timeout=5000;");
            exec_sql(r, "PRAGMA foreign_keys=ON;");
            exec_sql(r, "PRAGMA query_only=ON;");
        }
    } catch (...) {
        for (sqlite3* r : readers_) sqlite3_close(r);
        sqlite3_close(writer_);
        throw;
    }
}

Db::~Db() {
    for (sqlite3* r : readers_) sqlite3_close(r);
    sqlite3_close(writer_);
}

void Db::write(const DbCallback& fn) {
    std::lock_guard<std::mutex> lock(write_mutex_);
    exec_sql(writer_, "BEGIN IMMEDIATE;");
    try {
        fn(writer_);
        exec_sql(writer_, "COMMIT;");
    } catch (...) {
        sqlite3_exec(writer_, "ROLLBACK;", nullptr, nullptr, nullptr);
        throw;
    }
}

void Db::write_raw(const DbCallback& fn) {
    std::lock_guard<std::mutex> lock(write_mutex_);
    fn(writer_);
}

void Db::read(const DbCallback& fn) const {
    size_t idx = 0;
    {
        std::unique_lock<std::mutex> lock(pool_mutex_);
        for (;;) {
            bool found = false;
            for (size_t i = 0; i < busy_.size(); ++i) {
                if (!busy_[i]) {
                    idx = i;
                    found = true;
                    break;
                }
            }
            if (found) break;
            pool_cv_.wait(lock);
        }
        busy_[idx] = true;
    }
    auto release = [&] {
        {
            std::lock_guard<std::mutex> lock(pool_mutex_);
            busy_[idx] = false;
        }
        pool_cv_.notify_one();
    };
    sqlite3* conn = readers_[idx];
    try {
        exec_sql(conn, "BEGIN;");
        fn(conn);
        exec_sql(conn, "COMMIT;");
    } catch (...) {
        sqlite3_exec(conn, "ROLLBACK;", nullptr, nullptr, nullptr);
        release();
        throw;
    }
    release();
}

int Db::schema_version() const {
    int v = 0;
    read([&](sqlite3* c) {
        Stmt s(c, "PRAGMA user_version;");
        if (s.step()) v = static_cast<int>(s.i64(0));
    });
    return v;
}

std::string now_text() { return format_local("%Y-%m-%d %H:%M:%S"); }
std::string today_text() { return format_local("%Y-%m-%d"); }
std::string path_to_utf8(const std::filesystem::path& p) { return p.native(); }

} // namespace mirvel
