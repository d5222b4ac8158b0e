// How a request frames the length of its body: only framing that leaves one
// reading of where the body ends is accepted. Anything else is refused with
// the JSON envelope and the connection closed, so whatever followed in the
// body (here a second request) is never served.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "server/connections.h"
#include "support/raw_http.h"
#include "support/test_server.h"

namespace mirvel {
namespace {

using namespace std::chrono_literals;
using test::RawAnswer;
using test::RawConnection;

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct FramingCase {
    const char* name;
    HeaderList headers;
    int fault;  // framing_fault: 0, 400 or 501
};

void PrintTo(const FramingCase& c, std::ostream* os) { *os << c.name; }

const FramingCase kCases[] = {
    {"NoBody", {}, 0},
    {"OneLength", {{"Content-Length", "5"}}, 0},
    {"SameLengthTwice", {{"Content-Length", "5"}, {"Content-Length", "5"}}, 0},
    {"SameLengthInAList", {{"Content-Length", "5, 5"}}, 0},
    {"LeadingZeros", {{"Content-Length", "005"}, {"Content-Length", "5"}}, 0},
    {"Chunked", {{"Transfer-Encoding", "chunked"}}, 0},
    {"ChunkedAnyCase", {{"Transfer-Encoding", " Chunked "}}, 0},
    {"DifferentLengths", {{"Content-Length", "5"}, {"Content-Length", "6"}}, 400},
    {"DifferentLengthsInAList", {{"Content-Length", "5,6"}}, 400},
    {"EmptyLength", {{"Content-Length", ""}}, 400},
    {"LengthNotANumber", {{"Content-Length", "abc"}}, 400},
    {"NegativeLength", {{"Content-Length", "-1"}}, 400},
    {"SignedLength", {{"Content-Length", "+5"}}, 400},
    {"LengthBeyondAnyBody", {{"Content-Length", "123456789012345678901"}}, 400},
    {"LengthWithChunked", {{"Content-Length", "5"}, {"Transfer-Encoding", "chunked"}}, 400},
    {"LengthWithUnknownCoding", {{"Content-Length", "5"}, {"Transfer-Encoding", "gzip"}}, 400},
    {"ChunkedTwice", {{"Transfer-Encoding", "chunked, chunked"}}, 400},
    {"ChunkedInTwoFields", {{"Transfer-Encoding", "chunked"}, {"Transfer-Encoding", "chunked"}}, 400},
    {"EmptyCoding", {{"Transfer-Encoding", ""}}, 400},
    {"EmptyListElement", {{"Transfer-Encoding", "chunked,"}}, 400},
    {"UnknownCoding", {{"Transfer-Encoding", "gzip"}}, 501},
    {"UnknownCodingBeforeChunked", {{"Transfer-Encoding", "gzip, chunked"}}, 501},
    {"ChunkedNotLast", {{"Transfer-Encoding", "chunked, gzip"}}, 501},
    {"Identity", {{"Transfer-Encoding", "identity"}}, 501},
    {"ChunkedWithParameter", {{"Transfer-Encoding", "chunked;x=1"}}, 501},
};

class Framing : public ::testing::TestWithParam<FramingCase> {};

TEST_P(Framing, FaultOfTheHeaders) {
    httplib::Headers headers;
    for (const auto& [name, value] : GetParam().headers) headers.emplace(name, value);
    EXPECT_EQ(framing_fault(headers), GetParam().fault);
}

INSTANTIATE_TEST_SUITE_P(Headers, Framing, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Over the wire: a body of "hello" (or its chunked form), then a second
// request that only a wrong reading of the framing would serve.
struct WireCase {
    const char* name;
    HeaderList headers;
    std::string body;
    int status;  // of the first answer
    const char* code;
};

void PrintTo(const WireCase& c, std::ostream* os) { *os << c.name; }

class FramingOnTheWire : public ::testing::TestWithParam<WireCase> {};

TEST_P(FramingOnTheWire, RefusedAndClosedOrServed) {
    const WireCase& c = GetParam();
    test::TestServer ts;
    RawConnection conn(ts.port());
    const std::string smuggled = test::raw_head("GET", "/api/health");
    conn.send(test::raw_head("POST", "/api/login", c.headers) + c.body + smuggled);
    const RawAnswer first = conn.read_answer(30s);
    EXPECT_EQ(first.status, c.status) << first.body;
    if (c.code[0] != '\0') {
        EXPECT_EQ(first.json().value("code", ""), c.code);
        EXPECT_EQ(first.header("Connection"), "close");
        EXPECT_TRUE(conn.wait_closed(10s)) << "the connection stays open after a framing refusal";
        EXPECT_EQ(conn.received(), "") << "a second answer followed";
    } else {
        // Sound framing: the body ends where it says, and the next request
        // on the connection is served as one.
        EXPECT_EQ(conn.read_answer(30s).status, 200);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Wire, FramingOnTheWire,
    ::testing::Values(
        WireCase{"DifferentLengths", {{"Content-Length", "5"}, {"Content-Length", "40"}}, "hello", 400, "BAD_REQUEST"},
        WireCase{"LengthWithChunked",
                 {{"Content-Length", "5"}, {"Transfer-Encoding", "chunked"}},
                 test::chunked("hello"),
                 400,
                 "BAD_REQUEST"},
        WireCase{"UnknownCoding", {{"Transfer-Encoding", "gzip, chunked"}}, test::chunked("hello"), 501,
                 "NOT_IMPLEMENTED"},
        WireCase{"LengthNotANumber", {{"Content-Length", "5x"}}, "hello", 400, "BAD_REQUEST"},
        // A body sent without its JSON type: the sign-in refuses it, and
        // the connection carries on.
        WireCase{"SameLengthTwice", {{"Content-Length", "5"}, {"Content-Length", "5"}}, "hello", 415, ""},
        WireCase{"Chunked", {{"Transfer-Encoding", "chunked"}}, test::chunked("hello"), 415, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FramingOnTheWire, RefusalEnvelopes) {
    test::TestServer ts;
    const auto answer = [&](const HeaderList& headers) {
        return test::raw_exchange(ts.port(), test::raw_head("POST", "/api/login", headers) + "hello");
    };
    const RawAnswer bad = answer({{"Content-Length", "5"}, {"Content-Length", "6"}});
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(bad.json(), nlohmann::json({{"code", "BAD_REQUEST"}, {"message", "请求格式不正确"}}));
    const RawAnswer coding = answer({{"Transfer-Encoding", "gzip"}});
    EXPECT_EQ(coding.status, 501);
    EXPECT_EQ(coding.json(), nlohmann::json({{"code", "NOT_IMPLEMENTED"}, {"message", "不支持请求使用的传输编码"}}));
    EXPECT_EQ(coding.header("Content-Type"), "application/json; charset=utf-8");
}

} // namespace
} // namespace mirvel
