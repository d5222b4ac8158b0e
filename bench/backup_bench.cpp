// The backup an import takes first, on a large database, while postings go
// on. A copy of a generated data directory (trade_gen; about 2 M ledger rows
// make 1 GB) is served on loopback; one client posts purchase receipts over
// HTTP without a pause all along. Measured: `cp` of the database file with
// its fsync (the reference), the backup's copy (with its fsync) and its
// verification apart, then an item import of --rows rows in process, its
// phases apart; and for each step the postings that ran during it.
//
//   backup_bench --from D [--rows 5000] [--dir W] [--keep]
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/services.h"
#include "backup/backup.h"
#include "core/db.h"
#include "core/log.h"
#include "core/migrations.h"
#include "core/table_stream.h"
#include "importexport/master_import.h"
#include "http/roles.h"
#include "support/http_client.h"

using namespace mirvel;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

constexpr const char* kPassword = "bench-password-1";

struct Options {
    fs::path from;
    int64_t rows = 5000;
    fs::path dir;
    bool keep = false;
};

// An unknown argument, or an option whose value is missing, clears from and ends the loop, so it
// takes the same exit as a missing database: usage text and status 2. With --rows as the last
// argument, has_value is false and the chain falls through to that branch.
Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool has_value = i + 1 < argc;
        if (a == "--from" && has_value) {
            o.from = argv[++i];
        } else if (a == "--rows" && has_value) {
            o.rows = std::stoll(argv[++i]);
        } else if (a == "--dir" && has_value) {
            o.dir = argv[++i];
        } else if (a == "--keep") {
            o.keep = true;
        } else {
            o.from.clear();
            break;
        }
    }
    if (o.from.empty() || !fs::exists(o.from / "app.db")) {
        std::fprintf(stderr, "usage: backup_bench --from DATA_DIR [--rows 5000] [--dir W] [--keep]\n");
        std::exit(2);
    }
    // The process id keeps two runs without --dir out of each other's directory.
    if (o.dir.empty()) o.dir = fs::temp_directory_path() / ("mirvel-backup-bench-" + std::to_string(::getpid()));
    return o;
}

double ms_between(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

void sync_file(const fs::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

// One client posting ten-line purchase receipts over HTTP, one after the
// other, keeping when each began and how long it took.
class Poster {
public:
    // Signing in happens in the initialiser list, before the thread starts, so run() finds a ready
    // session. The thread is started in the body, when the mutex and the vector it uses are
    // already constructed.
    Poster(int port, int items) : items_(items), session_(bench::sign_in(port, "admin", kPassword)) {
        thread_ = std::thread([this] { run(); });
    }
    ~Poster() { stop(); }
    // Waits for the request in progress to finish. A second call finds the thread no longer
    // joinable and returns, which lets main stop the poster and the destructor call this again.
    void stop() {
        if (!thread_.joinable()) return;
        stop_.store(true);
        thread_.join();
    }

    struct Span {
        int64_t count = 0, over_50ms = 0, failed = 0;
        double p50 = 0, max = 0;
    };
    // The postings that began within [from, to).
    Span during(Clock::time_point from, Clock::time_point to) {
        std::lock_guard<std::mutex> lock(mutex_);
        Span s;
        std::vector<double> ms;
        for (const Posting& p : done_) {
            if (p.began < from || p.began >= to) continue;
            if (!p.ok) {
                ++s.failed;
                continue;
            }
            ms.push_back(p.ms);
        }
        // Without a successful posting there is no element to take p50 or max from; the span goes
        // back with zeros and its failed count.
        if (ms.empty()) return s;
        std::sort(ms.begin(), ms.end());
        s.count = static_cast<int64_t>(ms.size());
        s.p50 = ms[ms.size() / 2];
        s.max = ms.back();
        s.over_50ms = std::count_if(ms.begin(), ms.end(), [](double v) { return v > 50; });
        return s;
    }

private:
    struct Posting {
        Clock::time_point began;
        double ms;
        bool ok;
    };

    void run() {
        // A fixed seed draws the same items and prices in each run on the same database.
        std::mt19937_64 rng(11);
        for (int64_t n = 0; !stop_.load(); ++n) {
            nlohmann::json lines = nlohmann::json::array();
            for (int k = 0; k < 10; ++k) {
                // Ids are drawn from 1 to items_, so the item table is expected to number its rows
                // from 1 without gaps. items_ must be at least 1, or the modulo divides by zero.
                lines.push_back({{"item_id", 1 + static_cast<int64_t>(rng() % static_cast<uint64_t>(items_))},
                                 {"qty", "5"},
                                 {"price_cents", 1000 + static_cast<int64_t>(rng() % 500)}});
            }
            const std::string body = nlohmann::json{{"doc_type", "PUR_IN"},
                                                    {"warehouse_id", 1},
                                                    {"doc_date", "2025-12-31"},
                                                    {"partner_id", 1},
                                                    {"request_id", "backup-bench-" + std::to_string(::getpid()) +
                                                                       "-" + std::to_string(n)},
                                                    {"lines", lines}}
                                         .dump();
            // The body is built before the clock starts and the result is stored after it stops,
            // so neither the JSON nor a wait for the mutex counts as posting time.
            const auto began = Clock::now();
            const auto r = session_.http->Post("/api/documents", session_.headers, body, "application/json");
            const double ms = ms_between(began, Clock::now());
            // A null result means that no response arrived and is reported as status 0. The first
            // failure is printed and later ones are just counted, so a broken run does not flood
            // stderr.
            if (!r || r->status != 200) {
                if (failures_++ == 0) {
                    std::fprintf(stderr, "posting failed: %d %s\n", r ? r->status : 0, r ? r->body.c_str() : "");
                }
            }
            std::lock_guard<std::mutex> lock(mutex_);
            done_.push_back({began, ms, r && r->status == 200});
        }
    }

    int items_;
    bench::SignedIn session_;
    std::atomic<bool> stop_{false};
    int failures_ = 0;
    std::mutex mutex_;
    std::vector<Posting> done_;
    std::thread thread_;
};

void print_span(const char* step, double ms, const Poster::Span& s) {
    std::printf("  %-34s %9.0f ms   postings %5lld  p50 %6.1f ms  max %6.1f ms  >50 ms %lld%s\n", step, ms,
                static_cast<long long>(s.count), s.p50, s.max, static_cast<long long>(s.over_50ms),
                s.failed > 0 ? (" (failed " + std::to_string(s.failed) + ")").c_str() : "");
}

// Builds the workbook in memory, because the import takes its bytes. The row number makes code and
// barcode unique: row 42 gets BK00000042 and 6800000000042, which is 68 and eleven digits.
std::string item_sheet(int64_t rows) {
    std::string bytes;
    TableStream out(TableFormat::xlsx, "商品", [&bytes](std::string_view b) {
        bytes.append(b);
        return true;
    });
    using C = TableCell;
    out.header_row({C::plain("商品编码"), C::plain("商品名称"), C::plain("计量单位"), C::plain("条码"),
                    C::plain("税率%")});
    for (int64_t i = 0; i < rows; ++i) {
        char code[32], barcode[32];
        std::snprintf(code, sizeof code, "BK%08lld", static_cast<long long>(i));
        std::snprintf(barcode, sizeof barcode, "68%011lld", static_cast<long long>(i));
        out.row({C::code(code), C::text(std::string("备份测试商品 ") + code), C::text("件"), C::code(barcode),
                 C::plain("13")});
    }
    // The stream must be finished before bytes is returned, since an xlsx file is a zip archive
    // and its directory comes last.
    out.finish();
    return bytes;
}

} // namespace

int main(int argc, char** argv) {
    // Line buffering shows each step as it ends, even when the output goes to a pipe or a file.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const Options o = parse(argc, argv);
    // Whatever the working directory holds is deleted here, so --dir must name a directory that
    // can be lost and must not contain the --from data.
    fs::remove_all(o.dir);
    fs::create_directories(o.dir);
    init_logging(LogOptions{o.dir / "logs", LogLevel::WARN});
    const fs::path db_path = o.dir / "app.db";
    // The database file is copied alone. Changes still in a WAL beside the source would not come
    // along, so the source should have been closed or checkpointed before.
    fs::copy_file(o.from / "app.db", db_path);
    const double mib = static_cast<double>(fs::file_size(db_path)) / (1 << 20);

    // The reference: cp of the same file (now in the page cache) and its fsync.
    const fs::path plain_copy = o.dir / "cp.db";
    auto t = Clock::now();
    if (std::system(("cp '" + db_path.string() + "' '" + plain_copy.string() + "'").c_str()) != 0) return 1;
    const double cp_ms = ms_between(t, Clock::now());
    t = Clock::now();
    sync_file(plain_copy);
    const double cp_sync_ms = ms_between(t, Clock::now());
    fs::remove(plain_copy);
    {
        // The inner block closes everything before logging ends and the directory is removed.
        // Destruction runs backwards: the poster stops before its server goes, and the database
        // closes last.
        Db db(db_path, 4);
        migrate(db);
        load_role_permissions(db);
        Services services(db, o.dir / "backups");
        // The copied database brings its own password for user 1; this one must be set before
        // Poster signs in with it.
        services.user.set_password(1, kPassword, false);
        int items = 0;
        db.read([&](sqlite3* c) {
            Stmt s(c, "SELECT COUNT(*) FROM item;");
            if (s.step()) items = static_cast<int>(s.i64(0));
        });
        bench::LoopbackServer server(services, o.dir);
        Poster poster(server.port(), std::max(1, items));
        std::printf("database %.0f MiB; cp %.0f ms + fsync %.0f ms = %.0f ms\n", mib, cp_ms, cp_sync_ms,
                    cp_ms + cp_sync_ms);
        std::this_thread::sleep_for(std::chrono::seconds(2));
        auto from = Clock::now();
        print_span("postings alone (2 s)", ms_between(from - std::chrono::seconds(2), from),
                   poster.during(from - std::chrono::seconds(2), from));

        from = Clock::now();
        const BackupResult b = backup_database(db, o.dir / "backups", "pre-import-item");
        // The end of the copy is worked out from the reported time: 1234.5 ms become 1,234,500
        // microseconds after from. As during() includes its start and excludes its end, a posting
        // that begins exactly at copied counts for the verification alone.
        const auto copied = from + std::chrono::microseconds(static_cast<int64_t>(b.copy_ms * 1000));
        print_span("backup copy with fsync", b.copy_ms, poster.during(from, copied));
        print_span("backup verification", b.verify_ms, poster.during(copied, Clock::now()));
        std::printf("  copy / (cp + fsync) = %.2f\n", b.copy_ms / (cp_ms + cp_sync_ms));

        const std::string sheet = item_sheet(o.rows);
        ImportLimits limits;
        // The limits are set to the size of this very sheet, so a large --rows does not run into
        // the import's defaults.
        limits.max_bytes = sheet.size();
        limits.max_rows = static_cast<size_t>(o.rows);
        ImportTimings timings;
        from = Clock::now();
        const ImportReport report =
            import_master(db, MasterKind::item, sheet, "bench.xlsx", o.dir / "backups", limits, &timings);
        const auto imported = Clock::now();
        // Each row has to arrive as a new item. A source database that already holds these BK
        // codes therefore does not give a valid measurement.
        if (!report.errors.empty() || report.inserted != o.rows) {
            std::fprintf(stderr, "import failed: %zu problems, %d inserted\n", report.errors.size(), report.inserted);
            return 1;
        }
        print_span(("import of " + std::to_string(o.rows) + " items").c_str(), ms_between(from, imported),
                   poster.during(from, imported));
        std::printf("  import phases: read %.0f ms, check %.0f ms, backup %.0f ms, write %.0f ms; without the "
                    "backup %.0f ms\n",
                    timings.read_ms, timings.check_ms, timings.backup_ms, timings.write_ms,
                    timings.read_ms + timings.check_ms + timings.write_ms);
        poster.stop();
    }
    shutdown_logging();
    if (!o.keep) fs::remove_all(o.dir);
    return 0;
}
