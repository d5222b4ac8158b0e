// The real server with large answers from many client addresses: only a few
// are produced at once over all clients, those that wait hold no thread and
// get their turn address by address, health and short answers never wait
// behind them, memory charged to large answers refuses a further one after
// its wait, and a connection closed for stalling leaves nothing queued in
// the kernel. Answers above 64 KiB take a place and are held against the
// memory with the socket's queue, which stays small, but only those above
// 1 MiB are held to the slots of their address.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "http/http_json.h"
#include "http/large_answers.h"
#include "server/connections.h"
#include "server/list_fixture.h"
#include "support/connection_limits.h"
#include "support/eventually.h"
#include "support/raw_http.h"
#include "support/test_server.h"

namespace mirvel {
namespace {

using namespace std::chrono_literals;
using test::ApiClient;
using test::RawAnswer;
using test::RawConnection;
using test::RawOptions;
using test::TestServer;
using test::TestServerOptions;

// Producers of /test/hold/<tag>~ answers: each notes that it started, then
// holds its place until its tag is let go.
struct Holds {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::string> started;
    std::set<std::string> let_go;
    bool all_go = false;

    void reset() {
        std::lock_guard<std::mutex> lock(mutex);
        started.clear();
        let_go.clear();
        all_go = false;
    }
    void go(const std::string& tag) {
        std::lock_guard<std::mutex> lock(mutex);
        let_go.insert(tag);
        cv.notify_all();
    }
    void go_all() {
        std::lock_guard<std::mutex> lock(mutex);
        all_go = true;
        cv.notify_all();
    }
    std::vector<std::string> order() {
        std::lock_guard<std::mutex> lock(mutex);
        return started;
    }
};
Holds g_holds;

constexpr size_t kPiece = 64 * 1024;
constexpr size_t kHuge = 64 * 1024 * 1024;

void add_routes(HttpServer&, httplib::Server& s) {
    s.Get(R"(/test/hold/(\w+)~)", [](const httplib::Request& req, httplib::Response& res) {
        const std::string tag = req.matches[1].str();
        res.set_chunked_content_provider(
            "text/plain", safe_chunked_provider([tag](size_t, httplib::DataSink& sink) -> bool {
                std::unique_lock<std::mutex> lock(g_holds.mutex);
                g_holds.started.push_back(tag);
                g_holds.cv.notify_all();
                // Bounded, so that a broken build cannot hang the run.
                g_holds.cv.wait_for(lock, 120s, [&] { return g_holds.all_go || g_holds.let_go.count(tag) > 0; });
                lock.unlock();
                sink.write(tag.data(), tag.size());
                sink.done();
                return true;
            }));
    });
    s.Get(R"(/test/fixed/(\d+)~)", [](const httplib::Request& req, httplib::Response& res) {
        res.set_content(std::string(std::stoull(req.matches[1].str()), 'y'), "text/plain");
    });
    s.Get(R"(/test/stream/(\d+)~)", [](const httplib::Request& req, httplib::Response& res) {
        const size_t total = std::stoull(req.matches[1].str());
        res.set_chunked_content_provider(
            "text/plain", safe_chunked_provider([total](size_t offset, httplib::DataSink& sink) -> bool {
                const size_t size = std::min(kPiece, total - offset);
                if (size == 0) {
                    sink.done();
                    return true;
                }
                const std::string piece(size, 'x');
                return sink.write(piece.data(), piece.size());
            }));
    });
}

TestServerOptions with_limits(std::function<void(ConnectionLimits&)> change) {
    return test::with_limits(std::move(change), [](HttpServer& server, httplib::Server& library) {
        g_holds.reset();
        add_routes(server, library);
    });
}

// Lets every held producer go when a test ends, whatever its outcome.
struct LetGoAtEnd {
    ~LetGoAtEnd() { g_holds.go_all(); }
};

std::string source(int n) { return "127.0.0." + std::to_string(n); }

RawConnection ask(int port, const std::string& path, int from, int receive_buffer = 0) {
    RawConnection c(port, "127.0.0.1", RawOptions{source(from), receive_buffer});
    c.send(test::raw_head("GET", path));
    return c;
}

bool started(const std::string& tag) {
    const std::vector<std::string> order = g_holds.order();
    return std::find(order.begin(), order.end(), tag) != order.end();
}

void expect_busy(const RawAnswer& answer) {
    EXPECT_EQ(answer.status, 503) << answer.body;
    EXPECT_EQ(answer.json(), nlohmann::json({{"code", "SERVER_BUSY"}, {"message", "服务器繁忙，请稍后重试"}}));
}

size_t thread_count() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Threads:", 0) == 0) return std::stoul(line.substr(8));
    }
    return 0;
}

TEST(AnswerPlaces, OnlyAFewAreProducedAtOnceAndTheRestWaitWithoutAThread) {
    TestServer ts(with_limits([](ConnectionLimits& l) {
        l.workers = 4;
        l.large_producing = 2;
        l.large_wait = 120s;
    }));
    LetGoAtEnd let_go;
    ApiClient admin = test::admin_client(ts);
    std::vector<RawConnection> clients;
    // Two producers take both places and hold them.
    for (int i = 0; i < 2; ++i) clients.push_back(ask(ts.port(), "/test/hold/p" + std::to_string(i) + "~", 2 + i));
    ASSERT_TRUE(test::eventually([] { return g_holds.order().size() == 2; }));
    const size_t before = thread_count();
    // Twenty more from ten addresses wait for a place.
    for (int i = 0; i < 20; ++i) {
        clients.push_back(ask(ts.port(), "/test/hold/w" + std::to_string(i) + "~", 10 + i % 10));
    }
    ASSERT_TRUE(test::eventually([&] { return ts.server().connections().large_answers().parked == 20; }));
    const LargeAnswerCounts counts = ts.server().connections().large_answers();
    EXPECT_EQ(counts.producing, 2u);
    EXPECT_EQ(counts.in_flight, 2u);
    EXPECT_EQ(counts.waiting, 0u);
    EXPECT_LT(thread_count(), before + 4) << "a waiting answer holds a thread";
    EXPECT_EQ(g_holds.order().size(), 2u);

    // The other workers serve everything else meanwhile; health has a
    // thread of its own.
    EXPECT_EQ(ApiClient(ts).get("/api/health").status, 200);
    EXPECT_EQ(admin.get("/api/users").status, 200);
    EXPECT_EQ(admin.get("/api/items?limit=3").status, 200);

    // Once let go, every one is served, never more than two at a time.
    g_holds.go_all();
    for (auto& c : clients) EXPECT_EQ(c.read_answer(60s).status, 200);
    EXPECT_EQ(g_holds.order().size(), 22u);
    EXPECT_TRUE(test::eventually([&] { return ts.server().connections().large_answers().in_flight == 0; }));
}

TEST(AnswerPlaces, HealthAnswersWhileEveryWorkerProduces) {
    TestServer ts(with_limits([](ConnectionLimits& l) {
        l.workers = 1;
        l.large_producing = 1;
    }));
    LetGoAtEnd let_go;
    RawConnection holder = ask(ts.port(), "/test/hold/only~", 2);
    ASSERT_TRUE(test::eventually([] { return started("only"); }));
    const RawAnswer health = test::raw_exchange(ts.port(), test::raw_head("GET", "/api/health"));
    EXPECT_EQ(health.status, 200);
    EXPECT_EQ(health.json().value("status", ""), "ok");
    g_holds.go("only");
    EXPECT_EQ(holder.read_answer(60s).status, 200);
}

TEST(AnswerPlaces, WaitingAnswersTakeTurnsByClientAddress) {
    TestServer ts(with_limits([](ConnectionLimits& l) {
        l.large_producing = 1;
        l.large_wait = 120s;
    }));
    LetGoAtEnd let_go;
    // Address 2 asks four times, then 3 and 4 once each, in that order.
    const std::vector<std::pair<std::string, int>> asks = {{"a1", 2}, {"a2", 2}, {"a3", 2}, {"a4", 2},
                                                           {"b1", 3}, {"c1", 4}};
    std::vector<RawConnection> clients;
    for (size_t i = 0; i < asks.size(); ++i) {
        clients.push_back(ask(ts.port(), "/test/hold/" + asks[i].first + "~", asks[i].second));
        if (i == 0) {
            ASSERT_TRUE(test::eventually([] { return started("a1"); }));
        } else {
            ASSERT_TRUE(test::eventually([&] { return ts.server().connections().large_answers().parked == i; }));
        }
    }
    // One at a time, each let go once it has started.
    for (size_t served = 0; served < asks.size(); ++served) {
        ASSERT_TRUE(test::eventually([&] { return g_holds.order().size() == served + 1; }));
        g_holds.go(g_holds.order().back());
    }
    for (auto& c : clients) EXPECT_EQ(c.read_answer(60s).status, 200);
    // The other addresses went before the third and fourth of the first.
    EXPECT_EQ(g_holds.order(), (std::vector<std::string>{"a1", "a2", "b1", "c1", "a3", "a4"}));
}

TEST(AnswerPlaces, ShortListsNeverWaitAndListsThatEndSmallGiveTheirPlaceBack) {
    TestServer ts(with_limits([](ConnectionLimits& l) {
        l.large_producing = 1;
        l.large_wait = 120s;
    }));
    LetGoAtEnd let_go;
    test::load_list_rows(ts.db(), 60);  // an unpaged list above the free read-ahead, below 1 MiB
    ApiClient admin = test::admin_client(ts);
    RawConnection holder = ask(ts.port(), "/test/hold/h~", 2);
    ASSERT_TRUE(test::eventually([] { return started("h"); }));

    const test::HttpResult page = admin.get("/api/items?limit=3");
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(ts.server().connections().large_answers().in_flight, 1u);

    std::string cookie;
    for (const auto& [name, value] : admin.cookies) cookie += name + "=" + value + "; ";
    RawConnection whole(ts.port());
    whole.send(test::raw_head("GET", "/api/items", {{"Cookie", cookie}}));
    ASSERT_TRUE(test::eventually([&] { return ts.server().connections().large_answers().parked == 1; }));
    g_holds.go("h");
    const RawAnswer answer = whole.read_answer(60s);
    EXPECT_EQ(answer.status, 200);
    EXPECT_GT(answer.body.size(), kFreeAnswerBytes);
    EXPECT_EQ(answer.header("Content-Length"), std::to_string(answer.body.size()));
    EXPECT_EQ(answer.header("Transfer-Encoding"), "");
    EXPECT_EQ(holder.read_answer(60s).status, 200);
    EXPECT_TRUE(test::eventually([&] { return ts.server().connections().large_answers().in_flight == 0; }));
}

TEST(AnswerPlaces, AnAnswerBeyondTheMemoryForAllIsRefusedAfterItsWait) {
    TestServer ts(with_limits([](ConnectionLimits& l) {
        l.answer_buffer_bytes = 1024 * 1024;
        l.large_charge_bytes = 2 * 1024 * 1024;
        l.answer_buffers_total = 3 * 1024 * 1024;  // one answer's charge and buffer
        l.large_wait = 1s;
    }));
    RawConnection holder = ask(ts.port(), "/test/stream/" + std::to_string(kHuge) + "~", 2, 4096);
    ASSERT_TRUE(test::eventually([&] { return ts.server().connections().large_answers().in_flight == 1; }));
    EXPECT_EQ(ts.server().connections().large_answers().charged, 2u * 1024 * 1024);
    // Another address has slots and places, but no memory is left.
    RawConnection other = ask(ts.port(), "/test/stream/" + std::to_string(4 * kPiece) + "~", 3);
    expect_busy(other.read_answer(60s));
    EXPECT_EQ(ts.server().connections().large_answers().in_flight, 1u);

    holder.close();
    ASSERT_TRUE(test::eventually([&] { return ts.server().connections().large_answers().in_flight == 0; }));
    RawConnection after = ask(ts.port(), "/test/stream/" + std::to_string(4 * kPiece) + "~", 3);
    const RawAnswer answer = after.read_answer(60s);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body.size(), 4 * kPiece);
}

// The send queues of the sockets of the server's port other than the
// listener, from the kernel's table (IPv4 and IPv6).
std::vector<size_t> server_side_queues(int port) {
    std::vector<size_t> queues;
    for (const char* table : {"/proc/self/net/tcp", "/proc/self/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);  // the heading
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queue;
            fields >> slot >> local >> remote >> state >> queue;
            const size_t colon = local.rfind(':');
            if (colon == std::string::npos) continue;
            if (std::stoi(local.substr(colon + 1), nullptr, 16) == port && state != "0A") {
                queues.push_back(std::stoul(queue.substr(0, queue.find(':')), nullptr, 16));
            }
        }
    }
    return queues;
}

int server_side_sockets(int port) { return static_cast<int>(server_side_queues(port).size()); }

TEST(AnswerPlaces, AConnectionClosedForStallingLeavesNothingQueued) {
    TestServer ts(with_limits([](ConnectionLimits& l) { l.send_stall = 1s; }));
    RawConnection stalled = ask(ts.port(), "/test/stream/" + std::to_string(kHuge) + "~", 2, 4096);
    ASSERT_TRUE(test::eventually([&] { return ts.server().connections().large_answers().in_flight == 1; }));
    // Closed by the server, without the client having read a byte.
    ASSERT_TRUE(test::eventually([&] { return ts.server().connections().large_answers().in_flight == 0; }));
    // Closed with its unsent bytes dropped: the server's side is gone at
    // once rather than left in the kernel trying to send them.
    EXPECT_TRUE(test::eventually([&] { return server_side_sockets(ts.port()) == 0; }))
        << server_side_sockets(ts.port()) << " left";
    EXPECT_TRUE(stalled.wait_closed(60s));
}

TEST(AnswerPlaces, AnswersAboveSixtyFourKiBTakeAPlaceButNoSlotOfTheirAddress) {
    TestServer ts(with_limits([](ConnectionLimits& l) {
        l.large_producing = 2;
        l.large_per_address = 1;
        l.large_wait = 120s;
    }));
    LetGoAtEnd let_go;
    // Address 2's only slot and both places are taken.
    RawConnection a = ask(ts.port(), "/test/hold/a~", 2);
    RawConnection b = ask(ts.port(), "/test/hold/b~", 3);
    ASSERT_TRUE(test::eventually([] { return started("a") && started("b"); }));

    // A short answer never waits; one above 64 KiB waits for a place.
    EXPECT_EQ(ask(ts.port(), "/test/fixed/60000~", 2).read_answer(60s).status, 200);
    RawConnection medium = ask(ts.port(), "/test/fixed/200000~", 2);
    ASSERT_TRUE(test::eventually([&] { return ts.server().connections().large_answers().parked == 1; }));

    // The place b gives back goes to it, though its address's slot is
    // still taken.
    g_holds.go("b");
    const RawAnswer answer = medium.read_answer(60s);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body.size(), 200000u);
    EXPECT_FALSE(a.wait_closed(1ms));
}

TEST(AnswerPlaces, AnAnswerAboveSixtyFourKiBIsHeldWithItsQueueUntilItsClientHasIt) {
    TestServer ts(with_limits([](ConnectionLimits& l) {
        l.answer_buffers_total = 5 * 512 * 1024;  // one such answer, and less than the headroom of another
        l.large_wait = 1s;
    }));
    constexpr size_t kAnswer = 900000;
    const std::string path = "/test/fixed/" + std::to_string(kAnswer) + "~";
    RawConnection unread = ask(ts.port(), path, 2, 4096);
    // What the socket holds for a client that reads nothing stays small;
    // the rest waits in the server's buffer, held against the memory.
    ASSERT_TRUE(test::eventually([&] { return ts.server().connections().large_answers().held >= kAnswer - 16384; }))
        << ts.server().connections().large_answers().held;
    for (const size_t queued : server_side_queues(ts.port())) EXPECT_LE(queued, 256u * 1024);

    // No memory is left for another address's answer of that size.
    expect_busy(ask(ts.port(), path, 3).read_answer(60s));

    unread.close();
    ASSERT_TRUE(test::eventually([&] { return ts.server().connections().large_answers().held == 0; }));
    const RawAnswer answer = ask(ts.port(), path, 3).read_answer(60s);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body.size(), kAnswer);
}

} // namespace
} // namespace mirvel
