// See wal_batch_vfs.h.
#include "core/wal_batch_vfs.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>

#include "core/clock.h"

namespace mirvel {

namespace {

// Bytes of a WAL frame header; bytes 4 to 7 hold the database size after a
// commit, 0 in every frame that does not end a transaction.
constexpr int kFrameHeader = 24;
// A buffer this large is written out whatever comes next.
constexpr size_t kMaxBuffer = 8u << 20;

sqlite3_vfs* g_base = nullptr;
sqlite3_vfs g_vfs;

struct File {
    sqlite3_file base;       // our methods
    sqlite3_file* real;      // the wrapped file, allocated right after this struct
    bool wal = false;
    std::string* pending;    // contiguous bytes not yet written (WAL files only)
    sqlite3_int64 pending_at;
    bool commit_next;        // the header just buffered marks a commit frame
};

File* of(sqlite3_file* f) { return reinterpret_cast<File*>(f); }

// SQLite's unix layer writes at most 128 KiB - 1 in one call (it masks the
// length), so gathered bytes go out in pieces of whole frames below that.
constexpr size_t kMaxWrite = 120 * 1024;

int flush(File* f) {
    if (!f->pending || f->pending->empty()) return SQLITE_OK;
    int rc = SQLITE_OK;
    for (size_t done = 0; done < f->pending->size() && rc == SQLITE_OK;) {
        const size_t n = std::min(kMaxWrite, f->pending->size() - done);
        rc = f->real->pMethods->xWrite(f->real, f->pending->data() + done, static_cast<int>(n),
                                       f->pending_at + static_cast<sqlite3_int64>(done));
        done += n;
    }
    f->pending->clear();
    return rc;
}

int x_close(sqlite3_file* p) {
    File* f = of(p);
    const int flushed = flush(f);
    const int rc = f->real->pMethods ? f->real->pMethods->xClose(f->real) : SQLITE_OK;
    delete f->pending;
    f->pending = nullptr;
    return flushed != SQLITE_OK ? flushed : rc;
}

int x_read(sqlite3_file* p, void* buf, int amt, sqlite3_int64 off) {
    File* f = of(p);
    if (const int rc = flush(f); rc != SQLITE_OK) return rc;
    return f->real->pMethods->xRead(f->real, buf, amt, off);
}

// Frames arrive as a header write and a page write at the next offset, one
// frame after the other; they are gathered and written in one call once the
// page of a commit frame has arrived. Nothing is published to readers before
// that: SQLite updates the WAL index only after writing every frame.
int x_write(sqlite3_file* p, const void* buf, int amt, sqlite3_int64 off) {
    File* f = of(p);
    if (!f->wal) return f->real->pMethods->xWrite(f->real, buf, amt, off);
    if (!f->pending->empty() && off != f->pending_at + static_cast<sqlite3_int64>(f->pending->size())) {
        if (const int rc = flush(f); rc != SQLITE_OK) return rc;
    }
    if (f->pending->empty()) f->pending_at = off;
    f->pending->append(static_cast<const char*>(buf), static_cast<size_t>(amt));
    bool ends_commit = false;
    if (amt == kFrameHeader) {
        const auto* h = static_cast<const unsigned char*>(buf);
        f->commit_next = (h[4] | h[5] | h[6] | h[7]) != 0;
    } else {
        ends_commit = f->commit_next;
        f->commit_next = false;
    }
    if (ends_commit || f->pending->size() >= kMaxBuffer) return flush(f);
    return SQLITE_OK;
}

int x_truncate(sqlite3_file* p, sqlite3_int64 size) {
    File* f = of(p);
    if (const int rc = flush(f); rc != SQLITE_OK) return rc;
    return f->real->pMethods->xTruncate(f->real, size);
}

int x_sync(sqlite3_file* p, int flags) {
    File* f = of(p);
    if (const int rc = flush(f); rc != SQLITE_OK) return rc;
    return f->real->pMethods->xSync(f->real, flags);
}

int x_file_size(sqlite3_file* p, sqlite3_int64* size) {
    File* f = of(p);
    if (const int rc = flush(f); rc != SQLITE_OK) return rc;
    return f->real->pMethods->xFileSize(f->real, size);
}

int x_lock(sqlite3_file* p, int level) { return of(p)->real->pMethods->xLock(of(p)->real, level); }
int x_unlock(sqlite3_file* p, int level) { return of(p)->real->pMethods->xUnlock(of(p)->real, level); }
int x_check_reserved(sqlite3_file* p, int* out) {
    return of(p)->real->pMethods->xCheckReservedLock(of(p)->real, out);
}
int x_file_control(sqlite3_file* p, int op, void* arg) {
    File* f = of(p);
    if (const int rc = flush(f); rc != SQLITE_OK) return rc;
    return f->real->pMethods->xFileControl(f->real, op, arg);
}
int x_sector_size(sqlite3_file* p) { return of(p)->real->pMethods->xSectorSize(of(p)->real); }
int x_device_characteristics(sqlite3_file* p) {
    return of(p)->real->pMethods->xDeviceCharacteristics(of(p)->real);
}
int x_shm_map(sqlite3_file* p, int page, int size, int extend, void volatile** out) {
    return of(p)->real->pMethods->xShmMap(of(p)->real, page, size, extend, out);
}
int x_shm_lock(sqlite3_file* p, int offset, int n, int flags) {
    return of(p)->real->pMethods->xShmLock(of(p)->real, offset, n, flags);
}
void x_shm_barrier(sqlite3_file* p) { of(p)->real->pMethods->xShmBarrier(of(p)->real); }
int x_shm_unmap(sqlite3_file* p, int del) { return of(p)->real->pMethods->xShmUnmap(of(p)->real, del); }
int x_fetch(sqlite3_file* p, sqlite3_int64 off, int amt, void** out) {
    File* f = of(p);
    if (const int rc = flush(f); rc != SQLITE_OK) return rc;
    return f->real->pMethods->xFetch(f->real, off, amt, out);
}
int x_unfetch(sqlite3_file* p, sqlite3_int64 off, void* ptr) {
    return of(p)->real->pMethods->xUnfetch(of(p)->real, off, ptr);
}

sqlite3_io_methods g_methods = {
    3,          x_close,     x_read,         x_write,          x_truncate,   x_sync,
    x_file_size, x_lock,     x_unlock,       x_check_reserved, x_file_control, x_sector_size,
    x_device_characteristics, x_shm_map, x_shm_lock, x_shm_barrier, x_shm_unmap, x_fetch,
    x_unfetch,
};

int x_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* p, int flags, int* out_flags) {
    File* f = of(p);
    f->base.pMethods = nullptr;
    f->real = reinterpret_cast<sqlite3_file*>(f + 1);
    f->wal = (flags & SQLITE_OPEN_WAL) != 0;
    f->pending = nullptr;
    f->pending_at = 0;
    f->commit_next = false;
    const int rc = g_base->xOpen(g_base, name, f->real, flags, out_flags);
    if (rc != SQLITE_OK) {
        // SQLite calls xClose only when pMethods is set; close the real file
        // ourselves if it got that far.
        if (f->real->pMethods) f->real->pMethods->xClose(f->real);
        return rc;
    }
    // Only files with the methods this wrapper knows are wrapped whole.
    if (f->real->pMethods->iVersion < 3) {
        f->real->pMethods->xClose(f->real);
        return SQLITE_CANTOPEN;
    }
    if (f->wal) f->pending = new std::string();
    f->base.pMethods = &g_methods;
    return SQLITE_OK;
}

int x_delete(sqlite3_vfs*, const char* name, int sync_dir) { return g_base->xDelete(g_base, name, sync_dir); }
int x_access(sqlite3_vfs*, const char* name, int flags, int* out) { return g_base->xAccess(g_base, name, flags, out); }
int x_full_pathname(sqlite3_vfs*, const char* name, int n, char* out) {
    return g_base->xFullPathname(g_base, name, n, out);
}
void* x_dl_open(sqlite3_vfs*, const char* name) { return g_base->xDlOpen(g_base, name); }
void x_dl_error(sqlite3_vfs*, int n, char* msg) { g_base->xDlError(g_base, n, msg); }
void (*x_dl_sym(sqlite3_vfs*, void* h, const char* sym))(void) { return g_base->xDlSym(g_base, h, sym); }
void x_dl_close(sqlite3_vfs*, void* h) { g_base->xDlClose(g_base, h); }
int x_randomness(sqlite3_vfs*, int n, char* out) { return g_base->xRandomness(g_base, n, out); }
int x_sleep(sqlite3_vfs*, int us) { return g_base->xSleep(g_base, us); }
// Julian day number of the Unix epoch, in milliseconds.
constexpr sqlite3_int64 kUnixEpochJulianMs = 210866760000000LL;

// A pinned wall clock (see clock.h) is SQLite's 'now' too.
bool pinned_julian_ms(sqlite3_int64* out) {
    const auto pinned = pinned_wall_clock();
    if (!pinned) return false;
    using namespace std::chrono;
    *out = kUnixEpochJulianMs + duration_cast<milliseconds>(pinned->time_since_epoch()).count();
    return true;
}

int x_current_time(sqlite3_vfs*, double* out) {
    sqlite3_int64 ms = 0;
    if (!pinned_julian_ms(&ms)) return g_base->xCurrentTime(g_base, out);
    *out = static_cast<double>(ms) / 86400000.0;
    return SQLITE_OK;
}
int x_get_last_error(sqlite3_vfs*, int n, char* out) { return g_base->xGetLastError(g_base, n, out); }
int x_current_time_int64(sqlite3_vfs*, sqlite3_int64* out) {
    if (pinned_julian_ms(out)) return SQLITE_OK;
    return g_base->xCurrentTimeInt64(g_base, out);
}

} // namespace

const char* wal_batch_vfs_name() {
    static std::once_flag once;
    static const char* name = nullptr;
    std::call_once(once, [] {
        g_base = sqlite3_vfs_find(nullptr);
        if (!g_base || g_base->iVersion < 2) return;
        std::memset(&g_vfs, 0, sizeof g_vfs);
        g_vfs.iVersion = 2;
        g_vfs.szOsFile = static_cast<int>(sizeof(File)) + g_base->szOsFile;
        g_vfs.mxPathname = g_base->mxPathname;
        g_vfs.zName = "mirvel-wal-batch";
        g_vfs.xOpen = x_open;
        g_vfs.xDelete = x_delete;
        g_vfs.xAccess = x_access;
        g_vfs.xFullPathname = x_full_pathname;
        g_vfs.xDlOpen = x_dl_open;
        g_vfs.xDlError = x_dl_error;
        g_vfs.xDlSym = x_dl_sym;
        g_vfs.xDlClose = x_dl_close;
        g_vfs.xRandomness = x_randomness;
        g_vfs.xSleep = x_sleep;
        g_vfs.xCurrentTime = x_current_time;
        g_vfs.xGetLastError = x_get_last_error;
        g_vfs.xCurrentTimeInt64 = x_current_time_int64;
        if (sqlite3_vfs_register(&g_vfs, 0) == SQLITE_OK) name = g_vfs.zName;
    });
    return name;
}

} // namespace mirvel
