// Database access: the only road to SQLite. One writer connection used under a
// mutex, a pool of read-only connections, one transaction per operation.
// Invariants kept here:
//   1. only the writer connection writes (readers run with query_only=ON);
//   2. a write callback runs inside exactly one BEGIN IMMEDIATE ... COMMIT;
//   3. a failed operation rolls back whole and the connection stays usable.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace mirvel {

// A prepared statement owned for one use. NULL columns read as 0 / "".
class Stmt {
public:
    Stmt(sqlite3* conn, std::string_view sql);
    ~Stmt();
    Stmt(Stmt&& other) noexcept;
    Stmt& operator=(Stmt&&) = delete;
    Stmt(const Stmt&) = delete;
    Stmt& operator=(const Stmt&) = delete;

    Stmt& bind(int64_t index, int64_t value);
    Stmt& bind(int64_t index, std::string_view value);
    Stmt& bind(int64_t index, const std::string& value) { return bind(index, std::string_view(value)); }
    Stmt& bind(int64_t index, const char* value) { return bind(index, std::string_view(value)); }
    Stmt& bind(int64_t index, int value) { return bind(index, static_cast<int64_t>(value)); }
    Stmt& bind_null(int64_t index);

    bool step();
    void run();

    int64_t i64(int column) const;
    std::string text(int column) const;
    // The text without a copy: valid until the next step, reset or read of
    // another type from the same column.
    std::string_view view(int column) const;
    bool is_null(int column) const;

    sqlite3_stmt* handle() const { return stmt_; }

private:
    friend class CachedStmt;
    Stmt(sqlite3* conn, sqlite3_stmt* stmt) : conn_(conn), stmt_(stmt) {}
    sqlite3* conn_;
    sqlite3_stmt* stmt_ = nullptr;
};

// A statement handle from Db::cached. On the writer connection inside
// Db::write, or on a reader inside Db::read, it lends that connection's
// prepared statement for the SQL text and resets and unbinds it when the
// handle ends, so hot statements are prepared once per connection and run;
// anywhere else it owns a freshly prepared statement.
class CachedStmt {
public:
    CachedStmt(CachedStmt&& other) noexcept;
    CachedStmt& operator=(CachedStmt&&) = delete;
    ~CachedStmt();
    Stmt& operator*() { return stmt_; }
    Stmt* operator->() { return &stmt_; }

private:
    friend class Db;
    CachedStmt(Stmt&& stmt, bool* in_use) : stmt_(std::move(stmt)), in_use_(in_use) {}
    static CachedStmt lend(sqlite3* conn, sqlite3_stmt* stmt, bool* in_use);
    Stmt stmt_;
    bool* in_use_ = nullptr;  // null: the handle owns its statement
};

void exec_sql(sqlite3* conn, std::string_view sql);

using DbCallback = std::function<void(sqlite3*)>;

class Db {
public:
    Db(const std::filesystem::path& path, int readers);
    ~Db();
    Db(const Db&) = delete;
    Db& operator=(const Db&) = delete;

    void write(const DbCallback& fn);
    void write_raw(const DbCallback& fn);
    void read(const DbCallback& fn) const;
    // Runs `fn` on a read-only connection opened for this call alone, so a
    // long read (a streamed download, the backup copy) holds neither a pooled
    // reader nor the write mutex while writers go on. `transaction`: inside
    // one read transaction (one snapshot); false for statements that may not
    // run inside one, such as VACUUM INTO (itself one snapshot).
    void read_detached(const DbCallback& fn, bool transaction = true) const;
    int schema_version() const;

    // Statement for `sql` on `conn`: reused from the connection's cache when
    // called inside Db::write on the writer or inside Db::read on its reader
    // (a statement already lent out for the same text, or a full cache, gives
    // a fresh one); fresh elsewhere.
    static CachedStmt cached(sqlite3* conn, std::string_view sql);

    const std::filesystem::path& path() const { return path_; }

    // WAL pages past which the checkpoint thread makes the WAL start over
    // while writes go on (default 65536, 256 MiB); tests lower it.
    void set_wal_restart_pages(int pages);

private:
    // The writer never checkpoints while committing: a background thread with
    // its own connection runs passive checkpoints on a timer and when the
    // WAL has grown, holding no lock of ours. Only past 256 MiB of WAL, which
    // writes without any pause can reach, does it hold writers back while it
    // copies the frames its last unlocked round left, so the WAL can start
    // over.
    struct Checkpointer;
    struct StmtCache;
    static thread_local StmtCache* active_cache_;
    std::unique_ptr<StmtCache> writer_cache_;
    std::vector<std::unique_ptr<StmtCache>> reader_caches_;  // same order as readers_
    std::unique_ptr<Checkpointer> checkpointer_;
    void start_checkpointer(const std::string& name);
    void stop_checkpointer();
    std::filesystem::path path_;
    sqlite3* writer_ = nullptr;
    std::mutex write_mutex_;
    mutable std::mutex pool_mutex_;
    mutable std::condition_variable pool_cv_;
    std::vector<sqlite3*> readers_;
    mutable std::vector<bool> busy_;
};

std::string now_text();
std::string today_text();
std::string path_to_utf8(const std::filesystem::path& p);
std::string sqlite_message(sqlite3* conn);

} // namespace mirvel
