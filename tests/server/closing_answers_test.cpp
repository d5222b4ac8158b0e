// Every answer after which the server closes the connection says so: on the
// real socket each case gets its status and code, "Connection: close" and
// no Keep-Alive, and then the close.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "http/http_json.h"
#include "server/connections.h"
#include "support/connection_limits.h"
#include "support/eventually.h"
#include "support/raw_http.h"
#include "support/test_server.h"

namespace mirvel {
namespace {

using namespace std::chrono_literals;
using test::RawAnswer;
using test::RawConnection;
using test::RawOptions;
using test::TestServer;

// An answer that never ends, produced 64 KiB at a time.
void add_endless_route(httplib::Server& s) {
    s.Get(R"(/test/endless~)", [](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider(
            "text/plain", safe_chunked_provider([](size_t, httplib::DataSink& sink) -> bool {
                const std::string piece(64 * 1024, 'x');
                return sink.write(piece.data(), piece.size());
            }));
    });
}

struct ClosingCase {
    const char* name;
    std::function<void(ConnectionLimits&)> limits;
    // Opens what the case needs (kept in `held` until the end) and returns
    // the connection whose answer closes it.
    std::function<RawConnection(test::TestServer&, std::vector<RawConnection>& held)> ask;
    int status;
    const char* code;
};

void PrintTo(const ClosingCase& c, std::ostream* os) { *os << c.name; }

RawConnection sending(int port, const std::string& bytes, const std::string& source = {}) {
    RawConnection c(port, "127.0.0.1", RawOptions{source, 0});
    c.send(bytes);
    return c;
}

// Asks and then sends nothing more.
std::function<RawConnection(TestServer&, std::vector<RawConnection>&)> just(std::string bytes) {
    return [bytes](TestServer& ts, std::vector<RawConnection>&) { return sending(ts.port(), bytes); };
}

void no_change(ConnectionLimits&) {}

const std::string kJsonPost = "POST /api/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n";

const ClosingCase kCases[] = {
    {"Http10WithoutKeepAlive", no_change, just("GET /api/health HTTP/1.0\r\n\r\n"), 200, ""},
    {"DeclaredLengthOverTheLimit", no_change,
     just(test::raw_head("POST", "/api/documents", {{"Content-Length", "2000000"}})), 413, "PAYLOAD_TOO_LARGE"},
    {"ChunkOverTheLimit", no_change, just(kJsonPost + "Transfer-Encoding: chunked\r\n\r\n200000\r\n"), 413,
     "PAYLOAD_TOO_LARGE"},
    {"HeadTooLarge", [](ConnectionLimits& l) { l.max_head_bytes = 8 * 1024; },
     just("GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Filler: " + std::string(9 * 1024, 'x') + "\r\n\r\n"), 431,
     "HEADER_TOO_LARGE"},
    {"HeadTimedOut", [](ConnectionLimits& l) { l.head_timeout = 1s; },
     just("GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\n"), 408, "REQUEST_TIMEOUT"},
    {"BodyTimedOut", [](ConnectionLimits& l) { l.body_idle = 1s; },
     just(kJsonPost + "Content-Length: 10\r\n\r\n{"), 408, "REQUEST_TIMEOUT"},
    // The one connection its address may open is reading a body, which
    // does not give way as an idle one would.
    {"TooManyConnections", [](ConnectionLimits& l) { l.max_per_address = 1; },
     [](TestServer& ts, std::vector<RawConnection>& held) {
         held.push_back(sending(ts.port(), kJsonPost + "Content-Length: 10\r\n\r\n{", "127.0.0.2"));
         EXPECT_TRUE(test::eventually([&] { return ts.server().connections().large_answers().bodies_read == 1; }));
         return sending(ts.port(), test::raw_head("GET", "/api/health"), "127.0.0.2");
     },
     503, "TOO_MANY_CONNECTIONS"},
    // The one slot of the address is held by an answer nobody reads.
    {"ServerBusyAfterItsWait",
     [](ConnectionLimits& l) {
         l.large_per_address = 1;
         l.large_wait = 1s;
     },
     [](TestServer& ts, std::vector<RawConnection>& held) {
         held.push_back(sending(ts.port(), test::raw_head("GET", "/test/endless~"), "127.0.0.2"));
         EXPECT_TRUE(test::eventually([&] { return ts.server().connections().large_answers().in_flight == 1; }));
         return sending(ts.port(), test::raw_head("GET", "/test/endless~"), "127.0.0.2");
     },
     503, "SERVER_BUSY"},
};

class ClosingAnswers : public ::testing::TestWithParam<ClosingCase> {};

TEST_P(ClosingAnswers, SayConnectionClose) {
    const ClosingCase& c = GetParam();
    TestServer ts(
        test::with_limits(c.limits, [](HttpServer&, httplib::Server& library) { add_endless_route(library); }));
    std::vector<RawConnection> held;
    RawConnection conn = c.ask(ts, held);
    const RawAnswer answer = conn.read_answer(60s);
    ASSERT_EQ(answer.status, c.status) << answer.body;
    EXPECT_EQ(answer.json().value("code", ""), c.code);
    EXPECT_EQ(answer.header("Connection"), "close");
    EXPECT_EQ(answer.header("Keep-Alive"), "");
    EXPECT_TRUE(conn.wait_closed(30s)) << "the connection stays open";
}

INSTANTIATE_TEST_SUITE_P(Cases, ClosingAnswers, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace mirvel
