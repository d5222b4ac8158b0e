// Database access: the only road to SQLite. One writer connection used under a
// mutex, a pool of read-only connections, one transaction per operation.
// Invariants kept here:
//   1. only the writer connection writes (readers run with query_only=ON);
//   2. a write callback runs inside exactly one BEGIN IMMEDIATE ... COMMIT;
//   3. a failed operation rolls back whole and the connection stays usable.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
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
    // Rewinds the statement for another run; its bindings stay until bound
    // again.
    void reset();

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

// Process-wide SQLite settings, which take effect only before SQLite's first
// use: the first connection a Db opens applies them, and main does so first
// thing. SQLite keeps no memory statistics: they take one lock for the whole
// process on every allocation, which many reading threads then queue for.
void prepare_sqlite();

using DbCallback = std::function<void(sqlite3*)>;

// A read transaction on a read-only connection of its own that lives as long
// as its owners (Db::open_read): a streamed download reads what it must check
// before its answer starts, then its rows while the answer goes out, all from
// one snapshot, without holding a pooled reader or the writer. The last owner
// ends the transaction and closes the connection. One thread at a time.
class DetachedRead {
public:
    ~DetachedRead();
    DetachedRead(const DetachedRead&) = delete;
    DetachedRead& operator=(const DetachedRead&) = delete;
    sqlite3* conn() const { return conn_; }

private:
    friend class Db;
    explicit DetachedRead(sqlite3* conn) : conn_(conn) {}
    sqlite3* conn_;
};

class Db {
public:
    Db(const std::filesystem::path& path, int readers);
    ~Db();
    Db(const Db&) = delete;
    Db& operator=(const Db&) = delete;

    void write(const DbCallback& fn);
    // A write that may share its transaction with other callers' (group
    // commit): callers that arrive while the writer is busy queue, and
    // whichever of them takes the writer next runs every queued callback in
    // one transaction, each inside a savepoint of its own, then commits once.
    // A callback that throws rolls back to its savepoint alone and its caller
    // gets its exception; each callback sees what the ones before it in the
    // same transaction wrote. Returns only after the commit that holds the
    // callback's writes (or throws if that commit failed). The callback runs
    // with its caller's request context, possibly on another thread.
    void write_grouped(const DbCallback& fn);
    void write_raw(const DbCallback& fn);
    void read(const DbCallback& fn) const;
    // Runs `fn` on a read-only connection opened for this call alone, so a
    // long read (a streamed download, the backup copy) holds neither a pooled
    // reader nor the write mutex while writers go on. `transaction`: inside
    // one read transaction (one snapshot); false for statements that may not
    // run inside one, such as VACUUM INTO (itself one snapshot).
    void read_detached(const DbCallback& fn, bool transaction = true) const;
    // The transaction of read_detached, kept open until the last owner of the
    // answer lets go. Its snapshot is taken by the first statement read.
    std::shared_ptr<DetachedRead> open_read() const;
    int schema_version() const;

    // Statement for `sql` on `conn`: reused from the connection's cache when
    // called inside Db::write on the writer or inside Db::read on its reader
    // (a statement already lent out for the same text, or a full cache, gives
    // a fresh one); fresh elsewhere.
    static CachedStmt cached(sqlite3* conn, std::string_view sql);

    const std::filesystem::path& path() const { return path_; }

    // WAL pages past which the checkpoint thread makes the WAL start over
    // while writes go on (default 262144, 1 GiB); tests lower it.
    void set_wal_restart_pages(int pages);
    // Size the checkpoint thread cuts a larger WAL file back to once every
    // frame is copied (default 64 MiB); tests lower it.
    void set_wal_keep_bytes(int64_t bytes);

    // What the checkpoint thread did since the last call (benchmarks read
    // it): times it held the writer mutex (to start the WAL over or to cut
    // its file), the longest of them, the cuts, and the largest WAL file it saw.
    struct CheckpointStats {
        uint64_t holds = 0;
        int64_t longest_hold_ns = 0;
        uint64_t cuts = 0;
        int64_t largest_wal_bytes = 0;
    };
    CheckpointStats take_checkpoint_stats();

    // Grouped writes so far: transactions run, callbacks they carried, and
    // nanoseconds the writer was held for them and spent in COMMIT.
    struct GroupStats {
        uint64_t transactions = 0;
        uint64_t writes = 0;
        uint64_t held_ns = 0;
        uint64_t commit_ns = 0;
    };
    GroupStats group_stats() const;
    // Off: write_grouped runs each callback in a transaction of its own, as
    // write does (benchmarks compare both).
    void set_group_commit(bool on) { group_commit_.store(on); }
    // Grouped writes waiting for a transaction (tests use it to line writes
    // up behind a writer they hold).
    size_t grouped_waiting() const;
    // A write failed for lack of space ("DISK_FULL") and no write has
    // committed a change since.
    bool write_failed_for_space() const { return space_failed_.load(); }
    // Write transactions committed through this Db so far (every write of
    // the process goes through it): the same count before a read and inside
    // a later write means nothing was committed in between, so what the read
    // saw still stands.
    uint64_t commit_count() const { return commits_.load(); }

private:
    // The writer never checkpoints while committing: a background thread with
    // its own connection runs passive checkpoints on a timer and when the
    // WAL has grown, holding no lock of ours. Only past 1 GiB of WAL, which
    // writes without any pause can reach, does it hold writers back while it
    // copies the frames its last unlocked round left, so the WAL can start
    // over. It alone cuts the WAL file back to 64 MiB, in steps taken while
    // no write waits.
    struct Checkpointer;
    struct WriteUnderway;
    std::atomic<int> writes_{0};  // writes waiting for the writer or running
    struct StmtCache;
    static thread_local StmtCache* active_cache_;
    struct ActiveCache;
    std::unique_ptr<StmtCache> writer_cache_;
    std::vector<std::unique_ptr<StmtCache>> reader_caches_;  // same order as readers_
    std::unique_ptr<Checkpointer> checkpointer_;
    void start_checkpointer(const std::string& name);
    void stop_checkpointer();
    // Group commit: a queue of waiting callbacks and whether some caller is
    // already leading (taking the writer to run the queue).
    struct GroupMember;
    void run_group(GroupMember& self);
    void note_failure(const std::exception_ptr& error);
    void note_commit(int64_t changes_before);
    std::atomic<bool> space_failed_{false};
    std::atomic<uint64_t> commits_{0};
    mutable std::mutex group_mutex_;
    std::condition_variable group_cv_;
    std::vector<GroupMember*> group_queue_;
    bool group_leader_ = false;
    std::atomic<bool> group_commit_{true};
    GroupStats group_stats_;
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
