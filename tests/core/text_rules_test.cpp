// The characters each text rule refuses, at the edges of every range, and
// the trimming of codes.
#include "core/text_rules.h"

#include <gtest/gtest.h>

#include <string>

using namespace mirvel;

namespace {

// The UTF-8 of one code point.
std::string utf8(char32_t cp) {
    // The lead byte carries the length and the top bits, and the following bytes carry six bits
    // each. U+4E2D takes the three-byte branch: 4 gives E4, 0x38 gives B8 and 0x2D gives AD.
    std::string out;
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
    return out;
}

// The character stands between two plain letters, so it is not at an edge and nothing else in the
// text can cause the refusal.
bool refused(char32_t cp, TextRule rule) { return text_problem("a" + utf8(cp) + "b", "x", rule).has_value(); }

} // namespace

TEST(TextRules, RefusedCharactersAtTheEdgesOfEveryRange) {
    // Entries sit on both sides of a range's edge, such as 0x605 refused and 0x606 accepted. The
    // two flags differ for invisible formatting characters: a name may hold the joiner 0x200D, but
    // not controls or the direction marks 0x202A to 0x202E and 0x2066 to 0x2069.
    const struct {
        char32_t cp;
        bool in_code;
        bool in_name;
    } cases[] = {
        {0x1F, true, true},      {0x20, false, false},    {0x7E, false, false},    {0x7F, true, true},
        {0x9F, true, true},      {0xA0, false, false},    {0xAD, true, false},     {0xAE, false, false},
        {0x5FF, false, false},   {0x600, true, false},    {0x605, true, false},    {0x606, false, false},
        {0x61B, false, false},   {0x61C, true, false},    {0x61D, false, false},   {0x6DD, true, false},
        {0x70F, true, false},    {0x890, true, false},    {0x891, true, false},    {0x892, false, false},
        {0x8E2, true, false},    {0x180E, true, false},   {0x200A, false, false},  {0x200B, true, false},
        {0x200D, true, false},   {0x200F, true, false},   {0x2010, false, false},  {0x2027, false, false},
        {0x2028, true, false},   {0x2029, true, false},   {0x202A, true, true},    {0x202E, true, true},
        {0x202F, false, false},  {0x205F, false, false},  {0x2060, true, false},   {0x2064, true, false},
        {0x2065, false, false},  {0x2066, true, true},    {0x2069, true, true},    {0x206A, true, false},
        {0x206F, true, false},   {0x2070, false, false},  {0xFEFE, false, false},  {0xFEFF, true, false},
        {0xFFF8, false, false},  {0xFFF9, true, false},   {0xFFFB, true, false},   {0xFFFC, false, false},
        {0x110BD, true, false},  {0x110CD, true, false},  {0x1342F, false, false}, {0x13430, true, false},
        {0x1343F, true, false},  {0x13440, false, false}, {0x1BCA0, true, false},  {0x1BCA3, true, false},
        {0x1D173, true, false},  {0x1D17A, true, false},  {0x1D17B, false, false}, {0xE0001, true, false},
        {0xE0020, true, false},  {0xE007F, true, false},  {0xE0080, false, false}, {0x4E2D, false, false},
        {0x1F600, false, false},
    };
    for (const auto& c : cases) {
        // These four rules share one set of refused characters, so a single column serves them.
        // Giving one of them its own set means giving it its own column.
        for (TextRule rule : {TextRule::code, TextRule::barcode, TextRule::username, TextRule::request_id}) {
            EXPECT_EQ(refused(c.cp, rule), c.in_code) << std::hex << static_cast<uint32_t>(c.cp);
        }
        EXPECT_EQ(refused(c.cp, TextRule::name), c.in_name) << std::hex << static_cast<uint32_t>(c.cp);
        // Long text accepts the whole table, control characters such as 0x1F included.
        EXPECT_EQ(refused(c.cp, TextRule::long_text), false) << std::hex << static_cast<uint32_t>(c.cp);
    }
    // The literal is split because a hex escape would otherwise swallow the 1 as another digit.
    // The message starts with the label passed in.
    EXPECT_EQ(text_problem("S\xE2\x80\x8B" "1", "编码", TextRule::code), "编码不能包含控制字符");
    // Broken UTF-8 is no refused character here.
    EXPECT_FALSE(text_problem("a\xE2\x80", "x", TextRule::code).has_value());
    // These bytes can't start a UTF-8 sequence; like the cut-off one above, they yield no problem.
    EXPECT_FALSE(text_problem("\xFF\xFE", "x", TextRule::code).has_value());
}

TEST(TextRules, CodesLoseTheirEdgeBlanksUnlessStored) {
    // Only the edges are trimmed; the blank inside the code stays.
    EXPECT_EQ(trim_code(" \t A 1\t "), "A 1");
    EXPECT_EQ(trim_code("\nA\r"), "A");
    // The ideographic space and the no-break space count as blanks too, not just the ASCII ones.
    EXPECT_EQ(trim_code("\u3000A\u00A0"), "A");
    EXPECT_EQ(trim_code(" \t"), "");
    // A value identical to the stored one keeps its leading blank, so an unchanged record still
    // matches. " SP1 " differs by one trailing blank and is therefore trimmed at both ends to
    // "SP1".
    const std::string stored = " SP1";
    const struct {
        std::string value;
        // Null when nothing is stored yet; the value is then trimmed like a changed one.
        const std::string* stored;
        std::string kept;
    } cases[] = {
        {" SP1", &stored, " SP1"}, {" SP1 ", &stored, "SP1"}, {" SP1", nullptr, "SP1"}, {"SP2\t", &stored, "SP2"},
        {"\u2003SP3\u3000", &stored, "SP3"},
    };
    for (const auto& c : cases) {
        // The function edits its argument in place and the table is const, so it works on a copy.
        std::string value = c.value;
        trim_changed_identifier(value, c.stored);
        EXPECT_EQ(value, c.kept) << c.value;
    }
}
