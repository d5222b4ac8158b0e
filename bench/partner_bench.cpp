// Partner merge, undo, the undo blocker, the merge log and the duplicate
// preview on a large receivables ledger. Writes a synthetic ledger straight
// into the tables: one source customer with many documents (receivables,
// every other one settled by a receipt of its own) among the entries of a
// thousand customers and two hundred suppliers. Then times, through the real
// functions: the merge of the source into another customer; the blocker
// right after it; 49 further merges of other customers, so the log holds 50
// rows; the blocker after further rows of other partners were written; the
// merge log of 50 rows with every row's blocker; the undo; the preview.
//
//   partner_bench [--ledger 1000000] [--source-docs 100000] [--further 100000] [--runs 5] [--dir D] [--keep]
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "core/db.h"
#include "core/log.h"
#include "core/migrations.h"
#include "partners/partner_merge.h"
#include "partners/partner_preview.h"

using namespace mirvel;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int64_t kCustomers = 1000;
constexpr int64_t kSuppliers = 200;
constexpr int64_t kSupplierPartnerBase = 1000000;  // supplier partner ids above every customer id
constexpr int64_t kSource = 1;                      // customer (and partner) id of the source
// Random customer draws start at 3, so this customer holds no ledger entries of its own until the
// merge brings it those of the source.
constexpr int64_t kTarget = 2;

struct Options {
    int64_t ledger_rows = 1000000;
    int64_t source_docs = 100000;
    int64_t further_rows = 100000;
    int runs = 5;
    std::filesystem::path dir;
    bool keep = false;
};

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Captures i by reference and moves it past the value it returns, so the loop does not
        // read that value as the next option. An option at the end of the line with no value ends
        // the program with status 2.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "missing value for %s\n", a.c_str());
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--ledger") {
            o.ledger_rows = std::stoll(value());
        } else if (a == "--source-docs") {
            o.source_docs = std::stoll(value());
        } else if (a == "--further") {
            o.further_rows = std::stoll(value());
        } else if (a == "--runs") {
            // At least one run, because median reads the middle element of the samples and an
            // empty list has none.
            o.runs = std::max(1, std::stoi(value()));
        } else if (a == "--dir") {
            o.dir = value();
        } else if (a == "--keep") {
            o.keep = true;
        } else {
            std::fprintf(stderr,
                         "usage: partner_bench [--ledger N] [--source-docs N] [--further N] [--runs N] [--dir D] "
                         "[--keep]\n");
            std::exit(2);
        }
    }
    // The source rows are part of the ledger rows, so they cannot outnumber them. With the cap,
    // the stride in LedgerWriter::write stays at 1 or more: --ledger 1000 with the default source
    // gives 1000 source rows and a stride of 1.
    o.source_docs = std::min(o.source_docs, o.ledger_rows);
    if (o.dir.empty()) {
        // The process id keeps two runs at the same time apart, which matters because main empties
        // the directory before it loads.
        o.dir = std::filesystem::temp_directory_path() / ("mirvel-partner-bench-" + std::to_string(::getpid()));
    }
    return o;
}

// Must run before the ledger rows, which name these ids. Customer, partner and map row share one
// id here, so customer 7 is also partner 7 and a ledger key can be built from the customer id
// alone.
void load_archive(sqlite3* c) {
    for (int64_t i = 1; i <= kCustomers; ++i) {
        const std::string code = "KH" + std::to_string(10000 + i);
        const std::string name = "客户" + std::to_string(i);
        auto s = Db::cached(c, "INSERT INTO customer (id, code, name, phone, tax_no, created_at, updated_at) VALUES "
                               "(?, ?, ?, ?, ?, 'x', 'x');");
        s->bind(1, i).bind(2, code).bind(3, name).bind(4, "138" + std::to_string(10000000 + i));
        // Customers 10, 20, 30 and so on get a tax number. Suppliers whose id divides by 20 build
        // theirs the same way, so customer 20 and supplier 20 agree in both name and tax number,
        // while supplier 10 shares just the name of customer 10.
        s->bind(5, i % 10 == 0 ? "9131" + std::to_string(i) : "");
        s->run();
        auto p = Db::cached(c, "INSERT INTO partner (id, code, name, is_customer, is_supplier, origin, created_at, "
                               "updated_at) VALUES (?, ?, ?, 1, 0, 'AUTO_ARCHIVE', 'x', 'x');");
        p->bind(1, i).bind(2, code).bind(3, name);
        p->run();
        auto m = Db::cached(c, "INSERT INTO partner_legacy_map (side, legacy_id, partner_id, legacy_code, "
                               "partner_code, created_at) VALUES ('customer', ?, ?, ?, ?, 'x');");
        m->bind(1, i).bind(2, i).bind(3, code).bind(4, code);
        m->run();
    }
    for (int64_t i = 1; i <= kSuppliers; ++i) {
        const std::string code = "GYS" + std::to_string(10000 + i);
        // Every tenth supplier shares a customer's name: duplicates to find.
        const std::string name = i % 10 == 0 ? "客户" + std::to_string(i) : "供应商" + std::to_string(i);
        auto s = Db::cached(c, "INSERT INTO supplier (id, code, name, phone, tax_no, created_at, updated_at) VALUES "
                               "(?, ?, ?, '', ?, 'x', 'x');");
        s->bind(1, i).bind(2, code).bind(3, name).bind(4, i % 20 == 0 ? "9131" + std::to_string(i) : "");
        s->run();
        auto p = Db::cached(c, "INSERT INTO partner (id, code, name, is_customer, is_supplier, origin, created_at, "
                               "updated_at) VALUES (?, ?, ?, 0, 1, 'AUTO_ARCHIVE', 'x', 'x');");
        // The offset keeps the two sides apart in one partner table: supplier 7 becomes partner
        // 1000007 beside customer 7 as partner 7. The map row below must carry the same sum.
        p->bind(1, kSupplierPartnerBase + i).bind(2, code).bind(3, name);
        p->run();
        auto m = Db::cached(c, "INSERT INTO partner_legacy_map (side, legacy_id, partner_id, legacy_code, "
                               "partner_code, created_at) VALUES ('supplier', ?, ?, ?, ?, 'x');");
        m->bind(1, i).bind(2, kSupplierPartnerBase + i).bind(3, code).bind(4, code);
        m->run();
    }
}

// Ledger rows with ids from `first_id` on; `source_share` of them (spread
// evenly) belong to the source customer, the rest to other customers
// (mostly their "P:" key, some older "C:" keys) and suppliers ("S:" keys).
// Every other source entry and every fifth other entry is settled in full by
// a receipt or payment of its own.
struct LedgerWriter {
    // A fixed seed, so repeated runs with the same options and standard library load the same
    // ledger and their times can be compared.
    std::mt19937_64 rng{11};
    // Both counters live as long as the writer. A second call of write goes on after the last id
    // used; a new writer would start at 1 again and repeat ids that are already stored.
    int64_t next_entry = 0;
    int64_t next_settlement = 0;

    // Writes `rows` entries, of which `source_rows` go to the source. 1,000,000 rows with 100,000
    // for the source give a stride of 10, so the source gets rows 0, 10, 20 and so on instead of
    // one block at the start.
    void write(sqlite3* c, int64_t rows, int64_t source_rows) {
        auto uniform = [&](int64_t lo, int64_t hi) { return std::uniform_int_distribution<int64_t>(lo, hi)(rng); };
        const double stride = source_rows > 0 ? static_cast<double>(rows) / static_cast<double>(source_rows) : 0;
        double next_source = 0;
        int64_t source_written = 0;
        for (int64_t i = 0; i < rows; ++i) {
            const int64_t id = ++next_entry;
            // With no source rows the first test fails on each row, so the stride of 0 has no
            // effect.
            const bool source = source_written < source_rows && static_cast<double>(i) >= next_source;
            int direction = 1;
            int64_t archive = kSource;
            std::string key, name;
            if (source) {
                ++source_written;
                next_source += stride;
                key = "P:" + std::to_string(kSource);
                name = "客户1";
            } else if (uniform(1, 10) <= 8) {
                // Starts at 3 to leave out the source and the target: rows written after the merge
                // then do not touch the two partners whose undo is timed.
                archive = uniform(3, kCustomers);
                // About one in ten keys has the older prefix. The number is the same under both,
                // because customer id and partner id are equal in this data.
                key = (uniform(1, 10) == 1 ? "C:" : "P:") + std::to_string(archive);
                name = "客户" + std::to_string(archive);
            } else {
                direction = -1;
                // This is the supplier's own id from 1 to 200, not its partner id above 1,000,000.
                // The name follows the rule of load_archive, so that entry and archive agree.
                archive = uniform(1, kSuppliers);
                key = "S:" + std::to_string(archive);
                name = archive % 10 == 0 ? "客户" + std::to_string(archive) : "供应商" + std::to_string(archive);
            }
            // Payables are stored negative: a draw of 2500 becomes -2500 for a supplier. The
            // settlement and its allocation below take over the signed amount.
            const int64_t amount = direction * uniform(100, 500000);
            // source_written was already raised for this row, so the 2nd, 4th, 6th source entry is
            // settled: 100,000 source rows give exactly 50,000 receipts. For the others it is a
            // random draw of one in five.
            const bool settled = source ? source_written % 2 == 0 : uniform(1, 5) == 1;
            auto e = Db::cached(c, "INSERT INTO ar_ap_entry (id, doc_id, doc_no, doc_type, direction, partner_id, "
                                   "partner_name, partner_key, biz_date, amount_cents, settled_cents, status, "
                                   "created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, '2026-01-01', ?, ?, ?, 'x');");
            e->bind(1, id).bind(2, id).bind(3, "D" + std::to_string(id)).bind(4, direction == 1 ? "SAL_OUT" : "PUR_IN");
            e->bind(5, direction).bind(6, archive).bind(7, name).bind(8, key).bind(9, amount);
            // The settled amount and the status must agree with the settlement rows written below;
            // an entry here is either settled in full or not at all.
            e->bind(10, settled ? amount : 0).bind(11, settled ? "SETTLED" : "OPEN");
            e->run();
            if (!settled) continue;
            // One settlement has one allocation, so the same number serves as the id of both rows.
            const int64_t sid = ++next_settlement;
            auto s = Db::cached(c, "INSERT INTO settlement (id, settle_no, direction, partner_key, partner_name, "
                                   "amount_cents, settled_on, created_at) VALUES (?, ?, ?, ?, ?, ?, '2026-01-02', 'x');");
            s->bind(1, sid).bind(2, "SK" + std::to_string(sid)).bind(3, direction).bind(4, key).bind(5, name);
            s->bind(6, amount);
            s->run();
            auto a = Db::cached(c, "INSERT INTO settlement_allocation (id, settlement_id, entry_id, amount_cents, "
                                   "created_at) VALUES (?, ?, ?, ?, 'x');");
            // The allocation carries the full amount of both the entry and the settlement, so
            // neither keeps a remainder.
            a->bind(1, sid).bind(2, sid).bind(3, id).bind(4, amount);
            a->run();
        }
    }
};

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// For steps that change the data, such as the merge and its undo, which cannot be repeated on the
// same state to take a median.
double once(const std::function<void()>& fn) {
    const auto start = Clock::now();
    fn();
    return ms_since(start);
}

// Median of `runs` runs.
double median(int runs, const std::function<void()>& fn) {
    std::vector<double> ms;
    for (int i = 0; i < runs; ++i) ms.push_back(once(fn));
    std::sort(ms.begin(), ms.end());
    // With an even number of runs this is the upper of the two middle values: of 4 samples it
    // takes the third smallest. Five samples give the true middle.
    return ms[ms.size() / 2];
}

// Timings are of the operations, not of the WAL checkpoint that a bulk load
// leaves due.
void checkpoint(Db& db) {
    // SQLite does not checkpoint from a connection that is inside a transaction of its own, hence
    // write_raw. TRUNCATE copies the log into the database and cuts the log file to zero length,
    // so later timings do not pay for the load.
    db.write_raw([](sqlite3* c) { exec_sql(c, "PRAGMA wal_checkpoint(TRUNCATE);"); });
}

int64_t count(const Db& db, const char* sql) {
    int64_t n = 0;
    db.read([&](sqlite3* c) {
        Stmt s(c, sql);
        if (s.step()) n = s.i64(0);
    });
    return n;
}

} // namespace

int main(int argc, char** argv) {
    const Options opt = parse(argc, argv);
    // Each run starts from an empty directory, so whatever --dir held before is gone. The
    // directory must exist again before logging opens its files below it.
    std::filesystem::remove_all(opt.dir);
    std::filesystem::create_directories(opt.dir);
    init_logging(LogOptions{opt.dir / "logs", LogLevel::WARN});
    {
        // The enclosing block ends the life of the database before logging stops and the directory
        // is removed.
        Db db(opt.dir / "app.db", 4);
        migrate(db);
        // One writer serves both the load and the further rows below, so that their ids follow on.
        LedgerWriter ledger;
        const auto load_start = Clock::now();
        db.write([&](sqlite3* c) {
            load_archive(c);
            ledger.write(c, opt.ledger_rows, opt.source_docs);
        });
        checkpoint(db);
        // The clock is read after the checkpoint, so the load time printed includes it.
        std::printf("loaded %lld ledger rows (%lld of the source), %lld settlements in %.1f s\n",
                    static_cast<long long>(count(db, "SELECT COUNT(*) FROM ar_ap_entry;")),
                    static_cast<long long>(opt.source_docs),
                    static_cast<long long>(count(db, "SELECT COUNT(*) FROM settlement;")), ms_since(load_start) / 1000);

        std::printf("\n  %-44s %10s\n", "operation", "ms");
        auto line = [](const std::string& label, double ms) { std::printf("  %-44s %10.2f\n", label.c_str(), ms); };

        int64_t log_id = 0;
        // The log id is kept because the blocker and the undo below both ask about this one merge.
        line("merge (source into target)", once([&] { log_id = partner_merge(db, kTarget, {kSource}, "bench").log_id; }));
        std::string blocker;
        // The first of two measurements of the same question: here no other row has been written
        // since the merge. An empty text is treated as nothing standing in the way of the undo,
        // and a blocker is printed because it would make the undo below meaningless as a timing.
        line("blocker right after the merge", median(opt.runs, [&] { blocker = partner_merge_undo_blocker(db, log_id); }));
        if (!blocker.empty()) std::printf("    (blocker: %s)\n", blocker.c_str());

        // Merges 11 into 10, 13 into 12, and so on up to 107 into 106. The pairs do not overlap
        // and leave out customers 1 and 2, so with the first merge the log holds 50 rows and the
        // timed merge stays undisturbed.
        for (int64_t i = 0; i < 49; ++i) partner_merge(db, 10 + 2 * i, {11 + 2 * i}, "bench");

        const auto further_start = Clock::now();
        // Zero source rows: these entries belong to other partners, yet they are newer than the
        // merge, which is the case the next blocker timing is about.
        db.write([&](sqlite3* c) { ledger.write(c, opt.further_rows, 0); });
        checkpoint(db);
        std::printf("    (%lld further rows of other partners written in %.1f s)\n",
                    static_cast<long long>(opt.further_rows), ms_since(further_start) / 1000);
        line("blocker after the further rows", median(opt.runs, [&] { blocker = partner_merge_undo_blocker(db, log_id); }));
        if (!blocker.empty()) std::printf("    (blocker: %s)\n", blocker.c_str());

        size_t log_rows = 0;
        // The limit of 50 equals the number of merges made, so the whole log is read. This has to
        // come before the undo, while the first merge still stands.
        line("merge-log, 50 rows with their blockers", median(opt.runs, [&] {
                 log_rows = partner_merge_logs_live(db, 50).size();
             }));
        std::printf("    (%zu log rows)\n", log_rows);

        // Timed once and after the readings that need the merge in place, because it takes that
        // merge back.
        line("undo (blocker included)", once([&] { partner_merge_undo(db, log_id, "bench"); }));

        size_t groups = 0;
        // Half the runs, but at least one. The default of 5 gives 2 runs, and median then reports
        // the slower of the two.
        line("preview", median(std::max(1, opt.runs / 2), [&] { groups = partner_merge_preview(db).candidates.size(); }));
        std::printf("    (%zu candidate groups)\n", groups);
    }
    shutdown_logging();
    if (!opt.keep) std::filesystem::remove_all(opt.dir);
    return 0;
}
