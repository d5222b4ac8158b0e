// One document downloaded as CSV and as XLSX through the real server, both
// read back cell by cell.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/xlsx_reader.h"
#include "core/zip_reader.h"
#include "doc_api_fixture.h"
#include "documents/route_params.h"

using namespace mirvel;
using namespace mirvel::test;

namespace {

using Record = std::vector<std::string>;

// The records of a CSV text after its byte-order mark: fields split at
// commas outside quotes, "" inside quotes read as one quote, every record
// ended by CR LF (a test failure otherwise).
std::vector<Record> parse_csv(const std::string& text) {
    std::vector<Record> out;
    if (text.rfind("\xEF\xBB\xBF", 0) != 0) {
        ADD_FAILURE() << "no byte-order mark";
        return out;
    }
    Record record;
    std::string field;
    bool quoted = false;
    for (size_t i = 3; i < text.size(); ++i) {
        const char c = text[i];
        if (quoted) {
            if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') {
                field += '"';
                ++i;
            } else if (c == '"') {
                quoted = false;
            } else {
                field += c;
            }
        } else if (c == '"') {
            quoted = true;
        } else if (c == ',') {
            record.push_back(field);
            field.clear();
        } else if (c == '\r') {
            EXPECT_TRUE(i + 1 < text.size() && text[i + 1] == '\n') << "CR without LF at " << i;
            ++i;
            if (!(record.empty() && field.empty())) record.push_back(field);
            out.push_back(record);
            record.clear();
            field.clear();
        } else {
            field += c;
        }
    }
    EXPECT_TRUE(record.empty() && field.empty()) << "last record without CR LF";
    return out;
}

const Record kHeader = {"行号", "商品编码", "商品名称", "规格", "单位", "数量", "单价（元）", "金额（录入价）",
                        "税率", "含税", "净额（元）", "税额（元）", "价税合计（元）"};

class ExportApi : public DocApi {
protected:
    HttpResult download(int64_t id, const std::string& query = "") {
        return admin().get("/api/documents/" + std::to_string(id) + "/export" + query);
    }
};

// 1.5 kg at 3.33 (4.995, rounded to 5.00) of an item deleted since (its
// code, name and unit still show), and one pear at 112.50 with 12.5 % tax
// included; a partner whose name holds a quote and a remark with a comma and
// a line break. The XLSX holds quantities as numbers.
TEST_F(ExportApi, CsvAndXlsxCarryTheSameDocument) {
    const int64_t pear = add_item("A002", "梨", 1, 1250, "大果");
    const int64_t quoted = add_customer("KH009", "老\"王\"商行");
    post("PUR_IN", json::array({line(rice, "10", 100), line(pear, "5", 5000)}), supplier);
    json pear_line = line(pear, "1", 11250);
    pear_line["price_includes_tax"] = true;
    json b = body("SAL_OUT", json::array({line(rice, "1.5", 333), pear_line}), quoted);
    b["remark"] = "加急,当天\n送达";
    const int64_t id = create(b);
    services().item.remove(rice);
    const std::string kg = text("SELECT unit FROM item WHERE id = ?;", rice);
    ASSERT_NE(kg, "");

    const HttpResult csv = download(id);
    ASSERT_EQ(csv.status, 200) << csv.body;
    EXPECT_EQ(csv.header("Content-Type"), "text/csv; charset=utf-8");
    EXPECT_EQ(csv.header("Content-Disposition"),
              "attachment; filename=\"XSCK20260302-0001.csv\"; filename*=UTF-8''XSCK20260302-0001.csv");
    EXPECT_NE(csv.body.find("\"加急,当天\n送达\""), std::string::npos);
    EXPECT_NE(csv.body.find("\"老\"\"王\"\"商行\""), std::string::npos);
    const std::vector<Record> rows = parse_csv(csv.body);
    const std::vector<Record> want = {
        {"单号", "XSCK20260302-0001"},
        {"日期", "2026-03-02"},
        {"往来单位", "老\"王\"商行"},
        {"备注", "加急,当天\n送达"},
        {},
        kHeader,
        {"1", "R001", "大米", "", kg, "1.5", "3.33", "5.00", "0%", "否", "5.00", "0.00", "5.00"},
        {"2", "A002", "梨", "大果", "件", "1", "112.50", "112.50", "12.5%", "是", "100.00", "12.50", "112.50"},
        {},
        {"合计金额", "", "", "", "", "", "", "117.50", "", "", "105.00", "12.50", "117.50"},
        {"税额", "", "", "", "", "", "", "", "", "", "", "12.50", ""},
        {"价税合计", "", "", "", "", "", "", "", "", "", "", "", "117.50"},
    };
    EXPECT_EQ(rows, want);

    const HttpResult xlsx = download(id, "?format=xlsx");
    ASSERT_EQ(xlsx.status, 200) << xlsx.body;
    EXPECT_EQ(xlsx.header("Content-Type"), "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet");
    EXPECT_EQ(xlsx.header("Content-Disposition"),
              "attachment; filename=\"XSCK20260302-0001.xlsx\"; filename*=UTF-8''XSCK20260302-0001.xlsx");
    const SheetTable sheet = read_first_sheet(xlsx.body);
    // Row 1 is the sheet's header as the reader sees it, widened to 13.
    ASSERT_GE(sheet.header.size(), 2u);
    EXPECT_EQ(sheet.header[0], "单号");
    EXPECT_EQ(sheet.header[1], "XSCK20260302-0001");
    std::vector<Record> cells;
    for (const SheetRow& r : sheet.rows) {
        Record rec = r.cells;
        while (!rec.empty() && rec.back().empty()) rec.pop_back();
        cells.push_back(rec);
    }
    // The same rows without the CSV's two empty records, trailing blanks cut.
    const std::vector<Record> want_xlsx = {
        {"日期", "2026-03-02"},
        {"往来单位", "老\"王\"商行"},
        {"备注", "加急,当天\n送达"},
        kHeader,
        {"1", "R001", "大米", "", kg, "1.5", "3.33", "5.00", "0%", "否", "5.00", "0.00", "5.00"},
        {"2", "A002", "梨", "大果", "件", "1", "112.50", "112.50", "12.5%", "是", "100.00", "12.50", "112.50"},
        {"合计金额", "", "", "", "", "", "", "117.50", "", "", "105.00", "12.50", "117.50"},
        {"税额", "", "", "", "", "", "", "", "", "", "", "12.50"},
        {"价税合计", "", "", "", "", "", "", "", "", "", "", "", "117.50"},
    };
    EXPECT_EQ(cells, want_xlsx);
    const ZipArchive zip(xlsx.body);
    const std::string worksheet = zip.extract(*zip.find("xl/worksheets/sheet1.xml"));
    EXPECT_NE(worksheet.find("<c r=\"F6\" s=\"5\"><v>1.5</v></c>"), std::string::npos);  // "0.0"
    EXPECT_NE(worksheet.find("<c r=\"F7\" s=\"4\"><v>1</v></c>"), std::string::npos);    // "0"
    // The server's export hook recorded both downloads.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM audit_log WHERE action = 'export';"), 2);
}

// Only "xlsx" exactly gives a workbook; a document without lines still has
// its headings and zero totals; a missing document is 404.
TEST_F(ExportApi, FormatsEmptyDocumentsAndMissingOnes) {
    json b = body("SAL_OUT", json::array(), customer);
    b["save_as_draft"] = true;
    const int64_t empty = create(b);
    for (const char* query : {"", "?format=XLSX", "?format=xls", "?format=csv"}) {
        const HttpResult r = download(empty, query);
        ASSERT_EQ(r.status, 200) << query;
        EXPECT_EQ(r.header("Content-Type"), "text/csv; charset=utf-8") << query;
    }
    const std::vector<Record> want = {
        {"单号", "XSCK20260302-0001"},
        {"日期", "2026-03-02"},
        {"往来单位", "华东商贸"},
        {"备注", ""},
        {},
        kHeader,
        {},
        {"合计金额", "", "", "", "", "", "", "0.00", "", "", "0.00", "0.00", "0.00"},
        {"税额", "", "", "", "", "", "", "", "", "", "", "0.00", ""},
        {"价税合计", "", "", "", "", "", "", "", "", "", "", "", "0.00"},
    };
    EXPECT_EQ(parse_csv(download(empty).body), want);
    expect_refusal(download(987654321), {404, "NOT_FOUND", "单据不存在"}, "missing document");
    expect_refusal(download(987654321, "?format=xlsx"), {404, "NOT_FOUND", "单据不存在"}, "missing workbook");
}

// The download name reaches the header only as safe ASCII and as
// percent-encoded UTF-8.
TEST(AttachmentDisposition, EscapesEveryUnsafeByte) {
    struct Case {
        std::string name, want;
    };
    const std::vector<Case> cases = {
        {"XSCK20260302-0001.csv", "attachment; filename=\"XSCK20260302-0001.csv\"; "
                                  "filename*=UTF-8''XSCK20260302-0001.csv"},
        {"a b\".csv", "attachment; filename=\"a_b_.csv\"; filename*=UTF-8''a%20b%22.csv"},
        {"单.xlsx", "attachment; filename=\"___.xlsx\"; filename*=UTF-8''%E5%8D%95.xlsx"},
        {"x\r\nSet-Cookie:1;%", "attachment; filename=\"x__Set-Cookie_1__\"; "
                                "filename*=UTF-8''x%0D%0ASet-Cookie%3A1%3B%25"},
    };
    for (const Case& c : cases) EXPECT_EQ(attachment_disposition(c.name), c.want) << c.name;
}

} // namespace
