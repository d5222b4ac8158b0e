// Every connection of the HTTP server passes through here before
// cpp-httplib parses a byte of it. Idle and slow connections wait in one
// event loop that costs them no thread: a connection reaches a worker only
// once its whole request head has arrived, and that head must arrive within
// a deadline rather than a time-out per receive. Open connections are capped
// per client address and overall; at a cap the oldest waiting connection
// gives way. Requests that a classifier names (sign-in, whose password check
// is deliberately slow) run in a small lane of their own, so a storm of them
// cannot occupy the workers every other request needs.
// The library still parses requests, routes them and writes answers: this
// layer owns the socket, its reads and writes, and the connection's life.
#pragma once
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>

#include <httplib.h>

namespace mirvel {

struct ConnectionLimits {
    // From acceptance (or, on a kept-alive connection, from its first byte)
    // to the end of the request head.
    std::chrono::milliseconds head_timeout{10000};
    // From the end of the head to the end of the body.
    std::chrono::milliseconds body_timeout{60000};
    size_t max_head_bytes = 64 * 1024;
    size_t max_connections = 4096;  // lowered to what the descriptor limit allows
    size_t max_per_address = 256;
    size_t workers = 128;           // threads for ordinary requests, started on demand
    size_t lane_workers = 8;        // threads for requests the classifier names
};

class ConnectionManager;

// cpp-httplib's server with its connections handled as described above. Its
// own keep-alive count and wait, read and write time-outs still apply.
class ConnectionServer : public httplib::Server {
public:
    // Which requests go to the lane, by method and path (percent-decoded,
    // without the query).
    using LaneClassifier = std::function<bool(std::string_view method, std::string_view path)>;

    ConnectionServer();
    ~ConnectionServer() override;

    // Both before listening.
    void set_limits(const ConnectionLimits& limits);
    void set_lane(LaneClassifier classifier);
    const ConnectionLimits& limits() const;

private:
    // Adopts the socket into the waiting room; requests are served later
    // by the workers.
    bool process_and_close_socket(socket_t sock) override;
    friend class ConnectionManager;  // runs process_request, reads the time-outs
    std::unique_ptr<ConnectionManager> manager_;
};

// Called on the worker thread once the request head is parsed, before the
// body is read: a body sent without Content-Length (chunked) may carry at
// most `max_bytes` of content; a request with neither Content-Length nor
// Transfer-Encoding has no body at all. No effect outside a ConnectionServer.
void limit_request_body(const httplib::Request& req, size_t max_bytes);
// True when the current request's body was refused for exceeding its limit.
bool request_body_over_limit();

} // namespace mirvel
