/*
 * Checks the CSV writer by comparing whole records byte for byte, including the \r\n that ends
 * each one. Quoting, the guard for spreadsheet formulas and the joining of fields are covered in
 * turn.
 */
#include "core/csv.h"

#include <gtest/gtest.h>

using namespace mirvel;

namespace {

// Starts from an empty string because csv_row appends to what it is given.
std::string record(std::initializer_list<CsvField> fields) {
    std::string out;
    csv_row(out, fields);
    return out;
}

} // namespace

TEST(Csv, QuotingTable) {
    struct Case {
        const char* field;
        const char* written;
    } cases[] = {
        {"plain", "plain"},
        {"", ""},
        {"a,b", "\"a,b\""},
        {"say \"hi\"", "\"say \"\"hi\"\"\""},
        {"line\nbreak", "\"line\nbreak\""},
        {"cr\rhere", "\"cr\rhere\""},
        {"\r\n", "\"\r\n\""},
        {"\"", "\"\"\"\""},
        {"  padded\t", "  padded\t"},      // blanks and tabs stay unquoted
        {"a;b", "a;b"},
        {"甲乙，丙", "甲乙，丙"},           // full-width comma is not a separator
        {"007", "007"},
        {"1e5", "1e5"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(record({CsvField(c.field)}), std::string(c.written) + "\r\n") << c.field;
    }
}

TEST(Csv, FreeTextIsGuardedAgainstFormulas) {
    struct Case {
        CsvField field;
        const char* written;
    } cases[] = {
        {CsvField("=SUM(A1:A2)"), "'=SUM(A1:A2)"},
        {CsvField("+86 139"), "'+86 139"},
        {CsvField("-5"), "'-5"},
        {CsvField("@cmd"), "'@cmd"},
        {CsvField("=HYPERLINK(\"x\",\"y\")"), "\"'=HYPERLINK(\"\"x\"\",\"\"y\"\")\""},
        {CsvField(" =not first"), " =not first"},
        {CsvField("a=b"), "a=b"},
        {CsvField("'quoted"), "'quoted"},
        {CsvField::plain("-12.50"), "-12.50"},
        {CsvField::plain("=code"), "=code"},
        {CsvField::integer(-42), "-42"},
        {CsvField::integer(INT64_MIN), "-9223372036854775808"},
        {CsvField::integer(0), "0"},
    };
    for (const auto& c : cases) {
        std::string out;
        csv_row(out, {c.field});
        EXPECT_EQ(out, std::string(c.written) + "\r\n") << c.field.text();
    }
}

TEST(Csv, RecordsAndSeparators) {
    EXPECT_EQ(record({}), "\r\n");
    // One empty field and no field at all produce the same line, so a reader cannot tell them
    // apart.
    EXPECT_EQ(record({""}), "\r\n");
    EXPECT_EQ(record({"", ""}), ",\r\n");
    EXPECT_EQ(record({"a", "", "c"}), "a,,c\r\n");
    EXPECT_EQ(record({"时间", CsvField::integer(3), "x,y"}), "时间,3,\"x,y\"\r\n");

    // The caller puts the byte order mark in once, ahead of the first record.
    std::string out(kCsvBom);
    csv_row(out, std::vector<CsvField>{"h1", "h2"});
    csv_row(out, {});
    csv_row(out, std::vector<CsvField>{CsvField::plain("1.00"), "张三"});
    EXPECT_EQ(out, "\xEF\xBB\xBFh1,h2\r\n\r\n1.00,张三\r\n");
}
