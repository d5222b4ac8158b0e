// JSON lists answered row by row over the real server: a list that fits in
// a large answer keeps its length, a longer one arrives chunked and whole,
// an error before the first row is answered as an error, and one after it
// breaks the transfer, so no client takes a cut list for a whole one.
#include "http/streamed_list.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/db.h"
#include "support/raw_http.h"
#include "support/test_server.h"

namespace mirvel {
namespace {

using namespace std::chrono_literals;
using test::RawAnswer;

// /test/list/<rows>/<fail>~: rows {"n":i,"name":"商品i"}; with <fail> > 0 the
// read of row number <fail> (1-based) fails on a missing table.
void add_routes(HttpServer& server, httplib::Server& s) {
    Db* db = &server.services().db;
    s.Get(R"(/test/list/(\d+)/(\d+)~)", [db](const httplib::Request& req, httplib::Response& res) {
        const int64_t rows = std::stoll(req.matches[1].str());
        const int64_t fail = std::stoll(req.matches[2].str());
        send_json_list(res, *db, [rows, fail](sqlite3* conn) -> JsonRowReader {
            auto s = std::make_shared<Stmt>(conn,
                                            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
                                            "WHERE i < ?1) SELECT i, '商品' || i FROM n WHERE i <= ?1;");
            s->bind(1, rows);
            return [conn, s, fail](nlohmann::json& row) {
                if (!s->step()) return false;
                if (s->i64(0) == fail) Stmt(conn, "SELECT * FROM no_such_table;").run();
                row = nlohmann::json{{"n", s->i64(0)}, {"name", s->text(1)}};
                return true;
            };
        });
        res.set_header("X-Test", "kept");
    });
}

class StreamedListTest : public ::testing::Test {
protected:
    static test::TestServerOptions options() {
        test::TestServerOptions o;
        o.before_serve = add_routes;
        return o;
    }
    RawAnswer get(int64_t rows, int64_t fail) {
        return test::raw_exchange(server_.port(), test::raw_head("GET", "/test/list/" + std::to_string(rows) + "/" +
                                                                           std::to_string(fail) + "~"));
    }
    test::TestServer server_{options()};
};

TEST_F(StreamedListTest, ShortListKeepsItsLength) {
    const RawAnswer r = get(3, 0);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"([{"n":1,"name":"商品1"},{"n":2,"name":"商品2"},{"n":3,"name":"商品3"}])");
    EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));
    EXPECT_EQ(r.header("Cache-Control"), "no-store");
    EXPECT_EQ(r.header("X-Test"), "kept");
    EXPECT_EQ(get(0, 0).body, "[]");
}

TEST_F(StreamedListTest, LongListArrivesChunkedAndWhole) {
    constexpr int64_t kRows = 100000;  // about 3 MiB
    const RawAnswer r = get(kRows, 0);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Transfer-Encoding"), "chunked");
    EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(r.header("X-Test"), "kept");
    const nlohmann::json list = nlohmann::json::parse(r.body);
    ASSERT_EQ(list.size(), static_cast<size_t>(kRows));
    EXPECT_EQ(list.back(), nlohmann::json({{"n", kRows}, {"name", "商品" + std::to_string(kRows)}}));
}

TEST_F(StreamedListTest, ErrorBeforeTheFirstRowIsAnErrorAnswer) {
    const RawAnswer r = get(10, 1);
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.json().value("code", ""), "INTERNAL");
    EXPECT_EQ(r.header("X-Test"), "");
}

TEST_F(StreamedListTest, ErrorAfterTheFirstRowBreaksTheTransfer) {
    // Within what is read ahead, and well past it.
    for (const int64_t fail : {int64_t{2}, int64_t{90000}}) {
        SCOPED_TRACE(fail);
        test::RawConnection conn(server_.port());
        conn.send(test::raw_head("GET", "/test/list/100000/" + std::to_string(fail) + "~"));
        const RawAnswer r = conn.read_answer(30s);
        // The head came, the body never ended: no last chunk, then the close.
        EXPECT_EQ(r.header("Transfer-Encoding"), "chunked");
        EXPECT_EQ(r.status, 0) << "a broken list arrived as a whole answer";
        EXPECT_TRUE(conn.wait_closed(10s));
    }
}

} // namespace
} // namespace mirvel
