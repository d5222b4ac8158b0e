// Files written here must open in a real spreadsheet program, and files that
// program writes must read back. LibreOffice converts in both directions; the
// tests skip when it is not installed (CI installs it).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/table_stream.h"
#include "core/xlsx_reader.h"
#include "core/xlsx_writer.h"
#include "support/paths.h"

using namespace mirvel;
namespace fs = std::filesystem;

namespace {

using Grid = std::vector<std::vector<std::string>>;

// Returns the first executable named soffice along PATH, or an empty string, which REQUIRE_SOFFICE
// turns into a skip.
std::string find_soffice() {
    const char* path = std::getenv("PATH");
    // getenv returns null when PATH is unset, and a string must not be built from null.
    std::stringstream dirs(path ? path : "");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        fs::path candidate = fs::path(dir) / "soffice";
        // An empty PATH entry would leave the bare relative name "soffice", so it is passed over.
        if (!dir.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    }
    return "";
}

// A file that cannot be opened reads as an empty string. Binary mode keeps the bytes exact, which
// the comparison with build() relies on.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The temporary stream closes at the end of the statement, so the bytes are written out before the
// next command reads the file.
void write_file(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

// Converts `input` into `dir` with a private profile; returns the output path
// or "" (with the command's output in `log`).
std::string convert(const std::string& soffice, const fs::path& dir, const fs::path& input, const std::string& to,
                    const std::string& infilter, const std::string& ext) {
    // The output goes to its own directory because it keeps the input's stem: converting ours.xlsx
    // to xlsx beside itself would hit the same name.
    fs::path out_dir = dir / "out";
    fs::create_directories(out_dir);
    // A hung conversion is ended after 180 seconds and then counts as a failure through its
    // nonzero status.
    std::string cmd = "timeout 180 '" + soffice + "' -env:UserInstallation=file://" + (dir / "profile").string() +
                      " --headless --norestore";
    if (!infilter.empty()) cmd += " '--infilter=" + infilter + "'";
    // The single quotes keep filter names with spaces and parentheses as one shell word. The
    // redirection to the log comes before 2>&1 so that error output lands there too.
    cmd += " --convert-to '" + to + "' --outdir '" + out_dir.string() + "' '" + input.string() + "' > '" +
           (dir / "soffice.log").string() + "' 2>&1";
    int rc = std::system(cmd.c_str());
    // The program names its result after the input, so written.xlsx becomes out/written.csv.
    fs::path out = out_dir / (input.stem().string() + "." + ext);
    // Both checks are needed, since a zero status alone does not prove that a file was written.
    // ADD_FAILURE does not stop the test, so callers assert that the returned path is not empty.
    if (rc != 0 || !fs::exists(out)) {
        ADD_FAILURE() << "soffice failed (" << rc << "): " << read_file(dir / "soffice.log");
        return "";
    }
    return out.string();
}

// RFC 4180 reading of LibreOffice's CSV output.
Grid parse_csv(const std::string& text) {
    Grid rows;
    std::vector<std::string> row;
    std::string field;
    // Carried from one character to the next; while it is set, commas and line breaks are ordinary
    // text.
    bool quoted = false;
    // rfind with position 0 looks at the start of the text only, and a byte order mark found there
    // is skipped.
    size_t i = text.rfind("\xEF\xBB\xBF", 0) == 0 ? 3 : 0;
    for (; i < text.size(); ++i) {
        char c = text[i];
        if (quoted) {
            // Must be tested before the closing quote: in "a""b" the pair stands for one quote
            // character and the field goes on.
            if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') {
                field.push_back('"');
                ++i;
            } else if (c == '"') {
                quoted = false;
            } else {
                field.push_back(c);
            }
        } else if (c == '"') {
            quoted = true;
        } else if (c == ',') {
            row.push_back(field);
            field.clear();
        } else if (c == '\n' || c == '\r') {
            // CRLF is one line break; without the skip it would produce an extra empty row.
            if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
            row.push_back(field);
            field.clear();
            rows.push_back(row);
            row.clear();
        } else {
            field.push_back(c);
        }
    }
    // Keeps a last line that has no line break, while a text ending in a break gets no extra row.
    if (!field.empty() || !row.empty()) {
        row.push_back(field);
        rows.push_back(row);
    }
    return rows;
}

// LibreOffice pads every CSV line to the widest row; drop that padding.
Grid trimmed(Grid grid) {
    // Trailing empty cells written on purpose are dropped as well, so expected rows must not end
    // in one. A blank line becomes an empty row, and empty cells before a filled one stay.
    for (auto& row : grid) {
        while (!row.empty() && row.back().empty()) row.pop_back();
    }
    return grid;
}

// The office profile alone takes half a megabyte: leave nothing behind.
struct ScopedDir {
    fs::path path;
    explicit ScopedDir(const std::string& tag) : path(test::temp_dir(tag)) {}
    ~ScopedDir() {
        // With an error code remove_all reports failure without throwing, which matters in a
        // destructor. It also runs when an ASSERT leaves the test early.
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

// This is a macro because GTEST_SKIP returns from the enclosing function and the path has to be
// declared in the test's own scope. Use it as a statement of its own in the test body.
#define REQUIRE_SOFFICE(var)                                                             \
    std::string var = find_soffice();                                                    \
    if (var.empty()) GTEST_SKIP() << "soffice not installed (libreoffice-calc-nogui)"

const char* kCsvOut = "csv:Text - txt - csv (StarCalc):44,34,76,1";

} // namespace

TEST(XlsxOffice, WrittenFileOpensWithTheSameCells) {
    REQUIRE_SOFFICE(soffice);
    ScopedDir scoped("xlsx-office-write");
    const fs::path& dir = scoped.path;
    std::vector<std::string> wide;
    // 28 columns run past Z to AB, so two-letter column references are covered.
    for (int i = 1; i <= 28; ++i) wide.push_back("c" + std::to_string(i));

    XlsxStreamWriter stream("审计日志/导出", dir);
    // Generic so that both writers receive exactly the same calls, which is the condition for
    // comparing their bytes below.
    auto fill = [&](auto& sheet) {
        sheet.add_text_row({"报表", "审计日志"});
        sheet.add_text_row({});
        sheet.add_header_row({"名称", "数量", "金额", "备注"});
        sheet.add_row({XlsxCell::text("螺丝, \"M3\""), XlsxCell::integer(-7), XlsxCell::money(123456),
                       XlsxCell::text("a<b & c>'d'")});
        sheet.add_row({XlsxCell::text(""), XlsxCell::integer(0), XlsxCell::money(-5), XlsxCell::text("两行\n文本")});
        // "=1+2" and "0012" must stay text: neither a computed 3 nor a lost leading zero is
        // acceptable. The integer is larger than 32 bits can hold.
        sheet.add_row({XlsxCell::text("=1+2"), XlsxCell::integer(9007199254740), XlsxCell::money(100),
                       XlsxCell::text("0012")});
        // A malformed byte must not cost the cells and rows after it.
        sheet.add_text_row({"bad\xFF" "byte", "next"});
        sheet.add_text_row(wide);
    };
    XlsxSheet memory("审计日志/导出");
    fill(memory);
    fill(stream);
    std::string path = stream.finish();
    ASSERT_FALSE(path.empty());
    // Since the two outputs are identical, one conversion covers both writers.
    ASSERT_EQ(read_file(path), memory.build());
    fs::path input = dir / "written.xlsx";
    // Gives the file the stem and extension that convert() derives its output name from.
    fs::rename(path, input);

    std::string csv = convert(soffice, dir, input, kCsvOut, "", "csv");
    ASSERT_FALSE(csv.empty());
    // The malformed byte comes back as U+FFFD, and the blank row as an empty list because
    // trimmed() strips its padding.
    Grid expected = {
        {"报表", "审计日志"},
        {},
        {"名称", "数量", "金额", "备注"},
        {"螺丝, \"M3\"", "-7", "1234.56", "a<b & c>'d'"},
        {"", "0", "-0.05", "两行\n文本"},
        {"=1+2", "9007199254740", "1.00", "0012"},
        {"bad\xEF\xBF\xBD" "byte", "next"},
        wide,
    };
    EXPECT_EQ(trimmed(parse_csv(read_file(csv))), expected);
}

TEST(XlsxOffice, DeflatedStreamOpensWithTheSameCells) {
    REQUIRE_SOFFICE(soffice);
    ScopedDir scoped("xlsx-office-deflate");
    const fs::path& dir = scoped.path;
    std::string bytes;
    // The sink appends to `bytes` by reference, so that string is declared before the stream.
    TableStream out(TableFormat::xlsx, "审计日志", [&](std::string_view b) {
        bytes.append(b);
        return true;
    });
    using C = TableCell;
    out.row({C::plain("报表"), C::plain("审计日志")});
    out.row({});
    out.header_row({C::plain("名称"), C::plain("数量"), C::plain("金额")});
    // Enough rows for several deflate rounds.
    for (int i = 0; i < 3000; ++i) {
        // The ampersand and the angle brackets must be escaped in the sheet's XML and come back
        // unchanged.
        const std::string name = "螺丝 & <" + std::to_string(i) + ">";
        out.row({C::text(name), C::integer(i - 5), C::money(i * 101 - 7)});
    }
    out.finish();
    fs::path input = dir / "streamed.xlsx";
    write_file(input, bytes);
    std::string csv = convert(soffice, dir, input, kCsvOut, "", "csv");
    ASSERT_FALSE(csv.empty());
    Grid got = trimmed(parse_csv(read_file(csv)));
    // Two leading rows, the column titles and 3000 data rows; the blank second row survives in the
    // CSV.
    ASSERT_EQ(got.size(), 3003u);
    EXPECT_EQ(got[0], (std::vector<std::string>{"报表", "审计日志"}));
    EXPECT_TRUE(got[1].empty());
    EXPECT_EQ(got[2], (std::vector<std::string>{"名称", "数量", "金额"}));
    EXPECT_EQ(got[3], (std::vector<std::string>{"螺丝 & <0>", "-5", "-0.07"}));
    // The last row has i = 2999: 2999 - 5 = 2994, and 2999 * 101 - 7 = 302892 hundredths, which is
    // 3028.92.
    EXPECT_EQ(got[3002], (std::vector<std::string>{"螺丝 & <2999>", "2994", "3028.92"}));
}

TEST(XlsxOffice, RewrittenByOfficeReadsBack) {
    REQUIRE_SOFFICE(soffice);
    ScopedDir scoped("xlsx-office-resave");
    const fs::path& dir = scoped.path;
    XlsxSheet sheet("商品");
    sheet.add_header_row({"编码", "名称", "售价"});
    sheet.add_row({XlsxCell::text("A-01"), XlsxCell::text("螺丝 & 垫片"), XlsxCell::money(1250)});
    // The repeated name lets the office program store both cells as one shared string, a form the
    // reader must resolve. The price is an integer here, so it has to read back without decimals.
    sheet.add_row({XlsxCell::text("A-02"), XlsxCell::text("螺丝 & 垫片"), XlsxCell::integer(3)});
    fs::path input = dir / "ours.xlsx";
    write_file(input, sheet.build());
    // Saving under another directory keeps the stem; the filter makes it xlsx.
    std::string out = convert(soffice, dir, input, "xlsx:Calc MS Excel 2007 XML", "", "xlsx");
    ASSERT_FALSE(out.empty());
    SheetTable t = read_first_sheet(read_file(out));
    EXPECT_EQ(t.header, (std::vector<std::string>{"编码", "名称", "售价"}));
    ASSERT_EQ(t.rows.size(), 2u);
    EXPECT_EQ(t.rows[0].row, 2);
    // The money cell keeps its format "0.00": it reads as it shows.
    EXPECT_EQ(t.rows[0].cells, (std::vector<std::string>{"A-01", "螺丝 & 垫片", "12.50"}));
    EXPECT_EQ(t.rows[1].cells, (std::vector<std::string>{"A-02", "螺丝 & 垫片", "3"}));
}

TEST(XlsxOffice, OfficeWorkbookFromCsvReadsBack) {
    REQUIRE_SOFFICE(soffice);
    ScopedDir scoped("xlsx-office-read");
    const fs::path& dir = scoped.path;
    fs::path input = dir / "import.csv";
    write_file(input,
               "编码,名称,单位,数量,备注\n"
               "A-01,\"螺丝, 十字\",个,12.5,\"说\"\"明\"\"\"\n"
               ",,,,\n"
               "A-02,垫片,,3,\n"
               "A-03,\" 前后空格 \",盒,0,<tag>&amp;\n");
    // The input filter makes the program read the file as CSV with the given settings before it
    // saves it as xlsx.
    std::string out = convert(soffice, dir, input, "xlsx:Calc MS Excel 2007 XML", "CSV:44,34,76,1", "xlsx");
    ASSERT_FALSE(out.empty());
    SheetTable t = read_first_sheet(read_file(out));
    EXPECT_EQ(t.header, (std::vector<std::string>{"编码", "名称", "单位", "数量", "备注"}));
    ASSERT_EQ(t.rows.size(), 3u);
    EXPECT_EQ(t.rows[0].row, 2);
    EXPECT_EQ(t.rows[0].cells, (std::vector<std::string>{"A-01", "螺丝, 十字", "个", "12.5", "说\"明\""}));
    EXPECT_EQ(t.rows[1].row, 4);  // the blank line 3 is left out
    ColumnMap map = map_columns(t.header, {"编码", "名称", "单位", "数量", "备注"}, {"编码", "名称"});
    EXPECT_EQ(map.cell(t.rows[1], "名称"), "垫片");
    EXPECT_EQ(map.cell(t.rows[1], "单位"), "");
    EXPECT_EQ(map.cell(t.rows[1], "数量"), "3");
    // Read from the raw cells because ColumnMap::cell trims its result and would hide lost blanks.
    EXPECT_EQ(t.rows[2].cells.at(1), " 前后空格 ");
    // The CSV holds the literal characters &amp;, so decoding once too often would turn them into
    // a bare ampersand.
    EXPECT_EQ(map.cell(t.rows[2], "备注"), "<tag>&amp;");
}
