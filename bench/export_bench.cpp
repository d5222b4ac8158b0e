// The audit export downloaded over HTTP from the real server on loopback:
// time to the first byte, rows per second over the whole download and how
// much the process's resident memory grew meanwhile (sampled every 5 ms), as
// CSV and as XLSX. The sqlite3 shell writing the same rows as CSV is the
// reference when it is installed.
//
//   export_bench [--rows 1500000] [--dir D] [--keep]
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "app/routes.h"
#include "app/services.h"
#include "core/db.h"
#include "core/ids.h"
#include "core/log.h"
#include "core/migrations.h"
#include "http/roles.h"
#include "server/http_server.h"

using namespace mirvel;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

namespace {

// main sets this for user 1 and then posts it to /api/login as admin, so the run depends on user 1
// being that account.
constexpr const char* kPassword = "bench-password-1";

struct Options {
    int64_t rows = 1'500'000;
    std::filesystem::path dir;
    bool keep = false;
};

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// VmRSS of this process in KiB.
int64_t rss_kib() {
    // Server and client share this process, so the figure covers both. The text after the six
    // characters of "VmRSS:" is blanks, a number and a unit: atoll skips the blanks and stops at
    // the unit. Without such a line the result is 0.
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::atoll(line.c_str() + 6);
    }
    return 0;
}

// Audit rows much like the ones postings and master-data edits leave.
void fill(Db& db, int64_t rows) {
    static const char* actions[] = {"approve", "create", "update", "delete", "reverse", "login"};
    static const char* entities[] = {"document", "customer", "item", "settlement", "user", "supplier"};
    // The fixed seed gives the same sequence of draws on each run, so runs with equal --rows
    // export the same generated rows.
    std::mt19937_64 rng(7);
    for (int64_t done = 0; done < rows;) {
        // No db.write call inserts more than 100,000 rows: 250,000 rows go in as 100,000, 100,000
        // and 50,000.
        const int64_t chunk = std::min<int64_t>(100'000, rows - done);
        db.write([&](sqlite3* c) {
            auto a = Db::cached(c, "INSERT INTO audit_log (at, actor, action, entity, entity_id, entity_no, detail, "
                                   "client_ip, request_id) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?);");
            for (int64_t i = 0; i < chunk; ++i) {
                // n is the row's number over all chunks, so the document numbers and request ids
                // built from it do not repeat from one chunk to the next.
                const int64_t n = done + i;
                char at[32];
                // The day stays within 1 to 28, which is valid in each month. Row 1,234,567 gets
                // month 1 + 6, day 1 + 176 % 28 = 9, hour 4115 % 24 = 11, minute 246913 % 60 = 13
                // and second 7: "2025-07-09 11:13:07". The times do not rise steadily with n.
                std::snprintf(at, sizeof at, "2025-%02d-%02d %02d:%02d:%02d", static_cast<int>(1 + n / 200000 % 12),
                              static_cast<int>(1 + n / 7000 % 28), static_cast<int>(n / 300 % 24),
                              static_cast<int>(n / 5 % 60), static_cast<int>(n % 60));
                // One draw indexes both arrays, so an action always goes with the same entity,
                // such as approve with document. The 6 must match the length of both.
                const size_t k = rng() % 6;
                a->bind(1, at).bind(2, n % 7 == 0 ? "仓管员" : "admin").bind(3, actions[k]).bind(4, entities[k]);
                a->bind(5, static_cast<int64_t>(1 + rng() % 200000));
                a->bind(6, "XS" + std::to_string(20250000 + n % 9000));
                a->bind(7, json{{"doc_no", "XS-2025-" + std::to_string(n)}, {"total_cents", static_cast<int64_t>(rng() % 1000000)}, {"note", "备注"}}.dump());
                a->bind(8, "192.168.1." + std::to_string(n % 250));
                a->bind(9, "req-" + std::to_string(n));
                a->run();
                // SQLite refuses new bindings on a statement that has been stepped and not reset,
                // and the next row binds this same statement.
                sqlite3_reset(a->handle());
            }
        });
        done += chunk;
        std::fprintf(stderr, "\r  audit rows: %lld   ", static_cast<long long>(done));
    }
    std::fprintf(stderr, "\n");
}

struct Download {
    double first_byte_ms = 0, total_ms = 0;
    int64_t bytes = 0, lines = 0, rss_growth_kib = 0;
    int status = 0;
};

Download download(int port, const httplib::Headers& headers, const std::string& path) {
    Download d;
    // The baseline is read before the sampler and the client exist, and peak starts from it, so
    // the growth is never negative.
    const int64_t base = rss_kib();
    std::atomic<bool> done{false};
    std::atomic<int64_t> peak{base};
    std::thread sampler([&] {
        while (!done.load()) {
            const int64_t now = rss_kib();
            if (now > peak.load()) peak.store(now);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    httplib::Client cli("127.0.0.1", port);
    // This limits each wait for data, not the whole download, which may take longer.
    cli.set_read_timeout(120, 0);
    const auto t0 = Clock::now();
    bool first = true;
    // The receiver counts each piece and lets it go, so the body does not pile up on the client
    // side and inflate the memory figure. The first call marks the first body byte, with
    // connecting and the response head included in its time; an empty body leaves it at 0.
    auto r = cli.Get(path, headers, [&](const char* data, size_t n) {
        if (first) {
            d.first_byte_ms = ms_since(t0);
            first = false;
        }
        d.bytes += static_cast<int64_t>(n);
        d.lines += std::count(data, data + n, '\n');
        return true;
    });
    d.total_ms = ms_since(t0);
    done.store(true);
    // The join comes before peak is read, so the last sample is counted, and before the captured
    // locals go out of scope.
    sampler.join();
    // Status 0 means that the request failed without a usable response.
    d.status = r ? r->status : 0;
    d.rss_growth_kib = peak.load() - base;
    return d;
}

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "missing value after %s\n", a.c_str());
                std::exit(2);
            }
            // Moving i on here makes the loop skip the value instead of reading it as an option.
            return argv[++i];
        };
        if (a == "--rows") {
            o.rows = std::max<int64_t>(1, std::stoll(value()));
        } else if (a == "--dir") {
            o.dir = value();
        } else if (a == "--keep") {
            o.keep = true;
        } else {
            std::fprintf(stderr, "usage: export_bench [--rows N] [--dir D] [--keep]\n");
            std::exit(2);
        }
    }
    // The process id keeps runs started side by side out of each other's directory.
    if (o.dir.empty()) o.dir = std::filesystem::temp_directory_path() / ("mirvel-export-bench-" + std::to_string(::getpid()));
    return o;
}

} // namespace

int main(int argc, char** argv) {
    const Options opt = parse(argc, argv);
    // Whatever a directory named with --dir already holds is deleted here, before the run, even
    // with --keep.
    std::filesystem::remove_all(opt.dir);
    std::filesystem::create_directories(opt.dir);
    init_logging(LogOptions{opt.dir / "logs", LogLevel::WARN});
    {
        // The database, the services and the server live in this inner block, so they are
        // destroyed before logging shuts down and the directory is removed.
        Db db(opt.dir / "app.db", 4);
        migrate(db);
        load_role_permissions(db);
        Services services(db, opt.dir / "backups");
        services.user.set_password(1, kPassword, false);
        std::fprintf(stderr, "writing %lld audit rows...\n", static_cast<long long>(opt.rows));
        fill(db, opt.rows);
        // The rates use the count in the table, not --rows, so audit rows written by the setup are
        // included.
        int64_t rows = 0;
        db.read([&](sqlite3* c) {
            Stmt s(c, "SELECT COUNT(*) FROM audit_log;");
            s.step();
            rows = s.i64(0);
        });

        ServerInfo info;
        info.mode = "server";
        info.db_path = opt.dir / "app.db";
        info.backup_dir = opt.dir / "backups";
        info.listen = "127.0.0.1";
        HttpServer server(services.for_server(), std::move(info), random_hex(32), all_module_routes(services));
        // Port 0 lets the system pick a free port; the number returned is the one both the sign-in
        // and the downloads connect to.
        const int port = server.bind("127.0.0.1", 0);
        server.serve_async();

        httplib::Client login("127.0.0.1", port);
        auto r = login.Post("/api/login", {{"X-API-Version", "1"}},
                            json{{"username", "admin"}, {"password", kPassword}}.dump(), "application/json");
        if (!r || r->status != 200) {
            std::fprintf(stderr, "sign-in failed\n");
            return 1;
        }
        std::string sid;
        for (const auto& [name, value] : r->headers) {
            // For "sid=abc; Path=/" the semicolon is at 7, so 7 - 4 = 3 characters are taken:
            // "abc". Without a semicolon the length is huge and substr takes the rest.
            if (name == "Set-Cookie" && value.rfind("sid=", 0) == 0) sid = value.substr(4, value.find(';') - 4);
        }
        const httplib::Headers headers = {{"X-API-Version", "1"}, {"Cookie", "sid=" + sid}};

        std::printf("audit rows %lld\n", static_cast<long long>(rows));
        std::printf("%-14s %8s %10s %12s %10s %10s %9s\n", "export", "status", "first ms", "total s", "rows/s",
                    "MB", "RSS +MB");
        // Each download measures growth from its own baseline, so the second CSV run starts from
        // the memory the first two left resident.
        for (const char* format : {"csv", "xlsx", "csv"}) {
            const Download d =
                download(port, headers, std::string("/api/audit-logs/export") + (format[0] == 'x' ? "?format=xlsx" : ""));
            // MB is in millions of bytes, while the memory column divides KiB by 1024 and so is in
            // MiB.
            std::printf("%-14s %8d %10.1f %12.2f %10.0f %10.1f %9.1f\n", format, d.status, d.first_byte_ms,
                        d.total_ms / 1000.0, rows / (d.total_ms / 1000.0), d.bytes / 1e6, d.rss_growth_kib / 1024.0);
            // Only CSV has a line per row; newline bytes in a compressed XLSX mean nothing. A
            // failed or cut-off CSV download shows up here too.
            if (format[0] == 'c' && d.lines < rows) {
                std::printf("  (only %lld lines for %lld rows)\n", static_cast<long long>(d.lines),
                            static_cast<long long>(rows));
            }
            std::fflush(stdout);
        }
        // The server stops first, so it does not compete with the shell while that is timed.
        server.stop();

        if (std::system("command -v sqlite3 >/dev/null 2>&1") == 0) {
            const std::string cmd = "sqlite3 -csv '" + (opt.dir / "app.db").string() +
                                    "' 'SELECT at, actor, action, entity, entity_id, client_ip, request_id, detail "
                                    "FROM audit_log ORDER BY id DESC;' > /dev/null";
            const auto t0 = Clock::now();
            const int rc = std::system(cmd.c_str());
            const double ms = ms_since(t0);
            // rc is the raw wait status from system(), not the exit code: on Linux an exit code of
            // 1 prints as 256.
            std::printf("%-14s %8d %10s %12.2f %10.0f\n", "sqlite3 shell", rc, "-", ms / 1000.0, rows / (ms / 1000.0));
        }
    }
    // The logs are inside the directory, so logging ends before it is removed.
    shutdown_logging();
    if (!opt.keep) std::filesystem::remove_all(opt.dir);
    return 0;
}
