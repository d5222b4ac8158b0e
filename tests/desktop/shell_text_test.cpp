// Paper, the block page, the health base and the minimum-version check.
#include <gtest/gtest.h>

#include <cmath>

#include "core/product_version.h"
#include "desktop/min_version.h"
#include "desktop/page_text.h"
#include "desktop/paper.h"
#include "support/test_server.h"

namespace mirvel::desktop {
namespace {

using nlohmann::json;

// Checks by table how paper JSON becomes a page setup in points, how page text is escaped, how a
// URL shrinks to its origin and how a server's minimum version blocks a client. The paper,
// escaping and URL tests call plain functions with literal input. The version tests instead send
// `check_min_supported_version` through a JSON fetcher, first against a real local server and then
// against addresses or a lambda that give no usable answer. On bad input the paper code must
// refuse with an exact message, while the version check must let the client through.
TEST(PaperTest, MillimetresBecomeAPortraitSheetWithOrientation) {
    struct Case {
        const char* paper;
        double w_pt, h_pt;
        bool landscape;
        double margin_pt;
    };
    // Points are millimetres times 72 / 25.4, so 210 mm gives 595.28 and a 10 mm margin gives
    // 28.35. The short side always becomes the width, and `landscape` records that the input was
    // wider than tall: 241 by 140 turns into 396.85 by 683.15 with the flag set. The first row
    // shows that the `orientation` text is ignored, and a square sheet is not landscape. The 10
    // and 2000 mm limits are themselves allowed.
    const std::vector<Case> cases = {
        {R"({"width_mm":210,"height_mm":297,"margin_mm":10,"orientation":"landscape"})", 595.28, 841.89, false, 28.35},
        {R"({"width_mm":297,"height_mm":210,"margin_mm":10})", 595.28, 841.89, true, 28.35},
        {R"({"width_mm":100,"height_mm":100,"margin_mm":0})", 283.46, 283.46, false, 0},
        {R"({"width_mm":241,"height_mm":140,"margin_mm":5})", 396.85, 683.15, true, 14.17},
        {R"({"width_mm":10,"height_mm":2000,"margin_mm":4.9})", 28.35, 5669.29, false, 13.89},
        {R"({"width_mm":100,"height_mm":120,"margin_mm":49.9})", 283.46, 340.16, false, 141.45},
    };
    for (const Case& c : cases) {
        const json paper = json::parse(c.paper);
        PageSetup s;
        std::string error;
        ASSERT_TRUE(apply_paper(&paper, &s, &error)) << c.paper << " " << error;
        EXPECT_NEAR(s.width_pt, c.w_pt, 0.01) << c.paper;
        EXPECT_NEAR(s.height_pt, c.h_pt, 0.01) << c.paper;
        EXPECT_EQ(s.landscape, c.landscape) << c.paper;
        EXPECT_NEAR(s.margin_pt, c.margin_pt, 0.01) << c.paper;
        // 0.9375 is 15/16, which a double holds exactly, so this comparison needs no tolerance.
        EXPECT_EQ(s.scale, 0.9375);
    }
}

TEST(PaperTest, RefusalsCarryTheirMessageAndLeaveTheSetupAlone) {
    const std::string size = "纸张宽高必须在 10–2000 mm 之间。";
    const std::string margin = "页边距必须为非负数，且小于纸张短边的一半。";
    const std::string missing = "缺少纸型参数（宽 / 高 / 页边距），已取消打印。";
    // The size rows sit just outside the limits. A margin of 50 on a 100 mm short side is refused
    // because it must be strictly less than half. A number sent as text or as null counts as
    // missing, not as a size error.
    const std::vector<std::pair<const char*, std::string>> cases = {
        {R"({"width_mm":9.99,"height_mm":297,"margin_mm":10})", size},
        {R"({"width_mm":2000.01,"height_mm":297,"margin_mm":10})", size},
        {R"({"width_mm":210,"height_mm":0,"margin_mm":1})", size},
        {R"({"width_mm":100,"height_mm":120,"margin_mm":50})", margin},
        {R"({"width_mm":100,"height_mm":120,"margin_mm":-0.1})", margin},
        {R"({"width_mm":"210","height_mm":297,"margin_mm":10})", missing},
        {R"({"width_mm":210,"height_mm":297})", missing},
        {R"({"width_mm":210,"height_mm":null,"margin_mm":1})", missing},
        {R"([210,297,10])", "打印参数格式错误，已取消打印。"},
    };
    for (const auto& [text, message] : cases) {
        const json paper = json::parse(text);
        PageSetup s;
        // A marker value that would show if a refused call had already written part of its result.
        s.width_pt = 1;
        std::string error;
        EXPECT_FALSE(apply_paper(&paper, &s, &error)) << text;
        EXPECT_EQ(error, message) << text;
        EXPECT_EQ(s.width_pt, 1) << text;
    }
    std::string error;
    const json a4 = json::parse(R"({"width_mm":210,"height_mm":297,"margin_mm":10})");
    // The two null cases differ: no setup to fill is an error with its own message, while no paper
    // at all succeeds and leaves the setup as it was.
    EXPECT_FALSE(apply_paper(&a4, nullptr, &error));
    EXPECT_EQ(error, "打印初始化失败（打印设置不可用）。");
    PageSetup untouched;
    untouched.width_pt = 7;
    EXPECT_TRUE(apply_paper(nullptr, &untouched, &error));
    EXPECT_EQ(untouched.width_pt, 7);
}

TEST(PageTextTest, EscapingAndTheBlockPage) {
    EXPECT_EQ(escape_html(R"(a&b<c>"d"'e)"), "a&amp;b&lt;c&gt;&quot;d&quot;'e");
    // The ampersand of existing entities is escaped too, so text that already looks like HTML is
    // shown literally.
    EXPECT_EQ(escape_html("&lt;"), "&amp;lt;");
    const std::string html = block_page_html("1.0.2", "<9\".0>", "http://127.0.0.1:5/#t=a&b\"");
    EXPECT_NE(html.find("当前版本 <b>1.0.2</b> 低于服务端要求的最低版本 <b>&lt;9&quot;.0&gt;</b>。"), std::string::npos);
    EXPECT_NE(html.find("href=\"http://127.0.0.1:5/#t=a&amp;b&quot;\">已升级，重新进入</a>"), std::string::npos);
    EXPECT_NE(html.find("<title>必须升级</title>"), std::string::npos);
    EXPECT_NE(html.find("必须升级后才能继续使用"), std::string::npos);
    EXPECT_NE(html.find("\"WenQuanYi Micro Hei\""), std::string::npos);
    EXPECT_EQ(html.find("<9"), std::string::npos);
}

TEST(PageTextTest, HealthBaseIsTheOrigin) {
    // User and password are dropped, while the port and the IPv6 brackets stay. A URL without a
    // scheme or without a host gives the empty string.
    const std::vector<std::pair<const char*, const char*>> cases = {
        {"http://127.0.0.1:43125/#t=abc", "http://127.0.0.1:43125"},
        {"http://localhost/app?x=1", "http://localhost"},
        {"https://user:pw@example.com:8443/p", "https://example.com:8443"},
        {"http://[::1]:9/", "http://[::1]:9"},
        {"127.0.0.1:8080/", ""},
        {"http:///path", ""},
        {"://host", ""},
        {"", ""},
    };
    for (const auto& [url, base] : cases) EXPECT_EQ(health_base(url), base) << url;
}

TEST(MinVersionTest, TheRealServerDecides) {
    struct Case {
        const char* minimum;  // "" = not configured
        bool blocked;
    };
    // The second row needs the product version to be below 1.1.0 and has to move up once the
    // product reaches it. A minimum equal to the current version does not block.
    const std::vector<Case> cases = {
        {"", false},
        {"1.1.0", true},
        {current_product_version(), false},
        {"0.9.9", false},
        {"1.1", false},  // unparseable: nothing is blocked
        {"v9.0.0", false},
    };
    for (const Case& c : cases) {
        test::TestServerOptions o;
        o.mode = "local";
        o.configure = [&](ServerInfo& info) { info.min_supported_version = c.minimum; };
        test::TestServer server(o);
        const MinVersionCheck check =
            check_min_supported_version("http://127.0.0.1:" + std::to_string(server.port()), local_json_fetch());
        EXPECT_EQ(check.blocked, c.blocked) << c.minimum;
        // The configured text is reported back unchanged even when it cannot be parsed and so
        // blocks nothing.
        EXPECT_EQ(check.minimum, c.minimum) << c.minimum;
        EXPECT_EQ(check.current, current_product_version());
        if (c.blocked) {
            EXPECT_EQ(check.to_json(), (json{{"blocked", true}, {"minimum", c.minimum}, {"current", check.current}}));
        }
    }
}

TEST(MinVersionTest, AFailedReadBlocksNothing) {
    // A port nobody listens on, and no health base at all.
    for (const std::string base : {"http://127.0.0.1:1", ""}) {
        const MinVersionCheck check = check_min_supported_version(base, local_json_fetch());
        EXPECT_FALSE(check.blocked) << base;
        // With no answer there is no minimum to report, so the key is left out of the JSON.
        EXPECT_EQ(check.to_json(), (json{{"blocked", false}, {"current", current_product_version()}}));
    }
    // The fetcher is a lambda, so nothing is contacted here; the answer arrives but holds a number
    // where text is expected.
    const MinVersionCheck odd = check_min_supported_version(
        "http://x", [](const std::string&, std::string*) { return std::optional<json>(json{{"min_supported_version", 2}}); });
    EXPECT_FALSE(odd.blocked);
}

} // namespace
} // namespace mirvel::desktop
