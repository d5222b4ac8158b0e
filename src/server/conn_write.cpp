// Writing answers. The library writes an answer through ConnStream::write:
// what the socket takes goes at once, the rest into the connection's buffer,
// and a small answer is buffered whole so its worker never waits. An answer
// above 64 KiB first takes a place, a large one also a slot of its client
// address (begin_answer); it gets a bounded socket buffer, and its unsent
// bytes and send queue are held against the memory for clients. Its
// producer may buffer up to the limit and then waits for the client, on a
// thread that has left the worker pool, with its place given to another
// answer until it goes on. When the request is served, the event loop sends
// what is left, then lets the connection carry its next request (or closes
// its side); the send queue of an answer above 64 KiB stays held, and the
// connection open, until the client has taken it. A client is judged by its
// progress: one whose answer's unsent bytes and send queue have both not
// shrunk for the stall time loses its connection, and with it the answer
// and its unsent bytes.
#include <linux/sockios.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "http/http_json.h"
#include "server/conn_internal.h"

namespace mirvel {

namespace conn {

namespace {

constexpr size_t kJoinBytes = 16 * 1024;  // small pieces share a block
constexpr size_t kMaxIov = 32;

} // namespace

void OutBuffer::append(const char* p, size_t n) {
    if (n == 0) return;
    if (!blocks_.empty() && blocks_.back().size() + n <= kJoinBytes) {
        blocks_.back().append(p, n);
    } else {
        blocks_.emplace_back(p, n);
    }
    size_ += n;
}

ssize_t OutBuffer::send_to(int fd) {
    size_t sent = 0;
    while (!blocks_.empty()) {
        iovec iov[kMaxIov];
        size_t count = 0;
        for (auto it = blocks_.begin(); it != blocks_.end() && count < kMaxIov; ++it, ++count) {
            const size_t skip = count == 0 ? front_sent_ : 0;
            iov[count].iov_base = const_cast<char*>(it->data() + skip);
            iov[count].iov_len = it->size() - skip;
        }
        msghdr msg{};
        msg.msg_iov = iov;
        msg.msg_iovlen = count;
        const ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) break;
            return -1;
        }
        size_t left = static_cast<size_t>(n);
        sent += left;
        size_ -= left;
        while (left > 0) {
            const size_t in_front = blocks_.front().size() - front_sent_;
            if (left < in_front) {
                front_sent_ += left;
                break;
            }
            left -= in_front;
            blocks_.pop_front();
            front_sent_ = 0;
        }
        if (static_cast<size_t>(n) == 0) break;
    }
    return static_cast<ssize_t>(sent);
}

size_t send_queue(int fd) {
    int queued = 0;
    if (::ioctl(fd, SIOCOUTQ, &queued) != 0 || queued < 0) return 0;
    return static_cast<size_t>(queued);
}

size_t OutBuffer::clear() {
    const size_t dropped = size_;
    blocks_.clear();
    front_sent_ = 0;
    size_ = 0;
    return dropped;
}

} // namespace conn

using conn::Clock;
using conn::Connection;

namespace {

bool holds_share(const Connection& c) { return c.holds != AnswerSize::small; }

AnswerSize larger(AnswerSize a, AnswerSize b) { return static_cast<int>(a) < static_cast<int>(b) ? b : a; }

// "HTTP/1.1 100 Continue": the library's word before it reads a body, which
// the event loop already said, or which must not be said for a body that is
// not read.
bool is_continue(const char* p, size_t n) {
    static constexpr char kInterim[] = "HTTP/1.1 100 ";
    return n >= sizeof kInterim - 1 && std::equal(kInterim, kInterim + sizeof kInterim - 1, p);
}

} // namespace

size_t ConnectionManager::buffer_room(size_t own) const {
    const size_t own_limit = limits_.answer_buffer_bytes;
    return own >= own_limit ? 0 : std::min(own_limit - own, total_room());
}

// Bytes held for clients and the large answers' fixed charges share the
// total.
size_t ConnectionManager::total_room() const {
    const size_t used = held_.load() + places_.charged();
    return used >= limits_.answer_buffers_total ? 0 : limits_.answer_buffers_total - used;
}

void ConnectionManager::begin_holding(Connection& c, AnswerSize size) {
    if (!c.queue_held) {
        // The kernel would grow the buffer of a client that reads slowly far
        // beyond what one answer needs to flow. Linux doubles what is asked
        // (room for its own bookkeeping): half of it makes the buffer.
        const int bytes = static_cast<int>(limits_.answer_socket_buffer / 2);
        ::setsockopt(c.fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
        c.queued = conn::send_queue(c.fd);
        hold(c.queued);
        c.queue_held = true;
    }
    c.holds = size;
}

void ConnectionManager::note_queue(Connection& c, Clock::time_point now) {
    const size_t queued = conn::send_queue(c.fd);
    if (queued < c.queued) c.progress_at = now;
    if (c.queue_held) {
        if (queued > c.queued) {
            hold(queued - c.queued);
        } else {
            unhold(c.queued - queued);
        }
    }
    c.queued = queued;
}

// Caller holds the mutex. The loop sends what is buffered.
void ConnectionManager::add_writing(std::unique_ptr<Connection> c) {
    epoll_event ev{};
    ev.events = EPOLLOUT;
    ev.data.u64 = c->id;
    if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, c->fd, &ev) != 0) {
        release(std::move(c));
        return;
    }
    c->progress_at = Clock::now();
    const uint64_t id = c->id;
    writing_.emplace(id, std::move(c));
}

// Caller holds the mutex.
std::unique_ptr<Connection> ConnectionManager::take_writing(uint64_t id) {
    auto it = writing_.find(id);
    if (it == writing_.end()) return nullptr;
    std::unique_ptr<Connection> c = std::move(it->second);
    writing_.erase(it);
    ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, c->fd, nullptr);
    return c;
}

// Caller holds the mutex.
void ConnectionManager::on_writable(uint64_t id) {
    auto it = writing_.find(id);
    if (it == writing_.end()) return;
    Connection& c = *it->second;
    const ssize_t sent = c.out.send_to(c.fd);
    if (sent < 0) {
        release(take_writing(id));
        return;
    }
    if (sent > 0) {
        unhold(static_cast<size_t>(sent));
        c.progress_at = Clock::now();
    }
    if (!c.out.empty()) return;
    std::unique_ptr<Connection> done = take_writing(id);
    const bool keep = done->then_keep;
    const bool complete = done->then_complete;
    after_answer(std::move(done), keep, complete);
}

void ConnectionManager::unhold_queue(Connection& c) {
    if (!c.queue_held) return;
    unhold(c.queued);
    c.queue_held = false;
}

// Caller holds the mutex. The last answer's send queue, while the
// connection waits for its next request or to close: held until it is
// empty; a client that takes nothing of it for the stall time is reset.
bool ConnectionManager::queue_stalled(Connection& c, Clock::time_point now) {
    if (!c.queue_held) return false;
    note_queue(c, now);
    if (c.queued == 0) {
        unhold_queue(c);
        return false;
    }
    return now - c.progress_at >= limits_.send_stall;
}

// Caller holds the mutex. A client that took nothing for the stall time
// loses its connection.
void ConnectionManager::check_writing(Clock::time_point now) {
    std::vector<uint64_t> stalled;
    for (auto& [id, c] : writing_) {
        note_queue(*c, now);
        if (now - c->progress_at >= limits_.send_stall) stalled.push_back(id);
    }
    for (uint64_t id : stalled) {
        std::unique_ptr<Connection> c = take_writing(id);
        c->reset = true;
        release(std::move(c));
    }
}

// Caller holds the mutex. An answer above 64 KiB left its buffer (or was
// abandoned): its place and slot go to the next; its send queue stays held
// until the client has taken it.
void ConnectionManager::end_answer(Connection& c) {
    if (!holds_share(c)) return;
    const size_t left = places_.end(c.address, c.holds, c.producing);
    c.holds = AnswerSize::small;
    c.producing = false;
    serve_granted_locked();
    if (left == 0) trim_due_ = true;
}

// Caller holds the mutex. The request waits without a thread for its turn,
// or is refused when its wait runs out (check_deadlines).
void ConnectionManager::park(std::unique_ptr<Connection> c, AnswerSize size) {
    c->deadline = Clock::now() + limits_.large_wait;
    const uint64_t id = c->id;
    if (stopping_.load()) {
        release(std::move(c));
        return;
    }
    if (places_.begin_or_park(c->address, size, id)) {
        begin_holding(*c, size);
        c->producing = true;
        dispatch(std::move(c));
        return;
    }
    parked_.emplace(id, std::move(c));
}

// Caller holds the mutex. Parked requests that got their turn (in flight,
// with a place) are served again.
void ConnectionManager::serve_granted_locked() {
    for (const auto& [id, size] : places_.take_granted()) {
        auto it = parked_.find(id);
        if (it == parked_.end()) continue;  // closed at a stop
        std::unique_ptr<Connection> c = std::move(it->second);
        parked_.erase(it);
        begin_holding(*c, size);
        c->producing = true;
        dispatch(std::move(c));
    }
}

void ConnectionManager::serve_granted() {
    std::lock_guard<std::mutex> lock(mutex_);
    serve_granted_locked();
}

void ConnectionManager::after_request(std::unique_ptr<Connection> c, bool keep, bool complete, bool broken) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (c->producing) {
        // Produced: the event loop sends the rest, without a place.
        c->producing = false;
        places_.pause();
        serve_granted_locked();
    }
    if (broken) c->reset = true;
    if (stopping_.load() || broken) {
        release(std::move(c));
        return;
    }
    if (!c->out.empty()) {
        c->then_keep = keep;
        c->then_complete = complete;
        add_writing(std::move(c));
        wake();
        return;
    }
    after_answer(std::move(c), keep, complete);
}

// Caller holds the mutex. The answer left the buffer: the client may still
// be taking it from the socket's queue.
void ConnectionManager::after_answer(std::unique_ptr<Connection> c, bool keep, bool complete) {
    end_answer(*c);
    c->kept_alive = true;
    queue_stalled(*c, Clock::now());  // a queue already taken is held no longer
    if (keep) {
        // What already arrived of the next request is read as a new head.
        c->head = conn::HeadReader();
        c->head_text.clear();
        const HeadState state = read_head(*c);
        const conn::milliseconds wait =
            c->in.empty() ? conn::milliseconds(std::max<time_t>(server_.keep_alive_timeout_sec_, 0) * 1000)
                          : limits_.head_timeout;
        c->deadline = Clock::now() + wait;
        act_on_head(std::move(c), state);
        wake();
        return;
    }
    if (complete && !c->queue_held) {
        release(std::move(c));
        return;
    }
    // The client may still be sending a body nobody read, or taking the
    // answer from the socket's queue: finish our side, then read and drop
    // what comes for a moment, so the answer reaches it.
    close_our_side(*c, complete);
    add_waiting(std::move(c));
    wake();
}

void ConnectionManager::close_our_side(Connection& c, bool complete) {
    ::shutdown(c.fd, SHUT_WR);
    c.lingering = true;
    c.then_complete = complete;
    c.deadline = Clock::now() + conn::kLingerTime;
}

ssize_t ConnStream::fail() {
    broken_ = true;
    return -1;
}

// Sends what is buffered as far as the socket takes it.
bool ConnStream::flush() {
    if (c_.out.empty()) return true;
    const ssize_t sent = c_.out.send_to(c_.fd);
    if (sent < 0) return false;
    if (sent > 0) {
        manager_.unhold(static_cast<size_t>(sent));
        c_.progress_at = Clock::now();
    }
    return true;
}

// Waits, off the worker pool, until the socket takes bytes again; false
// when the client took nothing for the stall time (neither the buffer nor
// the socket's send queue shrank) or the server stops.
bool ConnStream::wait_writable() {
    manager_.leave_pool();
    for (;;) {
        if (manager_.stopping()) return false;
        const auto now = Clock::now();
        manager_.note_queue(c_, now);
        const auto until = c_.progress_at + manager_.limits().send_stall;
        if (now >= until) return false;
        const auto slice =
            std::min(std::chrono::duration_cast<conn::milliseconds>(until - now), conn::kStopCheck);
        pollfd p{c_.fd, POLLOUT, 0};
        const int r = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(slice.count(), 1)));
        if (r < 0 && errno != EINTR) return false;
        if (r > 0) return true;  // writable, or an error the next send reports
    }
}

ssize_t ConnStream::write(const char* ptr, size_t size) {
    if (deferred_) return static_cast<ssize_t>(size);  // the request will be served again
    if (broken_) return -1;
    if (!answer_started_ && is_continue(ptr, size)) return static_cast<ssize_t>(size);
    answer_started_ = true;
    size_t done = 0;
    for (;;) {
        if (!flush()) return fail();
        if (c_.out.empty() && done < size) {
            const ssize_t n = ::send(c_.fd, ptr + done, size - done, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                done += static_cast<size_t>(n);
                c_.progress_at = Clock::now();
            } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                return fail();
            }
        }
        if (done == size) break;
        // A small answer is not held to its own limit, only to what all
        // answers together may buffer.
        const size_t room =
            std::min(size - done, bounded_ ? manager_.buffer_room(c_.out.size()) : manager_.total_room());
        if (room > 0) {
            c_.out.append(ptr + done, room);
            manager_.hold(room);
            done += room;
            if (done == size) break;
        }
        // The buffer is full: the producer pauses until the client reads,
        // and lets another answer be produced meanwhile.
        if (c_.producing) {
            c_.producing = false;
            paused_ = true;
            manager_.places().pause();
            manager_.serve_granted();
        }
        if (!wait_writable()) return fail();
    }
    if (!go_on()) return fail();
    return static_cast<ssize_t>(size);
}

// Before the producer goes on after a pause, it waits its turn for a place.
bool ConnStream::go_on() {
    if (!paused_) return true;
    if (!manager_.places().resume(c_.address)) return false;
    paused_ = false;
    c_.producing = true;
    return true;
}

ConnStream::Claim ConnStream::claim(AnswerSize size, bool wait) {
    if (larger(c_.holds, size) == c_.holds) {
        if (!go_on()) return Claim::refused;
        bounded_ = true;
        return Claim::held;
    }
    // An answer that turned out large asks again as a new one: it never
    // waits for a slot of its address while it holds a place.
    release_slot();
    conn::AnswerPlaces& places = manager_.places();
    if (!places.try_begin(c_.address, size)) {
        if (!wait) return Claim::refused;
        // A request that can be served again waits without a thread.
        if (replayable_) {
            deferred_ = true;
            wanted_ = size;
            return Claim::deferred;
        }
        manager_.leave_pool();
        if (!places.begin(c_.address, size, Clock::now() + manager_.limits().large_wait)) return Claim::refused;
    }
    manager_.begin_holding(c_, size);
    c_.producing = true;
    bounded_ = true;
    return Claim::held;
}

bool ConnStream::claim_slot(AnswerSize size, bool wait) {
    switch (claim(size, wait)) {
    case Claim::held:
        return true;
    case Claim::deferred:
        throw DeferredRequest{};
    case Claim::refused:
        return false;
    }
    return false;
}

void ConnStream::release_slot() {
    if (!holds_share(c_)) return;
    bounded_ = false;
    paused_ = false;
    manager_.return_slot(c_);
}

void ConnectionManager::return_slot(Connection& c) {
    std::lock_guard<std::mutex> lock(mutex_);
    end_answer(c);
}

namespace {

// What stays of an answer replaced before its first byte: how the library
// will treat the connection.
void clear_answer(httplib::Response& res) {
    httplib::Headers kept;
    for (const char* name : {"Connection", "Keep-Alive"}) {
        const auto range = res.headers.equal_range(name);
        kept.insert(range.first, range.second);
    }
    res.headers = std::move(kept);
    res.body.clear();
    res.content_provider_ = nullptr;  // its resource releaser still runs, told it failed
    res.content_length_ = 0;
    res.is_chunked_content_provider_ = false;
}

} // namespace

// The library keeps a connection open unless the request says otherwise
// (as it reads them); the connection layer closes one whose body was not
// read to its end, and one past its requests or at a stop.
bool ConnStream::closes_after(const httplib::Request& req) const {
    const std::string connection = req.get_header_value("Connection");
    return closing_ || !request_complete() || connection == "close" ||
           (req.version == "HTTP/1.0" && connection != "Keep-Alive");
}

bool ConnStream::begin_answer(const httplib::Request& req, httplib::Response& res) {
    if (deferred_) return false;
    if (closes_after(req)) {
        res.headers.erase("Keep-Alive");
        res.headers.erase("Connection");
        res.set_header("Connection", "close");
    }
    if (req.method == "HEAD") return true;
    const bool unknown_length = res.body.empty() && res.content_provider_ && res.content_length_ == 0;
    const size_t length = res.body.empty() ? res.content_length_ : res.body.size();
    const ConnectionLimits& limits = manager_.limits();
    const AnswerSize size = unknown_length || length > limits.large_answer_bytes ? AnswerSize::large
                            : length > limits.medium_answer_bytes              ? AnswerSize::medium
                                                                               : AnswerSize::small;
    const AnswerSize needed = larger(size, c_.holds);
    if (needed == AnswerSize::small) return true;
    switch (claim(needed, true)) {
    case Claim::held:
        return true;
    case Claim::deferred:
        clear_answer(res);  // nothing of it is produced now
        return false;
    case Claim::refused:
        break;
    }
    clear_answer(res);
    json_error(res, 503, kServerBusyCode, kServerBusyMessage);
    // The library set the length of the answer it was given before this hook.
    res.set_header("Content-Length", std::to_string(res.body.size()));
    return true;
}

bool begin_answer(const httplib::Request& req, httplib::Response& res) {
    return !conn::t_stream || conn::t_stream->begin_answer(req, res);
}

bool request_deferred() { return conn::t_stream && conn::t_stream->deferred(); }

bool claim_large_answer(AnswerSize size, bool wait) {
    return !conn::t_stream || size == AnswerSize::small || conn::t_stream->claim_slot(size, wait);
}

void release_large_answer() {
    if (conn::t_stream) conn::t_stream->release_slot();
}

size_t large_answer_bytes() {
    return conn::t_stream ? conn::t_stream->large_answer_bytes() : ConnectionLimits{}.large_answer_bytes;
}

} // namespace mirvel
