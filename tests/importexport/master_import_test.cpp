// Importing items, suppliers and customers through the real server: every
// row problem with its whole answer and nothing touched, the writers' overlay
// of filled cells, counts, audit row and backup, credit limits that follow
// merges, and the file name as recorded.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "gen/unit.h"
#include "import_fixture.h"
#include "masterdata/item_barcodes.h"

namespace mirvel::test {
namespace {

using nlohmann::json;

// Rows give their cells in this order and may stop early, so {"I01", "改名"} fills only code and
// name. The tax rate is the seventh cell and the flag the eighth; a column moved here shifts the
// cells of every item row below.
const std::vector<std::string> kItemHeader = {"商品编码", "商品名称", "规格", "计量单位",
                                              "分类路径", "条码",     "税率%", "启用"};
// The credit limit is the sixth cell and the flag the eighth. A row that tests the limit therefore
// pads four blanks after the code and name position.
const std::vector<std::string> kCustomerHeader = {"编码", "名称",           "联系人", "电话",
                                                  "税号", "信用额度（元）", "地址",   "启用"};
// Without a limit column the address moves up to sixth and the flag to seventh, so customer rows
// can't be reused for suppliers.
const std::vector<std::string> kSupplierHeader = {"编码", "名称", "联系人", "电话", "税号", "地址", "启用"};

// Rows are numbered as the sheet shows them: the header is row 1, so the first entry of a case's
// rows is row 2.
struct Issue {
    int row;
    std::string column;
    std::string reason;
};

// Builds the complete expected answer, so a test compares the body in one step. The number in the
// message is the count of issues, not of distinct rows: a new item lacking both name and unit is
// one row, but the text says 2.
json refusal_body(const std::vector<Issue>& issues) {
    json errors = json::array();
    // JSON arrays compare in order, so a case must list its issues as the server reports them: by
    // row, and within a row from left to right.
    for (const Issue& i : issues) errors.push_back(json{{"row", i.row}, {"column", i.column}, {"reason", i.reason}});
    return json{{"ok", false},
                {"code", "IMPORT_INVALID"},
                {"message", "共 " + std::to_string(issues.size()) + " 行有问题，未导入任何数据"},
                {"errors", errors}};
}

// The rows of one upload with the issues they must produce. The name appears only in failure
// messages, to tell which case of the loop broke.
struct ProblemCase {
    const char* name;
    Rows rows;
    std::vector<Issue> issues;
};

// Adds lookups through the list endpoints to the import fixture, so the tests judge an import by
// what the API shows afterwards and not only by the stored rows.
class MasterImport : public ImportApiTest {
protected:
    // Each case: the whole 400 answer, and the tables and backups as before.
    void expect_problems(const std::string& path, const std::vector<std::string>& header,
                         const std::vector<ProblemCase>& cases) {
        // The cases of a call share one database. That works because each must leave it untouched,
        // so neither their order nor their number matters; the checks are EXPECTs, so a failing
        // case doesn't hide the next.
        for (const ProblemCase& c : cases) {
            // Must be taken before the upload, since it is what the last check of the loop
            // compares against.
            const Unchanged before = state();
            const HttpResult r = upload(path, sheet_xlsx(header, c.rows), "bad.xlsx");
            EXPECT_EQ(r.status, 400) << c.name << " " << r.body;
            EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8") << c.name;
            // A refusal carries no Cache-Control header, unlike a successful import, which answers
            // no-store.
            EXPECT_FALSE(r.has_header("Cache-Control")) << c.name;
            // Comparing the whole body also catches an extra error or an unexpected key, which
            // checks of single fields would let through.
            EXPECT_EQ(r.json(), refusal_body(c.issues)) << c.name;
            expect_unchanged(before, c.name);
        }
    }

    // Scans the listed items for the code. A code that is not listed gives JSON null, and reading
    // a field of a const null json throws, so a missing record fails the test and isn't mistaken
    // for a default.
    json item(const std::string& code) {
        for (const json& row : admin().get("/api/items").json()) {
            if (row["code"] == code) return row;
        }
        return nullptr;
    }
    // Goes through the list endpoint on purpose: for a merged customer the limit shown there is
    // the survivor's, not the one in the customer's own row.
    json customer(const std::string& code) {
        for (const json& row : admin().get("/api/customers").json()) {
            if (row["code"] == code) return row;
        }
        return nullptr;
    }
};

// The records made first are the ones the cases collide with: a live item, a deleted item, two
// units of one name and an ambiguous category path.
TEST_F(MasterImport, ItemRowProblems) {
    add_item("I01", "已有商品");
    // Barcode 111 belongs to a live item, so a new item claiming it must be refused with I01 named
    // as its holder.
    replace_item_barcodes(db(), scalar("SELECT id FROM item WHERE code = 'I01';"), {"111"});
    // The barcode is attached before the item is removed. Both the code X01 and barcode 999 must
    // stay taken after the deletion, and the barcode message still names X01.
    const int64_t gone = add_item("X01", "已删除");
    replace_item_barcodes(db(), gone, {"999"});
    services().item.remove(gone);
    // Two units share the name 盒 under different codes, so the name alone can't pick one and the
    // answer asks for the code.
    add_unit("BOX1", "盒", 0);
    add_unit("BOX2", "盒", 0);
    // Category 9 is B under A, and category 11 is a root literally named A/B. Joining names with a
    // slash gives A/B for both, which makes that path ambiguous.
    exec("INSERT INTO item_category (id, parent_id, name, path, sort_order, status, is_deleted, created_at, "
         "created_by, updated_at, updated_by) VALUES (7, 0, 'A', '/7/', 0, 1, 0, 'now', 'x', 'now', 'x'), "
         "(9, 7, 'B', '/7/9/', 0, 1, 0, 'now', 'x', 'now', 'x'), "
         "(11, 0, 'A/B', '/11/', 0, 1, 0, 'now', 'x', 'now', 'x');");

    // A repeated code is checked as a new record even if it is stored: the third row {"I01", ""}
    // is row 4 and also lacks name and unit. Barcode cells are split at the bar and trimmed, so
    // "x| 777 " collides with the 777 of row 2. Tax is judged as written: 13.000 equals 13 but has
    // three decimals. In the last case N6 is faultless, yet it isn't stored either, because one
    // bad row refuses the file.
    expect_problems("/api/items/import", kItemHeader,
                    {
                        {"empty code", {{"", "名", "", "件"}}, {{2, "商品编码", "不能为空"}}},
                        {"new item without name and unit",
                         {{"N1", "", "", "", "", "", "", ""}},
                         {{2, "商品名称", "新增商品时不能为空"}, {2, "计量单位", "新增商品时不能为空"}}},
                        {"repeated code is new again",
                         {{"I01", "改名"}, {"N2", "新", "", "件"}, {"I01", ""}},
                         {{4, "商品编码", "与第 2 行重复"},
                          {4, "商品名称", "新增商品时不能为空"},
                          {4, "计量单位", "新增商品时不能为空"}}},
                        {"code of a deleted item",
                         {{"X01", "名", "", "件"}},
                         {{2, "商品编码", "编码已被已删除的档案占用，请改用其它编码"}}},
                        {"unit name two units share",
                         {{"I01", "", "", "盒"}},
                         {{2, "计量单位", "单位名称不唯一，请改为填写单位编码"}}},
                        {"unknown unit", {{"I01", "", "", "斤"}}, {{2, "计量单位", "单位「斤」不存在"}}},
                        {"bad flag",
                         {{"I01", "", "", "", "", "", "", "yes"}},
                         {{2, "启用", "应为 是/否、1/0、TRUE/FALSE 或 启用/停用"}}},
                        {"category path with blanks",
                         {{"I01", "", "", "", "A / B"}},
                         {{2, "分类路径", "分类路径「A / B」不存在，请先在商品分类中建好"}}},
                        {"category path two categories share",
                         {{"I01", "", "", "", "A/B"}},
                         {{2, "分类路径", "分类路径「A/B」对应多个分类，请先在商品分类中改名"}}},
                        {"barcode twice in a cell",
                         {{"I01", "", "", "", "", "555|666|555"}},
                         {{2, "条码", "同一行条码重复：555"}}},
                        {"barcode of a deleted item",
                         {{"I01", "", "", "", "", "999"}},
                         {{2, "条码", "条码已被商品 X01 占用：999"}}},
                        {"barcode of another live item",
                         {{"N3", "新", "", "件", "", "111"}},
                         {{2, "条码", "条码已被商品 I01 占用：111"}}},
                        {"barcode on two rows",
                         {{"N4", "新", "", "件", "", "777"}, {"N5", "新", "", "件", "", "x| 777 "}},
                         {{3, "条码", "与第 2 行重复：777"}}},
                        {"tax above 100", {{"I01", "", "", "", "", "", "100.01"}},
                         {{2, "税率%", "应为 0–100 的百分数，最多两位小数"}}},
                        {"tax with a per-cent sign", {{"I01", "", "", "", "", "", "13%"}},
                         {{2, "税率%", "应为 0–100 的百分数，最多两位小数"}}},
                        {"tax with three decimals", {{"I01", "", "", "", "", "", "13.000"}},
                         {{2, "税率%", "应为 0–100 的百分数，最多两位小数"}}},
                        {"one bad row among good ones",
                         {{"N6", "新", "", "件"}, {"N7", "新", "", "件", "", "", "-1"}},
                         {{3, "税率%", "应为 0–100 的百分数，最多两位小数"}}},
                    });
}

// Customers and suppliers share most rules, so the long list runs on customers and the supplier
// part checks the wording and the deleted code.
TEST_F(MasterImport, PartnerRowProblems) {
    add_customer("C01", "已有客户");
    // The code of a removed customer stays occupied. The row for D01 is refused for it, and as no
    // live record matches, a missing name is reported as well.
    services().customer.remove(add_customer("D01", "已删除客户"));
    // With C01 sent twice and no name, row 2 passes as an update of the stored customer, while row
    // 3 counts as new and needs a name. Limits take plain digits: a thousands separator, a missing
    // leading zero and a third decimal are all refused, not rounded or repaired.
    expect_problems("/api/customers/import", kCustomerHeader,
                    {
                        {"empty code", {{"", "名"}}, {{2, "编码", "不能为空"}}},
                        {"repeated code", {{"C09", "甲"}, {"C09", "乙"}}, {{3, "编码", "与第 2 行重复"}}},
                        {"repeated code of an existing customer, no name",
                         {{"C01", ""}, {"C01", ""}},
                         {{3, "编码", "与第 2 行重复"}, {3, "名称", "新增客户时不能为空"}}},
                        {"deleted code without name",
                         {{"D01", ""}},
                         {{2, "编码", "编码已被已删除的档案占用，请改用其它编码"}, {2, "名称", "新增客户时不能为空"}}},
                        {"new without name", {{"C10", ""}}, {{2, "名称", "新增客户时不能为空"}}},
                        {"negative limit", {{"C01", "", "", "", "", "-5"}},
                         {{2, "信用额度（元）", "应为不小于 0 的金额，最多两位小数"}}},
                        {"limit with separator", {{"C01", "", "", "", "", "1,000"}},
                         {{2, "信用额度（元）", "应为不小于 0 的金额，最多两位小数"}}},
                        {"limit .5", {{"C01", "", "", "", "", ".5"}},
                         {{2, "信用额度（元）", "应为不小于 0 的金额，最多两位小数"}}},
                        {"bad flag", {{"C01", "", "", "", "", "", "", "Y"}},
                         {{2, "启用", "应为 是/否、1/0、TRUE/FALSE 或 启用/停用"}}},
                        {"two problems in one row count twice",
                         {{"C11", "", "", "", "", "1.234"}},
                         {{2, "名称", "新增客户时不能为空"}, {2, "信用额度（元）", "应为不小于 0 的金额，最多两位小数"}}},
                    });
    // Removed only now, after the customer cases; the expected name message says 供应商 where the
    // customer one says 客户.
    services().supplier.remove(add_supplier("S09", "已删除供应商"));
    expect_problems("/api/suppliers/import", kSupplierHeader,
                    {
                        {"deleted supplier code",
                         {{"S09", ""}},
                         {{2, "编码", "编码已被已删除的档案占用，请改用其它编码"}, {2, "名称", "新增供应商时不能为空"}}},
                    });
}

// Problems of the file itself answer with a code and a message alone, before any row is judged.
TEST_F(MasterImport, FileProblemsAnswerTheEnvelope) {
    struct Case {
        const char* name;
        std::string path;
        std::string body;
        std::string message;
    };
    // A credit column is fine for customers but unknown for suppliers, and the message lists what
    // they may use. The unit column must stand in an item header even though its cells may be
    // blank for stored items.
    const std::vector<Case> cases = {
        {"empty body", "/api/items/import", "", "请选择要导入的 .xlsx 文件"},
        {"not a workbook", "/api/items/import", "PK\x03\x04 not really", ""},
        {"supplier sheet with a credit column", "/api/suppliers/import",
         sheet_xlsx({"编码", "名称", "信用额度（元）"}, {{"S1", "x", "5"}}),
         "表头「信用额度（元）」不是可导入的列；可用列：编码、名称、联系人、电话、税号、地址、启用"},
        {"required column missing", "/api/items/import", sheet_xlsx({"商品编码", "商品名称"}, {{"A", "b"}}),
         "缺少必填列「计量单位」"},
        {"header twice", "/api/customers/import", sheet_xlsx({"编码", "名称", "编码"}, {{"A", "b", "c"}}),
         "表头「编码」重复出现"},
    };
    for (const Case& c : cases) {
        const Unchanged before = state();
        const HttpResult r = upload(c.path, c.body);
        EXPECT_EQ(r.status, 400) << c.name;
        const json body = r.json();
        EXPECT_EQ(body["code"], "IMPORT_INVALID") << c.name;
        // A case with no message set checks the status and code only.
        if (!c.message.empty()) {
            EXPECT_EQ(body["message"], c.message) << c.name;
        }
        // The ok and errors keys belong to the answer about rows; their absence marks a refusal of
        // the whole file.
        EXPECT_FALSE(body.contains("ok")) << c.name;
        EXPECT_FALSE(body.contains("errors")) << c.name;
        expect_unchanged(before, c.name);
    }
}

// Three stored items (E) and three new ones (N) are mixed in one sheet, so the counts and the
// overlay are checked row by row and not for a file of one sort.
TEST_F(MasterImport, ItemsOverlayFilledCells) {
    // The unit has the code KG2 and the name 公斤: N01 finds it by name, N02 by code.
    add_unit("KG2", "公斤", 3);
    // The path 水果/柑橘 must lead to category 9, the child, and not to its parent 7.
    exec("INSERT INTO item_category (id, parent_id, name, path, sort_order, status, is_deleted, created_at, "
         "created_by, updated_at, updated_by) VALUES (7, 0, '水果', '/7/', 0, 1, 0, 'now', 'x', 'now', 'x'), "
         "(9, 7, '柑橘', '/7/9/', 0, 1, 0, 'now', 'x', 'now', 'x');");
    // E01 starts with spec, unit, category, barcodes and a rate of 900 all set. Only its tax cell
    // is filled, so any blank cell that overwrote a field would show.
    const int64_t tax_only = add_item("E01", "只改税率", 3, 900, "规格甲");
    exec("UPDATE item SET category_id = 9 WHERE id = " + std::to_string(tax_only) + ";");
    replace_item_barcodes(db(), tax_only, {"E01-A", "E01-B"});
    const int64_t rebar = add_item("E02", "换条码");
    // The new cell for E02 is 222|111: 111 is kept, 333 must go and 222 is added.
    replace_item_barcodes(db(), rebar, {"111", "333"});
    add_item("E03", "停用它");

    // The last argument is the percent-encoded UTF-8 file name, which the audit row below must
    // show decoded.
    const HttpResult r = upload("/api/items/import",
                                sheet_xlsx(kItemHeader, {
                                                            {"E01", "", "", "", "", "", "13"},
                                                            {"N01", "青柚", "500g", "公斤", "水果/柑橘", "6901", "6.5", "是"},
                                                            {"E02", "", "", "", "", "222|111"},
                                                            {"N02", "红柚", "", "KG2"},
                                                            {"E03", "", "", "", "", "", "", "否"},
                                                            {"N03", "黄柚", "", "件", "", " | ", "", "0"},
                                                        }),
                                "%E5%95%86%E5%93%81%E8%A1%A8.xlsx");
    ASSERT_EQ(r.status, 200) << r.body;
    const json answer = r.json();
    EXPECT_EQ(answer["ok"], true);
    EXPECT_EQ(answer["inserted"], 3);
    EXPECT_EQ(answer["updated"], 3);
    EXPECT_EQ(r.header("Cache-Control"), "no-store");
    const std::string backup = answer["backup"];
    EXPECT_NE(backup.find("-pre-import-item.db"), std::string::npos) << backup;
    // The name in the answer must belong to a backup that really exists.
    EXPECT_EQ(backups().count(backup), 1u);
    // One row stands for the whole import and joins kind, file name and summary; having exactly
    // one is part of the check.
    EXPECT_EQ(import_audits(), std::vector<std::string>{"item|商品表.xlsx|批量导入新增 3 条，更新 3 条"});

    const json e01 = item("E01");
    // Rates are kept in hundredths of a per cent, so the cell 13 becomes 1300 and replaces 900.
    EXPECT_EQ(e01["tax_rate_bp"], 1300);
    EXPECT_EQ(e01["name"], "只改税率");
    EXPECT_EQ(e01["spec"], "规格甲");
    EXPECT_EQ(e01["unit"], "个");
    EXPECT_EQ(e01["category_id"], 9);
    // A blank barcode cell keeps the stored set; it doesn't clear it.
    EXPECT_EQ(e01["barcodes"], json({"E01-A", "E01-B"}));
    EXPECT_EQ(e01["status"], true);

    const json n01 = item("N01");
    EXPECT_EQ(n01["name"], "青柚");
    EXPECT_EQ(n01["spec"], "500g");
    EXPECT_EQ(n01["unit"], "公斤");
    EXPECT_EQ(n01["category_id"], 9);
    EXPECT_EQ(n01["barcode"], "6901");
    // 6.5 per cent is 650 hundredths, so one decimal place is scaled correctly too.
    EXPECT_EQ(n01["tax_rate_bp"], 650);

    const json e02 = item("E02");
    // A filled barcode cell replaces the whole set in the order written, and its first entry
    // becomes the item's main barcode.
    EXPECT_EQ(e02["barcodes"], json({"222", "111"}));
    EXPECT_EQ(e02["barcode"], "222");
    EXPECT_EQ(item("N02")["unit"], "公斤");  // found by the unit's code
    EXPECT_EQ(item("E03")["status"], false);
    EXPECT_EQ(item("E03")["name"], "停用它");
    // N03 shows what a new item gets for blanks: no category, rate 0, empty spec. Its barcode cell
    // holds only a bar and blanks, which yields no barcodes, and the flag 0 means disabled.
    const json n03 = item("N03");
    EXPECT_EQ(n03["category_id"], 0);
    EXPECT_EQ(n03["tax_rate_bp"], 0);
    EXPECT_EQ(n03["spec"], "");
    EXPECT_EQ(n03["barcodes"], json::array());
    EXPECT_EQ(n03["status"], false);
}

// Two stored and two new customers go in together, followed by a supplier file, so each answer and
// audit row must count its own import.
TEST_F(MasterImport, PartnersCountsLimitsAndFileNames) {
    // Created through the service with a phone and a limit of 500.00, so the later row, which
    // fills only the contact, can be seen to keep both.
    gen::CustomerRow kept;
    kept.code = "C01";
    kept.name = "老客户";
    kept.phone = "021-1";
    kept.credit_limit_cents = 50000;
    services().customer.create(kept);
    add_customer("C02", "要停用");

    // No file name is sent here, and the audit row then records import.xlsx.
    HttpResult r = upload("/api/customers/import", sheet_xlsx(kCustomerHeader, {
                                                                    {"C01", "", "张三"},
                                                                    {"C02", "", "", "", "", "", "", "否"},
                                                                    {"C03", "新客户", "", "13800000000"},
                                                                    {"C04", "有额度", "", "", "", "1234.5"},
                                                                }));
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json()["inserted"], 2);
    EXPECT_EQ(r.json()["updated"], 2);
    const json c01 = customer("C01");
    EXPECT_EQ(c01["credit_limit_cents"], 50000);
    EXPECT_EQ(c01["contact"], "张三");
    EXPECT_EQ(c01["phone"], "021-1");
    EXPECT_EQ(customer("C02")["status"], false);
    // A new customer with a blank limit gets 0, whereas a blank for stored C01 left 50000 alone.
    EXPECT_EQ(customer("C03")["credit_limit_cents"], 0);
    EXPECT_EQ(customer("C04")["credit_limit_cents"], 123450);
    // Each new customer must also have a partner row under the same id, marked as a customer; the
    // join finds both or the count falls short.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM partner p JOIN customer c ON c.id = p.id WHERE c.code IN ('C03', "
                     "'C04') AND p.is_customer = 1;"),
              2);
    // The limit has to reach the partner row as well: 1234.5 yuan is 123450 cents.
    EXPECT_EQ(scalar("SELECT credit_limit_cents FROM partner WHERE id = (SELECT id FROM customer WHERE code = "
                     "'C04');"),
              123450);
    // The newest audit comes first, so front() is the import just made.
    EXPECT_EQ(import_audits().front(), "customer|import.xlsx|批量导入新增 2 条，更新 2 条");

    // The name decodes to a/b\c, a tab and .xlsx. Both separators and the tab are recorded as
    // underscores, giving a_b_c_.xlsx.
    r = upload("/api/suppliers/import", sheet_xlsx(kSupplierHeader, {{"S01", "新供应商", "", "", "91310000X"}}),
               "a%2Fb%5Cc%09.xlsx");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json()["inserted"], 1);
    EXPECT_EQ(import_audits().front(), "supplier|a_b_c_.xlsx|批量导入新增 1 条，更新 0 条");
    // Two imports within a second: two files.
    EXPECT_EQ(backups().size(), 2u);
}

// A customer merged into another shows and keeps the survivor's limit: an
// export re-imported changes nothing, an empty cell writes no limit, a
// filled one is the survivor's new limit.
TEST_F(MasterImport, CreditLimitsFollowMerges) {
    gen::CustomerRow survivor;
    survivor.code = "C1";
    survivor.name = "存续客户";
    survivor.credit_limit_cents = 50000;
    const int64_t c1 = services().customer.create(survivor).id;
    // The merged customer keeps a different limit, 99.00, in its own row. If that value ever
    // surfaced, it couldn't be confused with the survivor's 500.00.
    gen::CustomerRow merged;
    merged.code = "C2";
    merged.name = "并入客户";
    merged.credit_limit_cents = 9900;
    const int64_t c2 = services().customer.create(merged).id;
    // Sets only the merge link, directly in the partner table; both customers stay live and
    // listed.
    exec("UPDATE partner SET merged_into = " + std::to_string(c1) + " WHERE id = " + std::to_string(c2) + ";");
    // Reads the row afresh at each call, so it can be asked after every import below.
    const auto survivor_limit = [&] { return scalar("SELECT credit_limit_cents FROM partner WHERE id = ?;", c1); };

    const HttpResult exported = admin().get("/api/customers/export?format=csv");
    ASSERT_EQ(exported.status, 200);
    // The line breaks on both sides pin the whole row: C2 shows 500.00 and not its own 99.00.
    EXPECT_NE(exported.body.find("\r\nC2,并入客户,,,,500.00,,是\r\n"), std::string::npos) << exported.body;

    const HttpResult xlsx = admin().get("/api/customers/export");
    ASSERT_EQ(xlsx.status, 200);
    // Taken before the re-import and compared in full after it, so a change to any listed field of
    // either customer fails.
    const json listed = admin().get("/api/customers").json();
    HttpResult r = upload("/api/customers/import", xlsx.body);
    ASSERT_EQ(r.status, 200) << r.body;
    // Both rows count as updated although no value changes.
    EXPECT_EQ(r.json()["updated"], 2);
    EXPECT_EQ(admin().get("/api/customers").json(), listed);
    EXPECT_EQ(survivor_limit(), 50000);

    // The row stops after the name, so the limit cell is blank and only the name may change.
    r = upload("/api/customers/import", sheet_xlsx(kCustomerHeader, {{"C2", "并入客户改名"}}));
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(survivor_limit(), 50000);

    // The row names C2, but 800 yuan must arrive at C1 as 80000 cents.
    r = upload("/api/customers/import", sheet_xlsx(kCustomerHeader, {{"C2", "", "", "", "", "800"}}));
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(survivor_limit(), 80000);
}

TEST_F(MasterImport, RecordDeletedBetweenCheckAndWriteRollsBackAll) {
    // The write fails on its second row: nothing of the file stays, the
    // backup does, no audit row is written.
    add_customer("C01", "甲");
    const int64_t doomed = add_customer("C02", "乙");
    // The checks find C02 alive and pass the file; writing C01 then deletes C02 inside the same
    // write. The inner update touches C02, so the WHEN clause keeps the trigger from firing again.
    exec("CREATE TRIGGER vanish BEFORE UPDATE ON customer WHEN NEW.code = 'C01' BEGIN UPDATE customer SET "
         "is_deleted = 1 WHERE id = " +
         std::to_string(doomed) + "; END;");
    // Only the tables are compared here, because the backup is expected to be new.
    const std::string before = tables();
    const HttpResult r =
        upload("/api/customers/import", sheet_xlsx(kCustomerHeader, {{"C01", "甲2"}, {"C02", "乙2"}, {"C03", "丙"}}));
    // The refusal comes from the write and so is a 404 for the record, not the 400 that the row
    // checks give.
    EXPECT_EQ(r.status, 404) << r.body;
    EXPECT_EQ(r.json()["code"], "NOT_FOUND");
    EXPECT_EQ(r.json()["message"], "记录不存在或已删除");
    EXPECT_EQ(tables(), before);
    // The backup is made before the write starts, so the rollback doesn't take it away.
    EXPECT_EQ(backups().size(), 1u);
}

} // namespace
} // namespace mirvel::test
