// Every connection of the HTTP server passes through here before
// cpp-httplib parses a byte of it. Idle and slow connections wait in one
// event loop that costs them no thread: a connection reaches a worker only
// once its whole request, head and body, has arrived, and each part must
// arrive within its deadlines rather than a time-out per receive. Open
// connections are capped per client address and overall; at a cap the
// oldest waiting connection gives way. The head is read strictly as it
// arrives (request_framing.h): one that breaks a rule is answered 400 (501
// for an unknown transfer coding) and its connection closed, before any
// worker or the library sees it. A body is read by the event loop too: a
// few per client address at once, the rest waiting unread for their turn,
// address by address, and only while the memory for clients has room; one
// that stops coming, or comes too slowly, is answered 408.
// Requests that a classifier names run in lanes of their own: slow ones
// (sign-in, whose password check is deliberately slow) in a small lane, so
// a storm of them cannot occupy the workers every other request needs, and
// quick ones (health) on a thread that nothing else uses, so they answer
// whatever the workers are doing.
// Answers never wait on a client either: what the socket does not take goes
// into the connection's buffer and the event loop sends it on. An answer
// above 64 KiB gets a bounded socket buffer, takes one of a few places for
// producing over all clients, and is charged its unsent bytes and the
// socket's send queue against the memory for clients until its client has
// taken it all; one above 1 MiB (or of a length not known before it is
// produced) also takes one of a few slots of its client address before its
// first byte and a fixed amount for its producer. A producer pauses while
// its buffer is full, gives its place back meanwhile and waits on a thread
// that no longer counts as a worker. A connection whose client takes
// nothing for a while (neither its unsent bytes nor its send queue shrink)
// is reset, its unsent bytes dropped.
// The library still parses requests, routes them and writes answers: this
// layer owns the socket, its reads and writes, and the connection's life.
#pragma once
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>

#include <httplib.h>

#include "http/large_answers.h"

namespace mirvel {

struct ConnectionLimits {
    // From acceptance (or, on a kept-alive connection, from its first byte)
    // to the end of the request head.
    std::chrono::milliseconds head_timeout{10000};
    // From the end of the head to the end of the body, its wait for a turn
    // to be read included.
    std::chrono::milliseconds body_timeout{60000};
    // A body being read that brings no byte for `body_idle`, or less than
    // `body_min_rate` bytes a second on average once `body_rate_after` has
    // passed since its reading began, is answered 408.
    std::chrono::milliseconds body_idle{10000};
    std::chrono::milliseconds body_rate_after{10000};
    size_t body_min_rate = 8 * 1024;
    // Bodies read at once per client address; more wait unread.
    size_t body_readers_per_address = 8;
    size_t max_head_bytes = 64 * 1024;
    size_t max_connections = 4096;  // lowered to what the descriptor limit allows
    size_t max_per_address = 256;
    size_t workers = 32;            // threads for ordinary requests, started on demand
    size_t lane_workers = 8;        // threads for the slow requests the classifier names
    size_t quick_workers = 1;       // threads for the quick ones
    // Unsent bytes a large answer may hold before its producer pauses (at
    // least one 256 KiB piece of a download), and the memory for clients
    // over every connection: unsent answer bytes, the send queues of
    // answers above `medium_answer_bytes`, request bodies read ahead of
    // their worker and the large answers' fixed charges. A small answer is
    // buffered whole.
    size_t answer_buffer_bytes = 1024 * 1024;
    size_t answer_buffers_total = 256 * 1024 * 1024;
    // A connection whose client takes no byte of its answer for this long
    // (neither the unsent bytes nor the socket's send queue shrink) is reset.
    std::chrono::milliseconds send_stall{30000};
    // Answers above `medium_answer_bytes` get a socket send buffer of
    // `answer_socket_buffer` (as SO_SNDBUF reads it back) and take one of
    // `large_producing` places while they are produced over all clients;
    // those above `large_answer_bytes`,
    // and those whose length is not known before they are produced, are
    // large: at most `large_per_address` of them are in flight per client
    // address, and each is charged `large_charge_bytes` (its producer's own
    // buffers, read connection and statement, which stay while it waits for
    // its client: about 3 MiB for a streamed list). A further one waits up to
    // `large_wait` for its turn before it is refused.
    size_t medium_answer_bytes = 64 * 1024;
    size_t answer_socket_buffer = 256 * 1024;
    size_t large_answer_bytes = 1024 * 1024;
    size_t large_per_address = 4;
    size_t large_producing = 8;
    size_t large_charge_bytes = 3 * 1024 * 1024;
    std::chrono::milliseconds large_wait{15000};
};

// What answers above 64 KiB and request bodies hold now, over all clients.
struct LargeAnswerCounts {
    size_t in_flight = 0;  // above 64 KiB, granted and not yet out of the server's buffer
    size_t producing = 0;  // of those, holding a place
    size_t parked = 0;     // waiting for their turn without a thread
    size_t waiting = 0;    // waiting on a thread: to begin, or to go on producing
    size_t charged = 0;    // fixed charges of the large ones
    size_t held = 0;       // bytes held for clients (see ConnectionLimits)
    size_t bodies_read = 0;     // request bodies being read now
    size_t bodies_waiting = 0;  // request bodies waiting unread for their turn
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
    // The most a request's body may hold, by its path (percent-decoded,
    // without the query). A body declared longer is not read: the request
    // goes to a worker at once, to be refused. A chunked one that grows
    // past it is read no further.
    using BodyLimit = std::function<size_t(std::string_view path)>;

    ConnectionServer();
    ~ConnectionServer() override;

    // Both before listening.
    void set_limits(const ConnectionLimits& limits);
    void set_lane(LaneClassifier classifier);
    void set_body_limit(BodyLimit limit);
    const ConnectionLimits& limits() const;
    LargeAnswerCounts large_answers() const;

private:
    // Adopts the socket into the waiting room; requests are served later
    // by the workers.
    bool process_and_close_socket(socket_t sock) override;
    friend class ConnectionManager;  // runs process_request, reads the time-outs
    std::unique_ptr<ConnectionManager> manager_;
};

// True when the current request's body was refused for exceeding its limit
// (one sent chunked, read up to the limit of its path).
bool request_body_over_limit();

// Called on the worker thread with the finished answer, before a byte of it
// is written (the server's post-routing hook). An answer above 64 KiB takes
// a place here, a large one also a slot of its client address. When none is
// free, a GET (or HEAD) without a body is put off: false, nothing of this
// answer goes out, and the request is served again once its turn comes,
// without a thread meanwhile; when it does not come in time the client gets
// 503 "SERVER_BUSY". Any other request waits on its thread (no longer
// counted as a worker), and its answer becomes that 503 if the wait runs
// out. An answer after which the connection closes says "Connection: close".
bool begin_answer(const httplib::Request& req, httplib::Response& res);
// For a handler whose answer may pass 64 KiB, before it produces more:
// takes what an answer of `size` holds (a place; for a large one also a
// slot of the client address), true when it got it. `wait`: waits as
// begin_answer does, up to the limit's time; a request put off throws
// DeferredRequest, which must pass through to the library. Always true
// outside a ConnectionServer.
bool claim_large_answer(AnswerSize size, bool wait);
// What claim_large_answer throws for a request put off. No std::exception,
// so that no handler's catch takes it for an error.
struct DeferredRequest {};
// The current request was put off (see begin_answer): its answer, error
// answer and log line are not written.
bool request_deferred();
// Gives back what claim_large_answer took, before a byte of the answer is
// written: the answer turned out small.
void release_large_answer();
// The size above which an answer is large (the default outside a server).
size_t large_answer_bytes();

} // namespace mirvel
