// The pieces of the connection layer (server/connections.h) that its files
// share, and nothing outside them includes: the connection record and its
// buffers, the manager (accepting, the event loop, the workers:
// connections.cpp; request bodies: conn_body.cpp), the library's stream
// over one request (handing the library the head and body the event loop
// read: conn_read.cpp, by the rules of request_framing.h; writing the
// answer: conn_write.cpp) and the account of answers above 64 KiB
// (conn_places.cpp).
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "server/connections.h"
#include "server/request_framing.h"

namespace mirvel {

namespace conn {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr size_t kReadChunk = 16 * 1024;
constexpr milliseconds kTick{50};          // deadline resolution of the event loop
constexpr milliseconds kStopCheck{100};    // how soon a blocked thread notices a stop
constexpr milliseconds kLingerTime{2000};
constexpr milliseconds kTrimEvery{1000};   // at most one heap trim in this time
// Enough for an upload just past the 5 MiB import limit, refused before its
// body was read, to finish sending and then read its answer.
constexpr size_t kLingerBytes = 8 * 1024 * 1024;

// Bytes received and not yet consumed.
class InBuffer {
public:
    size_t size() const { return data_.size() - begin_; }
    bool empty() const { return size() == 0; }
    const char* data() const { return data_.data() + begin_; }
    void append(const char* p, size_t n) { data_.insert(data_.end(), p, p + n); }
    void drop(size_t n);

private:
    std::vector<char> data_;
    size_t begin_ = 0;
};

// Bytes of an answer produced and not yet taken by the socket, in the order
// they were produced.
class OutBuffer {
public:
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    void append(const char* p, size_t n);
    // Sends without blocking until the socket is full or the buffer empty.
    // Returns the bytes sent, or -1 when the connection broke.
    ssize_t send_to(int fd);
    // Forgets everything; returns how many bytes that was.
    size_t clear();

private:
    std::deque<std::string> blocks_;
    size_t front_sent_ = 0;  // of blocks_.front()
    size_t size_ = 0;
};

// The method and the path (percent-decoded, without the query) of a request
// head that was read whole.
std::string_view request_method(std::string_view head);
std::string request_path(std::string_view head);
// An answer the connection layer gives on its own, as the product's JSON,
// after which the connection closes.
std::string canned_answer(int status, const char* reason, const char* code, const char* message);

// Bytes the kernel holds for the socket's peer: sent and not acknowledged,
// or not yet sent (SIOCOUTQ); 0 when it cannot tell.
size_t send_queue(int fd);

// Where the body of the request being received stands.
enum class Body {
    none,        // the request has none
    waiting,     // waits unread for its turn to be read
    reading,     // read by the event loop as it arrives
    whole,       // read to its end
    unread,      // declared longer than its limit: never read
    over_limit,  // chunked and grown past its limit: read no further
    fault,       // chunked and broke its framing: read no further
};

struct Connection {
    uint64_t id = 0;
    int fd = -1;
    std::string address;
    int port = -1;
    InBuffer in;            // received and not part of a request read so far
    HeadReader head;        // of the request being received or served
    std::string head_text;  // that head, once whole
    Clock::time_point deadline;  // of the head, the keep-alive wait or the linger
    bool kept_alive = false;     // has been answered at least once
    bool lingering = false;      // answered, our side closed: what still arrives is discarded
    size_t lingered = 0;
    size_t served = 0;
    std::list<uint64_t>::iterator wait_pos;
    // The request's body (conn_body.cpp).
    Body body_state = Body::none;
    std::string body;           // as the library reads it: as sent, or chunked in plain form
    uint64_t body_left = 0;     // of a body with a length, still to come
    ChunkedReader chunked;
    size_t body_limit = 0;      // of its path
    size_t body_charge = 0;     // held for it against the memory for clients
    size_t body_received = 0;   // bytes read off the socket for it
    Clock::time_point body_due;        // the end of the head plus the body's time
    Clock::time_point body_begun;      // its reading began
    Clock::time_point body_last_byte;
    // The answer being written.
    OutBuffer out;
    AnswerSize holds = AnswerSize::small;  // above 64 KiB: in flight until its last byte left `out`
    bool producing = false;   // ... holding a place while its producer runs
    size_t queued = 0;        // the socket's send queue when last looked at
    bool queue_held = false;  // that queue is held against the memory for clients, until it is empty
    Clock::time_point progress_at;  // when its client last took a byte of the answer
    bool reset = false;       // closed for stalling or over a cap: unsent bytes are dropped
    bool then_keep = false;   // once `out` is sent: wait for the next request
    bool then_complete = false;  // ... or close (the request was read whole) once the client has the answer
};


// The one account of answers above 64 KiB. Each is in flight from its grant
// until its client has taken it all; a large one (AnswerSize::large) is
// also one of at most `per_address` of its client address and is charged a
// fixed amount against the total, beside the bytes held for clients, which
// the caller counts. While an answer is being produced it holds one of
// `producing` places over every client, which it gives back while its
// producer waits for the client. What cannot have its turn waits: a request
// that can be served again parked (a connection id, no thread), anything
// else on its thread. A place that comes free goes round the waiting client
// addresses in turn, an answer going on before a new one of its address, so
// a few busy addresses cannot keep the others waiting; a grant goes straight
// to its waiter, so no waiter wakes without one.
class AnswerPlaces {
public:
    struct Caps {
        size_t per_address = 4;
        size_t producing = 8;
        size_t charge = 3 * 1024 * 1024;
        size_t total = 256 * 1024 * 1024;
    };
    // `held`: the bytes held for clients, counted by the caller.
    explicit AnswerPlaces(const std::atomic<size_t>& held) : held_(held) {}
    void set_caps(const Caps& caps);

    // A new answer of `size` (medium or large), in flight and producing: at
    // once, or false.
    bool try_begin(const std::string& address, AnswerSize size);
    // Waits until `until`; false when its turn did not come, or on stop().
    bool begin(const std::string& address, AnswerSize size, Clock::time_point until);
    // At once, or false with connection `id` waiting; its grant shows in
    // take_granted().
    bool begin_or_park(const std::string& address, AnswerSize size, uint64_t id);
    // Takes parked connection `id` out of the line; false when it is no
    // longer in it (it was granted).
    bool unpark(const std::string& address, uint64_t id);
    // The producer of an answer in flight gives its place back while it
    // waits, and takes one again (waiting its turn) before it goes on;
    // false on stop().
    void pause();
    bool resume(const std::string& address);
    // The answer is out or abandoned; `producing`: it still held a place.
    // Returns how many are still in flight.
    size_t end(const std::string& address, AnswerSize size, bool producing);
    // Grants what freed memory allows now (held bytes are counted apart).
    void grant_waiting();
    // Parked connections granted since the last call, with what they got.
    std::vector<std::pair<uint64_t, AnswerSize>> take_granted();
    size_t charged() const { return charged_.load(); }
    LargeAnswerCounts counts();
    // Every waiter gives up, and so does every later one.
    void stop();

private:
    struct Waiter {
        AnswerSize size = AnswerSize::medium;
        uint64_t parked = 0;  // the connection, or 0 for a thread
        std::condition_variable cv;
        bool granted = false;
    };
    struct Address {
        size_t large = 0;  // large answers in flight
        std::deque<Waiter*> going_on;  // producers of answers in flight
        std::deque<Waiter*> fresh;     // new answers, oldest first
        bool in_turn = false;
        bool idle() const { return large == 0 && going_on.empty() && fresh.empty(); }
    };

    // Caller holds the mutex.
    bool memory_allows() const;
    bool may_begin(const Address& a, AnswerSize size) const;
    void admit(Address& a, AnswerSize size);
    void queue_turn(const std::string& address, Address& a);
    void forget_if_idle(const std::string& address);
    void grant_locked();
    void drop_waiter(const std::string& address, Waiter* w);

    const std::atomic<size_t>& held_;
    std::mutex mutex_;
    Caps caps_;
    std::unordered_map<std::string, Address> by_address_;
    std::deque<std::string> turn_;  // addresses with waiters, next first
    std::unordered_map<uint64_t, std::unique_ptr<Waiter>> parked_;
    std::vector<std::pair<uint64_t, AnswerSize>> granted_;
    size_t in_flight_ = 0;
    size_t producing_ = 0;
    size_t waiting_threads_ = 0;
    std::atomic<size_t> charged_{0};
    bool stopped_ = false;
};

// Connections waiting for a thread or a turn, taken by client address in
// turn (oldest first within an address), so that a crowd from a few
// addresses does not keep another address's request waiting behind them.
class FairQueue {
public:
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    void push(std::unique_ptr<Connection> c);
    std::unique_ptr<Connection> pop();
    // The oldest connection of the first address in turn for which `may`
    // holds; null when there is none.
    std::unique_ptr<Connection> pop_first(const std::function<bool(const Connection&)>& may);
    // Takes out every connection for which `gone` holds.
    std::vector<std::unique_ptr<Connection>> take_if(const std::function<bool(const Connection&)>& gone);

private:
    std::unordered_map<std::string, std::deque<std::unique_ptr<Connection>>> by_address_;
    std::deque<std::string> turn_;
    size_t size_ = 0;
};

} // namespace conn

class ConnStream;

class ConnectionManager {
public:
    explicit ConnectionManager(ConnectionServer& server) : server_(server), places_(held_) {}
    ~ConnectionManager() { shutdown(); }

    // Before start only.
    void configure(const ConnectionLimits& limits, ConnectionServer::LaneClassifier lane,
                   ConnectionServer::BodyLimit body_limit);
    const ConnectionServer::LaneClassifier& lane_classifier() const { return lane_; }
    const ConnectionServer::BodyLimit& body_limit() const { return body_limit_; }

    void start();
    void adopt(int fd);
    void shutdown();
    bool stopping() const { return stopping_.load(); }
    const ConnectionLimits& limits() const { return limits_; }
    LargeAnswerCounts counts();

    // The calling worker is about to wait for a client (or for its turn):
    // it stops counting as a worker, and another one starts when requests
    // are queued. Once per request; no effect elsewhere.
    void leave_pool();
    conn::AnswerPlaces& places() { return places_; }
    // Serves again the parked requests that got their turn.
    void serve_granted();
    // How many more bytes an answer holding `own` unsent bytes may buffer.
    size_t buffer_room(size_t own) const;
    // How many more bytes all answers together may buffer.
    size_t total_room() const;
    void hold(size_t added) { held_.fetch_add(added); }
    void unhold(size_t removed) { held_.fetch_sub(removed); }
    // The connection's answer is in flight as `size` (medium or large): its
    // socket buffer is bounded and its send queue held until it is empty.
    void begin_holding(conn::Connection& c, AnswerSize size);
    // Looks at the connection's send queue: charges what it holds, and
    // notes the client's progress when it shrank.
    void note_queue(conn::Connection& c, conn::Clock::time_point now);

private:
    enum Lane { ordinary = 0, slow = 1, quick = 2 };
    static constexpr size_t kLanes = 3;

    void loop();
    void on_readable(uint64_t id);
    void on_writable(uint64_t id);
    void check_deadlines();
    void check_writing(conn::Clock::time_point now);
    void dispatch(std::unique_ptr<conn::Connection> c);
    void add_waiting(std::unique_ptr<conn::Connection> c);
    std::unique_ptr<conn::Connection> take_waiting(uint64_t id);
    void add_writing(std::unique_ptr<conn::Connection> c);
    std::unique_ptr<conn::Connection> take_writing(uint64_t id);
    bool evict_oldest_waiting(const std::string* address);
    void release(std::unique_ptr<conn::Connection> c);
    void start_worker(Lane which);
    void worker(Lane which);
    bool rejoin_pool(Lane which);
    void serve(std::unique_ptr<conn::Connection> c);
    void after_request(std::unique_ptr<conn::Connection> c, bool keep, bool complete, bool broken);
    void unhold_queue(conn::Connection& c);
    bool queue_stalled(conn::Connection& c, conn::Clock::time_point now);
    void close_our_side(conn::Connection& c, bool complete);
    void after_answer(std::unique_ptr<conn::Connection> c, bool keep, bool complete);
    void end_answer(conn::Connection& c);
    enum class HeadState { waiting, ready, refused, too_large };
    HeadState read_head(conn::Connection& c);
    void act_on_head(std::unique_ptr<conn::Connection> c, HeadState state);
    void refuse(std::unique_ptr<conn::Connection> c);
    void close_with(std::unique_ptr<conn::Connection> c, const std::string& answer);
    void park(std::unique_ptr<conn::Connection> c, AnswerSize size);
    void serve_granted_locked();
    void return_slot(conn::Connection& c);
    Lane lane_of(const conn::Connection& c) const;
    size_t max_workers(Lane which) const;
    void wake();

    // Request bodies (conn_body.cpp).
    void await_body(std::unique_ptr<conn::Connection> c);
    void start_bodies();
    void begin_body(std::unique_ptr<conn::Connection> c);
    void on_body_readable(uint64_t id);
    bool take_body_bytes(conn::Connection& c);
    void end_body_reading(conn::Connection& c);
    std::unique_ptr<conn::Connection> take_reading(uint64_t id);
    void drop_body(conn::Connection& c);
    void check_bodies(conn::Clock::time_point now);

    ConnectionServer& server_;
    ConnectionLimits limits_;
    ConnectionServer::LaneClassifier lane_;
    ConnectionServer::BodyLimit body_limit_;
    // Bytes held for clients over every connection (see ConnectionLimits).
    std::atomic<size_t> held_{0};
    conn::AnswerPlaces places_;
    bool trim_due_ = false;            // the last answer above 64 KiB ended: trim the heap
    conn::Clock::time_point trimmed_at_;

    std::mutex mutex_;
    std::atomic<bool> stopping_{false};
    bool started_ = false;
    int epoll_fd_ = -1;
    int wake_fd_ = -1;
    std::thread loop_thread_;
    uint64_t next_id_ = 1;
    std::unordered_map<uint64_t, std::unique_ptr<conn::Connection>> waiting_;
    std::list<uint64_t> wait_order_;  // oldest first
    std::unordered_map<uint64_t, std::unique_ptr<conn::Connection>> writing_;  // answers the loop finishes sending
    std::unordered_map<uint64_t, std::unique_ptr<conn::Connection>> parked_;   // requests waiting for their turn
    std::unordered_map<uint64_t, std::unique_ptr<conn::Connection>> reading_;  // bodies being read
    conn::FairQueue body_line_;  // bodies waiting unread for their turn
    std::unordered_map<std::string, size_t> body_readers_;  // bodies being read, by client address
    std::unordered_map<std::string, size_t> per_address_;
    size_t open_ = 0;
    size_t max_open_ = 0;

    conn::FairQueue queue_[kLanes];
    std::condition_variable work_cv_[kLanes];
    size_t idle_workers_[kLanes] = {};
    size_t pool_[kLanes] = {};  // threads counted as workers (idle or serving)
    size_t threads_ = 0;       // every thread started, counted or not; all detached
    std::condition_variable threads_cv_;

    friend class ConnStream;
};

// The library's view of one request on a connection: the head and the body
// as the event loop read them (a chunked body in plain chunked form), and
// nothing after them. The answer goes to the socket as far as it takes it,
// the rest into the connection's buffer; a producer of an answer above
// 64 KiB pauses while that buffer is full.
class ConnStream : public httplib::Stream {
public:
    // `closing`: the connection closes after this request whatever it says.
    ConnStream(ConnectionManager& manager, conn::Connection& c, bool closing);

    bool is_readable() const override;
    bool is_writable() const override { return !broken_; }
    ssize_t read(char* ptr, size_t size) override;
    ssize_t write(const char* ptr, size_t size) override;
    void get_remote_ip_and_port(std::string& ip, int& port) const override;
    void get_local_ip_and_port(std::string& ip, int& port) const override;
    socket_t socket() const override;

    // Reading (conn_read.cpp).
    bool over_limit() const { return over_limit_; }
    // Whether the request's body was read to its end, so the connection can
    // carry another request.
    bool request_complete() const;

    // Writing (conn_write.cpp).
    bool begin_answer(const httplib::Request& req, httplib::Response& res);
    bool claim_slot(AnswerSize size, bool wait);
    // Put off until its turn: what the library writes meanwhile is
    // dropped, and the request is served again, wanting `wanted()`.
    bool deferred() const { return deferred_; }
    AnswerSize wanted() const { return wanted_; }
    // Gives back what the answer holds: it turned out small.
    void release_slot();
    size_t large_answer_bytes() const { return manager_.limits().large_answer_bytes; }
    // The client stopped taking bytes (or the socket broke): the answer is
    // abandoned and the connection closed.
    bool broken() const { return broken_; }

private:
    enum class Claim { held, deferred, refused };

    Claim claim(AnswerSize size, bool wait);
    bool flush();
    bool wait_writable();
    ssize_t fail();
    bool go_on();
    bool closes_after(const httplib::Request& req) const;

    ConnectionManager& manager_;
    conn::Connection& c_;
    bool closing_;
    size_t read_at_ = 0;  // of the head and then the body
    bool over_limit_ = false;
    bool replayable_ = false;  // a GET or HEAD without a body: it can be served again
    bool answer_started_ = false;
    bool deferred_ = false;
    AnswerSize wanted_ = AnswerSize::small;
    bool bounded_ = false;  // above 64 KiB: its buffer is held to the limits
    bool paused_ = false;   // gave its place back while it waits for the client
    bool broken_ = false;
};

namespace conn {

// The stream of the request the calling thread serves; null elsewhere.
extern thread_local ConnStream* t_stream;

} // namespace conn

} // namespace mirvel
