// The server under hostile load, measured against the real executable in
// network mode on loopback:
//   1. health latency on a quiet server;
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
//      RssAnon before, during and 20 s after each attack.
//
// Phases 5 to 7 want a large database: --data names a data directory made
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
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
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

namespace {

using Clock = std::chrono::steady_clock;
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
    std::set<int> phases{1, 2, 3, 4, 5, 6, 7};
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
};

std::vector<int> int_list(const std::string& text) {
    std::vector<int> out;
    std::stringstream in(text);
    std::string part;
    while (std::getline(in, part, ',')) out.push_back(std::stoi(part));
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
        } else {
            std::fprintf(stderr,
                         "usage: hostile_bench [--binary PATH] [--idle N] [--trickle N] [--trickle-ms MS] "
                         "[--load-seconds S] [--storm N] [--probes N] [--dir D] [--keep] [--phases LIST] "
                         "[--data D --password P] [--unread-path PATH] [--unread-seconds S] [--bursts LIST] "
                         "[--addresses LIST] [--attack-addresses LIST] [--attack-per-address N] "
                         "[--attack-seconds S] [--attacks N] [--items N]\n");
            std::exit(2);
        }
    }
    return o;
}

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// A connection to the server from 127.0.0.<source> (0: any local address).
int connect_to(int port, int source = 0) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (source > 0) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(INADDR_LOOPBACK - 1 + static_cast<uint32_t>(source));
        if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
            ::close(fd);
            return -1;
        }
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

bool send_all(int fd, const std::string& data) {
    for (size_t done = 0; done < data.size();) {
        const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

struct Answer {
    int status = 0;  // 0: no answer
    std::string head;
    std::string body;
    double ms = 0;
    double connect_ms = 0;  // of which connecting
    double first_byte_ms = 0;
};

// One request on its own connection ("Connection: close"), read to the end.
// `source`: connect from 127.0.0.<source>.
Answer request(int port, const std::string& method, const std::string& path, const std::string& headers = {},
               const std::string& body = {}, int source = 0, int timeout_seconds = 60) {
    Answer a;
    const auto start = Clock::now();
    const int fd = connect_to(port, source);
    a.connect_ms = ms_since(start);
    if (fd < 0) return a;
    timeval tv{timeout_seconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string text = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + headers;
    if (!body.empty() || method == "POST") text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    text += "\r\n" + body;
    std::string in;
    if (send_all(fd, text)) {
        char buf[16384];
        for (;;) {
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            if (in.empty()) a.first_byte_ms = ms_since(start);
            in.append(buf, static_cast<size_t>(n));
        }
    }
    ::close(fd);
    a.ms = ms_since(start);
    const size_t end = in.find("\r\n\r\n");
    if (in.rfind("HTTP/1.1 ", 0) == 0 && end != std::string::npos) {
        a.status = std::atoi(in.c_str() + 9);
        a.head = in.substr(0, end);
        a.body = in.substr(end + 4);
    }
    return a;
}

std::string header_value(const std::string& head, const std::string& name) {
    std::istringstream lines(head);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.size() > name.size() && strncasecmp(line.c_str(), name.c_str(), name.size()) == 0 &&
            line[name.size()] == ':') {
            std::string v = line.substr(name.size() + 1);
            while (!v.empty() && (v.back() == '\r' || v.back() == ' ')) v.pop_back();
            while (!v.empty() && v.front() == ' ') v.erase(0, 1);
            return v;
        }
    }
    return {};
}

// "abc" out of {"csrf":"abc",...}; enough for the answers read here.
std::string json_text(const std::string& body, const std::string& member) {
    const std::string key = "\"" + member + "\":\"";
    const size_t at = body.find(key);
    if (at == std::string::npos) return {};
    const size_t from = at + key.size();
    return body.substr(from, body.find('"', from) - from);
}

std::string login_body(const std::string& user, const std::string& password) {
    return R"({"username":")" + user + R"(","password":")" + password + R"("})";
}

const std::string kJson = "Content-Type: application/json\r\n";

struct Session {
    std::string cookie;  // "sid=..."
    std::string csrf;
};

Session sign_in(int port, const std::string& user, const std::string& password) {
    const Answer a = request(port, "POST", "/api/login", kJson, login_body(user, password));
    Session s;
    const std::string set_cookie = header_value(a.head, "Set-Cookie");
    s.cookie = set_cookie.substr(0, set_cookie.find(';'));
    s.csrf = json_text(a.body, "csrf");
    if (a.status != 200) std::fprintf(stderr, "sign-in of %s answered %d: %s\n", user.c_str(), a.status, a.body.c_str());
    return s;
}

struct Figures {
    std::vector<double> ms;
    int failures = 0;
    std::map<int, int> failed_by_status;  // 0: no answer
    void add(const Answer& a) {
        if (a.status == 200) {
            ms.push_back(a.ms);
        } else {
            ++failures;
            ++failed_by_status[a.status];
        }
    }
    std::string text() {
        if (ms.empty()) return "no answer (" + std::to_string(failures) + " failed)";
        std::sort(ms.begin(), ms.end());
        const auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<size_t>(q * ms.size()))]; };
        double sum = 0;
        for (double v : ms) sum += v;
        char line[200];
        std::snprintf(line, sizeof line, "n=%zu median %.1f ms, mean %.1f, p95 %.1f, max %.1f, failed %d", ms.size(),
                      at(0.5), sum / ms.size(), at(0.95), ms.back(), failures);
        std::string text = line;
        for (const auto& [status, count] : failed_by_status) {
            text += " (" + std::to_string(count) + " answered " + std::to_string(status) + ")";
        }
        return text;
    }
};

// A number field of /proc/<pid>/status ("RssAnon", "Threads"); kB fields in MiB.
double status_field(pid_t pid, const std::string& field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(field + ":", 0) != 0) continue;
        const double v = std::atof(line.c_str() + field.size() + 1);
        return line.find("kB") != std::string::npos ? v / 1024 : v;
    }
    return 0;
}

// Peak and current resident memory of a process, in MiB.
std::pair<double, double> memory_of(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    double hwm = 0, rss = 0;
    while (std::getline(in, line)) {
        if (line.rfind("VmHWM:", 0) == 0) hwm = std::atof(line.c_str() + 6) / 1024;
        if (line.rfind("VmRSS:", 0) == 0) rss = std::atof(line.c_str() + 6) / 1024;
    }
    return {hwm, rss};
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

int free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

// Keeps `idle` silent connections and `trickle` slow ones open until told to
// stop, reopening whatever the server closes.
class Pressure {
public:
    Pressure(int port, int idle, int trickle, int trickle_ms)
        : port_(port), idle_(idle), trickle_(trickle), every_(trickle_ms) {
        thread_ = std::thread([this] { run(); });
    }
    ~Pressure() {
        stop_ = true;
        thread_.join();
    }
    int reopened() const { return reopened_; }
    int open_now() const { return open_now_; }

private:
    struct Conn {
        int fd = -1;
        bool trickles = false;
        Clock::time_point next{};
        int lines = 0;
    };

    void open(Conn& c) {
        c.fd = connect_to(port_);
        c.lines = 0;
        c.next = Clock::now();
    }

    void run() {
        std::vector<Conn> conns(static_cast<size_t>(idle_ + trickle_));
        for (size_t i = 0; i < conns.size(); ++i) {
            conns[i].trickles = i >= static_cast<size_t>(idle_);
            open(conns[i]);
        }
        while (!stop_) {
            std::vector<pollfd> fds;
            for (const Conn& c : conns) fds.push_back({c.fd, POLLIN, 0});
            ::poll(fds.data(), fds.size(), 50);
            int open_count = 0;
            for (size_t i = 0; i < conns.size(); ++i) {
                Conn& c = conns[i];
                if (c.fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
                    // Closed (or answered) by the server: take its place again.
                    if (c.fd >= 0) ::close(c.fd);
                    open(c);
                    ++reopened_;
                }
                if (c.fd >= 0) ++open_count;
                if (c.trickles && c.fd >= 0 && Clock::now() >= c.next) {
                    const std::string line = c.lines == 0 ? std::string("GET /api/health HTTP/1.1\r\n")
                                                          : "X-Slow-" + std::to_string(c.lines) + ": 1\r\n";
                    send_all(c.fd, line);
                    ++c.lines;
                    c.next = Clock::now() + std::chrono::milliseconds(every_);
                }
            }
            open_now_ = open_count;
        }
        for (Conn& c : conns) {
            if (c.fd >= 0) ::close(c.fd);
        }
    }

    int port_, idle_, trickle_, every_;
    std::atomic<bool> stop_{false};
    std::atomic<int> reopened_{0};
    std::atomic<int> open_now_{0};
    std::thread thread_;
};


// Clients that ask for a large answer and never read it: `per_burst` new
// connections every 5 s, their sources spread over 127.0.0.1 to
// 127.0.0.<addresses>. Each is closed 40 s after it was opened (unread data
// makes that a reset), every one at the end.
class UnreadBursts {
public:
    UnreadBursts(int port, std::string request, int per_burst, int addresses, int seconds)
        : port_(port), request_(std::move(request)), per_burst_(per_burst), addresses_(addresses),
          seconds_(seconds) {
        thread_ = std::thread([this] { run(); });
    }
    ~UnreadBursts() { thread_.join(); }
    int sent() const { return sent_; }
    int refused_connects() const { return refused_; }

private:
    void run() {
        std::vector<std::pair<int, Clock::time_point>> open;
        const auto start = Clock::now();
        int next_source = 0;
        for (int burst = 0; burst * 5 < seconds_; ++burst) {
            const auto at = start + std::chrono::seconds(burst * 5);
            std::this_thread::sleep_until(at);
            for (int i = 0; i < per_burst_; ++i) {
                const int fd = connect_to(port_, 1 + next_source++ % addresses_);
                if (fd < 0) {
                    ++refused_;
                    continue;
                }
                if (send_all(fd, request_)) ++sent_;
                open.emplace_back(fd, Clock::now());
            }
            const auto too_old = Clock::now() - std::chrono::seconds(40);
            std::erase_if(open, [&](const auto& c) {
                if (c.second > too_old) return false;
                ::close(c.first);
                return true;
            });
        }
        std::this_thread::sleep_until(start + std::chrono::seconds(seconds_));
        for (const auto& c : open) ::close(c.first);
    }

    int port_;
    std::string request_;
    int per_burst_, addresses_, seconds_;
    std::atomic<int> sent_{0};
    std::atomic<int> refused_{0};
    std::thread thread_;
};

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

// Keeps `per_address` requests for a large answer open from each of
// 127.0.0.1 to 127.0.0.<addresses> and never reads a byte of them; a
// connection the server ends (its answer refused, or reset for stalling) is
// closed and asked again at once. Whether the server ended it with an answer
// is peeked at, not read.
class Attack {
public:
    Attack(int port, std::string request, int addresses, int per_address)
        : port_(port), request_(std::move(request)), addresses_(addresses), per_address_(per_address) {
        thread_ = std::thread([this] { run(); });
    }
    ~Attack() {
        stop_ = true;
        thread_.join();
    }
    int asked() const { return asked_; }
    int refused() const { return refused_; }  // answered 503
    int reset() const { return reset_; }      // ended without an answer's head

private:
    void open(int& fd, int source) {
        fd = connect_to(port_, source);
        if (fd >= 0 && send_all(fd, request_)) ++asked_;
    }

    void run() {
        const size_t n = static_cast<size_t>(addresses_ * per_address_);
        std::vector<int> fds(n, -1);
        const auto source_of = [&](size_t i) { return 1 + static_cast<int>(i) % addresses_; };
        for (size_t i = 0; i < n; ++i) open(fds[i], source_of(i));
        while (!stop_) {
            std::vector<pollfd> polls;
            for (int fd : fds) polls.push_back({fd, POLLRDHUP, 0});
            ::poll(polls.data(), polls.size(), 50);
            for (size_t i = 0; i < n && !stop_; ++i) {
                if (fds[i] >= 0 && (polls[i].revents & (POLLRDHUP | POLLHUP | POLLERR)) == 0) continue;
                if (fds[i] >= 0) {
                    char head[13] = {};
                    const ssize_t got = ::recv(fds[i], head, 12, MSG_PEEK | MSG_DONTWAIT);
                    if (got == 12 && std::strncmp(head, "HTTP/1.1 503", 12) == 0) {
                        ++refused_;
                    } else {
                        ++reset_;
                    }
                    ::close(fds[i]);
                }
                open(fds[i], source_of(i));
            }
        }
        for (int fd : fds) {
            if (fd >= 0) ::close(fd);
        }
    }

    int port_;
    std::string request_;
    int addresses_, per_address_;
    std::atomic<bool> stop_{false};
    std::atomic<int> asked_{0}, refused_{0}, reset_{0};
    std::thread thread_;
};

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
            Attack attack(port, text, addresses, o.attack_per_address);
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
            refused = attack.refused();
            reset = attack.reset();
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
    const int port = free_port();
    const pid_t server = run_program(
        o, {"--server", "--listen", "127.0.0.1", "--port", std::to_string(port), "--data", data.string()}, "");
    const auto up_by = Clock::now() + std::chrono::seconds(30);
    while (request(port, "GET", "/api/health").status != 200) {
        if (Clock::now() > up_by) {
            std::fprintf(stderr, "the server did not answer\n");
            ::kill(server, SIGKILL);
            return 1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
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
        const auto backup_by = Clock::now() + std::chrono::seconds(600);
        while (request(port, "GET", "/api/health").body.find("\"last_success\":null") != std::string::npos &&
               Clock::now() < backup_by) {
            std::this_thread::sleep_for(std::chrono::seconds(1));
        }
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

    ::kill(server, SIGTERM);
    ::waitpid(server, &st, 0);
    if (!o.keep && o.data.empty()) {
        std::error_code ec;
        fs::remove_all(o.dir, ec);
    }
    return 0;
}
