// What the cells of report downloads are, through the real server: in XLSX a
// quantity is a number shown with the decimals its CSV text has, a margin or
// share a fraction shown "0.0%"; the CSV keeps its texts. Echoed parameters
// that are not UTF-8 reach neither file's preamble as they came.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/xlsx_reader.h"
#include "core/zip_reader.h"
#include "reports/report_fixture.h"

using namespace mirvel;
using namespace mirvel::test;

namespace {

std::string column_letters(size_t index) {
    std::string letters;
    for (size_t n = index + 1; n > 0; n = (n - 1) / 26) letters.insert(letters.begin(), char('A' + (n - 1) % 26));
    return letters;
}

class ReportCells : public ReportApi {
protected:
    void SetUp() override {
        ReportApi::SetUp();
        make_history();
        // One and a half kilograms of rice: a quantity with one decimal.
        dated("PUR_IN", "2026-03-02", json::array({line(rice, "1.5", 200)}), supplier);
    }
};

// One download, one row (found by a cell it holds), one column (by header).
struct CellCase {
    std::string path;
    std::string row_key;
    std::string header;
    std::string csv;    // the CSV text, as today
    std::string shown;  // what a spreadsheet shows of the XLSX cell
    const char* style;  // the cell's style: "4" "0", "5" "0.0", "8" "0.0%"; "" for text
};

TEST_F(ReportCells, QuantitiesAndPercentagesAreNumberCells) {
    const CellCase cases[] = {
        {"/api/reports/stock-balance?", "R001", "数量", "1.5", "1.5", "5"},
        {"/api/reports/stock-balance?", "A001", "数量", "2", "2", "4"},
        {"/api/reports/inventory-summary?", "R001", "入库数量", "1.5", "1.5", "5"},
        {"/api/reports/goods-flow?", "R001", "期末数量", "1.5", "1.5", "5"},
        {"/api/reports/stock-ledger?", "R001", "数量", "1.5", "1.5", "5"},
        {"/api/reports/purchase-detail?", "R001", "数量", "1.5", "1.5", "5"},
        {"/api/reports/purchase-summary?by=item&", "R001", "入库数量", "1.5", "1.5", "5"},
        {"/api/reports/sales-detail?", "A001", "数量", "2", "2", "4"},
        {"/api/reports/sales-profit?", "A001", "销售数量", "2", "2", "4"},
        {"/api/reports/sales-profit?", "A001", "毛利率", "26.7%", "26.7", "8"},
        {"/api/reports/sales-summary?", "华东商贸", "毛利率", "26.7%", "26.7", "8"},
        {"/api/reports/sales-summary?", "华东商贸", "销售额占比", "100.0%", "100.0", "8"},
        {"/api/reports/sales-summary?", "合计", "销售额占比", "100.00%", "100.0", "8"},
        {"/api/reports/sales-summary?to=2026-01-01&", "合计", "毛利率", "—", "—", ""},
    };
    for (const CellCase& c : cases) {
        SCOPED_TRACE(c.path + " " + c.row_key + " " + c.header);
        // CSV: the text as it was.
        const std::vector<std::string> csv = csv_lines(admin().get(c.path + "format=csv"));
        size_t header_column = std::string::npos;
        std::string csv_cell;
        for (const std::string& line : csv) {
            std::vector<std::string> cells;
            for (size_t start = 0;;) {
                const size_t comma = line.find(',', start);
                cells.push_back(line.substr(start, comma == std::string::npos ? comma : comma - start));
                if (comma == std::string::npos) break;
                start = comma + 1;
            }
            for (size_t i = 0; header_column == std::string::npos && i < cells.size(); ++i) {
                if (cells[i] == c.header) header_column = i;
            }
            if (header_column != std::string::npos && header_column < cells.size() &&
                std::find(cells.begin(), cells.end(), c.row_key) != cells.end()) {
                csv_cell = cells[header_column];
            }
        }
        EXPECT_EQ(csv_cell, c.csv);

        // XLSX: the same row and column as a number cell under its format.
        const HttpResult x = admin().get(c.path + "format=xlsx");
        ASSERT_EQ(x.status, 200) << x.body;
        const SheetTable sheet = read_first_sheet(x.body);
        size_t column = std::string::npos;
        const SheetRow* found = nullptr;
        for (const SheetRow& row : sheet.rows) {
            for (size_t i = 0; column == std::string::npos && i < row.cells.size(); ++i) {
                if (row.cells[i] == c.header) column = i;
            }
            if (column != std::string::npos &&
                std::find(row.cells.begin(), row.cells.end(), c.row_key) != row.cells.end()) {
                found = &row;
            }
        }
        ASSERT_NE(found, nullptr);
        ASSERT_LT(column, found->cells.size());
        EXPECT_EQ(found->cells[column], c.shown);
        const ZipArchive zip(x.body);
        const std::string xml = zip.extract(*zip.find("xl/worksheets/sheet1.xml"));
        const std::string ref = "<c r=\"" + column_letters(column) + std::to_string(found->row) + "\"";
        const size_t at = xml.find(ref);
        ASSERT_NE(at, std::string::npos) << ref;
        const std::string cell = xml.substr(at, xml.find("</c>", at) - at);
        if (*c.style == '\0') {
            EXPECT_NE(cell.find("t=\"inlineStr\""), std::string::npos) << cell;
        } else {
            EXPECT_NE(cell.find(ref + " s=\"" + c.style + "\"><v>"), std::string::npos) << cell;
        }
    }
}

// Parameters echoed into the filter text that are not UTF-8 arrive as
// U+FFFD in both files, never as the bytes sent.
TEST_F(ReportCells, InvalidUtf8InEchoedParametersIsReplaced) {
    const std::string replaced = "2026\xEF\xBF\xBD\xEF\xBF\xBD 至 截止不限";
    for (const char* path : {"/api/reports/inventory-summary?from=2026%FF%FE", "/api/reports/sales-detail?from=2026%FF%FE",
                             "/api/reports/statement?partner_key=T:%FF&from=2026%FF%FE"}) {
        SCOPED_TRACE(path);
        const std::vector<std::string> csv = csv_lines(admin().get(std::string(path) + "&format=csv"));
        ASSERT_GE(csv.size(), 2u);
        EXPECT_NE(csv[1].find(replaced), std::string::npos) << csv[1];
        EXPECT_EQ(csv[1].find("\xFF"), std::string::npos);
        const std::vector<std::string> xlsx = xlsx_lines(admin().get(std::string(path) + "&format=xlsx"));
        ASSERT_GE(xlsx.size(), 2u);
        EXPECT_NE(xlsx[1].find(replaced), std::string::npos) << xlsx[1];
    }
}

} // namespace
