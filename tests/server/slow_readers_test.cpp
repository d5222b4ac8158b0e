// The real server under clients that ask for answers and never read them:
// no worker waits on such a client, a large answer's producer pauses once
// its buffer is full, each client address has a few slots for large answers
// (a further one waits for its turn, then is refused before its first byte),
// a client that takes its answer slowly but steadily gets it whole, and one
// that takes nothing for the stall time loses its connection. The checks
// are liveness checks with generous bounds.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "http/http_json.h"
#include "server/connections.h"
#include "server/list_fixture.h"
#include "support/connection_limits.h"
#include "support/db_query.h"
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
using Clock = std::chrono::steady_clock;

constexpr size_t kPiece = 64 * 1024;
constexpr size_t kHuge = 64 * 1024 * 1024;  // never produced whole: its client does not read

// Bytes each test stream has produced, by the number in its path.
std::array<std::atomic<size_t>, 16> g_produced;

// /test/stream/<n>/<bytes>~: a chunked answer produced in 64 KiB pieces;
// /test/fixed/<bytes>~: an answer of known length.
void add_routes(HttpServer&, httplib::Server& s) {
    s.Get(R"(/test/stream/(\d+)/(\d+)~)", [](const httplib::Request& req, httplib::Response& res) {
        const size_t n = std::stoul(req.matches[1].str());
        const size_t total = std::stoull(req.matches[2].str());
        g_produced[n] = 0;
        res.set_chunked_content_provider(
            "text/plain", safe_chunked_provider([n, total](size_t offset, httplib::DataSink& sink) -> bool {
                const size_t size = std::min(kPiece, total - offset);
                if (size == 0) {
                    sink.done();
                    return true;
                }
                const std::string piece(size, 'x');
                if (!sink.write(piece.data(), piece.size())) return false;
                g_produced[n] += size;
                return true;
            }));
    });
    const auto fixed = [](const httplib::Request& req, httplib::Response& res) {
        res.set_content(std::string(std::stoull(req.matches[1].str()), 'y'), "text/plain");
    };
    s.Get(R"(/test/fixed/(\d+)~)", fixed);
    s.Post(R"(/test/fixed/(\d+)~)", fixed);
}

TestServerOptions with_limits(std::function<void(ConnectionLimits&)> change) {
    return test::with_limits(std::move(change), [](HttpServer& server, httplib::Server& library) {
        for (auto& produced : g_produced) produced = 0;
        add_routes(server, library);
    });
}

std::string stream_path(int n, size_t bytes) {
    return "/test/stream/" + std::to_string(n) + "/" + std::to_string(bytes) + "~";
}

// A client that asks and then reads nothing, with a small receive window.
RawConnection unread(int port, const std::string& path, const std::string& source = {}) {
    RawConnection c(port, "127.0.0.1", RawOptions{source, 4096});
    c.send(test::raw_head("GET", path));
    return c;
}

template <class Fn>
bool finishes_within(std::chrono::seconds bound, Fn fn) {
    const auto start = Clock::now();
    fn();
    return Clock::now() - start < bound;
}

void expect_busy(const RawAnswer& answer) {
    EXPECT_EQ(answer.status, 503) << answer.body;
    EXPECT_EQ(answer.json(), nlohmann::json({{"code", "SERVER_BUSY"}, {"message", "服务器繁忙，请稍后重试"}}));
    EXPECT_EQ(answer.header("Content-Type"), "application/json; charset=utf-8");
}

TEST(SlowReaders, UnreadAnswersHoldNoWorker) {
    TestServer ts(with_limits([](ConnectionLimits& l) {
        l.workers = 2;
        l.large_per_address = 16;
    }));
    ApiClient admin = test::admin_client(ts);
    std::vector<RawConnection> clients;
    // Large answers, each far more than any buffer, and small ones whole.
    for (int i = 0; i < 6; ++i) clients.push_back(unread(ts.port(), stream_path(i, kHuge)));
    for (int i = 0; i < 6; ++i) clients.push_back(unread(ts.port(), "/test/fixed/900000~"));
    ASSERT_TRUE(test::eventually([] {
        for (int i = 0; i < 6; ++i) {
            if (g_produced[i] == 0) return false;
        }
        return true;
    }));

    test::HttpResult health, users;
    EXPECT_TRUE(finishes_within(10s, [&] { health = ApiClient(ts).get("/api/health"); }));
    EXPECT_EQ(health.status, 200);
    EXPECT_TRUE(finishes_within(10s, [&] { users = admin.get("/api/users"); }));
    EXPECT_EQ(users.status, 200) << users.body;
    // Each producer paused once its buffer and the socket's were full.
    for (int i = 0; i < 6; ++i) EXPECT_LT(g_produced[i].load(), 16u * 1024 * 1024) << "stream " << i;
}

TEST(SlowReaders, LargeAnswersBeyondTheAddressSlotsAreRefusedAfterTheirWait) {
    TestServer ts(with_limits([](ConnectionLimits& l) {
        l.large_answer_bytes = kPiece;
        l.large_per_address = 2;
        l.large_wait = 1s;
    }));
    test::load_list_rows(ts.db(), 100);  // an item list of more than 64 KiB
    ApiClient admin = test::admin_client(ts);
    // A list that turns out short gives its slot back.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(admin.get("/api/items?limit=3").status, 200);
    std::vector<RawConnection> holders;
    for (int i = 0; i < 2; ++i) holders.push_back(unread(ts.port(), stream_path(i, kHuge)));
    ASSERT_TRUE(test::eventually([] { return g_produced[0] > 0 && g_produced[1] > 0; }));

    // Of unknown length, of known length, and a list that finds out while
    // it reads: each waits for its turn, then is refused before any byte.
    expect_busy(test::raw_exchange(ts.port(), test::raw_head("GET", stream_path(2, 4 * kPiece))));
    expect_busy(test::raw_exchange(ts.port(), test::raw_head("GET", "/test/fixed/200000~")));
    test::expect_envelope(admin.get("/api/items"), 503, "SERVER_BUSY", "服务器繁忙，请稍后重试");
    // A request that cannot be served again waits on its thread instead.
    expect_busy(test::raw_exchange(ts.port(),
                                   test::raw_head("POST", "/test/fixed/200000~", {{"Content-Length", "0"}})));
    // A small answer takes no slot (a list, which may be long, waits for
    // one); another address has slots of its own.
    EXPECT_EQ(ApiClient(ts).get("/api/health").status, 200);
    EXPECT_EQ(admin.get("/api/users").status, 200);
    RawConnection other(ts.port(), "127.0.0.1", RawOptions{"127.0.0.2", 0});
    ASSERT_TRUE(other.connected());
    other.send(test::raw_head("GET", stream_path(3, 4 * kPiece)));
    const RawAnswer answer = other.read_answer(30s);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body.size(), 4 * kPiece);
}

TEST(SlowReaders, AWaitingAnswerGoesOnWhenASlotFrees) {
    TestServer ts(with_limits([](ConnectionLimits& l) {
        l.large_answer_bytes = kPiece;
        l.large_per_address = 1;
        l.large_wait = 60s;
    }));
    RawConnection holder = unread(ts.port(), stream_path(0, kHuge));
    ASSERT_TRUE(test::eventually([] { return g_produced[0] > 0; }));
    RawConnection waiting(ts.port());
    waiting.send(test::raw_head("GET", stream_path(1, 4 * kPiece)));
    EXPECT_EQ(waiting.read_answer(500ms).status, 0) << "answered while the only slot was taken";
    EXPECT_EQ(g_produced[1].load(), 0u);

    holder.close();
    const RawAnswer answer = waiting.read_answer(30s);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body.size(), 4 * kPiece);
}

// Threads of this process, which runs the server.
size_t thread_count() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Threads:", 0) == 0) return std::stoul(line.substr(8));
    }
    return 0;
}

TEST(SlowReaders, RequestsWaitingForASlotHoldNoThread) {
    TestServer ts(with_limits([](ConnectionLimits& l) {
        l.workers = 2;
        l.large_answer_bytes = kPiece;
        l.large_per_address = 1;
        l.large_wait = 60s;
    }));
    ApiClient admin = test::admin_client(ts);
    RawConnection holder = unread(ts.port(), stream_path(0, kHuge));
    ASSERT_TRUE(test::eventually([] { return g_produced[0] > 0; }));
    const size_t before = thread_count();

    constexpr int kWaiting = 40;
    std::vector<RawConnection> waiting;
    for (int i = 0; i < kWaiting; ++i) {
        waiting.emplace_back(ts.port());
        ASSERT_TRUE(waiting.back().send(test::raw_head("GET", stream_path(1, 4 * kPiece))));
    }
    // Two workers serve everything else meanwhile.
    EXPECT_EQ(ApiClient(ts).get("/api/health").status, 200);
    EXPECT_EQ(admin.get("/api/users").status, 200);
    EXPECT_LT(thread_count(), before + 8) << "a waiting request holds a thread";
    EXPECT_EQ(g_produced[1].load(), 0u);

    // Once the slot is free they are served, one after another.
    holder.close();
    for (auto& w : waiting) {
        const RawAnswer answer = w.read_answer(30s);
        EXPECT_EQ(answer.status, 200);
        EXPECT_EQ(answer.body.size(), 4 * kPiece);
    }
}

TEST(SlowReaders, AnExportThatWaitsIsAuditedOnceWhenServed) {
    TestServer ts(with_limits([](ConnectionLimits& l) {
        l.large_per_address = 1;
        l.large_wait = 60s;
    }));
    ApiClient admin = test::admin_client(ts);
    std::string cookie;
    for (const auto& [name, value] : admin.cookies) cookie += name + "=" + value + "; ";
    RawConnection holder = unread(ts.port(), stream_path(0, kHuge));
    ASSERT_TRUE(test::eventually([] { return g_produced[0] > 0; }));
    RawConnection waiting(ts.port());
    waiting.send(test::raw_head("GET", "/api/items/export?format=csv", {{"Cookie", cookie}}));
    EXPECT_EQ(waiting.read_answer(500ms).status, 0) << "answered while the only slot was taken";

    holder.close();
    const RawAnswer answer = waiting.read_answer(30s);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.header("Content-Type"), "text/csv; charset=utf-8");
    EXPECT_EQ(test::query_i64(ts.db(), "SELECT COUNT(*) FROM audit_log WHERE action = 'export';"), 1);
}

TEST(SlowReaders, AClientThatTakesNothingLosesItsConnectionAndSlot) {
    TestServer ts(with_limits([](ConnectionLimits& l) {
        l.large_answer_bytes = kPiece;
        l.large_per_address = 1;
        l.large_wait = 60s;
        l.send_stall = 1s;
    }));
    RawConnection stalled = unread(ts.port(), stream_path(0, kHuge));
    ASSERT_TRUE(test::eventually([] { return g_produced[0] > 0; }));
    // The next large answer gets the slot once the stalled one is closed.
    const RawAnswer next = test::raw_exchange(ts.port(), test::raw_head("GET", stream_path(1, 4 * kPiece)));
    EXPECT_EQ(next.status, 200);
    EXPECT_EQ(next.body.size(), 4 * kPiece);
    // What the stalled client finds is a broken transfer, not a whole one.
    const RawAnswer rest = stalled.read_answer(30s);
    EXPECT_EQ(rest.status, 0);
    EXPECT_TRUE(stalled.wait_closed(10s));
    EXPECT_LT(g_produced[0].load(), 16u * 1024 * 1024);
}

// A client is judged by its progress, not by whether one write of the
// server's went through: the stall time is far longer than the steady
// reader's pause, and far shorter than the time it takes its answer.
TEST(SlowReaders, AReaderThatTakesALittleAtATimeGetsItsAnswerWhole) {
    TestServer ts(with_limits([](ConnectionLimits& l) { l.send_stall = 3s; }));
    // More than the socket takes at once, so both the server's buffer and
    // the socket's queue hold part of it while it is read.
    constexpr size_t kAnswer = 512 * 1024;
    const std::string path = "/test/fixed/" + std::to_string(kAnswer) + "~";
    RawConnection taking_nothing(ts.port(), "127.0.0.1", RawOptions{"127.0.0.2", 4096});
    RawConnection steady(ts.port(), "127.0.0.1", RawOptions{"127.0.0.3", 4096});
    ASSERT_TRUE(taking_nothing.send(test::raw_head("GET", path)));
    ASSERT_TRUE(steady.send(test::raw_head("GET", path, {{"Connection", "close"}})));

    // 4 KiB every 100 ms, until the server closes after the last byte.
    while (steady.take(4096, 30s) > 0) std::this_thread::sleep_for(100ms);
    const RawAnswer answer = steady.read_answer(1s);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body.size(), kAnswer);
    EXPECT_TRUE(taking_nothing.wait_ended_unread(30s)) << "a client that took nothing kept its connection";
}

} // namespace
} // namespace mirvel
