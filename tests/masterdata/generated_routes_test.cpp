// The generated master-data route modules, through the real server: one
// table of families for the main path and one for the refusals.
#include <gtest/gtest.h>

#include <string>

#include "api_fixture.h"

namespace mirvel::test {
namespace {

using nlohmann::json;

// Runs the master-data routes over HTTP against a real server and checks both the answers and the
// rows behind them. A table of families feeds two loops, one that takes a record through create,
// list, update and delete, and one that sends each family the same set of refused requests. The
// remaining tests cover what a table cannot: number limits, a unit in use, the shape of answers,
// the credit limit kept on the partner, and permissions. Bodies are built as json where they are
// valid and sent as raw text where the exact spelling matters.
struct Family {
    const char* name;
    // Base path of the collection; the tests append "/" and an id for a single record.
    const char* path;
    // Put into SQL text as the table name and compared with audit_log.entity, so both must match
    // for a family added here.
    const char* entity;     // table and audit entity
    json create;            // a valid body
    // Checked after the create and again after an update that sends only code and name, so a
    // member may stand here only if its default is the same in both cases.
    json defaults;          // members the create body leaves out, as answered
    const char* code_rule;  // message for an empty code
};

// The employee's user_id is 2^62 + 1, which a double cannot hold exactly; had the number passed
// through floating point on its way, the comparison would fail. The opening balance of the fund
// account is negative on purpose, as that amount may be below zero, unlike a credit limit.
const Family kFamilies[] = {
    {"items", "/api/items", "item",
     {{"code", "I-1"}, {"name", "螺丝"}, {"spec", "M3"}, {"barcode", "6901"}, {"unit_id", 2}, {"tax_rate_bp", 1300}},
     {{"category_id", 0}, {"status", true}},
     "编码不能为空"},
    {"warehouses", "/api/warehouses", "warehouse", {{"code", "W-1"}, {"name", "二号仓"}},
     {{"is_default", false}, {"status", true}}, "编码不能为空"},
    {"suppliers", "/api/suppliers", "supplier", {{"code", "S-1"}, {"name", "供应商一"}, {"phone", "123"}},
     {{"contact", ""}, {"tax_no", ""}, {"address", ""}, {"status", true}}, "编码不能为空"},
    {"customers", "/api/customers", "customer",
     {{"code", "C-1"}, {"name", "客户一"}, {"credit_limit_cents", 50000}, {"address", "某路"}},
     {{"contact", ""}, {"phone", ""}, {"tax_no", ""}, {"status", true}}, "编码不能为空"},
    {"units", "/api/units", "unit", {{"code", "U-1"}, {"name", "托"}, {"qty_decimals", 2}}, {{"status", true}},
     "编码不能为空"},
    {"employees", "/api/employees", "employee",
     {{"code", "E-1"}, {"name", "张三"}, {"department", "销售"}, {"user_id", 4611686018427387905LL}},
     {{"phone", ""}, {"position", ""}, {"status", true}}, "工号不能为空"},
    {"fund accounts", "/api/fund-accounts", "fund_account",
     {{"code", "B-1"}, {"name", "工行"}, {"kind", "BANK"}, {"opening_cents", -500}, {"sort_order", 3}},
     {{"account_no", ""}, {"bank_name", ""}, {"status", true}}, "编码不能为空"},
};

// Every member of `expected` appears in `actual` with the same value.
void expect_members(const json& actual, const json& expected, const std::string& context) {
    // Only the expected members are looked at, so extra ones in the answer, such as id and
    // version, do no harm.
    for (const auto& [key, value] : expected.items()) {
        // Must come before the lookup, because operator[] on a const json requires the key to
        // exist. A failed ASSERT leaves this helper only; the calling test goes on.
        ASSERT_TRUE(actual.contains(key)) << context << ": no member " << key << " in " << actual.dump();
        EXPECT_EQ(actual[key], value) << context << ": member " << key;
    }
}

// Used both ways: to find a record after its create and to see that it has gone after its delete.
bool listed(ApiClient& client, const std::string& path, int64_t id) {
    const HttpResult list = client.get(path);
    EXPECT_EQ(list.status, 200) << path;
    for (const json& row : list.json()) {
        if (row["id"] == id) return true;
    }
    return false;
}

// The base fixture starts a new server with a fresh database for each test, so the absolute row
// counts asserted below do not depend on what other tests wrote.
class GeneratedRoutesTest : public ApiTest {};

TEST_F(GeneratedRoutesTest, CreateListUpdateDeleteEveryFamily) {
    // Signed in on the first call and kept by the fixture, so the reference stays good for the
    // whole test.
    ApiClient& api = admin();
    for (const Family& f : kFamilies) {
        SCOPED_TRACE(f.name);
        json body = f.create;
        body["id"] = 77;  // never read
        const HttpResult created = api.post(f.path, body);
        // Fatal, because the id read from this answer is used by the steps that follow.
        ASSERT_EQ(created.status, 200) << created.body;
        EXPECT_EQ(created.header("Content-Type"), "application/json; charset=utf-8");
        const json row = created.json();
        const int64_t id = row["id"].get<int64_t>();
        // An id above 77 shows that the server chose its own and did not take the one in the body.
        EXPECT_GT(id, 77);
        expect_members(row, f.create, "create");
        expect_members(row, f.defaults, "create defaults");
        EXPECT_TRUE(listed(api, f.path, id));

        // An update replaces every field: left-out members take their defaults.
        const HttpResult updated =
            api.put(std::string(f.path) + "/" + std::to_string(id), {{"code", f.create["code"]}, {"name", "改"}});
        ASSERT_EQ(updated.status, 200) << updated.body;
        EXPECT_EQ(updated.json()["id"], id);
        EXPECT_EQ(updated.json()["name"], "改");
        // Compares only what the create left out too. For a customer that is contact, phone,
        // tax_no and status; the reset of the credit limit is checked in a test of its own.
        expect_members(updated.json(), f.defaults, "update defaults");

        const HttpResult removed = api.del(std::string(f.path) + "/" + std::to_string(id));
        EXPECT_EQ(removed.status, 200);
        EXPECT_EQ(removed.json(), json({{"ok", true}}));
        EXPECT_FALSE(listed(api, f.path, id));
        // A repeated delete is not answered with ok: the record counts as missing once it is
        // deleted.
        const HttpResult again = api.del(std::string(f.path) + "/" + std::to_string(id));
        EXPECT_EQ(again.status, 404);
        EXPECT_EQ(again.json(), json({{"code", "NOT_FOUND"}, {"message", "记录不存在或已删除"}}));

        // One entry each for create, update and delete. The second delete was refused and must not
        // add a fourth.
        EXPECT_EQ(scalar("SELECT COUNT(*) FROM audit_log WHERE entity = '" + std::string(f.entity) +
                         "' AND entity_id = " + std::to_string(id) + ";"),
                  3);
    }
}

TEST_F(GeneratedRoutesTest, RefusalsOfEveryFamily) {
    ApiClient& api = admin();
    for (const Family& f : kFamilies) {
        SCOPED_TRACE(f.name);
        const std::string base = f.path;
        // This record stays live for the whole round; it is the one that the duplicate code runs
        // into and the one the PUT with a string body addresses.
        const HttpResult first = api.post(base, f.create);
        ASSERT_EQ(first.status, 200) << first.body;
        const std::string id = std::to_string(first.json()["id"].get<int64_t>());
        // Counts every row of the table, including seeded ones and the record just made, so the
        // check at the end needs no fixed number per family.
        const int64_t rows_before = scalar("SELECT COUNT(*) FROM " + std::string(f.entity) + ";");

        // Each bad body is a valid one with a single thing wrong. Where the fault is not the code
        // itself, the code is changed as well, so that the duplicate check cannot be what refuses
        // it.
        json empty_code = f.create;
        empty_code["code"] = "";
        json status_number = f.create;
        status_number["code"] = "other";
        status_number["status"] = 1;
        json name_null = f.create;
        name_null["code"] = "other";
        name_null["name"] = nullptr;
        json deleted_code = f.create;
        deleted_code["code"] = "to-delete";
        // The live item already holds this barcode, so repeating it would be refused for the
        // barcode before the record could be made.
        if (deleted_code.contains("barcode")) deleted_code["barcode"] = "";
        // A name of its own keeps the first account's name out of play; the name is changed once
        // more after the delete, so that the later refusal can only be about the code.
        if (std::string(f.entity) == "fund_account") deleted_code["name"] = "另一账户";
        const HttpResult doomed = api.post(base, deleted_code);
        ASSERT_EQ(doomed.status, 200) << doomed.body;
        // The delete only flags the row. Its code therefore stays taken, which the refusal for the
        // code of a deleted record relies on.
        ASSERT_EQ(api.del(base + "/" + std::to_string(doomed.json()["id"].get<int64_t>())).status, 200);
        if (std::string(f.entity) == "fund_account") deleted_code["name"] = "第三账户";
        // The deleted record still has its row, hence one more than before.
        const int64_t rows_with_deleted = rows_before + 1;

        struct Refusal {
            const char* what;
            const char* method;
            // Two paths carry ids outside the signed 64-bit range. 9223372036854775808 is 2^63,
            // one above the largest value, and still has to give 400 and not the 404 of an id that
            // is merely unknown.
            std::string path;
            // Plain text and not json, so that a cut-off body can be sent. An empty body is
            // answered like an object without members: the message is the one about the missing
            // code.
            std::string body;
            int status;
            const char* code;
            std::string message;  // empty: not compared
        } refusals[] = {
            {"empty code", "POST", base, empty_code.dump(), 400, "INVALID_INPUT", f.code_rule},
            {"empty body", "POST", base, "", 400, "INVALID_INPUT", f.code_rule},
            {"duplicate code", "POST", base, f.create.dump(), 409, "DUPLICATE_CODE",
             std::string(std::string(f.entity) == "employee" ? "工号" : "编码") + "已存在: " +
                 f.create["code"].get<std::string>()},
            {"code of a deleted record", "POST", base, deleted_code.dump(), 409, "DUPLICATE_CODE", ""},
            {"status as a number", "POST", base, status_number.dump(), 400, "BAD_REQUEST", ""},
            {"name null", "POST", base, name_null.dump(), 400, "BAD_REQUEST", ""},
            {"array body", "POST", base, "[]", 400, "BAD_REQUEST", "请求体应为 JSON 对象"},
            {"string body", "PUT", base + "/" + id, "\"x\"", 400, "BAD_REQUEST", "请求体应为 JSON 对象"},
            {"not JSON", "POST", base, "{\"code\":", 400, "BAD_REQUEST", "请求体不是合法 JSON"},
            {"id beyond 64 bits", "PUT", base + "/99999999999999999999", f.create.dump(), 400, "BAD_REQUEST",
             "编号无效: 99999999999999999999"},
            {"delete id beyond 64 bits", "DELETE", base + "/9223372036854775808", "", 400, "BAD_REQUEST", ""},
            {"update of a missing id", "PUT", base + "/123", json{{"code", "zz"}, {"name", "n"}}.dump(), 404,
             "NOT_FOUND", "记录不存在或已删除"},
        };
        for (const Refusal& r : refusals) {
            // A request without a body goes out without a content type as well.
            const HttpResult answer = api.send(r.method, r.path, r.body, r.body.empty() ? "" : "application/json");
            EXPECT_EQ(answer.status, r.status) << r.what << ": " << answer.body;
            const json envelope = answer.json();
            // value() falls back to "" when the member is absent, so a missing code shows up as a
            // failed comparison and not as an exception.
            EXPECT_EQ(envelope.value("code", ""), r.code) << r.what;
            if (!r.message.empty()) {
                EXPECT_EQ(envelope.value("message", ""), r.message) << r.what;
            }
        }
        // Of everything sent since the first count, only the deleted record added a row; none of
        // the refusals did.
        EXPECT_EQ(scalar("SELECT COUNT(*) FROM " + std::string(f.entity) + ";"), rows_with_deleted);
    }
}

// Integers are taken whole or not at all: a fraction is never cut, a number
// beyond 64 bits never wraps, and a credit limit is never negative.
TEST_F(GeneratedRoutesTest, NumbersThatDoNotFitAreRefusedNotWrapped) {
    ApiClient& api = admin();
    const struct {
        // Written as raw text so that the server sees each number exactly as spelled, with no
        // conversion in the test beforehand.
        const char* body;
        int status;
        // Compared only when the status is 200; the refused cases carry 0 as a filler.
        int64_t stored;
        // Tells two stages apart. BAD_REQUEST means that the value is no 64-bit integer at all,
        // such as 1999.9, "100" or 2^63. INVALID_INPUT means a proper integer outside the
        // permitted range: 9223372036854775807 is 2^63 - 1 and fits, yet lies above the limit of
        // 100000000000000, and -1 lies below zero. 18446744073709551615 is 2^64 - 1, which would
        // turn into -1 if it wrapped.
        const char* code;
        const char* message;  // "" not compared
    } cases[] = {
        {R"({"code":"N1","name":"n","credit_limit_cents":1999.9})", 400, 0, "BAD_REQUEST",
         "字段 credit_limit_cents 应为整数"},
        {R"({"code":"N2","name":"n","credit_limit_cents":-1999.9})", 400, 0, "BAD_REQUEST",
         "字段 credit_limit_cents 应为整数"},
        {R"({"code":"N3","name":"n","credit_limit_cents":100000000000000})", 200, 100000000000000, "", ""},
        {R"({"code":"N3b","name":"n","credit_limit_cents":100000000000001})", 400, 0, "INVALID_INPUT",
         "金额超出允许范围"},
        {R"({"code":"N3c","name":"n","credit_limit_cents":9223372036854775807})", 400, 0, "INVALID_INPUT",
         "金额超出允许范围"},
        {R"({"code":"N4","name":"n","credit_limit_cents":9223372036854775808})", 400, 0, "BAD_REQUEST", ""},
        {R"({"code":"N5","name":"n","credit_limit_cents":18446744073709551615})", 400, 0, "BAD_REQUEST", ""},
        {R"({"code":"N6","name":"n","credit_limit_cents":1e30})", 400, 0, "BAD_REQUEST", ""},
        {R"({"code":"N7","name":"n","credit_limit_cents":"100"})", 400, 0, "BAD_REQUEST", ""},
        {R"({"code":"N8","name":"n","credit_limit_cents":true})", 400, 0, "BAD_REQUEST", ""},
        {R"({"code":"N9","name":"n","credit_limit_cents":-1})", 400, 0, "INVALID_INPUT", "信用额度不能为负"},
        {R"({"code":"N10","name":"n","credit_limit_cents":0})", 200, 0, "", ""},
        {R"({"code":"N11","name":"n","credit_limit_cents":150000.0})", 200, 150000, "", ""},
    };
    for (const auto& c : cases) {
        const HttpResult answer = api.send("POST", "/api/customers", c.body, "application/json");
        EXPECT_EQ(answer.status, c.status) << c.body << " -> " << answer.body;
        if (c.status == 200) {
            // The case 150000.0 comes back as 150000: a fraction part of zero is accepted.
            EXPECT_EQ(answer.json()["credit_limit_cents"].get<int64_t>(), c.stored) << c.body;
        } else {
            EXPECT_EQ(answer.json()["code"], c.code) << c.body;
            if (*c.message) {
                EXPECT_EQ(answer.json()["message"], c.message) << c.body;
            }
        }
    }
    // The accepted cases are N3, N10 and N11; every other body left no customer behind.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM customer;"), 3);
}

// Every integer member of every family refuses a fraction with 400 naming
// the member, on create and on update; nothing is written.
TEST_F(GeneratedRoutesTest, FractionsAreRefusedNamingTheMember) {
    ApiClient& api = admin();
    // An existing unit is needed for the update case. It is made before the snapshot below, so it
    // belongs to the state that must not change.
    const HttpResult unit = api.post("/api/units", {{"code", "TUO"}, {"name", "托"}});
    ASSERT_EQ(unit.status, 200) << unit.body;
    const std::string unit_path = "/api/units/" + std::to_string(unit.json()["id"].get<int64_t>());
    // The last two cases go to the item category routes, which are not in kFamilies but answer a
    // fraction in the same way.
    const struct {
        const char* method;
        std::string path;
        const char* body;
        const char* member;
    } cases[] = {
        {"POST", "/api/items", R"({"code":"F1","name":"n","unit_id":1.5})", "unit_id"},
        {"POST", "/api/items", R"({"code":"F1","name":"n","category_id":0.5})", "category_id"},
        {"POST", "/api/items", R"({"code":"F1","name":"n","tax_rate_bp":1300.5})", "tax_rate_bp"},
        {"POST", "/api/customers", R"({"code":"F1","name":"n","credit_limit_cents":1234.9})", "credit_limit_cents"},
        {"POST", "/api/units", R"({"code":"F1","name":"n","qty_decimals":1.5})", "qty_decimals"},
        {"PUT", unit_path, R"({"code":"TUO","name":"托","qty_decimals":2.5})", "qty_decimals"},
        {"POST", "/api/employees", R"({"code":"F1","name":"n","user_id":1.5})", "user_id"},
        {"POST", "/api/fund-accounts", R"({"code":"F1","name":"n","sort_order":2.5})", "sort_order"},
        {"POST", "/api/fund-accounts", R"({"code":"F1","name":"n","opening_cents":100.01})", "opening_cents"},
        {"POST", "/api/item-categories", R"({"name":"n","sort_order":0.5})", "sort_order"},
        {"POST", "/api/item-categories", R"({"name":"n","parent_id":1.5})", "parent_id"},
    };
    // A snapshot of the tables in one string, with counts separated by "/". For units it joins the
    // qty_decimals values instead, because a wrongly accepted update would leave the count as it
    // was and change only the value.
    const std::string tables =
        "SELECT (SELECT COUNT(*) FROM item) || '/' || (SELECT COUNT(*) FROM customer) || '/' || "
        "(SELECT group_concat(qty_decimals) FROM unit) || '/' || (SELECT COUNT(*) FROM employee) || '/' || "
        "(SELECT COUNT(*) FROM fund_account) || '/' || (SELECT COUNT(*) FROM item_category);";
    const std::string before = query_text(db(), tables);
    for (const auto& c : cases) {
        const HttpResult answer = api.send(c.method, c.path, c.body, "application/json");
        EXPECT_EQ(answer.status, 400) << c.body << " -> " << answer.body;
        EXPECT_EQ(answer.json().value("code", ""), "BAD_REQUEST") << c.body;
        // The message has to name the offending member, so a refusal for some other reason does
        // not pass.
        EXPECT_EQ(answer.json().value("message", ""), std::string("字段 ") + c.member + " 应为整数") << c.body;
    }
    EXPECT_EQ(query_text(db(), tables), before);
    // A whole number written with a fraction part is a whole number.
    const HttpResult whole = api.put(unit_path, {{"code", "TUO"}, {"name", "托"}, {"qty_decimals", 3.0}});
    ASSERT_EQ(whole.status, 200) << whole.body;
    // The update with 2.5 was refused above, while 3.0 on the same path is stored as 3.
    EXPECT_EQ(whole.json()["qty_decimals"], 3);
}

// A unit that a live item uses stays; once its items are deleted it goes.
TEST_F(GeneratedRoutesTest, UnitUsedByAnItemIsNotDeleted) {
    ApiClient& api = admin();
    const HttpResult unit = api.post("/api/units", {{"code", "U-BOX"}, {"name", "大箱"}});
    ASSERT_EQ(unit.status, 200) << unit.body;
    const int64_t unit_id = unit.json()["id"].get<int64_t>();
    // The item refers to the unit by id, and that reference is what blocks the delete.
    const HttpResult item = api.post("/api/items", {{"code", "U-ITEM"}, {"name", "纸箱"}, {"unit_id", unit_id}});
    ASSERT_EQ(item.status, 200) << item.body;
    const std::string unit_path = "/api/units/" + std::to_string(unit_id);

    expect_envelope(api.del(unit_path), 400, "UNIT_IN_USE", "计量单位已被商品使用，只能停用");
    // The refusal must leave both the row and the audit log untouched; nothing has been deleted in
    // this test so far, so the expected count of delete entries is 0.
    EXPECT_EQ(scalar("SELECT is_deleted FROM unit WHERE id = " + std::to_string(unit_id) + ";"), 0);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM audit_log WHERE entity = 'unit' AND action = 'delete';"), 0);
    // Disabling it is the way out while items use it.
    EXPECT_EQ(api.put(unit_path, {{"code", "U-BOX"}, {"name", "大箱"}, {"status", false}}).status, 200);

    // Deleting the item is enough to release the unit, although the item's row still exists with
    // its unit_id.
    ASSERT_EQ(api.del("/api/items/" + std::to_string(item.json()["id"].get<int64_t>())).status, 200);
    EXPECT_EQ(api.del(unit_path).status, 200);
    EXPECT_EQ(scalar("SELECT is_deleted FROM unit WHERE id = " + std::to_string(unit_id) + ";"), 1);
}

TEST_F(GeneratedRoutesTest, LeadingZerosQueryStringsAndMemberOrder) {
    ApiClient& api = admin();
    const HttpResult unit = api.get("/api/units?foo=bar&status=0");
    ASSERT_EQ(unit.status, 200);
    // If status=0 were taken as a filter, the list would be shorter than the full set of seven.
    EXPECT_EQ(unit.json().size(), 7u);  // the seeded units, the query ignored
    // The id in the path is read as a number, so 0001 addresses the unit with id 1.
    EXPECT_EQ(api.put("/api/units/0001", {{"code", "JIAN"}, {"name", "件"}, {"qty_decimals", 1}}).status, 200);
    EXPECT_EQ(scalar("SELECT qty_decimals FROM unit WHERE id = 1;"), 1);

    const HttpResult customer = api.post("/api/customers", {{"code", "K"}, {"name", "客"}});
    ASSERT_EQ(customer.status, 200);
    // Looks at the raw text, ten characters long up to the closing quote of the first name.
    // nlohmann::json keeps object members sorted by key, so once the answer is parsed its original
    // order can no longer be seen.
    EXPECT_EQ(customer.body.substr(0, 10), "{\"address\"");
    std::vector<std::string> keys;
    // items() only refers to the object it is called on, so that object has to outlive the loop.
    const json answer = customer.json();
    for (const auto& [key, value] : answer.items()) keys.push_back(key);
    // An exact comparison: a member added to or dropped from the customer answer fails here and
    // needs this list changed.
    EXPECT_EQ(keys, (std::vector<std::string>{"address", "code", "contact", "credit_limit_cents", "id", "name", "phone",
                                              "status", "tax_no", "version"}));
}

TEST_F(GeneratedRoutesTest, CustomerRoutesKeepTheCreditLimitOnThePartner) {
    ApiClient& api = admin();
    const int64_t a = api.post("/api/customers", {{"code", "KA"}, {"name", "甲"}, {"credit_limit_cents", 50000}})
                          .json()["id"]
                          .get<int64_t>();
    const int64_t b = api.post("/api/customers", {{"code", "KB"}, {"name", "乙"}, {"credit_limit_cents", 700}})
                          .json()["id"]
                          .get<int64_t>();
    const std::string pa = std::to_string(a), pb = std::to_string(b);
    EXPECT_EQ(scalar("SELECT credit_limit_cents FROM partner WHERE id = " + pa + ";"), 50000);
    // Merged into b's partner: the list shows the survivor's limit, and a
    // write lands there.
    db().write([&](sqlite3* c) { exec_sql(c, "UPDATE partner SET merged_into = " + pb + " WHERE id = " + pa + ";"); });
    json list = api.get("/api/customers").json();
    ASSERT_EQ(list.size(), 2u);
    // Customer a comes first in the list and shows 700 from b's partner in place of its own 50000.
    EXPECT_EQ(list[0]["credit_limit_cents"], 700);
    EXPECT_EQ(api.put("/api/customers/" + pa, {{"code", "KA"}, {"name", "甲"}, {"credit_limit_cents", 900}}).status, 200);
    // The update was sent to a, yet the value lands on b's partner, so b's entry in the list shows
    // 900 too.
    EXPECT_EQ(scalar("SELECT credit_limit_cents FROM partner WHERE id = " + pb + ";"), 900);
    EXPECT_EQ(api.get("/api/customers").json()[1]["credit_limit_cents"], 900);
    // An update without the member sets the limit to 0 on both rows.
    EXPECT_EQ(api.put("/api/customers/" + pb, {{"code", "KB"}, {"name", "乙"}}).status, 200);
    EXPECT_EQ(scalar("SELECT credit_limit_cents FROM partner WHERE id = " + pb + ";"), 0);
    EXPECT_EQ(scalar("SELECT credit_limit_cents FROM customer WHERE id = " + pb + ";"), 0);
    EXPECT_EQ(api.del("/api/customers/" + pb).status, 200);
    // The partner stays live although its customer is deleted, because a's partner is merged into
    // it and a still reads its limit there. A partner that nobody else uses is retired along with
    // its customer.
    EXPECT_EQ(scalar("SELECT is_deleted FROM partner WHERE id = " + pb + ";"), 0);
}

TEST_F(GeneratedRoutesTest, PermissionsOfTheRoutes) {
    // No grants are passed, so sign_in makes no role here and relies on one that already exists.
    ApiClient viewer = sign_in("viewer");
    EXPECT_EQ(viewer.get("/api/warehouses").status, 200);
    const HttpResult denied = viewer.post("/api/warehouses", {{"code", "W"}, {"name", "w"}});
    EXPECT_EQ(denied.status, 403);
    EXPECT_EQ(denied.json()["message"], "没有权限执行该操作: warehouse.write");
    // The one warehouse is the seeded one; the refused request added none.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM warehouse;"), 1);

    // Passing grants makes sign_in create the role and reload the permissions before the client
    // signs in. The role holds exactly what is listed, so finance.read opens the fund accounts and
    // nothing about customers.
    ApiClient finance = sign_in("finance_reader", {"finance.read"});
    EXPECT_EQ(finance.get("/api/fund-accounts").status, 200);
    EXPECT_EQ(finance.get("/api/customers").status, 403);

    // Holds read and write for six of the seven families and no finance permission, so fund
    // accounts must be closed to it for both.
    ApiClient master = sign_in("master_all", {"item.read", "item.write", "warehouse.read", "warehouse.write",
                                              "supplier.read", "supplier.write", "customer.read", "customer.write",
                                              "unit.read", "unit.write", "employee.read", "employee.write"});
    EXPECT_EQ(master.get("/api/fund-accounts").status, 403);
    EXPECT_EQ(master.get("/api/employees").status, 200);
    // The message names the write permission, which shows that the POST is checked against its own
    // permission and not against the one for reading.
    EXPECT_EQ(master.post("/api/fund-accounts", {{"code", "X"}, {"name", "x"}}).json()["message"],
              "没有权限执行该操作: finance.write");
}

} // namespace
} // namespace mirvel::test
