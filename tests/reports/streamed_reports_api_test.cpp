// Report answers over 1 MiB written as they are read: through the real
// server they arrive chunked with the bytes the same rows give when built
// whole; a short one keeps its length; what refuses an answer (an unknown
// account, a running balance beyond 64 bits) is answered as JSON before its
// first byte, however far into the rows it lies. The fund ledger's downloads
// are written as its lines are read, in the slots of the other exports.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "documents/fund_ledger.h"
#include "documents/settlement.h"
#include "http/http_json.h"
#include "reports/report_defs.h"
#include "reports/report_download.h"
#include "reports/report_fixture.h"
#include "support/eventually.h"
#include "support/pinned_clock.h"
#include "support/raw_http.h"

using namespace mirvel;
using namespace mirvel::test;

namespace {

constexpr const char* kOverflow = "金额合计超出可计算的范围，请缩小查询范围";

class StreamedReports : public ReportApi {
protected:
    void SetUp() override {
        ReportApi::SetUp();
        exec("INSERT INTO fund_account (id, code, name, kind, opening_cents, created_at, updated_at) "
             "VALUES (901, 'F901', '测试基本户', 'BANK', 500, 'x', 'x'), (902, 'F902', '测试现金', 'CASH', 0, 'x', 'x');");
    }

    // `n` settlements straight into the table, spread over 2026 and two
    // accounts; receipt i is i cents, payments every third, with texts that
    // need escaping now and then.
    void add_settlements(int n, int64_t first_id = 1) {
        exec("WITH RECURSIVE n(i) AS (SELECT " + std::to_string(first_id) + " UNION ALL SELECT i + 1 FROM n WHERE i < " +
             std::to_string(first_id + n - 1) +
             ") INSERT INTO settlement (id, settle_no, direction, partner_key, partner_name, amount_cents, "
             "settled_on, reverses_id, note, created_at, created_by, account_id, method, operator) "
             "SELECT i, printf('SK%07d', i), CASE WHEN i % 3 = 0 THEN -1 ELSE 1 END, 'T:客户' || (i % 40), "
             "'客户 \"' || (i % 40) || '\"', i, printf('2026-%02d-%02d', 1 + i % 12, 1 + i % 28), "
             "CASE WHEN i % 97 = 0 THEN i - 1 ELSE 0 END, CASE WHEN i % 50 = 0 THEN 'a\\b' || char(9) ELSE "
             "'第' || i || '笔' END, 'x', 'x', 901 + i % 2, CASE WHEN i % 5 = 0 THEN 'BANK' ELSE 'CASH' END, "
             "'张三' FROM n;");
    }

    // The ledger as it was answered when built whole: rows read at once,
    // each a JSON tree.
    std::string ledger_built_whole(int64_t account, const std::string& from, const std::string& to) {
        nlohmann::json rows = nlohmann::json::array();
        for (const FundLedgerRow& r : services().settlement.ledger(account, from, to)) {
            rows.push_back(json_row(fund_ledger_def(), r));
        }
        return json_text(rows);
    }

    // The ledger's download as it was answered when built whole: every line
    // read first, then the file written from them.
    std::string download_built_whole(TableFormat format, int64_t account, const std::string& from,
                                     const std::string& to) {
        const ReportDef<FundLedgerRow>& def = fund_ledger_def();
        std::string body;
        TableStream out(format, def.title(), [&body](std::string_view bytes) {
            body.append(bytes);
            return true;
        });
        write_header_row(out, def);
        write_table_rows(out, def, services().settlement.ledger(account, from, to));
        out.finish();
        return body;
    }

    // The signed-in request for `target` as raw bytes.
    std::string raw_get(const std::string& target) {
        std::string cookies;
        for (const auto& [name, value] : admin().cookies) cookies += (cookies.empty() ? "" : "; ") + name + "=" + value;
        return raw_head("GET", target, {{"X-API-Version", "1"}, {"Cookie", cookies}});
    }
};

TEST_F(StreamedReports, LongFundLedgersArriveChunkedWithTheBytesOfTheWholeAnswer) {
    add_settlements(12000);  // about 3 MiB for all accounts
    const struct {
        std::string query;
        int64_t account;
        std::string from, to;
        bool chunked;
    } cases[] = {
        {"account_id=all", -1, "", "", true},
        {"account_id=all&from=2026-02-01&to=2026-11-30", -1, "2026-02-01", "2026-11-30", true},
        {"account_id=901", 901, "", "", true},
        {"account_id=902&from=2026-03-01&to=2026-03-31", 902, "2026-03-01", "2026-03-31", false},
        {"account_id=901&from=2027-01-01", 901, "2027-01-01", "", false},
        {"", 0, "", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        const HttpResult r = admin().get("/api/reports/fund-ledger?" + c.query);
        ASSERT_EQ(r.status, 200);
        EXPECT_EQ(r.body, ledger_built_whole(c.account, c.from, c.to));
        EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
        EXPECT_EQ(r.header("Cache-Control"), "no-store");
        if (c.chunked) {
            EXPECT_GT(r.body.size(), 1024u * 1024);
            EXPECT_EQ(r.header("Transfer-Encoding"), "chunked");
        } else {
            EXPECT_LE(r.body.size(), 1024u * 1024);
            EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));
        }
    }
}

// Balances that leave 64 bits only at the end of a long ledger: refused
// before the first byte; large amounts that come back within 64 bits are
// answered.
TEST_F(StreamedReports, ARunningBalanceBeyond64BitsIsRefusedBeforeTheFirstByte) {
    add_settlements(12000);
    const std::string big = "4611686018427387904";  // 2^62
    const auto add_big = [&](int64_t id, int direction, const std::string& day) {
        exec("INSERT INTO settlement (id, settle_no, direction, partner_key, partner_name, amount_cents, settled_on, "
             "reverses_id, note, created_at, created_by, account_id) VALUES (" +
             std::to_string(id) + ", 'BIG" + std::to_string(id) + "', " + std::to_string(direction) + ", 'T:x', 'x', " +
             big + ", '" + day + "', 0, '', 'x', 'x', 901);");
    };
    // In, out, in: never beyond 2^62 + the small ones.
    add_big(900001, 1, "2026-12-29");
    add_big(900002, -1, "2026-12-30");
    add_big(900003, 1, "2026-12-31");
    for (const char* query : {"account_id=all", "account_id=901"}) {
        SCOPED_TRACE(query);
        const HttpResult r = admin().get(std::string("/api/reports/fund-ledger?") + query);
        ASSERT_EQ(r.status, 200);
        EXPECT_EQ(r.body, ledger_built_whole(query == std::string("account_id=all") ? -1 : 901, "", ""));
    }
    // A fourth and a fifth in: the last lines pass 2^63.
    add_big(900004, 1, "2026-12-31");
    add_big(900005, 1, "2026-12-31");
    for (const char* query : {"account_id=all", "account_id=901", "account_id=901&from=2026-06-01",
                              "account_id=all&to=2026-12-31"}) {
        SCOPED_TRACE(query);
        const HttpResult r = admin().get(std::string("/api/reports/fund-ledger?") + query);
        expect_envelope(r, 400, "AMOUNT_OVERFLOW", kOverflow);
        EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));
    }
    // Before the range they make the opening balance, refused the same way;
    // the other account and a range before them are answered.
    expect_envelope(admin().get("/api/reports/fund-ledger?account_id=901&from=2027-01-01"), 400, "AMOUNT_OVERFLOW",
                    kOverflow);
    EXPECT_EQ(admin().get("/api/reports/fund-ledger?account_id=902").status, 200);
    EXPECT_EQ(admin().get("/api/reports/fund-ledger?account_id=901&to=2026-12-30").status, 200);
    expect_envelope(admin().get("/api/reports/fund-ledger?account_id=903"), 404, "NOT_FOUND", "资金账户不存在");
}

// The CSV and XLSX of the fund ledger: the bytes built whole, for one
// account, all of them, a period that opens with the balance brought forward,
// a period without a settlement; the CSV goes out in chunks as it is written,
// the XLSX with its length.
TEST_F(StreamedReports, FundLedgerDownloadsAreWrittenAsTheLedgerIsRead) {
    const PinnedClock pinned;  // the file names' day
    add_settlements(12000);
    const struct {
        std::string query;
        int64_t account;
        std::string from, to;
    } cases[] = {
        {"account_id=all", -1, "", ""},
        {"account_id=all&from=2026-02-01&to=2026-11-30", -1, "2026-02-01", "2026-11-30"},
        {"account_id=901", 901, "", ""},
        {"account_id=902&from=2026-03-01&to=2026-03-31", 902, "2026-03-01", "2026-03-31"},
        {"account_id=901&from=2027-01-01", 901, "2027-01-01", ""},
        {"account_id=all&from=2026-05-02&to=2026-05-01", -1, "2026-05-02", "2026-05-01"},
        {"", 0, "", ""},
    };
    for (const auto& c : cases) {
        for (const TableFormat format : {TableFormat::csv, TableFormat::xlsx}) {
            const bool csv = format == TableFormat::csv;
            SCOPED_TRACE(c.query + (csv ? " csv" : " xlsx"));
            const HttpResult r =
                admin().get("/api/reports/fund-ledger?" + c.query + (csv ? "&format=csv" : "&format=xlsx"));
            ASSERT_EQ(r.status, 200) << r.body.substr(0, 200);
            EXPECT_TRUE(r.body == download_built_whole(format, c.account, c.from, c.to));
            EXPECT_EQ(r.header("Content-Type"), table_content_type(format));
            EXPECT_EQ(r.header("Content-Disposition"),
                      "attachment; filename=\"" + report_file_name("fund-ledger-", format) + "\"");
            if (csv) {
                EXPECT_EQ(r.header("Transfer-Encoding"), "chunked");
                EXPECT_EQ(r.header("Content-Length"), "");
            } else {
                EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));
            }
        }
    }
    // Refusals come before any byte of the file.
    expect_envelope(admin().get("/api/reports/fund-ledger?account_id=903&format=csv"), 404, "NOT_FOUND",
                    "资金账户不存在");
    expect_envelope(admin().get("/api/reports/fund-ledger?account_id=903&format=xlsx"), 404, "NOT_FOUND",
                    "资金账户不存在");
    EXPECT_EQ(exports_running(), 0);
}

// A fund ledger download under way holds an export slot from before its
// first byte to its last line, as the stock ledger's does: two that their
// readers leave unread hold both, and further downloads of either are
// refused until one ends.
TEST_F(StreamedReports, FundLedgerDownloadsShareTheExportSlots) {
    add_settlements(120000);  // about 9 MiB of CSV: more than the sockets hold
    RawOptions stalled;
    stalled.receive_buffer = 2048;
    std::vector<RawConnection> readers;
    for (int i = 0; i < 2; ++i) {
        readers.emplace_back(server().port(), "127.0.0.1", stalled);
        ASSERT_TRUE(readers.back().send(raw_get("/api/reports/fund-ledger?account_id=all&format=csv")));
        ASSERT_TRUE(eventually([&] { return exports_running() == i + 1; }));
    }
    // The answer began long before the ledger was read to its end.
    ASSERT_TRUE(eventually([&] {
        readers.front().wait_closed(10ms);
        return readers.front().received().find("\r\n\r\n") != std::string::npos;
    }));
    EXPECT_EQ(readers.front().received().rfind("HTTP/1.1 200", 0), 0u);
    EXPECT_EQ(exports_running(), 2);
    for (const char* path : {"/api/reports/fund-ledger?account_id=all&format=csv",
                             "/api/reports/fund-ledger?account_id=901&from=2026-12-01&format=xlsx",
                             "/api/reports/stock-ledger?format=csv"}) {
        expect_envelope(admin().get(path), 503, "EXPORT_BUSY", "正在进行的导出过多，请稍后再试");
    }
    // The page of the fund ledger is no export.
    EXPECT_EQ(admin().get("/api/reports/fund-ledger?account_id=all&limit=100").status, 200);
    for (RawConnection& r : readers) r.close();
    ASSERT_TRUE(eventually([] { return exports_running() == 0; }));
    EXPECT_EQ(admin().get("/api/reports/fund-ledger?account_id=901&from=2026-12-01&format=xlsx").status, 200);
    EXPECT_EQ(admin().get("/api/reports/fund-ledger?account_id=902&format=csv").status, 200);
}

// A page of the stock ledger at its largest is over 1 MiB: chunked, with the
// bytes of the page built whole.
TEST_F(StreamedReports, ALargePageArrivesChunkedWithTheBytesOfTheWholeAnswer) {
    make_history();
    exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 6000) "
         "INSERT INTO stock_ledger (id, doc_id, doc_line_id, biz_type, biz_time, warehouse_id, item_id, qty, "
         "amount_cents, created_at) SELECT 7000000 + i, " +
         std::to_string(receipt1) + ", 8000000 + i, 'PUR_IN', printf('2026-04-%02d 10:00:00', 1 + i % 28), 1, " +
         std::to_string(apple) + ", i * 10000, i, 'x' FROM n;");
    for (const char* query : {"limit=5000", "limit=5000&offset=3000", "limit=100"}) {
        SCOPED_TRACE(query);
        const HttpResult r = admin().get(std::string("/api/reports/stock-ledger?") + query);
        ASSERT_EQ(r.status, 200);
        const nlohmann::json answer = nlohmann::json::parse(r.body);
        EXPECT_EQ(json_text(answer), r.body);  // compact, members in byte order
        ReportFilter filter;
        filter.limit = answer.value("limit", 0);
        filter.offset = answer.value("offset", 0);
        const StockLedgerPage page = services().report.stock_ledger_page(filter);
        ASSERT_EQ(answer["rows"].size(), page.rows.size());
        for (size_t i = 0; i < page.rows.size(); ++i) {
            ASSERT_EQ(answer["rows"][i], json_row(stock_ledger_def(), page.rows[i])) << i;
        }
        EXPECT_EQ(answer["total"], 6003);
        const bool large = r.body.size() > 1024u * 1024;
        EXPECT_EQ(large, page.rows.size() == 5000);
        EXPECT_EQ(r.header("Transfer-Encoding"), large ? "chunked" : "");
    }
}

} // namespace
