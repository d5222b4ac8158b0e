// Posting throughput of the document engine as the stock ledger grows.
// Builds a trading database through the engine (items, warehouses,
// customers, suppliers; receipts, issues, returns, transfers, counts), then
// at each ledger size times ten-line sales issues one by one, next to a raw
// SQLite reference that runs the same 45 core statements per posting with
// prepared statements in one transaction. Every customer has a credit limit,
// so each issue also runs the credit check. Size 0 is the fresh database
// with only its opening stock (one ledger row per item and warehouse).
//
//   engine_bench [--sizes 0,100000,1000000] [--postings N] [--quick] [--dir D]
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "core/db.h"
#include "core/ids.h"
#include "core/log.h"
#include "core/migrations.h"
#include "documents/document_engine.h"
#include "masterdata/partner_records.h"

using namespace mirvel;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int64_t U = 10000;
constexpr int kItems = 3000;
constexpr int kWarehouses = 5;
constexpr int kCustomers = 300;
constexpr int kSuppliers = 150;
constexpr int kLinesMeasured = 10;

struct Options {
    std::vector<int64_t> sizes{0, 100000, 1000000};
    int postings = 2000;
    std::filesystem::path dir;
};

struct World {
    std::vector<int64_t> items, warehouses, customers, suppliers;
};

struct Stats {
    double per_second = 0, p50_ms = 0, p99_ms = 0, max_ms = 0;
    double wal_mib = 0;  // size of the WAL file after the run
};

std::filesystem::path g_wal;

double wal_mib() {
    std::error_code ec;
    const auto size = std::filesystem::file_size(g_wal, ec);
    return ec ? 0.0 : static_cast<double>(size) / (1024.0 * 1024.0);
}

Stats summarise(std::vector<double> ms, double total_seconds) {
    std::sort(ms.begin(), ms.end());
    Stats s;
    s.per_second = ms.size() / total_seconds;
    s.p50_ms = ms[ms.size() / 2];
    s.p99_ms = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
    s.max_ms = ms.back();
    s.wal_mib = wal_mib();
    return s;
}

int64_t ledger_rows(Db& db) {
    int64_t n = 0;
    db.read([&](sqlite3* c) {
        Stmt s(c, "SELECT COUNT(*) FROM stock_ledger;");
        s.step();
        n = s.i64(0);
    });
    return n;
}

World build_master_data(Db& db) {
    World w;
    db.write([&](sqlite3* c) {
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
                .bind(3, int64_t{50'000'000'00})
                .run();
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
    Filler(DocumentEngine& engine, Db& db, const World& w) : engine_(engine), db_(db), w_(w), rng_(42) {}

    // Opening stock: every item in every warehouse.
    void opening() {
        for (int64_t wh : w_.warehouses) {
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
        int64_t rows = ledger_rows(db_);
        int round = 0;
        while (rows < target) {
            const int64_t wh = pick(w_.warehouses);
            DocInput buy = base("PUR_IN", wh);
            buy.partner_id = pick(w_.suppliers);
            add_lines(buy, 40, 20, 800);
            engine_.save_and_approve(buy, false);
            for (int k = 0; k < 3; ++k) {
                DocInput sell = base("SAL_OUT", pick(w_.warehouses));
                sell.partner_id = pick(w_.customers);
                add_lines(sell, 20, 5, 1500);
                engine_.save_and_approve(sell, false);
            }
            DocInput ret = base("SAL_RET", pick(w_.warehouses));
            ret.partner_id = pick(w_.customers);
            add_lines(ret, 2, 2, 1500);
            engine_.save_and_approve(ret, false);
            if (round % 4 == 0) {
                DocInput trf = base("STK_TRF", w_.warehouses[0]);
                trf.target_warehouse_id = w_.warehouses[1 + round / 4 % (w_.warehouses.size() - 1)];
                add_lines(trf, 10, 3, 0);
                engine_.save_and_approve(trf, false);
            }
            if (round % 10 == 0) {
                DocInput cnt = base("STK_CNT", pick(w_.warehouses));
                for (int k = 0; k < 5; ++k) cnt.lines.push_back(line(pick(w_.items), 4000 * U, 600));
                dedupe(cnt);
                engine_.save_and_approve(cnt, false);
            }
            if (++round % 50 == 0) {
                settle_old_entries();
                rows = ledger_rows(db_);
                std::fprintf(stderr, "\r  ledger rows: %lld   ", static_cast<long long>(rows));
            }
        }
        settle_old_entries();
        std::fprintf(stderr, "\n");
    }

    // Customers pay: the settlement service is not part of this program, so
    // all but the newest entries are marked settled directly, keeping a
    // realistic number of open entries per customer.
    void settle_old_entries() {
        db_.write([&](sqlite3* c) {
            exec_sql(c, "UPDATE ar_ap_entry SET settled_cents = amount_cents, status = 'SETTLED' "
                        "WHERE status = 'OPEN' AND id < (SELECT id FROM ar_ap_entry ORDER BY id DESC LIMIT 1 OFFSET 600);");
        });
    }

    DocInput measured_sale() {
        DocInput sell = base("SAL_OUT", pick(w_.warehouses));
        sell.partner_id = pick(w_.customers);
        add_lines(sell, kLinesMeasured, 3, 1500);
        return sell;
    }

private:
    static DocLineInput line(int64_t item, int64_t qty, int64_t price) {
        DocLineInput l;
        l.item_id = item;
        l.qty = qty;
        l.price_cents = price;
        return l;
    }
    DocInput base(const char* kind, int64_t wh) {
        DocInput in;
        in.doc_type = kind;
        in.warehouse_id = wh;
        in.doc_date = "2024-0" + std::to_string(1 + seq_ / 20000 % 9) + "-" + std::to_string(10 + seq_ / 1000 % 18);
        in.request_id = "bench-" + std::to_string(++seq_);
        return in;
    }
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
    int64_t pick(const std::vector<int64_t>& v) { return v[rng_() % v.size()]; }

    DocumentEngine& engine_;
    Db& db_;
    const World& w_;
    std::mt19937_64 rng_;
    int64_t seq_ = 0;
};

// The reference: the same header, lines, moves, balances, entry and audit
// row of a ten-line issue as 45 prepared statements, no validation.
class RawReference {
public:
    explicit RawReference(Db& db) : db_(db) {}
    ~RawReference() {
        for (sqlite3_stmt* s : stmts_) sqlite3_finalize(s);
    }

    // One posting of the same shape as `in`; returns its time in milliseconds.
    double post_one(const DocInput& in) {
        const auto t0 = Clock::now();
        db_.write([&](sqlite3* c) { post(c, in); });
        return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    }

private:
    sqlite3_stmt* prep(sqlite3* c, int slot, const char* sql) {
        if (stmts_.size() <= static_cast<size_t>(slot)) stmts_.resize(static_cast<size_t>(slot) + 1, nullptr);
        if (!stmts_[slot]) sqlite3_prepare_v3(c, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmts_[slot], nullptr);
        sqlite3_stmt* s = stmts_[slot];
        sqlite3_reset(s);
        return s;
    }
    static void done(sqlite3_stmt* s) {
        while (sqlite3_step(s) == SQLITE_ROW) {
        }
        sqlite3_reset(s);
    }

    void post(sqlite3* c, const DocInput& in) {
        const int64_t wh = in.warehouse_id;
        const std::string req = "raw-" + in.request_id;
        const std::string now = now_text();
        const std::string biz_time = in.doc_date + now.substr(10);
        sqlite3_stmt* s = prep(c, 0, "SELECT id FROM doc_header WHERE request_id = ? AND request_id <> '';");
        sqlite3_bind_text(s, 1, req.c_str(), -1, SQLITE_TRANSIENT);
        done(s);
        // Numbered from the issues' own sequence, so both write alike.
        std::string period = in.doc_date;
        period.erase(std::remove(period.begin(), period.end(), '-'), period.end());
        s = prep(c, 1, "INSERT INTO doc_seq (doc_type, period_key, next_val) VALUES ('XSCK', ?, 1) "
                       "ON CONFLICT (doc_type, period_key) DO UPDATE SET next_val = next_val + 1 RETURNING next_val;");
        sqlite3_bind_text(s, 1, period.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_step(s);
        char seq[16];
        std::snprintf(seq, sizeof seq, "-%04lld", static_cast<long long>(sqlite3_column_int64(s, 0)));
        const std::string doc_no = "XSCK" + period + seq;
        done(s);
        const int64_t doc_id = next_id();
        s = prep(c, 2, "INSERT INTO doc_header (id, doc_no, doc_type, doc_date, warehouse_id, status, total_qty, "
                       "total_amount_cents, created_at, request_id, version) VALUES (?, ?, 'SAL_OUT', ?, ?, "
                       "'APPROVED', ?, ?, ?, ?, 1);");
        sqlite3_bind_int64(s, 1, doc_id);
        sqlite3_bind_text(s, 2, doc_no.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(s, 3, in.doc_date.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(s, 4, wh);
        sqlite3_bind_int64(s, 5, kLinesMeasured * U);
        sqlite3_bind_int64(s, 6, 1000 * kLinesMeasured);
        sqlite3_bind_text(s, 7, now.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(s, 8, req.c_str(), -1, SQLITE_TRANSIENT);
        done(s);
        for (int k = 0; k < kLinesMeasured; ++k) {
            const int64_t item = in.lines[static_cast<size_t>(k)].item_id;
            const int64_t qty = in.lines[static_cast<size_t>(k)].qty;
            const int64_t line_id = next_id();
            s = prep(c, 3, "INSERT INTO doc_line (id, doc_id, line_no, item_id, qty, price_cents, amount_cents, "
                           "net_cents) VALUES (?, ?, ?, ?, ?, 1000, 1000, 1000);");
            sqlite3_bind_int64(s, 1, line_id);
            sqlite3_bind_int64(s, 2, doc_id);
            sqlite3_bind_int64(s, 3, k + 1);
            sqlite3_bind_int64(s, 4, item);
            sqlite3_bind_int64(s, 5, qty);
            done(s);
            s = prep(c, 4, "SELECT qty, amount_cents FROM stock_balance WHERE warehouse_id = ? AND item_id = ?;");
            sqlite3_bind_int64(s, 1, wh);
            sqlite3_bind_int64(s, 2, item);
            sqlite3_step(s);
            const int64_t q = sqlite3_column_int64(s, 0), a = sqlite3_column_int64(s, 1);
            done(s);
            const int64_t value = q >= 1 ? std::min<int64_t>(a, (qty * a + q / 2) / q) : 0;
            s = prep(c, 5, "INSERT INTO stock_ledger (id, doc_id, doc_line_id, biz_type, biz_time, warehouse_id, "
                           "item_id, qty, amount_cents, created_at) VALUES (?, ?, ?, 'SAL_OUT', ?, ?, ?, ?, ?, ?);");
            sqlite3_bind_int64(s, 1, next_id());
            sqlite3_bind_int64(s, 2, doc_id);
            sqlite3_bind_int64(s, 3, line_id);
            sqlite3_bind_text(s, 4, biz_time.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_int64(s, 5, wh);
            sqlite3_bind_int64(s, 6, item);
            sqlite3_bind_int64(s, 7, -qty);
            sqlite3_bind_int64(s, 8, -value);
            sqlite3_bind_text(s, 9, now.c_str(), -1, SQLITE_TRANSIENT);
            done(s);
            s = prep(c, 6, "UPDATE stock_balance SET qty = ?, amount_cents = ?, updated_at = ? "
                           "WHERE warehouse_id = ? AND item_id = ?;");
            sqlite3_bind_int64(s, 1, q - qty);
            sqlite3_bind_int64(s, 2, a - value);
            sqlite3_bind_text(s, 3, now.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_int64(s, 4, wh);
            sqlite3_bind_int64(s, 5, item);
            done(s);
        }
        // Customers' partner rows carry the customer ids.
        const std::string key = "P:" + std::to_string(in.partner_id);
        s = prep(c, 7, "INSERT INTO ar_ap_entry (id, doc_id, doc_no, doc_type, direction, partner_id, partner_key, "
                       "partner_name, biz_date, due_date, amount_cents, created_at) VALUES (?, ?, ?, 'SAL_OUT', 1, ?, ?, "
                       "'raw', ?, ?, 10000, ?);");
        sqlite3_bind_int64(s, 1, next_id());
        sqlite3_bind_int64(s, 2, doc_id);
        sqlite3_bind_text(s, 3, doc_no.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(s, 4, in.partner_id);
        sqlite3_bind_text(s, 5, key.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(s, 6, in.doc_date.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(s, 7, in.doc_date.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(s, 8, now.c_str(), -1, SQLITE_TRANSIENT);
        done(s);
        s = prep(c, 8, "INSERT INTO audit_log (at, actor, action, entity, entity_id, entity_no, detail) "
                       "VALUES (?, 'system', 'approve', 'document', ?, ?, "
                       "'{\"doc_type\":\"SAL_OUT\",\"qty\":\"10\",\"amount_cents\":10000}');");
        sqlite3_bind_text(s, 1, now.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(s, 2, doc_id);
        sqlite3_bind_text(s, 3, doc_no.c_str(), -1, SQLITE_TRANSIENT);
        done(s);
    }

    Db& db_;
    std::vector<sqlite3_stmt*> stmts_;
};

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "missing value after %s\n", a.c_str());
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--quick") {
            o.sizes = {0, 20000};
            o.postings = 500;
        } else if (a == "--sizes") {
            o.sizes.clear();
            std::string list = value();
            size_t pos = 0;
            while (pos <= list.size()) {
                const size_t comma = list.find(',', pos);
                o.sizes.push_back(std::stoll(list.substr(pos, comma - pos)));
                if (comma == std::string::npos) break;
                pos = comma + 1;
            }
        } else if (a == "--postings") {
            o.postings = std::stoi(value());
        } else if (a == "--dir") {
            o.dir = value();
        } else {
            std::fprintf(stderr, "usage: engine_bench [--sizes 0,100000,1000000] [--postings N] [--quick] [--dir D]\n");
            std::exit(2);
        }
    }
    if (o.dir.empty()) o.dir = std::filesystem::temp_directory_path() / ("mirvel-engine-bench-" + std::to_string(::getpid()));
    return o;
}

} // namespace

int main(int argc, char** argv) {
    const Options opt = parse(argc, argv);
    std::filesystem::remove_all(opt.dir);
    std::filesystem::create_directories(opt.dir);
    init_logging(LogOptions{opt.dir / "logs", LogLevel::WARN});
    g_wal = opt.dir / "app.db-wal";
    {
        Db db(opt.dir / "app.db", 4);
        migrate(db);
        DocumentEngine engine(db, "warn");
        const World world = build_master_data(db);
        Filler filler(engine, db, world);
        std::fprintf(stderr, "opening stock for %d items in %d warehouses...\n", kItems, kWarehouses);
        filler.opening();
        RawReference raw(db);

        std::printf("%-12s %-8s %12s %10s %10s %10s %10s\n", "ledger rows", "mode", "postings/s", "p50 ms", "p99 ms",
                    "max ms", "wal MiB");
        for (int64_t size : opt.sizes) {
            if (size > 0) filler.grow_to(size);
            const int64_t rows = ledger_rows(db);
            // Engine and reference take turns, so both meet the same disk,
            // checkpoints and neighbours.
            // Each gets its own issues drawn from the same mix.
            std::vector<DocInput> inputs, raw_inputs;
            for (int i = 0; i < opt.postings; ++i) {
                inputs.push_back(filler.measured_sale());
                raw_inputs.push_back(filler.measured_sale());
            }
            std::vector<double> engine_ms, raw_ms;
            double engine_total = 0, raw_total = 0;
            for (size_t i = 0; i < inputs.size(); ++i) {
                const auto t0 = Clock::now();
                engine.save_and_approve(inputs[i], false);
                engine_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
                engine_total += engine_ms.back();
                raw_ms.push_back(raw.post_one(raw_inputs[i]));
                raw_total += raw_ms.back();
            }
            const Stats e = summarise(engine_ms, engine_total / 1000.0);
            const Stats r = summarise(raw_ms, raw_total / 1000.0);
            std::printf("%-12lld %-8s %12.0f %10.3f %10.3f %10.1f %10.1f\n", static_cast<long long>(rows), "engine",
                        e.per_second, e.p50_ms, e.p99_ms, e.max_ms, e.wal_mib);
            std::printf("%-12lld %-8s %12.0f %10.3f %10.3f %10.1f %10.1f\n", static_cast<long long>(rows), "raw",
                        r.per_second, r.p50_ms, r.p99_ms, r.max_ms, r.wal_mib);
            std::printf("%-12lld %-8s %11.0f%%\n", static_cast<long long>(rows), "ratio", 100.0 * e.per_second / r.per_second);
            std::fflush(stdout);
        }
    }
    shutdown_logging();
    std::filesystem::remove_all(opt.dir);
    return 0;
}
