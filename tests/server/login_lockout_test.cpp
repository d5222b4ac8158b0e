// Sign-in lock-outs against the real server, with clients on distinct
// loopback addresses: a stranger guessing from one address locks only that
// address out; many addresses together lock the account for every address
// but the ones its owner signs in from; one address guessing many names is
// stopped; an administrator's reset lifts it all. Known and unknown names
// meet the same answers. The clock is pinned: a lock's minutes left depend
// on the time between failures, never on how fast the machine is.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/db.h"
#include "support/db_query.h"
#include "support/pinned_clock.h"
#include "support/test_server.h"

namespace mirvel {
namespace {

using nlohmann::json;
using test::ApiClient;
using test::HttpResult;
using test::TestServer;
using namespace std::chrono_literals;

const char* const kLocked15 = "账号已锁定，请 15 分钟后再试";

class LoginLockout : public ::testing::Test {
protected:
    void advance(std::chrono::seconds by) { clock_.advance(by); }
    ApiClient from(const std::string& address) {
        ApiClient client(ts_);
        client.source = address;
        return client;
    }
    HttpResult attempt(const std::string& address, const std::string& name, const std::string& password) {
        ApiClient client = from(address);
        return test::sign_in(client, name, password);
    }
    // Five wrong passwords of `name` from `address`: four refusals, then the lock.
    void lock_pair(const std::string& address, const std::string& name) {
        for (int i = 1; i <= 5; ++i) {
            const HttpResult r = attempt(address, name, "wrong-password");
            EXPECT_EQ(r.status, i < 5 ? 401 : 429) << address << " " << name << " attempt " << i << ": " << r.body;
        }
    }
    int64_t scalar(const std::string& sql) { return test::query_i64(ts_.db(), sql); }

    test::PinnedClock clock_;
    TestServer ts_;
};

TEST_F(LoginLockout, AStrangerLocksOnlyTheAddressHeGuessesFrom) {
    test::add_user(ts_, "clerk", "operator", "clerk-password");
    lock_pair("127.0.0.2", "clerk");
    const HttpResult locked = attempt("127.0.0.2", "clerk", "clerk-password");
    test::expect_envelope(locked, 429, "ACCOUNT_LOCKED", kLocked15);
    EXPECT_EQ(locked.header("Retry-After"), "900");
    EXPECT_EQ(attempt("127.0.0.2", "other-name", "wrong-password").status, 401) << "only that name is locked there";

    // The owner, from an address never used before, is not locked out.
    EXPECT_EQ(attempt("127.0.0.3", "clerk", "clerk-password").status, 200);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM audit_log WHERE action = 'account_locked' AND entity_no = 'clerk';"), 1);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM audit_log WHERE action = 'login_failed' AND entity_no = 'clerk';"), 6)
        << "five wrong passwords and the refused right one";
}

TEST_F(LoginLockout, ManyAddressesLockTheAccountForAllButItsOwnersAddresses) {
    test::add_user(ts_, "clerk", "operator", "clerk-password");
    ASSERT_EQ(attempt("127.0.0.10", "clerk", "clerk-password").status, 200) << "the owner's usual address";

    // Twenty failures within 15 minutes, five from each of four addresses.
    for (const char* address : {"127.0.0.20", "127.0.0.21", "127.0.0.22", "127.0.0.23"}) lock_pair(address, "clerk");
    test::expect_envelope(attempt("127.0.0.30", "clerk", "clerk-password"), 429, "ACCOUNT_LOCKED", kLocked15);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM audit_log WHERE action = 'account_locked' AND entity_no = 'clerk' AND "
                     "detail = '15 分钟内口令错误 20 次，除常用地址外锁定 15 分钟';"),
              1);

    // The owner still signs in from the usual address.
    EXPECT_EQ(attempt("127.0.0.10", "clerk", "clerk-password").status, 200);

    // A failure keeps the lock: it ends 15 minutes after the last one.
    ts_.db().write([](sqlite3* c) {
        exec_sql(c, "UPDATE login_account_lock SET locked_until = CAST(strftime('%s', 'now') AS INTEGER) + 60;");
    });
    EXPECT_EQ(attempt("127.0.0.10", "clerk", "typo-password").status, 401);
    EXPECT_GT(scalar("SELECT locked_until - CAST(strftime('%s', 'now') AS INTEGER) FROM login_account_lock;"), 800);

    // Fifteen quiet minutes later, any address may sign in again.
    ts_.db().write([](sqlite3* c) {
        exec_sql(c, "UPDATE login_account_lock SET locked_until = CAST(strftime('%s', 'now') AS INTEGER) - 1;");
        exec_sql(c, "UPDATE login_failure SET failed_at = failed_at - 900;");
    });
    EXPECT_EQ(attempt("127.0.0.31", "clerk", "clerk-password").status, 200);
}

// The same twenty failures on a name without an account give the same
// answers, field by field: the lock does not tell which names exist.
TEST_F(LoginLockout, AnUnknownNameIsLockedAlike) {
    test::add_user(ts_, "clerk", "operator", "clerk-password");
    const auto answers = [&](const std::string& name) {
        std::vector<HttpResult> out;
        for (int a = 0; a < 4; ++a) {
            const std::string address = "127.0.1." + std::to_string(a + (name == "clerk" ? 10 : 20));
            for (int i = 0; i < 5; ++i) out.push_back(attempt(address, name, "wrong-password"));
        }
        out.push_back(attempt(name == "clerk" ? "127.0.1.30" : "127.0.1.31", name, "clerk-password"));
        return out;
    };
    const std::vector<HttpResult> known = answers("clerk");
    const std::vector<HttpResult> unknown = answers("nobody");
    ASSERT_EQ(known.back().status, 429);
    for (size_t i = 0; i < known.size(); ++i) {
        SCOPED_TRACE("attempt " + std::to_string(i + 1));
        EXPECT_EQ(unknown[i].status, known[i].status);
        EXPECT_EQ(unknown[i].body, known[i].body);
        EXPECT_EQ(unknown[i].header("Retry-After"), known[i].header("Retry-After"));
    }
}

TEST_F(LoginLockout, OneAddressMayFailThirtyTimesAcrossAllNames) {
    test::add_user(ts_, "clerk", "operator", "clerk-password");
    // Thirty failures over 14 minutes and a half, three for each of ten
    // names: the last one locks the address for 15 minutes from then.
    for (int failures = 1; failures <= 30; ++failures) {
        if (failures > 1) advance(30s);
        const HttpResult r = attempt("127.0.0.40", "name-" + std::to_string(failures % 10), "wrong-password");
        EXPECT_EQ(r.status, failures < 30 ? 401 : 429) << "failure " << failures << ": " << r.body;
    }
    struct Step {
        std::chrono::seconds later;
        const char* address;
        int status;
        const char* message;  // of a refusal
        const char* retry_after;
    };
    const Step steps[] = {
        // Any name from there is refused now, even with the right password...
        {0s, "127.0.0.40", 429, kLocked15, "900"},
        // ...while other addresses are not.
        {0s, "127.0.0.41", 200, "", ""},
        {14min, "127.0.0.40", 429, "账号已锁定，请 1 分钟后再试", "60"},
        {59s, "127.0.0.40", 429, "账号已锁定，请 1 分钟后再试", "60"},
        {1s, "127.0.0.40", 200, "", ""},
    };
    for (const Step& step : steps) {
        advance(step.later);
        SCOPED_TRACE(std::string(step.address) + " after " + std::to_string(step.later.count()) + " s");
        const HttpResult r = attempt(step.address, "clerk", "clerk-password");
        if (step.status == 200) {
            EXPECT_EQ(r.status, 200) << r.body;
            continue;
        }
        test::expect_envelope(r, step.status, "ACCOUNT_LOCKED", step.message);
        EXPECT_EQ(r.header("Retry-After"), step.retry_after);
    }
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM audit_log WHERE action = 'login_failed';"), 33)
        << "thirty wrong passwords and three refused right ones";
}

TEST_F(LoginLockout, AnAdministratorsResetLiftsEveryLock) {
    const int64_t id = test::add_user(ts_, "clerk", "operator", "clerk-password");
    lock_pair("127.0.0.2", "clerk");
    ts_.db().write([](sqlite3* c) {
        exec_sql(c, "INSERT INTO login_account_lock (name, locked_until) VALUES ('clerk', "
                    "CAST(strftime('%s', 'now') AS INTEGER) + 900);");
    });
    test::expect_envelope(attempt("127.0.0.3", "clerk", "clerk-password"), 429, "ACCOUNT_LOCKED", kLocked15);

    ApiClient admin = test::admin_client(ts_);
    const HttpResult reset = admin.put("/api/users/" + std::to_string(id),
                                       {{"username", "clerk"}, {"role", "operator"}, {"password", "new-clerk-pass"}});
    ASSERT_EQ(reset.status, 200) << reset.body;
    EXPECT_EQ(attempt("127.0.0.2", "clerk", "new-clerk-pass").status, 200);
    EXPECT_EQ(attempt("127.0.0.3", "clerk", "new-clerk-pass").status, 200);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM login_account_lock;") + scalar("SELECT COUNT(*) FROM login_failure;"), 0);
}

} // namespace
} // namespace mirvel
