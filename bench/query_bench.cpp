// Response time of the document list, the stock ledger and the balance list
// on a large database. Writes a synthetic history straight into the tables
// (bench/support/history.h), then times each list query through the real
// services: first at schema version 41, without the list indexes, then after
// migrating to the current version.
//
//   query_bench [--ledger 1000000] [--runs 30] [--dir D] [--keep]
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "core/db.h"
#include "core/log.h"
#include "core/migrations.h"
#include "core/context.h"
#include "documents/document_engine.h"
#include "documents/finance.h"
#include "documents/stock_service.h"
#include "support/history.h"

using namespace mirvel;
using Clock = std::chrono::steady_clock;

namespace {

// The version the data is loaded at and first measured at. The second measurement is worth
// comparing only while the list indexes come in a later version than this.
constexpr int kSchemaWithoutListIndexes = 41;

struct Options {
    int64_t ledger_rows = 1000000;
    int runs = 30;
    std::filesystem::path dir;
    bool keep = false;
};

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Returns the argument after the option and moves i onto it, so that it is not parsed
        // again. With nothing left it ends the program with status 2.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "missing value for %s\n", a.c_str());
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--ledger") {
            o.ledger_rows = std::stoll(value());
        } else if (a == "--runs") {
            // time_it takes the middle and the last of the samples, which needs at least one run.
            o.runs = std::max(1, std::stoi(value()));
        } else if (a == "--dir") {
            o.dir = value();
        } else if (a == "--keep") {
            o.keep = true;
        } else {
            std::fprintf(stderr, "usage: query_bench [--ledger N] [--runs N] [--dir D] [--keep]\n");
            std::exit(2);
        }
    }
    // The process id keeps runs at the same time from emptying each other's directory.
    if (o.dir.empty()) o.dir = std::filesystem::temp_directory_path() / ("mirvel-query-bench-" + std::to_string(::getpid()));
    return o;
}

struct Timing {
    double p50_ms = 0, max_ms = 0;
    // What the last run returned. It shows whether a query found anything, since a fast time on
    // zero rows says little.
    size_t rows = 0;
};

// Calls fn `runs` times and times each call alone. An exception passes through to report, which
// prints the query as not available. With the default of 30 runs the median is the 16th smallest
// sample.
Timing time_it(int runs, const std::function<size_t()>& fn) {
    std::vector<double> ms;
    Timing t;
    for (int i = 0; i < runs; ++i) {
        const auto start = Clock::now();
        t.rows = fn();
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    std::sort(ms.begin(), ms.end());
    t.p50_ms = ms[ms.size() / 2];
    t.max_ms = ms.back();
    return t;
}

// A label and the call that runs the query and returns its row count. The label is a bare pointer,
// so it must be a string literal or outlive the list.
struct Query {
    const char* label;
    std::function<size_t()> run;
};

// The closures keep references to the database and the services, so the list must not outlive
// them; report uses it up while they are still in scope.
std::vector<Query> queries(Db& db, DocumentEngine& engine, StockService& stock, FinanceService& finance) {
    // Makes one document list query from a function that sets its filters. The inner closure
    // copies `set`, because it runs long after this call has returned.
    auto page = [&engine](std::function<void(DocListQuery&)> set) {
        return [&engine, set] {
            // Starts from default filters on each run, so nothing set for one query reaches
            // another. A filter may override the defaults given here, as the page number does for
            // page 500.
            DocListQuery q;
            q.doc_type = "SAL_OUT";
            q.page_size = 20;
            set(q);
            return engine.list_page(q).rows.size();
        };
    };
    auto audit = [&db](std::function<void(AuditFilter&)> set) {
        // The same scheme for the audit log: `set` is copied into the closure, and a new filter is
        // built for each run.
        return [&db, set] {
            AuditFilter f;
            set(f);
            return audit_query(db, f).rows.size();
        };
    };
    // Both reports run this list in the same order, so their lines can be compared one by one. Row
    // windows hold a size and an offset: page 200 of 50 starts at (200 - 1) * 50 = 9950, and page
    // 100 at 4950. Amounts are in cents, so 100000 stands for 1000.00.
    return {
        {"documents, newest 100", [&engine] { return engine.list("SAL_OUT", 100).size(); }},
        {"page 1, no filter", page([](DocListQuery&) {})},
        {"page 500, no filter", page([](DocListQuery& q) { q.page = 500; })},
        {"status approved", page([](DocListQuery& q) { q.status = "approved"; })},
        {"status draft", page([](DocListQuery& q) { q.status = "draft"; })},
        {"one month", page([](DocListQuery& q) {
             // Both ends are given, so the filter covers a closed span; "since a date" leaves the
             // end open to measure the other shape.
             q.date_from = "2025-03-01";
             q.date_to = "2025-03-31";
         })},
        {"month + approved", page([](DocListQuery& q) {
             // Repeats the month above with a status added, to show what the combination costs
             // against each filter alone.
             q.date_from = "2025-03-01";
             q.date_to = "2025-03-31";
             q.status = "approved";
         })},
        {"since a date", page([](DocListQuery& q) { q.date_from = "2025-12-01"; })},
        {"amount >= 1000.00", page([](DocListQuery& q) { q.amount_min = 100000; })},
        {"keyword, partner", page([](DocListQuery& q) { q.keyword = "客户123"; })},
        {"keyword, number part", page([](DocListQuery& q) { q.keyword = "0315-00"; })},
        {"keyword, 3 common", page([](DocListQuery& q) { q.keyword = "客户1"; })},
        {"keyword, 2 rare", page([](DocListQuery& q) { q.keyword = "加急"; })},
        {"keyword, 1 char", page([](DocListQuery& q) { q.keyword = "急"; })},
        {"ledger, newest 200", [&stock] { return stock.ledger(0, 200).size(); }},
        {"ledger of one item", [&stock] { return stock.ledger(1234, 200).size(); }},
        {"balances, all", [&stock] { return stock.balances(0, 0, false).size(); }},
        {"balances, page 1 of 50", [&stock] { return stock.balances(0, 0, false, RowWindow{50, 0}).size(); }},
        {"balances, page 200 of 50", [&stock] { return stock.balances(0, 0, false, RowWindow{50, 9950}).size(); }},
        {"balances, one item", [&stock] { return stock.balances(0, 1234, false).size(); }},
        {"ar-ap, all", [&finance] { return finance.entries(0, "", "").size(); }},
        {"ar-ap, page 1 of 50", [&finance] { return finance.entries(0, "", "", RowWindow{50, 0}).size(); }},
        {"ar-ap, page 100 of 50", [&finance] { return finance.entries(0, "", "", RowWindow{50, 4950}).size(); }},
        {"ar-ap, one partner page", [&finance] { return finance.entries(1, "P:17", "", RowWindow{50, 0}).size(); }},
        {"audit, newest page", audit([](AuditFilter&) {})},
        {"audit, entity page", audit([](AuditFilter& f) { f.entity = "document"; })},
        {"audit, entity page 100", audit([](AuditFilter& f) {
             // The same entity filter as the query before it, but deep in the result, so the two
             // lines show the price of skipping rows.
             f.entity = "document";
             f.page = 100;
         })},
        {"audit, one document", audit([](AuditFilter& f) {
             f.entity = "document";
             f.entity_id = 4321;
         })},
    };
}

// Builds the services anew for each call, so the measurement after the migration does not use
// service objects made under the older schema. The heading prints the version read from the
// database.
void report(const char* heading, Db& db, int runs) {
    DocumentEngine engine(db);
    StockService stock(db);
    FinanceService finance(db);
    std::printf("\n%s (schema %d)\n", heading, db.schema_version());
    std::printf("  %-24s %10s %10s %8s\n", "query", "p50 ms", "max ms", "rows");
    for (const Query& q : queries(db, engine, stock, finance)) {
        // Declared outside the try block because the line below prints it once the query has
        // succeeded.
        Timing t;
        try {
            t = time_it(runs, q.run);
        } catch (const std::exception& e) {
            // Statements that need a later schema than the one loaded.
            std::printf("  %-24s %10s   (%s)\n", q.label, "n/a", e.what());
            // One query that fails does not stop the others; the table goes on with the next line.
            continue;
        }
        std::printf("  %-24s %10.2f %10.2f %8zu\n", q.label, t.p50_ms, t.max_ms, t.rows);
    }
}

} // namespace

int main(int argc, char** argv) {
    const Options opt = parse(argc, argv);
    std::filesystem::remove_all(opt.dir);
    std::filesystem::create_directories(opt.dir);
    init_logging(LogOptions{opt.dir / "logs", LogLevel::WARN});
    {
        Db db(opt.dir / "app.db", 4);
        // Stops at the older version on purpose. Migrating fully here would give both reports the
        // same indexes and leave nothing to compare.
        migrate(db, kSchemaWithoutListIndexes);
        const auto start = Clock::now();
        bench::load_history(db, opt.ledger_rows);
        int64_t docs = 0, ledger = 0;
        // The counts are read back from the tables, so they state what was stored. COUNT without
        // GROUP BY yields exactly one row, so the result of step is not needed.
        db.read([&](sqlite3* c) {
            Stmt a(c, "SELECT COUNT(*) FROM doc_header;");
            a.step();
            docs = a.i64(0);
            Stmt b(c, "SELECT COUNT(*) FROM stock_ledger;");
            b.step();
            ledger = b.i64(0);
        });
        std::printf("loaded %lld documents, %lld ledger rows in %.1f s\n", static_cast<long long>(docs),
                    static_cast<long long>(ledger), std::chrono::duration<double>(Clock::now() - start).count());
        report("without the list indexes", db, opt.runs);
        const auto migrate_start = Clock::now();
        // Runs on the loaded data, so its time includes what the later versions do to tables
        // already full. The rows are not loaded again, and the second report measures the same
        // history as the first.
        migrate(db);
        std::printf("\nmigrated to schema %d in %.1f s\n", db.schema_version(),
                    std::chrono::duration<double>(Clock::now() - migrate_start).count());
        report("with the list indexes", db, opt.runs);
    }
    shutdown_logging();
    // Comes after the block, when the database is closed.
    if (!opt.keep) std::filesystem::remove_all(opt.dir);
    return 0;
}
