// Reading a request on a connection: the head from the waiting room's
// buffer, where it was read strictly (request_framing.h) and its framing
// judged before a worker saw it; the body under its own deadline, a chunked
// one decoded here against its limit, so that no request can hide a second
// one in its body.
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "server/conn_internal.h"

namespace mirvel {

namespace conn {

size_t InBuffer::take(char* out, size_t n) {
    n = std::min(n, size());
    std::memcpy(out, data(), n);
    drop(n);
    return n;
}

void InBuffer::drop(size_t n) {
    begin_ += std::min(n, size());
    if (begin_ == data_.size()) {
        data_.clear();
        begin_ = 0;
    } else if (begin_ > 64 * 1024 && begin_ * 2 > data_.size()) {
        data_.erase(data_.begin(), data_.begin() + static_cast<std::ptrdiff_t>(begin_));
        begin_ = 0;
    }
}

} // namespace conn

using conn::Clock;
using conn::milliseconds;

ConnStream::ConnStream(ConnectionManager& manager, conn::Connection& c, time_t read_timeout_sec, size_t payload_max)
    : manager_(manager),
      c_(c),
      read_timeout_(std::chrono::seconds(std::max<time_t>(read_timeout_sec, 1))),
      payload_max_(payload_max),
      deadline_(Clock::now() + manager.limits().head_timeout),
      head_(c.in.data(), c.head_bytes),
      last_sent_(Clock::now()) {}

bool ConnStream::is_readable() const {
    if (!c_.in.empty()) return true;
    pollfd p{c_.fd, POLLIN, 0};
    int r;
    do {
        r = ::poll(&p, 1, static_cast<int>(read_timeout_.count()));
    } while (r < 0 && errno == EINTR);
    return r > 0;
}

ssize_t ConnStream::read(char* ptr, size_t size) {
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
    case Mode::chunked:
        return read_chunked(ptr, size);
    }
    return -1;
}

// The body decoded as it arrives; the library reads it in plain form. Bytes
// after its end stay for the next request.
ssize_t ConnStream::read_chunked(char* ptr, size_t size) {
    while (plain_read_ == plain_.size()) {
        plain_.clear();
        plain_read_ = 0;
        if (chunked_.done()) return 0;
        if (c_.in.empty() && !fill()) return -1;
        c_.in.drop(chunked_.feed(c_.in.data(), c_.in.size(), plain_));
        if (chunked_.over_limit()) {
            over_limit_ = true;
            mode_ = Mode::refused;
            return -1;
        }
        if (chunked_.fault() != conn::Fault::none) {
            framing_fault_ = true;
            mode_ = Mode::refused;
            return -1;
        }
    }
    const size_t n = std::min(size, plain_.size() - plain_read_);
    std::memcpy(ptr, plain_.data() + plain_read_, n);
    plain_read_ += n;
    return static_cast<ssize_t>(n);
}

void ConnStream::get_remote_ip_and_port(std::string& ip, int& port) const {
    ip = c_.address;
    port = c_.port;
}

void ConnStream::get_local_ip_and_port(std::string& ip, int& port) const {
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

socket_t ConnStream::socket() const { return c_.fd; }

void ConnStream::begin_body(const httplib::Request& req, size_t max_bytes) {
    body_started_ = true;
    deadline_ = Clock::now() + manager_.limits().body_timeout;
    switch (c_.head.framing()) {
    case conn::Framing::chunked:
        mode_ = Mode::chunked;
        chunked_ = conn::ChunkedReader(max_bytes);
        return;
    case conn::Framing::none:
        mode_ = Mode::none;  // a request without either has no body
        replayable_ = req.method == "GET" || req.method == "HEAD";
        return;
    case conn::Framing::length:
        // Every Content-Length member is this number; the library reads the
        // first one.
        left_ = c_.head.length();
        mode_ = left_ > payload_max_ ? Mode::refused : Mode::length;
        return;
    }
}

bool ConnStream::request_complete() const {
    if (!body_started_) return false;
    switch (mode_) {
    case Mode::none:
        return true;
    case Mode::length:
        return left_ == 0;
    case Mode::chunked:
        return chunked_.done();
    case Mode::refused:
        return false;
    }
    return false;
}

// Buffered bytes first, then the socket, within the read time-out and the
// deadline of the head or the body. A stop of the server ends the wait.
ssize_t ConnStream::read_raw(char* ptr, size_t size) {
    if (size == 0) return 0;
    if (c_.in.empty() && !fill()) return -1;
    return static_cast<ssize_t>(c_.in.take(ptr, size));
}

// Waits for bytes from the socket into the connection's buffer; false at the
// end of the stream, on an error, a time-out or a stop.
bool ConnStream::fill() {
    const auto idle_until = Clock::now() + read_timeout_;
    for (;;) {
        if (manager_.stopping()) return false;
        const auto now = Clock::now();
        const auto until = std::min(idle_until, deadline_);
        if (now >= until) return false;
        const auto slice = std::min(std::chrono::duration_cast<milliseconds>(until - now), conn::kStopCheck);
        pollfd p{c_.fd, POLLIN, 0};
        const int r = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(slice.count(), 1)));
        if (r < 0 && errno != EINTR) return false;
        if (r <= 0) continue;
        char chunk[conn::kReadChunk];
        const ssize_t n = ::recv(c_.fd, chunk, sizeof chunk, MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
        if (n <= 0) return false;
        c_.in.append(chunk, static_cast<size_t>(n));
        return true;
    }
}

} // namespace mirvel
