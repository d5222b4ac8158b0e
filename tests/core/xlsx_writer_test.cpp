/*
 * Checks two ways of producing the same xlsx archive: XlsxSheet, which returns the bytes from
 * build(), and XlsxStreamWriter, which writes into a directory and returns a path from finish().
 * The memory tests pin the exact XML and ZIP layout; the stream tests then compare bytes with the
 * memory writer and concentrate on files, permissions, cleanup and failure. Helpers unpack parts
 * through ZipArchive or read raw little-endian fields. Some stream tests change process-wide state
 * (temp directory, file size limit, signal handler) and put it back before checking results.
 */
#include "core/xlsx_writer.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/error.h"
#include "core/zip_reader.h"
#include "support/paths.h"

using namespace mirvel;
namespace fs = std::filesystem;

namespace {

// A file that cannot be opened reads as an empty string, so callers check the path first.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string part(const std::string& xlsx, const std::string& name) {
    ZipArchive zip(xlsx);
    const ZipEntry* e = zip.find(name);
    // The marker contains the part name, so a comparison against expected XML fails with a
    // readable message.
    if (!e) return "<missing " + name + ">";
    return zip.extract(*e);
}

std::string sheet_data(const std::string& xlsx) {
    std::string s = part(xlsx, "xl/worksheets/sheet1.xml");
    size_t a = s.find("<sheetData>");
    size_t b = s.find("</sheetData>");
    if (a == std::string::npos || b == std::string::npos) return "<no sheetData>";
    // 11 is the length of "<sheetData>". With the opening tag at 0 and the closing one at 11, the
    // result is substr(11, 0), an empty sheet.
    return s.substr(a + 11, b - a - 11);
}

// Little-endian read without a bounds check: at + 1 must lie inside the string. The casts stop a
// byte such as 0xFF from being sign-extended where char is signed.
uint32_t u16(const std::string& b, size_t at) {
    return static_cast<unsigned char>(b[at]) | (static_cast<unsigned char>(b[at + 1]) << 8);
}
// u16 returns uint32_t, so shifting the high half by 16 stays unsigned even when its top bit is
// set.
uint32_t u32(const std::string& b, size_t at) { return u16(b, at) | (u16(b, at + 2) << 16); }

// Iteration order is unspecified, so the tests compare the result only when they expect no file or
// a single one.
std::vector<fs::path> files_in(const fs::path& dir) {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path());
    return out;
}

// A template, so the same calls can run against either writer. It adds seven rows, one of them
// without cells, using both brace lists and explicit vectors.
void fill_sample(auto& sheet) {
    sheet.add_text_row({"报表", "审计日志"});
    sheet.add_text_row({});
    sheet.add_header_row({"名称", "数量", "金额"});
    sheet.add_row({XlsxCell::text("a<b & \"c\""), XlsxCell::integer(-7), XlsxCell::money(123456)});
    sheet.add_row(std::vector<XlsxCell>{XlsxCell::text(""), XlsxCell::money(-5)});
    sheet.add_text_row(std::vector<std::string>{"x", "y"});
    sheet.add_header_row(std::vector<std::string>{"h"});
}

} // namespace

TEST(XlsxWriter, MoneyAndIntegerCells) {
    // The edges matter here: -5 / 100 is 0, which would lose the minus sign, and INT64_MIN has no
    // positive counterpart in int64_t, so plain negation would overflow.
    struct Case {
        int64_t cents;
        const char* text;
    } cases[] = {{0, "0.00"}, {5, "0.05"}, {-5, "-0.05"}, {123456, "1234.56"}, {-100, "-1.00"}, {10, "0.10"},
                 {INT64_MIN, "-92233720368547758.08"}, {INT64_MAX, "92233720368547758.07"}};
    for (const auto& c : cases) {
        XlsxCell cell = XlsxCell::money(c.cents);
        EXPECT_EQ(cell.kind, 2);
        EXPECT_EQ(cell.value, c.text) << c.cents;
    }
    EXPECT_EQ(XlsxCell::integer(-42).value, "-42");
    EXPECT_EQ(XlsxCell::integer(-42).kind, 1);
    EXPECT_EQ(XlsxCell::integer(INT64_MIN).value, "-9223372036854775808");
    EXPECT_EQ(XlsxCell::text("x").kind, 0);
}

// The limit is 31 UTF-16 units, not bytes or characters. Forbidden characters each become one
// space, an empty name gets the default, and trailing spaces are dropped only when the name was
// cut: 29 letters plus "   tail" is cut to 29 letters and two spaces, then trimmed to 29.
TEST(XlsxWriter, SheetNames) {
    std::string cjk40;
    for (int i = 0; i < 40; ++i) cjk40 += "表";
    std::string cjk31;
    for (int i = 0; i < 31; ++i) cjk31 += "表";
    std::string emoji20;
    for (int i = 0; i < 20; ++i) emoji20 += "\xF0\x9F\x98\x80";  // U+1F600, two UTF-16 units
    // Fifteen of these use 30 units; a sixteenth would need 32, so the cut falls at 15 rather than
    // through a surrogate pair.
    std::string emoji15;
    for (int i = 0; i < 15; ++i) emoji15 += "\xF0\x9F\x98\x80";
    struct Case {
        std::string in;
        std::string out;
    } cases[] = {
        {"", "报表"},
        {"a/b:c", "a b c"},
        {"*?[]\\", "     "},
        {std::string(30, 'a') + " ", std::string(30, 'a') + " "},  // 31 keeps its space
        {std::string(40, 'x'), std::string(31, 'x')},
        {std::string(29, 'a') + "   tail", std::string(29, 'a')},  // cut ends in spaces: dropped
        {cjk40, cjk31},                                            // whole characters, never a split one
        {cjk31, cjk31},
        {"销售明细表（2025-01-01 至 2025-12-31）", "销售明细表（2025-01-01 至 2025-12-31）"},
        {emoji20, emoji15},
        {std::string(30, 'a') + "表", std::string(30, 'a') + "表"},
        {std::string(31, 'a') + "表", std::string(31, 'a')},
    };
    for (const auto& c : cases) EXPECT_EQ(sanitize_sheet_name(c.in), c.out) << c.in;
    // The constructor applies the same cleaning, so name() returns the cleaned form.
    EXPECT_EQ(XlsxSheet("a/b").name(), "a b");
}

TEST(XlsxWriter, FixedPartsAndLayout) {
    XlsxSheet sheet("审计日志");
    std::string xlsx = sheet.build();
    ZipArchive zip(xlsx);
    std::vector<std::string> names;
    for (const auto& e : zip.entries()) names.push_back(e.name);
    EXPECT_EQ(names, (std::vector<std::string>{"[Content_Types].xml", "_rels/.rels", "xl/workbook.xml",
                                               "xl/_rels/workbook.xml.rels", "xl/styles.xml",
                                               "xl/worksheets/sheet1.xml"}));
    // The sizes pin the constant parts byte for byte in length; any edit to their XML has to
    // update these numbers.
    EXPECT_EQ(part(xlsx, "[Content_Types].xml").size(), 679u);
    EXPECT_EQ(part(xlsx, "_rels/.rels").size(), 295u);
    EXPECT_EQ(part(xlsx, "xl/_rels/workbook.xml.rels").size(), 423u);
    EXPECT_EQ(part(xlsx, "xl/styles.xml").size(), 1784u);
    std::string ws = part(xlsx, "xl/worksheets/sheet1.xml");
    // 24 is the two closing tags, </sheetData> and </worksheet>, at 12 bytes each; 237 is
    // everything before them.
    EXPECT_EQ(ws.size(), 237u + 24u);
    EXPECT_NE(ws.find("<sheetData></sheetData></worksheet>"), std::string::npos);
    EXPECT_EQ(part(xlsx, "xl/workbook.xml"),
              "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?><workbook "
              "xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" "
              "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\"><sheets><sheet "
              "name=\"审计日志\" sheetId=\"1\" r:id=\"rId1\"/></sheets></workbook>");
    EXPECT_NE(part(xlsx, "_rels/.rels")
                  .find("Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument\""),
              std::string::npos);

    // Walk the archive by hand: stored entries, fixed header values, CRCs,
    // and a directory that points back at every local header.
    size_t at = 0;
    std::vector<uint32_t> offsets;
    for (int i = 0; i < 6; ++i) {
        ASSERT_EQ(xlsx.substr(at, 4), std::string("PK\x03\x04", 4));
        EXPECT_EQ(u16(xlsx, at + 4), 10u);
        // No flag bits means the sizes and CRC sit in this header rather than after the data,
        // which the walk below relies on.
        EXPECT_EQ(u16(xlsx, at + 6), 0u);
        EXPECT_EQ(u16(xlsx, at + 8), 0u);
        EXPECT_EQ(u16(xlsx, at + 10), 0u);
        // A DOS date packs year since 1980, month and day: (0 << 9) | (1 << 5) | 1 = 33, or
        // 1980-01-01. A constant date keeps the output independent of the clock.
        EXPECT_EQ(u16(xlsx, at + 12), 33u);
        uint32_t size = u32(xlsx, at + 18);
        EXPECT_EQ(size, u32(xlsx, at + 22));
        uint32_t name_len = u16(xlsx, at + 26);
        // With no extra field, the content starts straight after the name.
        EXPECT_EQ(u16(xlsx, at + 28), 0u);
        std::string content = xlsx.substr(at + 30 + name_len, size);
        EXPECT_EQ(u32(xlsx, at + 14), crc32(0, reinterpret_cast<const Bytef*>(content.data()), size));
        offsets.push_back(static_cast<uint32_t>(at));
        // Entries are packed without gaps. The first one has a 19-byte name and 679 bytes of
        // content, so the second header starts at 30 + 19 + 679 = 728.
        at += 30 + name_len + size;
    }
    size_t dir = at;
    for (int i = 0; i < 6; ++i) {
        ASSERT_EQ(xlsx.substr(at, 4), std::string("PK\x01\x02", 4));
        EXPECT_EQ(u16(xlsx, at + 4), 20u);
        EXPECT_EQ(u16(xlsx, at + 6), 10u);
        EXPECT_EQ(u32(xlsx, at + 42), offsets[i]);
        // Only the name length is added, so an extra field or comment in a directory entry would
        // make the next signature check fail.
        at += 46 + u16(xlsx, at + 28);
    }
    ASSERT_EQ(xlsx.substr(at, 4), std::string("PK\x05\x06", 4));
    EXPECT_EQ(u16(xlsx, at + 8), 6u);
    EXPECT_EQ(u16(xlsx, at + 10), 6u);
    EXPECT_EQ(u32(xlsx, at + 12), at - dir);
    EXPECT_EQ(u32(xlsx, at + 16), dir);
    // The end record is 22 bytes when it has no comment, and nothing may follow it.
    EXPECT_EQ(at + 22, xlsx.size());
}

// Empty text still yields a cell, which keeps "b" in column B, and a row without cells still takes
// a row number. Money cells carry style 2, header text style 1, and integers and plain text no
// style.
TEST(XlsxWriter, RowXml) {
    XlsxSheet sheet("s");
    sheet.add_header_row({"名"});
    sheet.add_row({XlsxCell::text("t"), XlsxCell::integer(3), XlsxCell::money(-5)});
    sheet.add_text_row({"", "b"});
    sheet.add_text_row({});
    EXPECT_EQ(sheet_data(sheet.build()),
              "<row r=\"1\"><c r=\"A1\" s=\"1\" t=\"inlineStr\"><is><t xml:space=\"preserve\">名</t></is></c></row>"
              "<row r=\"2\"><c r=\"A2\" t=\"inlineStr\"><is><t xml:space=\"preserve\">t</t></is></c>"
              "<c r=\"B2\"><v>3</v></c><c r=\"C2\" s=\"2\"><v>-0.05</v></c></row>"
              "<row r=\"3\"><c r=\"A3\" t=\"inlineStr\"><is><t xml:space=\"preserve\"></t></is></c>"
              "<c r=\"B3\" t=\"inlineStr\"><is><t xml:space=\"preserve\">b</t></is></c></row>"
              "<row r=\"4\"></row>");
}

// The header style must not carry over to the row that follows, and the money cell there keeps its
// own style.
TEST(XlsxWriter, HeaderFlagTouchesTextCellsOnly) {
    XlsxSheet sheet("s");
    std::vector<XlsxCell> cells = {XlsxCell::text("a"), XlsxCell::money(1)};
    sheet.add_header_row({"a"});
    sheet.add_row(cells);
    std::string data = sheet_data(sheet.build());
    EXPECT_NE(data.find("<c r=\"A1\" s=\"1\" t=\"inlineStr\">"), std::string::npos);
    EXPECT_NE(data.find("<c r=\"B2\" s=\"2\"><v>0.01</v>"), std::string::npos);
}

TEST(XlsxWriter, Escaping) {
    // Two inputs need care as literals: "a\x01" is split from "b" because the hex escape would
    // swallow it, and the NUL case passes its length because a C string would end after "n".
    struct Case {
        std::string in;
        std::string out;
    } cases[] = {
        {"\"", "&quot;"}, {"&", "&amp;"}, {"'", "&apos;"}, {"<", "&lt;"}, {">", "&gt;"},
        {"a\x01" "b", "ab"}, {std::string("n\0ul", 4), "nul"}, {"\t\n\r", "\t\n\r"}, {"\x7F", "\x7F"},
        {"中文", "中文"},
        // Malformed UTF-8: one U+FFFD per bad byte, the rest of the text kept.
        {"bad\xFFx<", "bad\xEF\xBF\xBDx&lt;"},
        {"\x80", "\xEF\xBF\xBD"},                                              // stray continuation
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                              // overlong "/"
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},              // surrogate
        {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // beyond U+10FFFF
        {"\xE4\xB8", "\xEF\xBF\xBD\xEF\xBF\xBD"},                              // cut short
        {"\xEF\xBF\xBF", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},              // U+FFFF, not XML
        {"\xEF\xBF\xBD\xF0\x9F\x98\x80\xC2\xA9", "\xEF\xBF\xBD\xF0\x9F\x98\x80\xC2\xA9"},  // well-formed
    };
    // A fresh sheet for each case keeps the text in A1, so only the escaped content differs.
    for (const auto& c : cases) {
        XlsxSheet sheet("s");
        sheet.add_text_row({c.in});
        EXPECT_EQ(sheet_data(sheet.build()),
                  "<row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t xml:space=\"preserve\">" + c.out +
                      "</t></is></c></row>")
            << c.in;
    }
    // These characters are legal in a sheet name but not in an XML attribute, so they must survive
    // cleaning and be escaped in the workbook part.
    XlsxSheet named("<&>");
    EXPECT_NE(part(named.build(), "xl/workbook.xml").find("name=\"&lt;&amp;&gt;\""), std::string::npos);
    XlsxSheet bad_name("表\xFF");
    EXPECT_NE(part(bad_name.build(), "xl/workbook.xml").find("name=\"表\xEF\xBF\xBD\""), std::string::npos);
}

TEST(XlsxWriter, ColumnLetters) {
    // Column letters have no zero digit: 26 single letters plus 26 * 26 pairs make 702 columns,
    // ending at ZZ. Column 703 is therefore AAA, and AAB must not appear.
    std::vector<std::string> cells(703, "v");
    XlsxSheet sheet("s");
    sheet.add_text_row(cells);
    std::string data = sheet_data(sheet.build());
    for (const char* ref : {"\"A1\"", "\"Z1\"", "\"AA1\"", "\"AB1\"", "\"ZZ1\"", "\"AAA1\""}) {
        EXPECT_NE(data.find(std::string("<c r=") + ref), std::string::npos) << ref;
    }
    EXPECT_EQ(data.find("<c r=\"AAB1\""), std::string::npos);
}

TEST(XlsxWriter, BuildIsRepeatable) {
    XlsxSheet sheet("s");
    fill_sample(sheet);
    // build() must leave the rows as they were: the second call gives the same bytes and the count
    // stays at seven, the row without cells included.
    std::string first = sheet.build();
    EXPECT_EQ(sheet.build(), first);
    EXPECT_EQ(sheet.row_count(), 7u);
}

TEST(XlsxStream, SameBytesAsMemoryWriter) {
    auto dir = test::temp_dir("xlsx-stream-same");
    // The names also vary, so both writers must apply the same default, replacement and cut.
    struct Case {
        std::string name;
        int bulk_rows;  // enough rows to cross the 64 KiB flush many times
    } cases[] = {{"审计日志", 0}, {"", 3}, {"a/b", 5000}, {std::string(40, 'n'), 1}};
    for (const auto& c : cases) {
        XlsxSheet memory(c.name);
        XlsxStreamWriter stream(c.name, dir);
        ASSERT_TRUE(stream.good());
        fill_sample(memory);
        fill_sample(stream);
        for (int i = 0; i < c.bulk_rows; ++i) {
            // The amounts cross zero in the long case: i = 495 gives -5 cents and i = 496 gives
            // 96.
            std::vector<XlsxCell> row = {XlsxCell::text("行 " + std::to_string(i)), XlsxCell::integer(i),
                                         XlsxCell::money(i * 101 - 50000)};
            memory.add_row(row);
            stream.add_row(row);
        }
        std::string path = stream.finish();
        ASSERT_FALSE(path.empty());
        EXPECT_EQ(read_file(path), memory.build()) << c.name;
        // The path is handed out once; a second finish() returns an empty string.
        EXPECT_EQ(stream.finish(), "");
        // After finish() the file belongs to the caller, which has to delete it.
        fs::remove(path);
    }
}

TEST(XlsxStream, FilesArePrivateAndCleanedUp) {
    auto dir = test::temp_dir("xlsx-stream-files");
    std::string path;
    {
        XlsxStreamWriter w("s", dir);
        auto sheet_files = files_in(dir);
        // The worksheet file exists as soon as the writer is constructed, before any row is added.
        ASSERT_EQ(sheet_files.size(), 1u);
        std::string fname = sheet_files[0].filename().string();
        EXPECT_EQ(fname.rfind("mirvel-xlsx-", 0), 0u);
        EXPECT_EQ(fname.size(), std::string("mirvel-xlsx-").size() + 16 + std::string(".sheet").size());
        struct stat st {};
        ASSERT_EQ(::stat(sheet_files[0].c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        w.add_text_row({"a"});
        path = w.finish();
        ASSERT_FALSE(path.empty());
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        // A successful finish() removes the worksheet file and leaves only the archive.
        EXPECT_EQ(files_in(dir), std::vector<fs::path>{fs::path(path)});
        // Rows added after finish() are ignored and do not bring the writer back to life.
        w.add_text_row({"ignored"});
        EXPECT_EQ(w.finish(), "");
    }
    // The destructor never touches the archive it handed out.
    EXPECT_TRUE(fs::exists(path));
    fs::remove(path);
    {
        // Leaving this scope runs the destructor on an unfinished writer, which must delete its
        // worksheet file.
        XlsxStreamWriter w("s", dir);
        w.add_text_row({"never finished"});
    }
    EXPECT_TRUE(files_in(dir).empty());
}

TEST(XlsxStream, DefaultDirectoryIsPrivate) {
    fs::path dir = xlsx_temp_dir();
    EXPECT_NE(dir.filename().string().find("mirvel-xlsx-"), std::string::npos);
    XlsxStreamWriter w("s");
    ASSERT_TRUE(w.good());
    struct stat st {};
    // lstat does not follow links, so a symbolic link in the directory's place would fail the
    // S_ISDIR check.
    ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // Only the group and other bits are tested; any access for them is a failure.
    EXPECT_EQ(st.st_mode & 077, 0u);
    std::string path = w.finish();
    ASSERT_FALSE(path.empty());
    EXPECT_EQ(fs::path(path).parent_path(), dir);
    fs::remove(path);
}

TEST(XlsxStream, SettableDirectory) {
    // The test does not create the two nested levels itself, so the code under test has to.
    auto dir = test::temp_dir("xlsx-stream-set") / "nested" / "tmp";
    set_xlsx_temp_dir(dir);
    std::string path;
    {
        XlsxStreamWriter w("s");
        path = w.finish();
    }
    // An empty path restores the default. This comes before the assertions because a failed ASSERT
    // returns at once and would leave the setting in place for later tests.
    set_xlsx_temp_dir({});
    ASSERT_FALSE(path.empty());
    EXPECT_EQ(fs::path(path).parent_path(), dir);
    fs::remove(path);
    EXPECT_NE(xlsx_temp_dir(), dir);
}

TEST(XlsxStream, UnusableDirectoryGivesClosedWriter) {
    auto base = test::temp_dir("xlsx-stream-bad");
    fs::path file = base / "plain-file";
    std::ofstream(file) << "x";
    // A regular file cannot have a child directory, so creation fails whatever the user's
    // permissions, even for root.
    XlsxStreamWriter w("s", file / "sub");
    EXPECT_FALSE(w.good());
    // Adding rows to a closed writer must be harmless.
    w.add_text_row({"a"});
    EXPECT_EQ(w.finish(), "");
}

TEST(XlsxStream, WorksheetLostBeforeFinish) {
    auto dir = test::temp_dir("xlsx-stream-lost");
    XlsxStreamWriter w("s", dir);
    // At roughly 96 bytes of XML a row this is about 280 KB, well past the 64 KiB flush, so part
    // of the sheet is already on disk when the file is removed.
    for (int i = 0; i < 3000; ++i) w.add_text_row({"row " + std::to_string(i)});
    auto files = files_in(dir);
    ASSERT_EQ(files.size(), 1u);
    fs::remove(files[0]);
    EXPECT_EQ(w.finish(), "");
    EXPECT_TRUE(files_in(dir).empty());  // the partial archive went too
}

TEST(XlsxStream, FailedWriteClosesTheWriter) {
    auto dir = test::temp_dir("xlsx-stream-full");
    // A file size limit stands in for a full disk: writes past it fail with
    // EFBIG once SIGXFSZ is ignored.
    struct rlimit old {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    // By default SIGXFSZ ends the process; ignoring it turns the event into an ordinary write
    // error.
    auto old_handler = signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old;
    // Only the soft limit drops. The hard limit stays, so an unprivileged process can raise it
    // again afterwards.
    small.rlim_cur = 200 * 1024;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    std::string path;
    bool went_bad = false;
    {
        XlsxStreamWriter w("s", dir);
        // Each row takes about 118 bytes, so 200 KiB is passed after roughly two thousand rows;
        // the loop then stops through good() long before 20000.
        for (int i = 0; i < 20000 && w.good(); ++i) w.add_text_row({"a fairly long row of text " + std::to_string(i)});
        went_bad = !w.good();
        path = w.finish();
    }
    // Restored before the checks, after the writer's scope has closed, so cleanup is tested under
    // the limit and later tests are not.
    setrlimit(RLIMIT_FSIZE, &old);
    signal(SIGXFSZ, old_handler);
    EXPECT_TRUE(went_bad);
    EXPECT_EQ(path, "");
    EXPECT_TRUE(files_in(dir).empty());
}

TEST(XlsxStream, ArchiveTooLargeToAssemble) {
    // The worksheet file fits under the size limit but the archive around
    // it does not: finish() must fail and leave nothing behind.
    auto dir = test::temp_dir("xlsx-stream-asm");
    XlsxSheet memory("s");
    for (int i = 0; i < 3000; ++i) memory.add_text_row({"row " + std::to_string(i)});
    // Both writers emit the same worksheet, so the memory version gives the size in advance. The
    // rows and the sheet name here must match those streamed below.
    const size_t sheet_size = part(memory.build(), "xl/worksheets/sheet1.xml").size();

    struct rlimit old {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    auto old_handler = signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old;
    // The 1000 spare bytes let the worksheet file through but not the archive: four of the fixed
    // parts alone add 679 + 295 + 423 + 1784 = 3181 bytes.
    small.rlim_cur = sheet_size + 1000;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    std::string path;
    bool good_before_finish = false;
    {
        XlsxStreamWriter w("s", dir);
        for (int i = 0; i < 3000; ++i) w.add_text_row({"row " + std::to_string(i)});
        // Recorded before finish() to show that no write had failed until the archive was put
        // together.
        good_before_finish = w.good();
        path = w.finish();
    }
    setrlimit(RLIMIT_FSIZE, &old);
    signal(SIGXFSZ, old_handler);
    EXPECT_TRUE(good_before_finish);
    EXPECT_EQ(path, "");
    EXPECT_TRUE(files_in(dir).empty());
}
