// The matching keys of the duplicate preview, and the yuan text of cents.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "partners/partner_preview.h"
#include "partners/preview_format.h"

namespace mirvel {
namespace {

// Selects the function GivesTheKey runs. Tax has no test of its own in the conditional there, so a
// new enumerator would run tax_key until it gets a branch.
enum class Key { Common, Phone, Tax };

// The name becomes the suffix of the generated test name, so it must be unique in the table and
// hold only letters, digits and underscores.
struct KeyCase {
    const char* name;
    Key kind;
    std::string input;
    std::string want;
};

// gtest finds this by argument-dependent lookup, so it must stay in the namespace of KeyCase.
// Failures then show the case name instead of a dump of the struct, whose input may be invalid
// UTF-8.
void PrintTo(const KeyCase& c, std::ostream* os) { *os << c.name; }

class NormalizeTest : public ::testing::TestWithParam<KeyCase> {};

TEST_P(NormalizeTest, GivesTheKey) {
    const KeyCase& c = GetParam();
    const std::string got = c.kind == Key::Common  ? normalize_common(c.input)
                            : c.kind == Key::Phone ? normalize_phone(c.input)
                                                   : tax_key(c.input);
    EXPECT_EQ(got, c.want);
}

// A literal is split where a hex escape would swallow the next letter: "\x80" "b" unsplit would
// read as \x80b. A bad lead byte drops alone, so the z after \xe4 survives, while a sequence cut
// off by the end of the text just ends the key. For phones, 86 goes from thirteen digits but stays
// on eleven.
INSTANTIATE_TEST_SUITE_P(
    Keys, NormalizeTest,
    ::testing::Values(
        KeyCase{"full_width_and_ideographic_space", Key::Common, "Ａｂｃ\u3000 Co", "ABC CO"},
        KeyCase{"ascii_same_key", Key::Common, "ABC CO", "ABC CO"},
        KeyCase{"tab_cr_lf_are_spaces", Key::Common, "甲\t乙\r\n丙", "甲 乙 丙"},
        KeyCase{"spaces_trimmed_and_collapsed", Key::Common, "  a   b  ", "A B"},
        KeyCase{"vt_ff_nbsp_are_not_spaces", Key::Common, "a\x0b\x0c\u00a0b", "A\x0b\x0c\u00a0" "B"},
        KeyCase{"full_width_digits", Key::Common, "９１３１", "9131"},
        KeyCase{"truncated_sequence_ends_the_text", Key::Common, "ab\xe4\xb8", "AB"},
        KeyCase{"truncated_four_byte_lead", Key::Common, "x\xf0\x9f\x98", "X"},
        KeyCase{"lone_continuation_byte", Key::Common, "a\x80" "b", "AB"},
        KeyCase{"bad_lead_byte_dropped_alone", Key::Common, "a\xe4" "zb", "AZB"},
        KeyCase{"bytes_f8_to_ff_dropped", Key::Common, "\xf8q\xff", "Q"},
        KeyCase{"empty", Key::Common, "", ""},
        KeyCase{"plus86_with_punctuation", Key::Phone, "+86 (138) 0013-8000", "13800138000"},
        KeyCase{"plus86_dashes", Key::Phone, "+86-138-0013-8000", "13800138000"},
        KeyCase{"thirteen_digits_lose_86", Key::Phone, "8613800138000", "13800138000"},
        KeyCase{"eleven_digits_starting_86_kept", Key::Phone, "86123456789", "86123456789"},
        KeyCase{"full_width_phone", Key::Phone, "（０２１）６２３４ ５６７８", "02162345678"},
        KeyCase{"tax_spaces_and_dashes", Key::Tax, "9131 0000-abc", "91310000ABC"},
        KeyCase{"tax_full_width_digits", Key::Tax, "９１３１0000ABC", "91310000ABC"},
        KeyCase{"tax_blank", Key::Tax, " - ", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// The casts make values that no enumerator has, one past the end and one negative; both must give
// the fallback label.
TEST(PreviewLabels, OutsideTheTablesIsUnknown) {
    EXPECT_EQ(preview_side_label(PreviewSide::LedgerOnly), "无档案流水");
    EXPECT_EQ(preview_side_label(static_cast<PreviewSide>(9)), "未知");
    EXPECT_EQ(preview_match_label(PreviewMatch::NamePhone), "名称+电话相同");
    EXPECT_EQ(preview_match_label(static_cast<PreviewMatch>(-1)), "未知");
}

// When ok is false, cents is still compared and must be 0.
struct CentsCase {
    std::string text;
    bool ok;
    int64_t cents;
};

TEST(Cents, FormatAndParseTable) {
    // -1 divides to zero whole yuan, so the sign must not come from the quotient. The int64_t
    // minimum has no positive counterpart, so plain negation would overflow.
    const std::pair<int64_t, std::string> formats[] = {
        {0, "0.00"},
        {5, "0.05"},
        {-150, "-1.50"},
        {123456, "1234.56"},
        {-1, "-0.01"},
        {std::numeric_limits<int64_t>::max(), "92233720368547758.07"},
        {std::numeric_limits<int64_t>::min(), "-92233720368547758.08"},
    };
    for (const auto& [cents, text] : formats) EXPECT_EQ(format_cents(cents), text) << cents;

    // The whole part may reach 1000000000000 with any cents, but not one yuan more. Twenty nines
    // exceed int64_t and must be refused too.
    const CentsCase parses[] = {
        {"12", true, 1200},
        {"12.3", true, 1230},
        {"12.34", true, 1234},
        {"12.", true, 1200},
        {".5", true, 50},
        {" \t7.01\r\n", true, 701},
        {"0", true, 0},
        {"1000000000000.99", true, 100000000000099},
        {"1000000000001", false, 0},
        {"99999999999999999999", false, 0},
        {"-1", false, 0},
        {"+1", false, 0},
        {"1,000", false, 0},
        {"1.234", false, 0},
        {"1.2.3", false, 0},
        {".", false, 0},
        {"", false, 0},
        {" \t ", false, 0},
        {"1 2", false, 0},
    };
    for (const CentsCase& c : parses) {
        const ParsedCents got = parse_cents(c.text);
        // The brackets make blank and empty inputs visible in a failure.
        EXPECT_EQ(got.ok, c.ok) << "[" << c.text << "]";
        EXPECT_EQ(got.cents, c.cents) << "[" << c.text << "]";
    }

    // Only non-negative amounts can make the round trip, since parse_cents refuses a sign: 1999
    // becomes "19.99" and returns as 1999. The last value is the largest the table above accepts.
    for (int64_t cents : {int64_t{0}, int64_t{7}, int64_t{1999}, int64_t{100000000000099}}) {
        EXPECT_EQ(parse_cents(format_cents(cents)).cents, cents);
    }
}

} // namespace
} // namespace mirvel
