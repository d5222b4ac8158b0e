// The real server under clients whose request bodies trickle: a body is
// read by the connection layer before any worker sees the request, a few
// per client address at once with the rest waiting unread, so the others
// are served while hundreds of bodies are still coming; a body that stops,
// or comes too slowly on average, or past its time, is answered 408 and its
// connection closed. No check times the server: the others are answered
// while the slow ones are still open, and the slow ones wait for their
// answer as long as it takes.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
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
using test::RawOptions;
using test::TestServer;
using test::with_limits;

// Every body rule longer than any test runs.
void patient(ConnectionLimits& l) {
    l.body_timeout = 30min;
    l.body_idle = 30min;
    l.body_rate_after = 30min;
}

std::string health_post(size_t length) {
    return test::raw_head("POST", "/api/health",
                          {{"Content-Type", "application/json"}, {"Content-Length", std::to_string(length)}});
}

// Waits for `pred` up to a minute: hundreds of connections on a loaded
// machine take a while to be read.
template <class Pred>
bool within_a_minute(Pred pred) {
    for (int i = 0; i < 6; ++i) {
        if (test::eventually(pred)) return true;
    }
    return false;
}

TEST(RequestBodies, TricklingBodiesLeaveEveryWorkerFree) {
    TestServer ts(with_limits(patient));
    ApiClient admin = test::admin_client(ts);
    // 200 from one address, 8 from each of 50 others, each sending one byte
    // of its 100,000 a second.
    std::vector<RawConnection> slow;
    for (int i = 0; i < 200; ++i) slow.emplace_back(ts.port(), "127.0.0.1", RawOptions{"127.0.0.2", 0});
    for (int a = 0; a < 50; ++a) {
        for (int i = 0; i < 8; ++i) {
            slow.emplace_back(ts.port(), "127.0.0.1", RawOptions{"127.0.0." + std::to_string(10 + a), 0});
        }
    }
    for (auto& c : slow) ASSERT_TRUE(c.send(health_post(100000)));
    test::Trickler trickle(slow, 1s, [](int) { return std::string("x"); });
    // Eight of each address are read; the rest of the first wait unread.
    ASSERT_TRUE(within_a_minute([&] {
        const LargeAnswerCounts counts = ts.server().connections().large_answers();
        return counts.bodies_read == 51 * 8 && counts.bodies_waiting == 192;
    })) << ts.server().connections().large_answers().bodies_read << " read, "
        << ts.server().connections().large_answers().bodies_waiting << " waiting";

    const test::HttpResult items = admin.get("/api/items?limit=10");
    EXPECT_EQ(items.status, 200) << items.body;
    ApiClient other(ts);
    other.source = "127.0.0.3";
    EXPECT_EQ(test::sign_in(other, "admin", test::kTestAdminPassword).status, 200);

    for (size_t i = 0; i < slow.size(); ++i) {
        EXPECT_FALSE(slow[i].wait_closed(1ms)) << "slow body " << i << " was closed";
        EXPECT_EQ(slow[i].received(), "") << "slow body " << i << " was answered";
    }
}

TEST(RequestBodies, BodiesWaitUnreadWhileTheMemoryForClientsIsFull) {
    // Room for two bodies of 100,000 bytes.
    TestServer ts(with_limits([](ConnectionLimits& l) {
        patient(l);
        l.answer_buffers_total = 250000;
    }));
    std::vector<RawConnection> bodies;
    for (int i = 0; i < 3; ++i) {
        bodies.emplace_back(ts.port(), "127.0.0.1", RawOptions{"127.0.0." + std::to_string(2 + i), 0});
        ASSERT_TRUE(bodies.back().send(health_post(100000)));
        ASSERT_TRUE(within_a_minute([&] {
            const LargeAnswerCounts counts = ts.server().connections().large_answers();
            return counts.bodies_read + counts.bodies_waiting == static_cast<size_t>(i + 1);
        }));
    }
    LargeAnswerCounts counts = ts.server().connections().large_answers();
    EXPECT_EQ(counts.bodies_read, 2u);
    EXPECT_EQ(counts.bodies_waiting, 1u);
    EXPECT_GE(counts.held, 200000u);

    // The first body ends: its request is answered and its memory freed,
    // and the waiting one is read.
    ASSERT_TRUE(bodies[0].send(std::string(100000, ' ')));
    EXPECT_NE(bodies[0].read_answer(60s).status, 0);
    EXPECT_TRUE(within_a_minute([&] {
        const LargeAnswerCounts now = ts.server().connections().large_answers();
        return now.bodies_read == 2 && now.bodies_waiting == 0;
    }));
}

// A body that breaks a time rule; the rules it does not test are patient.
struct LateCase {
    const char* name;
    std::function<void(ConnectionLimits&)> limits;
    std::chrono::milliseconds every;  // one byte of body each time; 0: none at all
};

void PrintTo(const LateCase& c, std::ostream* os) { *os << c.name; }

class LateBodies : public ::testing::TestWithParam<LateCase> {};

TEST_P(LateBodies, AreAnsweredRequestTimeoutAndClosed) {
    const LateCase& c = GetParam();
    TestServer ts(with_limits([&c](ConnectionLimits& l) {
        patient(l);
        c.limits(l);
    }));
    std::vector<RawConnection> late;
    late.emplace_back(ts.port());
    ASSERT_TRUE(late.front().send(health_post(100000)));
    std::unique_ptr<test::Trickler> trickle;
    if (c.every.count() > 0) trickle = std::make_unique<test::Trickler>(late, c.every, [](int) { return "x"; });

    const RawAnswer answer = late.front().read_answer(120s);
    EXPECT_EQ(answer.status, 408) << answer.body;
    EXPECT_EQ(answer.json(), json({{"code", "REQUEST_TIMEOUT"}, {"message", "请求体未在时限内发送完整"}}));
    EXPECT_EQ(answer.header("Connection"), "close");
    EXPECT_TRUE(late.front().wait_closed(30s));
    trickle.reset();
    // A body that comes at once is read and served (no such user).
    EXPECT_EQ(test::raw_exchange(ts.port(), test::raw_head("POST", "/api/login",
                                                           {{"Content-Type", "application/json"},
                                                            {"Content-Length", "2"}}) +
                                                "{}")
                  .status,
              401);
}

INSTANTIATE_TEST_SUITE_P(
    RequestBodies, LateBodies,
    ::testing::Values(LateCase{"NoByteForTheIdleTime", [](ConnectionLimits& l) { l.body_idle = 1s; }, 0ms},
                      LateCase{"TooSlowOnAverage", [](ConnectionLimits& l) { l.body_rate_after = 1s; }, 100ms},
                      LateCase{"PastTheBodyTime", [](ConnectionLimits& l) { l.body_timeout = 1s; }, 100ms}),
    [](const auto& info) { return std::string(info.param.name); });

// What the connection layer's reading of bodies keeps as the library read
// them: the 100 Continue a client waits for, and a connection that carries
// on after a request whose body no handler read.
TEST(RequestBodies, AClientThatAsksToContinueHearsItOnce) {
    TestServer ts;
    RawConnection c(ts.port());
    ASSERT_TRUE(c.send(test::raw_head("POST", "/api/login",
                                      {{"Content-Type", "application/json"},
                                       {"Content-Length", "2"},
                                       {"Expect", "100-continue"}})));
    const RawAnswer interim = c.read_answer(30s);
    EXPECT_EQ(interim.status, 100);
    ASSERT_TRUE(c.send("{}"));
    const RawAnswer answer = c.read_answer(30s);
    EXPECT_EQ(answer.status, 401) << answer.body;  // no such user
    ASSERT_TRUE(c.send(test::raw_head("GET", "/api/health")));
    EXPECT_EQ(c.read_answer(30s).status, 200) << "a second 100 Continue, or none";
}

TEST(RequestBodies, AConnectionCarriesOnAfterABodyNoHandlerRead) {
    TestServer ts;
    RawConnection c(ts.port());
    // Refused by the gate (no session) before its body is looked at.
    ASSERT_TRUE(c.send(test::raw_head("POST", "/api/documents", {{"Content-Length", "5"}}) + "hello" +
                       test::raw_head("GET", "/api/health")));
    const RawAnswer refused = c.read_answer(30s);
    EXPECT_EQ(refused.status, 401);
    EXPECT_EQ(refused.header("Connection"), "");
    const RawAnswer next = c.read_answer(30s);
    EXPECT_EQ(next.status, 200);
    EXPECT_EQ(next.json().value("status", ""), "ok");
}

} // namespace
} // namespace mirvel
