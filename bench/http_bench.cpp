// Ten-line sales issues posted over HTTP by 1, 8 and 32 clients at once, each
// client signed in with its own session and keeping its connection, against
// the real server on loopback; next to the engine posting the same kind of
// issue with no HTTP in between, on the same database.
//
// The customers that buy carry 2,000 open receivables each (opening entries),
// so the credit check meets a realistic exposure; every configuration runs
// with credit limits (high enough never to refuse) and without. --ledger
// grows the stock ledger first with receipts and sales to other customers.
// --group both (the default) runs every HTTP row twice, with postings
// committed one transaction each ("off") and with group commit ("on", as the
// server runs), and prints for grouped rows how many postings a commit
// carried and the writer's time per posting ("held": the writer mutex held,
// of which "commit" in COMMIT), in ms.
//
// Each row also gives the WAL pages written per posting, the largest WAL
// file while it ran and the longest time the checkpoint thread held the
// writer back. --keep leaves the database in D; --reuse posts onto the one a
// kept run left there instead of preparing a new one.
//
//   http_bench [--clients 1,8,32] [--postings N] [--open 2000] [--ledger ROWS]
//              [--group on|off|both] [--dir D] [--keep] [--reuse]
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "app/routes.h"
#include "app/services.h"
#include "core/db.h"
#include "core/ids.h"
#include "core/log.h"
#include "core/migrations.h"
#include "http/roles.h"
#include "masterdata/partner_records.h"
#include "server/http_server.h"
#include "support/postings.h"
#include "support/wal_watch.h"

using namespace mirvel;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

namespace {

// Quantities in a DocInput are multiples of this unit. body() divides it out again, so requests
// carry whole units.
constexpr int64_t U = bench::kQtyUnit;
constexpr int kItems = 3000;
constexpr int kWarehouses = 5;
// Buyers hold customer ids 1 to 20, and the kOthers after them ids 21 to 220. set_credit() and
// sale() tell the two groups apart by this id range alone, so prepare() has to insert the
// customers in this order.
constexpr int kBuyers = 20;       // the customers whose issues are measured
constexpr int kOthers = 200;      // customers of the ledger's growth
constexpr int kLines = 10;
constexpr const char* kPassword = "bench-password-1";

struct Options {
    std::vector<int> clients{1, 8, 32};
    int postings = 3000;  // per configuration
    int open = 2000;
    // Ledger rows to reach before measuring; 0 skips the growth. It is a lower bound, because
    // grow() counts the rows only once every 100 rounds.
    int64_t ledger = 0;
    std::vector<bool> group{false, true};
    // Stays empty unless --dir is given; parse() then fills in a temporary directory named after
    // the process id.
    std::filesystem::path dir;
    bool keep = false;
    bool reuse = false;
};

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// Latencies are in milliseconds and cover successful postings only; failures appear in `failed`
// and nowhere else.
struct Stats {
    double per_second = 0, p50 = 0, p99 = 0, max = 0;
    int64_t over_20ms = 0, over_50ms = 0, failed = 0;
};

// Takes the latencies by value because it sorts them. With 3000 latencies and 6000 ms of wall time
// the rate is 500 per second, p50 is the element at index 1500 and p99 the one at index 2970. The
// rate comes from wall time, not from the sum of latencies, so overlapping clients raise it.
Stats summarise(std::vector<double> ms, double wall_ms, int64_t failed) {
    Stats s;
    s.failed = failed;
    // With no successful posting there is nothing to index, so the figures stay zero and just the
    // failure count is reported.
    if (ms.empty()) return s;
    std::sort(ms.begin(), ms.end());
    const size_t n = ms.size();
    s.per_second = n / (wall_ms / 1000.0);
    s.p50 = ms[n / 2];
    s.p99 = ms[std::min(n - 1, n * 99 / 100)];
    s.max = ms.back();
    s.over_20ms = std::count_if(ms.begin(), ms.end(), [](double v) { return v > 20.0; });
    s.over_50ms = std::count_if(ms.begin(), ms.end(), [](double v) { return v > 50.0; });
    return s;
}

// What the grouped writes of one row cost: postings per commit, and the
// writer's time per posting (held in all, of it in COMMIT).
struct Grouping {
    double per_commit = 0, held_ms = 0, commit_ms = 0;
};

// The engine's counters keep running, so a row's share is the difference of two snapshots. 3000
// writes in 500 transactions give 6.0 postings per commit, and 1.5e9 ns held over those writes
// gives 0.5 ms per posting.
Grouping grouping(const Db::GroupStats& before, const Db::GroupStats& after) {
    Grouping g;
    const uint64_t commits = after.transactions - before.transactions;
    const double writes = static_cast<double>(after.writes - before.writes);
    // Avoids dividing by zero when no grouped write happened in between. The zero per_commit
    // returned here is what makes print_row() show dashes.
    if (commits == 0 || writes == 0) return g;
    g.per_commit = writes / static_cast<double>(commits);
    g.held_ms = static_cast<double>(after.held_ns - before.held_ns) / writes / 1e6;
    g.commit_ms = static_cast<double>(after.commit_ns - before.commit_ns) / writes / 1e6;
    return g;
}

// What a row cost the WAL: pages written per posting, the largest WAL file
// and the longest time the checkpoint thread held writers back.
struct WalCost {
    double pages = 0, largest_mib = 0, hold_ms = 0;
};

// The widths here must match those of the header line printed in main(). `engine_rate` is the
// engine row's rate under the same credit setting, and the /engine column is this row's rate
// divided by it.
void print_row(const char* path, const std::string& clients, bool credit, const char* group, const Grouping& g,
               const Stats& s, double engine_rate, const WalCost& w) {
    char grouped[64] = "      -       -       -";
    if (g.per_commit > 0) std::snprintf(grouped, sizeof grouped, "%7.1f %7.3f %7.3f", g.per_commit, g.held_ms, g.commit_ms);
    std::printf("%-7s %-8s %-6s %-5s %s %11.0f %9.2f %9.2f %9.1f %7lld %7lld %6lld %8.2f %6.1f %8.1f %7.1f\n", path,
                clients.c_str(), credit ? "on" : "off", group, grouped, s.per_second, s.p50, s.p99, s.max,
                static_cast<long long>(s.over_20ms), static_cast<long long>(s.over_50ms),
                static_cast<long long>(s.failed), engine_rate > 0 ? s.per_second / engine_rate : 1.0, w.pages,
                w.largest_mib, w.hold_ms);
    // Shows each row as soon as it is measured, even when the output goes to a pipe or a file.
    std::fflush(stdout);
}

// Holds the database, the services on top of it and the HTTP server on top of those, so the engine
// runs and the HTTP runs post through the same Services object. Expected order: prepare() on a new
// database, serve() before the first http_run(), stop() before destruction.
class Bench {
public:
    // The directory must exist already. The schema is migrated before the role permissions and the
    // services use it, which is why services_ is built in the body and not in the initialiser
    // list.
    explicit Bench(const Options& opt) : opt_(opt), db_(opt.dir / "app.db", 4) {
        migrate(db_);
        load_role_permissions(db_);
        services_ = std::make_unique<Services>(db_, opt.dir / "backups");
        // Done for a reused database too, so that the sign-in in http_run() can rely on kPassword.
        services_->user.set_password(1, kPassword, false);
    }

    // Fills a new database: master data and open receivables go straight into the tables in one
    // write, then the opening stock is posted through the document service. The ids are fixed and
    // start from 1, so it can't run twice on the same database; main() skips it when reusing one.
    void prepare() {
        db_.write([&](sqlite3* c) {
            // Starts at 2 although the stock loop and sale() also use warehouse 1, so that one
            // must exist by the time the constructor is done.
            for (int i = 2; i <= kWarehouses; ++i) {
                Stmt(c, "INSERT INTO warehouse (id, code, name, created_at, updated_at) VALUES (?, ?, ?, 'x', 'x');")
                    .bind(1, int64_t{i})
                    .bind(2, "WH" + std::to_string(i))
                    .bind(3, "仓库" + std::to_string(i))
                    .run();
            }
            // Items 3, 6, 9 and so on get a tax rate of 1300 and the others 0, so the random sales
            // mix taxed and untaxed lines.
            for (int i = 1; i <= kItems; ++i) {
                Stmt(c, "INSERT INTO item (id, code, name, tax_rate_bp, created_at, updated_at) "
                        "VALUES (?, ?, ?, ?, 'x', 'x');")
                    .bind(1, int64_t{i})
                    .bind(2, "SP" + std::to_string(100000 + i))
                    .bind(3, "商品" + std::to_string(i))
                    .bind(4, int64_t{i % 3 == 0 ? 1300 : 0})
                    .run();
            }
            for (int i = 1; i <= kBuyers + kOthers; ++i) {
                Stmt(c, "INSERT INTO customer (id, code, name, created_at, updated_at) VALUES (?, ?, ?, 'x', 'x');")
                    .bind(1, int64_t{i})
                    .bind(2, "KH" + std::to_string(10000 + i))
                    .bind(3, "客户" + std::to_string(i))
                    .run();
                // sale() and set_credit() address partners by the same numbers as customers, so
                // the benchmark depends on both numberings agreeing.
                ensure_partner_for_archive(c, PartnerSide::customer, i);
            }
            Stmt(c, "INSERT INTO supplier (code, name, created_at, updated_at) VALUES ('GYS1', '供应商', 'x', 'x');")
                .run();
            // Has to be read right after the supplier's insert: SQLite keeps just the latest rowid
            // per connection, and the receivables below would replace it.
            supplier_ = sqlite3_last_insert_rowid(c);
            // What the buyers owe already: opening receivables, never settled.
            auto e = Db::cached(c, "INSERT INTO ar_ap_entry (id, doc_id, doc_no, doc_type, direction, partner_id, "
                                   "partner_name, partner_key, biz_date, due_date, amount_cents, settled_cents, "
                                   "status, created_at, opening) VALUES (?, 0, ?, 'OPENING_AR', 1, ?, ?, ?, "
                                   "'2024-01-01', '2024-02-01', ?, 0, 'OPEN', 'x', 1);");
            // By default this makes 20 x 2000 = 40,000 rows through one prepared statement. A
            // buyer's amounts run from 1000 to 2999 cents, 3,999,000 cents in all.
            for (int b = 1; b <= kBuyers; ++b) {
                for (int k = 0; k < opt_.open; ++k) {
                    e->bind(1, next_id()).bind(2, "QC-" + std::to_string(b) + "-" + std::to_string(k));
                    e->bind(3, int64_t{b}).bind(4, "客户" + std::to_string(b)).bind(5, "P:" + std::to_string(b));
                    e->bind(6, int64_t{1000 + k});
                    e->run();
                    // SQLite refuses new bindings on a statement that has been stepped but not
                    // reset, and the next turn binds all six values again.
                    sqlite3_reset(e->handle());
                }
            }
        });
        // Opening stock: every item in every warehouse.
        for (int wh = 1; wh <= kWarehouses; ++wh) {
            // Splits the items into documents of 100 lines, 30 per warehouse and 150 in all. The
            // inner check on kItems keeps the last document in range should the item count stop
            // being a multiple of 100.
            for (int i = 1; i <= kItems; i += 100) {
                DocInput in = base("OTH_IN", wh);
                in.biz_category = "OPENING";
                // A million units of each item per warehouse, while a sale line takes at most 3,
                // so the measured issues don't run short of stock.
                for (int j = i; j < i + 100 && j <= kItems; ++j) in.lines.push_back(line(j, 1'000'000 * U, 500));
                services_->document.save_and_approve(in, false);
            }
        }
        // The only call of grow(), so --ledger has no effect on a reused database.
        if (opt_.ledger > 0) grow();
    }

    // Writes the limit to both the partner and the customer rows of the buyers, in one write so
    // that the two agree. The high limit of 9e15 cents dwarfs the roughly 4 million cents a buyer
    // owes at the start; 0 stands for no limit. Other customers are left alone.
    void set_credit(bool on) {
        db_.write([&](sqlite3* c) {
            Stmt(c, "UPDATE partner SET credit_limit_cents = ? WHERE id <= ?;")
                .bind(1, on ? int64_t{9'000'000'000'000'000} : int64_t{0})
                .bind(2, int64_t{kBuyers})
                .run();
            Stmt(c, "UPDATE customer SET credit_limit_cents = ? WHERE id <= ?;")
                .bind(1, on ? int64_t{9'000'000'000'000'000} : int64_t{0})
                .bind(2, int64_t{kBuyers})
                .run();
        });
    }

    // The engine alone, one posting after the other.
    Stats engine_run(int n) {
        std::vector<double> ms;
        const auto t0 = Clock::now();
        for (int i = 0; i < n; ++i) {
            // Built before p0, so making up the sale is not part of its latency; it does count in
            // the wall time behind the rate.
            DocInput in = sale();
            const auto p0 = Clock::now();
            services_->document.save_and_approve(in, true);
            ms.push_back(ms_since(p0));
        }
        return summarise(ms, ms_since(t0), 0);
    }

    void serve() {
        ServerInfo info;
        info.mode = "server";
        info.db_path = opt_.dir / "app.db";
        info.backup_dir = opt_.dir / "backups";
        info.listen = "127.0.0.1";
        server_ = std::make_unique<HttpServer>(services_->for_server(), std::move(info), random_hex(32), all_module_routes(*services_));
        // Port 0 lets the system pick a free port. bind() returns the one chosen, and http_run()
        // needs it to connect, so this comes before any client is created.
        port_ = server_->bind("127.0.0.1", 0);
        server_->serve_async();
    }
    void stop() { server_->stop(); }
    void set_group(bool on) { db_.set_group_commit(on); }
    Db::GroupStats group_stats() const { return db_.group_stats(); }

    // `clients` clients post `n` issues between them.
    Stats http_run(int clients, int n) {
        struct Client {
            std::unique_ptr<httplib::Client> http;
            httplib::Headers headers;
        };
        // Signing in happens before the clock starts, so neither the logins nor the setup of the
        // clients counts in the row.
        std::vector<Client> sessions;
        for (int c = 0; c < clients; ++c) {
            Client cl{std::make_unique<httplib::Client>("127.0.0.1", port_), {}};
            cl.http->set_keep_alive(true);
            cl.http->set_tcp_nodelay(true);  // as browsers do
            cl.http->set_read_timeout(60, 0);
            auto r = cl.http->Post("/api/login", {{"X-API-Version", "1"}},
                                   json{{"username", "admin"}, {"password", kPassword}}.dump(), "application/json");
            // An empty result means that no HTTP response arrived at all, so it is tested before
            // the status is read.
            if (!r || r->status != 200) {
                std::fprintf(stderr, "sign-in failed\n");
                std::exit(1);
            }
            std::string sid;
            for (const auto& [name, value] : r->headers) {
                // Cuts the session id out of the cookie: for "sid=abc; Path=/" the semicolon is at
                // index 7, so 3 characters from index 4 give "abc". Without a semicolon the count
                // becomes huge and substr() stops at the end of the string.
                if (name == "Set-Cookie" && value.rfind("sid=", 0) == 0) sid = value.substr(4, value.find(';') - 4);
            }
            // Sent with every posting of this client: the session cookie together with the CSRF
            // token from the same sign-in.
            cl.headers = {{"X-API-Version", "1"},
                          {"X-CSRF-Token", json::parse(r->body).value("csrf", "")},
                          {"Cookie", "sid=" + sid}};
            sessions.push_back(std::move(cl));
        }
        std::vector<std::string> bodies;
        // All bodies are made up front on this thread. sale() advances rng_ and seq_, which have
        // no lock, so the client threads must not call it; this also keeps JSON building out of
        // the timings.
        for (int i = 0; i < n; ++i) bodies.push_back(body(sale()));
        std::atomic<int> next{0};
        std::atomic<int64_t> failed{0};
        std::mutex mutex;
        std::vector<double> ms;
        const auto t0 = Clock::now();
        std::vector<std::thread> threads;
        for (int c = 0; c < clients; ++c) {
            threads.emplace_back([&, c] {
                std::vector<double> mine;
                // Each fetch_add claims one index, so a body is posted by exactly one client and a
                // faster client simply takes more of them. A thread ends when its index reaches n.
                for (int i; (i = next.fetch_add(1)) < n;) {
                    const auto p0 = Clock::now();
                    // Thread c uses only session c, so no connection is shared. `sessions` and
                    // `bodies` no longer change once the threads start, which is what lets them be
                    // read without a lock.
                    auto r = sessions[static_cast<size_t>(c)].http->Post(
                        "/api/documents", sessions[static_cast<size_t>(c)].headers, bodies[static_cast<size_t>(i)],
                        "application/json");
                    if (!r || r->status != 200) {
                        // fetch_add returns the count before the addition, so only the first
                        // failure of a run is printed while all of them are counted.
                        if (failed.fetch_add(1) == 0) {
                            std::fprintf(stderr, "posting failed: %d %s\n", r ? r->status : 0,
                                         r ? r->body.c_str() : "");
                        }
                        continue;
                    }
                    mine.push_back(ms_since(p0));
                }
                // Each thread collects its own latencies and merges them once at the end, so the
                // clients don't contend for this mutex between postings.
                std::lock_guard<std::mutex> lock(mutex);
                ms.insert(ms.end(), mine.begin(), mine.end());
            });
        }
        // All threads must be done before `ms` is read without the lock and before the wall time
        // is taken.
        for (std::thread& t : threads) t.join();
        return summarise(ms, ms_since(t0), failed.load());
    }

    int64_t ledger_rows() { return bench::ledger_rows(db_); }
    int64_t take_page_writes() {
        int64_t pages = 0;
        // Goes through write() because the page counter is read from the connection that write()
        // hands in.
        db_.write([&](sqlite3* c) { pages = bench::take_page_writes(c); });
        return pages;
    }
    Db::CheckpointStats take_checkpoint_stats() { return db_.take_checkpoint_stats(); }

private:
    static DocLineInput line(int64_t item, int64_t qty, int64_t price) { return bench::posting_line(item, qty, price); }
    // Request ids of this run: a reused database holds the last run's.
    DocInput base(const char* kind, int64_t wh) {
        return bench::dated_posting(kind, wh, ++seq_, "http-bench-" + std::to_string(::getpid()) + "-");
    }
    // Makes a sale of ten lines from a random warehouse, with 1 to 3 units per line at 1500 to
    // 1999 cents. Customer 0 means a random buyer; grow() passes an id above kBuyers instead. The
    // same item may turn up on more than one line.
    DocInput sale(int64_t customer = 0) {
        DocInput in = base("SAL_OUT", 1 + static_cast<int64_t>(rng_() % kWarehouses));
        in.partner_id = customer > 0 ? customer : 1 + static_cast<int64_t>(rng_() % kBuyers);
        for (int k = 0; k < kLines; ++k) {
            in.lines.push_back(line(1 + static_cast<int64_t>(rng_() % kItems), (1 + static_cast<int64_t>(rng_() % 3)) * U,
                                    1500 + static_cast<int64_t>(rng_() % 500)));
        }
        return in;
    }
    static std::string body(const DocInput& in) {
        json lines = json::array();
        for (const DocLineInput& l : in.lines) {
            // The quantity travels as a string of whole units, so 3 * U becomes "3". The division
            // is exact because sale() uses only multiples of U.
            lines.push_back({{"item_id", l.item_id}, {"qty", std::to_string(l.qty / U)}, {"price_cents", l.price_cents}});
        }
        return json{{"doc_type", in.doc_type},     {"warehouse_id", in.warehouse_id}, {"doc_date", in.doc_date},
                    {"partner_id", in.partner_id}, {"request_id", in.request_id},     {"lines", lines},
                    {"confirm_credit", true}}
            .dump();
    }
    // Receipts and sales to the other customers until the ledger is long enough.
    void grow() {
        // Opening stock already counts, so a target below it adds nothing. Otherwise each round
        // posts one receipt of 20 lines and four sales of 10, which makes 6000 document lines
        // between two counts.
        int64_t rows = ledger_rows();
        for (int round = 0; rows < opt_.ledger; ++round) {
            DocInput buy = base("PUR_IN", 1 + round % kWarehouses);
            buy.partner_id = supplier_;
            for (int k = 0; k < 20; ++k) buy.lines.push_back(line(1 + static_cast<int64_t>(rng_() % kItems), 5 * U, 600));
            services_->document.save_and_approve(buy, true);
            for (int k = 0; k < 4; ++k) {
                // Sells to customers 21 to 220 only, so the buyers' receivables stay as prepare()
                // left them.
                services_->document.save_and_approve(sale(kBuyers + 1 + static_cast<int64_t>(rng_() % kOthers)), true);
            }
            if (round % 100 == 99) {
                rows = ledger_rows();
                std::fprintf(stderr, "\r  ledger rows: %lld   ", static_cast<long long>(rows));
            }
        }
        std::fprintf(stderr, "\n");
    }

    // A reference, so the Options must outlive the Bench; main() declares them first.
    const Options& opt_;
    // Declared before services_ and server_, which depend on it: members are destroyed in reverse
    // order, so the database goes last.
    Db db_;
    std::unique_ptr<Services> services_;
    std::unique_ptr<HttpServer> server_;
    int port_ = 0;
    int64_t supplier_ = 0;
    // The fixed seed repeats the same random sequence from run to run. Rows within a run continue
    // the sequence and so post different sales.
    std::mt19937_64 rng_{99};
    int64_t seq_ = 0;
};

// Turns the command line into Options. An unknown option, a missing value or a wrong --group value
// prints a message and exits with status 2.
Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "missing value after %s\n", a.c_str());
                std::exit(2);
            }
            // Moves the outer loop's index on, so that the value is not taken for the next option.
            return argv[++i];
        };
        if (a == "--clients") {
            o.clients.clear();
            std::string list = value();
            size_t pos = 0;
            while (pos <= list.size()) {
                const size_t comma = list.find(',', pos);
                // For "1,8,32" the pieces start at 0, 2 and 4. At the last one `comma` is npos,
                // and substr() takes the rest of the string. Counts below 1 are raised to 1.
                o.clients.push_back(std::max(1, std::stoi(list.substr(pos, comma - pos))));
                if (comma == std::string::npos) break;
                pos = comma + 1;
            }
        } else if (a == "--postings") {
            // At least 1, because the pages per posting are divided by this number.
            o.postings = std::max(1, std::stoi(value()));
        } else if (a == "--open") {
            o.open = std::max(0, std::stoi(value()));
        } else if (a == "--ledger") {
            o.ledger = std::stoll(value());
        } else if (a == "--group") {
            const std::string g = value();
            if (g == "on") {
                o.group = {true};
            } else if (g == "off") {
                o.group = {false};
            } else if (g == "both") {
                o.group = {false, true};
            } else {
                std::fprintf(stderr, "--group takes on, off or both\n");
                std::exit(2);
            }
        } else if (a == "--dir") {
            o.dir = value();
        } else if (a == "--keep") {
            o.keep = true;
        } else if (a == "--reuse") {
            o.reuse = true;
        } else {
            std::fprintf(stderr,
                         "usage: http_bench [--clients 1,8,32] [--postings N] [--open 2000] [--ledger ROWS] "
                         "[--group on|off|both] [--dir D] [--keep] [--reuse]\n");
            std::exit(2);
        }
    }
    // The process id keeps simultaneous runs apart. It also means that --reuse needs --dir to find
    // the database of an earlier run.
    if (o.dir.empty()) o.dir = std::filesystem::temp_directory_path() / ("mirvel-http-bench-" + std::to_string(::getpid()));
    return o;
}

} // namespace

int main(int argc, char** argv) {
    const Options opt = parse(argc, argv);
    // Without an app.db in the directory, --reuse falls back to preparing a new database.
    const bool reuse = opt.reuse && std::filesystem::exists(opt.dir / "app.db");
    if (!reuse) {
        // Deletes everything in the directory, also one named with --dir, so that a new database
        // never meets old files.
        std::filesystem::remove_all(opt.dir);
        std::filesystem::create_directories(opt.dir);
    }
    // Comes after the directory has been emptied and created, as the logs are written inside it.
    init_logging(LogOptions{opt.dir / "logs", LogLevel::WARN});
    {
        // Lives in its own block so that the database is closed before logging shuts down and the
        // directory is removed.
        Bench bench(opt);
        std::fprintf(stderr, "preparing: %d buyers with %d open receivables each...\n", kBuyers, opt.open);
        if (!reuse) bench.prepare();
        bench.serve();
        std::printf("ledger rows %lld; %d buyers with %d open receivables each; %d postings per row\n",
                    static_cast<long long>(bench.ledger_rows()), kBuyers, opt.open, opt.postings);
        std::printf("%-7s %-8s %-6s %-5s %7s %7s %7s %11s %9s %9s %9s %7s %7s %6s %8s %6s %8s %7s\n", "path",
                    "clients", "credit", "group", "/commit", "held", "commit", "postings/s", "p50 ms", "p99 ms",
                    "max ms", ">20ms", ">50ms", "failed", "/engine", "pages", "WAL MiB", "ckpt ms");
        bench::WalWatch wal(opt.dir / "app.db-wal");
        // Pages per posting, the largest WAL and the checkpoint thread's
        // longest hold of the writer since the last call.
        auto wal_cost = [&](int postings) {
            WalCost w;
            // Divides by the postings asked for, so failed ones count in the divisor too.
            w.pages = static_cast<double>(bench.take_page_writes()) / postings;
            w.largest_mib = wal.take_largest_mib();
            w.hold_ms = static_cast<double>(bench.take_checkpoint_stats().longest_hold_ns) / 1e6;
            return w;
        };
        // Discards what the preparation added to the three counters, so that the first row doesn't
        // pay for it.
        bench.take_page_writes();
        wal.take_largest_mib();
        bench.take_checkpoint_stats();
        // All rows share one database and each adds its issues, so later rows work on a fuller
        // one. The defaults give 7 rows per credit setting, 14 in all, or 42,000 issues.
        for (bool credit : {true, false}) {
            bench.set_credit(credit);
            // Changing the limits writes pages itself; dropping them here keeps them out of the
            // engine row.
            bench.take_page_writes();
            // The engine alone, one posting after the other, as the server runs it.
            bench.set_group(true);
            Db::GroupStats before = bench.group_stats();
            const Stats engine = bench.engine_run(opt.postings);
            print_row("engine", "-", credit, "-", grouping(before, bench.group_stats()), engine, engine.per_second,
                      wal_cost(opt.postings));
            for (int clients : opt.clients) {
                for (bool group : opt.group) {
                    bench.set_group(group);
                    // Taken afresh for every row, after the switch of mode, so that grouping()
                    // sees only this row's writes.
                    before = bench.group_stats();
                    const Stats s = bench.http_run(clients, opt.postings);
                    print_row("http", std::to_string(clients), credit, group ? "on" : "off",
                              grouping(before, bench.group_stats()), s, engine.per_second, wal_cost(opt.postings));
                }
            }
        }
        bench.set_group(true);
        // The server works on the services and the database that Bench owns, so it is stopped
        // before the block ends and destroys them.
        bench.stop();
    }
    shutdown_logging();
    // Applies to a reused database as well: to use it once more, --keep has to be given again.
    if (!opt.keep) std::filesystem::remove_all(opt.dir);
    return 0;
}
