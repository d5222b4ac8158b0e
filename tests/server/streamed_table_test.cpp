// Streamed downloads over the real server: a file that is produced whole
// arrives whole, one whose database read fails mid-way arrives as a broken
// transfer, never as a shorter file that ends cleanly.
#include "http/streamed_table.h"

#include <gtest/gtest.h>

#include <string>

#include "core/db.h"
#include "support/test_server.h"

namespace mirvel {
namespace {

using test::ApiClient;
using test::HttpResult;
using test::TestServer;
using test::TestServerOptions;

constexpr int kRows = 20000;  // well past one 64 KiB piece

// Steps kRows numbers from the database; `fail_after` > 0 runs a statement
// that fails on a missing table after that many rows.
void produce(sqlite3* conn, TableStream& out, int fail_after) {
    out.header_row({TableCell::plain("n"), TableCell::plain("name")});
    Stmt s(conn,
           "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?) "
           "SELECT i, '商品' || i FROM n;");
    s.bind(1, int64_t{kRows});
    int written = 0;
    while (s.step()) {
        if (fail_after > 0 && written == fail_after) Stmt(conn, "SELECT * FROM no_such_table;").run();
        out.row({TableCell::integer(s.i64(0)), TableCell::text(s.view(1))});
        ++written;
    }
}

void add_routes(HttpServer& server, httplib::Server& s) {
    Db* db = &server.services().db;
    s.Get(R"(/test/stream/(\d+)/(csv|xlsx)~)", [db](const httplib::Request& req, httplib::Response& res) {
        const int fail_after = std::stoi(req.matches[1].str());
        const TableFormat format = req.matches[2].str() == "xlsx" ? TableFormat::xlsx : TableFormat::csv;
        send_streamed_table(res, *db, format, "数据", "attachment; filename=\"t\"",
                            [fail_after](sqlite3* conn, TableStream& out) { produce(conn, out, fail_after); });
    });
}

class StreamedTableTest : public ::testing::Test {
protected:
    static TestServerOptions options() {
        TestServerOptions o;
        o.before_serve = add_routes;
        return o;
    }
    TestServer server_{options()};
    ApiClient client_{server_};
};

TEST_F(StreamedTableTest, WholeFileArrivesWhole) {
    HttpResult r = client_.get("/test/stream/0/csv~");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Type"), "text/csv; charset=utf-8");
    EXPECT_EQ(r.header("Transfer-Encoding"), "chunked");
    EXPECT_EQ(r.header("Content-Disposition"), "attachment; filename=\"t\"");
    std::string expected = "\xEF\xBB\xBFn,name\r\n";
    for (int i = 1; i <= kRows; ++i) expected += std::to_string(i) + ",商品" + std::to_string(i) + "\r\n";
    EXPECT_EQ(r.body, expected);

    HttpResult x = client_.get("/test/stream/0/xlsx~");
    ASSERT_EQ(x.status, 200);
    EXPECT_EQ(x.body.rfind("PK", 0), 0u);
}

TEST_F(StreamedTableTest, ReadErrorMidwayBreaksTheTransfer) {
    for (const char* path : {"/test/stream/15000/csv~", "/test/stream/15000/xlsx~"}) {
        HttpResult r = client_.get(path);
        // The client sees a failed download, not a 200 with a short body.
        EXPECT_EQ(r.status, 0) << path << " got " << r.body.size() << " bytes";
    }
    // The server goes on serving.
    EXPECT_EQ(client_.get("/api/health").status, 200);
    EXPECT_EQ(client_.get("/test/stream/0/csv~").status, 200);
}

} // namespace
} // namespace mirvel
