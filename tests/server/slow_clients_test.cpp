// The real server under clients that hold connections without finishing
// their requests, send bodies without a length, or storm the sign-in: other
// clients are still served, and every request head and body has its limit.
// No check times the server: the others are served while the slow ones are
// still held open, and the storm check compares orders of completion.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "server/connections.h"
#include "support/connection_limits.h"
#include "support/eventually.h"
#include "support/raw_http.h"
#include "support/test_server.h"

namespace mirvel {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::ApiClient;
using test::RawAnswer;
using test::RawConnection;
using test::TestServer;
using test::with_limits;

// Connections that send one header line every `every` and never finish.
class Tricklers {
public:
    Tricklers(int port, int count, std::chrono::milliseconds every) : conns_(opened(port, count)) {
        trickler_ = std::make_unique<test::Trickler>(
            conns_, every, [](int line) { return "X-Trickle-" + std::to_string(line) + ": x\r\n"; });
    }
    std::vector<RawConnection>& connections() { return conns_; }

private:
    static std::vector<RawConnection> opened(int port, int count) {
        std::vector<RawConnection> conns;
        for (int i = 0; i < count; ++i) {
            conns.emplace_back(port);
            conns.back().send("GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\n");
        }
        return conns;
    }

    std::vector<RawConnection> conns_;
    std::unique_ptr<test::Trickler> trickler_;  // stops before the connections close
};

std::string cookie_header(const ApiClient& client) {
    std::string cookie;
    for (const auto& [name, value] : client.cookies) cookie += name + "=" + value + "; ";
    return cookie;
}

// True while the server keeps the connection open (it has not closed it).
bool still_open(RawConnection& c) { return !c.wait_closed(1ms); }

TEST(SlowClients, IdleAndTricklingConnectionsLeaveRoomForOthers) {
    // The slow ones are held for longer than the test runs: a server that
    // served others only once they were gone would never answer.
    TestServer ts(with_limits([](ConnectionLimits& l) { l.head_timeout = 10min; }));
    std::vector<RawConnection> idle;
    for (int i = 0; i < 200; ++i) idle.emplace_back(ts.port());
    Tricklers trickling(ts.port(), 16, 1s);
    for (const auto& c : idle) ASSERT_TRUE(c.connected());

    EXPECT_EQ(ApiClient(ts).get("/api/health").status, 200);
    ApiClient admin = test::admin_client(ts);
    const test::HttpResult users = admin.get("/api/users");
    EXPECT_EQ(users.status, 200) << users.body;
    size_t open = 0;
    for (auto& c : idle) open += still_open(c) ? 1 : 0;
    EXPECT_EQ(open, idle.size()) << "idle connections were dropped to make room";
}

TEST(SlowClients, HeadMustArriveWithinItsDeadline) {
    // Long enough for a whole head sent at once on a loaded machine; the
    // trickler outlasts it by far.
    TestServer ts(with_limits([](ConnectionLimits& l) { l.head_timeout = 3s; }));
    RawConnection silent(ts.port());
    Tricklers trickling(ts.port(), 1, 200ms);

    // A connection that never sent a byte is closed without a word; one with
    // half a head learns why it is closed.
    EXPECT_TRUE(silent.wait_closed(10s));
    EXPECT_EQ(silent.received(), "");
    RawConnection& slow = trickling.connections().front();
    const RawAnswer answer = slow.read_answer(10s);
    EXPECT_EQ(answer.status, 408);
    EXPECT_EQ(answer.json(), json({{"code", "REQUEST_TIMEOUT"}, {"message", "请求头未在时限内发送完整"}}));
    EXPECT_TRUE(slow.wait_closed(10s));

    // The same head sent at once is served.
    EXPECT_EQ(test::raw_exchange(ts.port(), test::raw_head("GET", "/api/health")).status, 200);
}

TEST(SlowClients, OversizedHeadIsRefused) {
    TestServer ts(with_limits([](ConnectionLimits& l) { l.max_head_bytes = 8 * 1024; }));
    std::string head = "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    while (head.size() < 9 * 1024) head += "X-Filler: " + std::string(100, 'x') + "\r\n";
    const RawAnswer answer = test::raw_exchange(ts.port(), head + "\r\n");
    EXPECT_EQ(answer.status, 431);
    EXPECT_EQ(answer.json().value("code", ""), "HEADER_TOO_LARGE");
}

TEST(SlowClients, AddressCapMakesTheOldestWaitingConnectionGiveWay) {
    TestServer ts(with_limits([](ConnectionLimits& l) { l.max_per_address = 4; }));
    std::vector<RawConnection> idle;
    for (int i = 0; i < 4; ++i) idle.emplace_back(ts.port());
    // Let the server adopt all four before the fifth arrives.
    ASSERT_TRUE(test::eventually([&] { return ApiClient(ts).get("/api/health").status == 200; }));

    EXPECT_EQ(test::raw_exchange(ts.port(), test::raw_head("GET", "/api/health")).status, 200);
    EXPECT_TRUE(idle.front().wait_closed(10s)) << "the oldest idle connection gave way";
}

TEST(SlowClients, SignInStormLeavesOtherRequestsTheirWorkers) {
    // A narrow lane makes the storm queue; the number of requests stays small.
    TestServer ts(with_limits([](ConnectionLimits& l) { l.lane_workers = 2; }));
    ApiClient admin = test::admin_client(ts);
    test::add_user(ts, "storm", "viewer", "storm-password-1");

    constexpr int kSignIns = 12;
    std::atomic<int> done{0};
    std::vector<std::thread> storm;
    for (int i = 0; i < kSignIns; ++i) {
        storm.emplace_back([&] {
            ApiClient client(ts);
            // The last of the queue waits for all the others' slow checks.
            client.read_timeout = std::chrono::minutes(10);
            EXPECT_EQ(test::sign_in(client, "storm", "storm-password-1").status, 200);
            ++done;
        });
    }
    ASSERT_TRUE(test::eventually([&] { return done.load() >= 1; }));
    const test::HttpResult users = admin.get("/api/users");
    const int done_when_answered = done.load();
    for (auto& t : storm) t.join();
    EXPECT_EQ(users.status, 200);
    EXPECT_LT(done_when_answered, kSignIns / 2) << "a plain request waited behind the sign-ins";
}

// A body sent without Content-Length is held to the API's 1 MiB while it is
// read; a request with neither a length nor chunked framing has no body.
struct ChunkedCase {
    const char* name;
    size_t content_bytes;
    int status;
    const char* code;
};

void PrintTo(const ChunkedCase& c, std::ostream* os) { *os << c.name; }

class ChunkedBodies : public ::testing::TestWithParam<ChunkedCase> {};

TEST_P(ChunkedBodies, HeldToTheLimit) {
    const ChunkedCase& c = GetParam();
    TestServer ts;
    ApiClient admin = test::admin_client(ts);
    // {"company":{"name":"xxx…"}} of exactly the size asked for.
    const std::string frame_open = R"({"company":{"name":")";
    const std::string frame_close = R"("}})";
    const std::string content =
        frame_open + std::string(c.content_bytes - frame_open.size() - frame_close.size(), 'x') + frame_close;
    ASSERT_EQ(content.size(), c.content_bytes);

    const std::string cookie = cookie_header(admin);
    RawConnection conn(ts.port());
    conn.send(test::raw_head("PUT", "/api/settings",
                             {{"Cookie", cookie},
                              {"X-CSRF-Token", admin.csrf},
                              {"Content-Type", "application/json"},
                              {"Transfer-Encoding", "chunked"}}));
    // The server may stop reading at the limit; the rest is sent regardless.
    std::thread sender([&conn, body = test::chunked(content)] { conn.send(body); });
    const RawAnswer answer = conn.read_answer(30s);
    sender.join();
    EXPECT_EQ(answer.status, c.status) << answer.body;
    EXPECT_EQ(answer.json().value("code", ""), c.code);
    EXPECT_EQ(admin.get("/api/settings").json()["company"]["name"], "") << "nothing was stored";
}

INSTANTIATE_TEST_SUITE_P(
    SlowClients, ChunkedBodies,
    ::testing::Values(ChunkedCase{"AtTheLimit", 1024 * 1024, 400, "INVALID_INPUT"},  // read whole; name too long
                      ChunkedCase{"OneByteOver", 1024 * 1024 + 1, 413, "PAYLOAD_TOO_LARGE"},
                      ChunkedCase{"ThreeMiB", 3 * 1024 * 1024, 413, "PAYLOAD_TOO_LARGE"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SlowClients, ChunkedBodyUnderTheLimitIsRead) {
    TestServer ts;
    ApiClient admin = test::admin_client(ts);
    const std::string cookie = cookie_header(admin);
    const RawAnswer answer = test::raw_exchange(
        ts.port(), test::raw_head("PUT", "/api/settings",
                                  {{"Cookie", cookie},
                                   {"X-CSRF-Token", admin.csrf},
                                   {"Content-Type", "application/json"},
                                   {"Transfer-Encoding", "chunked"}}) +
                       test::chunked(R"({"company":{"name":"青柚商行"}})", 5));
    EXPECT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(answer.json()["company"]["name"], "青柚商行");
}

TEST(SlowClients, RequestWithoutLengthHasNoBody) {
    TestServer ts;
    ApiClient admin = test::admin_client(ts);
    const std::string cookie = cookie_header(admin);
    // A server that waited for a body would give up on it and refuse the
    // request instead.
    const RawAnswer answer = test::raw_exchange(
        ts.port(), test::raw_head("PUT", "/api/settings", {{"Cookie", cookie}, {"X-CSRF-Token", admin.csrf}}));
    EXPECT_EQ(answer.status, 200) << answer.body;
}

} // namespace
} // namespace mirvel
