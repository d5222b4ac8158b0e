// The streaming table writer: the same records as the one-piece writers,
// delivered in pieces through the sink, and a sink that refuses stops the
// producer.
#include "core/table_stream.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/csv.h"
#include "core/error.h"
#include "core/xlsx_reader.h"
#include "core/zip_reader.h"

using namespace mirvel;

namespace {

using C = TableCell;

struct Collected {
    std::string bytes;
    int pieces = 0;
};

TableStream::Sink collect(Collected& c) {
    return [&c](std::string_view b) {
        c.bytes.append(b);
        ++c.pieces;
        return true;
    };
}

std::string row_label(int i) { return "商品 \"" + std::to_string(i) + "\", =x"; }

} // namespace

TEST(TableStream, CsvEqualsTheRecordWriter) {
    Collected got;
    TableStream out(TableFormat::csv, "", collect(got));
    std::string expected(kCsvBom);
    for (int i = 0; i < 5000; ++i) {
        const std::string label = row_label(i);
        out.row({C::plain("2026-03-01"), C::text(label), C::integer(-i), C::money(1234)});
        csv_row(expected, {CsvField::plain("2026-03-01"), CsvField(label), CsvField::integer(-i),
                           CsvField::plain("12.34")});
    }
    out.row({});
    csv_row(expected, {});
    out.finish();
    EXPECT_GT(got.pieces, 2);  // flushed along the way, not once at the end
    EXPECT_EQ(out.rows(), 5001u);
    EXPECT_EQ(out.bytes(), got.bytes.size());
    EXPECT_EQ(got.bytes, expected);
}

TEST(TableStream, CsvNumbersAtTheirEdges) {
    struct Case {
        TableCell cell;
        std::string text;
    } cases[] = {
        {C::money(0), "0.00"},
        {C::money(-5), "-0.05"},
        {C::money(-100), "-1.00"},
        {C::money(123456), "1234.56"},
        {C::money(INT64_MIN), "-92233720368547758.08"},
        {C::integer(INT64_MIN), "-9223372036854775808"},
        {C::integer(INT64_MAX), "9223372036854775807"},
        {C::text("-1"), "'-1"},  // free text that starts like a formula
        {C::plain("-1"), "-1"},
        {C::text("a,\"b\""), "\"a,\"\"b\"\"\""},
        {C::text("=x\ny"), "\"'=x\ny\""},
    };
    for (const Case& c : cases) {
        std::string line;
        csv_row(line, std::vector<TableCell>{c.cell});
        EXPECT_EQ(line, c.text + "\r\n");
    }
}

TEST(TableStream, XlsxReadsBackWithDeflatedSheet) {
    Collected got;
    TableStream out(TableFormat::xlsx, "审计/日志", collect(got));
    out.row({C::plain("报表"), C::plain("审计日志")});
    out.row({});
    out.header_row({C::plain("名称"), C::plain("数量"), C::plain("金额")});
    for (int i = 0; i < 20000; ++i) out.row({C::text(row_label(i)), C::integer(i), C::money(i * 3)});
    out.finish();
    EXPECT_GT(got.pieces, 1);

    const ZipArchive zip(got.bytes);
    ASSERT_EQ(zip.entries().size(), 6u);
    for (const ZipEntry& e : zip.entries()) EXPECT_EQ(e.method, 8) << e.name;
    const ZipEntry* sheet = zip.find("xl/worksheets/sheet1.xml");
    ASSERT_NE(sheet, nullptr);
    EXPECT_EQ(sheet->flags & 0x0008, 0x0008);  // sizes in the data descriptor
    EXPECT_LT(sheet->compressed_size * 4, sheet->size);

    SheetTable t = read_first_sheet(got.bytes);
    EXPECT_EQ(t.header, (std::vector<std::string>{"报表", "审计日志", ""}));
    ASSERT_EQ(t.rows.size(), 20001u);
    EXPECT_EQ(t.rows[0].row, 3);
    EXPECT_EQ(t.rows[0].cells, (std::vector<std::string>{"名称", "数量", "金额"}));
    EXPECT_EQ(t.rows[1].cells, (std::vector<std::string>{row_label(0), "0", "0.00"}));
    EXPECT_EQ(t.rows[20000].cells, (std::vector<std::string>{row_label(19999), "19999", "599.97"}));
    const std::string workbook = zip.extract(*zip.find("xl/workbook.xml"));
    EXPECT_NE(workbook.find("name=\"审计 日志\""), std::string::npos);
}

TEST(TableStream, RefusingSinkStopsTheProducer) {
    for (TableFormat format : {TableFormat::csv, TableFormat::xlsx}) {
        int calls = 0;
        TableStream out(format, "x", [&](std::string_view) { return ++calls < 2; });
        int written = 0;
        try {
            for (; written < 1000000; ++written) out.row({C::text(row_label(written)), C::integer(written)});
            out.finish();
            FAIL() << "no exception";
        } catch (const AppError& e) {
            EXPECT_EQ(e.code(), "EXPORT_ABORTED");
        }
        EXPECT_EQ(calls, 2);
        EXPECT_LT(written, 100000);
    }
}
