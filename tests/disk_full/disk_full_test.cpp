// A full disk through the real server: every write, sign-in included, is
// refused with 507 "DISK_FULL" and loses nothing, health says the database
// takes no writes until one succeeds again, and diagnostics give the free
// space. Always on a file layer that refuses writes on demand (installed as
// SQLite's default before any database of this program opens, so it sits
// under every connection), and on a small tmpfs where one can be mounted.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/statvfs.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>

#include <nlohmann/json.hpp>

#include "core/db.h"
#include "core/xlsx_writer.h"
#include "support/db_query.h"
#include "support/paths.h"
#include "support/test_server.h"

namespace mirvel::test {
namespace {

using nlohmann::json;

// ---- a file layer that refuses writes while `g_full` is set --------------

std::atomic<bool> g_full{false};
sqlite3_vfs* g_real = nullptr;
sqlite3_vfs g_vfs;
sqlite3_io_methods g_io;

struct ShimFile {
    sqlite3_file base;
    sqlite3_file* real;
};

sqlite3_file* real_of(sqlite3_file* f) { return reinterpret_cast<ShimFile*>(f)->real; }
const sqlite3_io_methods* m(sqlite3_file* f) { return real_of(f)->pMethods; }

int x_close(sqlite3_file* f) { return m(f)->xClose(real_of(f)); }
int x_read(sqlite3_file* f, void* b, int n, sqlite3_int64 o) { return m(f)->xRead(real_of(f), b, n, o); }
int x_write(sqlite3_file* f, const void* b, int n, sqlite3_int64 o) {
    if (g_full.load()) return SQLITE_FULL;
    return m(f)->xWrite(real_of(f), b, n, o);
}
int x_truncate(sqlite3_file* f, sqlite3_int64 size) { return m(f)->xTruncate(real_of(f), size); }
int x_sync(sqlite3_file* f, int flags) { return m(f)->xSync(real_of(f), flags); }
int x_file_size(sqlite3_file* f, sqlite3_int64* size) { return m(f)->xFileSize(real_of(f), size); }
int x_lock(sqlite3_file* f, int level) { return m(f)->xLock(real_of(f), level); }
int x_unlock(sqlite3_file* f, int level) { return m(f)->xUnlock(real_of(f), level); }
int x_check_reserved(sqlite3_file* f, int* out) { return m(f)->xCheckReservedLock(real_of(f), out); }
int x_file_control(sqlite3_file* f, int op, void* arg) { return m(f)->xFileControl(real_of(f), op, arg); }
int x_sector_size(sqlite3_file* f) { return m(f)->xSectorSize(real_of(f)); }
int x_device(sqlite3_file* f) { return m(f)->xDeviceCharacteristics(real_of(f)); }
int x_shm_map(sqlite3_file* f, int region, int size, int extend, void volatile** out) {
    return m(f)->xShmMap(real_of(f), region, size, extend, out);
}
int x_shm_lock(sqlite3_file* f, int offset, int n, int flags) { return m(f)->xShmLock(real_of(f), offset, n, flags); }
void x_shm_barrier(sqlite3_file* f) { m(f)->xShmBarrier(real_of(f)); }
int x_shm_unmap(sqlite3_file* f, int del) { return m(f)->xShmUnmap(real_of(f), del); }
int x_fetch(sqlite3_file* f, sqlite3_int64 o, int n, void** out) { return m(f)->xFetch(real_of(f), o, n, out); }
int x_unfetch(sqlite3_file* f, sqlite3_int64 o, void* p) { return m(f)->xUnfetch(real_of(f), o, p); }

int x_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* out_flags) {
    auto* shim = reinterpret_cast<ShimFile*>(f);
    shim->real = reinterpret_cast<sqlite3_file*>(shim + 1);
    const int rc = g_real->xOpen(g_real, name, shim->real, flags, out_flags);
    f->pMethods = rc == SQLITE_OK && shim->real->pMethods ? &g_io : nullptr;
    return rc;
}

// Before main: the program's own layer wraps whatever is the default when
// its first database opens.
const bool g_installed = [] {
    g_real = sqlite3_vfs_find(nullptr);
    if (!g_real || g_real->iVersion < 2) return false;
    g_vfs = *g_real;  // the unix layer's other calls ignore the layer they are given
    g_vfs.pNext = nullptr;
    g_vfs.zName = "mirvel-test-full-disk";
    g_vfs.szOsFile = static_cast<int>(sizeof(ShimFile)) + g_real->szOsFile;
    g_vfs.xOpen = x_open;
    g_io = sqlite3_io_methods{3,       x_close,      x_read,        x_write,      x_truncate,     x_sync,
                              x_file_size, x_lock,    x_unlock,      x_check_reserved, x_file_control,
                              x_sector_size, x_device, x_shm_map,    x_shm_lock,   x_shm_barrier,  x_shm_unmap,
                              x_fetch,  x_unfetch};
    return sqlite3_vfs_register(&g_vfs, 1) == SQLITE_OK;
}();

// ---- what a full disk must look like through HTTP ------------------------

constexpr const char* kDiskFull = "磁盘空间不足，数据未保存；请清理磁盘后重试";

std::string item_sheet() {
    XlsxSheet sheet("导入");
    sheet.add_header_row({"商品编码", "商品名称", "计量单位"});
    sheet.add_text_row({"DF1", "满盘商品", "件"});
    return sheet.build();
}

struct Write {
    const char* name;
    std::function<HttpResult(TestServer&, ApiClient&)> send;
    bool files_only = false;  // writes no database page: only a real full disk refuses it
};

const std::vector<Write>& writes() {
    static const std::vector<Write> cases = {
        {"new warehouse",
         [](TestServer&, ApiClient& c) { return c.post("/api/warehouses", {{"code", "DF"}, {"name", "满盘仓"}}); }},
        {"settings",
         [](TestServer&, ApiClient& c) { return c.put("/api/settings", {{"company", {{"name", "满盘公司"}}}}); }},
        {"import with its backup",
         [](TestServer&, ApiClient& c) {
             return c.send("POST", "/api/items/import", item_sheet(),
                           "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet");
         }},
        {"manual backup", [](TestServer&, ApiClient& c) { return c.post("/api/backup"); }},
        {"posting (grouped writes)",
         [](TestServer& s, ApiClient& c) {
             const int64_t item = query_i64(s.db(), "SELECT id FROM item WHERE code = 'DFI';");
             return c.post("/api/documents", {{"doc_type", "OTH_IN"},
                                              {"warehouse_id", 1},
                                              {"doc_date", "2026-03-02"},
                                              {"partner_id", 0},
                                              {"lines", json::array({{{"item_id", item}, {"qty", "1"}, {"price_cents", 100}}})},
                                              {"request_id", "disk-full-1"}});
         }},
        {"sign-in",
         [](TestServer& s, ApiClient&) {
             ApiClient fresh(s);
             return sign_in(fresh, "admin", kTestAdminPassword);
         }},
        {"restore precheck (a copy of the backup)",
         [](TestServer&, ApiClient& c) {
             const json rows = c.get("/api/restore/backups").json()["rows"];
             return c.post("/api/restore/precheck", {{"file", rows.empty() ? "" : rows[0]["file"]}});
         },
         true},
    };
    return cases;
}

// An item to post, and a backup to check, made while there is space.
void prepare(ApiClient& c) {
    ASSERT_EQ(c.post("/api/items", {{"code", "DFI"}, {"name", "满盘料"}, {"unit_id", 1}}).status, 200);
    ASSERT_EQ(c.post("/api/backup").status, 200);
}

bool writable(ApiClient& c) { return c.get("/api/health").json()["backup"]["database_writable"].get<bool>(); }

// What a refused write must have left: no warehouse, item or company name of it.
std::string traces(TestServer& server) {
    std::string out;
    server.db().read([&](sqlite3* conn) {
        Stmt s(conn,
               "SELECT (SELECT COUNT(*) FROM warehouse WHERE code = 'DF') || '|' || "
               "(SELECT COUNT(*) FROM item WHERE code = 'DF1') || '|' || "
               "(SELECT COUNT(*) FROM app_setting WHERE value LIKE '%满盘公司%') || '|' || "
               "(SELECT COUNT(*) FROM doc_header);");
        if (s.step()) out = s.text(0);
    });
    return out;
}

// Each write of the table and a sign-in answer 507 with the one message;
// nothing of them is stored; health reads false. Prints the answers seen.
void expect_refusals(TestServer& server, ApiClient& admin, const std::string& where, bool real_disk) {
    for (const Write& w : writes()) {
        if (w.files_only && !real_disk) continue;
        const HttpResult r = w.send(server, admin);
        std::cout << where << " " << w.name << ": " << r.status << " " << r.body << "\n";
        expect_envelope(r, 507, "DISK_FULL", kDiskFull);
    }
    const HttpResult health = admin.get("/api/health");
    std::cout << where << " health: " << health.status << " backup=" << health.json()["backup"].dump() << "\n";
    EXPECT_EQ(health.status, 200);
    EXPECT_FALSE(health.json()["backup"]["database_writable"].get<bool>()) << where;
    EXPECT_EQ(traces(server), "0|0|0|0") << where;
}

// After space came back: health stays false until a write succeeds; then
// every write of the table goes through as it would have.
void expect_recovery(TestServer& server, ApiClient& admin) {
    EXPECT_FALSE(writable(admin)) << "no write has succeeded yet";
    for (const Write& w : writes()) {
        const HttpResult r = w.send(server, admin);
        EXPECT_EQ(r.status, 200) << w.name << " " << r.body;
        EXPECT_TRUE(writable(admin)) << "after " << w.name;
    }
    EXPECT_EQ(traces(server), "1|1|1|1");
}

TEST(DiskFullLayer, WritesAndSignInAreRefusedUntilSpaceReturns) {
    ASSERT_TRUE(g_installed);
    TestServer server;
    ApiClient admin = admin_client(server);
    prepare(admin);
    ASSERT_TRUE(writable(admin));
    g_full = true;
    expect_refusals(server, admin, "layer", false);
    g_full = false;
    expect_recovery(server, admin);
}

// A read whose session is due for its sliding renewal is still served on a
// full disk; the renewal happens with the first read after space returns.
TEST(DiskFullLayer, AReadDueForSessionRenewalIsServed) {
    ASSERT_TRUE(g_installed);
    TestServer server;
    ApiClient admin = admin_client(server);
    const auto age_sessions = [&] {
        server.db().write([](sqlite3* conn) {
            Stmt(conn, "UPDATE app_session SET last_seen_at = datetime('now', 'localtime', '-5 minutes');").run();
        });
    };
    const auto seen_seconds_ago = [&] {
        return query_i64(server.db(),
                         "SELECT MIN(CAST(strftime('%s', 'now', 'localtime') - strftime('%s', last_seen_at) AS INTEGER)) "
                         "FROM app_session;");
    };
    age_sessions();
    g_full = true;
    const HttpResult r = admin.get("/api/items");
    g_full = false;
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_GE(seen_seconds_ago(), 290) << "nothing was written while the disk was full";
    EXPECT_EQ(admin.get("/api/items").status, 200);
    EXPECT_LT(seen_seconds_ago(), 60) << "the next read renews";
}

TEST(DiskFullLayer, DiagnosticsGiveTheFreeBytesOfTheDataDirectory) {
    TestServer server;
    ApiClient admin = admin_client(server);
    const json d = admin.get("/api/diagnostics").json();
    ASSERT_TRUE(d["data_dir_free_bytes"].is_number_integer()) << d.dump();
    struct statvfs fs {};
    ASSERT_EQ(::statvfs(server.data_dir().c_str(), &fs), 0);
    const int64_t total = static_cast<int64_t>(fs.f_blocks) * static_cast<int64_t>(fs.f_frsize);
    EXPECT_GT(d["data_dir_free_bytes"].get<int64_t>(), 0);
    EXPECT_LE(d["data_dir_free_bytes"].get<int64_t>(), total);
}

// ---- a real full file system ----------------------------------------------

// A 64 MiB tmpfs, or the reason there is none.
class SmallDisk {
public:
    SmallDisk() : dir_(temp_dir("small-disk")) {
        if (::mount("tmpfs", dir_.c_str(), "tmpfs", 0, "size=64m,mode=0700") != 0) {
            reason_ = std::string("tmpfs 无法挂载（") + std::strerror(errno) + "）";
            return;
        }
        mounted_ = true;
    }
    ~SmallDisk() {
        if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    bool mounted() const { return mounted_; }
    const std::string& reason() const { return reason_; }
    const std::filesystem::path& dir() const { return dir_; }
    // Writes a filler file until the file system refuses more.
    void fill() {
        std::ofstream out(dir_ / "filler", std::ios::binary);
        const std::string block(1 << 16, 'f');
        while (out.write(block.data(), static_cast<std::streamsize>(block.size()))) out.flush();
    }
    void unfill() { std::filesystem::remove(dir_ / "filler"); }

private:
    std::filesystem::path dir_;
    bool mounted_ = false;
    std::string reason_;
};

TEST(DiskFullTmpfs, WritesAndSignInAreRefusedUntilSpaceReturns) {
    SmallDisk disk;
    if (!disk.mounted()) GTEST_SKIP() << disk.reason();
    TestServerOptions options;
    options.data_dir = disk.dir() / "data";
    auto server = std::make_unique<TestServer>(options);
    ApiClient admin = admin_client(*server);
    prepare(admin);
    ASSERT_TRUE(writable(admin));
    // A full disk still takes writes that fit into the space the log file
    // already has. Emptied, and held by a reader's snapshot so that it cannot
    // start over, the log needs new space for every write.
    sqlite3* reader = nullptr;
    ASSERT_EQ(sqlite3_open_v2((options.data_dir / "app.db").c_str(), &reader, SQLITE_OPEN_READWRITE, nullptr),
              SQLITE_OK);
    sqlite3_busy_timeout(reader, 5000);
    exec_sql(reader, "SELECT COUNT(*) FROM sqlite_master;");  // opens the log, so the checkpoint sees it
    ASSERT_EQ(sqlite3_wal_checkpoint_v2(reader, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr), SQLITE_OK);
    ASSERT_EQ(std::filesystem::file_size(options.data_dir / "app.db-wal"), 0u);
    exec_sql(reader, "BEGIN; SELECT COUNT(*) FROM app_user;");
    disk.fill();
    const json d = admin.get("/api/diagnostics").json();
    std::cout << "tmpfs full: data_dir_free_bytes=" << d["data_dir_free_bytes"] << "\n";
    EXPECT_LT(d["data_dir_free_bytes"].get<int64_t>(), 1 << 20);
    expect_refusals(*server, admin, "tmpfs", true);
    exec_sql(reader, "COMMIT;");
    sqlite3_close(reader);
    disk.unfill();
    expect_recovery(*server, admin);
    server.reset();
}

} // namespace
} // namespace mirvel::test
