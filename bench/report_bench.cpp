// Response time of the report routes on a large database. Writes the
// synthetic history (bench/support/history.h) at schema 41, migrates to the
// current schema, then calls each report's route handler in process, the way
// the server does after the gate and the guard: JSON pages with their totals,
// the summaries over a year, and the full CSV and XLSX exports of the stock
// ledger, whose rows per second and growth of anonymous resident memory
// (RssAnon) are measured while the body is produced into a discarding sink.
//
//   report_bench [--ledger 1000000] [--runs 20] [--dir D] [--keep] [--reuse]
//
// --keep leaves the database in D; --reuse starts from the database a kept
// run left there (same --ledger) instead of writing it again.
#include <sqlite3.h>
#include <time.h>
#include <unistd.h>

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "app/services.h"
#include "core/db.h"
#include "core/log.h"
#include "core/migrations.h"
#include "core/xlsx_writer.h"
#include "reports/report_handlers.h"
#include "support/history.h"

using namespace mirvel;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kSchemaBeforeReports = 41;
constexpr double kPageTargetMs = 20;
constexpr double kSummaryTargetMs = 500;
constexpr double kExportTargetRowsPerSecond = 300000;
constexpr double kExportTargetRssMiB = 32;

struct Options {
    int64_t ledger_rows = 1000000;
    int runs = 20;
    std::filesystem::path dir;
    bool keep = false;
    bool reuse = false;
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
        } else if (a == "--reuse") {
            o.reuse = true;
        } else {
            std::fprintf(stderr, "usage: report_bench [--ledger N] [--runs N] [--dir D] [--keep] [--reuse]\n");
            std::exit(2);
        }
    }
    if (o.dir.empty()) {
        o.dir = std::filesystem::temp_directory_path() / ("mirvel-report-bench-" + std::to_string(o.ledger_rows));
    }
    return o;
}

// Anonymous resident memory of this process, in KiB.
int64_t rss_anon_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("RssAnon:", 0) == 0) return std::stoll(line.substr(8));
    }
    return 0;
}

using Params = std::vector<std::pair<std::string, std::string>>;

httplib::Request request(const Params& params) {
    httplib::Request req;
    req.method = "GET";
    for (const auto& [k, v] : params) req.params.emplace(k, v);
    return req;
}

struct Page {
    const char* label;
    ReportHandler handler;
    Params params;
    double target_ms;
};

// CPU time of the calling thread, in milliseconds: what an answer costs
// whatever else the machine runs at the same time.
double thread_cpu_ms() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

void time_pages(Services& services, const std::vector<Page>& pages, int runs) {
    std::printf("\n  %-40s %9s %9s %9s %10s %8s\n", "answer", "p50 ms", "max ms", "cpu ms", "bytes", "target");
    for (const Page& p : pages) {
        std::vector<double> ms;
        std::vector<double> cpu;
        size_t bytes = 0;
        int status = 0;
        for (int i = 0; i < runs; ++i) {
            const httplib::Request req = request(p.params);
            httplib::Response res;
            const auto start = Clock::now();
            const double cpu_start = thread_cpu_ms();
            try {
                p.handler(services, req, res);
            } catch (const std::exception& e) {
                std::printf("  %-40s failed: %s\n", p.label, e.what());
                break;
            }
            ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
            cpu.push_back(thread_cpu_ms() - cpu_start);
            bytes = res.body.size();
            status = res.status;
        }
        if (ms.empty()) continue;
        std::sort(ms.begin(), ms.end());
        std::sort(cpu.begin(), cpu.end());
        const double p50 = ms[ms.size() / 2];
        std::printf("  %-40s %9.2f %9.2f %9.2f %10zu %7s%s\n", p.label, p50, ms.back(), cpu[cpu.size() / 2], bytes,
                    p50 <= p.target_ms ? "met" : "MISSED", status == 200 || status == -1 ? "" : " (status!)");
    }
}

struct Export {
    const char* label;
    ReportHandler handler;
    Params params;
    int64_t rows;  // data rows the file holds
    bool targeted;  // held to the rows/s and memory targets
};

// Runs the handler, then produces the whole body into a sink that counts
// and drops the bytes, as a client that reads fast would.
void time_export(Services& services, const Export& e) {
    const int64_t rss_before = rss_anon_kib();
    int64_t rss_peak = rss_before;
    uint64_t bytes = 0;
    const auto start = Clock::now();
    const double cpu_start = thread_cpu_ms();
    bool ok = true;
    {
        const httplib::Request req = request(e.params);
        httplib::Response res;
        e.handler(services, req, res);
        if (!res.content_provider_) {
            std::printf("  %-40s answered %d: %s\n", e.label, res.status, res.body.c_str());
            return;
        }
        httplib::DataSink sink;
        int writes = 0;
        sink.write = [&](const char*, size_t n) {
            bytes += n;
            if (++writes % 16 == 0) rss_peak = std::max(rss_peak, rss_anon_kib());
            return true;
        };
        sink.is_writable = [] { return true; };
        sink.done = [] {};
        if (res.content_length_ > 0) {
            ok = res.content_provider_(0, res.content_length_, sink);
        } else {
            ok = res.content_provider_(0, 0, sink);
        }
        rss_peak = std::max(rss_peak, rss_anon_kib());
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const double cpu_seconds = (thread_cpu_ms() - cpu_start) / 1e3;
    const double rate = static_cast<double>(e.rows) / seconds;
    const double growth = static_cast<double>(rss_peak - rss_before) / 1024.0;
    std::printf("  %-40s %8.2f s %9.0f rows/s (cpu %6.2f s, %9.0f rows/s) %8.1f MiB %8.1f MiB RssAnon +%s%s\n",
                e.label, seconds, rate, cpu_seconds, static_cast<double>(e.rows) / cpu_seconds,
                static_cast<double>(bytes) / (1 << 20), growth,
                !e.targeted                                                          ? ""
                : rate >= kExportTargetRowsPerSecond && growth < kExportTargetRssMiB ? " met"
                                                                                     : " MISSED",
                ok ? "" : " (broken)");
}

int64_t count(Db& db, const char* sql) {
    int64_t n = 0;
    db.read([&](sqlite3* c) {
        Stmt s(c, sql);
        if (s.step()) n = s.i64(0);
    });
    return n;
}

} // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);  // figures appear as they are measured
    const Options opt = parse(argc, argv);
    const bool reuse = opt.reuse && std::filesystem::exists(opt.dir / "app.db");
    if (!reuse) {
        std::filesystem::remove_all(opt.dir);
        std::filesystem::create_directories(opt.dir);
    }
    init_logging(LogOptions{opt.dir / "logs", LogLevel::WARN});
    set_xlsx_temp_dir(opt.dir / "xlsx");
    {
        Db db(opt.dir / "app.db", 4);
        if (!reuse) {
            migrate(db, kSchemaBeforeReports);
            const auto start = Clock::now();
            const bench::HistoryCounts n = bench::load_history(db, opt.ledger_rows);
            std::printf("loaded %lld documents, %lld ledger rows, %lld receivables and payables, %lld settlements "
                        "in %.1f s\n",
                        static_cast<long long>(n.documents), static_cast<long long>(n.ledger_rows),
                        static_cast<long long>(n.entries), static_cast<long long>(n.settlements),
                        std::chrono::duration<double>(Clock::now() - start).count());
        }
        const auto migrate_start = Clock::now();
        migrate(db);
        std::printf("schema %d (migrations took %.1f s)\n", db.schema_version(),
                    std::chrono::duration<double>(Clock::now() - migrate_start).count());
        const int64_t ledger = count(db, "SELECT COUNT(*) FROM stock_ledger;");
        Services services(db, opt.dir / "backups");

        std::printf("\nFull exports first, while the heap is fresh (body produced into a discarding sink)\n");
        time_export(services, {"stock ledger CSV, every row", handle_stock_ledger, {{"format", "csv"}}, ledger, true});
        time_export(services, {"stock ledger XLSX, every row", handle_stock_ledger, {{"format", "xlsx"}}, ledger, false});
        const int64_t sales_lines = count(db,
                                          "SELECT COUNT(*) FROM doc_header h JOIN doc_line l ON l.doc_id = h.id "
                                          "WHERE h.doc_type IN ('SAL_OUT', 'SAL_RET') AND h.status = 'APPROVED';");
        const int64_t purchase_lines = count(db,
                                             "SELECT COUNT(*) FROM doc_header h JOIN doc_line l ON l.doc_id = h.id "
                                             "WHERE h.doc_type IN ('PUR_IN', 'PUR_RET') AND h.status = 'APPROVED';");
        time_export(services, {"sales detail CSV, every line", handle_sales_detail, {{"format", "csv"}}, sales_lines, true});
        time_export(services,
                    {"sales detail XLSX, every line", handle_sales_detail, {{"format", "xlsx"}}, sales_lines, false});
        time_export(services, {"purchase detail CSV, every line", handle_purchase_detail, {{"format", "csv"}},
                               purchase_lines, true});
        time_export(services, {"purchase detail XLSX, every line", handle_purchase_detail, {{"format", "xlsx"}},
                               purchase_lines, false});
        std::printf("\nJSON answers on %lld ledger rows (handler in process, JSON text included)\n",
                    static_cast<long long>(ledger));
        const double page = kPageTargetMs, summary = kSummaryTargetMs;
        time_pages(services,
                   {
                       {"stock balance, all rows", handle_stock_balance, {}, page},
                       {"stock ledger, first page", handle_stock_ledger, {}, page},
                       {"stock ledger, page 50 deep", handle_stock_ledger, {{"offset", "9800"}}, page},
                       {"stock ledger, one item", handle_stock_ledger, {{"item_id", "1234"}}, page},
                       {"stock ledger, one warehouse", handle_stock_ledger, {{"warehouse_id", "3"}}, page},
                       {"stock ledger, warehouse 50 deep", handle_stock_ledger,
                        {{"warehouse_id", "3"}, {"offset", "9800"}}, page},
                       {"stock ledger, one month", handle_stock_ledger,
                        {{"from", "2025-03-01"}, {"to", "2025-03-31"}}, page},
                       {"stock ledger, one month 50 deep", handle_stock_ledger,
                        {{"from", "2025-03-01"}, {"to", "2025-03-31"}, {"offset", "9800"}}, page},
                       {"stock ledger, outbound", handle_stock_ledger, {{"flow", "out"}}, page},
                       {"stock ledger, category GIFT", handle_stock_ledger, {{"biz_category", "GIFT"}}, page},
                       {"cost check, one item", handle_cost_recalc, {{"item_id", "1234"}}, page},
                       {"inventory summary, 2025", handle_inventory_summary,
                        {{"from", "2025-01-01"}, {"to", "2025-12-31"}}, summary},
                       {"sales detail, first page", handle_sales_detail, {}, page},
                       {"sales detail, page 50 deep", handle_sales_detail, {{"offset", "9800"}}, page},
                       {"sales detail, one month", handle_sales_detail, {{"from", "2025-03-01"}, {"to", "2025-03-31"}},
                        page},
                       {"sales detail, one customer", handle_sales_detail, {{"customer_id", "17"}}, page},
                       {"purchase detail, first page", handle_purchase_detail, {}, page},
                       {"purchase detail, page 50 deep", handle_purchase_detail, {{"offset", "9800"}}, page},
                       {"purchase detail, one month", handle_purchase_detail,
                        {{"from", "2025-03-01"}, {"to", "2025-03-31"}}, page},
                       {"dashboard", handle_dashboard, {{"today", "2025-06-30"}}, page},
                       {"statement, one customer", handle_statement, {{"partner_key", "P:17"}}, page},
                       {"statement, one supplier", handle_statement,
                        {{"partner_key", "P:" + std::to_string(bench::kSupplierPartnerBase + 7)}}, page},
                       {"fund ledger, one account, 2025", handle_fund_ledger,
                        {{"account_id", "2"}, {"from", "2025-01-01"}, {"to", "2025-12-31"}}, page},
                       {"fund ledger, all accounts, one month", handle_fund_ledger,
                        {{"account_id", "all"}, {"from", "2025-03-01"}, {"to", "2025-03-31"}}, page},
                       {"fund balances", handle_fund_balances, {}, page},
                       {"goods flow, 2025", handle_goods_flow, {{"from", "2025-01-01"}, {"to", "2025-12-31"}}, summary},
                       {"sales profit, 2025", handle_sales_profit, {{"from", "2025-01-01"}, {"to", "2025-12-31"}},
                        summary},
                       {"sales summary by customer, 2025", handle_sales_summary,
                        {{"from", "2025-01-01"}, {"to", "2025-12-31"}}, summary},
                       {"sales summary by salesperson, 2025", handle_sales_summary,
                        {{"from", "2025-01-01"}, {"to", "2025-12-31"}, {"dimension", "salesperson"}}, summary},
                       {"purchase summary by supplier, 2025", handle_purchase_summary,
                        {{"from", "2025-01-01"}, {"to", "2025-12-31"}}, summary},
                       {"purchase summary by item, 2025", handle_purchase_summary,
                        {{"from", "2025-01-01"}, {"to", "2025-12-31"}, {"by", "item"}}, summary},
                       {"other-flow summary, 2025", handle_other_flow_summary,
                        {{"from", "2025-01-01"}, {"to", "2025-12-31"}}, summary},
                       {"ageing, both directions", handle_ar_ap_aging, {{"as_of", "2025-12-31"}}, summary},
                   },
                   opt.runs);

    }
    shutdown_logging();
    if (!opt.keep) std::filesystem::remove_all(opt.dir);
    return 0;
}
