// How the server reads a request's framing, byte for byte on the real
// socket: a head or a chunked body that breaks a rule is refused with the
// JSON envelope and its connection closed, so the request hidden behind it
// (GET /api/health?SMUGGLED) is never answered; sound framing, including
// its less common forms, is served and the connection carries on.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/raw_http.h"
#include "support/test_server.h"

namespace mirvel {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using test::RawAnswer;
using test::RawConnection;

// A complete request of 54 bytes, sent right behind each refused case. A server that read the
// broken framing leniently would find it at a request boundary and answer it. In
// WhiteSpaceBeforeColonInSecondLength, for example, one reader sees a length of 0 and this request
// next, while another takes the 54 bytes as the body.
const std::string kHidden = "GET /api/health?SMUGGLED HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
// Its "Connection: close" makes the server close after the last answer of a sound case. Without it
// the connection would stay open for more requests, and the test's wait for the close would depend
// on an idle timeout.
const std::string kLast = "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
// One chunk of 5 bytes, the zero chunk that ends the data, and the empty line that ends the
// trailer section.
const std::string kHello = "5\r\nhello\r\n0\r\n\r\n";

// A sign-in with the given field lines and body: it reads the body, then
// refuses it for not being JSON (415), and the connection carries on.
std::string post(const std::string& fields, const std::string& body = "") {
    // Each field line in the argument brings its own CRLF; the "\r\n" after them is the empty line
    // that ends the head. No length is added for the body, so the fields alone decide how it is
    // framed.
    return "POST /api/login HTTP/1.1\r\nHost: 127.0.0.1\r\n" + fields + "\r\n" + body;
}

// Host is already there, so passing a second Host line is enough to build the TwoHosts case.
std::string get(const std::string& fields) { return "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\n" + fields + "\r\n"; }

// The body goes out exactly as given, chunk sizes and final chunk included, which lets a case
// break any part of it.
std::string chunked_post(const std::string& body) { return post("Transfer-Encoding: chunked\r\n", body); }

struct WireCase {
    const char* name;
    // Sent at once on one connection. A refused case is followed by the
    // hidden request; a sound one ends with a request that closes.
    std::string sent;
    std::vector<int> statuses;  // of the answers, in order
    bool refused;               // the last answer refuses the framing
};

void PrintTo(const WireCase& c, std::ostream* os) { *os << c.name; }

// Expects a single answer, the refusal itself. Cases with an answered request in front are written
// out in braces, because they need two statuses.
WireCase bad(const char* name, std::string sent, int status = 400) { return {name, std::move(sent), {status}, true}; }
WireCase good(const char* name, std::string sent, std::vector<int> statuses) {
    return {name, std::move(sent), std::move(statuses), false};
}

// The table is built during static initialization from the strings above, so it has to stay below
// them in this file. Literals with a NUL inside need the s suffix, or they would end at the NUL.
// Two sizes traced: with 3 the data is "hel" and "lo" stands where CRLF must be; with 6 the data
// is "hello\r" and a lone "\n" follows. A length next to a coding gives 400 even when the coding
// is unknown, while an unknown coding without a length gives 501.
const WireCase kCases[] = {
    // Field lines: a token directly followed by ":", a value of text.
    bad("WhiteSpaceBeforeColonInCoding", post("Content-Length: 4\r\nTransfer-Encoding : chunked\r\n", "0\r\n\r\n")),
    bad("WhiteSpaceBeforeColonInSecondLength",
        post("Content-Length: 0\r\nContent-Length : " + std::to_string(kHidden.size()) + "\r\n")),
    bad("TabBeforeColon", get("X-A\t: 1\r\n")),
    bad("NulInFieldName", get("X-A\0B: 1\r\n"s)),
    bad("NulInFieldValue", get("X-A: a\0b\r\n"s)),
    bad("BareCrInValue", post("X-A: a\rTransfer-Encoding: chunked\r\n", kHello)),
    bad("ControlByteInValue", get("X-A: a\x01z\r\n")),
    bad("DelInValue", get("X-A: a\x7fz\r\n")),
    bad("ObsFold", get("X-A: a\r\n b\r\n")),
    bad("FoldedCoding", post("Transfer-Encoding:\r\n chunked\r\n", kHello)),
    bad("EmptyFieldName", get(": x\r\n")),
    bad("FieldLineWithoutColon", get("X-A\r\n")),
    bad("NonTokenFieldName", get("X(A): 1\r\n")),
    // Lines end in CRLF: a bare LF is refused at once, not timed out.
    bad("BareLfEndsEveryLine", "GET /api/health HTTP/1.1\nHost: 127.0.0.1\n\n"),
    bad("BareLfEndsAFieldLine", "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\n\r\n"),
    bad("BareLfEndsTheHead", "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\n"),
    bad("BareCrEndsTheRequestLine", "GET /api/health HTTP/1.1\rHost: 127.0.0.1\r\n\r\n"),
    // The request line: method SP target SP version.
    bad("TwoSpacesInRequestLine", "GET  /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"),
    bad("TabInRequestLine", "GET\t/api/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"),
    bad("NoVersion", "GET /api/health\r\nHost: 127.0.0.1\r\n\r\n"),
    bad("SpaceAfterVersion", "GET /api/health HTTP/1.1 \r\nHost: 127.0.0.1\r\n\r\n"),
    bad("LowerCaseVersion", "GET /api/health http/1.1\r\nHost: 127.0.0.1\r\n\r\n"),
    bad("UnknownVersion", "GET /api/health HTTP/2.0\r\nHost: 127.0.0.1\r\n\r\n"),
    bad("ControlByteInTarget", "GET /api/health\x01 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"),
    // Host: exactly one in HTTP/1.1, never several.
    bad("NoHostInHttp11", "GET /api/health HTTP/1.1\r\n\r\n"),
    bad("TwoHosts", get("Host: 127.0.0.1\r\n")),
    bad("TwoHostsInHttp10", "GET /api/health HTTP/1.0\r\nHost: 127.0.0.1\r\nHost: 127.0.0.1\r\n\r\n"),
    // Transfer-Encoding: exactly one chunked, alone.
    bad("EmptyCodingValue", post("Transfer-Encoding: \r\n", kHello)),
    bad("EmptyListMember", post("Transfer-Encoding: chunked,\r\n", kHello)),
    bad("ChunkedTwice", post("Transfer-Encoding: chunked, chunked\r\n", kHello)),
    bad("ChunkedInTwoFields", post("Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", kHello)),
    bad("LengthWithChunked", post("Content-Length: 5\r\nTransfer-Encoding: chunked\r\n", kHello)),
    bad("LengthWithUnknownCoding", post("Content-Length: 5\r\nTransfer-Encoding: gzip\r\n", "hello")),
    bad("CodingInHttp10",
        "POST /api/login HTTP/1.0\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n" + kHello),
    bad("UnknownCoding", post("Transfer-Encoding: gzip\r\n", kHello), 501),
    bad("UnknownCodingBeforeChunked", post("Transfer-Encoding: gzip, chunked\r\n", kHello), 501),
    bad("ChunkedNotLast", post("Transfer-Encoding: chunked, gzip\r\n", kHello), 501),
    bad("Identity", post("Transfer-Encoding: identity\r\n", "hello"), 501),
    bad("ChunkedWithParameter", post("Transfer-Encoding: chunked;x=1\r\n", kHello), 501),
    // Content-Length: 1*DIGIT, every member the same number.
    bad("DifferentLengths", post("Content-Length: 5\r\nContent-Length: 40\r\n", "hello")),
    bad("DifferentLengthsInAList", post("Content-Length: 5,6\r\n", "hello")),
    bad("EmptyLength", post("Content-Length: \r\n", "hello")),
    bad("EmptyLengthMember", post("Content-Length: 5,\r\n", "hello")),
    bad("LengthNotANumber", post("Content-Length: 5x\r\n", "hello")),
    bad("NegativeLength", post("Content-Length: -1\r\n", "hello")),
    bad("SignedLength", post("Content-Length: +5\r\n", "hello")),
    bad("LengthBeyondAnyBody", post("Content-Length: 123456789012345678901\r\n", "hello")),
    // Chunked bodies: 1*HEXDIG [extension] CRLF, data, CRLF at its size.
    bad("ChunkSizeWithHexPrefix", chunked_post("0x5\r\nhello\r\n0\r\n\r\n")),
    bad("ChunkSizeSwallowingARequest", chunked_post("0x2d\r\n")),
    bad("ChunkDataLongerThanItsSize", chunked_post("3\r\nhello\r\n0\r\n\r\n")),
    bad("ChunkDataShorterThanItsSize", chunked_post("6\r\nhello\r\n0\r\n\r\n")),
    bad("SignedChunkSize", chunked_post("+5\r\nhello\r\n0\r\n\r\n")),
    bad("SpaceBeforeChunkSize", chunked_post(" 5\r\nhello\r\n0\r\n\r\n")),
    bad("SpaceAfterChunkSize", chunked_post("5 \r\nhello\r\n0\r\n\r\n")),
    bad("EmptyChunkSize", chunked_post("\r\nhello\r\n0\r\n\r\n")),
    bad("BareLfAfterChunkSize", chunked_post("5\nhello\r\n0\r\n\r\n")),
    bad("BareLfAfterChunkData", chunked_post("5\r\nhello\n0\r\n\r\n")),
    bad("ControlByteInChunkExtension", chunked_post("5;a=\x01\r\nhello\r\n0\r\n\r\n")),
    bad("TrailerWithSpaceBeforeColon", chunked_post("5\r\nhello\r\n0\r\nX-A : 1\r\n\r\n")),
    bad("TrailerFolded", chunked_post("5\r\nhello\r\n0\r\nX-A: 1\r\n 2\r\n\r\n")),
    bad("TrailerEndingInBareLf", chunked_post("5\r\nhello\r\n0\r\nX-A: 1\n\r\n")),
    bad("TrailerWithNul", chunked_post("5\r\nhello\r\n0\r\nX-A: \0\r\n\r\n"s)),
    // A refusal on a connection that already carried a request.
    {"RefusedHeadAfterAnAnsweredOne", get("") + get("X-A : 1\r\n"), {200, 400}, true},
    {"RefusedChunkAfterAnAnsweredRequest", chunked_post(kHello) + chunked_post("3\r\nhello\r\n0\r\n\r\n"),
     {415, 400}, true},

    // Sound framing, the less common forms included.
    good("PipelinedGets", get("") + get("") + kLast, {200, 200, 200}),
    good("Http10KeepAlive",
         "GET /api/health HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\nGET /api/health HTTP/1.0\r\n\r\n", {200, 200}),
    good("EmptyLineBeforeTheRequestLine", "\r\n" + get("") + kLast, {200, 200}),
    good("TabAndUtf8InValues", get("X-A: a\tb 青柚\r\n") + kLast, {200, 200}),
    good("Length", post("Content-Length: 5\r\n", "hello") + kLast, {415, 200}),
    good("SameLengthTwice", post("Content-Length: 5\r\nContent-Length: 5\r\n", "hello") + kLast, {415, 200}),
    good("SameLengthInAList", post("Content-Length: 5, 5\r\n", "hello") + kLast, {415, 200}),
    good("LeadingZeros", post("Content-Length: 005\r\nContent-Length: 5\r\n", "hello") + kLast, {415, 200}),
    good("Chunked", chunked_post(kHello) + kLast, {415, 200}),
    good("ChunkedInSmallPieces", chunked_post(test::chunked("hello", 2)) + kLast, {415, 200}),
    good("ChunkedUpperCase", post("Transfer-Encoding: CHUNKED\r\n", kHello) + kLast, {415, 200}),
    good("ChunkedWithWhiteSpace", post("Transfer-Encoding: \t chunked \r\n", kHello) + kLast, {415, 200}),
    good("ChunkExtension", chunked_post("5;name=value\r\nhello\r\n0\r\n\r\n") + kLast, {415, 200}),
    good("ChunkExtensionAfterWhiteSpace", chunked_post("5 ;name\r\nhello\r\n0;end\r\n\r\n") + kLast, {415, 200}),
    good("ChunkSizeWithLeadingZeros", chunked_post("0005\r\nhello\r\n000\r\n\r\n") + kLast, {415, 200}),
    good("ChunkedWithTrailer", chunked_post("5\r\nhello\r\n0\r\nX-Sum: 1\r\n\r\n") + kLast, {415, 200}),
};

class FramingOnTheWire : public ::testing::TestWithParam<WireCase> {
protected:
    // One server serves the whole suite and each case opens its own connection, so a refusal must
    // not disturb the server for the cases after it.
    static void SetUpTestSuite() { server_ = new test::TestServer(); }
    static void TearDownTestSuite() {
        // Deleted here and not left to static destruction, so the server stops while everything it
        // uses still exists.
        delete server_;
        server_ = nullptr;
    }
    static test::TestServer* server_;
};

test::TestServer* FramingOnTheWire::server_ = nullptr;

TEST_P(FramingOnTheWire, AnsweredAsFramed) {
    const WireCase& c = GetParam();
    RawConnection conn(server_->port());
    ASSERT_TRUE(conn.connected());
    // Everything goes out in one send, so the hidden request follows the refused bytes without
    // waiting for an answer.
    conn.send(c.refused ? c.sent + kHidden : c.sent);
    for (size_t i = 0; i < c.statuses.size(); ++i) {
        const RawAnswer answer = conn.read_answer(30s);
        // An assertion and not an expectation: after a wrong status the remaining answers would no
        // longer line up with the list.
        ASSERT_EQ(answer.status, c.statuses[i]) << "answer " << i + 1 << ": " << answer.body;
        // Only the last answer is the refusal. With {200, 400} the first one is an ordinary answer
        // and is checked for its status alone.
        if (c.refused && i + 1 == c.statuses.size()) {
            EXPECT_EQ(answer.json().value("code", ""), answer.status == 501 ? "NOT_IMPLEMENTED" : "BAD_REQUEST");
            EXPECT_EQ(answer.header("Connection"), "close");
        }
    }
    EXPECT_TRUE(conn.wait_closed(30s)) << "the connection stays open";
    // Checked after the close, when no more bytes can arrive. An answer to the hidden request, or
    // one more than the listed statuses, would be left over here.
    EXPECT_EQ(conn.received(), "") << "another answer followed";
}

// The case name becomes part of the test name, so googletest needs it to be unique and made of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, FramingOnTheWire, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The table checks only the code field; here the whole body is compared, so an extra or missing
// field fails as well. Key order does not matter in the comparison.
TEST(FramingRefusal, EnvelopesAreTheProducts) {
    test::TestServer ts;
    const RawAnswer bad = test::raw_exchange(ts.port(), post("Content-Length: 5\r\nContent-Length: 6\r\n", "hello"));
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(bad.json(), nlohmann::json({{"code", "BAD_REQUEST"}, {"message", "请求格式不正确"}}));
    EXPECT_EQ(bad.header("Content-Type"), "application/json; charset=utf-8");
    const RawAnswer coding = test::raw_exchange(ts.port(), post("Transfer-Encoding: gzip\r\n", "hello"));
    EXPECT_EQ(coding.status, 501);
    EXPECT_EQ(coding.json(), nlohmann::json({{"code", "NOT_IMPLEMENTED"}, {"message", "不支持请求使用的传输编码"}}));
    EXPECT_EQ(coding.header("Content-Type"), "application/json; charset=utf-8");
    // Here the head is sound and the fault lies in the body, yet the envelope is the same as for a
    // bad head. A size parser such as strtoul with base 16 would accept the prefix and read 0x5 as
    // 5.
    const RawAnswer chunk = test::raw_exchange(ts.port(), chunked_post("0x5\r\nhello\r\n0\r\n\r\n"));
    EXPECT_EQ(chunk.status, 400);
    EXPECT_EQ(chunk.json(), nlohmann::json({{"code", "BAD_REQUEST"}, {"message", "请求格式不正确"}}));
}

} // namespace
} // namespace mirvel
