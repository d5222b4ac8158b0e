// Writing answers. The library writes an answer through ConnStream::write:
// what the socket takes goes at once, the rest into the connection's buffer,
// and a small answer is buffered whole so its worker never waits. A large
// answer first takes a slot of its client address and a place
// (begin_answer); its producer may buffer up to the limit and then waits for
// the client, on a thread that has left the worker pool, with its place
// given to another answer until it goes on. When the request is served, the
// event loop sends what is left and only then lets the connection carry its
// next request (or closes it). A client that takes no byte for the stall
// time loses its connection, and with it the answer and its unsent bytes.
#include <poll.h>
#include <sys/epoll.h>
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

size_t ConnectionManager::buffer_room(size_t own) const {
    const size_t own_limit = limits_.answer_buffer_bytes;
    return own >= own_limit ? 0 : std::min(own_limit - own, total_room());
}

// Unsent bytes and the large answers' fixed charges share the total.
size_t ConnectionManager::total_room() const {
    const size_t used = buffered_.load() + places_.charged();
    return used >= limits_.answer_buffers_total ? 0 : limits_.answer_buffers_total - used;
}

// Caller holds the mutex.
void ConnectionManager::add_writing(std::unique_ptr<Connection> c) {
    epoll_event ev{};
    ev.events = EPOLLOUT;
    ev.data.u64 = c->id;
    if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, c->fd, &ev) != 0) {
        release(std::move(c));
        return;
    }
    c->deadline = Clock::now() + limits_.send_stall;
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
        unbuffered(static_cast<size_t>(sent));
        c.deadline = Clock::now() + limits_.send_stall;
    }
    if (!c.out.empty()) return;
    std::unique_ptr<Connection> done = take_writing(id);
    const bool keep = done->then_keep;
    const bool complete = done->then_complete;
    after_answer(std::move(done), keep, complete);
}

// Caller holds the mutex. A large answer is out (or abandoned).
void ConnectionManager::end_answer(Connection& c) {
    if (!c.holds_slot) return;
    places_.end(c.address, c.producing);
    c.holds_slot = false;
    c.producing = false;
    serve_granted_locked();
    trim_due_ = true;
    trim_at_ = Clock::now() + conn::kTrimDelay;
}

// Caller holds the mutex. The request (its head back in front of what
// followed it) waits without a thread for its turn, or is refused when its
// wait runs out (check_deadlines).
void ConnectionManager::park(std::unique_ptr<Connection> c) {
    c->deadline = Clock::now() + limits_.large_wait;
    const uint64_t id = c->id;
    if (stopping_.load()) {
        release(std::move(c));
        return;
    }
    const bool now = places_.begin_or_park(c->address, id);
    if (now) {
        c->holds_slot = true;
        c->producing = true;
        dispatch(std::move(c));
        return;
    }
    parked_.emplace(id, std::move(c));
}

// Caller holds the mutex. Parked requests that got their turn (in flight,
// with a place) are served again.
void ConnectionManager::serve_granted_locked() {
    for (const uint64_t id : places_.take_granted()) {
        auto it = parked_.find(id);
        if (it == parked_.end()) continue;  // closed at a stop
        std::unique_ptr<Connection> c = std::move(it->second);
        parked_.erase(it);
        c->holds_slot = true;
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

// Caller holds the mutex. The answer is out.
void ConnectionManager::after_answer(std::unique_ptr<Connection> c, bool keep, bool complete) {
    end_answer(*c);
    c->kept_alive = true;
    if (keep) {
        // What already arrived of the next request is read as a new head.
        c->head = conn::HeadReader();
        c->head_bytes = 0;
        const HeadState state = read_head(*c);
        const conn::milliseconds wait =
            c->in.empty() ? conn::milliseconds(std::max<time_t>(server_.keep_alive_timeout_sec_, 0) * 1000)
                          : limits_.head_timeout;
        c->deadline = Clock::now() + wait;
        act_on_head(std::move(c), state);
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
    c->deadline = Clock::now() + conn::kLingerTime;
    add_waiting(std::move(c));
    wake();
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
        manager_.unbuffered(static_cast<size_t>(sent));
        last_sent_ = Clock::now();
    }
    return true;
}

// Waits, off the worker pool, until the socket takes bytes again; false
// when the client took none for the stall time or the server stops.
bool ConnStream::wait_writable() {
    manager_.leave_pool();
    for (;;) {
        if (manager_.stopping()) return false;
        const auto now = Clock::now();
        const auto until = last_sent_ + manager_.limits().send_stall;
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
    size_t done = 0;
    for (;;) {
        if (!flush()) return fail();
        if (c_.out.empty() && done < size) {
            const ssize_t n = ::send(c_.fd, ptr + done, size - done, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                done += static_cast<size_t>(n);
                last_sent_ = Clock::now();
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
            manager_.buffered(room);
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

ConnStream::Claim ConnStream::claim(bool wait) {
    conn::AnswerPlaces& places = manager_.places();
    if (!c_.holds_slot) {
        if (!places.try_begin(c_.address)) {
            if (!wait) return Claim::refused;
            // A request that can be served again waits without a thread.
            if (replayable_) {
                deferred_ = true;
                return Claim::deferred;
            }
            manager_.leave_pool();
            if (!places.begin(c_.address, Clock::now() + manager_.limits().large_wait)) return Claim::refused;
        }
        c_.holds_slot = true;
        c_.producing = true;
    } else if (!go_on()) {
        return Claim::refused;
    }
    bounded_ = true;
    return Claim::held;
}

bool ConnStream::claim_slot(bool wait) {
    switch (claim(wait)) {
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
    if (!c_.holds_slot) return;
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

bool ConnStream::begin_answer(const httplib::Request& req, httplib::Response& res) {
    if (deferred_) return false;
    if (closes_after()) {
        res.headers.erase("Keep-Alive");
        res.headers.erase("Connection");
        res.set_header("Connection", "close");
    }
    if (req.method == "HEAD") return true;
    const bool unknown_length = res.body.empty() && res.content_provider_ && res.content_length_ == 0;
    const size_t length = res.body.empty() ? res.content_length_ : res.body.size();
    if (!c_.holds_slot && !unknown_length && length <= manager_.limits().large_answer_bytes) return true;
    switch (claim(true)) {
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

bool claim_large_answer(bool wait) { return !conn::t_stream || conn::t_stream->claim_slot(wait); }

void release_large_answer() {
    if (conn::t_stream) conn::t_stream->release_slot();
}

size_t large_answer_bytes() {
    return conn::t_stream ? conn::t_stream->large_answer_bytes() : ConnectionLimits{}.large_answer_bytes;
}

} // namespace mirvel
