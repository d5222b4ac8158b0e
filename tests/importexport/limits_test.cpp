// The limits of an upload, through the real server: 5 MiB of file (exactly
// that passes, declared or chunked), 5,000 data rows (blank rows do not
// count), and the order session, permission, size: a viewer learns nothing
// about sizes, and a declared size over the limit is refused unread.
#include <gtest/gtest.h>

#include <thread>

#include "core/zip_test_support.h"
#include "import_fixture.h"
#include "support/raw_http.h"

namespace mirvel::test {
namespace {

// 5 * 1024 * 1024 bytes, so the 5MB in the messages is counted in binary units.
constexpr size_t kLimit = 5242880;

const std::vector<std::string> kCustomerHeader = {"编码", "名称"};

// A readable customer workbook padded with a stored part to exactly `size`.
std::string padded_workbook(size_t size) {
    const std::string sheet =
        test_sheet("<row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>编码</t></is></c>"
                   "<c r=\"B1\" t=\"inlineStr\"><is><t>名称</t></is></c></row>"
                   "<row r=\"2\"><c r=\"A2\" t=\"inlineStr\"><is><t>BIG</t></is></c>"
                   "<c r=\"B2\" t=\"inlineStr\"><is><t>大文件客户</t></is></c></row>");
    // Only the padding differs between two builds, so each byte added to the stored part makes the
    // archive one byte longer.
    const auto build = [&](size_t pad) {
        return make_zip({{"xl/workbook.xml", test_workbook()},
                         {"xl/_rels/workbook.xml.rels", test_rels("worksheets/sheet1.xml")},
                         {"xl/worksheets/sheet1.xml", sheet},
                         {"xl/media/pad.bin", std::string(pad, 'p')}});
    };
    // The archive with empty padding gives the fixed overhead, and the rest of `size` becomes
    // padding: an overhead of 1,500 bytes would leave 5242880 - 1500 = 5241380. `size` must not be
    // below the overhead, or the unsigned subtraction wraps.
    const size_t bare = build(0).size();
    return build(size - bare);
}

// Raw connections do not go through ApiClient, so the session has to be carried by hand. Cookies
// a=1 and b=2 give "a=1; b=2; ", with the separator after the last one too.
std::string cookie_header(const ApiClient& client) {
    std::string cookie;
    for (const auto& [name, value] : client.cookies) cookie += name + "=" + value + "; ";
    return cookie;
}

class ImportLimitsTest : public ImportApiTest {};

TEST_F(ImportLimitsTest, FileSizeAtAndPastTheLimit) {
    const std::string at = padded_workbook(kLimit);
    // Checks the padding arithmetic first; a file one byte off would no longer test the boundary.
    ASSERT_EQ(at.size(), kLimit);
    HttpResult r = upload("/api/customers/import", at);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json()["inserted"], 1);

    for (const char* path : {"/api/customers/import", "/api/openings/fund/import"}) {
        // Taken anew for each path, and after the accepted import above, whose customer therefore
        // belongs to the baseline.
        const Unchanged before = state();
        r = upload(path, padded_workbook(kLimit + 1));
        expect_envelope(r, 400, "IMPORT_TOO_LARGE", "文件超过 5MB 上限，请分批导入");
        expect_unchanged(before, path);
    }
}

TEST_F(ImportLimitsTest, DataRowsAtAndPastTheLimit) {
    Rows rows;
    // Codes run from C10000 to C14999, all different, so each row is an insert. Blank rows go in
    // after i = 0, 1000, 2000, 3000 and 4000, which makes 5,005 rows below the header, of which
    // 5,000 count.
    for (int i = 0; i < 5000; ++i) {
        rows.push_back({"C" + std::to_string(10000 + i), "客户"});
        if (i % 1000 == 0) rows.push_back({});  // blank rows are not counted
    }
    HttpResult r = upload("/api/customers/import", sheet_xlsx(kCustomerHeader, rows));
    ASSERT_EQ(r.status, 200) << r.body.substr(0, 300);
    EXPECT_EQ(r.json()["inserted"], 5000);

    // The 5,001st data row. The other 5,000 codes are stored by now, so this also shows that rows
    // matching existing customers count towards the limit.
    rows.push_back({"C99999", "多一行"});
    const Unchanged before = state();
    for (const char* path : {"/api/customers/import", "/api/openings/receivable/import"}) {
        // The openings path gets a header of its own, but the rows stay as they are, with 客户 under
        // the amount and no date. The expected answer is still the row limit, not a list of cell
        // problems.
        const std::vector<std::string> header =
            std::string(path).find("openings") != std::string::npos
                ? std::vector<std::string>{"客户编码", "金额（元）", "业务日期"}
                : kCustomerHeader;
        r = upload(path, sheet_xlsx(header, rows));
        expect_envelope(r, 400, "IMPORT_TOO_LARGE", "单次最多导入 5000 行，请分批导入");
    }
    expect_unchanged(before);
}

// The declared length is refused before the body is read: the head alone
// gets its answer.
TEST_F(ImportLimitsTest, DeclaredLengthRefusedUnread) {
    const std::string cookie = cookie_header(admin());
    // Session cookie and CSRF token are valid, so the size is what gets refused. No body ever
    // follows the head, so a server that waited for one could not give this answer.
    const RawAnswer answer = raw_exchange(
        server().port(), raw_head("POST", "/api/items/import",
                                  {{"Cookie", cookie},
                                   {"X-CSRF-Token", admin().csrf},
                                   {"X-API-Version", "1"},
                                   {"Content-Length", std::to_string(kLimit + 1)}}),
        10s);
    EXPECT_EQ(answer.status, 400) << answer.body;
    EXPECT_EQ(answer.json().value("code", ""), "IMPORT_TOO_LARGE");
    EXPECT_EQ(answer.json().value("message", ""), "文件超过 5MB 上限，请分批导入");
}

TEST_F(ImportLimitsTest, ChunkedUploadMeetsTheSameLimit) {
    const std::string cookie = cookie_header(admin());
    const auto send_chunked = [&](const std::string& content) {
        RawConnection conn(server().port());
        conn.send(raw_head("POST", "/api/customers/import",
                           {{"Cookie", cookie},
                            {"X-CSRF-Token", admin().csrf},
                            {"X-API-Version", "1"},
                            {"Transfer-Encoding", "chunked"}}));
        // Sending runs on its own thread because the server may answer before it has taken the
        // whole body; sending everything first could leave both sides blocked on full buffers. The
        // thread uses `conn` by reference, so it is joined before the lambda returns.
        std::thread sender([&conn, body = chunked(content)] { conn.send(body); });
        const RawAnswer answer = conn.read_answer(30s);
        sender.join();
        return answer;
    };
    const Unchanged before = state();
    RawAnswer answer = send_chunked(padded_workbook(kLimit + 1));
    EXPECT_EQ(answer.status, 400) << answer.body;
    EXPECT_EQ(answer.json().value("code", ""), "IMPORT_TOO_LARGE");
    // 15 MiB that is no workbook at all still gets the size code, so the limit is met before the
    // content is judged.
    answer = send_chunked(std::string(3 * kLimit, 'x'));
    EXPECT_EQ(answer.json().value("code", ""), "IMPORT_TOO_LARGE");
    expect_unchanged(before);

    // With the chunk framing more than kLimit bytes cross the wire, yet the upload passes: the
    // limit applies to the decoded content.
    answer = send_chunked(padded_workbook(kLimit));
    EXPECT_EQ(answer.status, 200) << answer.body;
}

TEST_F(ImportLimitsTest, SessionThenPermissionThenSize) {
    add_user(server(), "viewer1", "viewer", "Viewer-Pass-1");
    ApiClient viewer = signed_in_client(server(), "viewer1", "Viewer-Pass-1");
    // Sends only a head that declares one byte too many. Since the size is wrong in every call,
    // the status tells which check came first; a null client sends no cookie or token and stands
    // for a missing session.
    const auto declared_big = [&](const ApiClient* client, const std::string& path) {
        std::vector<std::pair<std::string, std::string>> headers = {{"X-API-Version", "1"},
                                                                    {"Content-Length", std::to_string(kLimit + 1)}};
        if (client) {
            headers.emplace_back("Cookie", cookie_header(*client));
            headers.emplace_back("X-CSRF-Token", client->csrf);
        }
        return raw_exchange(server().port(), raw_head("POST", path, headers), 10s);
    };
    RawAnswer answer = declared_big(nullptr, "/api/customers/import");
    EXPECT_EQ(answer.status, 401) << answer.body;
    for (const auto& [path, permission] : std::vector<std::pair<std::string, std::string>>{
             {"/api/customers/import", "customer.write"},
             {"/api/items/import", "item.write"},
             {"/api/openings/stock/import", "opening.write"}}) {
        answer = declared_big(&viewer, path);
        EXPECT_EQ(answer.status, 403) << path << " " << answer.body;
        EXPECT_EQ(answer.json().value("message", ""), "没有权限执行该操作: " + permission);
        // A small sheet gets the same refusal as the oversized declaration. It has customer
        // columns on all three paths, so the permission is also decided before the header is
        // looked at.
        const HttpResult small = upload(path, sheet_xlsx(kCustomerHeader, {{"V1", "看客"}}), "", &viewer);
        expect_envelope(small, 403, "FORBIDDEN", "没有权限执行该操作: " + permission);
    }
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM customer;"), 0);
    // Viewers may still read: export and template.
    EXPECT_EQ(viewer.get("/api/customers/export").status, 200);
    EXPECT_EQ(viewer.get("/api/customers/template").status, 200);
    // Also a GET, but the read access above does not extend to the openings.
    EXPECT_EQ(viewer.get("/api/openings/status").status, 403);
}

} // namespace
} // namespace mirvel::test
