// Streamed report downloads through the real server: a large CSV arrives in
// pieces that join into exactly the rows, a cancelled one gives its slot
// back, a failure mid-way breaks only that transfer, at most two run at
// once; an XLSX is sent with its length and leaves no temporary file.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/db.h"
#include "core/ids.h"
#include "core/xlsx_reader.h"
#include "core/xlsx_writer.h"
#include "reports/report_download.h"
#include "reports/report_fixture.h"
#include "support/eventually.h"
#include "support/raw_http.h"

using namespace mirvel;
using namespace mirvel::test;
namespace fs = std::filesystem;

namespace {

class ReportDownloads : public ReportApi {
protected:
    void SetUp() override {
        ReportApi::SetUp();
        temp_ = fs::temp_directory_path() / ("mirvel-report-xlsx-" + random_hex(6));
        fs::create_directories(temp_);
        set_xlsx_temp_dir(temp_);
    }
    void TearDown() override {
        set_xlsx_temp_dir({});
        std::error_code ec;
        fs::remove_all(temp_, ec);
        ReportApi::TearDown();
    }

    // `n` receipts of apples written straight into the tables, one ledger
    // row each: row i (1-based) has quantity i and amount i cents, dated
    // 2026-03-<1 + i % 28> at 10:00:00, of document "D<i, five digits>"
    // (of `docs` documents, row i belongs to the one of i % docs).
    void add_rows(int n, int docs) {
        exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(docs) +
             ") INSERT INTO doc_header (id, doc_no, doc_type, doc_date, warehouse_id, status, created_at) "
             "SELECT 5000000 + i % " + std::to_string(docs) + ", printf('D%05d', i), 'PUR_IN', "
             "printf('2026-03-%02d', 1 + i % 28), 1, 'APPROVED', 'x' FROM n;");
        exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(n) +
             ") INSERT INTO stock_ledger (id, doc_id, doc_line_id, biz_type, biz_time, warehouse_id, item_id, qty, "
             "amount_cents, created_at) SELECT 7000000 + i, 5000000 + i % " + std::to_string(docs) +
             ", 8000000 + i, 'PUR_IN', printf('2026-03-%02d 10:00:00', 1 + i % 28), 1, " + std::to_string(apple) +
             ", i * 10000, i, 'x' FROM n;");
    }
    // The ledger download's line of row i.
    static std::string row_line(int i) {
        char line[160];
        std::snprintf(line, sizeof line, "2026-03-%02d 10:00:00,采购入库,,D%05d,A001,苹果,主仓库,%d,%d.%02d", 1 + i % 28,
                      i, i, i / 100, i % 100);
        return line;
    }

    std::string request(const std::string& path) {
        std::string cookies;
        for (const auto& [name, value] : admin().cookies) cookies += (cookies.empty() ? "" : "; ") + name + "=" + value;
        return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-API-Version: 1\r\nCookie: " + cookies + "\r\n\r\n";
    }

    // A download whose client reads nothing, with a receive buffer too small
    // to take the answer, so the server's writes wait until it is closed.
    class StalledDownload {
    public:
        StalledDownload(int port, const std::string& request) {
            fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            int small = 2048;
            ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_port = htons(static_cast<uint16_t>(port));
            addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
            EXPECT_EQ(::send(fd_, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
        }
        ~StalledDownload() { close(); }
        void close() {
            if (fd_ >= 0) ::close(fd_);
            fd_ = -1;
        }

    private:
        int fd_ = -1;
    };

    size_t temp_files() {
        size_t n = 0;
        for ([[maybe_unused]] const auto& e : fs::directory_iterator(temp_)) ++n;
        return n;
    }

    fs::path temp_;
};

TEST_F(ReportDownloads, LargeCsvJoinsIntoEveryRow) {
    constexpr int kRows = 6000;  // about 400 KiB: several pieces
    add_rows(kRows, kRows);
    const HttpResult r = admin().get("/api/reports/stock-ledger?format=csv");
    ASSERT_EQ(r.status, 200);
    ASSERT_GT(r.body.size(), 256u * 1024);
    const std::vector<std::string> lines = csv_lines(r);
    ASSERT_EQ(lines.size(), static_cast<size_t>(kRows) + 7);
    EXPECT_EQ(lines[1], "筛选条件,全部期间；商品 全部；仓库 全部；方向 全部；业务类型 全部；成本口径 含税价；共 6000 行；全部导出");
    for (int i = kRows; i >= 1; --i) {
        ASSERT_EQ(lines[6 + (kRows - i)], row_line(i)) << i;
    }
    const int64_t qty = int64_t{kRows} * (kRows + 1) / 2;
    EXPECT_EQ(lines.back(), "合计,,,,,,," + std::to_string(qty) + "," + std::to_string(qty / 100) + "." +
                                (qty % 100 < 10 ? "0" : "") + std::to_string(qty % 100));

    // The XLSX holds the same rows and is sent with its length.
    const HttpResult x = admin().get("/api/reports/stock-ledger?format=xlsx");
    ASSERT_EQ(x.status, 200) << x.body;
    EXPECT_EQ(x.header("Content-Length"), std::to_string(x.body.size()));
    EXPECT_TRUE(x.header("Transfer-Encoding").empty());
    const SheetTable sheet = read_first_sheet(x.body);
    ASSERT_EQ(sheet.rows.size(), static_cast<size_t>(kRows) + 5);
    EXPECT_EQ(sheet.rows[4].cells[3], "D06000");
    EXPECT_EQ(sheet.rows.back().cells[7], std::to_string(qty));
    EXPECT_EQ(temp_files(), 0u);
}

// A CSV goes out in chunks of at least 256 KiB, only the last one shorter.
TEST_F(ReportDownloads, CsvChunksHoldAtLeast256KiB) {
    add_rows(12000, 12000);  // about 800 KiB
    RawConnection raw(server().port());
    std::string req = request("/api/reports/stock-ledger?format=csv");
    req.insert(req.size() - 2, "Connection: close\r\n");
    ASSERT_TRUE(raw.send(req));
    ASSERT_TRUE(raw.wait_closed(30s));
    const std::string& in = raw.received();
    size_t at = in.find("\r\n\r\n");
    ASSERT_NE(at, std::string::npos);
    ASSERT_EQ(in.rfind("HTTP/1.1 200", 0), 0u) << in.substr(0, 80);
    at += 4;
    std::vector<size_t> chunks;
    for (;;) {
        const size_t eol = in.find("\r\n", at);
        ASSERT_NE(eol, std::string::npos);
        const size_t size = std::stoul(in.substr(at, eol - at), nullptr, 16);
        if (size == 0) break;
        chunks.push_back(size);
        at = eol + 2 + size + 2;
        ASSERT_LE(at, in.size());
    }
    ASSERT_GE(chunks.size(), 3u);
    for (size_t i = 0; i + 1 < chunks.size(); ++i) EXPECT_GE(chunks[i], 262144u) << "chunk " << i;
}

// A total that leaves 64 bits is refused before the first byte of a
// download, as an ordinary error answer, never 200 and a cut connection;
// read routes name it AMOUNT_OVERFLOW, whoever adds up.
TEST_F(ReportDownloads, OverflowingTotalsAnswerBeforeTheFirstByte) {
    make_history();
    dated("SAL_OUT", "2026-03-04", json::array({line(apple, "1", 1500)}), customer);
    exec("UPDATE stock_ledger_day_total SET amount_cents = 9223372036854775807 + 1 "
         "WHERE biz_date = (SELECT MIN(biz_date) FROM stock_ledger_day_total);");
    for (const char* kind : {"SAL_OUT", "PUR_IN"}) {
        exec(std::string("UPDATE doc_line SET amount_cents = 9223372036854775807 WHERE doc_id IN (SELECT id FROM "
                         "doc_header WHERE doc_type = '") + kind + "');");
    }
    // Two open receivables at the largest amount: the ageing's sums overflow
    // in the server's own addition.
    for (const char* key : {"T:甲", "T:乙"}) {
        exec(std::string("INSERT INTO ar_ap_entry (doc_id, doc_no, doc_type, direction, partner_name, partner_key, "
                         "biz_date, amount_cents, status, created_at) VALUES (0, 'X', 'OPENING_AR', 1, 'x', '") +
             key + "', '2026-01-01', 9223372036854775807, 'OPEN', '');");
    }
    // A document whose net and tax add up beyond 64 bits.
    exec("UPDATE doc_line SET net_cents = 9223372036854775807, tax_cents = 1 WHERE doc_id = " + std::to_string(sale) +
         ";");
    const std::string doc = std::to_string(sale);
    for (const std::string& path : {"/api/documents/" + doc, "/api/documents/" + doc + "/export",
                                    "/api/print/render?target_type=DOC&target_key=SAL_OUT&doc_id=" + doc}) {
        expect_envelope(admin().get(path), 400, "AMOUNT_OVERFLOW", "金额合计超出可计算的范围，请缩小查询范围");
    }
    const char* const message = "金额合计超出可计算的范围，请缩小查询范围";
    for (const char* path :
         {"/api/reports/stock-ledger?format=csv", "/api/reports/stock-ledger?format=xlsx",
          "/api/reports/sales-detail?format=csv", "/api/reports/sales-detail?format=xlsx",
          "/api/reports/purchase-detail?format=csv", "/api/reports/purchase-detail?format=xlsx",
          "/api/reports/ar-ap-aging?format=csv", "/api/reports/ar-ap-aging?format=xlsx",
          "/api/print/render?target_type=REPORT&target_key=ar-ap-aging",
          "/api/print/render?target_type=REPORT&target_key=sales-customer"}) {
        expect_envelope(admin().get(path), 400, "AMOUNT_OVERFLOW", message);
    }
    // The slots went back with the refusals.
    EXPECT_EQ(exports_running(), 0);
    EXPECT_EQ(admin().get("/api/reports/stock-ledger?format=csv&item_id=" + std::to_string(rice)).status, 200);
}

TEST_F(ReportDownloads, TwoAtOnceCancelFreesTheSlot) {
    add_rows(100000, 100);  // about 8 MiB: more than the sockets hold
    // Two streams whose readers read nothing keep their slots.
    StalledDownload first(server().port(), request("/api/reports/stock-ledger?format=csv"));
    ASSERT_TRUE(eventually([] { return exports_running() == 1; }));
    StalledDownload second(server().port(), request("/api/reports/stock-ledger?format=csv"));
    ASSERT_TRUE(eventually([] { return exports_running() == 2; }));
    for (const char* format : {"csv", "xlsx"}) {
        expect_envelope(admin().get(std::string("/api/reports/stock-ledger?to=2026-02-01&format=") + format), 503,
                        "EXPORT_BUSY", "正在进行的导出过多，请稍后再试");
    }
    // A JSON page is no export.
    EXPECT_EQ(admin().get("/api/reports/stock-ledger").status, 200);
    first.close();
    second.close();
    ASSERT_TRUE(eventually([] { return exports_running() == 0; }));
    EXPECT_EQ(admin().get("/api/reports/stock-ledger?format=csv&to=2026-02-01").status, 200);
    EXPECT_EQ(admin().get("/api/reports/stock-ledger?format=xlsx&to=2026-02-01").status, 200);
    ASSERT_TRUE(eventually([&] { return temp_files() == 0; }));
    EXPECT_EQ(admin().get("/api/health").status, 200);
}

TEST_F(ReportDownloads, XlsxWithoutItsFileAnswers500) {
    make_history();
    set_xlsx_temp_dir("/proc/mirvel-no-such-directory");
    expect_envelope(admin().get("/api/reports/stock-ledger?format=xlsx"), 500, "EXPORT_FAILED", "导出文件生成失败");
    set_xlsx_temp_dir(temp_);
    EXPECT_EQ(admin().get("/api/reports/stock-ledger?format=xlsx").status, 200);
    // The slot went back with the failure.
    EXPECT_EQ(admin().get("/api/reports/stock-ledger?format=xlsx").status, 200);
    EXPECT_EQ(admin().get("/api/reports/stock-ledger?format=csv").status, 200);
    EXPECT_EQ(admin().get("/api/reports/stock-ledger?format=csv").status, 200);
    EXPECT_EQ(admin().get("/api/reports/stock-ledger?format=csv").status, 200);
    EXPECT_EQ(temp_files(), 0u);
}

// A report query that fails after the answer began: the client sees a broken
// transfer, the server goes on, and the slot is free again.
TEST_F(ReportDownloads, FailureMidStreamBreaksOnlyThatTransfer) {
    TestServerOptions options;
    options.before_serve = [](HttpServer& http, httplib::Server& s) {
        const ServerServices* services = &http.services();
        s.Get("/test/report-stream~", [services](const httplib::Request&, httplib::Response& res) {
            send_report_stream(res, services->db, TableFormat::csv, "", "x.csv", [](sqlite3*) -> TableProducer {
                return [](sqlite3* conn, TableStream& out) {
                    for (int i = 0; i < 40000; ++i) {
                        if (i == 30000) Stmt(conn, "SELECT * FROM no_such_table;").run();
                        out.row({TableCell::integer(i), TableCell::plain("a row long enough to pass a piece or two")});
                    }
                };
            });
        });
    };
    TestServer failing(options);
    ApiClient client(failing);
    for (int i = 0; i < 3; ++i) {
        const HttpResult r = client.get("/test/report-stream~");
        EXPECT_EQ(r.status, 0) << "a broken transfer, not " << r.body.size() << " bytes";
    }
    ApiClient admin = admin_client(failing);
    EXPECT_EQ(admin.get("/api/reports/stock-ledger?format=csv").status, 200);
    EXPECT_EQ(admin.get("/api/health").status, 200);
}

// Files an earlier run left behind are removed at start-up once they are a
// day old; younger ones may belong to a running export.
TEST_F(ReportDownloads, StaleTemporaryFilesAreRemoved) {
    const fs::path old_file = temp_ / "mirvel-xlsx-0123456789abcdef.xlsx";
    const fs::path young_file = temp_ / "mirvel-xlsx-fedcba9876543210.sheet";
    const fs::path other_file = temp_ / "keep.txt";
    for (const fs::path& p : {old_file, young_file, other_file}) std::ofstream(p) << "x";
    fs::last_write_time(old_file, fs::file_time_type::clock::now() - std::chrono::hours(25));
    fs::last_write_time(other_file, fs::file_time_type::clock::now() - std::chrono::hours(25));
    EXPECT_EQ(remove_stale_xlsx_temp_files(std::chrono::hours(24)), 1);
    EXPECT_FALSE(fs::exists(old_file));
    EXPECT_TRUE(fs::exists(young_file));
    EXPECT_TRUE(fs::exists(other_file));
}

} // namespace
