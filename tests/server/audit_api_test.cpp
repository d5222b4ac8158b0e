// The audit log API against the real server: paging and filters of the
// list, and the CSV and XLSX downloads with their exact layout.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <initializer_list>
#include <string>
#include <utility>

#include "core/context.h"
#include "core/db.h"
#include "core/xlsx_reader.h"
#include "core/xlsx_writer.h"
#include "core/zip_reader.h"
#include "support/test_server.h"

namespace mirvel {
namespace {

using test::ApiClient;
using test::HttpResult;
using test::TestServer;

// Brace-initialised by position in the tests below, so the order of these fields is part of their
// data: a field added in the middle shifts the values after it. entity_id is the one number, 0
// when not given.
struct Row {
    std::string at, actor, action, entity;
    int64_t entity_id = 0;
    std::string entity_no, detail, client_ip, request_id;
};

// Writes straight to the table instead of through the API, so a test can choose the time, address
// and request number that a real request would set for itself. The bind numbers are one-based and
// follow the column list of the statement.
void insert(TestServer& ts, const Row& r) {
    ts.db().write([&](sqlite3* c) {
        Stmt s(c,
               "INSERT INTO audit_log (at, actor, action, entity, entity_id, entity_no, detail, client_ip, "
               "request_id) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?);");
        s.bind(1, r.at).bind(2, r.actor).bind(3, r.action).bind(4, r.entity).bind(5, r.entity_id);
        s.bind(6, r.entity_no).bind(7, r.detail).bind(8, r.client_ip).bind(9, r.request_id);
        s.run();
    });
}

// Percent-encodes byte by byte: "a,b" becomes "a%2Cb" and a space becomes "%20". The loop variable
// is unsigned because isalnum is undefined for negative values and because a UTF-8 byte such as
// 0xE5 must give the hex indexes 14 and 5, not a negative one.
std::string encode(const std::string& v) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : v) {
        if (isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

// Builds "?entity=probe&page=2" from two pairs. Only values are encoded, so keys must be plain
// already. An empty list gives an empty string without "?", and a caller that appends "&..."
// therefore needs at least one pair.
std::string query(std::initializer_list<std::pair<std::string, std::string>> params) {
    std::string q;
    for (const auto& [k, v] : params) q += (q.empty() ? "?" : "&") + k + "=" + encode(v);
    return q;
}

// Reduces a list answer to its detail texts in answer order, so one comparison checks both which
// rows came back and how they are sorted. A missing key throws and fails the test.
std::vector<std::string> details(const nlohmann::json& answer) {
    std::vector<std::string> out;
    for (const auto& item : answer.at("items")) out.push_back(item.at("detail").get<std::string>());
    return out;
}

// Tests here filter by an entity name of their own, because the server writes audit rows too, for
// downloads among other things, and these would upset exact counts.
class AuditApiTest : public ::testing::Test {
protected:
    void SetUp() override { admin_ = std::make_unique<ApiClient>(test::admin_client(ts_)); }

    // Five rows of entity "probe", oldest first: d1 .. d5.
    void add_probe_rows() {
        // The times sit on both sides of midnight: d1 is the last second before 1 March, d2 its
        // first, d3 its last and d4 the first of 2 March. The date filters are checked against
        // these edges, so shifting a time by a second can change an expected result.
        insert(ts_, {"2026-02-28 23:59:59", "alice", "create", "probe", 7, "P-1", "d1", "10.0.0.1", ""});
        insert(ts_, {"2026-03-01 00:00:00", "bob", "update", "probe", 7, "P-1", "d2", "10.0.0.2", "req-a"});
        insert(ts_, {"2026-03-01 23:59:59", "alice", "update", "probe", 8, "P-2", "d3", "10.0.0.1", ""});
        insert(ts_, {"2026-03-02 00:00:00", "carol", "delete", "probe", 8, "P-2", "d4", "10.0.0.3", "req-b"});
        insert(ts_, {"2026-03-05 12:00:00", "alice", "create", "probe", 9, "P-3", "d5", "10.0.0.1", ""});
    }

    HttpResult list(const std::string& q) { return admin_->get("/api/audit-logs" + q); }
    HttpResult export_file(const std::string& q) { return admin_->get("/api/audit-logs/export" + q); }

    // Declared before admin_, so that the client is destroyed first, while the server it talks to
    // still exists.
    TestServer ts_;
    std::unique_ptr<ApiClient> admin_;
};

TEST_F(AuditApiTest, ListPagesNewestFirst) {
    add_probe_rows();
    // Newest first, the pages of two are d5 d4, then d3 d2, then d1.
    HttpResult r = list(query({{"entity", "probe"}, {"page", "2"}, {"page_size", "2"}}));
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
    nlohmann::json body = r.json();
    EXPECT_EQ(body.at("total"), 5);
    EXPECT_EQ(body.at("page"), 2);
    EXPECT_EQ(body.at("page_size"), 2);
    EXPECT_EQ(details(body), (std::vector<std::string>{"d3", "d2"}));
    // Item 1 of this page is d2. Its id is chosen by the database, so it is removed before the
    // exact comparison, which would also fail on a field added to the answer.
    nlohmann::json item = body.at("items").at(1);
    item.erase("id");
    EXPECT_EQ(item, (nlohmann::json{{"at", "2026-03-01 00:00:00"},
                                    {"actor", "bob"},
                                    {"action", "update"},
                                    {"entity", "probe"},
                                    {"entity_id", 7},
                                    {"entity_no", "P-1"},
                                    {"detail", "d2"},
                                    {"client_ip", "10.0.0.2"},
                                    {"request_id", "req-a"}}));
    // d3 was inserted after d2, so the newer row has the larger id.
    EXPECT_GT(body.at("items").at(0).at("id").get<int64_t>(), body.at("items").at(1).at("id").get<int64_t>());

    // Without matches the answer still has an items array, not null, and shows the default paging
    // of page 1 with 50 rows.
    HttpResult none = list(query({{"entity", "nothing-here"}}));
    EXPECT_EQ(none.json(), (nlohmann::json{{"items", nlohmann::json::array()}, {"page", 1}, {"page_size", 50}, {"total", 0}}));
}

TEST_F(AuditApiTest, PagingParameters) {
    add_probe_rows();
    // The expected page and page_size are the values the answer reports after parsing and
    // limiting, not the ones sent. Text after leading digits is ignored, as is a leading space or
    // plus sign: "2x" with size 3 is page 2, which holds the last two of five rows. Zero, negative
    // and non-numeric values give the default, and sizes above 200 become 200.
    struct Case {
        std::string q;
        int page;
        int page_size;
        size_t items;
    } cases[] = {
        {"", 1, 50, 5},
        {"&page=0", 1, 50, 5},
        {"&page=-3", 1, 50, 5},
        {"&page=2x&page_size=3", 2, 3, 2},
        {"&page=%202&page_size=%2B3", 2, 3, 2},
        {"&page_size=1000", 1, 200, 5},
        {"&page_size=200", 1, 200, 5},
        {"&page_size=abc", 1, 50, 5},
        {"&page_size=0", 1, 50, 5},
        {"&page_size=-1", 1, 50, 5},
        {"&page=99999999999999999999", 1, 50, 5},      // beyond 64 bits: the default
        {"&page=4294967297", 2147483647, 50, 0},       // clamped, never wrapped to 1
        {"&page_size=4294967297", 1, 200, 5},
        {"&page=3&page_size=2", 3, 2, 1},
        {"&page=4&page_size=2", 4, 2, 0},              // past the end: no rows, the full total
    };
    for (const auto& c : cases) {
        // The entity comes first so that a case can be empty; the others start with "&".
        HttpResult r = list("?entity=probe" + c.q);
        ASSERT_EQ(r.status, 200) << c.q;
        nlohmann::json body = r.json();
        EXPECT_EQ(body.at("page"), c.page) << c.q;
        EXPECT_EQ(body.at("page_size"), c.page_size) << c.q;
        EXPECT_EQ(body.at("items").size(), c.items) << c.q;
        EXPECT_EQ(body.at("total"), 5) << c.q;
    }
}

TEST_F(AuditApiTest, Filters) {
    add_probe_rows();
    using V = std::vector<std::string>;
    // Both dates are inclusive whole days: to=2026-03-01 still includes d3 at 23:59:59 but not d4
    // one second later. Actor matches by exact case, filters combine with AND, and an entity_id
    // that is negative or not a number is dropped rather than matching nothing. The quote in the
    // last case must reach the query as plain text; as SQL it would match rows.
    struct Case {
        std::string q;
        V details;
    } cases[] = {
        {query({{"from", "2026-03-01"}}), {"d5", "d4", "d3", "d2"}},
        {query({{"to", "2026-03-01"}}), {"d3", "d2", "d1"}},
        {query({{"from", "2026-03-01"}, {"to", "2026-03-01"}}), {"d3", "d2"}},
        {query({{"actor", "alice"}}), {"d5", "d3", "d1"}},
        {query({{"actor", "Alice"}}), {}},
        {query({{"client_ip", "10.0.0.3"}}), {"d4"}},
        {query({{"request_id", "req-a"}}), {"d2"}},
        {query({{"entity_id", "8"}}), {"d4", "d3"}},
        {query({{"entity_id", "-3"}}), {"d5", "d4", "d3", "d2", "d1"}},
        {query({{"entity_id", "abc"}}), {"d5", "d4", "d3", "d2", "d1"}},
        {query({{"entity_id", "7"}, {"actor", "bob"}}), {"d2"}},
        {query({{"actor", "alice' OR '1'='1"}}), {}},
    };
    for (const auto& c : cases) {
        std::string q = c.q + "&entity=probe";
        HttpResult r = list(q);
        ASSERT_EQ(r.status, 200) << q;
        EXPECT_EQ(details(r.json()), c.details) << q;
    }
}

TEST_F(AuditApiTest, CsvExportLayout) {
    // The three rows cover a comma, doubled quotes, a line break, and texts starting with "=" and
    // "-". The third has another actor and must be missing from both the rows and the count.
    insert(ts_, {"2026-03-01 10:00:00", "a,b", "update", "probe2", 7, "N1", "say \"hi\"\nnext", "127.0.0.1", ""});
    insert(ts_, {"2026-03-02 09:00:00", "a,b", "update", "probe2", 0, "N2", "=HYPERLINK(\"http://x\")", "127.0.0.1",
                 "-rid"});
    insert(ts_, {"2026-03-02 09:00:01", "someone", "update", "probe2", 0, "N3", "other actor", "", ""});
    HttpResult r = export_file(query({{"entity", "probe2"}, {"actor", "a,b"}}));
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.header("Content-Type"), "text/csv; charset=utf-8");
    EXPECT_FALSE(r.has_header("Cache-Control"));

    // Line 3 carries the export time; the file name carries its date.
    const std::string prefix = "\xEF\xBB\xBF报表,审计日志\r\n筛选条件,\"对象类型 probe2；操作人 a,b\"\r\n导出时间,";
    ASSERT_EQ(r.body.rfind(prefix, 0), 0u) << r.body;
    // The export time cannot be known beforehand, so its 19 characters, as in "2026-03-01
    // 10:00:00", are cut from the body and put back into the expected text below.
    const std::string now = r.body.substr(prefix.size(), 19);
    ASSERT_EQ(now.size(), 19u);
    EXPECT_EQ(now[4], '-');
    EXPECT_EQ(now[13], ':');
    // The file name uses the date without hyphens: 2026-03-01 becomes 20260301.
    std::string date = now.substr(0, 10);
    std::erase(date, '-');
    EXPECT_EQ(r.header("Content-Disposition"), "attachment; filename=\"audit-logs-" + date + ".csv\"");
    EXPECT_EQ(date, [] {
        std::string d = today_text();
        std::erase(d, '-');
        return d;
    }());

    // Compares the whole file, so an extra byte anywhere fails. A leading "=" or "-" gets an
    // apostrophe before quoting is applied, which puts the apostrophe inside the quotes of the
    // HYPERLINK cell. Rows end in CRLF, while a line break within a cell stays a bare LF. The
    // entity_no has no column.
    EXPECT_EQ(r.body,
              prefix + now +
                  "\r\n共,2 条\r\n\r\n"
                  "时间,操作人,动作,对象类型,对象 id,来源 IP,请求号,摘要\r\n"
                  "2026-03-02 09:00:00,\"a,b\",update,probe2,0,127.0.0.1,'-rid,\"'=HYPERLINK(\"\"http://x\"\")\"\r\n"
                  "2026-03-01 10:00:00,\"a,b\",update,probe2,7,127.0.0.1,,\"say \"\"hi\"\"\nnext\"\r\n");
}

TEST_F(AuditApiTest, CsvScopeAndCount) {
    // The scope line names only filters that took effect: an entity_id of -3, an empty entity and
    // the page number leave no trace in it.
    struct Case {
        std::string q;
        std::string scope_line;
    } cases[] = {
        {"?entity=nothing", "筛选条件,对象类型 nothing"},
        {query({{"from", "2026-01-01"}, {"to", "2026-12-31"}, {"entity", "x"}, {"entity_id", "5"}, {"actor", "u"},
                {"client_ip", "1.2.3.4"}, {"request_id", "r1"}}),
         "筛选条件,开始 2026-01-01；结束 2026-12-31；对象类型 x；对象 id 5；操作人 u；来源 IP 1.2.3.4；请求号 r1"},
        {query({{"entity", "nothing"}, {"entity_id", "-3"}, {"page", "2"}}), "筛选条件,对象类型 nothing"},
        {query({{"entity", ""}, {"to", "1999-01-01"}}), "筛选条件,结束 1999-01-01"},
    };
    for (const auto& c : cases) {
        HttpResult r = export_file(c.q);
        ASSERT_EQ(r.status, 200) << c.q;
        EXPECT_NE(r.body.find("\r\n" + c.scope_line + "\r\n"), std::string::npos) << c.q << "\n" << r.body;
        // No matching row: rows 1 to 6 only.
        const std::string tail = "\r\n共,0 条\r\n\r\n时间,操作人,动作,对象类型,对象 id,来源 IP,请求号,摘要\r\n";
        // Stops the test before the subtraction below could wrap around on a body shorter than the
        // tail.
        ASSERT_GE(r.body.size(), tail.size());
        EXPECT_EQ(r.body.substr(r.body.size() - tail.size()), tail) << c.q;
    }
    // Only the scope line is checked here, since the number of rows in the unfiltered log is not
    // under the test's control.
    HttpResult all = export_file("");
    EXPECT_NE(all.body.find("\r\n筛选条件,全部记录\r\n"), std::string::npos);
}

TEST_F(AuditApiTest, XlsxExport) {
    // The detail has a line break and the characters & < >, which must survive being escaped in
    // the sheet's XML and read back.
    insert(ts_, {"2026-03-01 10:00:00", "=a,b", "update", "probe3", 7, "N1", "两行\n摘要 & <x>", "127.0.0.1", "r"});
    HttpResult r = export_file(query({{"entity", "probe3"}, {"format", "xlsx"}}));
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.header("Content-Type"), "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet");
    std::string disposition = r.header("Content-Disposition");
    EXPECT_EQ(disposition.rfind("attachment; filename=\"audit-logs-", 0), 0u);
    EXPECT_EQ(disposition.substr(disposition.size() - 6), ".xlsx\"");

    SheetTable t = read_first_sheet(r.body);
    using V = std::vector<std::string>;
    // The reader returns row 1 as the header, here filled up with empty cells to the eight
    // columns, while the short rows after it end at their last filled cell.
    EXPECT_EQ(t.header, (V{"报表", "审计日志", "", "", "", "", "", ""}));
    // Five rows remain: sheet rows 2, 3, 4, 6 and 7. The empty row 5 is not returned, so an index
    // into rows is not a fixed distance from the sheet row.
    ASSERT_EQ(t.rows.size(), 5u);
    EXPECT_EQ(t.rows[0].row, 2);
    EXPECT_EQ(t.rows[0].cells, (V{"筛选条件", "对象类型 probe3"}));
    EXPECT_EQ(t.rows[1].cells.at(0), "导出时间");
    EXPECT_EQ(t.rows[1].cells.at(1).size(), 19u);
    EXPECT_EQ(t.rows[2].cells, (V{"共", "1 条"}));
    EXPECT_EQ(t.rows[3].row, 6);  // row 5 is the empty one
    EXPECT_EQ(t.rows[3].cells, (V{"时间", "操作人", "动作", "对象类型", "对象 id", "来源 IP", "请求号", "摘要"}));
    // Cells hold the stored text: no formula guard is needed in a workbook.
    EXPECT_EQ(t.rows[4].cells, (V{"2026-03-01 10:00:00", "=a,b", "update", "probe3", "7", "127.0.0.1", "r",
                                  "两行\n摘要 & <x>"}));
    // The reader hands back each cell as text, so the raw XML is needed to tell a number cell from
    // a string. E7 is the fifth column, the entity id, in the first data row.
    const ZipArchive zip(r.body);
    const ZipEntry* sheet = zip.find("xl/worksheets/sheet1.xml");
    ASSERT_NE(sheet, nullptr);
    EXPECT_EQ(sheet->method, 8);  // deflated while streaming
    EXPECT_NE(zip.extract(*sheet).find("<c r=\"E7\"><v>7</v></c>"), std::string::npos);  // entity_id is a number cell
}

TEST_F(AuditApiTest, LargeExportsEqualTheRows) {
    // Far more than one streamed piece, with texts that need quoting.
    ts_.db().write([](sqlite3* c) {
        // The actor always contains a comma and the detail always contains quotes, so both are
        // quoted in each CSV row. The rows share one time, which leaves their order to something
        // other than the time.
        Stmt s(c,
               "INSERT INTO audit_log (at, actor, action, entity, entity_id, entity_no, detail, client_ip, request_id) "
               "VALUES (?, 'u,' || ?, 'update', 'bulk', ?, '', ?, '10.0.0.1', '');");
        for (int i = 0; i < 6000; ++i) {
            s.bind(1, "2026-03-01 10:00:00").bind(2, std::to_string(i % 7)).bind(3, int64_t{i});
            s.bind(4, "第 " + std::to_string(i) + " 行 \"明细\" " + std::string(static_cast<size_t>(i % 40), 'x'));
            s.run();
            // The statement is reused, and SQLite refuses new bindings on one that has been
            // stepped but not reset.
            sqlite3_reset(s.handle());
        }
    });
    AuditFilter bulk;
    bulk.entity = "bulk";
    // The expected order is taken from this query instead of the insert loop, so the test asks
    // that the downloads agree with it even among rows of equal time.
    const std::vector<AuditRow> rows = audit_all(ts_.db(), bulk);
    ASSERT_EQ(rows.size(), 6000u);

    HttpResult csv = export_file("?entity=bulk");
    ASSERT_EQ(csv.status, 200);
    // Starts at the count line because the export time stands before it and varies; the body is
    // then compared from its end backwards by this length.
    std::string expected = "\r\n共,6000 条\r\n\r\n时间,操作人,动作,对象类型,对象 id,来源 IP,请求号,摘要\r\n";
    for (const AuditRow& r : rows) {
        expected += r.at + ",\"" + r.actor + "\",update,bulk," + std::to_string(r.entity_id) + ",10.0.0.1,,\"";
        // Doubles each quote, as CSV requires inside a quoted field.
        for (char c : r.detail) expected += c == '"' ? std::string("\"\"") : std::string(1, c);
        expected += "\"\r\n";
    }
    ASSERT_GT(csv.body.size(), expected.size());
    EXPECT_EQ(csv.body.substr(csv.body.size() - expected.size()), expected);

    HttpResult xlsx = export_file("?entity=bulk&format=xlsx");
    ASSERT_EQ(xlsx.status, 200);
    SheetTable t = read_first_sheet(xlsx.body);
    // The 4 are the scope, time, count and column heading rows; row 1 is in the header and the
    // empty row is skipped. Data row i is therefore at i + 4.
    ASSERT_EQ(t.rows.size(), 6000u + 4);
    EXPECT_EQ(t.rows[2].cells, (std::vector<std::string>{"共", "6000 条"}));
    for (size_t i = 0; i < rows.size(); ++i) {
        const std::vector<std::string>& cells = t.rows[i + 4].cells;
        ASSERT_EQ(cells.size(), 8u);
        EXPECT_EQ(cells[1], rows[i].actor);
        EXPECT_EQ(cells[4], std::to_string(rows[i].entity_id));
        EXPECT_EQ(cells[7], rows[i].detail);
    }
}

TEST_F(AuditApiTest, FormatChoice) {
    // Only the exact lower-case "xlsx" selects a workbook; anything else gives CSV without an
    // error. If the parameter is repeated, the first one counts.
    struct Case {
        std::string q;
        bool xlsx;
    } cases[] = {
        {"?format=xlsx", true}, {"?format=XLSX", false}, {"?format=xls", false},
        {"?format=", false},    {"?format=csv", false},  {"?format=xlsx&format=csv", true},
        {"?format=csv&format=xlsx", false},
    };
    for (const auto& c : cases) {
        HttpResult r = export_file(c.q + "&entity=none");
        ASSERT_EQ(r.status, 200) << c.q;
        std::string disposition = r.header("Content-Disposition");
        // The lengths 6 and 5 are those of the endings compared, closing quote included.
        EXPECT_EQ(disposition.substr(disposition.size() - (c.xlsx ? 6 : 5)), c.xlsx ? ".xlsx\"" : ".csv\"") << c.q;
        // The content must agree with the name: a ZIP archive begins with "PK", the CSV with its
        // byte order mark.
        EXPECT_EQ(r.body.rfind(c.xlsx ? "PK" : "\xEF\xBB\xBF", 0), 0u) << c.q;
    }
}

TEST_F(AuditApiTest, EachDownloadIsAuditedOnce) {
    AuditFilter exports;
    exports.entity = "report";
    // Counted first so that the checks rest on the difference, whatever was logged earlier.
    const size_t before = audit_all(ts_.db(), exports).size();
    ASSERT_EQ(export_file("?entity=none").status, 200);
    ASSERT_EQ(export_file("?entity=none&format=xlsx").status, 200);
    auto rows = audit_all(ts_.db(), exports);
    ASSERT_EQ(rows.size(), before + 2);
    EXPECT_EQ(rows[0].action, "export");
    // The path is stored without its query string, so both formats leave the same entity_no.
    EXPECT_EQ(rows[0].entity_no, "/api/audit-logs/export");
    // The list itself is no download.
    ASSERT_EQ(list("?entity=none").status, 200);
    EXPECT_EQ(audit_all(ts_.db(), exports).size(), before + 2);
}

// A sheet holds 1,048,576 rows; with its six head rows, 1,048,571 audit rows
// are one too many. The XLSX is refused before its first byte; a narrower
// filter still exports.
TEST_F(AuditApiTest, XlsxPastTheSheetLimitIsRefusedBeforeAnyByte) {
    add_probe_rows();
    // A recursive query makes all the rows in one statement. 1,048,570 of them would just fill the
    // sheet, so the upper bound must stay exactly one above that.
    ts_.db().write([](sqlite3* c) {
        Stmt(c,
             "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1048571) "
             "INSERT INTO audit_log (at, actor, action, entity, entity_id, entity_no, detail, client_ip, request_id) "
             "SELECT '2026-01-01 00:00:00', 'bulk', 'create', 'bulk', i, '', '', '', '' FROM n;")
            .run();
    });
    const HttpResult refused = export_file("?format=xlsx&entity=bulk");
    test::expect_envelope(refused, 400, "EXPORT_TOO_LARGE", kXlsxTooLargeMessage);
    // With no file name header and a JSON error as the body, the refusal must have been decided
    // before the download's headers were sent.
    EXPECT_TRUE(refused.header("Content-Disposition").empty());
    const HttpResult probe = export_file("?format=xlsx&entity=probe");
    ASSERT_EQ(probe.status, 200);
    // The five probe rows plus the four head rows the reader returns. It shows that the limit
    // applies to the filtered rows, not to the table.
    EXPECT_EQ(read_first_sheet(probe.body).rows.size(), 5u + 4);
}

TEST_F(AuditApiTest, NeedsAuditRead) {
    test::add_user(ts_, "viewer1", "viewer", "viewer-password");
    ApiClient viewer = test::signed_in_client(ts_, "viewer1", "viewer-password");
    // The exports are refused with the same JSON error as the list, whichever format was asked
    // for.
    for (const char* path : {"/api/audit-logs", "/api/audit-logs/export", "/api/audit-logs/export?format=xlsx"}) {
        HttpResult r = viewer.get(path);
        EXPECT_EQ(r.status, 403) << path;
        EXPECT_EQ(r.json().value("code", ""), "FORBIDDEN") << path;
        EXPECT_EQ(r.json().value("message", ""), "没有权限执行该操作: audit.read") << path;
    }
    // Without a session the answer is 401, distinct from the 403 for a signed-in user who lacks
    // the permission.
    ApiClient anonymous(ts_);
    EXPECT_EQ(anonymous.get("/api/audit-logs").status, 401);
}

} // namespace
} // namespace mirvel
