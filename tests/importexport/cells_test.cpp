// The cell readers and name rules every import shares, as tables.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "importexport/import_common.h"
#include "importexport/master_sheets.h"
#include "importexport/opening_kinds.h"

namespace mirvel {
namespace {

// An empty cell answers absent rather than no, and a word outside the accepted list answers
// refused instead of being guessed at. Latin words match in whatever letter case, as fAlSe shows,
// but "true " with its trailing blank is refused, so parse_bool expects its caller to have trimmed
// the cell.
TEST(ImportCells, Flags) {
    struct Case {
        const char* cell;
        CellFlag flag;
    };
    const Case cases[] = {
        {"", CellFlag::absent},    {"是", CellFlag::yes},      {"启用", CellFlag::yes},   {"1", CellFlag::yes},
        {"TRUE", CellFlag::yes},   {"True", CellFlag::yes},    {"true", CellFlag::yes},   {"否", CellFlag::no},
        {"停用", CellFlag::no},    {"0", CellFlag::no},        {"FALSE", CellFlag::no},   {"fAlSe", CellFlag::no},
        {"yes", CellFlag::refused}, {"Y", CellFlag::refused},  {"2", CellFlag::refused},  {"是的", CellFlag::refused},
        {"开启", CellFlag::refused}, {"true ", CellFlag::refused},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_bool(c.cell), c.flag) << c.cell;
}

// The value is held as whole hundredths: 1234.5 becomes 123450, because one fraction digit counts
// as tenths. Blanks around the number are ignored and "13." passes, yet a leading point, a sign, a
// thousands comma and a third fraction digit are refused, even where that digit is zero.
TEST(ImportCells, NonNegativeHundredths) {
    struct Case {
        const char* text;
        std::optional<int64_t> value;
    };
    const Case cases[] = {
        {"1234.5", 123450}, {"0", 0},          {"13", 1300},         {"13.", 1300},       {"0.05", 5},
        {" 7 ", 700},       {"100", 10000},    {"92233720368547758.07", INT64_MAX},
        {"", std::nullopt}, {".5", std::nullopt}, {"1,000", std::nullopt}, {"-5", std::nullopt},
        {"+5", std::nullopt}, {"1.234", std::nullopt}, {"1.500", std::nullopt}, {"1.2.3", std::nullopt},
        {"13%", std::nullopt}, {"1 2", std::nullopt}, {"１", std::nullopt},
        {"92233720368547758.08", std::nullopt},
    };
    for (const Case& c : cases) {
        // No accepted text can yield -1 here, so finding it afterwards proves that a refusal did
        // not write to the output.
        int64_t got = -1;
        const bool ok = parse_scaled_decimal(c.text, got);
        EXPECT_EQ(ok, c.value.has_value()) << c.text;
        EXPECT_EQ(got, c.value.value_or(-1)) << "the value, untouched on refusal: " << c.text;
    }
}

TEST(ImportCells, SignedMoney) {
    struct Case {
        const char* text;
        std::optional<int64_t> cents;
    };
    const Case cases[] = {
        {"12.3", 1230},        {"-0.05", -5},        {"+7", 700},          {" 8.00 ", 800},
        {".5", 50},            {"5.", 500},          {"0", 0},             {"-0", 0},
        {"007.5", 750},        {"-9.5", -950},
        {"92233720368547758.07", INT64_MAX},
        {"-92233720368547758.08", INT64_MIN},
        // Cents past 64 bits are refused, not wrapped.
        {"92233720368547758.08", std::nullopt},
        {"-92233720368547758.09", std::nullopt},
        {"99999999999999999999", std::nullopt},
        {"1,000", std::nullopt}, {"1.234", std::nullopt}, {"1.500", std::nullopt}, {"1.2.3", std::nullopt},
        {"--1", std::nullopt},   {"-", std::nullopt},     {".", std::nullopt},     {"", std::nullopt},
        {"¥5", std::nullopt},    {"1 000", std::nullopt}, {"－5", std::nullopt},   {"5-", std::nullopt},
    };
    for (const Case& c : cases) {
        // 42 is no case's expected amount, so it marks an output left alone on refusal.
        int64_t got = 42;
        const bool ok = parse_signed_money(c.text, got);
        EXPECT_EQ(ok, c.cents.has_value()) << c.text;
        EXPECT_EQ(got, c.cents.value_or(42)) << c.text;
    }
}

// The text must be exactly four, two and two digits with dashes, and the day must exist in the
// calendar: February 29 passes in 2024 and fails in 2023. Year 0001 is the first accepted, and a
// trailing blank is enough to refuse.
TEST(ImportCells, Dates) {
    for (const char* good : {"2024-02-29", "2023-12-31", "0001-01-01"}) EXPECT_TRUE(valid_date(good)) << good;
    for (const char* bad : {"2024-2-5", "2024/02/05", "2024-13-01", "2024-00-10", "2023-02-29", "2024-02-30",
                            "0000-01-01", "", "2024-01-01 "}) {
        EXPECT_FALSE(valid_date(bad)) << bad;
    }
}

// One leading apostrophe is dropped when the next character is =, +, - or @, the signs that can
// start a formula. Other apostrophes are the user's own text: ''=x stays whole because its second
// character is another apostrophe, and a blank before the apostrophe also keeps it.
TEST(ImportCells, FormulaGuardsTakenBack) {
    struct Case {
        const char* cell;
        const char* read;
    };
    const Case cases[] = {
        {"'=1+1", "=1+1"}, {"'+86", "+86"},   {"'-红柚", "-红柚"}, {"'@home", "@home"}, {"''=x", "''=x"},
        {"'''", "'''"},    {"'abc", "'abc"}, {"'", "'"},         {"=x", "=x"},       {" '=x", " '=x"},
        {"", ""},
    };
    SheetTable sheet;
    // The header gets a guard too, to show that the stripping leaves it as it is and rewrites just
    // the data cells.
    sheet.header = {"'=header"};
    SheetRow row;
    row.row = 2;
    for (const Case& c : cases) row.cells.push_back(c.cell);
    sheet.rows.push_back(row);
    strip_formula_guards(sheet);
    EXPECT_EQ(sheet.header.front(), "'=header");
    for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(sheet.rows[0].cells[i], cases[i].read) << cases[i].cell;
}

// A malformed escape such as a%2 or %zz leaves the text as received, while well-formed escapes
// that decode to broken UTF-8 fall back to import.xlsx. The header's text is ignored when the
// present flag is false.
TEST(ImportCells, FileNames) {
    struct Case {
        std::string header;
        bool present;
        std::string decoded;
    };
    const Case cases[] = {
        {"%E5%AE%A2%E6%88%B7.xlsx", true, "客户.xlsx"},
        {"a%2", true, "a%2"},
        {"100%", true, "100%"},
        {"50% off.xlsx", true, "50% off.xlsx"},
        {"%zz.xlsx", true, "%zz.xlsx"},
        {"%FF%FE.xlsx", true, "import.xlsx"},  // not UTF-8 once decoded
        {"%E5%AE.xlsx", true, "import.xlsx"},  // a character cut short
        {"", true, "import.xlsx"},
        {"x.xlsx", false, "import.xlsx"},
    };
    for (const Case& c : cases) EXPECT_EQ(decode_file_name(c.header, c.present), c.decoded) << c.header;

    // Slashes, backslashes and control characters each turn into one underscore, so the name keeps
    // its length up to the cut.
    EXPECT_EQ(master_audit_file_name("a/b\\c"), "a_b_c");
    EXPECT_EQ(master_audit_file_name(""), "import.xlsx");
    EXPECT_EQ(master_audit_file_name("tab\there\x7f"), "tab_here_");
    EXPECT_EQ(master_audit_file_name(std::string(200, 'x')), std::string(120, 'x'));
    // 119 bytes and a three-byte character: the cut drops the character whole.
    EXPECT_EQ(master_audit_file_name(std::string(119, 'x') + "客户"), std::string(119, 'x'));
    // 117 bytes plus one three-byte character is exactly 120, so the first character stays and the
    // second, which would end at 123, goes.
    EXPECT_EQ(master_audit_file_name(std::string(117, 'x') + "客户"), std::string(117, 'x') + "客");
    // The opening variant takes its fallback name as an argument and keeps the slash that the
    // master variant replaces, though a newline still becomes an underscore.
    EXPECT_EQ(opening_audit_file_name("", "期初.xlsx"), "期初.xlsx");
    EXPECT_EQ(opening_audit_file_name("a/b\nc", "期初.xlsx"), "a/b_c");
}

// The fraction is padded to two digits, so 5 prints as 0.05, and the sign is written once in
// front: -150 is -1.50.
TEST(ImportCells, ValueTexts) {
    EXPECT_EQ(hundredths_text(123456), "1234.56");
    EXPECT_EQ(hundredths_text(5), "0.05");
    EXPECT_EQ(hundredths_text(0), "0.00");
    EXPECT_EQ(hundredths_text(1300), "13.00");
    EXPECT_EQ(hundredths_text(-150), "-1.50");
    EXPECT_STREQ(flag_text(true), "是");
    EXPECT_STREQ(flag_text(false), "否");
}

// Column order matters as well as the names, since the vectors are compared element by element.
TEST(ImportCells, KindsAndColumns) {
    EXPECT_EQ(master_columns(MasterKind::customer),
              (std::vector<std::string>{"编码", "名称", "联系人", "电话", "税号", "信用额度（元）", "地址", "启用"}));
    EXPECT_EQ(master_columns(MasterKind::supplier),
              (std::vector<std::string>{"编码", "名称", "联系人", "电话", "税号", "地址", "启用"}));
    EXPECT_EQ(master_columns(MasterKind::item), (std::vector<std::string>{"商品编码", "商品名称", "规格", "计量单位",
                                                                           "分类路径", "条码", "税率%", "启用"}));
    EXPECT_EQ(master_required_columns(MasterKind::item),
              (std::vector<std::string>{"商品编码", "商品名称", "计量单位"}));
    EXPECT_EQ(opening_required_columns(OpeningKind::payable),
              (std::vector<std::string>{"供应商编码", "金额（元）", "业务日期"}));
    EXPECT_EQ(opening_columns(OpeningKind::fund), (std::vector<std::string>{"账户编码", "期初余额（元）"}));
    for (const char* key : {"stock", "receivable", "payable", "fund"}) {
        // This has to be an ASSERT, because the next line dereferences the optional. Together they
        // show that a key survives the way to a kind and back.
        ASSERT_TRUE(opening_kind_from(key)) << key;
        EXPECT_EQ(opening_key(*opening_kind_from(key)), key);
    }
    for (const char* key : {"Stock", " stock", "stock ", "stocks", ""}) EXPECT_FALSE(opening_kind_from(key)) << key;
}

} // namespace
} // namespace mirvel
