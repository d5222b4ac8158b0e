// The item list with its filters, the barcode route, the category routes and
// the spreadsheet placeholders, through the real server.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "api_fixture.h"

namespace mirvel::test {
namespace {

using nlohmann::json;

// Each helper sends a request as admin and returns what the server answered, so test data passes
// through the same routes that the tests check. The ids it returns go into later paths and
// queries. The helpers report failures with EXPECT because gtest's ASSERT macros return without a
// value and can't be used in a function that returns one.
class MasterdataRoutesTest : public ApiTest {
protected:
    // Parent 0 puts the category at the top level.
    int64_t category(const std::string& name, int64_t parent = 0) {
        const HttpResult r = admin().post("/api/item-categories", {{"name", name}, {"parent_id", parent}});
        EXPECT_EQ(r.status, 200) << r.body;
        return r.json()["id"].get<int64_t>();
    }
    // Barcodes have a route of their own, so an item that has them takes two requests. The order
    // matters: the first barcode becomes the primary one. With an empty list the second request
    // isn't sent.
    int64_t item(const std::string& code, const std::string& name, int64_t category_id = 0,
                 const std::vector<std::string>& barcodes = {}) {
        const HttpResult r = admin().post("/api/items", {{"code", code}, {"name", name}, {"category_id", category_id}});
        EXPECT_EQ(r.status, 200) << r.body;
        const int64_t id = r.json()["id"].get<int64_t>();
        if (!barcodes.empty()) {
            const HttpResult b = admin().put("/api/items/" + std::to_string(id) + "/barcodes", {{"barcodes", barcodes}});
            EXPECT_EQ(b.status, 200) << b.body;
        }
        return id;
    }
    // Codes of the items that GET /api/items answers for the query.
    std::vector<std::string> codes(const std::string& query) {
        // The query is appended as given, so callers must encode reserved or non-ASCII text with
        // enc(). Rows keep the order of the answer, which makes a comparison with an expected list
        // check the sorting too.
        const HttpResult r = admin().get("/api/items" + query);
        EXPECT_EQ(r.status, 200) << query << ": " << r.body;
        std::vector<std::string> out;
        for (const json& row : r.json()) out.push_back(row["code"].get<std::string>());
        return out;
    }
    static std::string enc(const std::string& text) { return httplib::detail::encode_query_param(text); }
};

// Categories nest as food, drink, tea, with one item in each, so a filter on food has to reach two
// levels down to find B1. Codes sort as text: A10 comes before A2 because '1' is less than '2'.
TEST_F(MasterdataRoutesTest, ItemListFiltersTable) {
    const int64_t food = category("食品");
    const int64_t drink = category("饮料", food);
    const int64_t tea = category("茶", drink);
    const int64_t gone = category("作废");
    item("A10", "苹果", food, {"690001", "690002"});
    item("A2", "可乐", drink, {"690003"});
    item("B1", "绿茶", tea);
    item("C1", "百分之百%果汁", 0, {"69_%04"});
    item("D1", "下划线_名");
    const int64_t dead = item("Z9", "删掉的", food);
    // The status isn't checked here, but Z9 would turn up in the unfiltered list below if the
    // deletion had failed.
    admin().del("/api/items/" + std::to_string(dead));
    // This must succeed while the category is still empty, since a category that holds items
    // refuses deletion. The stray item is therefore attached only afterwards, by SQL.
    ASSERT_EQ(admin().del("/api/item-categories/" + std::to_string(gone)).status, 200);
    // An item still pointing at the deleted category.
    const int64_t stray = item("E1", "孤儿");
    db().write([&](sqlite3* c) {
        Stmt s(c, "UPDATE item SET category_id = ? WHERE id = ?;");
        s.bind(1, gone).bind(2, stray).run();
    });

    const std::string f = std::to_string(food), d = std::to_string(drink), g = std::to_string(gone);
    // Child categories are included unless include_children=0. The deleted category then matches
    // nothing, while the plain comparison without children still finds E1. An empty category_id
    // means the same as 0, items without a category, and E1 is not among them. The q filter looks
    // in code, name and barcodes, ignores case, and takes % and _ literally: "_" finds C1 by
    // barcode and D1 by name. The exact filter respects case. For q=1 five items match, so pages
    // of two hold A10 and B1, then C1 and D1, then E1.
    const struct {
        std::string query;
        std::vector<std::string> expected;
    } cases[] = {
        {"", {"A10", "A2", "B1", "C1", "D1", "E1"}},
        {"?category_id=" + f, {"A10", "A2", "B1"}},
        {"?category_id=" + f + "&include_children=0", {"A10"}},
        {"?category_id=" + d + "&include_children=1", {"A2", "B1"}},
        {"?category_id=0", {"C1", "D1"}},
        {"?category_id=", {"C1", "D1"}},
        {"?category_id=-3", {}},
        {"?category_id=" + g, {}},
        {"?category_id=" + g + "&include_children=0", {"E1"}},
        {"?category_id=999999", {}},
        {"?barcode=", {}},
        {"?barcode=690002", {"A10"}},
        {"?barcode=69000", {}},
        {"?q=", {"A10", "A2", "B1", "C1", "D1", "E1"}},
        {"?q=" + enc("%"), {"C1"}},
        {"?q=" + enc("_"), {"C1", "D1"}},
        {"?q=a1", {"A10"}},
        {"?q=" + enc("茶"), {"B1"}},
        {"?q=6900", {"A10", "A2"}},
        {"?q=6900&category_id=" + d, {"A2"}},
        {"?q=" + enc("'; DROP TABLE item; --"), {}},
        // A typed code or a scanned barcode, exactly: the primary one or any other.
        {"?exact=A10", {"A10"}},
        {"?exact=a10", {}},
        {"?exact=A1", {}},
        {"?exact=690003", {"A2"}},
        {"?exact=690002", {"A10"}},
        {"?exact=" + enc("69_%04"), {"C1"}},
        {"?exact=", {}},
        {"?exact=Z9", {}},
        {"?exact=B1&category_id=" + d, {"B1"}},
        {"?ids=", {}},
        {"?ids=" + std::to_string(stray), {"E1"}},
        {"?ids=" + std::to_string(dead) + "," + std::to_string(stray) + ",999999", {"E1"}},
        // A page of the search, in code order.
        {"?q=1&limit=2", {"A10", "B1"}},
        {"?q=1&limit=2&offset=2", {"C1", "D1"}},
        {"?q=1&limit=2&offset=4", {"E1"}},
    };
    for (const auto& c : cases) EXPECT_EQ(codes(c.query), c.expected) << c.query;
    // The unfiltered list once more, to show that the SQL text sent as a search left the item
    // table intact.
    EXPECT_EQ(codes(""), (std::vector<std::string>{"A10", "A2", "B1", "C1", "D1", "E1"}));
}

TEST_F(MasterdataRoutesTest, ItemListObjects) {
    const int64_t food = category("食品");
    const int64_t id = item("A1", "苹果", food, {"111", "222"});
    // The statement sets only the status, yet the version expected below counts it as a change, so
    // the counting doesn't depend on the item routes.
    db().write([&](sqlite3* c) { exec_sql(c, "UPDATE item SET status = 0;"); });
    const json rows = admin().get("/api/items").json();
    // Stops here on a wrong count, because rows[0] is read below.
    ASSERT_EQ(rows.size(), 1u);
    // The whole object is compared, so an extra or missing field fails as well. Status has to be a
    // JSON boolean: the stored 0 is answered as false, and a number would not compare equal.
    const json expected = {{"id", id},           {"code", "A1"},          {"name", "苹果"},    {"spec", ""},
                           {"unit", "件"},       {"unit_id", 1},          {"category_id", food}, {"category_name", "食品"},
                           {"tax_rate_bp", 0},   {"barcode", "111"},      {"status", false},   {"barcodes", {"111", "222"}},
                           // created, then its primary barcode, then the status: two changes
                           {"version", 2}};
    EXPECT_EQ(rows[0], expected);
}

TEST_F(MasterdataRoutesTest, ItemListRefusesJunkNumbers) {
    // One bad part refuses the whole request: trailing letters, a number beyond 64 bits, an empty
    // element between or after commas, a wrong separator. Compare the filter table, where "?ids="
    // with nothing in it and category_id=-3 are accepted and answer an empty list. For ids, zero
    // and negative numbers are refused.
    for (const char* query : {"?category_id=abc", "?category_id=12x", "?category_id=99999999999999999999",
                              "?category_id=1&include_children=yes", "?ids=1,,2", "?ids=-1", "?ids=0", "?ids=1;2",
                              "?ids=+1", "?ids=1,", "?ids=99999999999999999999"}) {
        const HttpResult r = admin().get(std::string("/api/items") + query);
        EXPECT_EQ(r.status, 400) << query;
        EXPECT_EQ(r.json()["code"], "BAD_REQUEST") << query;
    }
}

TEST_F(MasterdataRoutesTest, BarcodeRoute) {
    const int64_t a = item("A", "a");
    const int64_t b = item("B", "b", 0, {"B-1"});
    const std::string path = "/api/items/" + std::to_string(a) + "/barcodes";
    // Surrounding whitespace is trimmed and blank entries are dropped, so three strings leave two
    // barcodes, the first of them primary.
    const HttpResult ok = admin().put(path, {{"barcodes", {" 1 ", "\t2\r\n", ""}}});
    ASSERT_EQ(ok.status, 200) << ok.body;
    EXPECT_EQ(ok.json(), json::parse(R"({"barcodes":[{"barcode":"1","primary":true},{"barcode":"2","primary":false}]})"));

    // Bodies are raw text so that they can be empty or have the wrong shape. Duplicates are judged
    // after trimming, which is why "x" and " x" collide. A barcode held by another item is a
    // conflict whose message gives that item's code and name. A null message means the text is not
    // compared.
    const struct {
        std::string path;
        std::string body;
        int status;
        const char* code;
        const char* message;
    } cases[] = {
        {path, "", 400, "INVALID_INPUT", "barcodes 应为条码数组"},
        {path, "[]", 400, "INVALID_INPUT", "barcodes 应为条码数组"},
        {path, R"({"barcodes":"1"})", 400, "INVALID_INPUT", "barcodes 应为条码数组"},
        {path, R"({"barcodes":["9",9]})", 400, "INVALID_INPUT", "barcodes 只能包含字符串"},
        {path, R"({"barcodes":["x"," x"]})", 400, "INVALID_INPUT", "条码重复：x"},
        {path, R"({"barcodes":["B-1"]})", 409, "DUPLICATE_BARCODE", "条码已被商品占用：B-1（B）"},
        {"/api/items/424242/barcodes", R"({"barcodes":[]})", 404, "NOT_FOUND", "商品不存在"},
        {"/api/items/99999999999999999999/barcodes", R"({"barcodes":[]})", 400, "BAD_REQUEST", nullptr},
    };
    for (const auto& c : cases) {
        // An empty body goes out without a content type.
        const HttpResult r = admin().send("PUT", c.path, c.body, c.body.empty() ? "" : "application/json");
        EXPECT_EQ(r.status, c.status) << c.body << " " << r.body;
        EXPECT_EQ(r.json()["code"], c.code) << c.body;
        if (c.message) {
            EXPECT_EQ(r.json()["message"], c.message) << c.body;
        }
    }
    // Item A is at index 0 because the list is in code order.
    const json list = admin().get("/api/items").json();
    EXPECT_EQ(list[0]["barcodes"], json({"1", "2"}));  // nothing changed by the refusals
    (void)b;

    // An empty array clears the barcodes, unlike a body without the array, which is refused above.
    // It is spelled json::array() so that the type doesn't hang on how empty braces convert.
    const HttpResult cleared = admin().put(path, {{"barcodes", json::array()}});
    EXPECT_EQ(cleared.json(), json({{"barcodes", json::array()}}));
    EXPECT_EQ(admin().get("/api/items?barcode=1").json().size(), 0u);
}

TEST_F(MasterdataRoutesTest, CategoryRoutes) {
    const HttpResult made = admin().post("/api/item-categories", {{"name", " 食品 "}});
    ASSERT_EQ(made.status, 200) << made.body;
    const json top = made.json();
    const int64_t food = top["id"].get<int64_t>();
    // The name comes back trimmed. The path is built from ids, with a slash at both ends, whereas
    // full_name joins names.
    EXPECT_EQ(top, json({{"id", food},
                         {"parent_id", 0},
                         {"name", "食品"},
                         {"full_name", "食品"},
                         {"path", "/" + std::to_string(food) + "/"},
                         {"sort_order", 0},
                         {"status", true},
                         {"depth", 1},
                         {"item_count", 0},
                         {"version", 0}}));
    const int64_t drink = category("饮料", food);
    const HttpResult tea = admin().post("/api/item-categories", {{"name", "茶"}, {"parent_id", drink}, {"sort_order", 4}});
    EXPECT_EQ(tea.json()["full_name"], "食品/饮料/茶");
    EXPECT_EQ(tea.json()["depth"], 3);
    const int64_t tea_id = tea.json()["id"].get<int64_t>();
    item("T1", "乌龙", tea_id);

    const json list = admin().get("/api/item-categories").json();
    // Guards the access to list[2], which is expected to be the tea category with its single item.
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[2]["item_count"], 1);

    // A body without parent_id moves the category to the top level.
    const HttpResult moved = admin().put("/api/item-categories/" + std::to_string(drink), {{"name", "饮品"}});
    ASSERT_EQ(moved.status, 200) << moved.body;
    // The parent's name has gone from full_name. T1 sits in tea, below the moved category, so the
    // next two checks show that the subtree moved along: food now finds nothing and drink still
    // finds T1.
    EXPECT_EQ(moved.json()["full_name"], "饮品");
    EXPECT_EQ(admin().get("/api/items?category_id=" + std::to_string(food)).json().size(), 0u);
    EXPECT_EQ(admin().get("/api/items?category_id=" + std::to_string(drink)).json().size(), 1u);

    // The rows rely on the state after the move: drink at the top level under its new name, tea
    // below it holding T1. A null parent_id is refused although a missing one means top level, and
    // status must not be a number. Moving drink under tea would make it its own ancestor.
    const struct {
        const char* method;
        std::string path;
        std::string body;
        int status;
        const char* code;
    } cases[] = {
        {"POST", "/api/item-categories", R"({"name":"  "})", 400, "INVALID_INPUT"},
        {"POST", "/api/item-categories", R"({"name":"饮品"})", 409, "DUPLICATE_NAME"},
        {"POST", "/api/item-categories", R"({"name":"x","status":1})", 400, "BAD_REQUEST"},
        {"POST", "/api/item-categories", R"({"name":"x","parent_id":null})", 400, "BAD_REQUEST"},
        {"POST", "/api/item-categories", R"(["x"])", 400, "BAD_REQUEST"},
        {"POST", "/api/item-categories", R"({"name":"x","parent_id":424242})", 404, "NOT_FOUND"},
        {"PUT", "/api/item-categories/" + std::to_string(drink), R"({"name":"饮品","parent_id":)" + std::to_string(tea_id) + "}",
         400, "INVALID_INPUT"},
        {"DELETE", "/api/item-categories/" + std::to_string(drink), "", 400, "CATEGORY_HAS_CHILDREN"},
        {"DELETE", "/api/item-categories/" + std::to_string(tea_id), "", 400, "CATEGORY_HAS_ITEMS"},
        {"DELETE", "/api/item-categories/424242", "", 404, "NOT_FOUND"},
    };
    for (const auto& c : cases) {
        const HttpResult r = admin().send(c.method, c.path, c.body, c.body.empty() ? "" : "application/json");
        EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << " " << c.body << " " << r.body;
        EXPECT_EQ(r.json()["code"], c.code) << c.body;
    }
    // Still the three categories from above, so the refused requests added and removed none.
    EXPECT_EQ(admin().get("/api/item-categories").json().size(), 3u);
    // Food can be deleted only because drink was moved out of it, which left it without children
    // or items.
    EXPECT_EQ(admin().del("/api/item-categories/" + std::to_string(food)).json(), json({{"ok", true}}));
}

TEST_F(MasterdataRoutesTest, PermissionsAndSpreadsheetRoutes) {
    ApiClient viewer = sign_in("viewer");
    EXPECT_EQ(viewer.get("/api/items").status, 200);
    EXPECT_EQ(viewer.get("/api/item-categories").status, 200);
    EXPECT_EQ(viewer.post("/api/item-categories", {{"name", "x"}}).status, 403);
    // This test creates no item, and the answer is still 403 rather than 404. Likewise the import
    // below gives 403 for a body that earns admin a 400, so permission is decided before the
    // request's content.
    EXPECT_EQ(viewer.put("/api/items/1/barcodes", {{"barcodes", json::array()}}).status, 403);
    EXPECT_EQ(viewer.send("POST", "/api/items/import", "PK", "application/octet-stream").status, 403);

    // The spreadsheet routes are registered with the others (their
    // behaviour is tested with the spreadsheet import and export).
    for (const char* path : {"/api/items/export?format=xlsx", "/api/items/template", "/api/suppliers/template",
                             "/api/customers/export", "/api/openings/status", "/api/openings/stock/template"}) {
        EXPECT_EQ(admin().get(path).status, 200) << path;
    }
    for (const char* path : {"/api/items/import", "/api/customers/import", "/api/openings/fund/import"}) {
        // "PK" is how a zip container, and so an xlsx file, begins, but two bytes are no workbook.
        // The IMPORT_INVALID code shows that the import route itself answered, not a missing
        // route.
        const HttpResult r = admin().send("POST", path, "PK", "application/octet-stream");
        EXPECT_EQ(r.status, 400) << path;
        EXPECT_EQ(r.json()["code"], "IMPORT_INVALID") << path;
    }
}

} // namespace
} // namespace mirvel::test
