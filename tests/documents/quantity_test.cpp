/*
 * Checks the conversions between text and the integers used for storage: quantities in
 * ten-thousandths, money in cents, rates in hundredths of a percent. Each test walks its own table
 * of inputs and expected results and shares no state with the others. Bad input is reported in two
 * ways: parse_qty returns an empty optional, while parse_qty_field and parse_yuan_cents throw an
 * AppError whose code and message are compared too.
 */
#include "documents/quantity.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <climits>

#include "core/error.h"

using namespace mirvel;
using nlohmann::json;

namespace {

struct QtyTextCase {
    int64_t qty;
    const char* text;
};

// Trailing zeros and a bare point are dropped, so 12500 gives 1.25 and 10000 gives 1. INT64_MIN is
// included because its positive counterpart does not fit in 64 signed bits.
TEST(QtyText, WritesScaledQuantities) {
    const QtyTextCase cases[] = {
        {12500, "1.25"},      {10000, "1"},  {0, "0"},           {5, "0.0005"},          {1000, "0.1"},
        {123456789, "12345.6789"}, {-12500, "-1.25"}, {-1, "-0.0001"}, {10, "0.001"}, {-10000, "-1"},
        {INT64_MIN, "-922337203685477.5808"}, {INT64_MAX, "922337203685477.5807"},
    };
    for (const auto& c : cases) EXPECT_EQ(qty_text(c.qty), c.text) << c.qty;
}

// decimals is the number of places the caller allows, from 0 to 4; it does not change the scale,
// so 0.001 with 3 places is still 10.
struct ParseQtyCase {
    const char* text;
    int decimals;
    std::optional<int64_t> value;
};

TEST(ParseQty, AcceptsOnlyTheGrammar) {
    // The limit of 1000000 is inclusive for both signs. Places are counted as written: 1.5000
    // passes with 4, while 1.50000 is refused although its value is the same.
    const ParseQtyCase cases[] = {
        {"1.25", 4, 12500},
        {"1000000", 4, 10'000'000'000},
        {"-1000000", 4, -10'000'000'000},
        {"1000000.0001", 4, std::nullopt},
        {"-1000000.5", 4, std::nullopt},
        {"999999999", 4, std::nullopt},   // nine digits pass the count, fail the magnitude
        {"0000000001", 4, std::nullopt},  // a tenth digit
        {"1.5", 0, std::nullopt},
        {"2", 0, 20000},
        {"1.50000", 4, std::nullopt},
        {"1.5000", 4, 15000},
        {"01.2", 4, 12000},
        {"1.", 4, std::nullopt},
        {".5", 4, std::nullopt},
        {"-0", 4, 0},
        {"-0.00", 4, 0},
        {"-", 4, std::nullopt},
        {"", 4, std::nullopt},
        {"+1", 4, std::nullopt},
        {" 1", 4, std::nullopt},
        {"1 ", 4, std::nullopt},
        {"1,5", 4, std::nullopt},
        {"1e3", 4, std::nullopt},
        {"1.2.3", 4, std::nullopt},
        {"0.0001", 4, 1},
        {"0.001", 3, 10},
        {"0.0001", 3, std::nullopt},
        {"1", -1, std::nullopt},
        {"1", 5, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_qty(c.text, c.decimals), c.value) << '"' << c.text << "\" d=" << c.decimals;
}

struct FieldCase {
    json value;
    int64_t result;       // when code is empty
    const char* code;     // "" for success
    const char* message;  // expected message when refused
};

TEST(ParseQtyField, ReadsTextAndWholeNumbers) {
    // A JSON float is refused for its type, so even 2.0 fails. 922337203685478 times 10000 exceeds
    // 64 signed bits, so the limit has to be applied before scaling.
    const FieldCase cases[] = {
        {"2.5", 25000, "", ""},
        {3, 30000, "", ""},
        {json(uint64_t{7}), 70000, "", ""},
        {1000000, 10'000'000'000, "", ""},
        {2000000, 0, "INVALID_INPUT", "数量不能超过 1000000：2000000"},
        {json(int64_t{922337203685478}), 0, "INVALID_INPUT", "数量不能超过 1000000：922337203685478"},
        {2.5, 0, "INVALID_INPUT", "数量请使用十进制字符串，例如 \"1.25\""},
        {2.0, 0, "INVALID_INPUT", "数量请使用十进制字符串，例如 \"1.25\""},
        {true, 0, "INVALID_INPUT", "数量请使用十进制字符串，例如 \"1.25\""},
        {nullptr, 0, "INVALID_INPUT", "数量请使用十进制字符串，例如 \"1.25\""},
        {json::array(), 0, "INVALID_INPUT", "数量请使用十进制字符串，例如 \"1.25\""},
        {json::object(), 0, "INVALID_INPUT", "数量请使用十进制字符串，例如 \"1.25\""},
        {"abc", 0, "INVALID_INPUT", "数量格式不正确，最多 4 位小数：abc"},
        {"1.23456", 0, "INVALID_INPUT", "数量格式不正确，最多 4 位小数：1.23456"},
        {-2, 0, "INVALID_INPUT", "数量不能为负数"},
        {json(uint64_t{9223372036854775808ULL}), 0, "INVALID_INPUT", "数量不能为负数"},
        {json(uint64_t{18446744073709551615ULL}), 0, "INVALID_INPUT", "数量不能为负数"},
        {"-1", -10000, "", ""},  // passes here; the engine refuses it
    };
    for (const auto& c : cases) {
        try {
            const int64_t v = parse_qty_field(c.value);
            // Reached only when nothing was thrown, so a case that should have been refused fails
            // here; an unexpected refusal fails in the catch, where the code is not empty.
            EXPECT_STREQ(c.code, "") << c.value.dump() << " gave " << v;
            EXPECT_EQ(v, c.result) << c.value.dump();
        } catch (const AppError& e) {
            EXPECT_EQ(e.code(), c.code) << c.value.dump();
            EXPECT_EQ(std::string(e.what()), c.message) << c.value.dump();
        }
    }
}

struct YuanCase {
    const char* text;
    int64_t cents;
    const char* message;  // "" when accepted
};

TEST(ParseYuanCents, ReadsYuanWithTwoDecimals) {
    // Blanks are ignored even between digits, and blank text means 0. The largest amount is
    // INT64_MAX cents; one cent more is out of range. -1.234 is reported for its decimals, not its
    // sign, and -0 is refused as negative.
    const YuanCase cases[] = {
        {"", 0, ""},
        {"  \t", 0, ""},
        {"12.5", 1250, ""},
        {".5", 50, ""},
        {"5.", 500, ""},
        {"+3", 300, ""},
        {"007.10", 710, ""},
        {" 12 . 3 ", 1230, ""},
        {"1 000.5", 100050, ""},
        {"92233720368547758.07", INT64_MAX, ""},
        {"92233720368547758.08", 0, "金额超出范围: 92233720368547758.08"},
        {"99999999999999999999", 0, "金额超出范围: 99999999999999999999"},
        {"1.234", 0, "金额最多两位小数: 1.234"},
        {"-1.234", 0, "金额最多两位小数: -1.234"},
        {"-1", 0, "金额不能为负数: -1"},
        {"-0", 0, "金额不能为负数: -0"},
        {"1e3", 0, "金额格式不正确: 1e3"},
        {"1.2.3", 0, "金额格式不正确: 1.2.3"},
        {".", 0, "金额格式不正确: ."},
        {"+", 0, "金额格式不正确: +"},
        {"-", 0, "金额格式不正确: -"},
        {"¥5", 0, "金额格式不正确: ¥5"},
    };
    for (const auto& c : cases) {
        try {
            const int64_t v = parse_yuan_cents(c.text);
            EXPECT_STREQ(c.message, "") << c.text;
            EXPECT_EQ(v, c.cents) << c.text;
        } catch (const AppError& e) {
            EXPECT_EQ(e.code(), "INVALID_INPUT");
            EXPECT_EQ(std::string(e.what()), c.message) << c.text;
        }
    }
}

TEST(RateText, WritesPercentages) {
    // Needless zeros are dropped: 1310 gives 13.1%, 1300 gives 13%.
    const std::pair<int64_t, const char*> cases[] = {
        {1300, "13%"}, {1250, "12.5%"}, {1255, "12.55%"}, {5, "0.05%"}, {0, "0%"}, {10000, "100%"}, {1310, "13.1%"},
    };
    for (const auto& [bp, text] : cases) EXPECT_EQ(rate_text(bp), text) << bp;
}

TEST(ExportYuan, WritesTwoDecimals) {
    // Both decimals are kept, unlike in quantities and rates. For -5 the whole part is 0 and
    // carries no sign, so the minus has to be written separately.
    const std::pair<int64_t, const char*> cases[] = {
        {12345, "123.45"}, {100, "1.00"}, {0, "0.00"}, {-5, "-0.05"}, {1, "0.01"}, {-100, "-1.00"},
        {INT64_MIN, "-92233720368547758.08"},
    };
    for (const auto& [cents, text] : cases) EXPECT_EQ(export_yuan(cents), text) << cents;
}

} // namespace
