// What an import shares with an edit on the pages: every record it changes
// gets a new version, so an edit begun before the import is refused; and
// the text limits, reported as row problems.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "import_fixture.h"

namespace mirvel::test {
namespace {

using nlohmann::json;

// Cells are matched to these titles by position, so a test row must keep this order, and it may
// stop early when the later columns don't matter. The same titles come back as the "column" of a
// row problem, so changing one here means changing the expected column too.
const std::vector<std::string> kItemHeader = {"商品编码", "商品名称", "规格", "计量单位", "分类路径", "条码"};
const std::vector<std::string> kCustomerHeader = {"编码", "名称", "联系人", "电话", "税号", "信用额度（元）", "地址"};
const std::vector<std::string> kSupplierHeader = {"编码", "名称", "联系人", "电话", "税号", "地址"};

// Counts whole pieces, not bytes: repeat("名", 201) is 201 characters but 603 bytes in UTF-8, which
// lets the cases below check limits that are counted in characters. Zero or negative times gives
// an empty string.
std::string repeat(const std::string& piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
}

class ImportRecordRules : public ImportApiTest {
protected:
    // Fetches the list anew on each call and returns a copy of the row, so a result kept from
    // before an import doesn't change with it. An unknown code gives a JSON null.
    json listed(const std::string& path, const std::string& code) {
        for (const json& row : admin().get(path).json()) {
            if (row["code"] == code) return row;
        }
        return nullptr;
    }
};

TEST_F(ImportRecordRules, AnImportRaisesTheVersionsItChanges) {
    add_item("I01", "旧商品");
    add_item("I02", "不动的商品");
    add_customer("C01", "旧客户");
    add_supplier("S01", "旧供应商");
    // The item sheet mixes an update (I01) with a new record (I03) and leaves I02 out, so one
    // upload covers all three outcomes checked after the loop.
    const struct {
        const char* path;
        const char* code;
        std::string sheet;
    } kinds[] = {
        {"/api/items", "I01", sheet_xlsx(kItemHeader, {{"I01", "新商品"}, {"I03", "新增商品", "", "件"}})},
        {"/api/customers", "C01", sheet_xlsx(kCustomerHeader, {{"C01", "新客户", "", "", "", "300"}})},
        {"/api/suppliers", "S01", sheet_xlsx(kSupplierHeader, {{"S01", "新供应商"}})},
    };
    for (const auto& k : kinds) {
        SCOPED_TRACE(k.path);
        const json before = listed(k.path, k.code);
        // Pins the starting point, so that version 1 after the upload means exactly one step up.
        ASSERT_EQ(before["version"], 0);
        const HttpResult imported = upload(std::string(k.path) + "/import", k.sheet, "records.xlsx");
        ASSERT_EQ(imported.status, 200) << imported.body;
        const json after = listed(k.path, k.code);
        EXPECT_EQ(after["version"], 1);

        // The page opened before the import still holds version 0.
        json stale = before;
        // Only the name differs from the copy; the version sent is still 0 while the stored one is
        // now 1.
        stale["name"] = "页面上的改动";
        // Edits address a record by its id, while the sheet names it by code.
        const std::string record = std::string(k.path) + "/" + std::to_string(before["id"].get<int64_t>());
        const HttpResult refused = admin().put(record, stale);
        EXPECT_EQ(refused.status, 409) << refused.body;
        EXPECT_EQ(refused.json().value("code", ""), "VERSION_CONFLICT");
        // The refused edit must leave the imported name in place, not just answer 409.
        EXPECT_EQ(listed(k.path, k.code)["name"], after["name"]);
        // The same body with the current version goes through, which shows that the version alone
        // caused the refusal.
        stale["version"] = 1;
        EXPECT_EQ(admin().put(record, stale).status, 200);
    }
    EXPECT_EQ(listed("/api/items", "I02")["version"], 0) << "a row the sheet does not name keeps its version";
    // A record the import creates starts at 0, like one added by hand.
    EXPECT_EQ(listed("/api/items", "I03")["version"], 0);
}

// One upload and the single problem it must produce; column and reason are compared as exact text.
struct LimitCase {
    const char* name;
    const char* path;
    std::vector<std::string> header;
    Rows rows;
    std::string column;
    std::string reason;
};

// Each over-long or forbidden text is one row problem naming its column;
// nothing is imported.
TEST_F(ImportRecordRules, TextLimitsAreRowProblems) {
    add_item("I01", "旧商品");
    add_customer("C01", "旧客户");
    // One character over the limit of 64, as 201, 2001 and 101 are over theirs below.
    const std::string long_code = repeat("A", 65);
    const std::string too_long = "不能超过 ";
    const LimitCase cases[] = {
        {"new item code", "/api/items/import", kItemHeader, {{long_code, "名", "", "件"}}, "商品编码",
         too_long + "64 个字符"},
        {"item code with a direction mark", "/api/items/import", kItemHeader, {{"N\u202E1", "名", "", "件"}},
         "商品编码", "不能包含控制字符"},
        {"item name", "/api/items/import", kItemHeader, {{"I01", repeat("名", 201)}}, "商品名称",
         too_long + "200 个字符"},
        {"item name with a C1 control", "/api/items/import", kItemHeader, {{"I01", "名\u0085字"}}, "商品名称",
         "不能包含控制字符"},
        {"item spec", "/api/items/import", kItemHeader, {{"I01", "", repeat("规", 2001)}}, "规格",
         too_long + "2000 个字符"},
        {"barcode", "/api/items/import", kItemHeader, {{"I01", "", "", "", "", "123|" + repeat("9", 65)}}, "条码",
         too_long + "64 个字符"},
        {"barcode with a control", "/api/items/import", kItemHeader, {{"I01", "", "", "", "", "69\u200F01"}}, "条码",
         "不能包含控制字符"},
        {"customer contact", "/api/customers/import", kCustomerHeader, {{"C01", "", repeat("联", 101)}}, "联系人",
         too_long + "100 个字符"},
        {"customer phone", "/api/customers/import", kCustomerHeader, {{"C01", "", "", repeat("1", 101)}}, "电话",
         too_long + "100 个字符"},
        {"customer address", "/api/customers/import", kCustomerHeader,
         {{"C01", "", "", "", "", "", repeat("地", 2001)}}, "地址", too_long + "2000 个字符"},
        {"new supplier code", "/api/suppliers/import", kSupplierHeader, {{long_code, "名"}}, "编码",
         too_long + "64 个字符"},
        {"supplier tax number", "/api/suppliers/import", kSupplierHeader, {{"S9", "名", "", "", repeat("9", 101)}},
         "税号", too_long + "100 个字符"},
    };
    for (const LimitCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Taken anew for each case, just before its upload, so a difference belongs to that case.
        const Unchanged before = state();
        const HttpResult r = upload(c.path, sheet_xlsx(c.header, c.rows), "limits.xlsx");
        ASSERT_EQ(r.status, 400) << r.body;
        const json errors = r.json()["errors"];
        // Stops the test here unless there is exactly one problem, since the next line indexes the
        // first.
        ASSERT_EQ(errors.size(), 1u) << errors.dump();
        // Row 2 is the first data row, because the header counts as row 1.
        EXPECT_EQ(errors[0], (json{{"row", 2}, {"column", c.column}, {"reason", c.reason}}));
        expect_unchanged(before, c.name);
    }
}

// What a record already holds passes unchanged, whatever its length: an
// export taken before the limits came imports back.
TEST_F(ImportRecordRules, StoredTextsPassUnchanged) {
    const std::string long_name = repeat("名", 250);
    const int64_t id = add_item("I01", "旧商品");
    // Written straight to the database, since these 70 characters exceed the 64 an import accepts
    // for a new barcode. The item row below gets the same barcode, so both tables agree.
    exec("INSERT INTO item_barcode (id, item_id, barcode, is_primary, created_at) VALUES (9001, " +
         std::to_string(id) + ", '" + repeat("7", 70) + "', 1, 'now');");
    exec("UPDATE item SET name = '" + long_name + "', barcode = '" + repeat("7", 70) + "' WHERE id = " +
         std::to_string(id) + ";");
    // Name and barcode repeat what is stored, at 250 and 70 characters; only the spec is new.
    const HttpResult r = upload("/api/items/import",
                                sheet_xlsx(kItemHeader, {{"I01", long_name, "规格", "", "", repeat("7", 70)}}),
                                "same.xlsx");
    ASSERT_EQ(r.status, 200) << r.body;
    // Shows that the row was really applied, and not accepted with 200 and then skipped.
    EXPECT_EQ(listed("/api/items", "I01")["spec"], "规格");
}

} // namespace
} // namespace mirvel::test
