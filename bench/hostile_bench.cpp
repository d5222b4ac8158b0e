// The server under hostile load, measured against the real executable in
// network mode on loopback:
//   1. health latency on a quiet server, and the answers of phase 9 read
//      whole one at a time;
//   2. health and a signed-in GET while 200 idle connections and 16 that
//      trickle a header line every 3 s are held open (each is reopened as
//      soon as the server closes it);
//   3. sign-in time of a known name with a wrong password, of an unknown
//      name, and of a right password;
//   4. a storm of 100 concurrent sign-ins: how long it lasts, a plain GET
//      meanwhile, and the server's peak resident memory before and after;
//   5. clients that ask for a large answer and never read it: every 5 s for
//      a minute a burst of 100, then of 1,000, such requests, from one client
//      address and then spread over 16 (127.0.0.1 to 127.0.0.16), while a
//      prober on an address of its own asks health and a signed-in GET once
//      a second (each must answer within 1 s);
//   6. memory given back: 13 unpaged receivable lists read whole, 4 at once,
//      then the server's RssAnon 10 s after the last answer;
//   7. attacks from many addresses: from each of 16 (then 50) addresses
//      8 large answers asked for and never read, kept up for 2 minutes
//      (a connection the server ends is opened and asked again), four
//      attacks in a row; a prober on an address of its own asks health and
//      a signed-in short list once a second. Latencies, and the server's
//      RssAnon before, during and 20 s after each attack;
//   8. request bodies that trickle: connections that send a head with
//      Content-Length 100000 and then one byte every 5 s, to POST
//      /api/health and then to POST /api/login, 200 from one address and then
//      8 from each of 50 (each opened again as soon as the server ends it),
//      while a prober on an address of its own asks a signed-in
//      /api/items?limit=10 and signs in, one after the other;
//   9. bursts of answers never read, each on a freshly started server: from
//      each of 50 addresses 8 requests for an answer of about 0.5 MiB, then
//      of about 5 MiB, held unread for 40 s and then closed. Idle is the
//      server's RssAnon 3 s after one full read of that answer, before the
//      burst; then the peak RssAnon and the peak sum of the send queues of
//      the server's sockets (ss -tn) during the burst, and RssAnon 30 s after
//      it, against the goals idle + 320 MiB, 128 MiB and idle + 64 MiB.
//
// Phases 5 to 9 want a large database: --data names a data directory made
// by trade_gen (its administrator's password given with --password);
// --items N first adds items to it until it holds N, so that the unpaged
// item list is several megabytes.
//
//   hostile_bench [--binary build/mirvel-inventory] [--idle 200] [--trickle 16]
//                 [--trickle-ms 3000] [--load-seconds 20] [--storm 100]
//                 [--probes 30] [--dir D] [--keep] [--phases 1,2,3,4,5,6]
//                 [--data D --password P] [--unread-path /api/items]
//                 [--unread-seconds 60] [--bursts 100,1000] [--addresses 1,16]
//                 [--attack-addresses 16,50] [--attack-per-address 8]
//                 [--attack-seconds 120] [--attacks 4] [--items N]
//                 [--slow-one 200] [--slow-addresses 50] [--slow-seconds 30]
//                 [--slow-paths /api/health,/api/login]
//                 [--burst-paths '/api/items?limit=2100,/api/items'] [--burst-seconds 40]
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/free_port.h"
#include "support/hostile_load.h"
#include "support/raw_probe.h"

namespace {

using namespace mirvel::bench;
namespace fs = std::filesystem;

struct Options {
    fs::path binary;
    int idle = 200;
    int trickle = 16;
    int trickle_ms = 3000;
    int load_seconds = 20;
    int storm = 100;
    int probes = 30;
    fs::path dir;
    bool keep = false;
    std::set<int> phases{1, 2, 3, 4, 5, 6, 7, 8, 9};
    fs::path data;         // an existing data directory (trade_gen's)
    std::string password;  // its administrator's password
    std::string unread_path = "/api/items";
    int unread_seconds = 60;
    std::vector<int> bursts{100, 1000};
    std::vector<int> addresses{1, 16};
    std::vector<int> attack_addresses{16, 50};
    int attack_per_address = 8;
    int attack_seconds = 120;
    int attacks = 4;
    int items = 0;
    int slow_one = 200;       // slow bodies from one address
    int slow_addresses = 50;  // then 8 from each of these
    int slow_seconds = 30;
    std::vector<std::string> slow_paths{"/api/health", "/api/login"};
    std::vector<std::string> burst_paths{"/api/items?limit=2100", "/api/items"};
    int burst_seconds = 40;
};

std::vector<std::string> text_list(const std::string& text) {
    std::vector<std::string> out;
    std::stringstream in(text);
    std::string part;
    while (std::getline(in, part, ',')) out.push_back(part);
    return out;
}

std::vector<int> int_list(const std::string& text) {
    std::vector<int> out;
    for (const std::string& part : text_list(text)) out.push_back(std::stoi(part));
    return out;
}


Options parse(int argc, char** argv) {
    Options o;
    o.binary = fs::path(argv[0]).parent_path() / "mirvel-inventory";
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "missing value for %s\n", a.c_str());
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--binary") {
            o.binary = value();
        } else if (a == "--idle") {
            o.idle = std::stoi(value());
        } else if (a == "--trickle") {
            o.trickle = std::stoi(value());
        } else if (a == "--trickle-ms") {
            o.trickle_ms = std::stoi(value());
        } else if (a == "--load-seconds") {
            o.load_seconds = std::stoi(value());
        } else if (a == "--storm") {
            o.storm = std::stoi(value());
        } else if (a == "--probes") {
            o.probes = std::stoi(value());
        } else if (a == "--dir") {
            o.dir = value();
        } else if (a == "--keep") {
            o.keep = true;
        } else if (a == "--phases") {
            const std::vector<int> list = int_list(value());
            o.phases = std::set<int>(list.begin(), list.end());
        } else if (a == "--data") {
            o.data = value();
        } else if (a == "--password") {
            o.password = value();
        } else if (a == "--unread-path") {
            o.unread_path = value();
        } else if (a == "--unread-seconds") {
            o.unread_seconds = std::stoi(value());
        } else if (a == "--bursts") {
            o.bursts = int_list(value());
        } else if (a == "--addresses") {
            o.addresses = int_list(value());
        } else if (a == "--attack-addresses") {
            o.attack_addresses = int_list(value());
        } else if (a == "--attack-per-address") {
            o.attack_per_address = std::stoi(value());
        } else if (a == "--attack-seconds") {
            o.attack_seconds = std::stoi(value());
        } else if (a == "--attacks") {
            o.attacks = std::stoi(value());
        } else if (a == "--items") {
            o.items = std::stoi(value());
        } else if (a == "--slow-one") {
            o.slow_one = std::stoi(value());
        } else if (a == "--slow-addresses") {
            o.slow_addresses = std::stoi(value());
        } else if (a == "--slow-seconds") {
            o.slow_seconds = std::stoi(value());
        } else if (a == "--slow-paths") {
            o.slow_paths = text_list(value());
        } else if (a == "--burst-paths") {
            o.burst_paths = text_list(value());
        } else if (a == "--burst-seconds") {
            o.burst_seconds = std::stoi(value());
        } else {
            std::fprintf(stderr,
                         "usage: hostile_bench [--binary PATH] [--idle N] [--trickle N] [--trickle-ms MS] "
                         "[--load-seconds S] [--storm N] [--probes N] [--dir D] [--keep] [--phases LIST] "
                         "[--data D --password P] [--unread-path PATH] [--unread-seconds S] [--bursts LIST] "
                         "[--addresses LIST] [--attack-addresses LIST] [--attack-per-address N] "
                         "[--attack-seconds S] [--attacks N] [--items N] [--slow-one N] [--slow-addresses N] "
                         "[--slow-seconds S] [--slow-paths LIST] [--burst-paths LIST] [--burst-seconds S]\n");
            std::exit(2);
        }
    }
    return o;
}

int run_program(const Options& o, const std::vector<std::string>& args, const std::string& password) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        std::vector<std::string> text = {o.binary.string()};
        text.insert(text.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& s : text) argv.push_back(s.data());
        argv.push_back(nullptr);
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        if (!password.empty()) ::setenv("MIRVEL_PASSWORD", password.c_str(), 1);
        ::setenv("HOME", o.dir.c_str(), 1);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    return pid;
}

// Phase 5: one run of unread bursts with the prober beside it.
void unread_run(int port, pid_t server, const Options& o, const std::string& signed_in, const std::string& list,
                int per_burst, int addresses) {
    const std::string text = "GET " + o.unread_path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + signed_in + "\r\n";
    const Answer sample = request(port, "GET", o.unread_path, signed_in, {}, 0);
    std::printf("unread:  %d requests for %s (%zu bytes) every 5 s for %d s from %d address%s\n", per_burst,
                o.unread_path.c_str(), sample.body.size(), o.unread_seconds, addresses, addresses == 1 ? "" : "es");
    std::fflush(stdout);
    Figures health, get;
    int slow_health = 0, slow_get = 0;
    double most_threads = 0, most_anon = 0;
    {
        UnreadBursts bursts(port, text, per_burst, addresses, o.unread_seconds);
        const auto start = Clock::now();
        // The prober has an address of its own: one address's connection cap
        // is its own business.
        constexpr int kProber = 100;
        for (int second = 0; second < o.unread_seconds; ++second) {
            std::this_thread::sleep_until(start + std::chrono::seconds(second) + std::chrono::milliseconds(500));
            const Answer h = request(port, "GET", "/api/health", {}, {}, kProber, 10);
            const Answer g = request(port, "GET", list, signed_in, {}, kProber, 10);
            health.add(h);
            get.add(g);
            if (h.status != 200 || h.ms >= 1000) ++slow_health;
            if (g.status != 200 || g.ms >= 1000) ++slow_get;
            if (std::getenv("HOSTILE_BENCH_TRACE")) {
                std::printf("  t=%d.5 s health %d %.0f ms, GET %d %.0f ms\n", second, h.status, h.ms, g.status, g.ms);
            }
            most_threads = std::max(most_threads, status_field(server, "Threads"));
            most_anon = std::max(most_anon, status_field(server, "RssAnon"));
        }
        std::printf("unread:  %d sent, %d connects refused\n", bursts.sent(), bursts.refused_connects());
    }
    std::printf("unread:  health %s; %d of %d at 1 s or more (or failed)\n", health.text().c_str(), slow_health,
                o.unread_seconds);
    std::printf("unread:  signed-in GET %s; %d of %d at 1 s or more (or failed)\n", get.text().c_str(), slow_get,
                o.unread_seconds);
    std::this_thread::sleep_for(std::chrono::seconds(10));
    std::printf("unread:  server at most %.0f threads, RssAnon at most %.0f MiB, %.0f MiB 10 s after the run\n",
                most_threads, most_anon, status_field(server, "RssAnon"));
    std::fflush(stdout);
}

// Phase 6: 13 unpaged receivable lists read whole, 4 at a time, then the
// resident anonymous memory 10 s after the last answer.
void memory_run(int port, pid_t server, const std::string& signed_in) {
    const double before = status_field(server, "RssAnon");
    std::atomic<int> next{0};
    std::mutex m;
    Figures lists;
    size_t bytes = 0;
    std::vector<std::thread> readers;
    for (int r = 0; r < 4; ++r) {
        readers.emplace_back([&] {
            while (next.fetch_add(1) < 13) {
                const Answer a = request(port, "GET", "/api/ar-ap", signed_in, {}, 0, 600);
                std::lock_guard<std::mutex> lock(m);
                lists.add(a);
                bytes = std::max(bytes, a.body.size());
            }
        });
    }
    double peak = 0;
    std::atomic<bool> reading{true};
    std::thread sampler([&] {
        while (reading) {
            peak = std::max(peak, status_field(server, "RssAnon"));
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    for (auto& t : readers) t.join();
    reading = false;
    sampler.join();
    std::this_thread::sleep_for(std::chrono::seconds(10));
    const double after = status_field(server, "RssAnon");
    std::printf("memory:  13 unpaged /api/ar-ap of %zu bytes, 4 at once: %s\n", bytes, lists.text().c_str());
    std::printf("memory:  RssAnon %.0f MiB before, at most %.0f MiB while reading, %.0f MiB 10 s after the last "
                "answer (RSS %.0f MiB)\n",
                before, peak, after, status_field(server, "VmRSS"));
    std::fflush(stdout);
}

// Phase 7: `o.attacks` attacks in a row from `addresses` addresses.
void attack_runs(int port, pid_t server, const Options& o, const std::string& signed_in, const std::string& list,
                 int addresses, double first_idle) {
    const std::string text = "GET " + o.unread_path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + signed_in + "\r\n";
    for (int round = 1; round <= o.attacks; ++round) {
        const double before = status_field(server, "RssAnon");
        Figures health, get;
        double most_anon = 0, most_threads = 0;
        int slow = 0;
        int asked = 0, refused = 0, reset = 0;
        {
            std::vector<int> sources;
            for (int a = 1; a <= addresses; ++a) sources.push_back(a);
            HeldConnections attack(port, {text, sources, o.attack_per_address, {}, {}});
            const auto start = Clock::now();
            constexpr int kProber = 200;
            for (int second = 0; second < o.attack_seconds; ++second) {
                std::this_thread::sleep_until(start + std::chrono::seconds(second) + std::chrono::milliseconds(500));
                const Answer h = request(port, "GET", "/api/health", {}, {}, kProber, 30);
                const Answer g = request(port, "GET", list, signed_in, {}, kProber, 30);
                health.add(h);
                get.add(g);
                if (h.status != 200 || h.ms >= 1000 || g.status != 200 || g.ms >= 1000) ++slow;
                if (std::getenv("HOSTILE_BENCH_TRACE")) {
                    std::printf("  t=%d.5 s health %d %.0f ms (connected %.0f, first byte %.0f), GET %d %.0f ms "
                                "(connected %.0f, first byte %.0f), RssAnon %.0f MiB\n",
                                second, h.status, h.ms, h.connect_ms, h.first_byte_ms, g.status, g.ms, g.connect_ms,
                                g.first_byte_ms, status_field(server, "RssAnon"));
                    std::fflush(stdout);
                }
                most_anon = std::max(most_anon, status_field(server, "RssAnon"));
                most_threads = std::max(most_threads, status_field(server, "Threads"));
            }
            asked = attack.asked();
            refused = attack.ended_with(503);
            reset = attack.ended_in_all() - refused;
        }
        // The attackers' sockets are closed: what the server still held for
        // them goes at its next send.
        std::this_thread::sleep_for(std::chrono::seconds(20));
        const double after = status_field(server, "RssAnon");
        std::printf("attack %d of %d, %d addresses x %d unread %s for %d s: %d asked, %d answered 503, %d ended "
                    "without an answer\n",
                    round, o.attacks, addresses, o.attack_per_address, o.unread_path.c_str(), o.attack_seconds, asked,
                    refused, reset);
        std::printf("attack:  health %s\n", health.text().c_str());
        std::printf("attack:  signed-in GET %s\n", get.text().c_str());
        std::printf("attack:  %d of %d probes at 1 s or more (or failed); threads at most %.0f\n", slow,
                    o.attack_seconds, most_threads);
        std::printf("attack:  RssAnon %.0f MiB before, at most %.0f MiB during (+%.0f), %.0f MiB 20 s after "
                    "(%+.0f against before the first attack)\n",
                    before, most_anon, most_anon - before, after, after - first_idle);
        std::fflush(stdout);
    }
}

// A server in network mode on a free port of 127.0.0.1 over `data`, once it
// answers health; pid 0 when it did not start.
std::pair<pid_t, int> start_server(const Options& o, const fs::path& data) {
    const int port = free_port();
    const pid_t server = run_program(
        o, {"--server", "--listen", "127.0.0.1", "--port", std::to_string(port), "--data", data.string()}, "");
    const auto up_by = Clock::now() + std::chrono::seconds(30);
    while (request(port, "GET", "/api/health").status != 200) {
        if (Clock::now() > up_by) {
            std::fprintf(stderr, "the server did not answer\n");
            ::kill(server, SIGKILL);
            ::waitpid(server, nullptr, 0);
            return {0, port};
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return {server, port};
}

void stop_server(pid_t server) {
    ::kill(server, SIGTERM);
    ::waitpid(server, nullptr, 0);
}

// The daily backup a data directory gets at the start is not what is
// measured: wait until it is done.
void wait_for_daily_backup(int port) {
    const auto backup_by = Clock::now() + std::chrono::seconds(600);
    while (request(port, "GET", "/api/health").body.find("\"last_success\":null") != std::string::npos &&
           Clock::now() < backup_by) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
}

std::string statuses(const std::map<int, int>& by_status) {
    std::string text;
    for (const auto& [status, count] : by_status) {
        if (!text.empty()) text += ", ";
        text += std::to_string(count) + (status == 0 ? " without an answer" : " answered " + std::to_string(status));
    }
    return text.empty() ? "none" : text;
}

// Phase 8: bodies that trickle, to each path, from one address and from
// many, while a prober asks a signed-in GET and signs in.
void slow_body_runs(int port, pid_t server, const Options& o, const std::string& signed_in,
                    const std::string& password) {
    constexpr int kProber = 200;
    struct Spread {
        const char* name;
        std::vector<int> sources;
        int per_source;
    };
    std::vector<int> many;
    for (int a = 1; a <= o.slow_addresses; ++a) many.push_back(a);
    const std::vector<Spread> spreads = {{"one address", {1}, o.slow_one}, {"many addresses", many, 8}};
    for (const std::string& path : o.slow_paths) {
        for (const Spread& spread : spreads) {
            const std::string head = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + kJson +
                                     "Content-Length: 100000\r\n\r\n";
            Figures get, login;
            double most_threads = 0;
            int asked = 0;
            std::map<int, int> ended;
            {
                HeldConnections slow(port, {head, spread.sources, spread.per_source, "x", std::chrono::seconds(5)});
                std::this_thread::sleep_for(std::chrono::seconds(3));
                const auto until = Clock::now() + std::chrono::seconds(o.slow_seconds);
                while (Clock::now() < until) {
                    const auto next = Clock::now() + std::chrono::seconds(1);
                    const Answer g = request(port, "GET", "/api/items?limit=10", signed_in, {}, kProber, 120);
                    const Answer l =
                        request(port, "POST", "/api/login", kJson, login_body("admin", password), kProber, 120);
                    get.add(g);
                    login.add(l);
                    if (std::getenv("HOSTILE_BENCH_TRACE")) {
                        std::printf("  GET %d %.0f ms, sign-in %d %.0f ms\n", g.status, g.ms, l.status, l.ms);
                        std::fflush(stdout);
                    }
                    most_threads = std::max(most_threads, status_field(server, "Threads"));
                    std::this_thread::sleep_until(next);
                }
                asked = slow.asked();
                ended = slow.ended();
            }
            std::printf("bodies:  POST %s, %d x %zu address%s sending one byte of 100000 every 5 s for %d s: %d "
                        "asked; ended: %s\n",
                        path.c_str(), spread.per_source, spread.sources.size(),
                        spread.sources.size() == 1 ? "" : "es", o.slow_seconds, asked, statuses(ended).c_str());
            std::printf("bodies:  signed-in GET %s\n", get.text().c_str());
            std::printf("bodies:  sign-in %s\n", login.text().c_str());
            std::printf("bodies:  server threads at most %.0f\n", most_threads);
            std::fflush(stdout);
            // What the server still reads of the last ones ends meanwhile.
            std::this_thread::sleep_for(std::chrono::seconds(5));
        }
    }
}

// Phase 9: one burst of `path` never read, on a freshly started server.
void burst_run(const Options& o, const fs::path& data, const std::string& password, const std::string& path) {
    const auto [server, port] = start_server(o, data);
    if (server == 0) return;
    wait_for_daily_backup(port);
    const Session admin = sign_in(port, "admin", password);
    const std::string signed_in = "Cookie: " + admin.cookie + "\r\n";
    const Answer whole = request(port, "GET", path, signed_in, {}, 0, 600);
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const double idle = status_field(server, "RssAnon");

    constexpr int kAddresses = 50;
    constexpr int kPerAddress = 8;
    const std::string text = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + signed_in + "\r\n";
    std::vector<int> fds;
    for (int a = 1; a <= kAddresses; ++a) {
        for (int i = 0; i < kPerAddress; ++i) {
            const int fd = connect_to(port, a);
            if (fd >= 0 && send_all(fd, text)) fds.push_back(fd);
        }
    }
    double peak_anon = 0;
    size_t peak_queued = 0;
    const auto until = Clock::now() + std::chrono::seconds(o.burst_seconds);
    while (Clock::now() < until) {
        peak_anon = std::max(peak_anon, status_field(server, "RssAnon"));
        peak_queued = std::max(peak_queued, send_queues_of_port(port));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    std::map<int, int> seen;
    for (int fd : fds) {
        char head[13] = {};
        const ssize_t got = ::recv(fd, head, 12, MSG_PEEK | MSG_DONTWAIT);
        ++seen[got == 12 && std::strncmp(head, "HTTP/1.1 ", 9) == 0 ? std::atoi(head + 9) : 0];
        ::close(fd);
    }
    std::this_thread::sleep_for(std::chrono::seconds(30));
    const double after = status_field(server, "RssAnon");
    const double queued_mib = static_cast<double>(peak_queued) / (1024 * 1024);
    std::printf("burst:   %d x %d unread GET %s (%zu bytes, status %d) held %d s; first bytes seen: %s\n", kAddresses,
                kPerAddress, path.c_str(), whole.body.size(), whole.status, o.burst_seconds, statuses(seen).c_str());
    std::printf("burst:   RssAnon idle %.0f MiB, peak %.0f (+%.0f, goal +320: %s), 30 s after %.0f (%+.0f, goal "
                "within 64: %s); send queues at most %.1f MiB (goal 128: %s)\n",
                idle, peak_anon, peak_anon - idle, peak_anon - idle <= 320 ? "met" : "MISSED", after, after - idle,
                after - idle <= 64 ? "met" : "MISSED", queued_mib, queued_mib <= 128 ? "met" : "MISSED");
    std::fflush(stdout);
    stop_server(server);
}

// Adds items to the data directory's database until it holds `count`, each
// a copy of the first live item with its own code, name and barcode.
void add_items(const fs::path& data, int count) {
    sqlite3* db = nullptr;
    if (sqlite3_open((data / "app.db").c_str(), &db) != SQLITE_OK) {
        std::fprintf(stderr, "cannot open %s\n", (data / "app.db").c_str());
        std::exit(1);
    }
    sqlite3_busy_timeout(db, 10000);
    const std::string sql =
        "WITH RECURSIVE n(i) AS (SELECT (SELECT COUNT(*) FROM item) + 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
        std::to_string(count) +
        ") INSERT INTO item (code, name, spec, unit, unit_id, category_id, tax_rate_bp, barcode, status, is_deleted, "
        "created_at, updated_at) SELECT 'BENCH' || i, f.name || ' 批量' || i, f.spec, f.unit, f.unit_id, "
        "f.category_id, f.tax_rate_bp, 'B69' || printf('%010d', i), f.status, 0, f.created_at, f.updated_at "
        "FROM n, (SELECT * FROM item WHERE is_deleted = 0 ORDER BY id LIMIT 1) AS f "
        "WHERE (SELECT COUNT(*) FROM item) < " +
        std::to_string(count) + ";";
    char* error = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
        std::fprintf(stderr, "adding items failed: %s\n", error ? error : "?");
        std::exit(1);
    }
    sqlite3_close(db);
}

} // namespace

int main(int argc, char** argv) {
    Options o = parse(argc, argv);
    ::signal(SIGPIPE, SIG_IGN);
    if (o.dir.empty()) {
        char pattern[] = "/tmp/hostile-bench-XXXXXX";
        if (!::mkdtemp(pattern)) return 1;
        o.dir = pattern;
    }
    const fs::path data = o.data.empty() ? o.dir / "data" : o.data;
    const std::string first = "bench-first-1";
    const std::string password = o.data.empty() ? "bench-password-2" : o.password;
    struct rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &files);
    }

    if (o.items > 0 && !o.data.empty()) add_items(o.data, o.items);

    // An administrator with a password, then the server.
    int st = 0;
    if (o.data.empty()) {
        ::waitpid(run_program(o, {"--data", data.string(), "--set-password", "admin"}, first), &st, 0);
        if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) {
            std::fprintf(stderr, "--set-password failed (binary %s)\n", o.binary.c_str());
            return 1;
        }
    }
    const auto [server, port] = start_server(o, data);
    if (server == 0) return 1;
    Session admin;
    if (o.data.empty()) {
        admin = sign_in(port, "admin", first);
        const Answer a = request(port, "POST", "/api/password/change",
                                 kJson + "Cookie: " + admin.cookie + "\r\nX-CSRF-Token: " + admin.csrf + "\r\n",
                                 R"({"old_password":")" + first + R"(","new_password":")" + password + R"("})");
        if (a.status != 200) std::fprintf(stderr, "password change answered %d: %s\n", a.status, a.body.c_str());
    }
    admin = sign_in(port, "admin", password);
    const std::string signed_in = "Cookie: " + admin.cookie + "\r\n";
    const std::string list = "/api/items?limit=20";
    std::printf("server pid %d on port %d, data %s\n", static_cast<int>(server), port, data.c_str());

    // 1. Quiet.
    if (o.phases.count(1)) {
        Figures health, get;
        for (int i = 0; i < 100; ++i) {
            health.add(request(port, "GET", "/api/health"));
            get.add(request(port, "GET", list, signed_in));
        }
        std::printf("quiet:   health %s\n", health.text().c_str());
        std::printf("quiet:   signed-in GET %s\n", get.text().c_str());
        // The answers of the bursts, read whole by one client at a time.
        for (const std::string& path : o.burst_paths) {
            Figures whole;
            size_t bytes = 0;
            for (int i = 0; i < 20; ++i) {
                const Answer a = request(port, "GET", path, signed_in, {}, 0, 600);
                whole.add(a);
                bytes = a.body.size();
            }
            std::printf("quiet:   GET %s (%zu bytes) %s\n", path.c_str(), bytes, whole.text().c_str());
        }
    }

    // 2. Idle and trickling connections.
    if (o.phases.count(2)) {
        Pressure pressure(port, o.idle, o.trickle, o.trickle_ms);
        std::this_thread::sleep_for(std::chrono::seconds(2));
        Figures health, get;
        const auto until = Clock::now() + std::chrono::seconds(o.load_seconds);
        int least_open = o.idle + o.trickle;
        while (Clock::now() < until) {
            health.add(request(port, "GET", "/api/health"));
            get.add(request(port, "GET", list, signed_in));
            least_open = std::min(least_open, pressure.open_now());
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        std::printf("%d idle + %d trickling (a line every %d ms) for %d s: at least %d open at each probe, "
                    "%d reopened after the server closed them\n",
                    o.idle, o.trickle, o.trickle_ms, o.load_seconds, least_open, pressure.reopened());
        std::printf("loaded:  health %s\n", health.text().c_str());
        std::printf("loaded:  signed-in GET %s\n", get.text().c_str());
    }

    // 3. Sign-in timings. A known name takes three wrong passwords, then the
    // right one (which clears its count), so it never reaches the lock;
    // every unknown name is new.
    if (o.phases.count(3)) {
        Figures known_wrong, unknown, right;
        std::vector<int> statuses_wrong, statuses_unknown;
        for (int i = 0; i < o.probes; ++i) {
            const Answer w = request(port, "POST", "/api/login", kJson, login_body("admin", "wrong-" + std::to_string(i)));
            if (w.status == 401) known_wrong.ms.push_back(w.ms); else ++known_wrong.failures;
            const Answer u =
                request(port, "POST", "/api/login", kJson, login_body("nobody-" + std::to_string(i), "wrong"));
            if (u.status == 401) unknown.ms.push_back(u.ms); else ++unknown.failures;
            if (i % 3 == 2) right.add(request(port, "POST", "/api/login", kJson, login_body("admin", password)));
        }
        std::printf("sign-in: known name, wrong password %s\n", known_wrong.text().c_str());
        std::printf("sign-in: unknown name              %s\n", unknown.text().c_str());
        std::printf("sign-in: known name, right password %s\n", right.text().c_str());
    }

    // 4. The storm.
    if (o.phases.count(4)) {
        const auto before = memory_of(server);
        std::atomic<bool> storming{true};
        Figures health, get;
        std::thread prober([&] {
            while (storming) {
                health.add(request(port, "GET", "/api/health"));
                get.add(request(port, "GET", list, signed_in));
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        });
        std::vector<std::thread> clients;
        std::atomic<int> ok{0};
        const auto start = Clock::now();
        for (int i = 0; i < o.storm; ++i) {
            clients.emplace_back([&] {
                if (request(port, "POST", "/api/login", kJson, login_body("admin", password)).status == 200) ++ok;
            });
        }
        for (auto& t : clients) t.join();
        const double lasted = ms_since(start);
        storming = false;
        prober.join();
        const auto after = memory_of(server);
        std::printf("storm:   %d concurrent sign-ins, %d accepted, %.0f ms in all\n", o.storm, ok.load(), lasted);
        std::printf("storm:   health meanwhile %s\n", health.text().c_str());
        std::printf("storm:   signed-in GET meanwhile %s\n", get.text().c_str());
        std::printf("memory:  peak resident %.0f MiB before the storm, %.0f MiB after (resident now %.0f MiB)\n",
                    before.first, after.first, after.second);
    }

    // 5. Unread answers.
    if (o.phases.count(5)) {
        for (const int per_burst : o.bursts) {
            for (const int addresses : o.addresses) {
                unread_run(port, server, o, signed_in, list, per_burst, addresses);
                // Give the server the stall time to close what is left.
                std::this_thread::sleep_for(std::chrono::seconds(25));
            }
        }
    }

    // 6. Memory after large answers.
    if (o.phases.count(6)) memory_run(port, server, signed_in);

    // 7. Attacks from many addresses, once the daily backup that a new data
    // directory gets at the start is done (it is not what is measured).
    if (o.phases.count(7)) {
        wait_for_daily_backup(port);
        const Answer sample = request(port, "GET", o.unread_path, signed_in);
        std::printf("attack:  %s answers %d with %zu bytes\n", o.unread_path.c_str(), sample.status,
                    sample.body.size());
        const double first_idle = status_field(server, "RssAnon");
        std::printf("attack:  RssAnon %.0f MiB before the first attack\n", first_idle);
        std::fflush(stdout);
        for (const int addresses : o.attack_addresses) {
            attack_runs(port, server, o, signed_in, list, addresses, first_idle);
        }
    }

    // 8. Bodies that trickle.
    if (o.phases.count(8)) slow_body_runs(port, server, o, signed_in, password);

    stop_server(server);

    // 9. Bursts never read, each on a server of its own.
    if (o.phases.count(9)) {
        for (const std::string& path : o.burst_paths) burst_run(o, data, password, path);
    }

    if (!o.keep && o.data.empty()) {
        std::error_code ec;
        fs::remove_all(o.dir, ec);
    }
    return 0;
}
