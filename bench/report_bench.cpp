// Report answers through HTTP on a year of trade (bench/support/trade_year.h),
// with the periods a user picks: the whole year and one month. The real
// server runs on loopback; one signed-in client on a kept connection calls
// each answer --runs times and prints the median and the slowest, next to
// the target. Pages (first, 10,000 rows deep, last) come first, then the
// reads that are not paged (summaries of the year, the stock balance, the
// summaries under each filter and over a period cut mid-month, pages of one
// item, customer or supplier, the keyword search of the document list) and
// last the CSV downloads of the year, in rows per second, the sales lines beside the sqlite3 shell
// writing the same rows as CSV.
//
//   report_bench [--ledger 1000000] [--runs 20] [--dir D] [--keep] [--reuse] [--filtered]
//                [--streamed-only] [--server-exe PATH]...
//
// Last, the largest answers come from the program started as a server
// process of its own on the same data: their first byte, rate and the
// server's resident memory while each runs and after twenty of them. Each
// --server-exe (default: the mirvel-inventory beside this program) is
// measured in turn, so a build before a change and one after it meet the
// same data in one run.
//
// The database is generated in D (a temporary directory by default) unless
// --reuse finds one there; --keep leaves it for the next --reuse.
// --filtered measures the filtered summaries and pages alone;
// --streamed-only the answers from a server process alone.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/services.h"
#include "core/db.h"
#include "core/log.h"
#include "core/migrations.h"
#include "http/roles.h"
#include "support/http_client.h"
#include "support/free_port.h"
#include "support/trade_year.h"

using namespace mirvel;
using Clock = std::chrono::steady_clock;

namespace {

// Set on the first user in main and used for each sign-in, in this process and against the server
// processes, which read the same database.
constexpr const char* kPassword = "bench-password-1";

struct Options {
    int64_t ledger_rows = 1'000'000;
    int runs = 20;
    std::filesystem::path dir;
    bool keep = false;
    bool reuse = false;
    bool filtered_only = false;
    bool streamed_only = false;  // only the streamed answers from a server process
    // Measured in the order given. parse fills in the default, so the list has at least one entry
    // afterwards.
    std::vector<std::filesystem::path> server_exes;  // empty: the program beside this one
};

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // An option that needs a value but stands last matches none of its branches and ends in
        // the usage text with status 2.
        const bool has_value = i + 1 < argc;
        if (a == "--ledger" && has_value) {
            o.ledger_rows = std::stoll(argv[++i]);
        } else if (a == "--runs" && has_value) {
            // The timing functions read the middle of their samples, so one run is the minimum.
            o.runs = std::max(1, std::stoi(argv[++i]));
        } else if (a == "--dir" && has_value) {
            o.dir = argv[++i];
        } else if (a == "--keep") {
            o.keep = true;
        } else if (a == "--reuse") {
            o.reuse = true;
        } else if (a == "--filtered") {
            o.filtered_only = true;
        } else if (a == "--streamed-only") {
            o.streamed_only = true;
        } else if (a == "--server-exe" && has_value) {
            o.server_exes.emplace_back(argv[++i]);
        } else {
            std::fprintf(stderr, "usage: report_bench [--ledger N] [--runs N] [--dir D] [--keep] [--reuse] "
                                 "[--filtered] [--streamed-only] [--server-exe PATH]...\n");
            std::exit(2);
        }
    }
    if (o.server_exes.empty()) {
        // The link under /proc names the running program itself, so the default is found whatever
        // the working directory is.
        o.server_exes.push_back(std::filesystem::read_symlink("/proc/self/exe").parent_path() / "mirvel-inventory");
    }
    if (o.dir.empty()) {
        // Named after the ledger size and not after the process, so that a later run with --reuse
        // and the same --ledger finds the data again: the default is mirvel-report-bench-1000000.
        o.dir = std::filesystem::temp_directory_path() / ("mirvel-report-bench-" + std::to_string(o.ledger_rows));
    }
    return o;
}

// The first two figures of the kernel's load line, the averages over one and five minutes. They
// are printed beside the measurements, so that a run on a busy machine can be told from a quiet
// one.
std::string load_average() {
    std::ifstream f("/proc/loadavg");
    std::string one, five;
    f >> one >> five;
    return one + " " + five;
}

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

struct Answer {
    // Stays 0 when no answer arrived at all, which sets a broken connection apart from an error
    // the server sent.
    int status = 0;
    std::string body;
};

// Signs in once when built and then reuses the same client and headers, so the calls timed later
// contain no sign-in. The server must already be listening, and the password must be set.
class Caller {
public:
    Caller(int port) : session_(bench::sign_in(port, "admin", kPassword)) {}
    Answer get(const std::string& path) {
        const auto r = session_.http->Get(path, session_.headers);
        // The result is empty when the request failed below HTTP; the default Answer then carries
        // status 0 and no body.
        if (!r) return {};
        return {r->status, r->body};
    }

private:
    bench::SignedIn session_;
};

struct Timed {
    double p50 = 0, max = 0;
    // Kept so that report can print the size and status and the caller can read totals from the
    // body.
    Answer last;
};

// Times `runs` calls of one path over the caller's connection. The body is received in full before
// the clock is read, so the time covers the whole answer and not just its first byte.
Timed time_calls(Caller& caller, const std::string& path, int runs) {
    std::vector<double> ms;
    Timed t;
    for (int i = 0; i < runs; ++i) {
        const auto start = Clock::now();
        t.last = caller.get(path);
        ms.push_back(ms_since(start));
        // Ends at the first failure. Its sample is already stored, so the list is not empty, and
        // the figures then cover the calls up to and including the failed one.
        if (t.last.status != 200) break;
    }
    std::sort(ms.begin(), ms.end());
    t.p50 = ms[ms.size() / 2];
    t.max = ms.back();
    return t;
}

// Reads the load at the moment the section starts, because it can change over a long run.
void header(const char* title) {
    std::printf("\n%s (load %s)\n  %-52s %9s %9s %10s %9s\n", title, load_average().c_str(), "answer", "p50 ms",
                "max ms", "bytes", "target");
}

// Prints one answer's line; returns its JSON (null when it is not JSON or failed).
nlohmann::json report(const std::string& label, const Timed& t, double target_ms) {
    // The median decides between met and MISSED; the slowest call is shown but does not count. A
    // median of 50.0 against a target of 50 is met. A status other than 200 is added at the end of
    // the line.
    std::printf("  %-52s %9.1f %9.1f %10zu %5.0f %s%s\n", label.c_str(), t.p50, t.max, t.last.body.size(), target_ms,
                t.p50 <= target_ms ? "met" : "MISSED",
                t.last.status == 200 ? "" : (" (status " + std::to_string(t.last.status) + ")").c_str());
    std::fflush(stdout);
    // Parsing with exceptions turned off: text that is not JSON gives a value that is not an
    // object, so callers test is_object before they read totals from it.
    return nlohmann::json::parse(t.last.body, nullptr, false);
}

// Encodes byte by byte, so a UTF-8 character becomes several groups: "恒" is the bytes E6 81 92 and
// turns into %E6%81%92. Letters, digits and the three marks in the test stay as they are.
std::string percent_encoded(const std::string& text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    // The byte has to be unsigned: isalnum is not defined for negative values, and the shift below
    // would give a negative index into the digits.
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

struct Period {
    const char* name;
    std::string from, to;
};

// Returns the first column of the first row as a number, or 0 when there is no row. busiest and
// the lookup of the year use it for values that are not counts.
int64_t count(Db& db, const std::string& sql) {
    int64_t n = 0;
    db.read([&](sqlite3* c) {
        Stmt s(c, sql);
        if (s.step()) n = s.i64(0);
    });
    return n;
}

// The busiest of a kind: the id with the most rows of `sql` (id, count).
int64_t busiest(Db& db, const std::string& sql) {
    // `sql` must yield the columns id and n. Ties go to the lowest id, so the choice is the same
    // on each run over the same data; without rows the result is 0.
    return count(db, "SELECT id FROM (" + sql + ") ORDER BY n DESC, id LIMIT 1;");
}

// The year summaries under each of their filters alone (the busiest
// customer, supplier, item and salesperson, the largest warehouse) and over
// a period cut mid-month; then pages of one item, customer or supplier, deep
// (offset 10,000) and last.
void filtered_reports(Caller& caller, Db& db, const std::string& year, int runs, double summary_ms, double page_ms) {
    // Documents without a customer are left out, or id 0 could win and the filter would not name a
    // real customer. The salesperson below has the same guard.
    const int64_t customer = busiest(db, "SELECT customer_id AS id, COUNT(*) AS n FROM doc_header WHERE doc_type = "
                                         "'SAL_OUT' AND customer_id > 0 GROUP BY 1");
    const int64_t supplier = busiest(db, "SELECT partner_id AS id, COUNT(*) AS n FROM doc_header WHERE doc_type = "
                                         "'PUR_IN' GROUP BY 1");
    // Adds up the line counts of the daily totals instead of counting the document lines, which
    // are far more numerous than the days they are summed into.
    const int64_t item = busiest(db, "SELECT item_id AS id, SUM(line_count) AS n FROM trade_item_day_total GROUP BY 1");
    const int64_t warehouse = busiest(db, "SELECT warehouse_id AS id, COUNT(*) AS n FROM doc_header GROUP BY 1");
    const int64_t salesperson = busiest(db, "SELECT salesperson_id AS id, COUNT(*) AS n FROM doc_header WHERE "
                                            "salesperson_id > 0 GROUP BY 1");
    const std::string y = "from=" + year + "-01-01&to=" + year + "-12-31";
    // Both ends fall inside a month, so totals kept by whole months cannot answer this period
    // alone: February from the 15th and November up to the 14th need their days.
    const std::string mid = "from=" + year + "-02-15&to=" + year + "-11-14";
    // Ready-made pieces of a query string, one filter each. They carry no "&", which is added
    // where they are joined.
    const std::string c = "customer_id=" + std::to_string(customer), s = "supplier_id=" + std::to_string(supplier),
                      i = "item_id=" + std::to_string(item), w = "warehouse_id=" + std::to_string(warehouse),
                      p = "salesperson_id=" + std::to_string(salesperson);
    header("Year summaries with one filter, and mid-month periods");
    std::printf("  (customer %lld, supplier %lld, item %lld, warehouse %lld, salesperson %lld)\n",
                static_cast<long long>(customer), static_cast<long long>(supplier), static_cast<long long>(item),
                static_cast<long long>(warehouse), static_cast<long long>(salesperson));
    // Each path ends in "?" or "&", so the period can be appended directly. The filter lists
    // differ because each report is measured with the filters named for it here.
    const struct {
        const char* label;
        std::string path;
        std::vector<std::pair<const char*, std::string>> filters;
    } summaries[] = {
        {"sales summary by customer", "/api/reports/sales-summary?",
         {{"customer", c}, {"item", i}, {"warehouse", w}, {"salesperson", p}}},
        {"sales summary by salesperson", "/api/reports/sales-summary?dimension=salesperson&",
         {{"customer", c}, {"item", i}, {"warehouse", w}, {"salesperson", p}}},
        {"sales profit", "/api/reports/sales-profit?", {{"customer", c}, {"item", i}}},
        {"purchase summary by supplier", "/api/reports/purchase-summary?",
         {{"supplier", s}, {"item", i}, {"warehouse", w}}},
        {"purchase summary by item", "/api/reports/purchase-summary?by=item&",
         {{"supplier", s}, {"item", i}, {"warehouse", w}}},
        {"inventory summary", "/api/reports/inventory-summary?", {{"item", i}, {"warehouse", w}}},
        {"goods flow", "/api/reports/goods-flow?", {{"item", i}, {"warehouse", w}}},
        {"other-flow summary", "/api/reports/other-flow-summary?", {{"warehouse", w}}},
    };
    for (const auto& r : summaries) {
        // One filter at a time over the whole year, so a missed target points to a single filter.
        for (const auto& [name, filter] : r.filters) {
            report(std::string(r.label) + ", year, " + name,
                   time_calls(caller, r.path + y + "&" + filter, runs), summary_ms);
        }
        // The cut period without a filter, then with the warehouse, to show whether the filter
        // adds to the cost of the partial months.
        report(std::string(r.label) + ", mid-month", time_calls(caller, r.path + mid, runs), summary_ms);
        report(std::string(r.label) + ", mid-month, warehouse", time_calls(caller, r.path + mid + "&" + w, runs),
               summary_ms);
    }
    header("Pages of one item, customer or supplier");
    const struct {
        const char* report;
        const char* name;
        std::string filter;
    } pages[] = {{"stock-ledger", "item", i},    {"sales-detail", "item", i},    {"sales-detail", "customer", c},
                 {"purchase-detail", "item", i}, {"purchase-detail", "supplier", s}};
    for (const auto& pg : pages) {
        const std::string base = "/api/reports/" + std::string(pg.report) + "?" + y + "&" + pg.filter;
        const std::string label = std::string(pg.report) + ", year, one " + pg.name;
        // The first page is measured for its own sake and also supplies the total and the page
        // size that decide which deeper pages exist.
        const nlohmann::json first = report(label + ", first page", time_calls(caller, base, runs), page_ms);
        // A failed or unreadable first page counts as a total of 0, so both deeper measurements
        // are left out and no offset is made up.
        const int64_t total = first.is_object() ? first.value("total", int64_t{0}) : 0;
        const int64_t limit = first.is_object() ? first.value("limit", int64_t{200}) : 200;
        // Strictly more, because offset 10,000 skips that many rows: with exactly 10,000 the page
        // would be empty.
        if (total > 10'000) {
            report(label + ", offset 10,000", time_calls(caller, base + "&offset=10000", runs), page_ms);
        }
        if (total > limit) {
            // The start of the last page that still has rows. With 1234 rows and pages of 200,
            // 1233 / 200 is 6 and the offset 1200 leaves 34 rows. With 1200 rows the subtraction
            // gives 1000, a full page, where 1200 would give an empty one.
            const int64_t last = (total - 1) / limit * limit;
            report(label + ", last page (offset " + std::to_string(last) + ")",
                   time_calls(caller, base + "&offset=" + std::to_string(last), runs), page_ms);
        }
    }
}


// ---- streamed answers: first byte, rate and the server's memory -----------
//
// The program itself serves on a copy of nothing: it is started on the same
// data directory as a process of its own, so its resident memory is the
// server's alone (allocator settings of the real program included). Each
// answer is read as it arrives and thrown away; the server's RssAnon is
// sampled every 2 ms while it runs, VmHWM reset before it.

struct ServerProcess {
    pid_t pid = -1;
    int port = 0;
};

// Starts the program on `dir` and returns once it answers. The caller owns the process and must
// pass it to stop_server_process, which ends it and collects its exit status.
ServerProcess start_server_process(const std::filesystem::path& exe, const std::filesystem::path& dir) {
    ServerProcess p;
    p.port = bench::free_port();
    // Built before the fork. This process can have other threads, and in the child of such a
    // process memory allocation may hang on a lock that no thread is left to release.
    const std::string port = std::to_string(p.port), data = dir.string(), path = exe.string();
    p.pid = ::fork();
    if (p.pid == 0) {
        // The child's output is thrown away so that it does not mix with the printed tables. execl
        // returns only when it failed; _exit then ends the child without running exit handlers or
        // flushing buffers inherited from the parent.
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::execl(path.c_str(), path.c_str(), "--server", "--listen", "127.0.0.1", "--port", port.c_str(), "--data",
                data.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    httplib::Client probe("127.0.0.1", p.port);
    // The listening port alone does not show that the program is ready, so the health answer is
    // polled. 600 tries with 100 ms between them wait about a minute at least before the benchmark
    // gives up with status 1.
    for (int i = 0; i < 600; ++i) {
        if (auto r = probe.Get("/api/health"); r && r->status == 200) return p;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::fprintf(stderr, "the server process did not start (%s)\n", path.c_str());
    std::exit(1);
}

// Asks the process to end and then waits until it has. The wait matters twice: the next server
// opens the same data directory after this one is gone, and no ended child is left uncollected.
void stop_server_process(ServerProcess& p) {
    ::kill(p.pid, SIGTERM);
    int status = 0;
    ::waitpid(p.pid, &status, 0);
}

// A field of /proc/<pid>/status in KiB ("RssAnon", "VmHWM").
int64_t status_kib(pid_t pid, const char* field) {
    // Opened anew on each call, because the kernel writes the text at the time of reading. The
    // result is 0 when the field or the process is missing, which leaves a running maximum
    // unchanged.
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    const std::string name = std::string(field) + ":";
    while (std::getline(f, line)) {
        // The colon is part of the match, so a field whose name starts the same way is not taken.
        // stoll skips the blanks and stops before the unit.
        if (line.rfind(name, 0) == 0) return std::stoll(line.substr(name.size()));
    }
    return 0;
}

// Follows the memory of another process from a thread of its own while the caller waits for an
// answer. RssAnon has no high-water mark to read afterwards, so the peak must be caught by
// sampling; a rise and fall within one 2 ms pause can go unseen.
class RssSampler {
public:
    explicit RssSampler(pid_t pid) : pid_(pid), thread_([this] {
        while (!stop_) {
            // Reading and storing the peak are two steps, which is enough because only this thread
            // writes it.
            peak_ = std::max<int64_t>(peak_, status_kib(pid_, "RssAnon"));
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }) {}
    // A std::thread that is still joinable when destroyed ends the program, so the destructor
    // stops it on paths where stop was not called.
    ~RssSampler() { stop(); }
    // Ends the sampling and returns the peak in KiB. A second call, such as the one from the
    // destructor, finds nothing to join and does no harm.
    int64_t stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        // One more sample after the join covers an answer that was over before the thread had
        // taken its first, and memory that grew after its last.
        return std::max<int64_t>(peak_, status_kib(pid_, "RssAnon"));
    }

private:
    pid_t pid_;
    std::atomic<bool> stop_{false};
    std::atomic<int64_t> peak_{0};
    // Declared last so that it is built last: the thread starts running in the constructor and
    // reads the flag and the peak at once, so both must be initialised before it.
    std::thread thread_;
};

struct Streamed {
    int status = 0;
    size_t bytes = 0;
    int64_t lines = 0;  // line ends, for a CSV
    double first_ms = 0, total_ms = 0;
};

// Reads an answer piece by piece and keeps just the counts, so a very large answer does not fill
// this process's memory or slow the reading down by storing it.
Streamed streamed_get(bench::SignedIn& session, const std::string& path) {
    Streamed s;
    const auto start = Clock::now();
    // The first callback sees the status line and headers, the second each piece of the body. Both
    // return true to go on; false would make the client break off the transfer.
    auto r = session.http->Get(
        path, session.headers, [](const httplib::Response&) { return true; },
        [&](const char* data, size_t n) {
            // No bytes counted yet means this is the first piece, so the time is that of the first
            // body data and not of the headers. An answer without a body leaves it at 0.
            if (s.bytes == 0) s.first_ms = ms_since(start);
            s.bytes += n;
            s.lines += std::count(data, data + n, '\n');
            return true;
        });
    s.total_ms = ms_since(start);
    // An empty result means the transfer failed, which is reported as status 0 even if part of the
    // body was counted.
    s.status = r ? r->status : 0;
    return s;
}

void streamed_answers(const std::filesystem::path& exe, const std::filesystem::path& dir, const std::string& year,
                      bool large, int runs) {
    ServerProcess server = start_server_process(exe, dir);
    bench::SignedIn session = bench::sign_in(server.port, "admin", kPassword);
    // Called before the idle memory is read, so that what the server sets up on its first report
    // counts as idle memory and not as the cost of the first answer measured.
    streamed_get(session, "/api/reports/dashboard?today=" + year + "-12-31");
    int64_t idle = status_kib(server.pid, "RssAnon");
    // The heap keeps what an answer freed: an answer measured on a server
    // process of its own shows what it takes, not what those before it left.
    const auto restart = [&] {
        // The order matters: the old process ends before the new one opens the data. The new one
        // listens on another port, so the session is replaced too, and the idle figure must be
        // that of the process measured from here on.
        stop_server_process(server);
        server = start_server_process(exe, dir);
        session = bench::sign_in(server.port, "admin", kPassword);
        streamed_get(session, "/api/reports/dashboard?today=" + year + "-12-31");
        idle = status_kib(server.pid, "RssAnon");
    };
    const std::string y = "from=" + year + "-01-01&to=" + year + "-12-31";
    // Account 1 is the fallback when no settlement of the year names an account.
    int64_t busy_account = 1, busy_rows = 0, all_rows = 0;
    {
        sqlite3* c = nullptr;
        // A connection of its own, for reading only, opened beside the running server. The two
        // queries give the row counts from which the rates of the fund ledgers are worked out.
        sqlite3_open_v2((dir / "app.db").c_str(), &c, SQLITE_OPEN_READONLY, nullptr);
        Stmt s(c, "SELECT account_id, COUNT(*) FROM settlement WHERE account_id > 0 AND settled_on BETWEEN ? AND ? "
                  "GROUP BY 1 ORDER BY 2 DESC LIMIT 1;");
        s.bind(1, year + "-01-01").bind(2, year + "-12-31");
        if (s.step()) busy_account = s.i64(0), busy_rows = s.i64(1);
        Stmt a(c, "SELECT COUNT(*) FROM settlement WHERE settled_on BETWEEN ? AND ?;");
        a.bind(1, year + "-01-01").bind(2, year + "-12-31");
        if (a.step()) all_rows = a.i64(0);
        // Both statements are still alive here and are finalised at the end of the block.
        // sqlite3_close_v2 allows that and frees the connection with the last of them;
        // sqlite3_close would refuse with SQLITE_BUSY and leave it open.
        sqlite3_close_v2(c);
    }
    std::printf("\nStreamed answers from the server process %s (pid %d, idle RssAnon %.1f MiB, load %s)\n"
                "  %-44s %9s %9s %9s %9s %9s %10s %10s\n",
                exe.c_str(), static_cast<int>(server.pid), static_cast<double>(idle) / 1024, load_average().c_str(),
                "answer",
                "MiB", "first ms", "p50 ms", "MiB/s", "rows/s", "peak +MiB", "VmHWM MiB");
    const struct {
        std::string label, path;
        // A positive number is the known row count, 0 leaves the rows/s column blank, and -1 takes
        // the line ends counted in the answer itself. For the fund ledgers it is the number of
        // settlements in the year plus one.
        int64_t rows;       // 0: not counted
        bool fresh = false;  // on a server process of its own (marked *)
    } answers[] = {
        {"fund ledger, busy account, year", "/api/reports/fund-ledger?account_id=" + std::to_string(busy_account) + "&" + y,
         busy_rows + 1},
        {"fund ledger, all accounts, year*", "/api/reports/fund-ledger?account_id=all&" + y, all_rows + 1, true},
        {"fund ledger CSV, all accounts, year*", "/api/reports/fund-ledger?account_id=all&format=csv&" + y,
         all_rows + 1, true},
        {"fund ledger XLSX, all accounts, year*", "/api/reports/fund-ledger?account_id=all&format=xlsx&" + y,
         all_rows + 1, true},
        {"goods flow, year", "/api/reports/goods-flow?" + y, 0},
        {"inventory summary, year", "/api/reports/inventory-summary?" + y, 0},
        {"inventory summary, mid-month", "/api/reports/inventory-summary?from=" + year + "-03-10&to=" + year + "-03-20", 0},
        {"stock balance, every row", "/api/reports/stock-balance", 0},
        {"sales profit, year", "/api/reports/sales-profit?" + y, 0},
        {"purchase summary by item, year", "/api/reports/purchase-summary?by=item&" + y, 0},
        {"ageing, both directions", "/api/reports/ar-ap-aging?as_of=" + year + "-12-31", 0},
        {"statement, one customer, year", "/api/reports/statement?partner_key=P:17&" + y, 0},
        {"sales detail, page of 5,000", "/api/reports/sales-detail?limit=5000&" + y, 0},
        {"items, every one", "/api/items", 0},
        {"receivables and payables, every entry", "/api/ar-ap", 0},
        {"sales lines CSV, year", "/api/reports/sales-detail?format=csv&" + y, -1},
    };
    for (const auto& a : answers) {
        // Changes server, session and idle together, so the differences printed below are against
        // the process that gave the answer. Answers after a fresh one go on using that process.
        if (a.fresh) restart();
        streamed_get(session, a.path);  // warm
        std::vector<double> total;
        Streamed last;
        double first = 0;
        int64_t peak = 0, hwm = 0;
        // A quarter of the runs, at least one: the default of 20 gives 5.
        for (int i = 0; i < std::max(1, runs / 4); ++i) {
            // Resets the high-water mark of the server, not of this process. The temporary stream
            // is closed at the end of the statement, so the reset has happened before the request
            // starts.
            std::ofstream("/proc/" + std::to_string(server.pid) + "/clear_refs") << "5";
            // A sampler for each run, started before the request and stopped right after it, so
            // the peak belongs to this answer.
            RssSampler sampler(server.pid);
            last = streamed_get(session, a.path);
            peak = std::max(peak, sampler.stop());
            hwm = std::max(hwm, status_kib(server.pid, "VmHWM"));
            total.push_back(last.total_ms);
            // The first-byte time is the best of the runs, while the total is their median. The
            // first run sets the value, because the minimum with the initial 0 would stay 0.
            first = i == 0 ? last.first_ms : std::min(first, last.first_ms);
        }
        std::sort(total.begin(), total.end());
        const double p50 = total[total.size() / 2];
        const double mib = static_cast<double>(last.bytes) / (1 << 20);
        // For -1 the lines of the last run are used; for a CSV this counts line ends, so a header
        // line counts as well.
        const int64_t rows = a.rows < 0 ? last.lines : a.rows;
        // Rates come from the median: 50 MiB with a median of 2000 ms are 25 MiB/s. The peak is
        // shown above the idle memory of the same process, the high-water mark as an absolute
        // figure.
        std::printf("  %-44s %9.2f %9.1f %9.1f %9.1f %9s %10.1f %10.1f%s\n", a.label.c_str(), mib, first, p50,
                    mib / (p50 / 1e3),
                    a.rows != 0 ? std::to_string(static_cast<int64_t>(static_cast<double>(rows) / (p50 / 1e3))).c_str()
                               : "",
                    static_cast<double>(peak - idle) / 1024, static_cast<double>(hwm) / 1024,
                    last.status == 200 ? "" : (" (status " + std::to_string(last.status) + ")").c_str());
    }
    std::printf("  * on a server process of its own, above its own idle RssAnon\n");
    // Twenty of the largest, four at a time, then 30 s of rest.
    {
        const std::string path = "/api/reports/fund-ledger?account_id=all&" + y;
        // Runs on whichever process served the last answers of the table, so its heap already
        // holds what those left behind; the idle figure subtracted below is from that same
        // process.
        RssSampler sampler(server.pid);
        const auto start = Clock::now();
        std::vector<std::thread> clients;
        std::atomic<int> failed{0};
        for (int c = 0; c < 4; ++c) {
            // Each thread signs in for itself, because requests on one shared client would wait
            // for each other and the server would not see four at a time. Four threads with five
            // calls each make the twenty.
            clients.emplace_back([&] {
                bench::SignedIn own = bench::sign_in(server.port, "admin", kPassword);
                for (int i = 0; i < 5; ++i) {
                    // Four threads count failures at once, so the counter is atomic.
                    if (streamed_get(own, path).status != 200) ++failed;
                }
            });
        }
        for (std::thread& t : clients) t.join();
        const double seconds = ms_since(start) / 1e3;
        // Stopped after the threads have joined, so the peak covers the whole load and nothing of
        // the rest that follows.
        const int64_t peak = sampler.stop();
        const int64_t right_after = status_kib(server.pid, "RssAnon");
        // Comparing the memory before and after the pause separates what the server gives back
        // when idle from what its heap keeps.
        std::this_thread::sleep_for(std::chrono::seconds(30));
        const int64_t rested = status_kib(server.pid, "RssAnon");
        std::printf("  20 x fund ledger of all accounts, 4 at a time: %.1f s, %d failed; RssAnon above idle: peak %.1f "
                    "MiB, after %.1f MiB, 30 s later %.1f MiB (load %s)\n",
                    seconds, failed.load(), static_cast<double>(peak - idle) / 1024,
                    static_cast<double>(right_after - idle) / 1024, static_cast<double>(rested - idle) / 1024,
                    load_average().c_str());
    }
    (void)large;
    stop_server_process(server);
}
} // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);  // figures appear as they are measured
    const Options opt = parse(argc, argv);
    // --reuse without a database in the directory falls back to generating one, so it can be given
    // on the first run as well.
    const bool reuse = opt.reuse && std::filesystem::exists(opt.dir / "app.db");
    if (!reuse) {
        // Reached only when new data is wanted, so --reuse with a database present does not delete
        // it. What else the directory held is removed.
        std::filesystem::remove_all(opt.dir);
        std::filesystem::create_directories(opt.dir);
    }
    // The log files go into the data directory, which exists by now: it was either just created or
    // found with a database in it.
    init_logging(LogOptions{opt.dir / "logs", LogLevel::WARN});
    if (!reuse) {
        bench::TradeYearOptions g;
        g.ledger_rows = opt.ledger_rows;
        const auto start = Clock::now();
        const bench::TradeYearCounts n = bench::generate_trade_year(opt.dir / "app.db", g);
        std::printf("generated %lld documents, %lld ledger rows, %lld receivables and payables, %lld settlements in "
                    "%.1f s\n",
                    static_cast<long long>(n.documents), static_cast<long long>(n.ledger_rows),
                    static_cast<long long>(n.entries), static_cast<long long>(n.settlements), ms_since(start) / 1e3);
    }
    {
        Db db(opt.dir / "app.db", 4);
        // Also brings a reused database, perhaps left by an earlier build, to the schema this
        // program works with.
        migrate(db);
        load_role_permissions(db);
        Services services(db, opt.dir / "backups");
        // Must come before any sign-in. It is done on each run, so a reused database accepts the
        // same password too.
        services.user.set_password(1, kPassword, false);
        // Counted in the table and not taken from --ledger, because a reused database may be of
        // another size, and the targets depend on it.
        const int64_t ledger = count(db, "SELECT COUNT(*) FROM stock_ledger;");
        // The year of the newest document, taken from the first four characters of its date. The
        // periods are built from it, so they match the data whichever year it was generated for.
        const std::string year = std::to_string(count(db, "SELECT CAST(substr(MAX(doc_date), 1, 4) AS INTEGER) "
                                                          "FROM doc_header;"));
        // Targets of a million rows; ten million rows are allowed twice (pages)
        // and five times (summaries) as long.
        const bool large = ledger >= 5'000'000;
        const double page_ms = large ? 100 : 50, last_ms = large ? 100 : 150, summary_ms = large ? 1000 : 200;
        std::printf("%lld ledger rows, year %s, %d calls each\n", static_cast<long long>(ledger), year.c_str(),
                    opt.runs);

        if (opt.streamed_only) {
            // Each program meets the same data directory in turn, and each call stops its server
            // before the next one starts.
            for (const auto& exe : opt.server_exes) streamed_answers(exe, opt.dir, year, large, opt.runs);
            shutdown_logging();
            return 0;
        }
        // Serves from inside this process on the services built above. It has to be listening
        // before the caller is built, because the caller signs in at once.
        bench::LoopbackServer server(services, opt.dir);
        Caller caller(server.port());
        // The same reports over a long and a short period, to show how far the time depends on the
        // rows in the period and not on the page size.
        const std::vector<Period> periods = {{"year", year + "-01-01", year + "-12-31"},
                                             {"month", year + "-03-01", year + "-03-31"}};

        if (opt.filtered_only) {
            filtered_reports(caller, db, year, opt.runs, summary_ms, page_ms);
            shutdown_logging();
            return 0;
        }
        header("Pages");
        for (const char* report_name : {"stock-ledger", "sales-detail", "purchase-detail"}) {
            for (const Period& p : periods) {
                const std::string base = "/api/reports/" + std::string(report_name) + "?from=" + p.from + "&to=" + p.to;
                const std::string label = std::string(report_name) + ", " + p.name;
                const nlohmann::json first = report(label + ", first page", time_calls(caller, base, opt.runs), page_ms);
                // Total and page size come from the first page. If that answer failed they fall
                // back to 0 and 200, and the two deeper pages are skipped.
                const int64_t total = first.is_object() ? first.value("total", int64_t{0}) : 0;
                const int64_t limit = first.is_object() ? first.value("limit", int64_t{200}) : 200;
                if (total > 10'000) {
                    report(label + ", offset 10,000", time_calls(caller, base + "&offset=10000", opt.runs), page_ms);
                }
                if (total > limit) {
                    // Rounds down to a whole page: 1,000,000 rows with pages of 200 give 999,999 /
                    // 200 = 4999 and the offset 999,800, which is a full last page.
                    const int64_t last = (total - 1) / limit * limit;
                    report(label + ", last page (offset " + std::to_string(last) + ")",
                           time_calls(caller, base + "&offset=" + std::to_string(last), opt.runs), last_ms);
                }
            }
        }
        const std::string y = "from=" + year + "-01-01&to=" + year + "-12-31";
        report("dashboard", time_calls(caller, "/api/reports/dashboard?today=" + year + "-12-31", opt.runs), page_ms);
        report("statement, one customer, year", time_calls(caller, "/api/reports/statement?partner_key=P:17&" + y, opt.runs),
               page_ms);
        // Supplier partners have ids above 1,000,000, so this key names a supplier where P:17
        // above names a customer.
        report("statement, one supplier, year",
               time_calls(caller, "/api/reports/statement?partner_key=P:1000007&" + y, opt.runs), page_ms);
        report("fund ledger, one account, year",
               time_calls(caller, "/api/reports/fund-ledger?account_id=2&" + y, opt.runs), page_ms);
        report("fund ledger, all accounts, month",
               time_calls(caller,
                          "/api/reports/fund-ledger?account_id=all&from=" + year + "-03-01&to=" + year + "-03-31",
                          opt.runs),
               page_ms);
        report("fund balances", time_calls(caller, "/api/reports/fund-balances?as_of=" + year + "-12-31", opt.runs),
               page_ms);

        header("Reads that are not paged");
        // Kept as data so that each of them is measured in the same way and against the same
        // summary target.
        const struct {
            const char* label;
            std::string path;
        } summaries[] = {
            {"inventory summary, year", "/api/reports/inventory-summary?" + y},
            {"goods flow, year", "/api/reports/goods-flow?" + y},
            {"sales profit, year", "/api/reports/sales-profit?" + y},
            {"sales summary by customer, year", "/api/reports/sales-summary?" + y},
            {"sales summary by salesperson, year", "/api/reports/sales-summary?dimension=salesperson&" + y},
            {"purchase summary by supplier, year", "/api/reports/purchase-summary?" + y},
            {"purchase summary by item, year", "/api/reports/purchase-summary?by=item&" + y},
            {"other-flow summary, year", "/api/reports/other-flow-summary?" + y},
            {"ageing, both directions", "/api/reports/ar-ap-aging?as_of=" + year + "-12-31"},
        };
        for (const auto& s : summaries) report(s.label, time_calls(caller, s.path, opt.runs), summary_ms);
        report("stock balance, every row", time_calls(caller, "/api/reports/stock-balance", opt.runs), last_ms);
        filtered_reports(caller, db, year, opt.runs, summary_ms, page_ms);

        // A keyword of three or more characters that matches up to 1,000
        // documents: 20 ms; any other: 100 ms.
        for (const char* keyword : {"恒", "恒通", "0312", "XSCK" /* nearly every number */, "福州恒通商贸",
                                    "送货上门", "无此单号"}) {
            // The keywords contain characters outside ASCII, which cannot stand in a URL
            // unencoded.
            const std::string path = "/api/documents?doc_type=SAL_OUT&page_size=20&keyword=" +
                                     percent_encoded(keyword);
            const Timed t = time_calls(caller, path, opt.runs);
            const nlohmann::json j = nlohmann::json::parse(t.last.body, nullptr, false);
            // -1 when the answer is not JSON or lacks the count. The target below then falls to
            // the looser 100 ms instead of being taken for a rare match.
            const int64_t found = j.is_object() ? j.value("total_count", int64_t{-1}) : -1;
            size_t chars = 0;
            // Counts characters, not bytes: in UTF-8 the bytes that continue a character have the
            // top bits 10 and are skipped. "恒通" is six bytes and gives 2, "0312" gives 4.
            for (const char* c = keyword; *c; ++c) chars += (static_cast<unsigned char>(*c) & 0xC0) != 0x80;
            // Both conditions are needed for the strict target: "恒通" has two characters and gets
            // 100 ms however few documents match, and a long keyword with more than 1,000 matches
            // gets 100 ms too.
            report("sales issues, keyword \"" + std::string(keyword) + "\" (" + std::to_string(found) + " found)", t,
                   chars >= 3 && found >= 0 && found <= 1000 ? 20 : 100);
        }

        std::printf("\nCSV downloads of the year through HTTP (load %s)\n", load_average().c_str());
        for (const char* report_name : {"stock-ledger", "sales-detail", "purchase-detail"}) {
            const auto start = Clock::now();
            // One call for each report, without a median, because a download of a year is long.
            // The whole body is received and kept before the clock is read, and its lines are
            // counted after that, outside the time.
            const Answer a = caller.get("/api/reports/" + std::string(report_name) + "?format=csv&" + y);
            const double seconds = ms_since(start) / 1e3;
            const int64_t lines = std::count(a.body.begin(), a.body.end(), '\n');
            std::printf("  %-52s %8.2f s %10lld lines %9.0f lines/s %8.1f MiB%s\n", report_name, seconds,
                        static_cast<long long>(lines), static_cast<double>(lines) / seconds,
                        static_cast<double>(a.body.size()) / (1 << 20),
                        a.status == 200 ? "" : (" (status " + std::to_string(a.status) + ")").c_str());
        }
        // The shell writing the sales lines of the year as CSV, with the
        // statement the download runs for its rows.
        const std::string shell_sql =
            "SELECT h.doc_date, h.doc_no, COALESCE(NULLIF(h.customer, ''), '未指定客户'), "
            "COALESCE(NULLIF(h.salesperson_name, ''), '未指定业务员'), i.code, i.name, i.spec, i.unit, "
            "CASE WHEN h.doc_type = 'SAL_RET' THEN -l.qty ELSE l.qty END, l.price_cents, "
            "CASE WHEN h.doc_type = 'SAL_RET' THEN -l.amount_cents ELSE l.amount_cents END, "
            "-COALESCE(s.amount_cents, 0) FROM doc_header h JOIN doc_line l ON l.doc_id = h.id "
            "JOIN item i ON i.id = l.item_id LEFT JOIN stock_ledger s ON s.doc_id = h.id AND s.doc_line_id = l.id "
            "AND s.biz_type = h.doc_type WHERE +h.doc_type IN ('SAL_OUT', 'SAL_RET') AND h.status = 'APPROVED' "
            "AND h.doc_date >= '" + year + "-01-01' AND h.doc_date <= '" + year + "-12-31' "
            "ORDER BY h.doc_date, h.doc_no, l.id;";
        // The statement is passed in a file because it is full of single quotes, which would end
        // the quoting of a shell argument.
        const std::filesystem::path sql_file = opt.dir / "sales-lines.sql";
        // The temporary stream is closed at the end of this statement, so the file is complete
        // when the shell opens it.
        std::ofstream(sql_file) << shell_sql << "\n";
        // wc reduces the output to its line count, so the shell still has to write each row, but
        // this process reads a single number.
        const std::string command = "sqlite3 -csv '" + (opt.dir / "app.db").string() + "' < '" + sql_file.string() +
                                    "' | wc -l";
        const auto start = Clock::now();
        FILE* shell = ::popen(command.c_str(), "r");
        // Stays 0 when the pipe cannot be opened or gives no number, and the line then shows no
        // rows and a rate of 0.
        long long shell_lines = 0;
        if (shell) {
            // wc prints its number after the last row has passed through, so this read waits for
            // the whole export and the time below covers it.
            if (std::fscanf(shell, "%lld", &shell_lines) != 1) shell_lines = 0;
            ::pclose(shell);
        }
        const double seconds = ms_since(start) / 1e3;
        std::printf("  %-52s %8.2f s %10lld lines %9.0f lines/s\n", "sales lines, sqlite3 -csv", seconds, shell_lines,
                    static_cast<double>(shell_lines) / seconds);
        // Comes last, when the loopback measurements are finished, so the server processes do not
        // compete with them for the machine.
        for (const auto& exe : opt.server_exes) streamed_answers(exe, opt.dir, year, large, opt.runs);
    }
    shutdown_logging();
    if (!opt.keep) std::filesystem::remove_all(opt.dir);
    return 0;
}
