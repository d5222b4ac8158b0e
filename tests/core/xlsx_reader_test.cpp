/*
 * Checks the xlsx reader from raw bytes up to mapped columns. The tests write worksheets as XML
 * text, pack them into a zip and compare the header, row numbers and cells that read_first_sheet
 * returns, or the message it refuses with. read_rows and inline_cell keep that XML short, and
 * refusal() yields the message, or an empty string when the call succeeds. Some tests pass the
 * table on to map_columns, and others call the number and format functions directly. No state
 * passes from one test to the next.
 */
#include "core/xlsx_reader.h"

#include <gtest/gtest.h>

#include <functional>

#include "core/error.h"
#include "core/xlsx_writer.h"
#include "import_refusal.h"
#include "zip_test_support.h"

using namespace mirvel;
using namespace mirvel::test;

namespace {

SheetTable read_rows(const std::string& rows, const std::string& sst = "") {
    return read_first_sheet(test_xlsx(test_sheet(rows), sst));
}

// The text goes into the XML unescaped. That lets a test pass entities, but a literal angle
// bracket would become markup.
std::string inline_cell(const std::string& ref, const std::string& text) {
    return "<c r=\"" + ref + "\" t=\"inlineStr\"><is><t>" + text + "</t></is></c>";
}

using Cells = std::vector<std::string>;

} // namespace

TEST(XlsxReader, ReadsWhatTheWriterWrote) {
    XlsxSheet sheet("导入");
    sheet.add_header_row({"编码", "名称", "数量", "金额"});
    sheet.add_row({XlsxCell::text("A-01"), XlsxCell::text(" 螺丝 <M3> & \"垫片\" "), XlsxCell::integer(-12),
                   XlsxCell::money(123456)});
    // The blank row is left out of the result but keeps its number, so the next row reports 4.
    sheet.add_text_row({});
    sheet.add_text_row({"", "只有名称"});
    SheetTable t = read_first_sheet(sheet.build());
    EXPECT_EQ(t.header, (Cells{"编码", "名称", "数量", "金额"}));
    ASSERT_EQ(t.rows.size(), 2u);
    EXPECT_EQ(t.rows[0].row, 2);
    // Data cells keep their edge blanks, and 123456 hundredths reads the way its format shows it.
    EXPECT_EQ(t.rows[0].cells, (Cells{"A-01", " 螺丝 <M3> & \"垫片\" ", "-12", "1234.56"}));
    EXPECT_EQ(t.rows[1].row, 4);
    EXPECT_EQ(t.rows[1].cells, (Cells{"", "只有名称"}));
}

TEST(XlsxReader, FindsTheFirstSheetThroughRelationships) {
    // The two sheets differ in their header cell, so the text that comes back tells which one was
    // read.
    std::string wanted = test_sheet("<row r=\"1\">" + inline_cell("A1", "wanted") + "</row>");
    std::string other = test_sheet("<row r=\"1\">" + inline_cell("A1", "other") + "</row>");
    // In the cases that read "wanted" despite a decoy, the decoy sits where a wrong lookup would
    // find it, for example in sheet1.xml when the relationship names another file. With no usable
    // relationship the reader falls back to sheet1.xml, but a relationship that names an absent
    // file is refused.
    struct Case {
        const char* what;
        std::vector<TestEntry> entries;
        std::string result;  // header cell, or the refusal
    } cases[] = {
        {"absolute target",
         {{"xl/workbook.xml", test_workbook()},
          {"xl/_rels/workbook.xml.rels", test_rels("/xl/worksheets/data.xml")},
          {"xl/worksheets/sheet1.xml", other},
          {"xl/worksheets/data.xml", wanted}},
         "wanted"},
        {"relative target",
         {{"xl/workbook.xml", test_workbook()},
          {"xl/_rels/workbook.xml.rels", test_rels("worksheets/sheet2.xml")},
          {"xl/worksheets/sheet1.xml", other},
          {"xl/worksheets/sheet2.xml", wanted}},
         "wanted"},
        {"no relationships", {{"xl/workbook.xml", test_workbook()}, {"xl/worksheets/sheet1.xml", wanted}}, "wanted"},
        {"no matching id",
         {{"xl/workbook.xml", test_workbook()},
          {"xl/_rels/workbook.xml.rels", test_rels("worksheets/sheet2.xml", "rId7")},
          {"xl/worksheets/sheet1.xml", wanted},
          {"xl/worksheets/sheet2.xml", other}},
         "wanted"},
        {"first tab, not the active one",
         {{"xl/workbook.xml",
           test_workbook(R"(name="A" sheetId="2" r:id="rId2"/><sheet name="B" sheetId="1" r:id="rId1")")},
          {"xl/_rels/workbook.xml.rels",
           "<Relationships><Relationship Id=\"rId1\" Target=\"worksheets/sheet1.xml\"/>"
           "<Relationship Id=\"rId2\" Target=\"worksheets/sheet2.xml\"/></Relationships>"},
          {"xl/worksheets/sheet1.xml", other},
          {"xl/worksheets/sheet2.xml", wanted}},
         "wanted"},
        {"missing target",
         {{"xl/workbook.xml", test_workbook()},
          {"xl/_rels/workbook.xml.rels", test_rels("worksheets/sheet2.xml")},
          {"xl/worksheets/sheet1.xml", other}},
         "xlsx 中找不到工作表文件: xl/worksheets/sheet2.xml"},
        {"no sheet at all", {{"xl/workbook.xml", test_workbook()}}, "xlsx 中找不到工作表"},
        {"no workbook", {{"xl/worksheets/sheet1.xml", wanted}}, "xlsx 缺少 workbook.xml"},
        {"broken sheet tag", {{"xl/workbook.xml", "<workbook><sheets><sheet name=\"a>\""}}, "xlsx 的 workbook.xml 损坏"},
    };
    for (const auto& c : cases) {
        std::string got;
        // `got` is filled only if nothing is thrown; an empty message therefore means success and
        // selects the header text for the comparison.
        std::string message = refusal([&] { got = read_first_sheet(make_zip(c.entries)).header.at(0); });
        EXPECT_EQ(message.empty() ? got : message, c.result) << c.what;
    }
}

TEST(XlsxReader, Refusals) {
    std::string header = "<row r=\"1\">" + inline_cell("A1", "h") + "</row>";
    // The sheet has a valid header row, so the merge alone causes the refusal.
    std::string merged = test_sheet(header, "<mergeCells count=\"1\"><mergeCell ref=\"A1:B1\"/></mergeCells>");
    // Index 1 is past the end of a list with one string, as is an index with more digits than 64
    // bits can hold, while "abc" is reported as invalid. The "si at the very end" case is
    // accepted: no string follows the cut-off tag and the sheet refers to none.
    struct Case {
        const char* what;
        std::string bytes;
        const char* message;
    } cases[] = {
        {"not a zip", "PK but not really a zip file at all", "文件不是有效的 xlsx（找不到 ZIP 目录）"},
        {"merged", test_xlsx(merged), "文件中存在合并单元格，请先取消合并再导入"},
        {"no sheetData", test_xlsx("<worksheet></worksheet>"), "xlsx 的工作表缺少 sheetData"},
        {"empty sheetData", test_xlsx("<worksheet><sheetData/></worksheet>"), "xlsx 的工作表损坏"},
        {"unclosed sheetData", test_xlsx("<worksheet><sheetData><row r=\"1\"></row>"), "xlsx 的工作表损坏"},
        {"si without end", test_xlsx(test_sheet(header), test_sst("<si><t>a</t>")), "xlsx 的共享字符串损坏"},
        {"si tag open", test_xlsx(test_sheet(header), "<sst><si count=\"1\""), "xlsx 的共享字符串损坏"},
        {"si at the very end", test_xlsx(test_sheet(header), "<sst><si"), ""},
        {"no rows", test_xlsx(test_sheet("")), "第 1 行必须是表头"},
        {"blank row 1",
         test_xlsx(test_sheet("<row r=\"1\">" + inline_cell("A1", "  ") + "</row><row r=\"2\">" +
                              inline_cell("A2", "x") + "</row>")),
         "第 1 行必须是表头"},
        {"prefixed elements", test_xlsx(test_sheet("<x:row r=\"1\"><x:c r=\"A1\"><x:v>1</x:v></x:c></x:row>")),
         "第 1 行必须是表头"},
        {"shared index text", test_xlsx(test_sheet("<row r=\"1\"><c r=\"A1\" t=\"s\"><v>abc</v></c></row>"),
                                        test_sst("<si><t>a</t></si>")),
         "xlsx 的共享字符串索引无效"},
        {"shared index past end", test_xlsx(test_sheet("<row r=\"1\"><c r=\"A1\" t=\"s\"><v>1</v></c></row>"),
                                            test_sst("<si><t>a</t></si>")),
         "xlsx 的共享字符串索引越界"},
        {"shared index huge",
         test_xlsx(test_sheet("<row r=\"1\"><c r=\"A1\" t=\"s\"><v>99999999999999999999999</v></c></row>"),
                   test_sst("<si><t>a</t></si>")),
         "xlsx 的共享字符串索引越界"},
        {"shared index without strings", test_xlsx(test_sheet("<row r=\"1\"><c r=\"A1\" t=\"s\"><v>0</v></c></row>")),
         "xlsx 的共享字符串索引越界"},
    };
    for (const auto& c : cases) EXPECT_EQ(refusal([&] { read_first_sheet(c.bytes); }), c.message) << c.what;
}

TEST(XlsxReader, ReferenceBounds) {
    const char* out_of_range = "xlsx 的单元格位置超出范围（最大为 XFD1048576）";
    std::string many_cells;
    // Cells without a reference are counted from column A, so the last of 16385 lands one past
    // XFD, which is column 16384.
    for (int i = 0; i < 16385; ++i) many_cells += "<c><v>1</v></c>";
    // The limits hold for places without content too: an empty cell in XFE1 and an empty row
    // 1048577 are refused. In the counting case a bare row follows row 1048576 and would become
    // 1048577.
    struct Case {
        const char* what;
        std::string rows;
        const char* message;  // "" when read
    } cases[] = {
        {"last column", "<row r=\"1\"><c r=\"XFD1\"><v>1</v></c></row>", ""},
        {"column past XFD", "<row r=\"1\"><c r=\"XFE1\"><v>1</v></c></row>", out_of_range},
        {"many letters", "<row r=\"1\"><c r=\"ZZZZZZZZZZZZZZZZ1\"><v>1</v></c></row>", out_of_range},
        {"blank cell past XFD", "<row r=\"1\"><c r=\"A1\"><v>1</v></c><c r=\"XFE1\"/></row>", out_of_range},
        {"last row", "<row r=\"1\"><c r=\"A1\"><v>1</v></c></row><row r=\"1048576\"><c r=\"A1048576\"><v>1</v></c></row>",
         ""},
        {"row attribute past end", "<row r=\"1\"><c r=\"A1\"><v>1</v></c></row><row r=\"1048577\"></row>",
         out_of_range},
        {"row attribute huge", "<row r=\"1\"><c r=\"A1\"><v>1</v></c></row><row r=\"99999999999999\"></row>",
         out_of_range},
        {"cell row past end", "<row r=\"1\"><c r=\"A1\"><v>1</v></c><c r=\"B1048577\"><v>1</v></c></row>",
         out_of_range},
        {"counting past the last row", "<row r=\"1\"><c r=\"A1\"><v>1</v></c></row><row r=\"1048576\"/><row/>",
         out_of_range},
        {"cells without r past XFD", "<row r=\"1\">" + many_cells + "</row>", out_of_range},
    };
    for (const auto& c : cases) EXPECT_EQ(refusal([&] { read_rows(c.rows); }), c.message) << c.what;
}

TEST(XlsxReader, TableSizeIsBounded) {
    // One shared string of 1 MiB referenced 200 times would make a 200 MiB
    // table out of a small upload.
    std::string sst = test_sst("<si><t>" + std::string(1 << 20, 'x') + "</t></si>");
    // The cells have no references and share string 0, so the sheet itself stays tiny while its
    // table would not.
    std::string row = "<row r=\"1\">";
    for (int i = 0; i < 200; ++i) row += "<c t=\"s\"><v>0</v></c>";
    row += "</row>";
    std::string bytes = test_xlsx(test_sheet(row), sst, true);
    // Shows that the upload is small, so the refusal below comes from the size of the table it
    // would expand to.
    EXPECT_LT(bytes.size(), 64u * 1024);
    EXPECT_EQ(refusal([&] { read_first_sheet(bytes); }), "xlsx 内容过大，请拆分后再导入");

    // Wide rows cost their padding even when almost empty.
    std::string wide;
    // 400 rows of 16384 columns make 6553600 cells, although just one cell per row holds a value.
    for (int r = 1; r <= 400; ++r) {
        std::string n = std::to_string(r);
        // The empty cell in XFD is what stretches the row to its full width.
        wide += "<row r=\"" + n + "\"><c r=\"A" + n + "\"><v>1</v></c><c r=\"XFD" + n + "\"/></row>";
    }
    EXPECT_EQ(refusal([&] { read_rows(wide); }), "xlsx 内容过大，请拆分后再导入");
}

TEST(XlsxReader, TotalSizeCheckedBeforeTheWorksheet) {
    // The entry declares 130 MiB but carries no such data, so the refusal rests on the declared
    // size. The worksheet has no rows; had it been read first, the message would have been the one
    // about the missing header.
    TestEntry image{"xl/media/image1.png", "x", true};
    image.declared_size = static_cast<uint32_t>(130u * 1024 * 1024);
    image.payload = "";
    std::string bytes = make_zip({{"xl/workbook.xml", test_workbook()},
                                  {"xl/worksheets/sheet1.xml", test_sheet("")},
                                  image});
    EXPECT_EQ(refusal([&] { read_first_sheet(bytes); }), "xlsx 解压后体积过大，请拆分后再导入");
}

TEST(XlsxReader, SharedStringsRichTextAndPhonetics) {
    // String 0 joins its two runs and leaves out the phonetic text. The empty second entry must
    // still take index 1, or the later strings would shift by one.
    std::string sst = test_sst(
        "<si><r><rPr><b/></rPr><t>甲</t></r><r><t>乙</t></r><rPh sb=\"0\" eb=\"1\"><t>こう</t></rPh></si>"
        "<si/><si><t xml:space=\"preserve\"> 空 格 </t></si><si><t/></si>");
    // C1 has a blank before its index, which is accepted, and E1 has no index and reads as empty.
    SheetTable t = read_rows(
        "<row r=\"1\"><c r=\"A1\" t=\"s\"><v>0</v></c><c r=\"B1\" t=\"s\"><v>2</v></c>"
        "<c r=\"C1\" t=\"s\"><v> 3</v></c><c r=\"D1\" t=\"s\"><v>1</v></c><c r=\"E1\" t=\"s\"><v></v></c></row>"
        "<row r=\"2\"><c r=\"A2\" t=\"s\"><v>0</v></c><c r=\"B2\" t=\"s\"><v>2</v></c></row>",
        sst);
    // Header names are trimmed and the three empty ones at the end dropped, while the same string
    // in row 2 keeps its blanks.
    EXPECT_EQ(t.header, (Cells{"甲乙", "空 格"}));
    ASSERT_EQ(t.rows.size(), 1u);
    EXPECT_EQ(t.rows[0].cells, (Cells{"甲乙", " 空 格 "}));
}

TEST(XlsxReader, EntityDecoding) {
    // Unknown or malformed references stay as written, and entity names are case-sensitive. A
    // well-formed number that is no valid character, such as a surrogate or one above 0x10FFFF,
    // gives nothing. 4294967361 is 2^32 + 65, hence the remark about wrapping to "A".
    struct Case {
        const char* xml;
        const char* text;
    } cases[] = {
        {"&#x4E2D;", "中"}, {"&#X4e2d;", "中"}, {"&#20013;", "中"}, {"中", "中"},
        {"a &amp; b", "a & b"}, {"a & b", "a & b"}, {"&nbsp;", "&nbsp;"}, {"&;", "&;"},
        {"&#;", "&#;"}, {"&#x;", "&#x;"}, {"&#12a;", "&#12a;"}, {"&lt;&gt;&quot;&apos;", "<>\"'"},
        {"&LT;", "&LT;"}, {"&#x1F600;", "\xF0\x9F\x98\x80"}, {"&#x110000;", ""}, {"&#xD800;", ""},
        {"&#4294967361;", ""},  // would wrap to "A" in 32 bits
        {"&#65;&#x42;", "AB"}, {"&amp &lt;", "&amp &lt;"}, {"x&", "x&"},
    };
    for (const auto& c : cases) {
        // The text is tried as a plain value and as an inline string, since both must decode
        // alike. The third cell keeps the row from being blank, and so left out, when the text
        // decodes to nothing.
        SheetTable t = read_rows("<row r=\"1\"><c r=\"A1\"><v>h</v></c></row><row r=\"2\">" +
                                 std::string("<c r=\"A2\"><v>") + c.xml + "</v></c>" + inline_cell("B2", c.xml) +
                                 "<c r=\"C2\"><v>keep</v></c></row>");
        ASSERT_EQ(t.rows.size(), 1u) << c.xml;
        EXPECT_EQ(t.rows[0].cells.at(0), c.text) << c.xml;
        EXPECT_EQ(t.rows[0].cells.at(1), c.text) << c.xml;
    }
}

TEST(XlsxReader, RowsAndCells) {
    // Row 3 comes before the header, and the second row 1 is ignored. A row without a number
    // follows the one before it, so the row after 5 is 6 and the one after 9 is 10. The row marked
    // "abc" lands on 7.
    SheetTable t = read_rows(
        "<row r=\"3\">" + inline_cell("A3", "before header") + "</row>"
        "<row r=\"1\">" + inline_cell("A1", " 名称 ") + "<c r=\"B1\"><v>价格</v></c><c r=\"C1\"/>"
        "<c r=\"D1\" t=\"inlineStr\"><is><t> </t></is></c></row>"
        "<row r=\"1\">" + inline_cell("A1", "second row 1") + "</row>"
        "<row r=\"5\"><c r=\"A5\"><v>  </v></c><c r=\"B5\"/></row>"
        "<row><c><v>x</v></c><c><f>1+1</f><v>2</v></c><c t=\"b\"><v>1</v></c></row>"
        "<row r=\"abc\"><c r=\"b7\"><v>lower</v></c><c r=\"B7\"><v>replaced</v></c></row>"
        "<row r=\"9\"/>"
        "<row><c r=\"A10\"><v>after self-closing</v></c></row>"
        "<row r=\"12\"><c r=\"A12\"><v>kept</v></c><c r=\"B12\"><v>cut off");
    // Trimmed, trailing empty names dropped, then widened to row 6's width.
    EXPECT_EQ(t.header, (Cells{"名称", "价格", ""}));
    // Rows 3, 6, 7 and 10 remain. Row 5 is blank, and row 12 is dropped whole, its complete first
    // cell included, because the sheet ends inside it.
    ASSERT_EQ(t.rows.size(), 4u);
    EXPECT_EQ(t.rows[0].row, 3);
    EXPECT_EQ(t.rows[0].cells, (Cells{"before header"}));
    EXPECT_EQ(t.rows[1].row, 6);  // the blank row 5 still counts
    EXPECT_EQ(t.rows[1].cells, (Cells{"x", "2", "TRUE"}));  // a boolean as it shows
    EXPECT_EQ(t.rows[2].row, 7);
    // b7 and B7 name the same column, and the later cell wins.
    EXPECT_EQ(t.rows[2].cells, (Cells{"", "replaced"}));
    EXPECT_EQ(t.rows[3].row, 10);
}

TEST(XlsxReader, BrokenCellEndsItsRow) {
    // B1 has no closing tag. The cells before it are kept, and reading resumes with the next row.
    SheetTable t = read_rows("<row r=\"1\"><c r=\"A1\"><v>a</v></c><c r=\"B1\"><v>b</v></row>"
                             "<row r=\"2\"><c r=\"A2\"><v>x</v></c></row>");
    EXPECT_EQ(t.header, (Cells{"a"}));
    ASSERT_EQ(t.rows.size(), 1u);
    EXPECT_EQ(t.rows[0].cells, (Cells{"x"}));
}

TEST(XlsxReader, HeaderWidensToData) {
    // An empty name between two filled ones stays in the header, unlike trailing ones, because
    // dropping it would shift column C.
    SheetTable gap = read_rows("<row r=\"1\">" + inline_cell("A1", "a") + inline_cell("C1", "c") + "</row>");
    EXPECT_EQ(gap.header, (Cells{"a", "", "c"}));
    // Reading accepts the gap; it is map_columns that refuses it and names the column by its
    // letter.
    EXPECT_EQ(refusal([&] { map_columns(gap.header, {"a", "c"}, {}); }), "表头第 B 列没有列名");

    std::string header = "<row r=\"1\">";
    for (char col = 'A'; col <= 'H'; ++col) header += inline_cell(std::string(1, col) + "1", std::string(1, col));
    header += "</row>";
    SheetTable wide = read_rows(header + "<row r=\"5\"><c r=\"A5\"><v>1</v></c><c r=\"J5\" s=\"3\"/></row>");
    EXPECT_EQ(wide.header.size(), 10u);
    EXPECT_EQ(refusal([&] { map_columns(wide.header, {"A", "B", "C", "D", "E", "F", "G", "H"}, {}); }),
              "表头第 I 列没有列名");
}

TEST(XlsxReader, MapColumns) {
    std::vector<std::string> allowed = {"编码", "名称", "单位"};
    // The second case has both a repeated name and a missing required one, and the repetition is
    // reported. Of several missing columns the first in `required` is named. "编码 " is refused
    // because names are compared untrimmed here.
    struct Case {
        Cells header;
        Cells required;
        const char* message;
    } cases[] = {
        {{"编码", "名称"}, {"编码", "名称"}, ""},
        {{"名称", "编码", "名称"}, {"单位"}, "表头「名称」重复出现"},
        {{"编码"}, {"名称", "单位"}, "缺少必填列「名称」"},
        {{"编码", "价格"}, {}, "表头「价格」不是可导入的列；可用列：编码、名称、单位"},
        {{"编码", ""}, {}, "表头第 B 列没有列名"},
        {{"编码 "}, {}, "表头「编码 」不是可导入的列；可用列：编码、名称、单位"},
        {{}, {}, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(refusal([&] { map_columns(c.header, allowed, c.required); }), c.message);

    // 26 named columns followed by an empty one check that the letters go on from Z to AA.
    Cells many(27, "");
    EXPECT_EQ(refusal([&] {
                  Cells h = many;
                  for (size_t i = 0; i < 26; ++i) h[i] = "c" + std::to_string(i);
                  // The 26 names are allowed, so the empty one is the single reason left to
                  // refuse.
                  std::vector<std::string> all(h.begin(), h.begin() + 26);
                  map_columns(h, all, {});
              }),
              "表头第 AA 列没有列名");
}

TEST(XlsxReader, ColumnMapCells) {
    ColumnMap map = map_columns({"编码", "名称", "备注"}, {"编码", "名称", "备注"}, {"编码"});
    // Two cells under three columns: a missing cell reads as empty.
    SheetRow row{2, {"  x  ", "\t名\r\n"}};
    EXPECT_EQ(map.cell(row, "编码"), "x");
    EXPECT_EQ(map.cell(row, "名称"), "名");
    EXPECT_EQ(map.cell(row, "备注"), "");  // row shorter than the header
    EXPECT_EQ(map.cell(row, "其他"), "");
    EXPECT_TRUE(map.has("备注"));
    EXPECT_FALSE(map.has("其他"));
    EXPECT_EQ(map.index("备注"), 2u);
    // index() refuses an unknown column, while cell() returns an empty string and has() returns
    // false. Code that needs the column to exist should rely on index().
    EXPECT_EQ(refusal([&] { map.index("其他"); }), "表头缺少列「其他」");
    EXPECT_EQ(trim_text(" \t\r\n"), "");
    EXPECT_EQ(trim_text(" a b "), "a b");
}

TEST(XlsxReader, DeflatedWorkbook) {
    // One cell is inline and one refers to the shared strings, so both parts have to be inflated
    // correctly.
    std::string rows = "<row r=\"1\">" + inline_cell("A1", "名称") + "</row><row r=\"2\"><c r=\"A2\" t=\"s\"><v>0</v></c></row>";
    SheetTable t = read_first_sheet(test_xlsx(test_sheet(rows), test_sst("<si><t>值</t></si>"), true));
    EXPECT_EQ(t.header, (Cells{"名称"}));
    ASSERT_EQ(t.rows.size(), 1u);
    EXPECT_EQ(t.rows[0].cells, (Cells{"值"}));
}

// ---- number cells as a person sees them -----------------------------------

TEST(XlsxReader, NumberTextByLook) {
    struct Case {
        const char* stored;
        NumberLook look;
        const char* shown;
    };
    // Dates count days, so 45292.75 is three quarters into its day, or 18:00. 0.99999999 of a day
    // is 86399.999 seconds and rounds up to the next midnight. Serial 60 is skipped here:
    // spreadsheets give it to 29 February 1900, a day that never existed, which is why 59 and 61
    // are neighbouring dates.
    const Case cases[] = {
        {"12", NumberLook::plain, "12"},
        {"-0.5", NumberLook::plain, "-0.5"},
        {"1.3E-2", NumberLook::plain, "0.013"},
        {"1.5E+3", NumberLook::plain, "1500"},
        {"0.30000000000000004", NumberLook::plain, "0.3"},       // 15 significant digits
        {"7.0000000000000007E-2", NumberLook::plain, "0.07"},
        {"0.99999999999999999", NumberLook::plain, "1"},          // the carry reaches the front
        {"12345678901234567890", NumberLook::plain, "12345678901234600000"},
        {"-0", NumberLook::plain, "0"},
        {"abc", NumberLook::plain, "abc"},                        // not a number: as stored
        {"0.13", NumberLook::percent, "13"},
        {"0.065", NumberLook::percent, "6.5"},
        {"1", NumberLook::percent, "100"},
        {"45292", NumberLook::date, "2024-01-01"},
        {"45292.75", NumberLook::date, "2024-01-01"},
        {"45292.75", NumberLook::date_time, "2024-01-01 18:00:00"},
        {"0.5", NumberLook::time, "12:00:00"},
        {"0.99999999", NumberLook::date_time, "1900-01-01 00:00:00"},  // rounds into the next day
        {"1", NumberLook::date, "1900-01-01"},
        {"59", NumberLook::date, "1900-02-28"},
        {"61", NumberLook::date, "1900-03-01"},
        {"2958465", NumberLook::date, "9999-12-31"},
        {"2958466", NumberLook::date, "2958466"},                 // past any calendar: the number
        {"-1", NumberLook::date, "-1"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(number_text(c.stored, c.look), c.shown) << c.stored << " look " << static_cast<int>(c.look);
    }
    // The last argument switches to the 1904 date system, in which day 0 is 1 January 1904.
    EXPECT_EQ(number_text("0", NumberLook::date, true), "1904-01-01");
    // The decimals a format shows are filled in; more digits stay.
    EXPECT_EQ(number_text("12.5", NumberLook::plain, false, 2), "12.50");
    EXPECT_EQ(number_text("3", NumberLook::plain, false, 2), "3.00");
    EXPECT_EQ(number_text("1.234", NumberLook::plain, false, 2), "1.234");
    // The decimals apply after the shift to percent: 0.135 becomes 13.5 and is then filled up to
    // 13.50.
    EXPECT_EQ(number_text("0.135", NumberLook::percent, false, 2), "13.50");
}

TEST(XlsxReader, NumberDecimalsOfFormatCodes) {
    // The first section of a code decides, and only zeros after the point count, so "0.0#" gives
    // 1. An exponent format gives 0, and quoted text and bracketed parts add nothing.
    const std::pair<const char*, int> cases[] = {
        {"General", 0}, {"0", 0},           {"0.00", 2},        {"#,##0.00_);[Red](#,##0.00)", 2},
        {"0.0%", 1},    {"0.00E+00", 0},    {"\"¥\"#,##0.000", 3}, {"0.0#", 1}, {"[$-804]0.00", 2},
    };
    for (const auto& [code, decimals] : cases) EXPECT_EQ(number_decimals(code), decimals) << code;
}

TEST(XlsxReader, NumberLookOfFormatCodes) {
    struct Case {
        const char* code;
        NumberLook look;
    };
    // The letter m means months in "mmm-yy" but minutes in "mm:ss", so its neighbours decide.
    // Letters inside [Red] do not make a date, whereas [h] does count as a time.
    const Case cases[] = {
        {"General", NumberLook::plain},
        {"0.00", NumberLook::plain},
        {"#,##0.00_);[Red](#,##0.00)", NumberLook::plain},
        {"0.00E+00", NumberLook::plain},
        {"@", NumberLook::plain},
        {"\"¥\"#,##0.00", NumberLook::plain},
        {"0%", NumberLook::percent},
        {"0.00%", NumberLook::percent},
        {"YYYY-MM-DD", NumberLook::date},
        {"yyyy\\-mm\\-dd", NumberLook::date},
        {"yyyy\"年\"m\"月\"d\"日\"", NumberLook::date},
        {"[$-F800]dddd, mmmm dd, yyyy", NumberLook::date},
        {"mmm-yy", NumberLook::date},
        {"h:mm:ss", NumberLook::time},
        {"mm:ss", NumberLook::time},
        {"[h]:mm", NumberLook::time},
        {"h:mm AM/PM", NumberLook::time},
        {"yyyy-mm-dd hh:mm:ss", NumberLook::date_time},
        {"\"date\" 0", NumberLook::plain},  // letters in quotes are text
    };
    for (const Case& c : cases) EXPECT_EQ(number_look(c.code), c.look) << c.code;
}

TEST(XlsxReader, CellsUnderTheirStyles) {
    // A cell's s attribute is an index into cellXfs, which leads to a number format: 164 is
    // defined here as a date, while 9, 14 and 49 are built-in formats for percent, date and text.
    const std::string styles =
        std::string("<?xml version=\"1.0\"?><styleSheet xmlns=\"") + kTestMainNs +
        "\"><numFmts count=\"1\"><numFmt numFmtId=\"164\" formatCode=\"yyyy\\-mm\\-dd\"/></numFmts>"
        "<cellXfs count=\"5\"><xf numFmtId=\"0\"/><xf numFmtId=\"164\"><alignment/></xf><xf numFmtId=\"9\"/>"
        "<xf numFmtId=\"14\"/><xf numFmtId=\"49\"/></cellXfs></styleSheet>";
    // E2 points past the five styles and is read as a plain number. H2 holds a text result, so its
    // date style must have no effect.
    const std::string sheet = test_sheet(
        "<row r=\"1\">" + inline_cell("A1", "a") + "</row>"
        "<row r=\"2\"><c r=\"A2\" s=\"1\"><v>45300</v></c><c r=\"B2\" s=\"2\"><v>0.13</v></c>"
        "<c r=\"C2\" s=\"3\"><v>45300</v></c><c r=\"D2\" s=\"4\"><v>1</v></c><c r=\"E2\" s=\"9\"><v>1E-3</v></c>"
        "<c r=\"F2\" t=\"b\"><v>0</v></c><c r=\"G2\" t=\"d\"><v>2024-02-03T00:00:00</v></c>"
        "<c r=\"H2\" t=\"str\" s=\"1\"><v>公式文本</v></c></row>");
    const std::string bytes = make_zip({
        {"xl/workbook.xml", test_workbook(), false},
        {"xl/_rels/workbook.xml.rels", test_rels("worksheets/sheet1.xml"), false},
        {"xl/worksheets/sheet1.xml", sheet, false},
        {"xl/styles.xml", styles, false},
    });
    SheetTable t = read_first_sheet(bytes);
    ASSERT_EQ(t.rows.size(), 1u);
    EXPECT_EQ(t.rows[0].cells,
              (Cells{"2024-01-09", "13", "2024-01-09", "1", "0.001", "FALSE", "2024-02-03", "公式文本"}));
}

TEST(XlsxReader, StopsOneRowPastTheLimit) {
    std::string rows = "<row r=\"1\">" + inline_cell("A1", "h") + "</row>";
    // Rows 2 to 12 give eleven data rows.
    for (int r = 2; r <= 12; ++r) {
        rows += "<row r=\"" + std::to_string(r) + "\"><c r=\"A" + std::to_string(r) + "\"><v>" + std::to_string(r) +
                "</v></c></row>";
    }
    rows += "<row r=\"13\"><c r=\"A13\"><v>5</c></row>";  // broken, never reached
    const std::string bytes = test_xlsx(test_sheet(rows));
    // One row more than the limit comes back, which lets a caller tell a table that is too long
    // from one that just fits.
    EXPECT_EQ(read_first_sheet(bytes, 5).rows.size(), 6u);
    // Here the limit equals the number of intact rows, and the broken row 13 adds none, so the
    // result is the same as without a limit.
    EXPECT_EQ(read_first_sheet(bytes, 11).rows.size(), 11u);
    EXPECT_EQ(read_first_sheet(bytes).rows.size(), 11u);
}

TEST(XlsxReader, NumbersBeyondFifteenDigits) {
    // Leading zeros are not significant, so 0.000000000000000001 has one digit and passes. 1E+15
    // written out has 16 digits and does not. Digits after the point count as well:
    // 12345678901234.56 has 16.
    const struct {
        const char* stored;
        bool beyond;
    } cases[] = {
        {"123456789012345", false},      {"123456789012345678", true}, {"1.23456789012346E17", true},
        {"1.23456789012346E+17", true},  {"1234567890123456", true},   {"1E+15", true},
        {"999999999999999", false},      {"13800138000", false},       {"0.30000000000000004", true},
        {"12345678901234.56", true},     {"1234567890.12345", false},  {"-123456789012345678", true},
        {"0", false},                    {"0.000000000000000001", false}, {"abc", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(number_beyond_shown_digits(c.stored), c.beyond) << c.stored;

    // Only number cells count: text keeps every digit, and a date is a date.
    const std::string styles = std::string("<?xml version=\"1.0\"?><styleSheet xmlns=\"") + kTestMainNs +
                               "\"><cellXfs count=\"2\"><xf numFmtId=\"0\"/><xf numFmtId=\"14\"/></cellXfs></styleSheet>";
    // A2 and E2 are plain numbers with too many digits. B2 has as many, but as text, and D2
    // repeats the value of A2 under a date style.
    const std::string sheet = test_sheet(
        "<row r=\"1\">" + inline_cell("A1", "a") + "</row>"
        "<row r=\"2\"><c r=\"A2\"><v>1.23456789012346E17</v></c>" + inline_cell("B2", "123456789012345678") +
        "<c r=\"C2\" t=\"n\"><v>13800138000</v></c><c r=\"D2\" s=\"1\"><v>1.23456789012346E17</v></c>"
        "<c r=\"E2\" t=\"n\"><v>9876543210987654321</v></c></row>");
    const std::string bytes = make_zip({
        {"xl/workbook.xml", test_workbook(), false},
        {"xl/_rels/workbook.xml.rels", test_rels("worksheets/sheet1.xml"), false},
        {"xl/worksheets/sheet1.xml", sheet, false},
        {"xl/styles.xml", styles, false},
    });
    const SheetTable t = read_first_sheet(bytes);
    ASSERT_EQ(t.rows.size(), 1u);
    // The exponent is written out: 15 significant digits followed by zeros. The digits lost when
    // the file was saved cannot be recovered, hence the mark in long_numbers.
    EXPECT_EQ(t.rows[0].cells[0], "123456789012346000");
    EXPECT_EQ(t.rows[0].cells[2], "13800138000");
    // Zero-based column positions, so 0 is A and 4 is E.
    EXPECT_EQ(t.rows[0].long_numbers, (std::vector<size_t>{0, 4}));
    const ColumnMap columns = map_columns({"a", "b", "c", "d", "e"}, {"a", "b", "c", "d", "e"}, {});
    EXPECT_TRUE(columns.long_number(t.rows[0], "a"));
    EXPECT_FALSE(columns.long_number(t.rows[0], "b"));
    EXPECT_FALSE(columns.long_number(t.rows[0], "c"));
    EXPECT_TRUE(columns.long_number(t.rows[0], "e"));
    // A column that the header lacks gives false and no refusal, in line with cell().
    EXPECT_FALSE(columns.long_number(t.rows[0], "absent"));
}
