/*
 * Pins down the two version comparisons and the identity of this build. Product versions are
 * parsed strictly into three numbers, and text that doesn't fit is refused before anything is
 * compared. Dotted versions are compared straight from text and tolerate missing parts, suffixes
 * and empty strings.
 */
#include <gtest/gtest.h>

#include "core/product_version.h"

namespace mirvel {
namespace {

// The three numbers count only when ok is true; refused cases leave them at zero and they are not
// compared.
struct ParseCase {
    const char* text;
    bool ok;
    int major, minor, patch;
};

TEST(ProductVersion, Parse) {
    // The limit for the first number is inclusive: 100000 passes and 100001 doesn't. Leading zeros
    // are accepted, but spaces, signs, empty parts and a fourth part are not.
    const ParseCase cases[] = {
        {"1.0.2", true, 1, 0, 2},      {"100000.0.0", true, 100000, 0, 0}, {"01.002.3", true, 1, 2, 3},
        {"100001.0.0", false, 0, 0, 0}, {"1.2", false, 0, 0, 0},          {"1..3", false, 0, 0, 0},
        {".1.2", false, 0, 0, 0},       {"1.2.", false, 0, 0, 0},         {"1.2.3.4", false, 0, 0, 0},
        {" 1.2.3", false, 0, 0, 0},     {"1.2.3 ", false, 0, 0, 0},       {"+1.2.3", false, 0, 0, 0},
        {"", false, 0, 0, 0},           {"1.2.x", false, 0, 0, 0},        {"1.2.\xef\xbc\x91", false, 0, 0, 0},
        {"99999999999.0.0", false, 0, 0, 0},
    };
    for (const ParseCase& c : cases) {
        // Starts with 7s, which no accepted case expects, so a number the parser failed to set
        // would show.
        ProductVersion v{7, 7, 7};
        EXPECT_EQ(parse_product_version(c.text, v), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(v.major, c.major) << c.text;
            EXPECT_EQ(v.minor, c.minor) << c.text;
            EXPECT_EQ(v.patch, c.patch) << c.text;
        }
    }
}

// Parts are compared as numbers, so 1.0.10 is above 1.0.9, where a text comparison would put it
// below.
TEST(ProductVersion, CompareAndFormat) {
    const struct {
        const char* a;
        const char* b;
        int expected;
    } cases[] = {{"1.0.10", "1.0.9", 1}, {"1.0.2", "1.0.2", 0}, {"1.0.2", "1.1.0", -1}, {"2.0.0", "1.99.99", 1},
                 {"01.0.2", "1.0.2", 0}};
    for (const auto& c : cases) {
        ProductVersion a, b;
        ASSERT_TRUE(parse_product_version(c.a, a));
        ASSERT_TRUE(parse_product_version(c.b, b));
        EXPECT_EQ(compare_product_version(a, b), c.expected) << c.a << " vs " << c.b;
        // Swapping the two sides must flip the sign, and equal versions stay at 0.
        EXPECT_EQ(compare_product_version(b, a), -c.expected) << c.b << " vs " << c.a;
    }
    EXPECT_EQ(format_product_version({1, 0, 2}), "1.0.2");
    ProductVersion v;
    ASSERT_TRUE(parse_product_version("007.08.09", v));
    EXPECT_EQ(format_product_version(v), "7.8.9");
}

TEST(DottedVersion, Compare) {
    // Missing parts count as 0, so 10.15 equals 10.15.0. Letters end a number: 15b is 15 and beta
    // is 0. Differences after the fourth part are ignored, and a number too long for an integer
    // still ranks above 1.
    const struct {
        const char* a;
        const char* b;
        int expected;
    } cases[] = {
        {"10.15", "10.15.0", 0}, {"13.1", "13.0.5", 1},         {"14", "13.9.9", 1},
        {"1.2.3-beta", "1.2.3", 0}, {"", "0.0", 0},             {"1.2.3.4.5", "1.2.3.4.9", 0},
        {"", "10.13", -1},       {"15b", "15", 0},              {"beta", "0", 0},
        {"12.7", "13.0", -1},    {"99999999999999999999999", "1", 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(compare_dotted_version(c.a, c.b), c.expected) << c.a << " vs " << c.b;
        EXPECT_EQ(compare_dotted_version(c.b, c.a), -c.expected) << c.b << " vs " << c.a;
    }
}

// A release has to change these values here as well. The update tests build on them: their
// manifests offer build 202611190002, one above this one.
TEST(BuildIdentity, Constants) {
    EXPECT_STREQ(current_product_version(), "1.0.2");
    EXPECT_EQ(current_build_number(), 202611190001LL);
    EXPECT_EQ(current_api_version(), 1);
}

} // namespace
} // namespace mirvel
