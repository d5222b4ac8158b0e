// Speed and memory of the item import. Writes an item sheet (code, name,
// unit, category path, barcode, tax) as XLSX and imports it in process with
// the limits raised to the sheet's size, into an empty database and into one
// holding many items with barcodes: rows per second of reading, checking and
// writing, the backup's time apart, and the peak resident memory the import
// added. Beside it, raw SQLite doing the writer's statements for the same
// rows (prepared once, one transaction): the ceiling. Then files of 5,000
// rows uploaded one after another over HTTP to the real server.
//
// First, at a shop's size, side by side in one run and held to their
// targets: a sheet of 5,000 new items (--shop-rows) into an empty shop and
// into one of 25,000 items (--shop), 5,000 of those items updated (new
// names and categories, as an edited export brings them; then again with new
// barcodes as well, shown beside), the time the write transaction held the
// writer, and one item created over HTTP beside 300 items (--small-shop) and
// beside 25,000 (median of --creates); each figure the median of --shop-runs
// runs.
//
//   import_bench [--sizes 5000,100000] [--existing 100000] [--http-files 20] [--http-rows 5000]
//                [--shop 25000] [--shop-rows 5000] [--small-shop 300] [--creates 200] [--shop-runs 5] [--shop-only]
//                [--dir D] [--keep]
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/routes.h"
#include "app/services.h"
#include "core/db.h"
#include "core/ids.h"
#include "core/log.h"
#include "core/migrations.h"
#include "core/table_stream.h"
#include "http/roles.h"
#include "importexport/master_import.h"
#include "masterdata/item_categories.h"
#include "server/http_server.h"
#include "server/users.h"

using namespace mirvel;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

// Each of the 20 gets a top category and one child, and sheet rows go round them: row 25 falls
// into path 5.
constexpr int kCategories = 20;

// Defaults of the command line. An empty `dir` tells parse() to make up a directory of its own.
struct Options {
    std::vector<int64_t> sizes{5000, 100000};
    int64_t existing = 100000;
    int http_files = 20;
    int64_t http_rows = 5000;
    int64_t shop = 25000;
    int64_t shop_rows = 5000;
    int64_t small_shop = 300;
    int creates = 200;
    int shop_runs = 5;
    bool shop_only = false;
    fs::path dir;
    bool keep = false;
};

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Takes the argument after the option and moves `i` on by reference, so the loop doesn't
        // read the value as an option of its own. An option at the end of the line without a value
        // exits with 2.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "missing value for %s\n", a.c_str());
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--sizes") {
            // The given list replaces the default sizes and isn't added to them: "--sizes
            // 1000,20000" runs just those two.
            o.sizes.clear();
            std::stringstream list(value());
            std::string n;
            while (std::getline(list, n, ',')) o.sizes.push_back(std::stoll(n));
        } else if (a == "--existing") {
            o.existing = std::stoll(value());
        } else if (a == "--http-files") {
            o.http_files = std::stoi(value());
        } else if (a == "--http-rows") {
            o.http_rows = std::stoll(value());
        } else if (a == "--shop") {
            o.shop = std::stoll(value());
        } else if (a == "--shop-rows") {
            o.shop_rows = std::stoll(value());
        } else if (a == "--small-shop") {
            o.small_shop = std::stoll(value());
        } else if (a == "--creates") {
            o.creates = std::stoi(value());
        } else if (a == "--shop-runs") {
            // At least one run, since the medians in run_shop index into the collected figures and
            // need one to pick.
            o.shop_runs = std::max(1, std::stoi(value()));
        } else if (a == "--shop-only") {
            o.shop_only = true;
        } else if (a == "--dir") {
            o.dir = value();
        } else if (a == "--keep") {
            o.keep = true;
        } else {
            std::fprintf(stderr,
                         "usage: import_bench [--sizes 5000,100000] [--existing N] [--http-files N] "
                         "[--http-rows N] [--shop N] [--shop-rows N] [--small-shop N] [--creates N] [--shop-runs N] [--shop-only] "
                         "[--dir D] [--keep]\n");
            std::exit(2);
        }
    }
    // The process id keeps two benches started at once out of each other's databases, which
    // matters because fresh_database deletes what it finds in its directory.
    if (o.dir.empty()) o.dir = fs::temp_directory_path() / ("mirvel-import-bench-" + std::to_string(::getpid()));
    return o;
}

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Resident memory in KiB from /proc/self/status ("VmRSS" now, "VmHWM" peak).
int64_t status_kib(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        // The field must open the line. The rest after the colon is padding, a number and "kB";
        // stoll skips the padding and stops at the unit, so "VmRSS:   20480 kB" gives 20480.
        if (line.rfind(field, 0) == 0) return std::stoll(line.substr(line.find(':') + 1));
    }
    // Without the file or the field the figure is 0, and the bench goes on.
    return 0;
}

// From here on VmHWM is the peak of what follows.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Pads the number to eight digits: "E" and 42 give "E00000042". The same prefix and number give
// the same code again, which is how a later sheet addresses items written earlier.
std::string code_of(const char* prefix, int64_t i) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%s%08lld", prefix, static_cast<long long>(i));
    return buf;
}

// Thirteen digits while the series has at most two and the number at most nine: series 2, number 7
// gives "6902000000007". The series keeps groups of items from sharing barcodes: 1 is the items
// already there, 2 the new rows, 3 the changed barcodes, 7 the single creates, 9 the warm-up, and
// 10 upwards the uploaded files.
std::string barcode_of(int64_t series, int64_t i) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "69%02lld%09lld", static_cast<long long>(series), static_cast<long long>(i));
    return buf;
}

// Creates each top category before its child, because the child needs the parent's id, and returns
// the paths as the sheet spells them, such as "类目3/子类3". The order of the returned list decides
// which row gets which category.
std::vector<std::string> make_categories(Db& db) {
    ItemCategoryService categories(db);
    std::vector<std::string> paths;
    for (int c = 0; c < kCategories; ++c) {
        const ItemCategoryRow top = categories.create(0, "类目" + std::to_string(c), 0, true);
        categories.create(top.id, "子类" + std::to_string(c), 0, true);
        paths.push_back("类目" + std::to_string(c) + "/子类" + std::to_string(c));
    }
    return paths;
}

// `count` items with one barcode each, written straight into the tables.
void add_existing_items(Db& db, int64_t count) {
    // One write call for all items, so filling a large shop doesn't pay for a transaction per
    // item.
    db.write([&](sqlite3* conn) {
        Stmt item(conn,
                  "INSERT INTO item (id, code, name, spec, barcode, unit, unit_id, category_id, tax_rate_bp, status, "
                  "is_deleted, created_at, created_by, updated_at, updated_by) VALUES (?, ?, ?, '', ?, '件', 1, 0, "
                  "1300, 1, 0, 'now', 'bench', 'now', 'bench');");
        // The barcode is stored twice, in the item's own column and as a primary row in
        // item_barcode. Both must agree, or the import would be measured against data the
        // application doesn't produce.
        Stmt barcode(conn,
                     "INSERT INTO item_barcode (id, item_id, barcode, is_primary, created_at) VALUES (?, ?, ?, 1, "
                     "'now');");
        for (int64_t i = 0; i < count; ++i) {
            const int64_t id = next_id();
            const std::string code = code_of("E", i);
            const std::string bc = barcode_of(1, i);
            // SQLite refuses new bindings on a statement that has been stepped and not reset. Old
            // bindings needn't be cleared here, as each parameter is bound again for each item.
            sqlite3_reset(item.handle());
            item.bind(1, id).bind(2, code).bind(3, "已有商品 " + code).bind(4, bc).run();
            sqlite3_reset(barcode.handle());
            barcode.bind(1, next_id()).bind(2, id).bind(3, bc).run();
        }
    });
}

// The item sheet: `rows` items coded `prefix` and a number (new ones, or
// with prefix "E" those add_existing_items wrote: under new names, in a
// category, and with new barcodes unless `series` is theirs, 1), named
// `name` and the code, as XLSX.
std::string item_sheet(int64_t rows, const std::vector<std::string>& paths, const char* prefix, int64_t series,
                       const std::string& name_prefix = "新商品 ") {
    std::string bytes;
    // The stream hands over its output in pieces and the callback collects them in `bytes`, so the
    // finished sheet lies in memory and no disk is involved in the timings that follow.
    TableStream out(TableFormat::xlsx, "商品", [&bytes](std::string_view b) {
        bytes.append(b);
        return true;
    });
    using C = TableCell;
    out.header_row({C::plain("商品编码"), C::plain("商品名称"), C::plain("计量单位"), C::plain("分类路径"),
                    C::plain("条码"), C::plain("税率%")});
    for (int64_t i = 0; i < rows; ++i) {
        const std::string code = code_of(prefix, i);
        const std::string name = name_prefix + code;
        const std::string bc = barcode_of(series, i);
        // The modulo spreads rows evenly over the categories and needs `paths` to hold at least
        // one. The tax column is in percent: 13 here is the 1300 in tax_rate_bp that
        // add_existing_items writes.
        out.row({C::code(code), C::text(name), C::text("件"), C::text(paths[static_cast<size_t>(i) % paths.size()]),
                 C::code(bc), C::plain("13")});
    }
    // Must come before `bytes` is returned: an XLSX is a ZIP archive, whose directory is written
    // last, and without it the sheet can't be opened.
    out.finish();
    return bytes;
}

// Owns the open database beside the directory it lives in. The pointer lets callers close the
// database with reset() before they delete the directory, and lets the struct be returned without
// the Db itself changing its address.
struct Database {
    fs::path dir;
    std::unique_ptr<Db> db;
    std::vector<std::string> paths;
};

// Starts from nothing: whatever the directory held is deleted, so no database in it may still be
// open. The schema has to be there before the categories, and the items are added last. They get
// category 0, so a sheet that updates them really changes their category.
Database fresh_database(const fs::path& dir, int64_t existing) {
    fs::remove_all(dir);
    fs::create_directories(dir);
    Database d;
    d.dir = dir;
    d.db = std::make_unique<Db>(dir / "app.db", 4);
    migrate(*d.db);
    d.paths = make_categories(*d.db);
    if (existing > 0) add_existing_items(*d.db, existing);
    return d;
}

// The writer's statements for `rows` new items, prepared once, in one
// transaction: what the import's write phase cannot beat.
double raw_rows_per_second(Db& db, int64_t rows, const char* prefix, int64_t series) {
    // The clock starts before the statements are prepared and is read after db.write returns, so
    // preparing them and whatever the write does around the callback count too.
    const auto start = Clock::now();
    db.write([&](sqlite3* conn) {
        Stmt exists(conn, "SELECT code FROM item WHERE id = ?;");
        // The lookups leave out the item's own id. The row is already inserted when they run, and
        // would otherwise find itself as the holder of its barcode.
        Stmt listed(conn,
                    "SELECT COALESCE(i.code, '') FROM item_barcode b LEFT JOIN item i ON i.id = b.item_id WHERE "
                    "b.barcode = ? AND b.item_id <> ? LIMIT 1;");
        Stmt held(conn, "SELECT code FROM item WHERE barcode = ? AND barcode <> '' AND id <> ? LIMIT 1;");
        Stmt item(conn,
                  "INSERT INTO item (id, code, name, spec, barcode, unit, unit_id, category_id, tax_rate_bp, status, "
                  "is_deleted, created_at, created_by, updated_at, updated_by) VALUES (?, ?, ?, '', ?, '件', 1, ?, "
                  "1300, 1, 0, ?, 'bench', ?, 'bench');");
        Stmt clear(conn, "DELETE FROM item_barcode WHERE item_id = ?;");
        Stmt barcode(conn,
                     "INSERT INTO item_barcode (id, item_id, barcode, is_primary, created_at) VALUES (?, ?, ?, 1, ?);");
        Stmt primary(conn, "UPDATE item SET barcode = ? WHERE id = ?;");
        // The lookups may stop on a row and stay active, so each statement is reset before it is
        // bound again. Clearing the bindings makes a forgotten parameter NULL and not the value of
        // the row before.
        const auto again = [](Stmt& s) {
            sqlite3_reset(s.handle());
            sqlite3_clear_bindings(s.handle());
        };
        const std::string now = now_text();
        for (int64_t i = 0; i < rows; ++i) {
            const int64_t id = next_id();
            const std::string code = code_of(prefix, i);
            const std::string bc = barcode_of(series, i);
            again(item);
            item.bind(1, id).bind(2, code).bind(3, "新商品 " + code).bind(4, bc).bind(5, int64_t{1}).bind(6, now).bind(7, now);
            item.run();
            again(exists);
            exists.bind(1, id);
            exists.step();
            again(listed);
            listed.bind(1, bc).bind(2, id);
            listed.step();
            again(held);
            held.bind(1, bc).bind(2, id);
            held.step();
            again(clear);
            clear.bind(1, id).run();
            again(barcode);
            barcode.bind(1, next_id()).bind(2, id).bind(3, bc).bind(4, now).run();
            again(primary);
            primary.bind(1, bc).bind(2, id).run();
        }
    });
    return static_cast<double>(rows) / seconds_since(start);
}

// Prints one line of the table. The import and the raw writer each get a fresh database with the
// same number of existing items, so the two rates compare like with like.
void run_in_process(const Options& o, int64_t rows, int64_t existing) {
    Database d = fresh_database(o.dir / ("run-" + std::to_string(rows) + "-" + std::to_string(existing)), existing);
    const auto made = Clock::now();
    // Prefix "N" and series 2 don't meet the "E" codes and series 1 of the existing items, so each
    // row is an insert.
    const std::string sheet = item_sheet(rows, d.paths, "N", 2);
    const double write_sheet_s = seconds_since(made);

    ImportLimits limits;
    // Limits set to exactly this sheet, so that they neither refuse it nor leave room beyond it.
    limits.max_bytes = sheet.size();
    limits.max_rows = static_cast<size_t>(rows);
    ImportTimings t;
    // Read once the sheet is in memory, so its bytes aren't counted as the import's. The peak is
    // then reset, or building the sheet could leave a higher mark than the import reaches.
    const int64_t rss_before = status_kib("VmRSS:");
    reset_peak();
    const ImportReport report =
        import_master(*d.db, MasterKind::item, sheet, "bench.xlsx", d.dir / "backups", limits, &t);
    // Taken before the raw database is opened, which would otherwise add to the peak.
    const int64_t peak = status_kib("VmHWM:");
    // A rate over fewer rows than asked for would mean nothing, so one reported problem or one row
    // not inserted ends the process with 1. main sees that status and stops as well.
    if (!report.errors.empty() || report.inserted != rows) {
        std::fprintf(stderr, "import failed: %zu problems, %d inserted\n", report.errors.size(), report.inserted);
        std::exit(1);
    }
    const double read_s = t.read_ms / 1000;
    const double check_s = t.check_ms / 1000;
    const double write_s = t.write_ms / 1000;
    // The backup's time is left out of the total and has a column of its own.
    const double total_s = read_s + check_s + write_s;

    // A second database, because the first one already holds these codes and barcodes.
    Database raw = fresh_database(o.dir / ("raw-" + std::to_string(rows) + "-" + std::to_string(existing)), existing);
    const double raw_rate = raw_rows_per_second(*raw.db, rows, "N", 2);
    const double write_rate = rows / write_s;

    // The percentage sets the import's write phase against the raw writer: 60,000 rows/s against
    // 100,000 prints 60 %. Memory is read in KiB, hence the division by 1024 for MiB.
    std::printf("%9lld | %9lld | %6.2f MB | %8.0f | %8.0f | %8.0f | %8.0f | %8.0f | %5.0f %% | %7.2f s | %7.1f MiB\n",
                static_cast<long long>(rows), static_cast<long long>(existing), sheet.size() / 1e6, rows / read_s,
                rows / check_s, write_rate, rows / total_s, raw_rate, 100 * write_rate / raw_rate, t.backup_ms / 1000,
                (peak - rss_before) / 1024.0);
    std::fflush(stdout);
    // Goes to stderr, so that stdout holds just the table.
    std::fprintf(stderr, "  (sheet of %lld rows written in %.2f s)\n", static_cast<long long>(rows), write_sheet_s);
    // Both databases are closed before their directories are deleted.
    d.db.reset();
    raw.db.reset();
    if (!o.keep) {
        fs::remove_all(d.dir);
        fs::remove_all(raw.dir);
    }
}

// The real server on loopback over a database, with a client signed in as
// the administrator.
struct Served {
    // The order of these members matters: they are built from top to bottom, the server from the
    // services and the client from the port the server bound. They are destroyed the other way
    // round.
    Services services;
    HttpServer server;
    httplib::Client client;
    // Sent with each request, the sign-in included. The constructor adds the session cookie and
    // the CSRF token once it has them.
    httplib::Headers headers{{"X-API-Version", "1"}};

    static ServerInfo info_for(const Database& d) {
        ServerInfo info;
        info.mode = "server";
        info.db_path = d.dir / "app.db";
        info.backup_dir = d.dir / "backups";
        return info;
    }

    // Loads the role permissions and hands back the same database, so that this can happen inside
    // the initialiser list, before the services are built.
    static Db& with_roles(Db& db) {
        load_role_permissions(db);
        return db;
    }

    // Binds to port 0, which lets the system pick a free port, and gives that port to the client.
    // The password is set before the server starts to serve, then the client signs in. The
    // services work on the database of `d`, so a Served has to be gone before that database is
    // closed.
    explicit Served(Database& d)
        : services(with_roles(*d.db), d.dir / "backups"),
          server(services.for_server(), info_for(d), random_hex(32), all_module_routes(services)),
          client("127.0.0.1", server.bind("127.0.0.1", 0)) {
        services.user.set_password(kBuiltinAdminId, "bench-password-1", false);
        server.serve_async();
        // Ten minutes each way, so that a long import isn't cut off by the client's own timeout.
        client.set_read_timeout(600, 0);
        client.set_write_timeout(600, 0);
        const auto login = client.Post("/api/login", headers,
                                       nlohmann::json{{"username", services.user.get(kBuiltinAdminId).username},
                                                      {"password", "bench-password-1"}}
                                           .dump(),
                                       "application/json");
        if (!login || login->status != 200) {
            std::fprintf(stderr, "sign-in failed\n");
            std::exit(1);
        }
        const std::string cookie = login->get_header_value("Set-Cookie");
        // Keeps the name and value and drops the attributes: "sid=abc; Path=/" becomes "sid=abc".
        headers.emplace("Cookie", cookie.substr(0, cookie.find(';')));
        headers.emplace("X-CSRF-Token", nlohmann::json::parse(login->body).value("csrf", std::string()));
    }
    ~Served() { server.stop(); }
};

void run_over_http(const Options& o) {
    Database d = fresh_database(o.dir / "http", 0);
    Served served(d);
    httplib::Client& client = served.client;
    const httplib::Headers& headers = served.headers;

    // All sheets are made before the clock starts, so the total holds the uploads alone.
    std::vector<std::string> files;
    for (int f = 0; f < o.http_files; ++f) {
        char prefix[16];
        // A prefix and a barcode series per file: file 3 has codes like "H3-00000042" and series
        // 13. Every upload therefore brings new items, while the database grows from file to file.
        std::snprintf(prefix, sizeof prefix, "H%d-", f);
        files.push_back(item_sheet(o.http_rows, d.paths, prefix, 10 + f));
    }
    double slowest = 0;
    const auto start = Clock::now();
    for (int f = 0; f < o.http_files; ++f) {
        const auto one = Clock::now();
        const auto r = client.Post("/api/items/import", headers, files[static_cast<size_t>(f)],
                                   "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet");
        if (!r || r->status != 200) {
            std::fprintf(stderr, "upload %d failed: %s\n", f, r ? r->body.substr(0, 300).c_str() : "no answer");
            std::exit(1);
        }
        slowest = std::max(slowest, seconds_since(one));
    }
    const double total = seconds_since(start);
    const double rows = static_cast<double>(o.http_files) * o.http_rows;
    std::printf("HTTP: %d files of %lld rows in %.2f s: %.0f rows/s with the backups, slowest file %.2f s\n",
                o.http_files, static_cast<long long>(o.http_rows), total, rows / total, slowest);
    if (!o.keep) fs::remove_all(d.dir);
}

// ---- a shop's size ---------------------------------------------------------

// One import in process: reading, checking and writing (the backup apart)
// and the write transaction alone, in seconds.
struct ImportTime {
    double total_s = 0;
    double writer_s = 0;
};

// `updates` says which count must equal `rows`. A row that was inserted where an update was
// expected, or the reverse, ends the bench, so a figure can't mix the two kinds of work.
ImportTime timed_import(Database& d, const std::string& sheet, int64_t rows, bool updates) {
    ImportLimits limits;
    limits.max_bytes = sheet.size();
    limits.max_rows = static_cast<size_t>(rows);
    ImportTimings t;
    const ImportReport report =
        import_master(*d.db, MasterKind::item, sheet, "bench.xlsx", d.dir / "backups", limits, &t);
    if (!report.errors.empty() || (updates ? report.updated : report.inserted) != rows) {
        std::fprintf(stderr, "import failed: %zu problems (%s), %d inserted, %d updated\n", report.errors.size(),
                     report.errors.empty() ? "" : report.errors.front().reason.c_str(), report.inserted,
                     report.updated);
        std::exit(1);
    }
    // The phases of each single run go to stderr; stdout gets the medians.
    std::fprintf(stderr, "  (%s %lld rows: read %.0f ms, check %.0f ms, write %.0f ms, backup %.0f ms)\n",
                 updates ? "updated" : "new", static_cast<long long>(rows), t.read_ms, t.check_ms, t.write_ms,
                 t.backup_ms);
    return {(t.read_ms + t.check_ms + t.write_ms) / 1000, t.write_ms / 1000};
}

// The median time of creating one item through POST /api/items, each with a
// code and a barcode of its own, after a few unmeasured ones.
double median_create_ms(Served& served, int creates, const char* prefix) {
    std::vector<double> ms;
    // The ten negative turns are the unmeasured ones. Adding 10 keeps the numbers from 0 upwards,
    // so 200 creates use the codes 0 to 209, and none twice.
    for (int i = -10; i < creates; ++i) {
        const std::string code = code_of(prefix, i + 10);
        const nlohmann::json body{{"code", code}, {"name", "单建 " + code}, {"barcode", barcode_of(7, i + 10)},
                                  {"unit_id", 1}, {"tax_rate_bp", 1300}};
        const auto start = Clock::now();
        const auto r = served.client.Post("/api/items", served.headers, body.dump(), "application/json");
        // Taken before the answer is checked, so the time is that of the request alone.
        const double took = seconds_since(start) * 1000;
        if (!r || r->status != 200) {
            std::fprintf(stderr, "create failed: %s\n", r ? r->body.substr(0, 300).c_str() : "no answer");
            std::exit(1);
        }
        if (i >= 0) ms.push_back(took);
    }
    std::sort(ms.begin(), ms.end());
    // With an even count this is the upper of the two middle values: index 100 of 200.
    return ms[ms.size() / 2];
}

// The first number in the file, the load over the last minute, or 0 if it can't be read. It is
// printed before and after the runs, so that figures from a busy machine can be recognised.
double load_average() {
    double one = 0;
    std::ifstream("/proc/loadavg") >> one;
    return one;
}

const char* verdict(bool held) { return held ? "held" : "MISSED"; }

// Returns false when a target was missed.
bool run_shop(const Options& o) {
    std::printf("at a shop's size (load %.1f): %lld rows beside %lld items, one item created beside %lld and %lld; "
                "medians of %d runs\n",
                load_average(), static_cast<long long>(o.shop_rows), static_cast<long long>(o.shop),
                static_cast<long long>(o.small_shop), static_cast<long long>(o.shop), o.shop_runs);
    std::fflush(stdout);
    {
        // Unmeasured: the first import of a process also warms the allocator.
        Database warm = fresh_database(o.dir / "shop-warm", 0);
        // Has a prefix and series of its own and a database that is dropped with this block.
        timed_import(warm, item_sheet(500, warm.paths, "W", 9), 500, false);
    }
    // Each figure is the median of --shop-runs runs, each on fresh databases.
    std::vector<ImportTime> empties, besides, updates, rebarcoded;
    std::vector<double> larges, smalls;
    for (int run = 0; run < o.shop_runs; ++run) {
        Database empty = fresh_database(o.dir / "shop-empty", 0);
        empties.push_back(timed_import(empty, item_sheet(o.shop_rows, empty.paths, "N", 2), o.shop_rows, false));
        // Closed here, so that it isn't still open while the larger shop is measured.
        empty.db.reset();

        // This one database serves the next four measurements, and their order counts: new rows,
        // then updates, then new barcodes, then single creates. By the time of the creates it also
        // holds the imported rows, 30,000 items with the defaults.
        Database shop = fresh_database(o.dir / "shop", o.shop);
        besides.push_back(timed_import(shop, item_sheet(o.shop_rows, shop.paths, "N", 2), o.shop_rows, false));
        // Series 1 repeats the barcodes these items already have, so names and categories are what
        // changes. The shop must hold at least `shop_rows` items: with --shop 1000 and 5,000 rows,
        // 4,000 would be inserted and timed_import would end the bench.
        updates.push_back(timed_import(shop, item_sheet(o.shop_rows, shop.paths, "E", 1, "改名 "), o.shop_rows, true));
        // The same items once more with barcodes of series 3. The categories were already set by
        // the sheet before, so this time names and barcodes change.
        rebarcoded.push_back(
            timed_import(shop, item_sheet(o.shop_rows, shop.paths, "E", 3, "再改名 "), o.shop_rows, true));
        {
            // The block ends the server before the database under it is closed.
            Served served(shop);
            larges.push_back(median_create_ms(served, o.creates, "L"));
        }
        shop.db.reset();

        Database small = fresh_database(o.dir / "shop-small", o.small_shop);
        {
            Served served(small);
            // The prefix of the larger shop can be used again, since this is another database.
            smalls.push_back(median_create_ms(served, o.creates, "L"));
        }
        small.db.reset();
    }
    // Takes a copy because it sorts, which leaves the runs in their order. Five values give the
    // third smallest, four the upper of the middle two.
    const auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    const auto totals = [](const std::vector<ImportTime>& v) {
        std::vector<double> out;
        for (const ImportTime& t : v) out.push_back(t.total_s);
        return out;
    };
    const auto writers = [](const std::vector<ImportTime>& v) {
        std::vector<double> out;
        for (const ImportTime& t : v) out.push_back(t.writer_s);
        return out;
    };
    // Total and writer time get their medians separately, so the two numbers may come from
    // different runs.
    const ImportTime into_empty{median(totals(empties)), median(writers(empties))};
    const ImportTime beside{median(totals(besides)), median(writers(besides))};
    const ImportTime updated{median(totals(updates)), median(writers(updates))};
    const ImportTime barcodes{median(totals(rebarcoded)), median(writers(rebarcoded))};
    const double create_large = median(larges);
    const double create_small = median(smalls);

    // Relative to this machine and this run: 0.400 s into the empty shop allows 0.800 s beside the
    // shop's items.
    const double limit = 2 * into_empty.total_s;
    bool all = true;
    // Prints one figure with its target and remembers a miss: once `all` is false, later lines
    // can't make it true again. A value equal to the bound is held.
    const auto line = [&](const char* what, double value, const char* unit, double bound, const char* against) {
        const bool held = value <= bound;
        all = all && held;
        std::printf("  %-44s %9.3f %s   target <= %.3f %s (%s)   %s\n", what, value, unit, bound, unit, against,
                    verdict(held));
    };
    std::printf("  %-44s %9.3f s\n", "new rows into an empty shop", into_empty.total_s);
    line("new rows beside the shop's items", beside.total_s, "s", limit, "2 x empty");
    line("updated rows beside the shop's items", updated.total_s, "s", limit, "2 x empty");
    // Shown without a target, so it can't fail the run; the time these rows hold the writer is
    // checked further down.
    std::printf("  %-44s %9.3f s   %.2f x empty\n", "the same rows given new barcodes too", barcodes.total_s,
                barcodes.total_s / into_empty.total_s);
    line("writer held by the new rows", beside.writer_s, "s", 1.0, "1 s");
    line("writer held by the updated rows", updated.writer_s, "s", 1.0, "1 s");
    line("writer held by the rows given new barcodes", barcodes.writer_s, "s", 1.0, "1 s");
    std::printf("  %-44s %9.3f ms\n", "one item created beside the small shop", create_small);
    // Bounded by the small shop's median: 1.5 ms there allows 3.0 ms here. This shows whether
    // creating an item gets slower as the shop grows.
    line("one item created beside the shop's items", create_large, "ms", 2 * create_small, "2 x small");
    std::printf("  load after: %.1f\n", load_average());
    std::fflush(stdout);
    if (!o.keep) {
        // With --keep the directories stay, but hold the last run only, as each run starts by
        // deleting those of the one before.
        fs::remove_all(o.dir / "shop-empty");
        fs::remove_all(o.dir / "shop");
        fs::remove_all(o.dir / "shop-small");
        fs::remove_all(o.dir / "shop-warm");
    }
    return all;
}

} // namespace

int main(int argc, char** argv) {
    const Options o = parse(argc, argv);
    LogOptions quiet;
    // Messages below a warning are kept out of the output and out of the measured time.
    quiet.level = LogLevel::WARN;
    init_logging(quiet);
    fs::create_directories(o.dir);
    // The result is held back until the end: a missed target doesn't stop the other measurements,
    // it turns the exit code into 3.
    const bool shop_held = run_shop(o);
    if (o.shop_only) {
        if (!o.keep) fs::remove_all(o.dir);
        return shop_held ? 0 : 3;
    }
    std::printf("item import, rows per second by phase (the backup apart); raw = the writer's statements alone\n");
    std::printf("%9s | %9s | %9s | %8s | %8s | %8s | %8s | %8s | %7s | %9s | %11s\n", "rows", "existing", "sheet",
                "read/s", "check/s", "write/s", "total/s", "raw/s", "w/raw", "backup", "peak RSS+");
    // Each run in a process of its own, so the peak memory it reports is its
    // own and not what earlier runs left to the allocator.
    for (const int64_t existing : {int64_t{0}, o.existing}) {
        for (const int64_t rows : o.sizes) {
            // The child gets a copy of the unwritten output buffer. Without this flush the lines
            // waiting in it would be printed by both processes.
            std::fflush(stdout);
            const pid_t child = ::fork();
            if (child == 0) {
                run_in_process(o, rows, existing);
                // _Exit neither flushes the streams nor runs the exit handlers inherited from the
                // parent, so the child's line has to be written out first.
                std::fflush(stdout);
                std::_Exit(0);
            }
            int status = 0;
            ::waitpid(child, &status, 0);
            // A child that failed or was killed by a signal ends the whole bench with 1, and the
            // working directory is left in place.
            if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return 1;
        }
    }
    // --http-files 0 skips the uploads.
    if (o.http_files > 0) run_over_http(o);
    if (!o.keep) fs::remove_all(o.dir);
    // 0 when the targets were held and 3 when one was missed, apart from 1 for a failed
    // measurement and 2 for a wrong command line.
    return shop_held ? 0 : 3;
}
