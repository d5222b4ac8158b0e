// Loads of hostile clients for hostile_bench, each on a thread of its own
// until it is destroyed: idle and trickling heads, bursts of large answers
// never read, and connections held open that ask once (and may trickle
// more), opened again whenever the server ends one.
#pragma once
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/raw_probe.h"

namespace mirvel::bench {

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

// Keeps `per_source` connections open from each of 127.0.0.<source> for
// the given sources, each sending `request` once and then `piece` every
// `every` (nothing more when `piece` is empty), and never reads a byte of
// them; a connection the server ends (answered and closed, or reset) is
// closed and asked again at once. The status of what the server answered
// before it ended one is peeked at, not read.
class HeldConnections {
public:
    struct Plan {
        std::string request;
        std::vector<int> sources;
        int per_source = 8;
        std::string piece;
        std::chrono::milliseconds every{0};
    };
    HeldConnections(int port, Plan plan) : port_(port), plan_(std::move(plan)) {
        thread_ = std::thread([this] { run(); });
    }
    ~HeldConnections() {
        stop_ = true;
        thread_.join();
    }
    int asked() const { return asked_; }
    // Connections the server ended, by the status it answered before (0:
    // none, a reset or a close without an answer).
    std::map<int, int> ended() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return ended_;
    }
    int ended_with(int status) const {
        const auto all = ended();
        const auto it = all.find(status);
        return it == all.end() ? 0 : it->second;
    }
    int ended_in_all() const {
        int sum = 0;
        for (const auto& [status, count] : ended()) sum += count;
        return sum;
    }

private:
    struct Conn {
        int fd = -1;
        int source = 0;
        Clock::time_point next{};
    };

    void open(Conn& c) {
        c.fd = connect_to(port_, c.source);
        c.next = Clock::now() + plan_.every;
        if (c.fd >= 0 && send_all(c.fd, plan_.request)) ++asked_;
    }

    void end(Conn& c) {
        char head[13] = {};
        const ssize_t got = ::recv(c.fd, head, 12, MSG_PEEK | MSG_DONTWAIT);
        const int status = got == 12 && std::strncmp(head, "HTTP/1.1 ", 9) == 0 ? std::atoi(head + 9) : 0;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ++ended_[status];
        }
        ::close(c.fd);
        c.fd = -1;
    }

    void run() {
        std::vector<Conn> conns;
        for (int source : plan_.sources) {
            for (int i = 0; i < plan_.per_source; ++i) conns.push_back({-1, source, {}});
        }
        for (Conn& c : conns) open(c);
        while (!stop_) {
            std::vector<pollfd> polls;
            for (const Conn& c : conns) polls.push_back({c.fd, POLLRDHUP, 0});
            ::poll(polls.data(), polls.size(), 50);
            const auto now = Clock::now();
            for (size_t i = 0; i < conns.size() && !stop_; ++i) {
                Conn& c = conns[i];
                if (c.fd < 0 || (polls[i].revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) {
                    if (c.fd >= 0) end(c);
                    open(c);
                    continue;
                }
                if (!plan_.piece.empty() && now >= c.next) {
                    send_all(c.fd, plan_.piece);
                    c.next = now + plan_.every;
                }
            }
        }
        for (const Conn& c : conns) {
            if (c.fd >= 0) ::close(c.fd);
        }
    }

    int port_;
    Plan plan_;
    std::atomic<bool> stop_{false};
    std::atomic<int> asked_{0};
    mutable std::mutex mutex_;
    std::map<int, int> ended_;
    std::thread thread_;
};

} // namespace mirvel::bench
