// Writes a year of trade (bench/support/trade_year.h) into a new data
// directory that the program can serve, with the administrator's password
// set, and prints how long each step took.
//
//   trade_gen --dir D [--ledger 1000000] [--year 2025] [--items 6000]
//             [--customers 1000] [--password bench-password-1]
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "app/services.h"
#include "core/db.h"
#include "core/log.h"
#include "support/trade_year.h"

using namespace mirvel;

// Both refusals return status 2 before any directory or log is created, so a refused run leaves
// the disk as it was.
int main(int argc, char** argv) {
    bench::TradeYearOptions o;
    o.progress = true;
    std::filesystem::path dir;
    std::string password = "bench-password-1";
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // An option given last without its value matches none of the branches below and ends in
        // the usage text, like an unknown one.
        const bool has_value = i + 1 < argc;
        if (a == "--dir" && has_value) {
            dir = argv[++i];
        } else if (a == "--ledger" && has_value) {
            o.ledger_rows = std::stoll(argv[++i]);
        } else if (a == "--year" && has_value) {
            o.year = std::stoi(argv[++i]);
        } else if (a == "--items" && has_value) {
            o.items = std::stoi(argv[++i]);
        } else if (a == "--customers" && has_value) {
            o.customers = std::stoi(argv[++i]);
        } else if (a == "--password" && has_value) {
            password = argv[++i];
        } else {
            // An empty dir is the one sign of a bad command line, so this discards even a --dir
            // read earlier and the check after the loop handles both cases.
            dir.clear();
            break;
        }
    }
    if (dir.empty()) {
        std::fprintf(stderr, "usage: trade_gen --dir D [--ledger N] [--year Y] [--items N] [--customers N] "
                             "[--password P]\n");
        return 2;
    }
    // generate_trade_year needs a path that does not exist yet, so an existing app.db is refused
    // here and never overwritten.
    if (std::filesystem::exists(dir / "app.db")) {
        std::fprintf(stderr, "%s holds a database already\n", dir.c_str());
        return 2;
    }
    std::filesystem::create_directories(dir);
    init_logging(LogOptions{dir / "logs", LogLevel::WARN});
    const auto start = std::chrono::steady_clock::now();
    const bench::TradeYearCounts n = bench::generate_trade_year(dir / "app.db", o);
    {
        // The block destroys the Services first and then the Db they refer to, both before the
        // time and the file size are taken below.
        Db db(dir / "app.db", 1);
        Services services(db, dir / "backups");
        services.user.set_password(1, password, false);
    }
    const double total = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%lld documents, %lld lines, %lld ledger rows, %lld receivables and payables, %lld settlements\n",
                static_cast<long long>(n.documents), static_cast<long long>(n.lines),
                static_cast<long long>(n.ledger_rows), static_cast<long long>(n.entries),
                static_cast<long long>(n.settlements));
    // The total also covers opening the database again and setting the password, so it can exceed
    // the sum of the three steps. The size is that of app.db alone: 524288000 bytes print as 500
    // MiB.
    std::printf("rows %.1f s, indexes %.1f s, kept totals %.1f s, in all %.1f s; %.0f MiB\n", n.load_seconds,
                n.index_seconds, n.totals_seconds, total,
                static_cast<double>(std::filesystem::file_size(dir / "app.db")) / (1 << 20));
    shutdown_logging();
    return 0;
}
