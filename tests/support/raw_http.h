// A test client that speaks raw bytes over TCP, for what a well-behaved HTTP
// client never sends (no length, chunked framing, a head a line at a time, a
// connection opened and left idle) and for seeing exactly what the server
// answers, or that it closed the connection.
#pragma once
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <string_view>
#include <utility>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

namespace mirvel::test {

using namespace std::chrono_literals;

struct RawAnswer {
    int status = 0;  // 0: no complete answer (closed, timed out or unparsable)
    httplib::Headers headers;
    std::string body;

    std::string header(const std::string& name) const;
    // The body as JSON; a test failure (and null) when it is not JSON.
    nlohmann::json json() const;
};

struct RawOptions {
    std::string source;      // the local address to connect from ("127.0.0.2"); empty: any
    int receive_buffer = 0;  // SO_RCVBUF set before connecting; 0: the system's
};

class RawConnection {
public:
    explicit RawConnection(int port, const std::string& host = "127.0.0.1", const RawOptions& options = {});
    ~RawConnection();
    RawConnection(RawConnection&& other) noexcept;
    RawConnection& operator=(RawConnection&& other) noexcept;
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    bool connected() const { return fd_ >= 0; }
    // Sends every byte; false when the connection broke.
    bool send(std::string_view bytes);
    // Reads the next answer (Content-Length, chunked, or up to the close).
    RawAnswer read_answer(std::chrono::milliseconds timeout = 30s);
    // Reads at most `bytes` with one receive, waiting up to `timeout` for
    // them, into received(); how many came (0 at the end of the stream, on
    // an error or when none came).
    size_t take(size_t bytes, std::chrono::milliseconds timeout = 30s);
    // True when the server closes the connection (end of stream or reset)
    // within `timeout`. Whatever arrives meanwhile is kept in received().
    bool wait_closed(std::chrono::milliseconds timeout);
    // True when the server resets the connection (or closes it) within
    // `timeout`; nothing is read meanwhile, so the window stays as it is.
    bool wait_ended_unread(std::chrono::milliseconds timeout);
    const std::string& received() const { return in_; }
    void close();

private:
    // Reads what is there, waiting at most until `deadline`; false at the
    // end of the stream or on an error.
    bool fill(std::chrono::steady_clock::time_point deadline);

    int fd_ = -1;
    std::string in_;
    bool eof_ = false;
};

// Sends `piece(round)` on every connection every `every` (round 0, 1, ...)
// from a thread of its own, until it is destroyed. The connections must
// outlive it.
class Trickler {
public:
    Trickler(std::vector<RawConnection>& connections, std::chrono::milliseconds every,
             std::function<std::string(int round)> piece);
    ~Trickler();
    Trickler(const Trickler&) = delete;
    Trickler& operator=(const Trickler&) = delete;

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool stop_ = false;
    std::thread thread_;
};

// One request on a fresh connection, and its answer.
RawAnswer raw_exchange(int port, const std::string& request, std::chrono::milliseconds timeout = 30s);

// "<method> <target> HTTP/1.1", Host 127.0.0.1 and the given header lines,
// then the empty line. Nothing about a body is added.
std::string raw_head(const std::string& method, const std::string& target,
                     const std::vector<std::pair<std::string, std::string>>& headers = {});
// `content` in chunked framing, in chunks of at most `chunk_size` bytes, with
// the closing zero chunk.
std::string chunked(std::string_view content, size_t chunk_size = 64 * 1024);

} // namespace mirvel::test
