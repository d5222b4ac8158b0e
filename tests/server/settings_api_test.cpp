// Settings API through the real server: the answer's shape, partial merge,
// refusals (nothing saved), wrong JSON types and permissions.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/db.h"
#include "support/db_query.h"
#include "support/test_server.h"

namespace mirvel {
namespace {

using nlohmann::json;
using test::ApiClient;
using test::HttpResult;
using test::TestServer;

// Drives GET and PUT of /api/settings on a running server and compares the answers with one table
// of defaults. The fixture gives each test its own server, so a test starts from those defaults
// and may change them without touching its neighbours. A write is judged by its answer, by a fresh
// read and by the audit rows counted straight in the server's database. The client is filled in by
// SetUp, because it needs a server that is already constructed.
class SettingsApi : public ::testing::Test {
protected:
    void SetUp() override { admin_.emplace(test::admin_client(ts_)); }

    // Counts rows of this one entity, so entries written for other entities do not disturb the
    // totals.
    int64_t setting_audit_rows() {
        return test::query_i64(ts_.db(), "SELECT COUNT(*) FROM audit_log WHERE entity = 'setting';");
    }
    json settings() { return admin_->get("/api/settings").json(); }

    TestServer ts_;
    // Declared after ts_, so it is destroyed before the server it talks to.
    std::optional<ApiClient> admin_;
};

// A brace list of pairs that start with a string becomes a JSON object, and so does the nested
// company list. Literals in the tests, such as the 30 in PartialMerge, repeat these values and
// must change with them.
const json kDefaults = {{"allow_negative_stock", false},
                        {"company", {{"address", ""}, {"name", ""}, {"phone", ""}}},
                        {"cost_basis", "INCLUSIVE"},
                        {"cost_basis_changed_at", ""},
                        {"session_absolute_hours", 12},
                        {"session_idle_minutes", 30}};

TEST_F(SettingsApi, ReadsTheDefaults) {
    HttpResult r = admin_->get("/api/settings");
    ASSERT_EQ(r.status, 200);
    // Comparing text pins member order and spacing, which a comparison of parsed JSON would let
    // pass.
    EXPECT_EQ(r.body, kDefaults.dump()) << "members in byte order, compact";
}

TEST_F(SettingsApi, EmptyBodiesChangeNothing) {
    EXPECT_EQ(admin_->send("PUT", "/api/settings", "", "").json(), kDefaults);
    EXPECT_EQ(admin_->put("/api/settings", json::object()).json(), kDefaults);
    // Neither the server's own timestamp nor an unknown member is an error; both are ignored, so
    // the timestamp stays empty.
    EXPECT_EQ(admin_->put("/api/settings", {{"cost_basis_changed_at", "2020-01-01 00:00:00"}, {"other", 1}}).json(),
              kDefaults);
    EXPECT_EQ(setting_audit_rows(), 0);
}

TEST_F(SettingsApi, PartialMerge) {
    json after = admin_->put("/api/settings", {{"cost_basis", "NET"}}).json();
    // The fallback given to value() differs from the expected value here and below, so a missing
    // member fails the check instead of passing by default.
    EXPECT_EQ(after.value("cost_basis", ""), "NET");
    EXPECT_FALSE(after.value("cost_basis_changed_at", "").empty());
    EXPECT_EQ(after["company"], kDefaults["company"]);
    EXPECT_EQ(after.value("session_idle_minutes", 0), 30);

    admin_->put("/api/settings", {{"company", {{"name", "青柚商贸"}, {"address", "一号路"}}}});
    // Sends the phone alone, to show that the merge reaches inside company: the name and address
    // from the request before must survive.
    after = admin_->put("/api/settings", {{"company", {{"phone", "123"}}}}).json();
    EXPECT_EQ(after["company"], (json{{"address", "一号路"}, {"name", "青柚商贸"}, {"phone", "123"}}));

    after = admin_->put("/api/settings", {{"session_idle_minutes", 45.9}, {"allow_negative_stock", true}}).json();
    EXPECT_EQ(after.value("session_idle_minutes", 0), 45) << "a fraction is cut toward zero";
    EXPECT_EQ(after.value("allow_negative_stock", false), true);
    EXPECT_EQ(after.value("cost_basis", ""), "NET");
    EXPECT_EQ(settings(), after);
    // Four writes leave six rows, so the audit is finer than one row per request.
    EXPECT_EQ(setting_audit_rows(), 6);
}

TEST_F(SettingsApi, RefusalsSaveNothing) {
    const std::string idle = "会话空闲超时应在 1–1440 分钟之间";
    const std::string absolute = "会话绝对上限应在 1–720 小时之间";
    std::string long_name;
    for (int i = 0; i < 101; ++i) long_name += "青";  // 101 characters, 303 bytes
    struct Case {
        json body;
        std::string message;
    };
    // The large integers are 2^32 + 30 and 2^32 + 12, which a 32-bit cast would turn into the
    // valid defaults. 1440.5 would pass if it were cut before the range check. 1440 minutes equal
    // 24 hours, and the absolute limit must be strictly greater. The last case breaks two rules
    // and expects the message about the phone length.
    const Case cases[] = {
        {{{"session_idle_minutes", 0}}, idle},
        {{{"session_idle_minutes", -30}}, idle},
        {{{"session_idle_minutes", 1441}}, idle},
        {{{"session_idle_minutes", 1440.5}}, idle},                 // never cut into the range
        {{{"session_idle_minutes", 4294967326LL}}, idle},           // never wrapped to 30
        {{{"session_idle_minutes", 18446744073709551615ULL}}, idle},
        {{{"session_idle_minutes", 1e300}}, idle},
        {{{"session_absolute_hours", 721}}, absolute},
        {{{"session_absolute_hours", 4294967308LL}}, absolute},     // never wrapped to 12
        {{{"session_absolute_hours", 0.5}}, absolute},
        {{{"session_idle_minutes", 1440}, {"session_absolute_hours", 24}}, "会话绝对上限必须大于空闲超时"},
        {{{"cost_basis", "net"}}, "成本口径只支持 INCLUSIVE 或 NET"},
        {{{"company", {{"name", long_name}}}},
         "公司名称不能超过 100 个字符"},
        // The first broken rule wins, lengths before limits.
        {{{"company", {{"phone", std::string(51, '1')}}}, {"session_idle_minutes", 0}}, "联系电话不能超过 50 个字符"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body.dump());
        HttpResult r = admin_->put("/api/settings", c.body);
        EXPECT_EQ(r.status, 400);
        EXPECT_EQ(r.json().value("code", ""), "INVALID_INPUT");
        EXPECT_EQ(r.json().value("message", ""), c.message);
    }
    // One check covers the whole loop, since every case ran against the same server. It has to
    // come before the accepted writes below, which do change the settings.
    EXPECT_EQ(settings(), kDefaults);
    EXPECT_EQ(setting_audit_rows(), 0);
    // The boundaries themselves are accepted.
    EXPECT_EQ(admin_->put("/api/settings", {{"session_idle_minutes", 1439}, {"session_absolute_hours", 24}}).status, 200);
    // Lowest idle time with the highest absolute limit; the pair above sits one minute inside the
    // rule between them, 1439 against 24 * 60 = 1440.
    EXPECT_EQ(admin_->put("/api/settings", {{"session_idle_minutes", 1}, {"session_absolute_hours", 720}}).status, 200);
}

TEST_F(SettingsApi, WrongJsonTypesAreBadRequests) {
    // Type errors answer BAD_REQUEST and name the member, nested ones by a dotted path, while
    // values of the right type but out of range answer INVALID_INPUT. Booleans do not count as
    // numbers, nor 1 as a boolean.
    const std::pair<json, const char*> cases[] = {
        {{{"allow_negative_stock", "1"}}, "字段 allow_negative_stock 应为 true 或 false"},
        {{{"session_idle_minutes", "30"}}, "字段 session_idle_minutes 应为数字"},
        {{{"session_absolute_hours", nullptr}}, "字段 session_absolute_hours 应为数字"},
        {{{"session_idle_minutes", json::array()}}, "字段 session_idle_minutes 应为数字"},
        {{{"session_idle_minutes", true}}, "字段 session_idle_minutes 应为数字"},
        {{{"session_absolute_hours", false}}, "字段 session_absolute_hours 应为数字"},
        {{{"cost_basis", 5}}, "字段 cost_basis 应为字符串"},
        {{{"company", "青柚"}}, "字段 company 应为对象"},
        {{{"company", {{"name", 5}}}}, "字段 company.name 应为字符串"},
        {{{"company", {{"phone", nullptr}}}}, "字段 company.phone 应为字符串"},
        {json::array({1}), "请求体应为 JSON 对象"},
        {json(7), "请求体应为 JSON 对象"},
        {json("NET"), "请求体应为 JSON 对象"},
        // A valid member beside a wrong one is not saved either.
        {{{"cost_basis", "NET"}, {"allow_negative_stock", 1}}, "字段 allow_negative_stock 应为 true 或 false"},
    };
    for (const auto& [body, message] : cases) {
        SCOPED_TRACE(body.dump());
        expect_envelope(admin_->put("/api/settings", body), 400, "BAD_REQUEST", message);
    }
    // Sent as raw text, because a json value cannot hold a truncated document.
    HttpResult malformed = admin_->send("PUT", "/api/settings", "{\"cost_basis\":", "application/json");
    expect_envelope(malformed, 400, "BAD_REQUEST", "请求体不是合法 JSON");
    EXPECT_EQ(settings(), kDefaults);
    EXPECT_EQ(setting_audit_rows(), 0);
}

TEST_F(SettingsApi, ReadersMayNotWrite) {
    test::add_user(ts_, "reader", "viewer", "reader-password");
    ApiClient viewer = test::signed_in_client(ts_, "reader", "reader-password");
    EXPECT_EQ(viewer.get("/api/settings").status, 200);
    HttpResult r = viewer.put("/api/settings", {{"cost_basis", "NET"}});
    EXPECT_EQ(r.status, 403);
    // The message ends with the name of the permission that the viewer lacks.
    EXPECT_EQ(r.json().value("message", ""), "没有权限执行该操作: setting.write");
    EXPECT_EQ(settings(), kDefaults);
}

} // namespace
} // namespace mirvel
