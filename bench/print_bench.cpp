// Time and peak memory of report print models on the synthetic history of
// bench/support (1,000,000 ledger rows by default): each print answered by
// the real render handler in process (no socket), the line reports at their
// 100,000-row default. Peak memory is the growth of the process's resident
// high-water mark during one print (the mark is reset before each run).
//
//   print_bench [--ledger 1000000] [--runs 5] [--dir D] [--keep]
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <httplib.h>

#include "app/services.h"
#include "core/db.h"
#include "core/log.h"
#include "core/migrations.h"
#include "http/roles.h"
#include "printing/print_render.h"
#include "printing/print_services.h"
#include "support/history.h"

using namespace mirvel;
using Clock = std::chrono::steady_clock;

namespace {

struct Options {
    int64_t ledger_rows = 1000000;
    int runs = 5;
    std::filesystem::path dir;
    bool keep = false;
};

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Steps i past the value it hands back, so the loop goes on with the next option. A
        // missing value ends the program with status 2.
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
            // time_print reads the middle and the last sample, so there must be at least one.
            o.runs = std::max(1, std::stoi(value()));
        } else if (a == "--dir") {
            o.dir = value();
        } else if (a == "--keep") {
            o.keep = true;
        } else {
            std::fprintf(stderr, "usage: print_bench [--ledger N] [--runs N] [--dir D] [--keep]\n");
            std::exit(2);
        }
    }
    // The process id gives each run a directory of its own; main empties it before loading.
    if (o.dir.empty()) o.dir = std::filesystem::temp_directory_path() / ("mirvel-print-bench-" + std::to_string(getpid()));
    return o;
}

// Reads one figure of this process from the kernel's status text. For a line such as "VmRSS:
// 5120 kB" it matches the name with its colon and stol skips the blanks and stops before the unit,
// giving 5120. Returns -1 when the field is not found.
long status_kb(const char* field) {
    std::ifstream f("/proc/self/status");
    std::string line;
    const std::string prefix = std::string(field) + ":";
    while (std::getline(f, line)) {
        if (line.rfind(prefix, 0) == 0) return std::stol(line.substr(prefix.size()));
    }
    return -1;
}

// Writing 5 to clear_refs makes Linux set the resident high-water mark back to the current
// resident size. The stream is flushed when it goes out of scope, so the reset is done by the time
// the function returns.
void reset_peak() {
    std::ofstream f("/proc/self/clear_refs");
    f << "5";
}

// Runs one print `runs` times and prints the median and slowest time, the largest memory growth of
// the runs and the size of the last answer.
void time_print(const PrintServices& services, const char* label, const std::vector<std::pair<std::string, std::string>>& params,
           int runs) {
    std::vector<double> ms;
    long peak_growth_kb = 0;
    size_t bytes = 0;
    for (int i = 0; i < runs; ++i) {
        // Request and response are built anew for each run, so no run starts with the body of the
        // one before it.
        httplib::Request req;
        for (const auto& [k, v] : params) req.params.emplace(k, v);
        httplib::Response res;
        reset_peak();
        // Read after the reset and before the clock starts: the growth is then measured from what
        // the process already held, and reading the status file is not part of the time.
        const long before = status_kb("VmRSS");
        const auto start = Clock::now();
        respond_render(services, req, res);
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        // If the process held 200 MiB before and its mark reached 260 MiB, this run counts as 60
        // MiB. Starting from 0 and taking the maximum keeps the result from going negative and
        // reports the worst run.
        peak_growth_kb = std::max(peak_growth_kb, status_kb("VmHWM") - before);
        bytes = res.body.size();
        // An error answer may come back far sooner than a real print, so its time would mislead;
        // the program stops with status 1 and shows the start of the answer.
        if (res.status != 200) {
            std::fprintf(stderr, "%s answered %d: %s\n", label, res.status, res.body.substr(0, 200).c_str());
            std::exit(1);
        }
    }
    std::sort(ms.begin(), ms.end());
    // The samples are sorted, so the last is the slowest. The memory figures are in KiB and the
    // body in bytes, hence the different divisors to reach MiB.
    std::printf("  %-34s %9.1f %9.1f %10.1f %10.1f\n", label, ms[ms.size() / 2], ms.back(), peak_growth_kb / 1024.0,
                bytes / (1024.0 * 1024.0));
}

} // namespace

int main(int argc, char** argv) {
    const Options opt = parse(argc, argv);
    std::filesystem::remove_all(opt.dir);
    std::filesystem::create_directories(opt.dir);
    init_logging(LogOptions{opt.dir / "logs", LogLevel::WARN});
    {
        // The block closes the database before logging stops and the directory is removed.
        Db db(opt.dir / "app.db", 4);
        migrate(db);
        const auto start = Clock::now();
        const bench::HistoryCounts counts = bench::load_history(db, opt.ledger_rows);
        std::printf("loaded %lld documents, %lld ledger rows, %lld settlements in %.1f s\n",
                    static_cast<long long>(counts.documents), static_cast<long long>(counts.ledger_rows),
                    static_cast<long long>(counts.settlements),
                    std::chrono::duration<double>(Clock::now() - start).count());
        load_role_permissions(db);
        Services all(db, opt.dir / "backups");
        // Filled by position, so the order here has to follow the declaration of PrintServices.
        const PrintServices services{all.db,    all.document, all.warehouse, all.print_template,
                                     all.setting, all.stock,  all.report,    all.settlement};
        std::printf("  %-34s %9s %9s %10s %10s\n", "print", "p50 ms", "max ms", "peak MiB", "answer MiB");
        const std::vector<std::pair<std::string, std::string>> report = {{"target_type", "REPORT"}};
        // Puts the parameter shared by the report prints in front of those of one print. The list
        // is taken by value, so the shared one stays unchanged for the next call.
        auto with = [&report](std::vector<std::pair<std::string, std::string>> more) {
            more.insert(more.begin(), report.begin(), report.end());
            return more;
        };
        // The first print also meets whatever is still cold after the load; such a cost shows in
        // its slowest time more than in its median.
        time_print(services, "stock-balance, every balance", with({{"target_key", "stock-balance"}}), opt.runs);
        time_print(services, "stock-ledger, 100,000-row default", with({{"target_key", "stock-ledger"}}), opt.runs);
        time_print(services, "purchase-detail, 100,000-row default", with({{"target_key", "purchase-detail"}}),
                   opt.runs);
        time_print(services, "inventory-summary, one year",
              with({{"target_key", "inventory-summary"}, {"from", "2025-01-01"}, {"to", "2025-12-31"}}), opt.runs);
        // The account is given as the word "all" instead of an id, to print the ledger across
        // accounts.
        time_print(services, "fund-ledger, every account", with({{"target_key", "fund-ledger"}, {"account_id", "all"}}),
              opt.runs);
    }
    shutdown_logging();
    if (!opt.keep) std::filesystem::remove_all(opt.dir);
    return 0;
}
