// The real server with a little master data and documents made through the
// document API, and helpers for the print API.
#pragma once
#include <gtest/gtest.h>

#include <string>

#include "documents/doc_api_fixture.h"
#include "http/roles.h"

namespace mirvel::test {

// Gives the print tests a running server, one extra item and short calls for building and fetching
// prints. SetUp runs the base class first, because the item is inserted into the database that the
// base prepares. A test then makes documents with the inherited helpers, turns an id into a query
// with doc_query, and reads the model through render_ok, or the raw answer through render.
// Templates go through the API, while the company name and roles are written with SQL.
class PrintApi : public DocApi {
protected:
    void SetUp() override {
        DocApi::SetUp();
        // The rate 1300 is in hundredths of a percent and prints as 13%, so a line of 20.00
        // carries 2.60 of tax.
        tea = add_item("T001", "茶叶", 1, 1300, "500g");
    }

    HttpResult render(const std::string& query) { return admin().get("/api/print/render?" + query); }
    json render_ok(const std::string& query) {
        const HttpResult r = render(query);
        EXPECT_EQ(r.status, 200) << query << ": " << r.body;
        // A failed request yields an empty object, so a caller can test empty() and skip its
        // member checks.
        return r.status == 200 ? r.json() : json::object();
    }
    static std::string doc_query(const std::string& kind, int64_t id) {
        return "target_type=DOC&target_key=" + kind + "&doc_id=" + std::to_string(id);
    }

    json template_body(const std::string& code, const std::string& kind = "DOC", const std::string& key = "SAL_OUT") {
        return {{"code", code},
                {"name", "模板 " + code},
                {"target_type", kind},
                {"target_key", key},
                {"columns", json::array({{{"column_key", "item_name"}, {"width_mm", 60}},
                                         {{"column_key", "qty"}},
                                         {{"column_key", "amount_cents"}, {"bold", true}}})}};
    }
    json create_template(const json& body) {
        const HttpResult r = admin().post("/api/print-templates", body);
        EXPECT_EQ(r.status, 200) << r.body;
        return r.json();
    }

    void set_company(const std::string& name) {
        exec("INSERT OR REPLACE INTO app_setting (key, value, updated_at) VALUES ('company_name', '" + name + "', '');");
    }

    // A role holding exactly these permissions, and a client signed in with it.
    ApiClient client_with(const std::string& role, std::initializer_list<const char*> permissions) {
        // The counter rises before use, so the ids start at 101 and differ for each role made in
        // one test.
        const int64_t role_id = 100 + ++roles_;
        exec("INSERT INTO app_role (id, code, name, is_builtin, created_at, updated_at) VALUES (" +
             std::to_string(role_id) + ", '" + role + "', '" + role + "', 0, '', '');");
        for (const char* p : permissions) {
            exec("INSERT INTO app_role_permission (role_id, permission) VALUES (" + std::to_string(role_id) + ", '" +
                 p + "');");
        }
        // The permission rows were inserted behind the server's back, so they are loaded here
        // before the new user signs in.
        load_role_permissions(db());
        add_user(server(), role + "-user", role, "password-" + role);
        return signed_in_client(server(), role + "-user", "password-" + role);
    }

    int64_t tea = 0;

private:
    int roles_ = 0;
};

} // namespace mirvel::test
