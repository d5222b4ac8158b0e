// The first start of a day on a large database: the program is started in
// network mode on a data directory whose database is about --size-mb large
// and has no backup yet, so the daily backup is due. Prints the time from
// starting the process to its first health answer, how long the backup took
// to appear, and the health answers' latencies while it was being copied.
//
//   start_bench [--size-mb 1024] [--exe build/mirvel-inventory] [--dir D] [--keep]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "core/db.h"
#include "core/migrations.h"
#include "support/free_port.h"

using namespace mirvel;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

struct Options {
    int64_t size_mb = 1024;
    fs::path exe;
    fs::path dir;
    bool keep = false;
};

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// Row and done count as success besides OK, so a result from stepping a statement passes too. Any
// other code prints the connection's own message and ends the benchmark with status 1, so callers
// need no error path.
void check(sqlite3* c, int rc, const char* what) {
    if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
        std::fprintf(stderr, "%s: %s\n", what, sqlite3_errmsg(c));
        std::exit(1);
    }
}

// The schema through the program's own migrations, then audit rows of about
// 1 KiB each until the file has the size asked for.
void build_database(const fs::path& db_path, int64_t size_mb) {
    {
        // The inner block destroys this Db before the raw connection below opens the same file.
        Db db(db_path, 1);
        migrate(db);
    }
    sqlite3* c = nullptr;
    check(c, sqlite3_open(db_path.c_str(), &c), "open");
    // Skips the syncs to disk to fill faster. The setting belongs to this connection and is not
    // stored in the file, so the measured program does not inherit it.
    check(c, sqlite3_exec(c, "PRAGMA synchronous=OFF;", nullptr, nullptr, nullptr), "pragma");
    const int64_t target = size_mb * 1024 * 1024;
    while (static_cast<int64_t>(fs::file_size(db_path)) < target) {
        // One pass adds 50000 rows. 480 random bytes become 960 hex characters, so a pass adds at
        // least 48 MB, and the result can overshoot the target by nearly that much: even --size-mb
        // 1 gets a full pass if the migrated file is smaller than 1 MB.
        check(c,
              sqlite3_exec(c,
                           "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 50000) "
                           "INSERT INTO audit_log (at, actor, action, entity, entity_id, entity_no, detail) "
                           "SELECT '2025-06-01 10:00:00', 'admin', 'approve', 'document', i, 'XS' || i, "
                           "hex(randomblob(480)) FROM n;",
                           nullptr, nullptr, nullptr),
              "fill");
        // In WAL mode new rows stay in the side file until a checkpoint. The loop condition
        // measures only the main file, so without this step it could run on past the target.
        check(c, sqlite3_exec(c, "PRAGMA wal_checkpoint(TRUNCATE);", nullptr, nullptr, nullptr), "checkpoint");
        std::fprintf(stderr, "\r  database: %lld MB   ", static_cast<long long>(fs::file_size(db_path) >> 20));
    }
    std::fprintf(stderr, "\n");
    sqlite3_close(c);
}

// Starts the program as a child and returns its pid, which the caller has to stop and reap. HOME
// and XDG_DATA_HOME point below opt.dir, which keeps the user's own files out of the run. If exec
// fails, the child exits with 127 and main's waitpid notices.
pid_t spawn(const Options& opt, int port, const fs::path& data) {
    const fs::path home = opt.dir / "home";
    fs::create_directories(home);
    const std::string port_text = std::to_string(port);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setenv("HOME", home.c_str(), 1);
        ::setenv("XDG_DATA_HOME", (home / "xdg").c_str(), 1);
        for (const char* name : {"MIRVEL_CONFIG", "MIRVEL_LOG_DIR", "MIRVEL_LOG_LEVEL", "MIRVEL_PASSWORD"}) {
            ::unsetenv(name);
        }
        std::freopen("/dev/null", "w", stdout);
        std::freopen((opt.dir / "server.err").c_str(), "w", stderr);
        ::execl(opt.exe.c_str(), opt.exe.c_str(), "--server", "--listen", "127.0.0.1", "--port", port_text.c_str(),
                "--data", data.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    return pid;
}

// A missing directory sets ec and yields an empty range, so the answer is false until the program
// creates it. Only the last extension counts: "a.db" matches, "a.db.tmp" and "a.db-wal" do not.
bool backup_present(const fs::path& dir) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) {
        if (e.path().extension() == ".db") return true;
    }
    return false;
}

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Advances the parser's own index, so the loop skips the value: for "--size-mb 64" at i =
        // 1 it returns argv[2] and the loop goes on at 3.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "missing value after %s\n", a.c_str());
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--size-mb") {
            o.size_mb = std::max<int64_t>(1, std::stoll(value()));
        } else if (a == "--exe") {
            o.exe = value();
        } else if (a == "--dir") {
            o.dir = value();
        } else if (a == "--keep") {
            o.keep = true;
        } else {
            std::fprintf(stderr, "usage: start_bench [--size-mb N] [--exe PATH] [--dir D] [--keep]\n");
            std::exit(2);
        }
    }
    if (o.exe.empty()) o.exe = fs::read_symlink("/proc/self/exe").parent_path() / "mirvel-inventory";
    // The pid keeps runs apart, so reusing a kept database takes an explicit --dir.
    if (o.dir.empty()) o.dir = fs::temp_directory_path() / ("mirvel-start-bench-" + std::to_string(::getpid()));
    return o;
}

} // namespace

int main(int argc, char** argv) {
    const Options opt = parse(argc, argv);
    if (!fs::exists(opt.exe)) {
        std::fprintf(stderr, "program not found: %s (use --exe)\n", opt.exe.c_str());
        return 2;
    }
    const fs::path data = opt.dir / "data";
    // --keep both preserves the directory at the end and reuses a database found there; --size-mb
    // then has no effect.
    const bool reuse = opt.keep && fs::exists(data / "app.db");
    if (!reuse) {
        fs::remove_all(opt.dir);
        fs::create_directories(data);
        std::fprintf(stderr, "building a %lld MB database...\n", static_cast<long long>(opt.size_mb));
        build_database(data / "app.db", opt.size_mb);
    }
    // A reused directory may hold the last run's backup, which would end the second loop below at
    // once.
    fs::remove_all(data / "backups");
    // Drop the file from the page cache as far as this user can, so the
    // start reads it like the first start of a day would.
    std::system(("dd if=/dev/null of='" + (data / "app.db").string() + "' oflag=nocache conv=notrunc,fdatasync 2>/dev/null").c_str());

    const int port = bench::free_port();
    // Taken before the fork, so process creation and exec are part of the measured start.
    const auto t0 = Clock::now();
    const pid_t pid = spawn(opt, port, data);
    httplib::Client cli("127.0.0.1", port);
    cli.set_connection_timeout(0, 200000);
    cli.set_read_timeout(30, 0);
    double first_health = -1;
    while (ms_since(t0) < 120000) {
        auto r = cli.Get("/api/health", {{"X-API-Version", "1"}});
        if (r && r->status == 200) {
            first_health = ms_since(t0);
            break;
        }
        int status = 0;
        // WNOHANG returns 0 while the child runs. Returning early leaves the directory in place so
        // that server.err can be read.
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            std::fprintf(stderr, "the program exited; see %s\n", (opt.dir / "server.err").c_str());
            return 1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // Health answers while the backup is copied.
    std::vector<double> ms;
    double backup_ms = -1;
    while (ms_since(t0) < 600000) {
        // Checked before each request, so a backup that is already there leaves ms empty. The time
        // found is coarse by one request plus the 20 ms pause.
        if (backup_present(data / "backups")) {
            backup_ms = ms_since(t0);
            break;
        }
        const auto h0 = Clock::now();
        auto r = cli.Get("/api/health", {{"X-API-Version", "1"}});
        if (r && r->status == 200) ms.push_back(ms_since(h0));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(pid, SIGTERM);
    // Waits for the exit, so the program no longer uses the files when they are measured and
    // removed.
    int status = 0;
    ::waitpid(pid, &status, 0);

    std::sort(ms.begin(), ms.end());
    std::printf("database %lld MB\n", static_cast<long long>(fs::file_size(data / "app.db") >> 20));
    std::printf("first health answer      %10.1f ms after start\n", first_health);
    std::printf("daily backup present     %10.1f ms after start\n", backup_ms);
    if (!ms.empty()) {
        // The list is sorted: of 4 answers p50 is the third, and the last is the maximum.
        std::printf("health during the copy   %zu answers, p50 %.2f ms, max %.2f ms\n", ms.size(), ms[ms.size() / 2],
                    ms.back());
    }
    if (!opt.keep) fs::remove_all(opt.dir);
    // Only a missing health answer fails the run; a backup that never appeared just prints as
    // -1.0.
    return first_health < 0 ? 1 : 0;
}
