// Request bodies, read by the event loop before a worker takes the request,
// so that no worker ever waits on a client's body: at most a few per client
// address at once, and only while the memory for clients has room for what
// each may bring; the others wait unread, holding no thread, and are taken
// address by address in turn. A body that stops coming, or comes too slowly
// on average, is answered 408 and its connection closed.
#include <sys/epoll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "server/conn_internal.h"

namespace mirvel {

using conn::Body;
using conn::Clock;
using conn::Connection;
using conn::Framing;

namespace {

const std::string& body_timed_out() {
    static const std::string text =
        conn::canned_answer(408, "Request Timeout", "REQUEST_TIMEOUT", "请求体未在时限内发送完整");
    return text;
}

// The client asked to hear that its body is welcome before it sends it.
constexpr char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";

// What a body may bring, held for it from the start of its reading: its
// length, or for a chunked one its limit (its plain form may grow past that
// with many small chunks, and is then held as it grows).
size_t reservation(const Connection& c) {
    return c.head.framing() == Framing::length ? static_cast<size_t>(c.head.length()) : c.body_limit;
}

} // namespace

// Caller holds the mutex. A connection whose head was read whole: a body is
// read before a worker sees the request; one declared longer than its limit
// is not read at all, and its request goes on at once to be refused.
void ConnectionManager::await_body(std::unique_ptr<Connection> c) {
    const conn::HeadReader& head = c->head;
    c->body_state = Body::none;
    if (head.framing() == Framing::none || (head.framing() == Framing::length && head.length() == 0)) {
        dispatch(std::move(c));
        return;
    }
    c->body_limit = body_limit_ ? body_limit_(conn::request_path(c->head_text)) : server_.payload_max_length_;
    if (head.framing() == Framing::length && head.length() > c->body_limit) {
        c->body_state = Body::unread;
        dispatch(std::move(c));
        return;
    }
    c->body_state = Body::waiting;
    c->body_due = Clock::now() + limits_.body_timeout;
    body_line_.push(std::move(c));
    start_bodies();
}

// Caller holds the mutex. Waiting bodies begin, address by address, while
// their address reads fewer than its share and the memory has room.
void ConnectionManager::start_bodies() {
    if (stopping_.load()) return;
    const auto may_begin = [this](const Connection& w) {
        const auto it = body_readers_.find(w.address);
        if (it != body_readers_.end() && it->second >= limits_.body_readers_per_address) return false;
        const size_t used = held_.load() + places_.charged();
        // With nothing held, one always goes, whatever the total.
        return used == 0 || used + reservation(w) <= limits_.answer_buffers_total;
    };
    while (std::unique_ptr<Connection> c = body_line_.pop_first(may_begin)) begin_body(std::move(c));
}

// Caller holds the mutex.
void ConnectionManager::begin_body(std::unique_ptr<Connection> c) {
    Connection& r = *c;
    ++body_readers_[r.address];
    r.body_charge = reservation(r);
    hold(r.body_charge);
    r.body_state = Body::reading;
    r.body_received = 0;
    r.body_begun = r.body_last_byte = Clock::now();
    if (r.head.framing() == Framing::length) {
        r.body_left = r.head.length();
        r.body.reserve(r.body_left);
    } else {
        r.chunked = conn::ChunkedReader(r.body_limit);
    }
    if (r.head.expects_continue()) (void)::send(r.fd, kContinue, sizeof kContinue - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    // What arrived with the head.
    if (take_body_bytes(r)) {
        end_body_reading(r);
        dispatch(std::move(c));
        return;
    }
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP;
    ev.data.u64 = r.id;
    if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, r.fd, &ev) != 0) {
        end_body_reading(r);
        release(std::move(c));
        return;
    }
    const uint64_t id = r.id;
    reading_.emplace(id, std::move(c));
}

// Moves what was received into the body; true once the body is read (to its
// end, or as far as it may be).
bool ConnectionManager::take_body_bytes(Connection& r) {
    if (r.in.empty()) return false;
    if (r.head.framing() == Framing::length) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(r.in.size(), r.body_left));
        r.body.append(r.in.data(), n);
        r.in.drop(n);
        r.body_left -= n;
        if (r.body_left > 0) return false;
        r.body_state = Body::whole;
        return true;
    }
    r.in.drop(r.chunked.feed(r.in.data(), r.in.size(), r.body));
    if (r.body.size() > r.body_charge) {
        hold(r.body.size() - r.body_charge);
        r.body_charge = r.body.size();
    }
    if (r.chunked.done()) {
        r.body_state = Body::whole;
    } else if (r.chunked.over_limit()) {
        r.body_state = Body::over_limit;
    } else if (r.chunked.fault() != conn::Fault::none) {
        r.body_state = Body::fault;
    } else {
        return false;
    }
    return true;
}

// Caller holds the mutex. The body is no longer read: its address may read
// another (its charge stays until its request is served).
void ConnectionManager::end_body_reading(Connection& r) {
    auto it = body_readers_.find(r.address);
    if (it != body_readers_.end() && --it->second == 0) body_readers_.erase(it);
}

// Caller holds the mutex.
std::unique_ptr<Connection> ConnectionManager::take_reading(uint64_t id) {
    auto it = reading_.find(id);
    std::unique_ptr<Connection> c = std::move(it->second);
    reading_.erase(it);
    ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, c->fd, nullptr);
    end_body_reading(*c);
    return c;
}

void ConnectionManager::drop_body(Connection& c) {
    unhold(c.body_charge);
    c.body_charge = 0;
    std::string().swap(c.body);
    c.body_left = 0;
    c.body_state = Body::none;
}

// Caller holds the mutex.
void ConnectionManager::on_body_readable(uint64_t id) {
    Connection& r = *reading_.at(id);
    char chunk[conn::kReadChunk];
    for (;;) {
        // A body with a length is read to its end and no further: what
        // follows is the next request's, read when its turn comes.
        const size_t want = r.head.framing() == Framing::length
                                ? static_cast<size_t>(std::min<uint64_t>(sizeof chunk, r.body_left))
                                : sizeof chunk;
        const ssize_t n = ::recv(r.fd, chunk, want, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        if (n <= 0) {
            release(take_reading(id));  // the client is gone before the end of its body
            start_bodies();
            return;
        }
        r.body_received += static_cast<size_t>(n);
        r.body_last_byte = Clock::now();
        r.in.append(chunk, static_cast<size_t>(n));
        if (take_body_bytes(r)) {
            dispatch(take_reading(id));
            start_bodies();
            return;
        }
    }
}

// Caller holds the mutex. Bodies that waited, or came, past their time.
void ConnectionManager::check_bodies(Clock::time_point now) {
    const auto past_due = [now](const Connection& w) { return w.body_due <= now; };
    for (std::unique_ptr<Connection>& c : body_line_.take_if(past_due)) close_with(std::move(c), body_timed_out());
    const auto too_slow = [this, now](const Connection& r) {
        if (now >= r.body_due || now - r.body_last_byte >= limits_.body_idle) return true;
        const auto reading = std::chrono::duration_cast<conn::milliseconds>(now - r.body_begun);
        if (reading < limits_.body_rate_after) return false;
        return static_cast<double>(r.body_received) * 1000.0 <
               static_cast<double>(limits_.body_min_rate) * static_cast<double>(reading.count());
    };
    std::vector<uint64_t> expired;
    for (const auto& [id, c] : reading_) {
        if (too_slow(*c)) expired.push_back(id);
    }
    for (uint64_t id : expired) {
        std::unique_ptr<Connection> c = take_reading(id);
        drop_body(*c);
        close_with(std::move(c), body_timed_out());
    }
}

} // namespace mirvel
