// The real server over a fresh database, with clients signed in through the
// login route the way the front end signs in.
#pragma once
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/db.h"
#include "http/roles.h"
#include "support/db_query.h"
#include "support/test_server.h"

namespace mirvel::test {

class ApiTest : public ::testing::Test {
protected:
    void SetUp() override { server_ = std::make_unique<TestServer>(); }
    void TearDown() override { server_.reset(); }

    TestServer& server() { return *server_; }
    Db& db() { return server_->db(); }

    // A client signed in as a new user of `role`. A role that does not exist
    // yet is made with exactly `grants`.
    ApiClient sign_in(const std::string& role, const std::vector<std::string>& grants = {}) {
        if (!grants.empty()) {
            db().write([&](sqlite3* conn) {
                Stmt r(conn, "INSERT INTO app_role (code, name, created_at, updated_at) VALUES (?, ?, 'now', 'now');");
                r.bind(1, role).bind(2, role).run();
                for (const std::string& grant : grants) {
                    Stmt g(conn,
                           "INSERT INTO app_role_permission (role_id, permission) SELECT id, ? FROM app_role WHERE code = ?;");
                    g.bind(1, grant).bind(2, role).run();
                }
            });
            load_role_permissions(db());
        }
        const std::string username = "u_" + role + std::to_string(++users_);
        const std::string password = "Passw0rd-" + role;
        add_user(*server_, username, role, password);
        return signed_in_client(*server_, username, password);
    }

    ApiClient& admin() {
        if (!admin_) admin_ = std::make_unique<ApiClient>(sign_in("admin"));
        return *admin_;
    }

    int64_t scalar(const std::string& sql) { return query_i64(db(), sql); }

private:
    std::unique_ptr<TestServer> server_;
    std::unique_ptr<ApiClient> admin_;
    int users_ = 0;
};

} // namespace mirvel::test
