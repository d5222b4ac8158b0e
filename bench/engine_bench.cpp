// Posting throughput of the document engine as the stock ledger grows, next
// to a raw reference that cannot flatter it.
//
// The engine side builds a trading database through the engine (items,
// warehouses, customers with credit limits, suppliers; receipts, issues,
// returns, transfers, counts) and lets customers pay their older invoices
// through the settlement service, so open receivables pile up as they do in
// a shop: nothing is settled behind the engine's back. The reference is a
// second database file with a minimal schema of its own (the tables a
// posting writes, with only the keys a posting, a reversal and a list need),
// written through one raw SQLite connection with prepared statements, no
// validation, and checkpoints on a thread of its own as the engine's; it is
// grown to the same ledger size with postings of the same shape. It runs
// twice: on SQLite's default VFS ("raw") and on the VFS that Db uses
// ("raw+vfs"); the ratios are taken against the faster of the two designs,
// raw+vfs.
//
// At each ledger size both post ten-line sales issues in alternating blocks
// (so both meet the same disk and neighbours). Throughput is postings over
// the wall-clock time of their blocks; latency per posting gives p50, p99,
// max and the count above 20 ms; pages are the database pages each posting
// wrote to the WAL.
//
//   engine_bench [--sizes 0,100000,1000000] [--postings N] [--block B]
//                [--open K] [--no-credit] [--quick] [--dir D]
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/db.h"
#include "core/ids.h"
#include "core/log.h"
#include "core/migrations.h"
#include "core/wal_batch_vfs.h"
#include "documents/document_engine.h"
#include "documents/finance.h"
#include "documents/settlement.h"
#include "masterdata/partner_records.h"
#include "support/postings.h"

using namespace mirvel;
using Clock = std::chrono::steady_clock;

namespace {

// Quantities are integers in fractions of a unit, U to the whole unit, so 3 units are stored as 3
// * U.
constexpr int64_t U = bench::kQtyUnit;
constexpr int kItems = 3000;
constexpr int kWarehouses = 5;
constexpr int kCustomers = 300;
constexpr int kSuppliers = 150;
// Both sides take the line count of a measured sale from here, which keeps their postings the same
// shape. The statement count given for RawReference::post depends on it too.
constexpr int kLinesMeasured = 10;

struct Options {
    std::vector<int64_t> sizes{0, 100000, 1000000};
    int postings = 6000;
    int block = 500;
    int open_per_customer = 100;  // customers pay all but their newest K invoices
    bool credit = true;
    std::filesystem::path dir;
};

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// A file that does not exist counts as 0, so a missing WAL prints as 0.0 instead of ending the run
// with an exception.
double file_mib(const std::filesystem::path& p) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(p, ec);
    return ec ? 0.0 : static_cast<double>(size) / (1024.0 * 1024.0);
}

struct Run {
    std::vector<double> ms;  // per posting
    double wall_ms = 0;      // summed over the blocks
    int64_t pages = 0;
};

struct Stats {
    double per_second = 0, p50 = 0, p99 = 0, max = 0, pages = 0;
    int64_t over_20ms = 0;
};

// Takes the run by value because it sorts the times. It needs at least one posting, which parse
// ensures. For 6,000 postings in 3,000 ms of wall time it gives 2,000 per second, p50 from index
// 3000 and p99 from index 5940 of the sorted times.
Stats summarise(Run run) {
    std::sort(run.ms.begin(), run.ms.end());
    Stats s;
    const size_t n = run.ms.size();
    s.per_second = n / (run.wall_ms / 1000.0);
    s.p50 = run.ms[n / 2];
    s.p99 = run.ms[std::min(n - 1, n * 99 / 100)];
    s.max = run.ms.back();
    s.over_20ms = std::count_if(run.ms.begin(), run.ms.end(), [](double v) { return v > 20.0; });
    s.pages = static_cast<double>(run.pages) / static_cast<double>(n);
    return s;
}

// ---- the engine side ------------------------------------------------------

struct World {
    std::vector<int64_t> items, warehouses, customers, suppliers;
};

// Writes all master data in one write call and collects the ids that Filler draws from later. The
// rows are inserted directly, not through the engine; stock and receivables come from postings.
World build_master_data(Db& db, bool credit) {
    World w;
    db.write([&](sqlite3* c) {
        // Warehouse 1 is used without being inserted, so it must exist after migrate; the loop
        // adds numbers 2 to 5. The items rely on unit 1 in the same way.
        w.warehouses.push_back(1);
        for (int i = 2; i <= kWarehouses; ++i) {
            Stmt(c, "INSERT INTO warehouse (code, name, created_at, updated_at) VALUES (?, ?, 'x', 'x');")
                .bind(1, "WH" + std::to_string(i))
                .bind(2, "仓库" + std::to_string(i))
                .run();
            w.warehouses.push_back(sqlite3_last_insert_rowid(c));
        }
        for (int i = 0; i < kCustomers; ++i) {
            Stmt(c, "INSERT INTO customer (code, name, credit_limit_cents, created_at, updated_at) "
                    "VALUES (?, ?, ?, 'x', 'x');")
                .bind(1, "KH" + std::to_string(10000 + i))
                .bind(2, "客户" + std::to_string(i))
                .bind(3, credit ? int64_t{50'000'000'000'00} : int64_t{0})
                .run();
            // The id is read right after the insert, before another call can insert a row and
            // change what last_insert_rowid returns.
            const int64_t id = sqlite3_last_insert_rowid(c);
            ensure_partner_for_archive(c, PartnerSide::customer, id);
            w.customers.push_back(id);
        }
        for (int i = 0; i < kSuppliers; ++i) {
            Stmt(c, "INSERT INTO supplier (code, name, created_at, updated_at) VALUES (?, ?, 'x', 'x');")
                .bind(1, "GYS" + std::to_string(10000 + i))
                .bind(2, "供应商" + std::to_string(i))
                .run();
            w.suppliers.push_back(sqlite3_last_insert_rowid(c));
        }
        for (int i = 0; i < kItems; ++i) {
            Stmt(c, "INSERT INTO item (code, name, unit_id, tax_rate_bp, created_at, updated_at) "
                    "VALUES (?, ?, 1, ?, 'x', 'x');")
                .bind(1, "SP" + std::to_string(100000 + i))
                .bind(2, "商品" + std::to_string(i))
                .bind(3, int64_t{i % 3 == 0 ? 1300 : 0})
                .run();
            w.items.push_back(sqlite3_last_insert_rowid(c));
        }
    });
    return w;
}

class Filler {
public:
    // Keeps references to the engine, the database and the World, which must all outlive it. The
    // fixed seed repeats the same choice of partners, items and quantities from run to run.
    Filler(DocumentEngine& engine, Db& db, const World& w, int open_per_customer)
        : engine_(engine), db_(db), w_(w), open_(open_per_customer), rng_(42) {}

    // Opening stock: every item in every warehouse.
    void opening() {
        for (int64_t wh : w_.warehouses) {
            // Takes the items in groups of 100, so 3,000 items make 30 documents for a warehouse
            // and 150 in all. The prices run from 500 to 1,199 cents and repeat after 700 items.
            for (size_t i = 0; i < w_.items.size(); i += 100) {
                DocInput in = base("OTH_IN", wh);
                in.biz_category = "OPENING";
                for (size_t j = i; j < std::min(i + 100, w_.items.size()); ++j) {
                    in.lines.push_back(line(w_.items[j], 5000 * U, 500 + static_cast<int64_t>(j % 700)));
                }
                engine_.save_and_approve(in, false);
            }
        }
    }

    // A business mix until the ledger holds `target` rows.
    void grow_to(int64_t target) {
        // The ledger is counted again after every 50 rounds, not after each document, as the count
        // would slow down the growth. The target is therefore overshot: 50 rounds post 5,100 lines
        // of purchases, sales and returns (40 + 3 * 20 + 2 a round), besides transfers and counts.
        // A target already reached posts nothing.
        int64_t rows = bench::ledger_rows(db_);
        int round = 0;
        while (rows < target) {
            const int64_t wh = pick(w_.warehouses);
            DocInput buy = base("PUR_IN", wh);
            buy.partner_id = pick(w_.suppliers);
            add_lines(buy, 40, 20, 800);
            engine_.save_and_approve(buy, true);
            for (int k = 0; k < 3; ++k) {
                DocInput sell = base("SAL_OUT", pick(w_.warehouses));
                sell.partner_id = pick(w_.customers);
                add_lines(sell, 20, 5, 1500);
                engine_.save_and_approve(sell, true);
            }
            DocInput ret = base("SAL_RET", pick(w_.warehouses));
            ret.partner_id = pick(w_.customers);
            add_lines(ret, 2, 2, 1500);
            engine_.save_and_approve(ret, true);
            if (round % 4 == 0) {
                DocInput trf = base("STK_TRF", w_.warehouses[0]);
                // The division and the modulo bind before the addition, so the index stays between
                // 1 and 4 and the target is not the source, warehouse 0 of the list. Rounds 0, 4,
                // 8 and 12 give 1, 2, 3 and 4, and round 16 gives 1 again.
                trf.target_warehouse_id = w_.warehouses[1 + round / 4 % (w_.warehouses.size() - 1)];
                add_lines(trf, 10, 3, 0);
                engine_.save_and_approve(trf, true);
            }
            if (round % 10 == 0) {
                DocInput cnt = base("STK_CNT", pick(w_.warehouses));
                for (int k = 0; k < 5; ++k) cnt.lines.push_back(line(pick(w_.items), 4000 * U, 600));
                dedupe(cnt);
                engine_.save_and_approve(cnt, true);
                // Payments come in the same rounds as the counts: ten draws of a customer, in
                // which one may come up twice. A second payment finds nothing beyond the newest
                // invoices and returns without a settlement.
                for (int k = 0; k < 10; ++k) customer_pays(pick(w_.customers));
            }
            if (++round % 50 == 0) {
                rows = bench::ledger_rows(db_);
                std::fprintf(stderr, "\r  ledger rows: %lld   ", static_cast<long long>(rows));
            }
        }
        std::fprintf(stderr, "\n");
    }

    // The customer pays every invoice but its newest `open_`, through the
    // settlement service, as a shop's customers do.
    void customer_pays(int64_t customer) {
        const std::vector<ArApRow> open = finance_.entries(1, "P:" + std::to_string(customer), "OPEN");
        SettlementCreateInput in;
        in.direction = 1;
        in.account_id = 1;
        in.method = "BANK";
        int kept = 0;
        for (const ArApRow& e : open) {  // newest first
            // The order of the two tests matters: an entry with nothing outstanding is passed over
            // before it can use up one of the kept places. With open_ = 2 and outstanding amounts
            // of 500, 0, 300 and 200, the 500 and the 300 are kept and the 200 is paid.
            if (e.outstanding_cents <= 0 || ++kept <= open_) continue;
            in.allocations.push_back({e.id, e.outstanding_cents});
            // The amount is summed together with the allocations, so the settlement is for exactly
            // what it allocates.
            in.amount_cents += e.outstanding_cents;
        }
        if (in.allocations.empty()) return;
        settlement_.create(in);
    }

    // Builds the input without posting it, so main can prepare all sales before it starts a clock.
    DocInput measured_sale() {
        DocInput sell = base("SAL_OUT", pick(w_.warehouses));
        sell.partner_id = pick(w_.customers);
        add_lines(sell, kLinesMeasured, 3, 1500);
        return sell;
    }

    // Partly paid entries count as open here. The figure is printed with each ledger size, to show
    // how many receivables the engine was carrying.
    int64_t open_receivables() {
        int64_t n = 0;
        db_.read([&](sqlite3* c) {
            Stmt s(c, "SELECT COUNT(*) FROM ar_ap_entry WHERE direction = 1 AND status IN ('OPEN', 'PARTIAL');");
            s.step();
            n = s.i64(0);
        });
        return n;
    }

private:
    static DocLineInput line(int64_t item, int64_t qty, int64_t price) { return bench::posting_line(item, qty, price); }
    // seq_ goes up with each document, whatever its kind, so no two documents of this Filler are
    // built from the same number.
    DocInput base(const char* kind, int64_t wh) { return bench::dated_posting(kind, wh, ++seq_, "bench-"); }
    void add_lines(DocInput& in, int n, int64_t max_units, int64_t base_price) {
        for (int k = 0; k < n; ++k) {
            std::uniform_int_distribution<int64_t> units(1, max_units);
            in.lines.push_back(line(pick(w_.items), units(rng_) * U, base_price + static_cast<int64_t>(rng_() % 500)));
        }
    }
    // A count names each item once.
    static void dedupe(DocInput& in) {
        std::sort(in.lines.begin(), in.lines.end(), [](auto& a, auto& b) { return a.item_id < b.item_id; });
        in.lines.erase(std::unique(in.lines.begin(), in.lines.end(),
                                   [](auto& a, auto& b) { return a.item_id == b.item_id; }),
                       in.lines.end());
    }
    // The list must not be empty, since the modulo would divide by zero.
    int64_t pick(const std::vector<int64_t>& v) { return v[rng_() % v.size()]; }

    DocumentEngine& engine_;
    Db& db_;
    const World& w_;
    int open_;
    // Both services are built from db_, which is declared above them and so is bound first. Moving
    // them above it would hand them a reference that is not yet set.
    FinanceService finance_{db_};
    SettlementService settlement_{db_};
    std::mt19937_64 rng_;
    int64_t seq_ = 0;
};

// ---- the raw reference ----------------------------------------------------

constexpr const char* kRawSchema = R"sql(
CREATE TABLE doc_seq (doc_type TEXT NOT NULL, period_key TEXT NOT NULL, next_val INTEGER NOT NULL,
                      PRIMARY KEY (doc_type, period_key));
CREATE TABLE doc_header (id INTEGER PRIMARY KEY, doc_no TEXT NOT NULL, doc_type TEXT NOT NULL,
                         doc_date TEXT NOT NULL, warehouse_id INTEGER NOT NULL, partner_id INTEGER NOT NULL,
                         status TEXT NOT NULL, total_qty INTEGER NOT NULL, total_amount_cents INTEGER NOT NULL,
                         created_at TEXT NOT NULL, request_id TEXT NOT NULL, version INTEGER NOT NULL);
CREATE UNIQUE INDEX raw_doc_no ON doc_header (doc_no);
CREATE UNIQUE INDEX raw_doc_request ON doc_header (request_id) WHERE request_id <> '';
CREATE INDEX raw_doc_list ON doc_header (doc_type, id);
CREATE TABLE doc_line (id INTEGER PRIMARY KEY, doc_id INTEGER NOT NULL, line_no INTEGER NOT NULL,
                       item_id INTEGER NOT NULL, qty INTEGER NOT NULL, price_cents INTEGER NOT NULL,
                       amount_cents INTEGER NOT NULL);
CREATE UNIQUE INDEX raw_line_doc ON doc_line (doc_id, line_no);
CREATE TABLE stock_ledger (id INTEGER PRIMARY KEY, doc_id INTEGER NOT NULL, doc_line_id INTEGER NOT NULL,
                           biz_type TEXT NOT NULL, biz_time TEXT NOT NULL, warehouse_id INTEGER NOT NULL,
                           item_id INTEGER NOT NULL, qty INTEGER NOT NULL, amount_cents INTEGER NOT NULL,
                           created_at TEXT NOT NULL);
CREATE INDEX raw_ledger_doc ON stock_ledger (doc_id);
CREATE INDEX raw_ledger_item ON stock_ledger (item_id, warehouse_id, biz_time, id);
CREATE TABLE stock_balance (warehouse_id INTEGER NOT NULL, item_id INTEGER NOT NULL, qty INTEGER NOT NULL,
                            amount_cents INTEGER NOT NULL, updated_at TEXT NOT NULL,
                            PRIMARY KEY (warehouse_id, item_id));
CREATE TABLE ar_ap_entry (id INTEGER PRIMARY KEY, doc_id INTEGER NOT NULL, doc_no TEXT NOT NULL,
                          doc_type TEXT NOT NULL, direction INTEGER NOT NULL, partner_id INTEGER NOT NULL,
                          partner_key TEXT NOT NULL, partner_name TEXT NOT NULL, biz_date TEXT NOT NULL,
                          due_date TEXT NOT NULL, amount_cents INTEGER NOT NULL, settled_cents INTEGER NOT NULL,
                          status TEXT NOT NULL, created_at TEXT NOT NULL);
CREATE INDEX raw_entry_partner ON ar_ap_entry (partner_key, direction, status);
CREATE TABLE audit_log (id INTEGER PRIMARY KEY, at TEXT NOT NULL, actor TEXT NOT NULL, action TEXT NOT NULL,
                        entity TEXT NOT NULL, entity_id INTEGER NOT NULL, entity_no TEXT NOT NULL,
                        detail TEXT NOT NULL);
)sql";

// Checkpoints of the reference as the engine runs them: the connection that
// writes never checkpoints; a thread with a connection of its own runs
// passive rounds every 250 ms and as soon as 1,000 pages wait to be copied.
class BackgroundCheckpoints {
public:
    // The file must already exist and be in WAL mode, because it is opened here without the create
    // flag. The writer stays owned by the caller and has to outlive this object, whose destructor
    // uses it again.
    BackgroundCheckpoints(const std::filesystem::path& file, const char* vfs, sqlite3* writer) : writer_(writer) {
        if (sqlite3_open_v2(file.c_str(), &conn_, SQLITE_OPEN_READWRITE, vfs) != SQLITE_OK) {
            std::fprintf(stderr, "cannot open %s\n", file.c_str());
            std::exit(1);
        }
        // SQLite opens a database file lazily. This first read loads the schema and makes the
        // connection aware of the WAL before the thread asks for a checkpoint.
        sqlite3_exec(conn_, "SELECT COUNT(*) FROM sqlite_master;", nullptr, nullptr, nullptr);
        // SQLite's automatic checkpoint is itself a WAL hook, and a connection has one at a time.
        // Setting this hook replaces it, which is what keeps checkpoints out of the writer's
        // commits.
        sqlite3_wal_hook(writer_, &BackgroundCheckpoints::on_commit, this);
        thread_ = std::thread([this] { run(); });
    }
    // The order matters. The hook goes first, so no later commit calls into a dying object; then
    // the thread is told to stop and joined; the connection is closed last, when the thread no
    // longer uses it.
    ~BackgroundCheckpoints() {
        sqlite3_wal_hook(writer_, nullptr, nullptr);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        cv_.notify_one();
        thread_.join();
        sqlite3_close(conn_);
    }

private:
    // Runs on the writer's thread after each commit, so its time is part of the posting's latency.
    // pages is the current length of the WAL: with 1,500 pages copied, 2,400 do not wake the
    // thread and 2,500 do. A WAL that started over gives a negative difference, and the timed
    // rounds bring copied_ back in line.
    static int on_commit(void* self, sqlite3*, const char*, int pages) {
        auto* c = static_cast<BackgroundCheckpoints*>(self);
        if (pages - c->copied_.load() >= 1000) {
            std::lock_guard<std::mutex> lock(c->mutex_);
            c->pending_ = true;
            c->cv_.notify_one();
        }
        // Another return value would come back as an error from the COMMIT that triggered the
        // hook.
        return SQLITE_OK;
    }
    void run() {
        std::unique_lock<std::mutex> lock(mutex_);
        while (!stop_) {
            // The predicate guards against spurious wakes and against a signal sent while a round
            // was running: pending_ is then already true and the wait returns at once. Without a
            // signal the wait ends after 250 ms.
            cv_.wait_for(lock, std::chrono::milliseconds(250), [&] { return pending_ || stop_; });
            // Cleared before the round, not after it, so a commit that signals during the copying
            // gets a round of its own.
            pending_ = false;
            // The mutex is free during the checkpoint. Were it held, a commit whose hook wants to
            // signal would wait for the whole copy.
            lock.unlock();
            int log = 0, copied = 0;
            // A passive checkpoint does not wait for readers or writers and may copy just a part
            // of the WAL. copied tells how far it got, and a failed round leaves the previous
            // figure in place.
            if (sqlite3_wal_checkpoint_v2(conn_, nullptr, SQLITE_CHECKPOINT_PASSIVE, &log, &copied) == SQLITE_OK) {
                copied_.store(copied);
            }
            lock.lock();
        }
    }

    sqlite3* writer_;
    sqlite3* conn_ = nullptr;
    // Atomic because the hook reads it on the writer's thread without the mutex, so a commit takes
    // the lock only when there is something to signal.
    std::atomic<int> copied_{0};
    std::mutex mutex_;
    std::condition_variable cv_;
    bool pending_ = false, stop_ = false;
    std::thread thread_;
};

class RawReference {
public:
    // `vfs` null: SQLite's default.
    RawReference(const std::filesystem::path& file, const char* vfs) {
        if (sqlite3_open_v2(file.c_str(), &conn_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, vfs) != SQLITE_OK) {
            std::fprintf(stderr, "cannot open %s\n", file.c_str());
            std::exit(1);
        }
        // WAL mode and the schema come before the checkpoint thread, whose connection expects an
        // existing WAL database.
        exec("PRAGMA journal_mode=WAL;");
        // In WAL mode this level moves the fsync from each commit to the checkpoints, so a
        // posting's latency does not normally contain one.
        exec("PRAGMA synchronous=NORMAL;");
        exec(kRawSchema);
        checkpoints_ = std::make_unique<BackgroundCheckpoints>(file, vfs, conn_);
        // The 15,000 balances (5 warehouses, 3,000 items) go into one transaction, which spares a
        // commit for each row.
        exec("BEGIN;");
        for (int wh = 1; wh <= kWarehouses; ++wh) {
            for (int item = 1; item <= kItems; ++item) {
                sqlite3_stmt* s = prep(9, "INSERT INTO stock_balance VALUES (?, ?, ?, ?, 'x');");
                sqlite3_bind_int64(s, 1, wh);
                sqlite3_bind_int64(s, 2, item);
                // A billion units worth 500,000,000,000 cents make 500 cents a unit. Sales of at
                // most 3 units a line do not use this stock up, so post needs no check for a
                // shortage.
                sqlite3_bind_int64(s, 3, 1'000'000'000 * U);
                sqlite3_bind_int64(s, 4, 500'000'000'000);
                done(s);
            }
        }
        exec("COMMIT;");
    }
    // The checkpoints go first because their destructor takes the hook off conn_. The statements
    // are finalized next, as sqlite3_close refuses a connection that still has some; the empty
    // slots are null, which sqlite3_finalize accepts.
    ~RawReference() {
        checkpoints_.reset();
        for (sqlite3_stmt* s : stmts_) sqlite3_finalize(s);
        sqlite3_close(conn_);
    }

    sqlite3* conn() const { return conn_; }

    // Postings of the measured shape, 500 to a transaction, until the
    // ledger holds `target` rows.
    void grow_to(int64_t target, std::mt19937_64& rng) {
        while (rows_ < target) {
            exec("BEGIN;");
            for (int i = 0; i < 500 && rows_ < target; ++i) post(sample(rng));
            exec("COMMIT;");
        }
    }

    // Draws partner, warehouse and items from the id ranges 1 to kCustomers, kWarehouses and
    // kItems; the last two match the balances the constructor inserted. Every call uses up a
    // sequence number, so the request ids do not repeat within one reference.
    DocInput sample(std::mt19937_64& rng) {
        DocInput in;
        in.doc_type = "SAL_OUT";
        in.warehouse_id = 1 + static_cast<int64_t>(rng() % kWarehouses);
        in.partner_id = 1 + static_cast<int64_t>(rng() % kCustomers);
        // The date moves on a day every 1,000 samples and a month every 20,000. Sample 0 is dated
        // 2024-01-10 and sample 25,000 is dated 2024-02-17. Months stay within 1 to 9, so the
        // fixed zero in front fits, and days within 10 to 27, which February has too.
        in.doc_date = "2024-0" + std::to_string(1 + seq_ / 20000 % 9) + "-" + std::to_string(10 + seq_ / 1000 % 18);
        in.request_id = "raw-" + std::to_string(++seq_);
        for (int k = 0; k < kLinesMeasured; ++k) {
            DocLineInput l;
            l.item_id = 1 + static_cast<int64_t>(rng() % kItems);
            // A whole number of units, on which the divisions by U in post rely.
            l.qty = (1 + static_cast<int64_t>(rng() % 3)) * U;
            l.price_cents = 1500 + static_cast<int64_t>(rng() % 500);
            in.lines.push_back(l);
        }
        return in;
    }

    // One posting in its own transaction.
    void post_one(const DocInput& in) {
        // Takes the write lock at once. post begins with a SELECT, and a plain BEGIN would start
        // as a reader and have to upgrade at the first insert.
        exec("BEGIN IMMEDIATE;");
        post(in);
        exec("COMMIT;");
    }

private:
    void exec(const char* sql) {
        char* err = nullptr;
        if (sqlite3_exec(conn_, sql, nullptr, nullptr, &err) != SQLITE_OK) {
            std::fprintf(stderr, "raw: %s\n", err ? err : "?");
            std::exit(1);
        }
    }
    // Each slot holds one statement, compiled at its first use; later calls ignore sql, so a slot
    // must belong to a single text. post uses 0 to 8 and the constructor 9. The reset keeps the
    // old bindings, so callers must bind every parameter again.
    sqlite3_stmt* prep(int slot, const char* sql) {
        if (stmts_.size() <= static_cast<size_t>(slot)) stmts_.resize(static_cast<size_t>(slot) + 1, nullptr);
        if (!stmts_[slot]) sqlite3_prepare_v3(conn_, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmts_[slot], nullptr);
        sqlite3_stmt* s = stmts_[slot];
        sqlite3_reset(s);
        return s;
    }
    // Steps to the end, passing over rows, and resets the statement so that it holds no read open.
    // An error ends the program, since a reference with a lost write would no longer be
    // comparable.
    void done(sqlite3_stmt* s) {
        int rc;
        while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
        }
        if (rc != SQLITE_DONE) {
            std::fprintf(stderr, "raw: %s\n", sqlite3_errmsg(conn_));
            std::exit(1);
        }
        sqlite3_reset(s);
    }

    // The header, lines, moves, balances, entry and audit row of a sales
    // issue: 45 statements for ten lines.
    void post(const DocInput& in) {
        const int64_t wh = in.warehouse_id;
        const std::string now = now_text();
        // Joins the document's date to the time of day, which is what follows the first ten
        // characters of now.
        const std::string biz_time = in.doc_date + now.substr(10);
        // The answer is not used; a repeated id would fail on the unique index at the header
        // insert. The second condition repeats that of the partial index raw_doc_request, without
        // which SQLite could not use it for a bound parameter.
        sqlite3_stmt* s = prep(0, "SELECT id FROM doc_header WHERE request_id = ? AND request_id <> '';");
        sqlite3_bind_text(s, 1, in.request_id.c_str(), -1, SQLITE_TRANSIENT);
        done(s);
        std::string period = in.doc_date;
        period.erase(std::remove(period.begin(), period.end(), '-'), period.end());
        // One statement creates the counter at 1 or raises it, and returns the new value. The
        // first sale of 2024-01-10 gets XSCK20240110-0001; beyond 9999 the number just grows
        // wider.
        s = prep(1, "INSERT INTO doc_seq (doc_type, period_key, next_val) VALUES ('XSCK', ?, 1) "
                    "ON CONFLICT (doc_type, period_key) DO UPDATE SET next_val = next_val + 1 RETURNING next_val;");
        sqlite3_bind_text(s, 1, period.c_str(), -1, SQLITE_TRANSIENT);
        // The single step is there to read the returned value. It has to be read before done,
        // because stepping on or resetting makes the column invalid.
        sqlite3_step(s);
        char seq[24];
        std::snprintf(seq, sizeof seq, "-%04lld", static_cast<long long>(sqlite3_column_int64(s, 0)));
        const std::string doc_no = "XSCK" + period + seq;
        done(s);
        const int64_t doc_id = next_id();
        int64_t total_qty = 0, total = 0;
        for (const DocLineInput& l : in.lines) {
            total_qty += l.qty;
            // Dividing first gives whole units, and as quantities are multiples of U nothing is
            // lost: 3 units at 1,600 cents are 4,800.
            total += l.qty / U * l.price_cents;
        }
        s = prep(2, "INSERT INTO doc_header (id, doc_no, doc_type, doc_date, warehouse_id, partner_id, status, "
                    "total_qty, total_amount_cents, created_at, request_id, version) "
                    "VALUES (?, ?, 'SAL_OUT', ?, ?, ?, 'APPROVED', ?, ?, ?, ?, 1);");
        sqlite3_bind_int64(s, 1, doc_id);
        sqlite3_bind_text(s, 2, doc_no.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(s, 3, in.doc_date.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(s, 4, wh);
        sqlite3_bind_int64(s, 5, in.partner_id);
        sqlite3_bind_int64(s, 6, total_qty);
        sqlite3_bind_int64(s, 7, total);
        sqlite3_bind_text(s, 8, now.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(s, 9, in.request_id.c_str(), -1, SQLITE_TRANSIENT);
        done(s);
        int line_no = 0;
        for (const DocLineInput& l : in.lines) {
            const int64_t line_id = next_id();
            s = prep(3, "INSERT INTO doc_line (id, doc_id, line_no, item_id, qty, price_cents, amount_cents) "
                        "VALUES (?, ?, ?, ?, ?, ?, ?);");
            sqlite3_bind_int64(s, 1, line_id);
            sqlite3_bind_int64(s, 2, doc_id);
            sqlite3_bind_int64(s, 3, ++line_no);
            sqlite3_bind_int64(s, 4, l.item_id);
            sqlite3_bind_int64(s, 5, l.qty);
            sqlite3_bind_int64(s, 6, l.price_cents);
            sqlite3_bind_int64(s, 7, l.qty / U * l.price_cents);
            done(s);
            // The balance is read anew for each line. An item can occur twice in one sale, and its
            // second line must start from what the first one left.
            s = prep(4, "SELECT qty, amount_cents FROM stock_balance WHERE warehouse_id = ? AND item_id = ?;");
            sqlite3_bind_int64(s, 1, wh);
            sqlite3_bind_int64(s, 2, l.item_id);
            sqlite3_step(s);
            const int64_t q = sqlite3_column_int64(s, 0), a = sqlite3_column_int64(s, 1);
            done(s);
            // The goods leave at their average cost. For 3 units out of the opening balance that
            // is 3 * 500,000,000,000 / 1,000,000,000, so 1,500 cents. The product is formed in 128
            // bits because it can exceed 64 before the division. The minimum keeps the value from
            // exceeding what the balance holds, and an empty balance gives 0 without dividing.
            const int64_t value = q >= 1 ? std::min<int64_t>(a, static_cast<int64_t>(
                                                                     static_cast<__int128>(l.qty) * a / q))
                                         : 0;
            s = prep(5, "INSERT INTO stock_ledger (id, doc_id, doc_line_id, biz_type, biz_time, warehouse_id, "
                        "item_id, qty, amount_cents, created_at) VALUES (?, ?, ?, 'SAL_OUT', ?, ?, ?, ?, ?, ?);");
            sqlite3_bind_int64(s, 1, next_id());
            sqlite3_bind_int64(s, 2, doc_id);
            sqlite3_bind_int64(s, 3, line_id);
            sqlite3_bind_text(s, 4, biz_time.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_int64(s, 5, wh);
            sqlite3_bind_int64(s, 6, l.item_id);
            // An issue is stored with negative quantity and value. The balance below drops by the
            // same two figures, so the sum of the ledger and the balance move together.
            sqlite3_bind_int64(s, 7, -l.qty);
            sqlite3_bind_int64(s, 8, -value);
            sqlite3_bind_text(s, 9, now.c_str(), -1, SQLITE_TRANSIENT);
            done(s);
            // Writes the computed results, not a difference. This is correct because the
            // transaction keeps other writers out between the read above and this update.
            s = prep(6, "UPDATE stock_balance SET qty = ?, amount_cents = ?, updated_at = ? "
                        "WHERE warehouse_id = ? AND item_id = ?;");
            sqlite3_bind_int64(s, 1, q - l.qty);
            sqlite3_bind_int64(s, 2, a - value);
            sqlite3_bind_text(s, 3, now.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_int64(s, 4, wh);
            sqlite3_bind_int64(s, 5, l.item_id);
            done(s);
            // Counts ledger rows, one per line, so grow_to can test its target without a query.
            ++rows_;
        }
        const std::string key = "P:" + std::to_string(in.partner_id);
        s = prep(7, "INSERT INTO ar_ap_entry (id, doc_id, doc_no, doc_type, direction, partner_id, partner_key, "
                    "partner_name, biz_date, due_date, amount_cents, settled_cents, status, created_at) "
                    "VALUES (?, ?, ?, 'SAL_OUT', 1, ?, ?, 'raw', ?, ?, ?, 0, 'OPEN', ?);");
        sqlite3_bind_int64(s, 1, next_id());
        sqlite3_bind_int64(s, 2, doc_id);
        sqlite3_bind_text(s, 3, doc_no.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(s, 4, in.partner_id);
        sqlite3_bind_text(s, 5, key.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(s, 6, in.doc_date.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(s, 7, in.doc_date.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(s, 8, total);
        sqlite3_bind_text(s, 9, now.c_str(), -1, SQLITE_TRANSIENT);
        done(s);
        s = prep(8, "INSERT INTO audit_log (at, actor, action, entity, entity_id, entity_no, detail) "
                    "VALUES (?, 'system', 'approve', 'document', ?, ?, ?);");
        // The text is put together by hand, with the quantity as a string in whole units and the
        // amount as a number in cents.
        const std::string detail = "{\"doc_type\":\"SAL_OUT\",\"qty\":\"" + std::to_string(total_qty / U) +
                                   "\",\"amount_cents\":" + std::to_string(total) + "}";
        sqlite3_bind_text(s, 1, now.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(s, 2, doc_id);
        sqlite3_bind_text(s, 3, doc_no.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(s, 4, detail.c_str(), -1, SQLITE_TRANSIENT);
        done(s);
    }

    sqlite3* conn_ = nullptr;
    std::unique_ptr<BackgroundCheckpoints> checkpoints_;
    std::vector<sqlite3_stmt*> stmts_;
    int64_t rows_ = 0;
    int64_t seq_ = 0;
};

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Takes the next argument and moves the loop on, since i is captured by reference. A
        // missing one ends the program with status 2.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "missing value after %s\n", a.c_str());
                std::exit(2);
            }
            return argv[++i];
        };
        // Options apply from left to right, so --quick followed by --postings 300 measures 300,
        // while the reverse order measures 1,000.
        if (a == "--quick") {
            o.sizes = {0, 20000};
            o.postings = 1000;
        } else if (a == "--sizes") {
            o.sizes.clear();
            std::string list = value();
            size_t pos = 0;
            while (pos <= list.size()) {
                // For 0,20000 the first comma is at 1 and gives 0; the second search starts at 2,
                // finds none and takes the rest, 20000. Each element must be a number, since stoll
                // throws otherwise.
                const size_t comma = list.find(',', pos);
                o.sizes.push_back(std::stoll(list.substr(pos, comma - pos)));
                if (comma == std::string::npos) break;
                pos = comma + 1;
            }
        } else if (a == "--postings") {
            // At least one posting, because summarise needs an element. For --block the lower
            // bound of 1 keeps the loop in main moving forward.
            o.postings = std::max(1, std::stoi(value()));
        } else if (a == "--block") {
            o.block = std::max(1, std::stoi(value()));
        } else if (a == "--open") {
            o.open_per_customer = std::max(0, std::stoi(value()));
        } else if (a == "--no-credit") {
            o.credit = false;
        } else if (a == "--dir") {
            o.dir = value();
        } else {
            std::fprintf(stderr,
                         "usage: engine_bench [--sizes 0,100000,1000000] [--postings N] [--block B] [--open K] "
                         "[--no-credit] [--quick] [--dir D]\n");
            std::exit(2);
        }
    }
    if (o.dir.empty()) o.dir = std::filesystem::temp_directory_path() / ("mirvel-engine-bench-" + std::to_string(::getpid()));
    return o;
}

void print_row(int64_t rows, const char* mode, const Stats& s, double wal_mib) {
    std::printf("%-10lld %-7s %11.0f %9.3f %9.3f %9.1f %7lld %8.1f %9.1f\n", static_cast<long long>(rows), mode,
                s.per_second, s.p50, s.p99, s.max, static_cast<long long>(s.over_20ms), s.pages, wal_mib);
}

} // namespace

int main(int argc, char** argv) {
    const Options opt = parse(argc, argv);
    // The directory is emptied here and removed again at the end, so --dir must not name one whose
    // contents matter.
    std::filesystem::remove_all(opt.dir);
    std::filesystem::create_directories(opt.dir);
    init_logging(LogOptions{opt.dir / "logs", LogLevel::WARN});
    {
        Db db(opt.dir / "app.db", 4);
        migrate(db);
        DocumentEngine engine(db, "warn");
        const World world = build_master_data(db, opt.credit);
        Filler filler(engine, db, world, opt.open_per_customer);
        std::fprintf(stderr, "opening stock for %d items in %d warehouses...\n", kItems, kWarehouses);
        filler.opening();
        // The reference twice: on SQLite's default VFS, and on the one Db
        // uses (it writes a transaction's WAL frames in one call), so the
        // engine is not compared with a reference it could outrun by that
        // alone.
        RawReference raw(opt.dir / "raw.db", nullptr);
        RawReference raw_batch(opt.dir / "raw-batch.db", wal_batch_vfs_name());
        // Equal seeds give both references the same postings, so the VFS is what differs between
        // them.
        std::mt19937_64 raw_rng(7), raw_batch_rng(7);

        std::printf("credit limits %s; customers keep their newest %d invoices open; blocks of %d\n",
                    opt.credit ? "on" : "off", opt.open_per_customer, opt.block);
        std::printf("%-10s %-7s %11s %9s %9s %9s %7s %8s %9s\n", "ledger", "mode", "postings/s", "p50 ms", "p99 ms",
                    "max ms", ">20ms", "pages", "WAL MiB");
        double engine_p50_at_0 = 0, raw_p50_at_0 = 0;
        // Sizes should rise: the ledger does not shrink, and a smaller size after a larger one is
        // measured at the current length. Size 0 means the opening stock alone, so the printed
        // count is the actual number of rows and not the size asked for.
        for (int64_t size : opt.sizes) {
            if (size > 0) filler.grow_to(size);
            const int64_t rows = bench::ledger_rows(db);
            raw.grow_to(rows, raw_rng);
            raw_batch.grow_to(rows, raw_batch_rng);
            // All inputs are prepared before the first block, which keeps random draws and string
            // building out of the measured times.
            std::vector<DocInput> inputs, raw_inputs, batch_inputs;
            for (int i = 0; i < opt.postings; ++i) {
                inputs.push_back(filler.measured_sale());
                raw_inputs.push_back(raw.sample(raw_rng));
                batch_inputs.push_back(raw_batch.sample(raw_batch_rng));
            }
            Run e, r, b;
            auto time_raw = [&](RawReference& ref, const std::vector<DocInput>& in, Run& run, int start, int end) {
                // The result of this first call is dropped, so what run.pages receives is the
                // reading made after the block.
                bench::take_page_writes(ref.conn());
                const auto t0 = Clock::now();
                for (int i = start; i < end; ++i) {
                    const auto p0 = Clock::now();
                    ref.post_one(in[static_cast<size_t>(i)]);
                    run.ms.push_back(ms_since(p0));
                }
                run.wall_ms += ms_since(t0);
                run.pages += bench::take_page_writes(ref.conn());
            };
            // The three sides take turns on the same range of postings. 1,200 postings in blocks
            // of 500 make the ranges 0 to 500, 500 to 1000 and a last short one from 1000 to 1200.
            for (int start = 0; start < opt.postings; start += opt.block) {
                const int end = std::min(opt.postings, start + opt.block);
                // The engine's counter is read through db.write, which hands over the connection
                // that does the writing. Both calls lie outside the timed stretch.
                db.write([](sqlite3* c) { bench::take_page_writes(c); });
                const auto t0 = Clock::now();
                for (int i = start; i < end; ++i) {
                    const auto p0 = Clock::now();
                    engine.save_and_approve(inputs[static_cast<size_t>(i)], false);
                    e.ms.push_back(ms_since(p0));
                }
                e.wall_ms += ms_since(t0);
                db.write([&](sqlite3* c) { e.pages += bench::take_page_writes(c); });
                time_raw(raw, raw_inputs, r, start, end);
                time_raw(raw_batch, batch_inputs, b, start, end);
            }
            const Stats es = summarise(e), rs = summarise(r), bs = summarise(b);
            // The first size is the base of the growth factors. Despite its plain name,
            // raw_p50_at_0 holds the figure of raw+vfs.
            if (size == opt.sizes.front()) {
                engine_p50_at_0 = es.p50;
                raw_p50_at_0 = bs.p50;
            }
            print_row(rows, "engine", es, file_mib(opt.dir / "app.db-wal"));
            print_row(rows, "raw", rs, file_mib(opt.dir / "raw.db-wal"));
            print_row(rows, "raw+vfs", bs, file_mib(opt.dir / "raw-batch.db-wal"));
            // Both ratios are turned so that more than 1 means the engine is ahead: throughput is
            // engine over reference, p50 is reference over engine. An engine p50 of 0.5 ms against
            // 0.3 ms prints 0.60.
            std::printf("%-10lld vs raw+vfs: throughput %.2f, p50 %.2f; p50 growth engine x%.2f, raw+vfs x%.2f; "
                        "open receivables %lld\n",
                        static_cast<long long>(rows), es.per_second / bs.per_second, bs.p50 / es.p50,
                        es.p50 / engine_p50_at_0, bs.p50 / raw_p50_at_0,
                        static_cast<long long>(filler.open_receivables()));
            std::fflush(stdout);
        }
    }
    // The block above has closed the databases and joined the checkpoint threads, so nothing uses
    // the files when the directory goes.
    shutdown_logging();
    std::filesystem::remove_all(opt.dir);
    return 0;
}
