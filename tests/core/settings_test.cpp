// The settings service: defaults and fallbacks on read, the validation rules
// in their order, and one audit row per changed key.
#include <gtest/gtest.h>

#include "core/context.h"
#include "core/db.h"
#include "core/error.h"
#include "core/migrations.h"
#include "core/settings.h"
#include "support/paths.h"

namespace mirvel {
namespace {

// GoogleTest builds a new fixture object for each TEST_F, so the constructor runs again before
// each test body. Helpers reach the tables and the audit log directly, which lets a test plant or
// inspect values without going through the service it is checking.
class Settings : public ::testing::Test {
protected:
    // Both members are built before the constructor body runs migrate, so constructing
    // SettingService must not depend on the tables being there.
    Settings() : db_(test::temp_dir("settings") / "app.db", 2), service_(db_) { migrate(db_); }

    // Bypasses the service, so nothing is validated or audited. It is a plain UPDATE: a key with
    // no row changes nothing and raises no error, so the migrations must already have inserted it.
    void store(const std::string& key, const std::string& value) {
        db_.write([&](sqlite3* c) {
            Stmt(c, "UPDATE app_setting SET value = ? WHERE key = ?;").bind(1, value).bind(2, key).run();
        });
    }
    std::vector<AuditRow> setting_rows() {
        AuditFilter f;
        f.entity = "setting";
        return audit_all(db_, f);
    }
    // Returns an empty string both for a missing row and for a row holding an empty value; callers
    // can't tell the two apart.
    std::string stored(const std::string& key) {
        std::string v;
        db_.read([&](sqlite3* c) {
            Stmt s(c, "SELECT value FROM app_setting WHERE key = ?;");
            s.bind(1, key);
            if (s.step()) v = s.text(0);
        });
        return v;
    }

    // Declared before service_ because members are built in this order and destroyed in reverse,
    // so the database outlives the service built on it.
    Db db_;
    SettingService service_;
};

TEST_F(Settings, FreshDatabaseReadsDefaults) {
    SystemSettings s = service_.load();
    EXPECT_EQ(s.company.name, "");
    EXPECT_FALSE(s.allow_negative_stock);
    EXPECT_EQ(s.session_idle_minutes, 30);
    EXPECT_EQ(s.session_absolute_hours, 12);
    EXPECT_EQ(s.cost_basis, "INCLUSIVE");
    EXPECT_EQ(s.cost_basis_changed_at, "");
    SessionPolicy p = service_.session_policy();
    EXPECT_EQ(p.idle_minutes, 30);
    EXPECT_EQ(p.absolute_hours, 12);
}

struct StoredCase {
    const char* idle;
    int32_t expected_idle;
    const char* negative;
    bool expected_negative;
    const char* basis;
    const char* expected_basis;
};

// Loading tolerates bad text instead of throwing. Idle minutes take the leading number, so "45min"
// gives 45 and "  -5" gives -5 with no range check, while "abc", "" and the too large 99999999999
// give the default 30. The flag is true for exactly "1", not "01" or "1 ", and the basis must
// match exactly, case and spaces included.
TEST_F(Settings, MalformedStoredValuesFallBack) {
    const StoredCase cases[] = {
        {"abc", 30, "true", false, "net", "INCLUSIVE"},
        {"45min", 45, "1", true, "NET", "NET"},
        {"  -5", -5, "01", false, " NET", "INCLUSIVE"},
        {"", 30, "", false, "", "INCLUSIVE"},
        {"99999999999", 30, "1 ", false, "NETT", "INCLUSIVE"},
        {"+7", 7, "0", false, "INCLUSIVE", "INCLUSIVE"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.idle);
        store("session_idle_minutes", c.idle);
        store("allow_negative_stock", c.negative);
        store("cost_basis", c.basis);
        SystemSettings s = service_.load();
        EXPECT_EQ(s.session_idle_minutes, c.expected_idle);
        EXPECT_EQ(service_.session_policy().idle_minutes, c.expected_idle);
        EXPECT_EQ(s.allow_negative_stock, c.expected_negative);
        EXPECT_EQ(s.cost_basis, c.expected_basis);
    }
}

// n counts copies, not bytes: 100 copies of a three-byte UTF-8 character make 300 bytes, which
// shows that the name limit counts characters.
std::string repeat(const std::string& unit, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += unit;
    return s;
}

struct RuleCase {
    const char* name;
    std::function<void(SystemSettings&)> change;
    const char* message;  // nullptr: accepted
};

// The cases share one database, so an accepted one persists: after "1439 / 24" the later cases
// load 1439 minutes and 24 hours. Keep accepted values valid as a starting point for the cases
// below them.
TEST_F(Settings, UpdateRulesInOrder) {
    const RuleCase cases[] = {
        {"name 100", [](SystemSettings& s) { s.company.name = repeat("青", 100); }, nullptr},
        {"name 101", [](SystemSettings& s) { s.company.name = repeat("青", 101); }, "公司名称不能超过 100 个字符"},
        {"phone 51", [](SystemSettings& s) { s.company.phone = repeat("1", 51); }, "联系电话不能超过 50 个字符"},
        {"address 201", [](SystemSettings& s) { s.company.address = repeat("a", 201); }, "公司地址不能超过 200 个字符"},
        {"idle 0", [](SystemSettings& s) { s.session_idle_minutes = 0; }, "会话空闲超时应在 1–1440 分钟之间"},
        {"idle 1441", [](SystemSettings& s) { s.session_idle_minutes = 1441; }, "会话空闲超时应在 1–1440 分钟之间"},
        {"hours 0", [](SystemSettings& s) { s.session_absolute_hours = 0; }, "会话绝对上限应在 1–720 小时之间"},
        {"hours 721", [](SystemSettings& s) { s.session_absolute_hours = 721; }, "会话绝对上限应在 1–720 小时之间"},
        {"1440 / 24",
         [](SystemSettings& s) {
             // 24 hours is exactly 1440 minutes, and the absolute limit must be strictly greater
             // than the idle one, so equality is refused.
             s.session_idle_minutes = 1440;
             s.session_absolute_hours = 24;
         },
         "会话绝对上限必须大于空闲超时"},
        {"1439 / 24",
         [](SystemSettings& s) {
             // One minute below 1440 is enough to pass.
             s.session_idle_minutes = 1439;
             s.session_absolute_hours = 24;
         },
         nullptr},
        {"basis net", [](SystemSettings& s) { s.cost_basis = "net"; }, "成本口径只支持 INCLUSIVE 或 NET"},
        {"name before idle",
         [](SystemSettings& s) {
             // Two rules are broken at once, and the expected message shows which is checked
             // first.
             s.company.name = repeat("x", 101);
             s.session_idle_minutes = 0;
         },
         "公司名称不能超过 100 个字符"},
        {"idle before basis",
         [](SystemSettings& s) {
             s.session_idle_minutes = 0;
             s.cost_basis = "";
         },
         "会话空闲超时应在 1–1440 分钟之间"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SystemSettings next = service_.load();
        c.change(next);
        const size_t audit_before = setting_rows().size();
        if (c.message == nullptr) {
            EXPECT_NO_THROW(service_.update(next));
            continue;
        }
        try {
            service_.update(next);
            // ADD_FAILURE records the failure without throwing, so the audit count below is still
            // checked.
            ADD_FAILURE() << "accepted";
        } catch (const AppError& e) {
            EXPECT_EQ(e.code(), "INVALID_INPUT");
            EXPECT_EQ(std::string(e.what()), c.message);
        }
        // A rejected update must leave no audit row behind.
        EXPECT_EQ(setting_rows().size(), audit_before);
    }
}

TEST_F(Settings, UnchangedSaveWritesNothing) {
    service_.update(service_.load());
    EXPECT_TRUE(setting_rows().empty());
    // An unchanged basis must not be stamped either.
    EXPECT_EQ(stored("cost_basis_changed_at"), "");
}

TEST_F(Settings, OneAuditRowPerChangedKey) {
    SystemSettings next = service_.load();
    next.company.phone = "0571-1234";
    SystemSettings saved = service_.update(next);
    EXPECT_EQ(saved.company.phone, "0571-1234");
    auto rows = setting_rows();
    // ASSERT stops the test here, since indexing rows[0] on an empty vector would be undefined.
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].action, "update");
    EXPECT_EQ(rows[0].entity_id, 0);
    EXPECT_EQ(rows[0].entity_no, "company_phone");
    EXPECT_EQ(rows[0].detail, "{\"from\":\"\",\"to\":\"0571-1234\"}");
    EXPECT_EQ(rows[0].actor, "system");

    // Starting from the saved state keeps the phone from counting as a change again: one earlier
    // row plus two new ones makes 3.
    next = saved;
    next.allow_negative_stock = true;
    next.session_idle_minutes = 60;
    service_.update(next);
    EXPECT_EQ(setting_rows().size(), 3u);
    EXPECT_EQ(stored("allow_negative_stock"), "1");
    EXPECT_EQ(stored("session_idle_minutes"), "60");
}

TEST_F(Settings, CostBasisChangesStampTheTime) {
    SystemSettings next = service_.load();
    next.cost_basis = "NET";
    SystemSettings saved = service_.update(next);
    EXPECT_EQ(saved.cost_basis, "NET");
    EXPECT_FALSE(saved.cost_basis_changed_at.empty());
    auto rows = setting_rows();
    ASSERT_EQ(rows.size(), 1u);  // the stamp has no audit row of its own
    EXPECT_EQ(rows[0].entity_no, "cost_basis");
    EXPECT_EQ(rows[0].detail, "{\"from\":\"INCLUSIVE\",\"to\":\"NET\"}");

    // A planted old stamp makes the replacement visible even when both updates fall within the
    // same second.
    store("cost_basis_changed_at", "2000-01-01 00:00:00");
    next = service_.load();
    next.cost_basis = "INCLUSIVE";
    EXPECT_NE(service_.update(next).cost_basis_changed_at, "2000-01-01 00:00:00");
}

TEST_F(Settings, AuditDetailEscapesQuotesAndLineBreaks) {
    SystemSettings next = service_.load();
    next.company.name = "A\"B\\C\nD\rE\tF";
    service_.update(next);
    auto rows = setting_rows();
    ASSERT_EQ(rows.size(), 1u);
    // Quotes and backslashes gain a backslash, while newline, carriage return and tab each become
    // one space.
    EXPECT_EQ(rows[0].detail, "{\"from\":\"\",\"to\":\"A\\\"B\\\\C D E F\"}");
    // The flattening applies to the audit text alone; the setting itself keeps its original
    // characters.
    EXPECT_EQ(service_.load().company.name, "A\"B\\C\nD\rE\tF");
}

} // namespace
} // namespace mirvel
