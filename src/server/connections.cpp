// How it fits together: the library's accept loop hands each new socket to
// process_and_close_socket, which (through a task queue that runs its task
// at once) only adopts it into the waiting room and returns. One event-loop
// thread reads waiting connections without blocking until a whole request
// head has arrived, then its body (conn_body.cpp), then queues the
// connection for a worker of its lane. The worker runs the library's
// process_request over ConnStream (conn_read.cpp, conn_write.cpp). What of
// the answer the socket did not take, the event loop sends on; then a
// connection that may be kept alive goes back to the waiting room, and one
// whose request body was not read to its end is closed after a short
// lingering read, so the client still receives the answer instead of a
// reset. This file: accepting, the waiting room, the event loop and the
// workers.
#include "server/connections.h"

#include <malloc.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>

#include "http/http_json.h"
#include "server/conn_internal.h"

namespace mirvel {

namespace conn {

thread_local ConnStream* t_stream = nullptr;

namespace {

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

} // namespace

std::string_view request_method(std::string_view head) { return head.substr(0, head.find(' ')); }

std::string request_path(std::string_view head) {
    const std::string_view line = head.substr(0, head.find("\r\n"));
    const size_t sp1 = line.find(' ');
    if (sp1 == std::string_view::npos) return {};
    const size_t sp2 = line.find(' ', sp1 + 1);
    const std::string_view target = line.substr(sp1 + 1, sp2 == std::string_view::npos ? sp2 : sp2 - sp1 - 1);
    return percent_decode(target.substr(0, target.find('?')));
}

std::string canned_answer(int status, const char* reason, const char* code, const char* message) {
    const std::string body = std::string("{\"code\":\"") + code + "\",\"message\":\"" + message + "\"}";
    return "HTTP/1.1 " + std::to_string(status) + " " + reason +
           "\r\nContent-Type: application/json; charset=utf-8\r\nCache-Control: no-store\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

void FairQueue::push(std::unique_ptr<Connection> c) {
    auto& line = by_address_[c->address];
    if (line.empty()) turn_.push_back(c->address);
    line.push_back(std::move(c));
    ++size_;
}

std::unique_ptr<Connection> FairQueue::pop() {
    return pop_first([](const Connection&) { return true; });
}

std::unique_ptr<Connection> FairQueue::pop_first(const std::function<bool(const Connection&)>& may) {
    for (size_t i = 0; i < turn_.size(); ++i) {
        auto it = by_address_.find(turn_[i]);
        if (!may(*it->second.front())) continue;
        std::string address = std::move(turn_[i]);
        turn_.erase(turn_.begin() + static_cast<std::ptrdiff_t>(i));
        std::unique_ptr<Connection> c = std::move(it->second.front());
        it->second.pop_front();
        --size_;
        if (it->second.empty()) {
            by_address_.erase(it);
        } else {
            turn_.push_back(std::move(address));
        }
        return c;
    }
    return nullptr;
}

std::vector<std::unique_ptr<Connection>> FairQueue::take_if(const std::function<bool(const Connection&)>& gone) {
    std::vector<std::unique_ptr<Connection>> taken;
    for (auto it = by_address_.begin(); it != by_address_.end();) {
        auto& line = it->second;
        for (auto c = line.begin(); c != line.end();) {
            if (gone(**c)) {
                taken.push_back(std::move(*c));
                c = line.erase(c);
                --size_;
            } else {
                ++c;
            }
        }
        if (line.empty()) {
            turn_.erase(std::find(turn_.begin(), turn_.end(), it->first));
            it = by_address_.erase(it);
        } else {
            ++it;
        }
    }
    return taken;
}

} // namespace conn

namespace {

using conn::canned_answer;
using conn::Clock;
using conn::Connection;
using conn::milliseconds;

constexpr size_t kReservedDescriptors = 128;  // database, logs, exports, backups

// Which pool the calling thread belongs to, and whether it left it while
// serving the current request.
struct WorkerState {
    int lane = 0;
    bool left = false;
};
thread_local WorkerState* t_worker = nullptr;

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

const std::string& server_busy() {
    static const std::string text = canned_answer(503, "Service Unavailable", kServerBusyCode, kServerBusyMessage);
    return text;
}

// The answers the library would give for these statuses (json_status_error).
std::string status_answer(int status, const char* reason) {
    httplib::Response res;
    json_status_error(res, status);
    return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nContent-Type: " +
           res.get_header_value("Content-Type") + "\r\nCache-Control: no-store\r\nContent-Length: " +
           std::to_string(res.body.size()) + "\r\nConnection: close\r\n\r\n" + res.body;
}

const std::string& refusal(int status) {
    static const std::string bad_request = status_answer(400, "Bad Request");
    static const std::string not_implemented = status_answer(501, "Not Implemented");
    return status == 501 ? not_implemented : bad_request;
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

} // namespace

void ConnectionManager::configure(const ConnectionLimits& limits, ConnectionServer::LaneClassifier lane,
                                  ConnectionServer::BodyLimit body_limit) {
    limits_ = limits;
    lane_ = std::move(lane);
    body_limit_ = std::move(body_limit);
    places_.set_caps({limits.large_per_address, limits.large_producing, limits.large_charge_bytes,
                      limits.answer_buffers_total});
}

LargeAnswerCounts ConnectionManager::counts() {
    LargeAnswerCounts counts = places_.counts();
    counts.held = held_.load();
    std::lock_guard<std::mutex> lock(mutex_);
    counts.bodies_read = reading_.size();
    counts.bodies_waiting = body_line_.size();
    return counts;
}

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
    end_answer(*c);
    unhold_queue(*c);
    drop_body(*c);
    unhold(c->out.clear());
    if (c->reset) {
        // The kernel drops what the client never took, rather than keep
        // it queued for a connection nobody serves any more.
        const linger drop{1, 0};
        ::setsockopt(c->fd, SOL_SOCKET, SO_LINGER, &drop, sizeof drop);
    }
    ::close(c->fd);
    --open_;
    auto it = per_address_.find(c->address);
    if (it != per_address_.end() && --it->second == 0) per_address_.erase(it);
}

ConnectionManager::Lane ConnectionManager::lane_of(const Connection& c) const {
    if (!lane_) return ordinary;
    switch (lane_(conn::request_method(c.head_text), conn::request_path(c.head_text))) {
    case RequestLane::slow:
        return slow;
    case RequestLane::quick:
        return quick;
    case RequestLane::ordinary:
        break;
    }
    return ordinary;
}

size_t ConnectionManager::max_workers(Lane which) const {
    switch (which) {
    case slow:
        return std::max<size_t>(limits_.lane_workers, 1);
    case quick:
        return std::max<size_t>(limits_.quick_workers, 1);
    case ordinary:
        break;
    }
    return std::max<size_t>(limits_.workers, 1);
}

// Caller holds the mutex.
void ConnectionManager::dispatch(std::unique_ptr<Connection> c) {
    const Lane which = lane_of(*c);
    queue_[which].push(std::move(c));
    if (idle_workers_[which] >= queue_[which].size() || pool_[which] >= max_workers(which)) {
        work_cv_[which].notify_one();
        return;
    }
    start_worker(which);
}

// Caller holds the mutex.
void ConnectionManager::start_worker(Lane which) {
    ++pool_[which];
    ++threads_;
    try {
        std::thread([this, which] { worker(which); }).detach();
    } catch (const std::exception&) {
        // No thread to spare: the queue waits for a running one.
        --pool_[which];
        --threads_;
        work_cv_[which].notify_one();
    }
}

void ConnectionManager::loop() {
    std::vector<epoll_event> events(256);
    auto next_check = Clock::now() + conn::kTick;
    while (!stopping_.load()) {
        const int n = ::epoll_wait(epoll_fd_, events.data(), static_cast<int>(events.size()),
                                   static_cast<int>(conn::kTick.count()));
        bool trim = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            for (int i = 0; i < n; ++i) {
                const uint64_t id = events[static_cast<size_t>(i)].data.u64;
                if (id == 0) {
                    uint64_t drained;
                    while (::read(wake_fd_, &drained, sizeof drained) > 0) {
                    }
                    continue;
                }
                if (writing_.count(id) != 0) {
                    on_writable(id);
                } else {
                    on_readable(id);
                }
            }
            const auto now = Clock::now();
            if (now >= next_check) {
                check_deadlines();
                next_check = now + conn::kTick;
            }
            if (trim_due_ && now >= trimmed_at_ + conn::kTrimEvery) {
                trim_due_ = false;
                trimmed_at_ = now;
                trim = true;
            }
        }
        // The heap gives back to the system what the answers above 64 KiB
        // left free in it, once the last of them has ended.
        if (trim) ::malloc_trim(0);
    }
}

// Caller holds the mutex.
void ConnectionManager::on_readable(uint64_t id) {
    auto it = waiting_.find(id);
    if (it == waiting_.end()) {
        if (reading_.count(id) != 0) on_body_readable(id);
        return;  // or evicted since the event was reported
    }
    Connection& c = *it->second;
    char chunk[conn::kReadChunk];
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
            if (c.lingered <= conn::kLingerBytes) continue;
            c.reset = true;
            release(take_waiting(id));
            return;
        }
        const bool first_bytes = c.in.empty();
        c.in.append(chunk, static_cast<size_t>(n));
        if (first_bytes && c.kept_alive) c.deadline = Clock::now() + limits_.head_timeout;
        const HeadState state = read_head(c);
        if (state != HeadState::waiting) {
            act_on_head(take_waiting(id), state);
            return;
        }
    }
}

// Caller holds the mutex. Reads what arrived of the connection's request
// head, at most one byte past its limit; a broken rule is known at the byte
// that breaks it, not when the head times out.
ConnectionManager::HeadState ConnectionManager::read_head(Connection& c) {
    conn::HeadReader& head = c.head;
    const size_t limit = limits_.max_head_bytes;
    if (head.step() == conn::HeadReader::Step::more && head.consumed() < c.in.size() && head.consumed() <= limit) {
        const size_t room = limit + 1 - head.consumed();
        head.feed(c.in.data() + head.consumed(), std::min(c.in.size() - head.consumed(), room));
    }
    switch (head.step()) {
    case conn::HeadReader::Step::more:
        return head.consumed() > limit ? HeadState::too_large : HeadState::waiting;
    case conn::HeadReader::Step::fault:
        return HeadState::refused;
    case conn::HeadReader::Step::done:
        break;
    }
    // Empty lines before the request line go; the head is what remains.
    c.in.drop(head.skipped());
    const size_t bytes = head.consumed() - head.skipped();
    c.head_text.assign(c.in.data(), bytes);
    c.in.drop(bytes);
    return HeadState::ready;
}

// Caller holds the mutex. A connection whose head is read (or refused).
void ConnectionManager::act_on_head(std::unique_ptr<Connection> c, HeadState state) {
    switch (state) {
    case HeadState::ready:
        await_body(std::move(c));
        return;
    case HeadState::refused:
        refuse(std::move(c));
        return;
    case HeadState::too_large:
        send_best_effort(c->fd, head_too_large());
        release(std::move(c));
        return;
    case HeadState::waiting:
        add_waiting(std::move(c));
        return;
    }
}

// Caller holds the mutex. A head that breaks a rule of framing is answered
// by the connection layer itself, and nothing after it on the connection is
// read as a request again: once the answer is out the connection closes,
// dropping what still arrives for a moment so the client gets the answer.
void ConnectionManager::refuse(std::unique_ptr<Connection> c) {
    close_with(std::move(c), refusal(conn::fault_status(c->head.fault())));
}

// Caller holds the mutex. Sends `answer` and closes the connection, reading
// and dropping what still arrives for a moment.
void ConnectionManager::close_with(std::unique_ptr<Connection> c, const std::string& answer) {
    c->in = conn::InBuffer();
    c->out.append(answer.data(), answer.size());
    hold(answer.size());
    c->then_keep = false;
    c->then_complete = false;
    add_writing(std::move(c));
    wake();
}

// Caller holds the mutex.
void ConnectionManager::check_deadlines() {
    const auto now = Clock::now();
    std::vector<uint64_t> expired, stalled;
    for (uint64_t id : wait_order_) {
        Connection& c = *waiting_.at(id);
        if (queue_stalled(c, now)) {
            stalled.push_back(id);
        } else if (c.queue_held && c.deadline <= now) {
            // Between requests, or closing: the client is still taking the
            // last answer, and gets the time it takes.
            if (!c.lingering) close_our_side(c, c.in.empty());
            c.deadline = now + conn::kLingerTime;
        } else if (c.deadline <= now || (c.lingering && c.then_complete && !c.queue_held)) {
            expired.push_back(id);
        }
    }
    for (uint64_t id : stalled) {
        std::unique_ptr<Connection> c = take_waiting(id);
        c->reset = true;
        release(std::move(c));
    }
    for (uint64_t id : expired) {
        std::unique_ptr<Connection> c = take_waiting(id);
        // A connection that never sent anything (or only waited between
        // requests) is just closed; a half-sent head learns why.
        if (!c->lingering && !c->in.empty()) send_best_effort(c->fd, head_timed_out());
        release(std::move(c));
    }
    check_writing(now);
    check_bodies(now);
    // Answers sent meanwhile may have left memory for one that waits.
    places_.grant_waiting();
    serve_granted_locked();
    start_bodies();
    // A request that waited its time for its turn.
    expired.clear();
    for (const auto& [id, c] : parked_) {
        if (c->deadline <= now && places_.unpark(c->address, id)) expired.push_back(id);
    }
    for (uint64_t id : expired) {
        auto it = parked_.find(id);
        std::unique_ptr<Connection> c = std::move(it->second);
        parked_.erase(it);
        send_best_effort(c->fd, server_busy());
        release(std::move(c));
    }
}

void ConnectionManager::worker(Lane which) {
    WorkerState state{which, false};
    t_worker = &state;
    for (;;) {
        std::unique_ptr<Connection> c;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            ++idle_workers_[which];
            work_cv_[which].wait(lock, [&] { return stopping_.load() || !queue_[which].empty(); });
            --idle_workers_[which];
            if (queue_[which].empty()) {  // stopping
                --pool_[which];
                --threads_;
                threads_cv_.notify_all();
                return;
            }
            c = queue_[which].pop();
        }
        serve(std::move(c));
        if (!rejoin_pool(which)) return;
    }
}

void ConnectionManager::leave_pool() {
    if (!t_worker || t_worker->left) return;
    std::lock_guard<std::mutex> lock(mutex_);
    t_worker->left = true;
    const auto which = static_cast<Lane>(t_worker->lane);
    --pool_[which];
    if (!stopping_.load() && queue_[which].size() > idle_workers_[which] && pool_[which] < max_workers(which)) {
        start_worker(which);
    }
}

// After a request: a thread that left the pool takes its place again when
// there is room, and ends otherwise.
bool ConnectionManager::rejoin_pool(Lane which) {
    if (!t_worker->left) return true;
    std::lock_guard<std::mutex> lock(mutex_);
    t_worker->left = false;
    if (!stopping_.load() && pool_[which] < max_workers(which)) {
        ++pool_[which];
        return true;
    }
    --threads_;
    threads_cv_.notify_all();
    return false;
}

void ConnectionManager::serve(std::unique_ptr<Connection> c) {
    bool complete = false;
    bool keep = false;
    bool broken = false;
    bool deferred = false;
    AnswerSize wanted = AnswerSize::small;
    try {
        const bool close_connection =
            stopping_.load() || c->served + 1 >= std::max<size_t>(server_.keep_alive_max_count_, 1);
        ConnStream stream(*this, *c, close_connection);
        conn::t_stream = &stream;
        bool closed_by_client = false;
        const bool ok = server_.process_request(stream, close_connection, closed_by_client, nullptr);
        conn::t_stream = nullptr;
        complete = stream.request_complete();
        broken = stream.broken();
        keep = ok && complete && !close_connection && !closed_by_client;
        deferred = stream.deferred();
        wanted = stream.wanted();
    } catch (...) {
        conn::t_stream = nullptr;
        broken = true;
    }
    // What the library did not read of the body is dropped with the rest:
    // its end is known, so nothing of it is read as a request.
    drop_body(*c);
    if (deferred && !broken) {
        // Served again from its head once its turn comes.
        std::lock_guard<std::mutex> lock(mutex_);
        park(std::move(c), wanted);
        return;
    }
    ++c->served;
    after_request(std::move(c), keep, complete, broken);
}

void ConnectionManager::shutdown() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_.exchange(true) || !started_) return;
        // Connections not yet in a worker are closed unanswered, as the
        // library's own pool does at a stop; so are answers not yet sent.
        std::vector<uint64_t> ids(wait_order_.begin(), wait_order_.end());
        for (uint64_t id : ids) release(take_waiting(id));
        ids.clear();
        for (const auto& entry : writing_) ids.push_back(entry.first);
        for (uint64_t id : ids) release(take_writing(id));
        for (auto& entry : parked_) release(std::move(entry.second));
        parked_.clear();
        ids.clear();
        for (const auto& entry : reading_) ids.push_back(entry.first);
        for (uint64_t id : ids) release(take_reading(id));
        while (!body_line_.empty()) release(body_line_.pop());
        for (auto& q : queue_) {
            while (!q.empty()) release(q.pop());
        }
        for (auto& cv : work_cv_) cv.notify_all();
    }
    places_.stop();
    wake();
    if (loop_thread_.joinable()) loop_thread_.join();
    std::unique_lock<std::mutex> lock(mutex_);
    threads_cv_.wait(lock, [this] { return threads_ == 0; });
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
    manager_->configure(ConnectionLimits{}, nullptr, nullptr);
    new_task_queue = [this] { return new AdoptingQueue(*manager_); };
}

ConnectionServer::~ConnectionServer() { manager_->shutdown(); }

void ConnectionServer::set_limits(const ConnectionLimits& limits) {
    manager_->configure(limits, manager_->lane_classifier(), manager_->body_limit());
}

void ConnectionServer::set_lane(LaneClassifier classifier) {
    manager_->configure(manager_->limits(), std::move(classifier), manager_->body_limit());
}

void ConnectionServer::set_body_limit(BodyLimit limit) {
    manager_->configure(manager_->limits(), manager_->lane_classifier(), std::move(limit));
}

const ConnectionLimits& ConnectionServer::limits() const { return manager_->limits(); }

LargeAnswerCounts ConnectionServer::large_answers() const { return manager_->counts(); }

bool ConnectionServer::process_and_close_socket(socket_t sock) {
    manager_->adopt(sock);
    return true;
}

bool request_body_over_limit() { return conn::t_stream && conn::t_stream->over_limit(); }


} // namespace mirvel
