// Writes the seed corpus of the reader fuzz target: workbooks from our own
// writer, stored and deflated, and hand-made ones that reach the reader's
// less common paths (shared strings, rich text, relationships, entities,
// merged cells). Usage: fuzz_make_seeds <seed dir> [<empty corpus dir>]
#include <filesystem>
#include <fstream>
#include <iostream>

#include "core/xlsx_writer.h"
#include "core/zip_reader.h"
#include "../tests/core/zip_test_support.h"

using namespace mirvel;
using namespace mirvel::test;
namespace fs = std::filesystem;

namespace {

// Reads every entry back and packs it again under the same name, so the two seeds made from one
// workbook differ in their container and not in their XML.
std::string repack_deflated(const std::string& xlsx) {
    ZipArchive zip(xlsx);
    std::vector<TestEntry> entries;
    for (const auto& e : zip.entries()) entries.push_back({e.name, zip.extract(e), true});
    return make_zip(entries);
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << "usage: fuzz_make_seeds <seed dir> [<corpus dir>]\n";
        return 2;
    }
    fs::path seeds = argv[1];
    // The whole directory is deleted first so that seeds dropped from the list below do not
    // linger; it must hold nothing else worth keeping.
    fs::remove_all(seeds);
    fs::create_directories(seeds);
    if (argc > 2) {
        fs::remove_all(argv[2]);
        fs::create_directories(argv[2]);
    }

    XlsxSheet sheet("导入");
    sheet.add_header_row({"编码", "名称", "数量", "金额"});
    // The markup characters in the name make the writer escape them, and the reader has to undo
    // that.
    sheet.add_row({XlsxCell::text("A-01"), XlsxCell::text("螺丝 & <垫片>"), XlsxCell::integer(-3),
                   XlsxCell::money(12345)});
    sheet.add_text_row({});
    sheet.add_text_row({"A-02", "", "1.25"});
    std::string ours = sheet.build();

    // Index 0 is two runs plus a phonetic run, index 1 is empty, and index 2 writes the same
    // character twice, as hex 4E2D and as decimal 20013, before a predefined entity and one that
    // XML does not define.
    std::string sst = test_sst(
        "<si><r><t>甲</t></r><r><t xml:space=\"preserve\"> 乙</t></r><rPh sb=\"0\"><t>x</t></rPh></si>"
        "<si/><si><t>&#x4E2D;&#20013;&amp;&nbsp;</t></si>");
    // The second row and its first cell carry no reference, so their place follows from order
    // alone. Row 3 is skipped, b4 is in lower case, and D2 has a formula beside its stored value.
    std::string rows =
        "<row r=\"1\"><c r=\"A1\" t=\"s\"><v>0</v></c><c r=\"B1\" t=\"inlineStr\"><is><t>名称</t></is></c>"
        "<c r=\"C1\" t=\"s\"><v>2</v></c></row><row><c><v>1</v></c><c r=\"C2\" s=\"3\"/>"
        "<c r=\"D2\"><f>A2+1</f><v>2</v></c></row><row r=\"4\" spans=\"1:2\"><c r=\"b4\" t=\"s\"><v>1</v></c>"
        "<c t=\"b\"><v>1</v></c></row>";
    // The id rId3 must be the same in the workbook and in its relationships: it is the link that
    // leads from the sheet entry to data.xml.
    std::vector<TestEntry> shared = {
        {"xl/workbook.xml", test_workbook(R"(name="S" sheetId="1" r:id="rId3")")},
        {"xl/_rels/workbook.xml.rels", test_rels("/xl/worksheets/data.xml", "rId3")},
        {"xl/worksheets/data.xml", test_sheet(rows)},
        {"xl/sharedStrings.xml", sst},
    };

    const std::pair<const char*, std::string> files[] = {
        {"ours-stored.xlsx", ours},
        {"ours-deflated.xlsx", repack_deflated(ours)},
        {"shared-strings.xlsx", make_zip(shared)},
        {"merged.xlsx", test_xlsx(test_sheet("<row r=\"1\"><c r=\"A1\"><v>1</v></c></row>",
                                             "<mergeCells><mergeCell ref=\"A1:B1\"/></mergeCells>"))},
        {"no-workbook.zip", make_zip({{"a.txt", "hello", true}}, ZipOptions::with_comment("comment"))},
    };
    for (const auto& [name, bytes] : files) std::ofstream(seeds / name, std::ios::binary) << bytes;
    return 0;
}
