// The pieces of the connection layer (server/connections.h) that its three
// files share, and nothing outside them includes: the connection record and
// its buffers, the manager (accepting, the event loop, the workers:
// connections.cpp), the library's stream over one request (reading the head
// and body: conn_read.cpp, by the rules of request_framing.h; writing the
// answer: conn_write.cpp) and the account of large answers (conn_places.cpp).
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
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
constexpr milliseconds kTrimDelay{1000};  // after the last large answer ended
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
    size_t take(char* out, size_t n);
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

struct Connection {
    uint64_t id = 0;
    int fd = -1;
    std::string address;
    int port = -1;
    InBuffer in;
    HeadReader head;        // of the request being received or served
    size_t head_bytes = 0;  // its length once read, at the front of `in`
    Clock::time_point deadline;  // of the head, the keep-alive wait, the linger or the next sent byte
    bool kept_alive = false;     // has been answered at least once
    bool lingering = false;      // answered, closing: what still arrives is discarded
    size_t lingered = 0;
    size_t served = 0;
    std::list<uint64_t>::iterator wait_pos;
    // The answer being written.
    OutBuffer out;
    bool holds_slot = false;  // a large answer in flight, until it is out
    bool producing = false;   // ... holding a place while its producer runs
    bool reset = false;       // closed for stalling or over a cap: unsent bytes are dropped
    bool then_keep = false;   // once `out` is sent: wait for the next request
    bool then_complete = false;  // ... or close (the request was read whole) rather than linger
};


// The one account of large answers. Each is in flight from its grant until
// its last byte is out (at most `per_address` per client address) and is
// charged a fixed amount against the total, beside its unsent bytes, which
// the caller counts; while it is being produced it also holds one of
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
        size_t charge = 2 * 1024 * 1024;
        size_t total = 256 * 1024 * 1024;
    };
    // `buffered`: the unsent bytes of every answer, counted by the caller.
    explicit AnswerPlaces(const std::atomic<size_t>& buffered) : buffered_(buffered) {}
    void set_caps(const Caps& caps);

    // A new large answer, in flight and producing: at once, or false.
    bool try_begin(const std::string& address);
    // Waits until `until`; false when its turn did not come, or on stop().
    bool begin(const std::string& address, Clock::time_point until);
    // At once, or false with connection `id` waiting; its grant shows in
    // take_granted().
    bool begin_or_park(const std::string& address, uint64_t id);
    // Takes parked connection `id` out of the line; false when it is no
    // longer in it (it was granted).
    bool unpark(const std::string& address, uint64_t id);
    // The producer of an answer in flight gives its place back while it
    // waits, and takes one again (waiting its turn) before it goes on;
    // false on stop().
    void pause();
    bool resume(const std::string& address);
    // The answer is out or abandoned; `producing`: it still held a place.
    void end(const std::string& address, bool producing);
    // Grants what freed memory allows now (unsent bytes are counted apart).
    void grant_waiting();
    // Parked connections granted since the last call.
    std::vector<uint64_t> take_granted();
    size_t charged() const { return charged_.load(); }
    LargeAnswerCounts counts();
    // Every waiter gives up, and so does every later one.
    void stop();

private:
    struct Waiter {
        uint64_t parked = 0;  // the connection, or 0 for a thread
        std::condition_variable cv;
        bool granted = false;
    };
    struct Address {
        size_t in_flight = 0;
        std::deque<Waiter*> going_on;  // producers of answers in flight
        std::deque<Waiter*> fresh;     // new answers, oldest first
        bool in_turn = false;
        bool idle() const { return in_flight == 0 && going_on.empty() && fresh.empty(); }
    };

    // Caller holds the mutex.
    bool memory_allows() const;
    bool may_begin(const Address& a) const;
    void admit(Address& a);
    void queue_turn(const std::string& address, Address& a);
    void forget_if_idle(const std::string& address);
    void grant_locked();
    void drop_waiter(const std::string& address, Waiter* w);

    const std::atomic<size_t>& buffered_;
    std::mutex mutex_;
    Caps caps_;
    std::unordered_map<std::string, Address> by_address_;
    std::deque<std::string> turn_;  // addresses with waiters, next first
    std::unordered_map<uint64_t, std::unique_ptr<Waiter>> parked_;
    std::vector<uint64_t> granted_;
    size_t in_flight_ = 0;
    size_t producing_ = 0;
    size_t waiting_threads_ = 0;
    std::atomic<size_t> charged_{0};
    bool stopped_ = false;
};

// Requests waiting for a worker, taken by client address in turn (oldest
// first within an address), so that a crowd of requests from a few
// addresses does not keep another address's request waiting behind them.
class FairQueue {
public:
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    void push(std::unique_ptr<Connection> c);
    std::unique_ptr<Connection> pop();

private:
    std::unordered_map<std::string, std::deque<std::unique_ptr<Connection>>> by_address_;
    std::deque<std::string> turn_;
    size_t size_ = 0;
};

} // namespace conn

class ConnStream;

class ConnectionManager {
public:
    explicit ConnectionManager(ConnectionServer& server) : server_(server), places_(buffered_) {}
    ~ConnectionManager() { shutdown(); }

    // Before start only.
    void configure(const ConnectionLimits& limits, ConnectionServer::LaneClassifier lane);
    const ConnectionServer::LaneClassifier& lane_classifier() const { return lane_; }

    void start();
    void adopt(int fd);
    void shutdown();
    bool stopping() const { return stopping_.load(); }
    const ConnectionLimits& limits() const { return limits_; }

    // The calling worker is about to wait for a client (or for a slot of
    // its address): it stops counting as a worker, and another one starts
    // when requests are queued. Once per request; no effect elsewhere.
    void leave_pool();
    conn::AnswerPlaces& places() { return places_; }
    // Serves again the parked requests that got their turn.
    void serve_granted();
    // How many more bytes an answer holding `own` unsent bytes may buffer.
    size_t buffer_room(size_t own) const;
    // How many more bytes all answers together may buffer.
    size_t total_room() const;
    void buffered(size_t added) { buffered_.fetch_add(added); }
    void unbuffered(size_t removed) { buffered_.fetch_sub(removed); }

private:
    enum Lane { ordinary = 0, slow = 1, quick = 2 };
    static constexpr size_t kLanes = 3;

    void loop();
    void on_readable(uint64_t id);
    void on_writable(uint64_t id);
    void check_deadlines();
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
    void after_answer(std::unique_ptr<conn::Connection> c, bool keep, bool complete);
    void end_answer(conn::Connection& c);
    enum class HeadState { waiting, ready, refused, too_large };
    HeadState read_head(conn::Connection& c);
    void act_on_head(std::unique_ptr<conn::Connection> c, HeadState state);
    void refuse(std::unique_ptr<conn::Connection> c);
    void park(std::unique_ptr<conn::Connection> c);
    void serve_granted_locked();
    void return_slot(conn::Connection& c);
    Lane lane_of(const conn::Connection& c) const;
    size_t max_workers(Lane which) const;
    void wake();

    ConnectionServer& server_;
    ConnectionLimits limits_;
    ConnectionServer::LaneClassifier lane_;
    std::atomic<size_t> buffered_{0};  // unsent answer bytes over every connection
    conn::AnswerPlaces places_;
    bool trim_due_ = false;            // a large answer ended: trim the heap at trim_at_
    conn::Clock::time_point trim_at_;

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
    std::unordered_map<uint64_t, std::unique_ptr<conn::Connection>> parked_;   // requests waiting for a slot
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

// The library's view of one request on a connection. The head comes from the
// waiting room's buffer, read and found sound there; the body is read with
// its own deadline, decoded here when it is chunked (the library gets it in
// plain chunked form), and empty when the request declares none. The answer goes
// to the socket as far as it takes it, the rest into the connection's buffer;
// a large answer's producer pauses while that buffer is full.
class ConnStream : public httplib::Stream {
public:
    ConnStream(ConnectionManager& manager, conn::Connection& c, time_t read_timeout_sec, size_t payload_max);

    bool is_readable() const override;
    bool is_writable() const override { return !broken_; }
    ssize_t read(char* ptr, size_t size) override;
    ssize_t write(const char* ptr, size_t size) override;
    void get_remote_ip_and_port(std::string& ip, int& port) const override;
    void get_local_ip_and_port(std::string& ip, int& port) const override;
    socket_t socket() const override;

    // Reading (conn_read.cpp). The head is parsed: from here on reads are the
    // body's; a chunked body that breaks its framing is refused (400) and the
    // connection closed after the answer.
    void begin_body(const httplib::Request& req, size_t max_bytes);
    bool over_limit() const { return over_limit_; }
    // Whether the request was read to its end, so the connection can carry
    // another one.
    bool request_complete() const;

    // Writing (conn_write.cpp).
    bool begin_answer(const httplib::Request& req, httplib::Response& res);
    bool claim_slot(bool wait);
    // Put off until a slot is free: what the library writes meanwhile is
    // dropped, and the request is served again from `head()`.
    bool deferred() const { return deferred_; }
    const std::string& head() const { return head_; }
    // Gives the slot back, with its place: the answer turned out small.
    void release_slot();
    size_t large_answer_bytes() const { return manager_.limits().large_answer_bytes; }
    // The client stopped taking bytes (or the socket broke): the answer is
    // abandoned and the connection closed.
    bool broken() const { return broken_; }
    // The connection closes after this answer whatever the library decides.
    bool closes_after() const { return framing_fault_; }

private:
    enum class Mode { none, length, chunked, refused };
    enum class Claim { held, deferred, refused };

    Claim claim(bool wait);
    ssize_t read_raw(char* ptr, size_t size);
    bool fill();
    ssize_t read_chunked(char* ptr, size_t size);
    bool flush();
    bool wait_writable();
    ssize_t fail();
    bool go_on();

    ConnectionManager& manager_;
    conn::Connection& c_;
    conn::milliseconds read_timeout_;
    size_t payload_max_;
    conn::Clock::time_point deadline_;
    bool body_started_ = false;
    Mode mode_ = Mode::none;
    uint64_t left_ = 0;
    conn::ChunkedReader chunked_;
    std::string plain_;  // decoded chunked body in plain form, not yet read by the library
    size_t plain_read_ = 0;
    bool over_limit_ = false;
    bool framing_fault_ = false;

    std::string head_;         // the request head as it arrived
    bool replayable_ = false;  // a GET or HEAD without a body: it can be served again
    bool deferred_ = false;
    bool bounded_ = false;  // a large answer: its buffer is held to the limits
    bool paused_ = false;   // gave its place back while it waits for the client
    bool broken_ = false;
    conn::Clock::time_point last_sent_;
};

namespace conn {

// The stream of the request the calling thread serves; null elsewhere.
extern thread_local ConnStream* t_stream;

} // namespace conn

} // namespace mirvel
