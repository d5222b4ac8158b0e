// Reading a request on a connection: the head from the waiting room's
// buffer, the body under its own deadline, chunked bodies metered against
// their limit, and the framing of the body's length checked before a byte of
// it is read, so that no request can hide a second one in its body.
#include <netdb.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>

#include "server/conn_internal.h"

namespace mirvel {

namespace conn {

constexpr size_t kMaxLine = 4096;  // a chunk-size or trailer line

namespace {

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

} // namespace

// Calls `each` with every element of a comma-separated field value, trimmed
// (empty elements too).
template <class Fn>
void for_each_element(std::string_view value, Fn each) {
    for (;;) {
        const size_t comma = value.find(',');
        each(trim(value.substr(0, comma)));
        if (comma == std::string_view::npos) return;
        value.remove_prefix(comma + 1);
    }
}

size_t InBuffer::take(char* out, size_t n) {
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

size_t InBuffer::head_end() const {
    static const char kEnd[] = "\r\n\r\n";
    const char* first = data();
    const char* last = first + size();
    const char* found = std::search(first, last, kEnd, kEnd + 4);
    return found == last ? 0 : static_cast<size_t>(found - first) + 4;
}

bool ChunkMeter::feed(const char* p, size_t n) {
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

bool ChunkMeter::end_of_line() {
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

} // namespace conn

using conn::Clock;
using conn::milliseconds;
using conn::for_each_element;

int framing_fault(const httplib::Headers& headers) {
    // Every Content-Length value, in every field and list, must be the same
    // number; leading zeros do not make a number differ.
    std::optional<std::string_view> length;
    bool bad_length = false;
    const auto lengths = headers.equal_range("Content-Length");
    for (auto it = lengths.first; it != lengths.second; ++it) {
        for_each_element(it->second, [&](std::string_view element) {
            if (element.empty() || element.find_first_not_of("0123456789") != std::string_view::npos) {
                bad_length = true;
                return;
            }
            const size_t first_digit = std::min(element.find_first_not_of('0'), element.size() - 1);
            element.remove_prefix(first_digit);
            if (element.size() > 19 || (length && *length != element)) bad_length = true;
            length = element;
        });
    }
    if (bad_length) return 400;

    const auto encodings = headers.equal_range("Transfer-Encoding");
    if (encodings.first == encodings.second) return 0;
    // A length beside a transfer coding is how one request hides another.
    if (length) return 400;
    int chunked = 0;
    int unknown = 0;
    int empty = 0;
    for (auto it = encodings.first; it != encodings.second; ++it) {
        for_each_element(it->second, [&](std::string_view coding) {
            if (coding.empty()) {
                ++empty;
            } else if (coding.size() == 7 && ::strncasecmp(coding.data(), "chunked", 7) == 0) {
                ++chunked;
            } else {
                ++unknown;
            }
        });
    }
    if (unknown > 0) return 501;
    // Only chunked is understood, so it is last exactly when it is the one
    // coding; twice, or none at all, leaves the length unknown.
    if (chunked != 1 || empty > 0) return 400;
    return 0;
}

ConnStream::ConnStream(ConnectionManager& manager, conn::Connection& c, time_t read_timeout_sec, size_t payload_max)
    : manager_(manager),
      c_(c),
      read_timeout_(std::chrono::seconds(std::max<time_t>(read_timeout_sec, 1))),
      payload_max_(payload_max),
      deadline_(Clock::now() + manager.limits().head_timeout),
      head_(c.in.data(), c.in.head_end()),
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
    framing_fault_ = mirvel::framing_fault(req.headers);
    if (framing_fault_ != 0) {
        mode_ = Mode::refused;  // never read: the connection closes after the answer
        return;
    }
    if (req.has_header("Transfer-Encoding")) {
        mode_ = Mode::chunked;
        meter_ = conn::ChunkMeter(max_bytes);
        return;
    }
    if (!req.has_header("Content-Length")) {
        mode_ = Mode::none;  // a request without either has no body
        replayable_ = req.method == "GET" || req.method == "HEAD";
        return;
    }
    // The library reads the value the same way.
    left_ = std::strtoull(req.get_header_value("Content-Length").c_str(), nullptr, 10);
    mode_ = left_ > payload_max_ ? Mode::refused : Mode::length;
}

bool ConnStream::request_complete() const {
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

// Buffered bytes first, then the socket, within the read time-out and the
// deadline of the head or the body. A stop of the server ends the wait.
ssize_t ConnStream::read_raw(char* ptr, size_t size) {
    if (size == 0) return 0;
    if (!c_.in.empty()) return static_cast<ssize_t>(c_.in.take(ptr, size));
    const auto idle_until = Clock::now() + read_timeout_;
    for (;;) {
        if (manager_.stopping()) return -1;
        const auto now = Clock::now();
        const auto until = std::min(idle_until, deadline_);
        if (now >= until) return -1;
        const auto slice = std::min(std::chrono::duration_cast<milliseconds>(until - now), conn::kStopCheck);
        pollfd p{c_.fd, POLLIN, 0};
        const int r = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(slice.count(), 1)));
        if (r < 0 && errno != EINTR) return -1;
        if (r <= 0) continue;
        char chunk[conn::kReadChunk];
        const ssize_t n = ::recv(c_.fd, chunk, sizeof chunk, MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
        if (n <= 0) return n;
        c_.in.append(chunk, static_cast<size_t>(n));
        return static_cast<ssize_t>(c_.in.take(ptr, size));
    }
}

} // namespace mirvel
