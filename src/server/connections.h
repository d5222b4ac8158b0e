// Every connection of the HTTP server passes through here before
// cpp-httplib parses a byte of it. Idle and slow connections wait in one
// event loop that costs them no thread: a connection reaches a worker only
// once its whole request head has arrived, and that head must arrive within
// a deadline rather than a time-out per receive. Open connections are capped
// per client address and overall; at a cap the oldest waiting connection
// gives way. The head is read strictly as it arrives (request_framing.h): one
// that breaks a rule is answered 400 (501 for an unknown transfer coding)
// and its connection closed, before any worker or the library sees it.
// Requests that a classifier names run in lanes of their own: slow ones
// (sign-in, whose password check is deliberately slow) in a small lane, so
// a storm of them cannot occupy the workers every other request needs, and
// quick ones (health) on a thread that nothing else uses, so they answer
// whatever the workers are doing.
// Answers never wait on a client either: what the socket does not take goes
// into the connection's buffer and the event loop sends it on. A large
// answer (more than 1 MiB, or of a length not known before it is produced)
// takes one of a few slots of its client address before its first byte and
// one of a few places for producing over all clients, and is charged its
// unsent bytes plus a fixed amount against the memory for all answers; its
// producer pauses while its buffer is full, gives its place back meanwhile
// and waits on a thread that no longer counts as a worker. A connection
// that takes no byte for a while is reset, its unsent bytes dropped.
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
    size_t workers = 32;            // threads for ordinary requests, started on demand
    size_t lane_workers = 8;        // threads for the slow requests the classifier names
    size_t quick_workers = 1;       // threads for the quick ones
    // Unsent bytes a large answer may hold before its producer pauses (at
    // least one 256 KiB piece of a download), and the same over every
    // connection. A small answer is buffered whole.
    size_t answer_buffer_bytes = 1024 * 1024;
    size_t answer_buffers_total = 256 * 1024 * 1024;
    // A connection whose client takes no byte of its answer for this long
    // is closed.
    std::chrono::milliseconds send_stall{30000};
    // Answers above this many bytes, and those whose length is not known
    // before they are produced, are large: at most `large_per_address` of
    // them are in flight per client address and `large_producing` are being
    // produced over all clients; each is charged `large_charge_bytes` (its
    // producer's own buffers and statement) beside its unsent bytes against
    // `answer_buffers_total`. A further one waits up to `large_wait` for its
    // turn before it is refused.
    size_t large_answer_bytes = 1024 * 1024;
    size_t large_per_address = 4;
    size_t large_producing = 8;
    size_t large_charge_bytes = 2 * 1024 * 1024;
    std::chrono::milliseconds large_wait{15000};
};

// What the large answers hold now, over all clients.
struct LargeAnswerCounts {
    size_t in_flight = 0;  // granted and not yet sent whole
    size_t producing = 0;  // of those, holding a place
    size_t parked = 0;     // waiting for their turn without a thread
    size_t waiting = 0;    // waiting on a thread: to begin, or to go on producing
    size_t charged = 0;    // bytes charged for them besides their unsent bytes
};

// Where a request is served (see above).
enum class RequestLane { ordinary, slow, quick };

class ConnectionManager;

// cpp-httplib's server with its connections handled as described above. Its
// own keep-alive count and wait, read and write time-outs still apply.
class ConnectionServer : public httplib::Server {
public:
    // Which lane a request goes to, by method and path (percent-decoded,
    // without the query).
    using LaneClassifier = std::function<RequestLane(std::string_view method, std::string_view path)>;

    ConnectionServer();
    ~ConnectionServer() override;

    // Both before listening.
    void set_limits(const ConnectionLimits& limits);
    void set_lane(LaneClassifier classifier);
    const ConnectionLimits& limits() const;
    LargeAnswerCounts large_answers() const;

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
// Transfer-Encoding has no body at all. A chunked body that breaks its
// framing is refused (the library answers 400) and the connection closed
// after the answer. No effect outside a ConnectionServer.
void limit_request_body(const httplib::Request& req, size_t max_bytes);
// True when the current request's body was refused for exceeding its limit.
bool request_body_over_limit();

// Called on the worker thread with the finished answer, before a byte of it
// is written (the server's post-routing hook). A large answer takes a slot
// of its client address and a place here. When none is free, a GET (or HEAD) without a
// body is put off: false, nothing of this answer goes out, and the request
// is served again once a slot is free, without a thread meanwhile; when
// none comes free in time the client gets 503 "SERVER_BUSY". Any other
// request waits for a slot on its thread (no longer counted as a worker),
// and its answer becomes that 503 if the wait runs out. An answer to a
// chunked body refused for its framing says "Connection: close".
bool begin_answer(const httplib::Request& req, httplib::Response& res);
// For a handler whose answer may be large, before it produces it: takes a
// slot of the client address and a place, true when it got them. `wait`: waits for one as
// begin_answer does, up to the limit's time; a request put off throws
// DeferredRequest, which must pass through to the library. Always true
// outside a ConnectionServer.
bool claim_large_answer(bool wait);
// What claim_large_answer throws for a request put off. No std::exception,
// so that no handler's catch takes it for an error.
struct DeferredRequest {};
// The current request was put off (see begin_answer): its answer, error
// answer and log line are not written.
bool request_deferred();
// Gives back the slot and place claim_large_answer took, before a byte of
// the answer is written: the answer turned out small.
void release_large_answer();
// The size above which an answer is large (the default outside a server).
size_t large_answer_bytes();

} // namespace mirvel
