// Time and peak memory of building print models: the stock-balance report
// over 15,000 balances and the fund ledger over a large number of
// settlements (100,000 by default, the report prints' row limit), each
// answered by the real render handler in process (no socket). Peak memory is
// the growth of the process's resident high-water mark during one print
// (the mark is reset before each run).
//
//   print_bench [--settlements 100000] [--runs 5] [--dir D] [--keep]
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
#include "printing/print_render.h"
#include "server/roles.h"

using namespace mirvel;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kItems = 3000;
constexpr int kWarehouses = 5;

struct Options {
    int64_t settlements = 100000;
    int runs = 5;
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
        if (a == "--settlements") {
            o.settlements = std::stoll(value());
        } else if (a == "--runs") {
            o.runs = std::max(1, std::stoi(value()));
        } else if (a == "--dir") {
            o.dir = value();
        } else if (a == "--keep") {
            o.keep = true;
        } else {
            std::fprintf(stderr, "usage: print_bench [--settlements N] [--runs N] [--dir D] [--keep]\n");
            std::exit(2);
        }
    }
    if (o.dir.empty()) o.dir = std::filesystem::temp_directory_path() / ("mirvel-print-bench-" + std::to_string(getpid()));
    return o;
}

void load(Db& db, int64_t settlements) {
    db.write([&](sqlite3* c) {
        for (int w = 2; w <= kWarehouses; ++w) {
            Stmt(c, "INSERT INTO warehouse (id, code, name, created_at, updated_at) VALUES (?, ?, ?, 'x', 'x');")
                .bind(1, int64_t{w})
                .bind(2, "WH" + std::to_string(w))
                .bind(3, "仓库" + std::to_string(w))
                .run();
        }
        for (int i = 1; i <= kItems; ++i) {
            Stmt(c, "INSERT INTO item (id, code, name, created_at, updated_at) VALUES (?, ?, ?, 'x', 'x');")
                .bind(1, int64_t{i})
                .bind(2, "SP" + std::to_string(100000 + i))
                .bind(3, "商品" + std::to_string(i))
                .run();
            for (int w = 1; w <= kWarehouses; ++w) {
                Stmt(c, "INSERT INTO stock_balance (warehouse_id, item_id, qty, amount_cents, updated_at) "
                        "VALUES (?, ?, ?, ?, 'x');")
                    .bind(1, int64_t{w})
                    .bind(2, int64_t{i})
                    .bind(3, int64_t{(i * 7 + w) % 500} * 10000)
                    .bind(4, int64_t{(i * 13 + w) % 90000})
                    .run();
            }
        }
        for (int64_t n = 1; n <= settlements; ++n) {
            const int day = static_cast<int>(n * 729 / std::max<int64_t>(1, settlements));
            char date[24];
            std::snprintf(date, sizeof date, "%04d-%02d-%02d", 2024 + day / 365, 1 + day % 365 / 31 % 12, 1 + day % 28);
            Stmt(c, "INSERT INTO settlement (settle_no, direction, partner_key, partner_name, amount_cents, settled_on, "
                    "note, created_at, account_id, method, operator) VALUES (?, ?, ?, ?, ?, ?, ?, 'x', 1, 'BANK', '出纳');")
                .bind(1, "SK" + std::to_string(n))
                .bind(2, int64_t{n % 3 == 0 ? -1 : 1})
                .bind(3, "C:" + std::to_string(n % 400 + 1))
                .bind(4, "客户" + std::to_string(n % 400 + 1))
                .bind(5, 1000 + n % 50000)
                .bind(6, std::string(date))
                .bind(7, "货款")
                .run();
        }
    });
}

long status_kb(const char* field) {
    std::ifstream f("/proc/self/status");
    std::string line;
    const std::string prefix = std::string(field) + ":";
    while (std::getline(f, line)) {
        if (line.rfind(prefix, 0) == 0) return std::stol(line.substr(prefix.size()));
    }
    return -1;
}

void reset_peak() {
    std::ofstream f("/proc/self/clear_refs");
    f << "5";
}

void bench(Services& services, const char* label, const std::vector<std::pair<std::string, std::string>>& params,
           int runs) {
    std::vector<double> ms;
    long peak_growth_kb = 0;
    size_t bytes = 0;
    for (int i = 0; i < runs; ++i) {
        httplib::Request req;
        for (const auto& [k, v] : params) req.params.emplace(k, v);
        httplib::Response res;
        reset_peak();
        const long before = status_kb("VmRSS");
        const auto start = Clock::now();
        respond_render(services, req, res);
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        peak_growth_kb = std::max(peak_growth_kb, status_kb("VmHWM") - before);
        bytes = res.body.size();
        if (res.status != 200) {
            std::fprintf(stderr, "%s answered %d: %s\n", label, res.status, res.body.substr(0, 200).c_str());
            std::exit(1);
        }
    }
    std::sort(ms.begin(), ms.end());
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
        Db db(opt.dir / "app.db", 4);
        migrate(db);
        const auto start = Clock::now();
        load(db, opt.settlements);
        std::printf("loaded %d balances and %lld settlements in %.1f s\n", kItems * kWarehouses,
                    static_cast<long long>(opt.settlements),
                    std::chrono::duration<double>(Clock::now() - start).count());
        load_role_permissions(db);
        Services services(db, opt.dir / "backups");
        std::printf("  %-34s %9s %9s %10s %10s\n", "print", "p50 ms", "max ms", "peak MiB", "answer MiB");
        bench(services, "stock-balance, 15,000 rows",
              {{"target_type", "REPORT"}, {"target_key", "stock-balance"}}, opt.runs);
        bench(services, "fund-ledger, every settlement",
              {{"target_type", "REPORT"}, {"target_key", "fund-ledger"}, {"account_id", "1"}}, opt.runs);
    }
    shutdown_logging();
    if (!opt.keep) std::filesystem::remove_all(opt.dir);
    return 0;
}
