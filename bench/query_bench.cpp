// Response time of the document list, the stock ledger and the balance list
// on a large database. Writes a synthetic history straight into the tables
// (documents of every kind with 1 to 9 lines over two years, their lines and
// ledger rows, the balances as the ledger's sums), then times each list
// query through the real services: first at schema version 41, without the
// list indexes, then after migrating to the current version. Receivables,
// payables and audit rows come with the documents.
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

using namespace mirvel;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kSchemaWithoutListIndexes = 41;
constexpr int kItems = 3000;
constexpr int kWarehouses = 5;
constexpr int64_t U = 10000;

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
    if (o.dir.empty()) o.dir = std::filesystem::temp_directory_path() / ("mirvel-query-bench-" + std::to_string(::getpid()));
    return o;
}

// Kinds in proportion: mostly sales issues and receipts.
struct KindShare {
    const char* code;
    const char* prefix;
    int weight;
    int sign;  // stock direction of its ledger rows
};
constexpr KindShare kKinds[] = {{"SAL_OUT", "XSCK", 60, -1}, {"PUR_IN", "CGRK", 20, +1}, {"SAL_RET", "XSTH", 5, +1},
                                {"OTH_OUT", "QTCK", 5, -1},  {"OTH_IN", "QTRK", 5, +1},  {"PUR_RET", "CGTH", 5, -1}};

void load(Db& db, int64_t target_rows) {
    std::mt19937_64 rng(7);
    auto uniform = [&](int64_t lo, int64_t hi) { return std::uniform_int_distribution<int64_t>(lo, hi)(rng); };
    std::map<std::pair<int64_t, int64_t>, std::pair<int64_t, int64_t>> balances;
    db.write([&](sqlite3* c) {
        for (int i = 2; i <= kWarehouses; ++i) {
            Stmt(c, "INSERT INTO warehouse (id, code, name, created_at, updated_at) VALUES (?, ?, ?, 'x', 'x');")
                .bind(1, int64_t{i})
                .bind(2, "WH" + std::to_string(i))
                .bind(3, "仓库" + std::to_string(i))
                .run();
        }
        for (int i = 1; i <= kItems; ++i) {
            Stmt(c, "INSERT INTO item (id, code, name, created_at, updated_at) VALUES (?, ?, ?, 'x', 'x');")
                .bind(1, int64_t{i})
                .bind(2, "SP" + std::to_string(100000 + i))
                .bind(3, "商品" + std::to_string(i))
                .run();
        }
        int64_t rows = 0, doc_id = 0, line_id = 0;
        std::map<std::string, int64_t> seq;
        while (rows < target_rows) {
            int pick = static_cast<int>(uniform(1, 100));
            const KindShare* kind = &kKinds[0];
            for (const KindShare& k : kKinds) {
                if (pick <= k.weight) {
                    kind = &k;
                    break;
                }
                pick -= k.weight;
            }
            ++doc_id;
            const int64_t day = uniform(0, 729);
            char date[16];
            std::snprintf(date, sizeof date, "%04d-%02d-%02d", 2024 + static_cast<int>(day / 365),
                          1 + static_cast<int>(day % 365 / 31 % 12), 1 + static_cast<int>(day % 28));
            const std::string period = std::string(date, 4) + std::string(date + 5, 2) + std::string(date + 8, 2);
            const int64_t n = ++seq[std::string(kind->prefix) + period];
            char doc_no[40];
            std::snprintf(doc_no, sizeof doc_no, "%s%s-%04lld", kind->prefix, period.c_str(), static_cast<long long>(n));
            const int64_t status_roll = uniform(1, 100);
            const char* status = status_roll <= 3 ? "DRAFT" : status_roll <= 6 ? "VOIDED" : "APPROVED";
            const int64_t warehouse = uniform(1, kWarehouses);
            const int64_t lines = uniform(1, 9);
            struct Line {
                int64_t item, qty, price, amount;
            };
            std::vector<Line> doc_lines;
            int64_t total_qty = 0, total_amount = 0;
            for (int64_t l = 1; l <= lines; ++l) {
                const int64_t item = uniform(1, kItems), qty = uniform(1, 20) * U, price = uniform(100, 20000);
                doc_lines.push_back({item, qty, price, qty / U * price});
                total_qty += qty;
                total_amount += doc_lines.back().amount;
            }
            const std::string time = std::string(date) + " 10:00:00";
            auto h = Db::cached(c, "INSERT INTO doc_header (id, doc_no, doc_type, doc_date, warehouse_id, customer, "
                                   "status, total_qty, total_amount_cents, created_at, remark, version) "
                                   "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 1);");
            h->bind(1, doc_id).bind(2, doc_no).bind(3, kind->code).bind(4, date).bind(5, warehouse);
            h->bind(6, "客户" + std::to_string(uniform(1, 300))).bind(7, status).bind(8, total_qty);
            h->bind(9, total_amount).bind(10, time).bind(11, doc_id % 50 == 0 ? "加急" : "");
            h->run();
            // A receivable or payable for sales and purchases, a third of
            // them settled; an audit row for every document.
            const bool sale = std::strcmp(kind->code, "SAL_OUT") == 0;
            if ((sale || std::strcmp(kind->code, "PUR_IN") == 0) && std::strcmp(status, "DRAFT") != 0) {
                const int64_t partner = uniform(1, 300);
                const int64_t settled = uniform(1, 3) == 1 ? total_amount : 0;
                auto e = Db::cached(c, "INSERT INTO ar_ap_entry (id, doc_id, doc_no, doc_type, direction, partner_id, "
                                       "partner_name, partner_key, biz_date, due_date, amount_cents, settled_cents, "
                                       "status, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?);");
                e->bind(1, doc_id).bind(2, doc_id).bind(3, doc_no).bind(4, kind->code).bind(5, int64_t{sale ? 1 : -1});
                e->bind(6, partner).bind(7, "客户" + std::to_string(partner)).bind(8, "P:" + std::to_string(partner));
                e->bind(9, date).bind(10, date).bind(11, total_amount).bind(12, settled);
                e->bind(13, std::strcmp(status, "VOIDED") == 0 ? "VOIDED" : settled ? "SETTLED" : "OPEN");
                e->bind(14, time);
                e->run();
            }
            auto a = Db::cached(c, "INSERT INTO audit_log (at, actor, action, entity, entity_id, entity_no, detail) "
                                   "VALUES (?, 'admin', 'approve', 'document', ?, ?, '{}');");
            a->bind(1, time).bind(2, doc_id).bind(3, doc_no);
            a->run();
            int64_t line_no = 0;
            for (const Line& l : doc_lines) {
                ++line_id;
                auto dl = Db::cached(c, "INSERT INTO doc_line (id, doc_id, line_no, item_id, qty, price_cents, "
                                        "amount_cents, net_cents) VALUES (?, ?, ?, ?, ?, ?, ?, ?);");
                dl->bind(1, line_id).bind(2, doc_id).bind(3, ++line_no).bind(4, l.item).bind(5, l.qty);
                dl->bind(6, l.price).bind(7, l.amount).bind(8, l.amount);
                dl->run();
                if (std::strcmp(status, "DRAFT") == 0) continue;
                auto sl = Db::cached(c, "INSERT INTO stock_ledger (id, doc_id, doc_line_id, biz_type, biz_time, "
                                        "warehouse_id, item_id, qty, amount_cents, created_at) "
                                        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?);");
                sl->bind(1, ++rows).bind(2, doc_id).bind(3, line_id).bind(4, kind->code).bind(5, time);
                sl->bind(6, warehouse).bind(7, l.item).bind(8, kind->sign * l.qty).bind(9, kind->sign * l.amount);
                sl->bind(10, time);
                sl->run();
                auto& b = balances[{warehouse, l.item}];
                b.first += kind->sign * l.qty;
                b.second += kind->sign * l.amount;
            }
        }
        // Balances are the ledger's sums; the negative-stock guard is
        // lifted for the load, as a synthetic mix does not keep stock >= 0.
        exec_sql(c, "UPDATE app_setting SET value = '1' WHERE key = 'allow_negative_stock';");
        for (const auto& [key, b] : balances) {
            auto s = Db::cached(c, "INSERT INTO stock_balance (warehouse_id, item_id, qty, amount_cents, updated_at) "
                                   "VALUES (?, ?, ?, ?, 'x');");
            s->bind(1, key.first).bind(2, key.second).bind(3, b.first).bind(4, std::max<int64_t>(0, b.second));
            s->run();
        }
        exec_sql(c, "UPDATE app_setting SET value = '0' WHERE key = 'allow_negative_stock';");
    });
}

struct Timing {
    double p50_ms = 0, max_ms = 0;
    size_t rows = 0;
};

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

struct Query {
    const char* label;
    std::function<size_t()> run;
};

std::vector<Query> queries(Db& db, DocumentEngine& engine, StockService& stock, FinanceService& finance) {
    auto page = [&engine](std::function<void(DocListQuery&)> set) {
        return [&engine, set] {
            DocListQuery q;
            q.doc_type = "SAL_OUT";
            q.page_size = 20;
            set(q);
            return engine.list_page(q).rows.size();
        };
    };
    auto audit = [&db](std::function<void(AuditFilter&)> set) {
        return [&db, set] {
            AuditFilter f;
            set(f);
            return audit_query(db, f).rows.size();
        };
    };
    return {
        {"documents, newest 100", [&engine] { return engine.list("SAL_OUT", 100).size(); }},
        {"page 1, no filter", page([](DocListQuery&) {})},
        {"page 500, no filter", page([](DocListQuery& q) { q.page = 500; })},
        {"status approved", page([](DocListQuery& q) { q.status = "approved"; })},
        {"status draft", page([](DocListQuery& q) { q.status = "draft"; })},
        {"one month", page([](DocListQuery& q) {
             q.date_from = "2025-03-01";
             q.date_to = "2025-03-31";
         })},
        {"month + approved", page([](DocListQuery& q) {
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
             f.entity = "document";
             f.page = 100;
         })},
        {"audit, one document", audit([](AuditFilter& f) {
             f.entity = "document";
             f.entity_id = 4321;
         })},
    };
}

void report(const char* heading, Db& db, int runs) {
    DocumentEngine engine(db);
    StockService stock(db);
    FinanceService finance(db);
    std::printf("\n%s (schema %d)\n", heading, db.schema_version());
    std::printf("  %-24s %10s %10s %8s\n", "query", "p50 ms", "max ms", "rows");
    for (const Query& q : queries(db, engine, stock, finance)) {
        Timing t;
        try {
            t = time_it(runs, q.run);
        } catch (const std::exception& e) {
            // Statements that need a later schema than the one loaded.
            std::printf("  %-24s %10s   (%s)\n", q.label, "n/a", e.what());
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
        migrate(db, kSchemaWithoutListIndexes);
        const auto start = Clock::now();
        load(db, opt.ledger_rows);
        int64_t docs = 0, ledger = 0;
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
        migrate(db);
        std::printf("\nmigrated to schema %d in %.1f s\n", db.schema_version(),
                    std::chrono::duration<double>(Clock::now() - migrate_start).count());
        report("with the list indexes", db, opt.runs);
    }
    shutdown_logging();
    if (!opt.keep) std::filesystem::remove_all(opt.dir);
    return 0;
}
