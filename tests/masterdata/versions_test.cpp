// Every record a page edits carries the version it was read at: a save made
// on a stale copy is refused and writes nothing, a save without a version is
// not checked, and each change raises the version by one. One table of the
// record kinds (the seven master-data families, item categories, users).
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>

#include "api_fixture.h"

namespace mirvel::test {
namespace {

using nlohmann::json;

struct Kind {
    const char* name;
    const char* path;       // POST here, PUT and GET list under it
    const char* list_path;  // GET: the list that carries the record
    const char* table;      // table and audit entity
    const char* entity;
    json create;            // a valid body
    const char* edited;     // the text member an edit changes
};

const Kind kKinds[] = {
    {"item", "/api/items", "/api/items", "item", "item", {{"code", "I-1"}, {"name", "螺丝"}}, "name"},
    {"warehouse", "/api/warehouses", "/api/warehouses", "warehouse", "warehouse", {{"code", "W-1"}, {"name", "二号仓"}},
     "name"},
    {"supplier", "/api/suppliers", "/api/suppliers", "supplier", "supplier", {{"code", "S-1"}, {"name", "供应商一"}},
     "name"},
    {"customer", "/api/customers", "/api/customers", "customer", "customer",
     {{"code", "C-1"}, {"name", "客户一"}, {"credit_limit_cents", 500}}, "name"},
    {"unit", "/api/units", "/api/units", "unit", "unit", {{"code", "U-1"}, {"name", "托"}}, "name"},
    {"employee", "/api/employees", "/api/employees", "employee", "employee", {{"code", "E-1"}, {"name", "张三"}},
     "name"},
    {"fund account", "/api/fund-accounts", "/api/fund-accounts", "fund_account", "fund_account",
     {{"code", "B-1"}, {"name", "工行"}, {"kind", "BANK"}}, "name"},
    {"item category", "/api/item-categories", "/api/item-categories", "item_category", "item_category",
     {{"name", "水果"}}, "name"},
    {"user", "/api/users", "/api/users", "app_user", "user",
     {{"username", "clerk"}, {"display_name", "店员"}, {"role", "operator"}, {"password", "clerk-password"}},
     "display_name"},
};

class RecordVersionsTest : public ApiTest {
protected:
    // The record as its list answers it; null when it is not listed.
    json listed(const Kind& k, int64_t id) {
        const HttpResult list = admin().get(k.list_path);
        EXPECT_EQ(list.status, 200) << list.body;
        for (const json& row : list.json()) {
            if (row.value("id", int64_t{0}) == id) return row;
        }
        return nullptr;
    }

    // Every column of the stored row, and the audit rows of the record.
    std::string stored(const Kind& k, int64_t id) {
        std::string out;
        db().read([&](sqlite3* conn) {
            Stmt s(conn, std::string("SELECT * FROM ") + k.table + " WHERE id = ?;");
            s.bind(1, id);
            if (s.step()) {
                for (int c = 0; c < sqlite3_column_count(s.handle()); ++c) out += s.text(c) + "|";
            }
        });
        return out + " audit " +
               std::to_string(scalar(std::string("SELECT COUNT(*) FROM audit_log WHERE entity = '") + k.entity +
                                     "' AND entity_id = " + std::to_string(id) + ";"));
    }

    // What a page sends to save the record: the create body without the
    // password, one text changed.
    static json edit(const Kind& k, const std::string& text) {
        json body = k.create;
        body.erase("password");
        body[k.edited] = text;
        return body;
    }
};

// Two people open the same record; the first saves, the second saves the
// copy read before: refused, and nothing of it is written.
TEST_F(RecordVersionsTest, AStaleEditIsRefusedAndWritesNothing) {
    ApiClient& api = admin();
    for (const Kind& k : kKinds) {
        SCOPED_TRACE(k.name);
        const HttpResult created = api.post(k.path, k.create);
        ASSERT_EQ(created.status, 200) << created.body;
        EXPECT_EQ(created.json()["version"], 0);
        const int64_t id = created.json()["id"].get<int64_t>();
        const std::string item_path = std::string(k.path) + "/" + std::to_string(id);
        const json read = listed(k, id);
        ASSERT_TRUE(read.is_object());
        ASSERT_EQ(read["version"], 0);

        json first = edit(k, "第一人");
        first["version"] = read["version"];
        const HttpResult saved = api.put(item_path, first);
        ASSERT_EQ(saved.status, 200) << saved.body;
        EXPECT_EQ(saved.json()["version"], 1);
        EXPECT_EQ(listed(k, id)["version"], 1);

        const std::string before = stored(k, id);
        for (const json& version : {json(0), json(2), json(-1)}) {
            json second = edit(k, "第二人");
            second["version"] = version;
            const HttpResult refused = api.put(item_path, second);
            EXPECT_EQ(refused.status, 409) << refused.body;
            EXPECT_EQ(refused.json(),
                      (json{{"code", "VERSION_CONFLICT"}, {"message", "该记录已被他人修改，请刷新后再改"}}));
        }
        EXPECT_EQ(stored(k, id), before);
        EXPECT_EQ(listed(k, id)[k.edited], "第一人");

        // Read again, the second person's save goes through.
        json retried = edit(k, "第二人");
        retried["version"] = 1;
        const HttpResult again = api.put(item_path, retried);
        ASSERT_EQ(again.status, 200) << again.body;
        EXPECT_EQ(again.json()["version"], 2);
        EXPECT_EQ(again.json()[k.edited], "第二人");
    }
}

// A client that sends no version (or null) is not checked, as before
// versions existed; every save still raises the version by one.
TEST_F(RecordVersionsTest, AnEditWithoutVersionIsNotChecked) {
    ApiClient& api = admin();
    for (const Kind& k : kKinds) {
        SCOPED_TRACE(k.name);
        const HttpResult created = api.post(k.path, k.create);
        ASSERT_EQ(created.status, 200) << created.body;
        const int64_t id = created.json()["id"].get<int64_t>();
        const std::string item_path = std::string(k.path) + "/" + std::to_string(id);
        ASSERT_EQ(api.put(item_path, edit(k, "甲")).status, 200);
        ASSERT_EQ(scalar(std::string("SELECT version FROM ") + k.table + " WHERE id = " + std::to_string(id)), 1);

        json with_null = edit(k, "乙");
        with_null["version"] = nullptr;
        const HttpResult answer = api.put(item_path, with_null);
        ASSERT_EQ(answer.status, 200) << answer.body;
        EXPECT_EQ(answer.json()["version"], 2);
        EXPECT_EQ(listed(k, id)[k.edited], "乙");

        json wrong_type = edit(k, "丙");
        wrong_type["version"] = "2";
        EXPECT_EQ(api.put(item_path, wrong_type).status, 400);
        EXPECT_EQ(listed(k, id)["version"], 2);
    }
}

// The statements beside the record's own save raise it too, and only when
// they change the row: an item's barcodes when the primary one changes, a
// customer's credit limit kept on its partner in the same save.
TEST_F(RecordVersionsTest, EveryChangeOfTheRowRaisesItByOne) {
    ApiClient& api = admin();
    const HttpResult item = api.post("/api/items", {{"code", "I-9"}, {"name", "钉"}});
    ASSERT_EQ(item.status, 200) << item.body;
    const std::string item_id = std::to_string(item.json()["id"].get<int64_t>());
    const auto item_version = [&] { return scalar("SELECT version FROM item WHERE id = " + item_id); };
    ASSERT_EQ(api.put("/api/items/" + item_id + "/barcodes", {{"barcodes", {"6901", "6902"}}}).status, 200);
    EXPECT_EQ(item_version(), 1);
    ASSERT_EQ(api.put("/api/items/" + item_id + "/barcodes", {{"barcodes", {"6901", "6903"}}}).status, 200);
    EXPECT_EQ(item_version(), 1) << "the primary barcode stayed";
    ASSERT_EQ(api.del("/api/items/" + item_id).status, 200);
    EXPECT_EQ(item_version(), 2);

    const HttpResult customer = api.post("/api/customers", {{"code", "C-9"}, {"name", "客户九"}});
    ASSERT_EQ(customer.status, 200) << customer.body;
    const std::string path = "/api/customers/" + std::to_string(customer.json()["id"].get<int64_t>());
    const HttpResult raised =
        api.put(path, {{"code", "C-9"}, {"name", "客户九"}, {"credit_limit_cents", 80000}, {"version", 0}});
    ASSERT_EQ(raised.status, 200) << raised.body;
    EXPECT_EQ(raised.json()["version"], 1);
    EXPECT_EQ(raised.json()["credit_limit_cents"], 80000);
}

} // namespace
} // namespace mirvel::test
