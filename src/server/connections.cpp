// How it fits together: the library's accept loop hands each new socket to
// process_and_close_socket, which (through a task queue that runs its task
// at once) only adopts it into the waiting room and returns. One event-loop
// thread reads waiting connections without blocking until a whole request
// head has arrived, then queues the connection for a worker of its lane. The
// worker runs the library's process_request over ConnStream, which serves
// the buffered head and reads the body under its own deadline. A connection
// that may be kept alive goes back to the waiting room; one whose request
// body was not read to its end is closed after a short lingering read, so
// the client still receives the answer instead of a reset.
#include "server/connections.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <strings.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/log.h"

namespace mirvel {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr size_t kReadChunk = 16 * 1024;
constexpr milliseconds kTick{50};             // deadline resolution of the waiting room
constexpr milliseconds kStopCheck{100};       // how soon a blocked worker notices a stop
constexpr milliseconds kLingerTime{2000};
// Enough for an upload just past the 5 MiB import limit, refused before its
// body was read, to finish sending and then read its answer.
constexpr size_t kLingerBytes = 8 * 1024 * 1024;
constexpr size_t kReservedDescriptors = 128;  // database, logs, exports, backups
constexpr size_t kMaxLine = 4096;             // a chunk-size or trailer line

std::string canned_answer(int status, const char* reason, const char* code, const char* message) {
    const std::string body = std::string("{\"code\":\"") + code + "\",\"message\":\"" + message + "\"}";
    return "HTTP/1.1 " + std::to_string(status) + " " + reason +
           "\r\nContent-Type: application/json; charset=utf-8\r\nCache-Control: no-store\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// The waiting room never blocks on a client: what does not fit the socket
// buffer at once is dropped with the connection.
void send_best_effort(int fd, const std::string& text) {
    (void)::send(fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

const std::string& too_many_connections() {
    static const std::string text =
        canned_answer(503, "Service Unavailable", "TOO_MANY_CONNECTIONS", "连接过多，请稍后重试");
    return text;
}

const std::string& head_timed_out() {
    static const std::string text =
        canned_answer(408, "Request Timeout", "REQUEST_TIMEOUT", "请求头未在时限内发送完整");
    return text;
}

const std::string& head_too_large() {
    static const std::string text =
        canned_answer(431, "Request Header Fields Too Large", "HEADER_TOO_LARGE", "请求头过大");
    return text;
}

std::string peer_address(int fd, int& port) {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    port = -1;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return {};
    char host[NI_MAXHOST] = {};
    char serv[NI_MAXSERV] = {};
    if (::getnameinfo(reinterpret_cast<sockaddr*>(&addr), len, host, sizeof host, serv, sizeof serv,
                      NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
        return {};
    }
    port = std::atoi(serv);
    return host;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// %XX sequences decoded as the library decodes a path ('+' stays).
std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            const int hi = hex_value(text[i + 1]);
            const int lo = hex_value(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

// Bytes received and not yet consumed.
class InBuffer {
public:
    size_t size() const { return data_.size() - begin_; }
    bool empty() const { return size() == 0; }
    const char* data() const { return data_.data() + begin_; }
    void append(const char* p, size_t n) { data_.insert(data_.end(), p, p + n); }
    size_t take(char* out, size_t n) {
        n = std::min(n, size());
        std::memcpy(out, data(), n);
        begin_ += n;
        if (begin_ == data_.size()) {
            data_.clear();
            begin_ = 0;
        } else if (begin_ > 64 * 1024 && begin_ * 2 > data_.size()) {
            data_.erase(data_.begin(), data_.begin() + static_cast<std::ptrdiff_t>(begin_));
            begin_ = 0;
        }
        return n;
    }
    // Offset just past the first "\r\n\r\n", 0 when the head is incomplete.
    size_t head_end() const {
        static const char kEnd[] = "\r\n\r\n";
        const char* first = data();
        const char* last = first + size();
        const char* found = std::search(first, last, kEnd, kEnd + 4);
        return found == last ? 0 : static_cast<size_t>(found - first) + 4;
    }

private:
    std::vector<char> data_;
    size_t begin_ = 0;
};

// Follows chunked transfer framing as the library reads it and counts the
// content. Framing the library would refuse stops the counting; the library
// then refuses the request itself.
class ChunkMeter {
public:
    explicit ChunkMeter(size_t limit = 0) : limit_(limit) {}

    // False once the content exceeds the limit.
    bool feed(const char* p, size_t n) {
        for (size_t i = 0; i < n;) {
            switch (state_) {
            case State::data: {
                const size_t take = static_cast<size_t>(std::min<uint64_t>(left_, n - i));
                left_ -= take;
                i += take;
                if (left_ == 0) state_ = State::data_end;
                break;
            }
            case State::size_line:
            case State::data_end:
            case State::trailer:
                line_.push_back(p[i++]);
                if (line_.back() == '\n') {
                    if (!end_of_line()) return false;
                } else if (line_.size() > kMaxLine) {
                    state_ = State::stopped;
                }
                break;
            case State::done:
            case State::stopped:
                return true;
            }
        }
        return true;
    }
    bool done() const { return state_ == State::done; }

private:
    enum class State { size_line, data, data_end, trailer, done, stopped };

    bool end_of_line() {
        const std::string line = std::move(line_);
        line_.clear();
        if (state_ == State::size_line) {
            char* end = nullptr;
            const unsigned long long size = std::strtoull(line.c_str(), &end, 16);
            if (end == line.c_str() || size == ULLONG_MAX) {
                state_ = State::stopped;
                return true;
            }
            if (size == 0) {
                state_ = State::trailer;
                return true;
            }
            if (size > limit_ - std::min<uint64_t>(limit_, total_)) return false;
            total_ += size;
            left_ = size;
            state_ = State::data;
            return true;
        }
        if (state_ == State::data_end) {
            state_ = line == "\r\n" ? State::size_line : State::stopped;
            return true;
        }
        if (line == "\r\n") state_ = State::done;  // the end of the trailer
        return true;
    }

    size_t limit_;
    uint64_t total_ = 0;
    uint64_t left_ = 0;
    std::string line_;
    State state_ = State::size_line;
};

struct Connection {
    uint64_t id = 0;
    int fd = -1;
    std::string address;
    int port = -1;
    InBuffer in;
    Clock::time_point deadline;
    bool kept_alive = false;  // has been answered at least once
    bool lingering = false;   // answered, closing: what still arrives is discarded
    size_t lingered = 0;
    size_t served = 0;
    std::list<uint64_t>::iterator wait_pos;
};

} // namespace

class ConnStream;

class ConnectionManager {
public:
    explicit ConnectionManager(ConnectionServer& server) : server_(server) {}
    ~ConnectionManager() { shutdown(); }

    // Before start only.
    void configure(const ConnectionLimits& limits, ConnectionServer::LaneClassifier lane) {
        limits_ = limits;
        lane_ = std::move(lane);
    }
    const ConnectionServer::LaneClassifier& lane_classifier() const { return lane_; }

    void start();
    void adopt(int fd);
    void shutdown();
    bool stopping() const { return stopping_.load(); }
    const ConnectionLimits& limits() const { return limits_; }

private:
    enum Lane { ordinary = 0, lane = 1 };

    void loop();
    void on_readable(uint64_t id);
    void check_deadlines();
    void dispatch(std::unique_ptr<Connection> c);
    void add_waiting(std::unique_ptr<Connection> c);
    std::unique_ptr<Connection> take_waiting(uint64_t id);
    bool evict_oldest_waiting(const std::string* address);
    void release(std::unique_ptr<Connection> c);
    void worker(Lane which);
    bool serve(Connection& c);
    void after_request(std::unique_ptr<Connection> c, bool keep, bool complete);
    Lane lane_of(const Connection& c) const;
    void wake();

    ConnectionServer& server_;
    ConnectionLimits limits_;
    ConnectionServer::LaneClassifier lane_;

    std::mutex mutex_;
    std::atomic<bool> stopping_{false};
    bool started_ = false;
    int epoll_fd_ = -1;
    int wake_fd_ = -1;
    std::thread loop_thread_;
    uint64_t next_id_ = 1;
    std::unordered_map<uint64_t, std::unique_ptr<Connection>> waiting_;
    std::list<uint64_t> wait_order_;  // oldest first
    std::unordered_map<std::string, size_t> per_address_;
    size_t open_ = 0;
    size_t max_open_ = 0;

    std::deque<std::unique_ptr<Connection>> queue_[2];
    std::condition_variable work_cv_[2];
    size_t idle_workers_[2] = {0, 0};
    std::vector<std::thread> workers_[2];

    friend class ConnStream;
};

namespace {

thread_local ConnStream* t_stream = nullptr;

} // namespace

// The library's view of one request on a connection. The head comes from the
// waiting room's buffer; the body is read with its own deadline, metered when
// it is chunked, and empty when the request declares none.
class ConnStream : public httplib::Stream {
public:
    ConnStream(ConnectionManager& manager, Connection& c, time_t read_timeout_sec, time_t write_timeout_sec,
               size_t payload_max)
        : manager_(manager),
          c_(c),
          read_timeout_(std::chrono::seconds(std::max<time_t>(read_timeout_sec, 1))),
          write_timeout_(std::chrono::seconds(std::max<time_t>(write_timeout_sec, 1))),
          payload_max_(payload_max),
          deadline_(Clock::now() + manager.limits().head_timeout) {}

    bool is_readable() const override { return !c_.in.empty() || wait_for(POLLIN, read_timeout_); }
    bool is_writable() const override { return wait_for(POLLOUT, write_timeout_); }

    ssize_t read(char* ptr, size_t size) override {
        if (!body_started_) return read_raw(ptr, size);
        switch (mode_) {
        case Mode::none:
            return 0;
        case Mode::refused:
            return -1;
        case Mode::length: {
            if (left_ == 0) return 0;
            const ssize_t n = read_raw(ptr, static_cast<size_t>(std::min<uint64_t>(size, left_)));
            if (n > 0) left_ -= static_cast<uint64_t>(n);
            return n;
        }
        case Mode::chunked: {
            const ssize_t n = read_raw(ptr, size);
            if (n > 0 && !meter_.feed(ptr, static_cast<size_t>(n))) {
                over_limit_ = true;
                mode_ = Mode::refused;
                return -1;
            }
            return n;
        }
        }
        return -1;
    }

    ssize_t write(const char* ptr, size_t size) override {
        const auto deadline = Clock::now() + write_timeout_;
        for (;;) {
            const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) return -1;
            pollfd p{c_.fd, POLLOUT, 0};
            const int r = ::poll(&p, 1, static_cast<int>(left.count()));
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) return -1;
            const ssize_t n = ::send(c_.fd, ptr, size, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
            return n;
        }
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        ip = c_.address;
        port = c_.port;
    }

    void get_local_ip_and_port(std::string& ip, int& port) const override {
        sockaddr_storage addr{};
        socklen_t len = sizeof addr;
        port = -1;
        if (::getsockname(c_.fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return;
        char host[NI_MAXHOST] = {};
        char serv[NI_MAXSERV] = {};
        if (::getnameinfo(reinterpret_cast<sockaddr*>(&addr), len, host, sizeof host, serv, sizeof serv,
                          NI_NUMERICHOST | NI_NUMERICSERV) == 0) {
            ip = host;
            port = std::atoi(serv);
        }
    }

    socket_t socket() const override { return c_.fd; }

    // The head is parsed: from here on reads are the body's.
    void begin_body(const httplib::Request& req, size_t max_bytes) {
        body_started_ = true;
        deadline_ = Clock::now() + manager_.limits().body_timeout;
        const std::string encoding = req.get_header_value("Transfer-Encoding");
        if (!encoding.empty()) {
            // Only "chunked" has a length a server can find; anything else
            // is refused (the library answers 400).
            if (::strcasecmp(encoding.c_str(), "chunked") == 0) {
                mode_ = Mode::chunked;
                meter_ = ChunkMeter(max_bytes);
            } else {
                mode_ = Mode::refused;
            }
            return;
        }
        if (!req.has_header("Content-Length")) {
            mode_ = Mode::none;  // a request without either has no body
            return;
        }
        // The library reads the value the same way.
        left_ = std::strtoull(req.get_header_value("Content-Length").c_str(), nullptr, 10);
        mode_ = left_ > payload_max_ ? Mode::refused : Mode::length;
    }

    bool over_limit() const { return over_limit_; }

    // Whether the request was read to its end, so the connection can carry
    // another one.
    bool request_complete() const {
        if (!body_started_) return false;
        switch (mode_) {
        case Mode::none:
            return true;
        case Mode::length:
            return left_ == 0;
        case Mode::chunked:
            return meter_.done();
        case Mode::refused:
            return false;
        }
        return false;
    }

private:
    enum class Mode { none, length, chunked, refused };

    bool wait_for(short events, milliseconds timeout) const {
        pollfd p{c_.fd, events, 0};
        int r;
        do {
            r = ::poll(&p, 1, static_cast<int>(timeout.count()));
        } while (r < 0 && errno == EINTR);
        return r > 0;
    }

    // Buffered bytes first, then the socket, within the read time-out and
    // the deadline of the head or the body. A stop of the server ends the wait.
    ssize_t read_raw(char* ptr, size_t size) {
        if (size == 0) return 0;
        if (!c_.in.empty()) return static_cast<ssize_t>(c_.in.take(ptr, size));
        const auto idle_until = Clock::now() + read_timeout_;
        for (;;) {
            if (manager_.stopping()) return -1;
            const auto now = Clock::now();
            const auto until = std::min(idle_until, deadline_);
            if (now >= until) return -1;
            const auto slice = std::min(std::chrono::duration_cast<milliseconds>(until - now), kStopCheck);
            pollfd p{c_.fd, POLLIN, 0};
            const int r = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(slice.count(), 1)));
            if (r < 0 && errno != EINTR) return -1;
            if (r <= 0) continue;
            char chunk[kReadChunk];
            const ssize_t n = ::recv(c_.fd, chunk, sizeof chunk, MSG_DONTWAIT);
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
            if (n <= 0) return n;
            c_.in.append(chunk, static_cast<size_t>(n));
            return static_cast<ssize_t>(c_.in.take(ptr, size));
        }
    }

    ConnectionManager& manager_;
    Connection& c_;
    milliseconds read_timeout_;
    milliseconds write_timeout_;
    size_t payload_max_;
    Clock::time_point deadline_;
    bool body_started_ = false;
    Mode mode_ = Mode::none;
    uint64_t left_ = 0;
    ChunkMeter meter_;
    bool over_limit_ = false;
};

void ConnectionManager::start() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (started_) return;
    started_ = true;
    // Idle connections cost a descriptor each: take what the system allows,
    // and leave room for everything else the process opens.
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0) {
        const rlim_t wanted = std::min<rlim_t>(files.rlim_max, 65536);
        if (files.rlim_cur < wanted) {
            rlimit raised = files;
            raised.rlim_cur = wanted;
            if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) files = raised;
        }
    }
    const size_t usable = files.rlim_cur > kReservedDescriptors * 2 ? files.rlim_cur - kReservedDescriptors
                                                                     : kReservedDescriptors;
    max_open_ = std::min(limits_.max_connections, usable);
    // The library listens with a backlog of 5: a burst of clients connecting
    // faster than one accept loop would see their handshakes dropped and
    // retried a second or more later. Listening again only widens the queue.
    const socket_t listener = server_.svr_sock_.load();
    if (listener != INVALID_SOCKET) ::listen(listener, SOMAXCONN);
    epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = 0;  // connection ids start at 1
    ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_fd_, &ev);
    loop_thread_ = std::thread([this] { loop(); });
}

void ConnectionManager::wake() {
    const uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
}

void ConnectionManager::adopt(int fd) {
    // A kept connection gets answers written in more than one piece: without
    // TCP_NODELAY the second piece waits for the client's delayed ACK.
    int yes = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    auto c = std::make_unique<Connection>();
    c->fd = fd;
    c->address = peer_address(fd, c->port);
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_.load() || !started_) {
        ::close(fd);
        return;
    }
    const bool room = (open_ < max_open_ || evict_oldest_waiting(nullptr)) &&
                      (per_address_[c->address] < limits_.max_per_address || evict_oldest_waiting(&c->address));
    if (!room) {
        if (per_address_[c->address] == 0) per_address_.erase(c->address);
        send_best_effort(fd, too_many_connections());
        ::close(fd);
        return;
    }
    ++open_;
    ++per_address_[c->address];
    c->id = next_id_++;
    c->deadline = Clock::now() + limits_.head_timeout;
    add_waiting(std::move(c));
}

// Caller holds the mutex.
void ConnectionManager::add_waiting(std::unique_ptr<Connection> c) {
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP;
    ev.data.u64 = c->id;
    if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, c->fd, &ev) != 0) {
        release(std::move(c));
        return;
    }
    wait_order_.push_back(c->id);
    c->wait_pos = std::prev(wait_order_.end());
    const uint64_t id = c->id;
    waiting_.emplace(id, std::move(c));
}

// Caller holds the mutex.
std::unique_ptr<Connection> ConnectionManager::take_waiting(uint64_t id) {
    auto it = waiting_.find(id);
    if (it == waiting_.end()) return nullptr;
    std::unique_ptr<Connection> c = std::move(it->second);
    waiting_.erase(it);
    wait_order_.erase(c->wait_pos);
    ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, c->fd, nullptr);
    return c;
}

// Caller holds the mutex. Closes the oldest waiting connection (of
// `address`, when given); false when there is none.
bool ConnectionManager::evict_oldest_waiting(const std::string* address) {
    for (uint64_t id : wait_order_) {
        const Connection& c = *waiting_.at(id);
        if (address && c.address != *address) continue;
        release(take_waiting(id));
        return true;
    }
    return false;
}

// Caller holds the mutex.
void ConnectionManager::release(std::unique_ptr<Connection> c) {
    if (!c) return;
    ::close(c->fd);
    --open_;
    auto it = per_address_.find(c->address);
    if (it != per_address_.end() && --it->second == 0) per_address_.erase(it);
}

ConnectionManager::Lane ConnectionManager::lane_of(const Connection& c) const {
    if (!lane_) return ordinary;
    const std::string_view head(c.in.data(), c.in.size());
    const size_t line_end = head.find("\r\n");
    const std::string_view line = head.substr(0, line_end);
    const size_t sp1 = line.find(' ');
    if (sp1 == std::string_view::npos) return ordinary;
    const size_t sp2 = line.find(' ', sp1 + 1);
    const std::string_view target = line.substr(sp1 + 1, sp2 == std::string_view::npos ? sp2 : sp2 - sp1 - 1);
    const std::string path = percent_decode(target.substr(0, target.find('?')));
    return lane_(line.substr(0, sp1), path) ? lane : ordinary;
}

// Caller holds the mutex.
void ConnectionManager::dispatch(std::unique_ptr<Connection> c) {
    const Lane which = lane_of(*c);
    queue_[which].push_back(std::move(c));
    const size_t max_threads = which == lane ? std::max<size_t>(limits_.lane_workers, 1)
                                             : std::max<size_t>(limits_.workers, 1);
    if (idle_workers_[which] >= queue_[which].size() || workers_[which].size() >= max_threads) {
        work_cv_[which].notify_one();
        return;
    }
    try {
        workers_[which].emplace_back([this, which] { worker(which); });
    } catch (const std::exception&) {
        // No thread to spare: the connection waits for a running one.
        work_cv_[which].notify_one();
    }
}

void ConnectionManager::loop() {
    std::vector<epoll_event> events(256);
    auto next_check = Clock::now() + kTick;
    while (!stopping_.load()) {
        const int n = ::epoll_wait(epoll_fd_, events.data(), static_cast<int>(events.size()),
                                   static_cast<int>(kTick.count()));
        std::lock_guard<std::mutex> lock(mutex_);
        for (int i = 0; i < n; ++i) {
            const uint64_t id = events[static_cast<size_t>(i)].data.u64;
            if (id == 0) {
                uint64_t drained;
                while (::read(wake_fd_, &drained, sizeof drained) > 0) {
                }
                continue;
            }
            on_readable(id);
        }
        if (Clock::now() >= next_check) {
            check_deadlines();
            next_check = Clock::now() + kTick;
        }
    }
}

// Caller holds the mutex.
void ConnectionManager::on_readable(uint64_t id) {
    auto it = waiting_.find(id);
    if (it == waiting_.end()) return;  // evicted since the event was reported
    Connection& c = *it->second;
    char chunk[kReadChunk];
    for (;;) {
        const ssize_t n = ::recv(c.fd, chunk, sizeof chunk, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        if (n <= 0) {
            release(take_waiting(id));  // the client is gone (or the socket failed)
            return;
        }
        if (c.lingering) {
            c.lingered += static_cast<size_t>(n);
            if (c.lingered <= kLingerBytes) continue;
            release(take_waiting(id));
            return;
        }
        const bool first_bytes = c.in.empty();
        c.in.append(chunk, static_cast<size_t>(n));
        if (first_bytes && c.kept_alive) c.deadline = Clock::now() + limits_.head_timeout;
        const size_t head_end = c.in.head_end();
        if (head_end != 0 && head_end <= limits_.max_head_bytes) {
            dispatch(take_waiting(id));
            return;
        }
        if (head_end != 0 || c.in.size() > limits_.max_head_bytes) {
            send_best_effort(c.fd, head_too_large());
            release(take_waiting(id));
            return;
        }
    }
}

// Caller holds the mutex.
void ConnectionManager::check_deadlines() {
    const auto now = Clock::now();
    std::vector<uint64_t> expired;
    for (uint64_t id : wait_order_) {
        if (waiting_.at(id)->deadline <= now) expired.push_back(id);
    }
    for (uint64_t id : expired) {
        std::unique_ptr<Connection> c = take_waiting(id);
        // A connection that never sent anything (or only waited between
        // requests) is just closed; a half-sent head learns why.
        if (!c->lingering && !c->in.empty()) send_best_effort(c->fd, head_timed_out());
        release(std::move(c));
    }
}

void ConnectionManager::worker(Lane which) {
    for (;;) {
        std::unique_ptr<Connection> c;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            ++idle_workers_[which];
            work_cv_[which].wait(lock, [&] { return stopping_.load() || !queue_[which].empty(); });
            --idle_workers_[which];
            if (queue_[which].empty()) return;  // stopping
            c = std::move(queue_[which].front());
            queue_[which].pop_front();
        }
        bool complete = false;
        bool keep = false;
        try {
            ConnStream stream(*this, *c, server_.read_timeout_sec_, server_.write_timeout_sec_,
                              server_.payload_max_length_);
            t_stream = &stream;
            const bool close_connection =
                stopping_.load() || c->served + 1 >= std::max<size_t>(server_.keep_alive_max_count_, 1);
            bool closed_by_client = false;
            const bool ok = server_.process_request(stream, close_connection, closed_by_client, nullptr);
            t_stream = nullptr;
            complete = stream.request_complete();
            keep = ok && complete && !close_connection && !closed_by_client;
        } catch (...) {
            t_stream = nullptr;
        }
        ++c->served;
        after_request(std::move(c), keep, complete);
    }
}

void ConnectionManager::after_request(std::unique_ptr<Connection> c, bool keep, bool complete) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_.load()) {
        release(std::move(c));
        return;
    }
    c->kept_alive = true;
    if (keep) {
        if (c->in.head_end() != 0) {  // the next request is already here
            dispatch(std::move(c));
            return;
        }
        const milliseconds wait = c->in.empty() ? milliseconds(std::max<time_t>(server_.keep_alive_timeout_sec_, 0) * 1000)
                                                : limits_.head_timeout;
        c->deadline = Clock::now() + wait;
        add_waiting(std::move(c));
        wake();
        return;
    }
    if (complete) {
        release(std::move(c));
        return;
    }
    // The client may still be sending a body nobody read: finish our side,
    // then read and drop what comes for a moment, so the answer reaches it.
    ::shutdown(c->fd, SHUT_WR);
    c->lingering = true;
    c->deadline = Clock::now() + kLingerTime;
    add_waiting(std::move(c));
    wake();
}

void ConnectionManager::shutdown() {
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_.exchange(true) || !started_) return;
        // Connections not yet in a worker are closed unanswered, as the
        // library's own pool does at a stop.
        std::vector<uint64_t> ids(wait_order_.begin(), wait_order_.end());
        for (uint64_t id : ids) release(take_waiting(id));
        for (auto& q : queue_) {
            while (!q.empty()) {
                release(std::move(q.front()));
                q.pop_front();
            }
        }
        for (auto& cv : work_cv_) cv.notify_all();
        for (auto& group : workers_) {
            for (auto& t : group) threads.push_back(std::move(t));
            group.clear();
        }
    }
    wake();
    if (loop_thread_.joinable()) loop_thread_.join();
    for (auto& t : threads) {
        if (t.joinable()) t.join();
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (epoll_fd_ >= 0) ::close(epoll_fd_);
    if (wake_fd_ >= 0) ::close(wake_fd_);
    epoll_fd_ = wake_fd_ = -1;
}

namespace {

// The library's accept loop hands every socket to its task queue. This one
// runs the task at once: the task only adopts the socket.
class AdoptingQueue : public httplib::TaskQueue {
public:
    explicit AdoptingQueue(ConnectionManager& manager) : manager_(manager) { manager_.start(); }
    void enqueue(std::function<void()> fn) override { fn(); }
    void shutdown() override { manager_.shutdown(); }

private:
    ConnectionManager& manager_;
};

} // namespace

ConnectionServer::ConnectionServer() : manager_(std::make_unique<ConnectionManager>(*this)) {
    new_task_queue = [this] { return new AdoptingQueue(*manager_); };
}

ConnectionServer::~ConnectionServer() { manager_->shutdown(); }

void ConnectionServer::set_limits(const ConnectionLimits& limits) {
    manager_->configure(limits, manager_->lane_classifier());
}

void ConnectionServer::set_lane(LaneClassifier classifier) {
    manager_->configure(manager_->limits(), std::move(classifier));
}

const ConnectionLimits& ConnectionServer::limits() const { return manager_->limits(); }

bool ConnectionServer::process_and_close_socket(socket_t sock) {
    manager_->adopt(sock);
    return true;
}

void limit_request_body(const httplib::Request& req, size_t max_bytes) {
    if (t_stream) t_stream->begin_body(req, max_bytes);
}

bool request_body_over_limit() { return t_stream && t_stream->over_limit(); }

} // namespace mirvel
