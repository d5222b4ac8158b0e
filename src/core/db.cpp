#include "core/db.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <exception>
#include <limits>
#include <thread>
#include <utility>

#include "core/clock.h"
#include "core/context.h"
#include "core/db_detail.h"
#include "core/disk_full.h"
#include "core/wal_batch_vfs.h"
#include "core/money.h"

namespace mirvel {

using namespace db_detail;

namespace {

bool is_disk_full(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const AppError& e) {
        return e.code() == disk_full_error().code();
    } catch (...) {
    }
    return false;
}

// SQLite says only "unable to open database file", or that the database is
// read-only, when the database or the "-wal" or "-shm" beside it is what it
// cannot open (a directory of that name, a file without write permission);
// this names the file and the system's reason.
void name_unopenable_file(const std::filesystem::path& db_path) {
    for (const char* suffix : {"", "-wal", "-shm"}) {
        std::filesystem::path file = db_path;
        file += suffix;
        struct stat info {};
        if (::lstat(file.c_str(), &info) != 0) continue;
        const int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
        if (fd >= 0) {
            ::close(fd);
            continue;
        }
        throw AppError("DB_OPEN", "打开数据库失败: 无法打开 " + path_to_utf8(file) + "：" + std::strerror(errno));
    }
}

void open_connection(const std::string& path, int flags, sqlite3** out) {
    prepare_sqlite();
    sqlite3* handle = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &handle, flags, wal_batch_vfs_name());
    if (rc != SQLITE_OK) {
        std::string msg = sqlite_message(handle);
        sqlite3_close(handle);
        throw AppError("DB_OPEN", "打开数据库失败: " + msg);
    }
    *out = handle;
}

std::string format_local(const char* fmt) {
    std::time_t t = std::chrono::system_clock::to_time_t(wall_now());
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[32];
    size_t n = std::strftime(buf, sizeof buf, fmt, &tm);
    return std::string(buf, n);
}

} // namespace

void prepare_sqlite() {
    static std::once_flag once;
    // Refused (and harmless) once SQLite has been used.
    std::call_once(once, [] { sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
}

// Prepared statements of one connection, keyed by SQL text: the writer's,
// touched only by the thread inside Db::write (under the write mutex), and
// one per reader, touched only by the thread that borrowed that reader.
struct Db::StmtCache {
    struct Entry {
        sqlite3_stmt* stmt = nullptr;
        bool in_use = false;
    };
    struct Hash {
        using is_transparent = void;
        size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    // Bounds the cache should a caller pass SQL built at run time.
    static constexpr size_t kMaxEntries = 512;

    sqlite3* conn = nullptr;
    std::unordered_map<std::string, Entry, Hash, std::equal_to<>> entries;

    ~StmtCache() {
        for (auto& [sql, entry] : entries) sqlite3_finalize(entry.stmt);
    }
};

thread_local Db::StmtCache* Db::active_cache_ = nullptr;

// The statement cache Db::cached uses on this thread, for one scope.
struct Db::ActiveCache {
    StmtCache* previous;
    explicit ActiveCache(StmtCache* cache) : previous(active_cache_) { active_cache_ = cache; }
    ActiveCache(const ActiveCache&) = delete;
    ActiveCache& operator=(const ActiveCache&) = delete;
    ~ActiveCache() { active_cache_ = previous; }
};

struct Db::Checkpointer {
    // A commit that leaves this many uncopied pages in the WAL (about 4 MiB)
    // wakes the thread at once; otherwise it looks on its own every
    // kInterval. Either way the copying runs on this thread, never inside a
    // posting.
    static constexpr int kWakePages = 1000;
    static constexpr std::chrono::milliseconds kInterval{250};
    // The WAL starts over only when a write begins with every frame copied
    // back, which any pause in the writes gives. Writes that follow each
    // other without a pause never leave that moment; past this size (1 GiB)
    // the thread makes one: after unlocked rounds it copies what the last of
    // them left with writers held back for that while (a copy and two syncs)
    // and starts the WAL over.
    static constexpr int kRestartPages = 262144;
    static constexpr int kCatchUpRounds = 16;
    static constexpr int kResiduePages = 256;
    std::atomic<int> restart_pages{kRestartPages};
    // Once every frame is copied, a WAL file larger than this (64 MiB) is
    // cut back to it by this thread, never by a write: a step at a time
    // from its end, each step with the writer mutex held while no write
    // waits for it, since freeing the blocks of a large file takes long.
    static constexpr int64_t kKeepBytes = int64_t{64} << 20;
    static constexpr int64_t kCutStep = int64_t{4} << 20;
    std::atomic<int64_t> keep_bytes{kKeepBytes};

    sqlite3* conn = nullptr;
    std::mutex* write_mutex = nullptr;        // the Db's
    const std::atomic<int>* writes = nullptr;  // the Db's writes begun and not ended
    std::string wal_path;
    int64_t frame_bytes = 0;  // a WAL frame: its header and a page
    std::mutex mutex;
    std::condition_variable cv;
    bool pending = false;
    bool stop = false;
    std::atomic<int> copied_upto{0};  // WAL frames copied by the last round
    // Frames in the WAL after the writer's last commit. Only the writer
    // connection writes (invariant 1), so with the writer mutex held this
    // is where the WAL's last frame ends.
    std::atomic<int> log_frames{0};
    std::thread thread;
    mutable std::mutex stats_mutex;
    CheckpointStats stats;

    // Holds writers back for one step, counted in the stats.
    class Hold {
    public:
        Hold(Checkpointer& c, std::unique_lock<std::mutex>& writers)
            : c_(c), writers_(writers), from_(std::chrono::steady_clock::now()) {}
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;
        ~Hold() {
            const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::steady_clock::now() - from_)
                                   .count();
            writers_.unlock();
            std::lock_guard<std::mutex> lock(c_.stats_mutex);
            ++c_.stats.holds;
            c_.stats.longest_hold_ns = std::max(c_.stats.longest_hold_ns, ns);
        }

    private:
        Checkpointer& c_;
        std::unique_lock<std::mutex>& writers_;
        std::chrono::steady_clock::time_point from_;
    };

    void note_size(int64_t bytes) {
        std::lock_guard<std::mutex> lock(stats_mutex);
        stats.largest_wal_bytes = std::max(stats.largest_wal_bytes, bytes);
    }

    static int on_commit(void* self, sqlite3*, const char*, int pages) {
        auto* c = static_cast<Checkpointer*>(self);
        c->log_frames.store(pages, std::memory_order_relaxed);
        if (pages - c->copied_upto.load(std::memory_order_relaxed) >= kWakePages) {
            {
                std::lock_guard<std::mutex> lock(c->mutex);
                if (c->pending) return SQLITE_OK;
                c->pending = true;
            }
            c->cv.notify_one();
        }
        return SQLITE_OK;
    }

    // Passive rounds never wait for readers or the writer; what one cannot
    // copy, a later round copies. A round with nothing to copy syncs nothing.
    bool passive(int* log_pages) {
        int copied = 0;
        const int rc = sqlite3_wal_checkpoint_v2(conn, nullptr, SQLITE_CHECKPOINT_PASSIVE, log_pages, &copied);
        if (rc != SQLITE_OK) return false;
        // After a restart the WAL counts from 0 again.
        copied_upto.store(copied, std::memory_order_relaxed);
        return true;
    }

    // With the writer mutex held and every frame copied: the WAL starts
    // over now (nothing to copy, so nothing to sync). False while a reader
    // still reads from the WAL.
    bool restart() {
        if (sqlite3_wal_checkpoint_v2(conn, nullptr, SQLITE_CHECKPOINT_RESTART, nullptr, nullptr) != SQLITE_OK) {
            return false;
        }
        log_frames.store(0, std::memory_order_relaxed);
        copied_upto.store(0, std::memory_order_relaxed);
        return true;
    }

    int64_t wal_size() const {
        std::error_code ec;
        const auto size = std::filesystem::file_size(wal_path, ec);
        return ec ? 0 : static_cast<int64_t>(size);
    }

    // Cuts the WAL file back towards keep_bytes, one step per hold of the
    // writer mutex, and stops as soon as a write waits (a later round goes on).
    void shrink() {
        const int64_t keep = keep_bytes.load(std::memory_order_relaxed);
        int64_t size = wal_size();
        note_size(size);
        for (; size > keep; size = wal_size()) {
            std::unique_lock<std::mutex> writers(*write_mutex, std::try_to_lock);
            if (!writers.owns_lock()) return;
            const Hold hold(*this, writers);
            if (writes->load() > 0) return;
            // A commit since the last round left frames to copy first.
            if (log_frames.load(std::memory_order_relaxed) != copied_upto.load(std::memory_order_relaxed)) return;
            if (log_frames.load(std::memory_order_relaxed) > 0 && !restart()) return;
            const int64_t in_use = 32 + log_frames.load(std::memory_order_relaxed) * frame_bytes;
            const int64_t to = std::max({keep, in_use, size - kCutStep});
            if (to >= size) return;
            sqlite3_file* wal = nullptr;
            if (sqlite3_file_control(conn, "main", SQLITE_FCNTL_JOURNAL_POINTER, &wal) != SQLITE_OK || !wal ||
                !wal->pMethods || wal->pMethods->xTruncate(wal, to) != SQLITE_OK) {
                return;
            }
            std::lock_guard<std::mutex> lock(stats_mutex);
            ++stats.cuts;
        }
    }

    void checkpoint() {
        int log_pages = 0;
        const int limit = restart_pages.load(std::memory_order_relaxed);
        if (!passive(&log_pages)) return;
        if (log_pages >= limit) {
            // Unlocked rounds one after the other, each copying what arrived
            // during the one before, until little is left: what writers wait
            // for below is copying and syncing that little.
            for (int round = 0; round < kCatchUpRounds && residue() > kResiduePages; ++round) {
                if (!passive(&log_pages)) return;
            }
            if (log_pages >= limit) {
                note_size(wal_size());
                std::unique_lock<std::mutex> writers(*write_mutex);
                const Hold hold(*this, writers);
                if (passive(&log_pages)) restart();
            }
        }
        shrink();
    }

    // Frames the writer committed that no round has copied yet.
    int residue() const {
        return log_frames.load(std::memory_order_relaxed) - copied_upto.load(std::memory_order_relaxed);
    }

    void run() {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            cv.wait_for(lock, kInterval, [&] { return pending || stop; });
            if (stop) return;
            pending = false;
            lock.unlock();
            checkpoint();
            lock.lock();
        }
    }
};

CachedStmt Db::cached(sqlite3* conn, std::string_view sql) {
    StmtCache* cache = active_cache_;
    if (cache && cache->conn == conn) {
        auto it = cache->entries.find(sql);
        if (it == cache->entries.end() && cache->entries.size() < StmtCache::kMaxEntries) {
            sqlite3_stmt* stmt = nullptr;
            int rc = sqlite3_prepare_v3(conn, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                                        &stmt, nullptr);
            if (rc != SQLITE_OK) {
                std::string msg = sqlite_message(conn);
                if (stmt) sqlite3_finalize(stmt);
                throw AppError("DB_PREPARE", "SQL 准备失败: " + msg + " | " + std::string(sql));
            }
            it = cache->entries.emplace(std::string(sql), StmtCache::Entry{stmt, false}).first;
        }
        if (it != cache->entries.end() && !it->second.in_use) return CachedStmt::lend(conn, it->second.stmt, &it->second.in_use);
    }
    return CachedStmt(Stmt(conn, sql), nullptr);
}

Db::Db(const std::filesystem::path& path, int readers) : path_(path) {
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
    const std::string name = path_to_utf8(path);
    try {
        open_connection(name, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, &writer_);
    } catch (const AppError&) {
        name_unopenable_file(path);
        throw;
    }
    try {
        // An "-shm" SQLite cannot open for writing leaves it a read-only
        // database, which fails only at the first write: refused here.
        name_unopenable_file(path);
        exec_sql(writer_, "PRAGMA journal_mode=WAL;");
        exec_sql(writer_, "PRAGMA synchronous=NORMAL;");
        exec_sql(writer_, "PRAGMA busy_timeout=5000;");
        exec_sql(writer_, "PRAGMA foreign_keys=ON;");
        // A write never cuts the WAL file back (that takes long on a large
        // file); the checkpoint thread does, between writes.
        exec_sql(writer_, "PRAGMA journal_size_limit=-1;");
        // A transaction carrying many postings (group commit) keeps its
        // dirty pages in memory instead of spilling them into the WAL early
        // and reading them back: 64 MiB of page cache for the writer.
        exec_sql(writer_, "PRAGMA cache_size=-65536;");
        // Savepoints (one per grouped posting) journal the pages they change
        // in a sub-journal: in memory, not in a temporary file.
        exec_sql(writer_, "PRAGMA temp_store=MEMORY;");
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
        writer_cache_ = std::make_unique<StmtCache>();
        writer_cache_->conn = writer_;
        for (sqlite3* r : readers_) {
            reader_caches_.push_back(std::make_unique<StmtCache>());
            reader_caches_.back()->conn = r;
        }
        start_checkpointer(name);
    } catch (...) {
        const int code = sqlite3_errcode(writer_);
        for (sqlite3* r : readers_) sqlite3_close(r);
        sqlite3_close(writer_);
        name_unopenable_file(path);
        // A file that is no database (or a damaged one) fails at the first
        // statement, whose message names no file.
        if (code == SQLITE_NOTADB || code == SQLITE_CORRUPT) {
            throw AppError("DB_OPEN", "打开数据库失败: " + name + "：" + sqlite3_errstr(code));
        }
        throw;
    }
}

Db::~Db() {
    stop_checkpointer();
    writer_cache_.reset();  // finalise before the connections close
    reader_caches_.clear();
    for (sqlite3* r : readers_) sqlite3_close(r);
    sqlite3_close(writer_);
}

void Db::start_checkpointer(const std::string& name) {
    auto c = std::make_unique<Checkpointer>();
    if (sqlite3_open_v2(name.c_str(), &c->conn, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, wal_batch_vfs_name()) !=
        SQLITE_OK) {
        // Without its own connection the writer keeps SQLite's auto-checkpoint.
        sqlite3_close(c->conn);
        return;
    }
    // A connection opens the WAL on its first read; until then a checkpoint
    // through it does nothing.
    if (sqlite3_exec(c->conn, "SELECT COUNT(*) FROM sqlite_master;", nullptr, nullptr, nullptr) != SQLITE_OK) {
        sqlite3_close(c->conn);
        return;
    }
    // Where the WAL ends now: frames left by an earlier run count until the
    // writer's first commit says otherwise.
    int log_pages = 0;
    if (sqlite3_wal_checkpoint_v2(c->conn, nullptr, SQLITE_CHECKPOINT_PASSIVE, &log_pages, nullptr) != SQLITE_OK ||
        log_pages < 0) {
        log_pages = std::numeric_limits<int>::max() / 2;  // unknown: never cut
    }
    c->log_frames.store(log_pages);
    {
        sqlite3_stmt* s = nullptr;
        int64_t page_size = 4096;
        if (sqlite3_prepare_v2(c->conn, "PRAGMA page_size;", -1, &s, nullptr) == SQLITE_OK &&
            sqlite3_step(s) == SQLITE_ROW) {
            page_size = sqlite3_column_int64(s, 0);
        }
        sqlite3_finalize(s);
        c->frame_bytes = 24 + page_size;
    }
    c->wal_path = name + "-wal";
    c->write_mutex = &write_mutex_;
    c->writes = &writes_;
    Checkpointer* raw = c.get();
    c->thread = std::thread([raw] { raw->run(); });
    // Replaces the auto-checkpoint hook: commits only signal the thread.
    sqlite3_wal_hook(writer_, &Checkpointer::on_commit, raw);
    checkpointer_ = std::move(c);
}

void Db::set_wal_restart_pages(int pages) {
    if (checkpointer_) checkpointer_->restart_pages.store(pages < 1 ? 1 : pages);
}

void Db::set_wal_keep_bytes(int64_t bytes) {
    if (checkpointer_) checkpointer_->keep_bytes.store(bytes < 0 ? 0 : bytes);
}

void Db::stop_checkpointer() {
    if (!checkpointer_) return;
    sqlite3_wal_hook(writer_, nullptr, nullptr);
    {
        std::lock_guard<std::mutex> lock(checkpointer_->mutex);
        checkpointer_->stop = true;
    }
    checkpointer_->cv.notify_one();
    checkpointer_->thread.join();
    sqlite3_close(checkpointer_->conn);
    checkpointer_.reset();
}

// Counts a write from before it waits for the writer until it ends, so the
// checkpoint thread can tell that one waits.
struct Db::WriteUnderway {
    std::atomic<int>& writes;
    explicit WriteUnderway(std::atomic<int>& w) : writes(w) { writes.fetch_add(1); }
    WriteUnderway(const WriteUnderway&) = delete;
    WriteUnderway& operator=(const WriteUnderway&) = delete;
    ~WriteUnderway() { writes.fetch_sub(1); }
};

void Db::write(const DbCallback& fn) {
    const WriteUnderway underway(writes_);
    std::lock_guard<std::mutex> lock(write_mutex_);
    const ActiveCache active(writer_cache_.get());
    const int64_t changes_before = sqlite3_total_changes64(writer_);
    exec_sql(writer_, "BEGIN IMMEDIATE;");
    try {
        fn(writer_);
        exec_sql(writer_, "COMMIT;");
    } catch (...) {
        sqlite3_exec(writer_, "ROLLBACK;", nullptr, nullptr, nullptr);
        note_failure(std::current_exception());
        throw;
    }
    note_commit(changes_before);
}

void Db::note_failure(const std::exception_ptr& error) {
    if (is_disk_full(error)) space_failed_.store(true);
}

void Db::note_commit(int64_t changes_before) {
    commits_.fetch_add(1);
    // Only a commit that wrote something proves there is space again.
    if (sqlite3_total_changes64(writer_) != changes_before) space_failed_.store(false);
}

struct Db::GroupMember {
    const DbCallback* fn = nullptr;
    RequestContext* context = nullptr;  // the caller's, which waits meanwhile
    std::exception_ptr error;
    bool done = false;
};

namespace {

// More than this many waiting writes make two transactions, so one commit
// never carries an unbounded amount of work.
constexpr size_t kMaxGroup = 64;

// Runs a queued callback as its caller would: with the caller's request
// context (user, client address, request id) in place of this thread's.
struct BorrowedContext {
    RequestContext* other;
    explicit BorrowedContext(RequestContext* caller) : other(caller == &current_context() ? nullptr : caller) {
        if (other) std::swap(current_context(), *other);
    }
    ~BorrowedContext() {
        if (other) std::swap(current_context(), *other);
    }
};

bool run_sql(sqlite3* conn, const char* sql) { return sqlite3_exec(conn, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

} // namespace

void Db::write_grouped(const DbCallback& fn) {
    if (!group_commit_.load(std::memory_order_relaxed)) {
        write(fn);
        return;
    }
    const WriteUnderway underway(writes_);
    GroupMember me;
    me.fn = &fn;
    me.context = &current_context();
    {
        std::unique_lock<std::mutex> lock(group_mutex_);
        group_queue_.push_back(&me);
        // A leader takes at most kMaxGroup from the front, which need not
        // include itself: it then waits for (or becomes) the next leader.
        for (;;) {
            group_cv_.wait(lock, [&] { return me.done || !group_leader_; });
            if (me.done) break;
            group_leader_ = true;
            lock.unlock();
            run_group(me);
            lock.lock();
        }
    }
    if (me.error) std::rethrow_exception(me.error);
}

void Db::run_group(GroupMember& self) {
    std::vector<GroupMember*> batch;
    std::unique_lock<std::mutex> writer(write_mutex_);
    using Clock = std::chrono::steady_clock;
    const auto held_from = Clock::now();
    Clock::duration in_commit{};
    const int64_t changes_before = sqlite3_total_changes64(writer_);
    try {
        // Taken once the writer is ours: whoever queued while it was busy rides along.
        {
            std::lock_guard<std::mutex> lock(group_mutex_);
            const size_t n = std::min(group_queue_.size(), kMaxGroup);
            batch.assign(group_queue_.begin(), group_queue_.begin() + static_cast<std::ptrdiff_t>(n));
            group_queue_.erase(group_queue_.begin(), group_queue_.begin() + static_cast<std::ptrdiff_t>(n));
        }
        const ActiveCache active(writer_cache_.get());
        exec_sql(writer_, "BEGIN IMMEDIATE;");
        // A write alone needs no savepoint: its failure rolls back the transaction.
        const bool alone = batch.size() == 1;
        size_t first_open = 0;  // members from here on are in the open transaction
        for (size_t i = 0; i < batch.size(); ++i) {
            GroupMember& m = *batch[i];
            if (!alone) exec_sql(writer_, "SAVEPOINT grouped_write;");
            try {
                BorrowedContext as_caller(m.context);
                (*m.fn)(writer_);
                if (!alone) exec_sql(writer_, "RELEASE grouped_write;");
                continue;
            } catch (...) {
                m.error = std::current_exception();
            }
            if (alone) {
                run_sql(writer_, "ROLLBACK;");
                first_open = 1;
                break;
            }
            if (!sqlite3_get_autocommit(writer_) && run_sql(writer_, "ROLLBACK TO grouped_write;") &&
                run_sql(writer_, "RELEASE grouped_write;")) {
                continue;
            }
            // Some errors (disk full, I/O) end the whole transaction: the
            // writes before this one in it are gone too, and say so. The
            // rest start a new one.
            const std::exception_ptr lost = std::make_exception_ptr(
                failed_for_space(writer_) ? disk_full_error()
                                          : AppError("DB_ERROR", "写入事务被中止: " + sqlite_message(writer_)));
            run_sql(writer_, "ROLLBACK;");
            for (size_t k = first_open; k < i; ++k) {
                if (!batch[k]->error) batch[k]->error = lost;
            }
            first_open = i + 1;
            exec_sql(writer_, "BEGIN IMMEDIATE;");
        }
        try {
            const auto commit_from = Clock::now();
            if (!sqlite3_get_autocommit(writer_)) exec_sql(writer_, "COMMIT;");
            in_commit = Clock::now() - commit_from;
            note_commit(changes_before);
        } catch (...) {
            run_sql(writer_, "ROLLBACK;");
            const std::exception_ptr failed = std::current_exception();
            for (size_t k = first_open; k < batch.size(); ++k) {
                if (!batch[k]->error) batch[k]->error = failed;
            }
        }
    } catch (...) {
        // BEGIN failed: nobody's write happened.
        if (!sqlite3_get_autocommit(writer_)) run_sql(writer_, "ROLLBACK;");
        const std::exception_ptr failed = std::current_exception();
        for (GroupMember* m : batch) {
            if (!m->error) m->error = failed;
        }
        if (batch.empty()) {
            // Failed before taking the queue: the leader hears of it; the
            // others wait for the next leader.
            std::lock_guard<std::mutex> lock(group_mutex_);
            const auto it = std::find(group_queue_.begin(), group_queue_.end(), &self);
            if (it != group_queue_.end()) group_queue_.erase(it);
            self.error = failed;
            batch.push_back(&self);
        }
    }
    for (GroupMember* m : batch) {
        if (m->error) note_failure(m->error);
    }
    const auto held = Clock::now() - held_from;
    writer.unlock();
    {
        std::lock_guard<std::mutex> lock(group_mutex_);
        for (GroupMember* m : batch) m->done = true;
        group_leader_ = false;
        ++group_stats_.transactions;
        group_stats_.writes += batch.size();
        group_stats_.held_ns += static_cast<uint64_t>(std::chrono::nanoseconds(held).count());
        group_stats_.commit_ns += static_cast<uint64_t>(std::chrono::nanoseconds(in_commit).count());
    }
    group_cv_.notify_all();
}

Db::CheckpointStats Db::take_checkpoint_stats() {
    if (!checkpointer_) return {};
    std::lock_guard<std::mutex> lock(checkpointer_->stats_mutex);
    return std::exchange(checkpointer_->stats, CheckpointStats{});
}

Db::GroupStats Db::group_stats() const {
    std::lock_guard<std::mutex> lock(group_mutex_);
    return group_stats_;
}

size_t Db::grouped_waiting() const {
    std::lock_guard<std::mutex> lock(group_mutex_);
    return group_queue_.size();
}

void Db::write_raw(const DbCallback& fn) {
    const WriteUnderway underway(writes_);
    std::lock_guard<std::mutex> lock(write_mutex_);
    try {
        fn(writer_);
    } catch (...) {
        note_failure(std::current_exception());
        commits_.fetch_add(1);  // whatever it committed before it failed
        throw;
    }
    commits_.fetch_add(1);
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
    // Statements prepared through Db::cached stay with this reader.
    const ActiveCache active(reader_caches_[idx].get());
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

void Db::read_detached(const DbCallback& fn, bool transaction) const {
    sqlite3* conn = nullptr;
    open_connection(path_to_utf8(path_), SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, &conn);
    struct Close {
        sqlite3* c;
        ~Close() { sqlite3_close_v2(c); }
    } close{conn};
    exec_sql(conn, "PRAGMA busy_timeout=5000;");
    if (!transaction) {
        fn(conn);
        return;
    }
    exec_sql(conn, "BEGIN;");
    try {
        fn(conn);
        exec_sql(conn, "COMMIT;");
    } catch (...) {
        sqlite3_exec(conn, "ROLLBACK;", nullptr, nullptr, nullptr);
        throw;
    }
}

DetachedRead::~DetachedRead() {
    sqlite3_exec(conn_, "ROLLBACK;", nullptr, nullptr, nullptr);
    sqlite3_close_v2(conn_);
}

std::shared_ptr<DetachedRead> Db::open_read() const {
    sqlite3* conn = nullptr;
    open_connection(path_to_utf8(path_), SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, &conn);
    std::shared_ptr<DetachedRead> read(new DetachedRead(conn));
    exec_sql(conn, "PRAGMA busy_timeout=5000;");
    exec_sql(conn, "BEGIN;");
    return read;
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
