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
    std::vector<size_t> sizes;
};

// The sink keeps a reference to `c`, so the Collected must outlive the stream. Returning true
// tells the stream to go on.
TableStream::Sink collect(Collected& c) {
    return [&c](std::string_view b) {
        c.bytes.append(b);
        ++c.pieces;
        c.sizes.push_back(b.size());
        return true;
    };
}

// The quotes and the comma force CSV quoting, and the multi-byte characters make byte counts
// differ from character counts.
std::string row_label(int i) { return "商品 \"" + std::to_string(i) + "\", =x"; }

} // namespace

TEST(TableStream, CsvEqualsTheRecordWriter) {
    Collected got;
    TableStream out(TableFormat::csv, "", collect(got));
    // The stream emits the byte order mark itself, so the expected text has to start with it.
    std::string expected(kCsvBom);
    for (int i = 0; i < 20000; ++i) {
        const std::string label = row_label(i);
        out.row({C::plain("2026-03-01"), C::text(label), C::integer(-i), C::money(1234)});
        csv_row(expected, {CsvField::plain("2026-03-01"), CsvField(label), CsvField::integer(-i),
                           CsvField::plain("12.34")});
    }
    out.row({});
    csv_row(expected, {});
    out.finish();
    EXPECT_GT(got.pieces, 2);  // flushed along the way, not once at the end
    // Every piece but the last holds at least 256 KiB.
    for (size_t i = 0; i + 1 < got.sizes.size(); ++i) EXPECT_GE(got.sizes[i], 262144u) << "piece " << i;
    // The 20000 data rows plus the empty one, which counts as a record too.
    EXPECT_EQ(out.rows(), 20001u);
    EXPECT_EQ(out.bytes(), got.bytes.size());
    EXPECT_EQ(got.bytes, expected);
}

TEST(TableStream, CsvNumbersAtTheirEdges) {
    // Money is given in hundredths: -5 becomes -0.05, so the sign must survive a whole part of
    // zero. INT64_MIN is there because its positive counterpart does not fit in 64 bits.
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
        {C::quantity("-12.5"), "-12.5"},  // quantities and percentages as their texts
        {C::percent("-0.0%"), "-0.0%"},
        {C::percent("—"), "—"},
    };
    for (const Case& c : cases) {
        std::string line;
        // Naming the vector type makes csv_row take TableCell values; the test above hands it
        // CsvField values.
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
    // Method 8 is deflate in the ZIP format.
    for (const ZipEntry& e : zip.entries()) EXPECT_EQ(e.method, 8) << e.name;
    const ZipEntry* sheet = zip.find("xl/worksheets/sheet1.xml");
    ASSERT_NE(sheet, nullptr);
    // Bit 3 says that the sizes follow the data, which a writer needs when it sends an entry
    // before knowing its length.
    EXPECT_EQ(sheet->flags & 0x0008, 0x0008);  // sizes in the data descriptor
    EXPECT_LT(sheet->compressed_size * 4, sheet->size);

    SheetTable t = read_first_sheet(got.bytes);
    // The first row has two cells, but the reader widens the header to the three columns of the
    // data.
    EXPECT_EQ(t.header, (std::vector<std::string>{"报表", "审计日志", ""}));
    // The column titles plus 20000 data rows. The empty row 2 is left out, yet the numbering keeps
    // its place, so the first entry is row 3.
    ASSERT_EQ(t.rows.size(), 20001u);
    EXPECT_EQ(t.rows[0].row, 3);
    EXPECT_EQ(t.rows[0].cells, (std::vector<std::string>{"名称", "数量", "金额"}));
    EXPECT_EQ(t.rows[1].cells, (std::vector<std::string>{row_label(0), "0", "0.00"}));
    // The last amount is 19999 * 3 = 59997 hundredths, shown as 599.97.
    EXPECT_EQ(t.rows[20000].cells, (std::vector<std::string>{row_label(19999), "19999", "599.97"}));
    const std::string workbook = zip.extract(*zip.find("xl/workbook.xml"));
    // The slash of the given title is not allowed in a sheet name, so a space stands in its place.
    EXPECT_NE(workbook.find("name=\"审计 日志\""), std::string::npos);
}

TEST(TableStream, RefusingSinkStopsTheProducer) {
    for (TableFormat format : {TableFormat::csv, TableFormat::xlsx}) {
        int calls = 0;
        // The first piece is accepted and the second refused, since `calls` is already 2 when it
        // is compared.
        TableStream out(format, "x", [&](std::string_view) { return ++calls < 2; });
        // Declared outside the try block because the count is checked after the exception.
        int written = 0;
        try {
            for (; written < 1000000; ++written) out.row({C::text(row_label(written)), C::integer(written)});
            out.finish();
            FAIL() << "no exception";
        } catch (const AppError& e) {
            EXPECT_EQ(e.code(), "EXPORT_ABORTED");
        }
        // Once it has refused, the sink must not be called again.
        EXPECT_EQ(calls, 2);
        // Stopping far below a million rows shows that the refusal reaches row() during the loop
        // and does not wait for finish().
        EXPECT_LT(written, 100000);
    }
}

// Quantities and percentages are number cells in XLSX, shown the way their
// texts read: a quantity with the decimals its text has, a percentage as a
// fraction under "0.0%"; what is no number ("—") stays text.
TEST(TableStream, XlsxQuantitiesAndPercentagesAreNumbers) {
    // A percentage is divided by 100 with its digits kept: "-5.0%" is stored as -0.050. The format
    // has one decimal, so "100.00%" is stored as 1.0000 but shown as 100.0, and the reader returns
    // it without the percent sign.
    struct Case {
        TableCell cell;
        std::string value;  // stored in the sheet ("" for an inline text)
        std::string shown;  // as a spreadsheet program shows it
    } cases[] = {
        {C::quantity("2"), "2", "2"},
        {C::quantity("-12.5"), "-12.5", "-12.5"},
        {C::quantity("0.25"), "0.25", "0.25"},
        {C::quantity("1.125"), "1.125", "1.125"},
        {C::quantity("0.0001"), "0.0001", "0.0001"},
        {C::quantity("—"), "", "—"},
        {C::percent("12.3%"), "0.123", "12.3"},
        {C::percent("-5.0%"), "-0.050", "-5.0"},
        {C::percent("150.0%"), "1.500", "150.0"},
        {C::percent("100.00%"), "1.0000", "100.0"},
        {C::percent("—"), "", "—"},
    };
    Collected got;
    TableStream out(TableFormat::xlsx, "x", collect(got));
    out.header_row({C::plain("值")});
    for (const Case& c : cases) out.row({c.cell});
    out.finish();

    const SheetTable t = read_first_sheet(got.bytes);
    ASSERT_EQ(t.rows.size(), std::size(cases));
    const ZipArchive zip(got.bytes);
    const std::string sheet = zip.extract(*zip.find("xl/worksheets/sheet1.xml"));
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        EXPECT_EQ(t.rows[i].cells, std::vector<std::string>{c.shown}) << i;
        // Row 1 is the header, so case 0 sits in A2. The closing quote keeps A2 from matching a
        // longer reference such as A20.
        const std::string ref = "<c r=\"A" + std::to_string(i + 2) + "\"";
        const size_t at = sheet.find(ref);
        ASSERT_NE(at, std::string::npos) << i;
        // Cuts out this one cell, so that a value found in a neighbouring cell cannot satisfy the
        // checks below.
        const std::string cell = sheet.substr(at, sheet.find("</c>", at) - at);
        if (c.value.empty()) {
            EXPECT_NE(cell.find("inlineStr"), std::string::npos) << cell;
        } else {
            EXPECT_NE(cell.find("<v>" + c.value + "</v>"), std::string::npos) << cell;
        }
    }
    const std::string styles = zip.extract(*zip.find("xl/styles.xml"));
    EXPECT_NE(styles.find("formatCode=\"0.0%\""), std::string::npos);
}
