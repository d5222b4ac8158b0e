/*
 * Speaks HTTP/1.x over a plain blocking socket and picks the answers apart by hand. Received bytes
 * collect in in_, where fill() and take() append and read_answer() removes what it has parsed, so
 * bytes of a following answer stay there for the next call. Time limits are turned into one
 * deadline per call, shared by all the waits inside it. A failed connect or a lost stream raises
 * no exception: it shows as fd_ being -1, eof_ being set, a false result or an answer with status
 * 0. Trickler drives several such connections from a thread of its own.
 */
#include "support/raw_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

namespace mirvel::test {

namespace {

using Clock = std::chrono::steady_clock;

std::string lower(std::string s) {
    // tolower is undefined for negative values, and a plain char above 0x7f can be one, hence the
    // detour through unsigned char.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Strips blanks at both ends and a carriage return at the back, so " 42\r" gives "42"; a string of
// blanks gives an empty one.
std::string trim(std::string_view s) {
    size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r')) --e;
    return std::string(s.substr(b, e - b));
}

} // namespace

std::string RawAnswer::header(const std::string& name) const {
    // httplib::Headers compares names without regard to case, so "content-length" from the server
    // is found as "Content-Length".
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
}

nlohmann::json RawAnswer::json() const {
    try {
        return nlohmann::json::parse(body);
    } catch (const std::exception& e) {
        // ADD_FAILURE marks the test as failed but lets it run on, so the caller still gets a
        // value, JSON null.
        ADD_FAILURE() << "answer is not JSON (" << e.what() << "): " << body;
        return nullptr;
    }
}

// Never throws on a network failure: every failed step leaves fd_ at -1, which connected() reports
// and the other methods check for.
RawConnection::RawConnection(int port, const std::string& host, const RawOptions& options) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    // Has to come before connect, because the receive window offered to the server is settled from
    // this size during the handshake.
    if (options.receive_buffer > 0) {
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &options.receive_buffer, sizeof options.receive_buffer);
    }
    // Binding before connecting fixes the source address; the port stays 0 from the zeroed struct,
    // so the system picks a free one.
    if (!options.source.empty()) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, options.source.c_str(), &local.sin_addr);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
            ::close(fd_);
            fd_ = -1;
            return;
        }
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, host.c_str(), &addr.sin_addr);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

RawConnection::~RawConnection() { close(); }

// Leaves -1 in the source, so its destructor does not close the descriptor that now belongs here.
RawConnection::RawConnection(RawConnection&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), in_(std::move(other.in_)), eof_(other.eof_) {}

RawConnection& RawConnection::operator=(RawConnection&& other) noexcept {
    if (this != &other) {
        // The descriptor held so far is released first, as overwriting fd_ would leak it.
        close();
        fd_ = std::exchange(other.fd_, -1);
        in_ = std::move(other.in_);
        eof_ = other.eof_;
    }
    return *this;
}

// Can be called repeatedly, since fd_ turns -1 the first time. in_ is left alone, so received()
// still works afterwards.
void RawConnection::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

bool RawConnection::send(std::string_view bytes) {
    while (fd_ >= 0 && !bytes.empty()) {
        // The kernel may accept just part of the bytes, so the loop drops what went out and goes
        // on. MSG_NOSIGNAL makes a broken connection an error return instead of a SIGPIPE that
        // would end the test process.
        const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return fd_ >= 0;
}

// Does at most one successful receive. True does not mean that bytes came: it is also the result
// when the deadline passes, so callers look at the clock or at in_ themselves.
bool RawConnection::fill(Clock::time_point deadline) {
    if (fd_ < 0 || eof_) return false;
    for (;;) {
        // Worked out afresh on each pass, so a poll interrupted by a signal does not start the
        // full wait again.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return true;
        pollfd p{fd_, POLLIN, 0};
        const int r = ::poll(&p, 1, static_cast<int>(left));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return false;
        if (r == 0) return true;
        char buf[16384];
        const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // The end of the stream and a receive error are treated alike; from here on fill() and
            // take() return at once.
            eof_ = true;
            return false;
        }
        in_.append(buf, static_cast<size_t>(n));
        return true;
    }
}

RawAnswer RawConnection::read_answer(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    RawAnswer answer;
    size_t head_end;
    while ((head_end = in_.find("\r\n\r\n")) == std::string::npos) {
        if (!fill(deadline) || Clock::now() >= deadline) {
            // The last fill may have brought the end of the head just as time ran out or the
            // stream ended, so look once more before giving up.
            if ((head_end = in_.find("\r\n\r\n")) != std::string::npos) break;
            return answer;
        }
    }
    const std::string head = in_.substr(0, head_end);
    size_t pos = head.find("\r\n");
    const std::string status_line = head.substr(0, pos);
    // Twelve characters are the least that hold a status, as in "HTTP/1.1 200".
    if (status_line.rfind("HTTP/1.", 0) != 0 || status_line.size() < 12) return answer;
    // pos stands on the line break before the next header line. With "HTTP/1.1 200 OK" it starts
    // at 15, so the first header begins at 17; without headers it is npos and the loop is skipped.
    while (pos != std::string::npos) {
        const size_t next = head.find("\r\n", pos + 2);
        const std::string line = head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
        const size_t colon = line.find(':');
        if (colon != std::string::npos) answer.headers.emplace(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
        pos = next;
    }
    std::string rest = in_.substr(head_end + 4);
    in_.clear();
    // Offset 9 is just past "HTTP/1.1 ", and atoi stops at the blank before the reason phrase.
    const int status = std::atoi(status_line.c_str() + 9);
    // An interim answer such as 100 is returned by itself; the caller reads again for the final
    // one.
    if (status >= 100 && status < 200) {
        in_ = std::move(rest);  // an interim answer has no body
        answer.status = status;
        return answer;
    }
    const std::string length = answer.header("Content-Length");
    const bool is_chunked = lower(answer.header("Transfer-Encoding")) == "chunked";
    // Content-Length is looked at first and wins if both framings are announced. Bytes beyond the
    // announced length stay in in_ for the next answer.
    if (!length.empty()) {
        const size_t want = std::strtoull(length.c_str(), nullptr, 10);
        in_ = std::move(rest);
        while (in_.size() < want) {
            if (!fill(deadline) || Clock::now() >= deadline) {
                if (in_.size() < want) return answer;
            }
        }
        answer.body = in_.substr(0, want);
        in_.erase(0, want);
    } else if (is_chunked) {
        in_ = std::move(rest);
        // at is the start of the current chunk's size line. For "5\r\nhello\r\n0\r\n\r\n", eol is
        // 1, the chunk needs 1+2+5+2 = 10 bytes and at moves to 10; there the size is 0 and the
        // answer ends at 15.
        size_t at = 0;
        for (;;) {
            size_t eol;
            while ((eol = in_.find("\r\n", at)) == std::string::npos) {
                if (!fill(deadline) || Clock::now() >= deadline) return answer;
            }
            // Sizes are hexadecimal; parsing stops at the line break or at the ";" of a chunk
            // extension.
            const size_t size = std::strtoull(in_.c_str() + at, nullptr, 16);
            if (size == 0) {
                // Trailer lines, if any, then the empty line.
                size_t end = std::string::npos;
                while (end == std::string::npos) {
                    if (in_.size() >= eol + 4 && in_.compare(eol + 2, 2, "\r\n") == 0) {
                        end = eol + 4;
                    } else if (const size_t found = in_.find("\r\n\r\n", eol + 2); found != std::string::npos) {
                        end = found + 4;
                    } else if (!fill(deadline) || Clock::now() >= deadline) {
                        return answer;
                    }
                }
                // Chunks stay in in_ until the closing one is complete, then the whole framed body
                // goes at once.
                in_.erase(0, end);
                break;
            }
            while (in_.size() < eol + 2 + size + 2) {
                if (!fill(deadline) || Clock::now() >= deadline) return answer;
            }
            answer.body.append(in_, eol + 2, size);
            at = eol + 2 + size + 2;
        }
    } else {
        // With neither framing the body runs until the server closes, and fill() does the
        // collecting.
        in_ = std::move(rest);
        while (fill(deadline) && Clock::now() < deadline) {
        }
        answer.body = std::move(in_);
        in_.clear();
    }
    // Set last, so the early returns above leave status at 0 even where headers were already
    // parsed.
    answer.status = status;
    return answer;
}

// Unlike fill(), it caps the receive at `bytes`, so a test can drain the socket slowly and leave
// the rest in the kernel's buffer.
size_t RawConnection::take(size_t bytes, std::chrono::milliseconds timeout) {
    if (fd_ < 0 || eof_) return 0;
    pollfd p{fd_, POLLIN, 0};
    int r;
    do {
        r = ::poll(&p, 1, static_cast<int>(timeout.count()));
    } while (r < 0 && errno == EINTR);
    if (r <= 0) return 0;
    std::string buf(bytes, '\0');
    const ssize_t n = ::recv(fd_, buf.data(), bytes, 0);
    if (n <= 0) {
        eof_ = true;
        return 0;
    }
    in_.append(buf.data(), static_cast<size_t>(n));
    return static_cast<size_t>(n);
}

bool RawConnection::wait_closed(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
        // fill() is false for a connection that is not open as well, so that counts as closed.
        if (!fill(deadline)) return true;
    }
    return false;
}

bool RawConnection::wait_ended_unread(std::chrono::milliseconds timeout) {
    if (fd_ < 0) return true;
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        // POLLIN is left out on purpose of the wait: unread data would otherwise wake it at once.
        // Resets and errors are reported by poll without being asked for.
        pollfd p{fd_, POLLRDHUP, 0};
        const int r = ::poll(&p, 1, static_cast<int>(left));
        if (r < 0 && errno == EINTR) continue;
        if (r != 0) return true;
    }
}

Trickler::Trickler(std::vector<RawConnection>& connections, std::chrono::milliseconds every,
                   std::function<std::string(int round)> piece) {
    thread_ = std::thread([this, &connections, every, piece = std::move(piece)] {
        std::unique_lock<std::mutex> lock(mutex_);
        // The wait comes first, so round 0 goes out after one interval. wait_for gives up the
        // mutex while waiting and returns stop_, so a timeout means another round and a stop ends
        // the loop without delay.
        for (int round = 0; !cv_.wait_for(lock, every, [this] { return stop_; }); ++round) {
            const std::string bytes = piece(round);
            // Results are ignored, so one broken connection does not keep the others from getting
            // their bytes.
            for (auto& c : connections) c.send(bytes);
        }
    });
}

Trickler::~Trickler() {
    {
        // The thread holds this mutex while it sends, so a round under way finishes first; setting
        // stop_ under it also means the wake-up cannot be missed.
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
}

RawAnswer raw_exchange(int port, const std::string& request, std::chrono::milliseconds timeout) {
    RawConnection c(port);
    // A failed connect ends up here too, since send() is false without a descriptor.
    if (!c.send(request)) return {};
    return c.read_answer(timeout);
}

std::string raw_head(const std::string& method, const std::string& target,
                     const std::vector<std::pair<std::string, std::string>>& headers) {
    // Host is written in any case, so a Host among `headers` goes out as a second one.
    std::string out = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    for (const auto& [name, value] : headers) out += name + ": " + value + "\r\n";
    return out + "\r\n";
}

// "abcde" with chunk_size 2 gives chunks of 2, 2 and 1 bytes and then the zero chunk; empty
// content gives the zero chunk alone. chunk_size must be at least 1, or content would never
// shrink.
std::string chunked(std::string_view content, size_t chunk_size) {
    std::string out;
    while (!content.empty()) {
        const size_t n = std::min(chunk_size, content.size());
        char size[32];
        std::snprintf(size, sizeof size, "%zx\r\n", n);
        out += size;
        out.append(content.substr(0, n));
        out += "\r\n";
        content.remove_prefix(n);
    }
    return out + "0\r\n\r\n";
}

} // namespace mirvel::test
