// Opening balances through the real server: the four kinds with their
// blockers, each kind's row problems, stock as one approved receipt per
// warehouse written all or nothing, receivables and payables as opening
// entries, fund balances replaced, and overlapping imports writing once.
#include <gtest/gtest.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "importexport/opening_import.h"
#include "import_fixture.h"

namespace mirvel::test {
namespace {

using nlohmann::json;

// Cells of a row follow this order: warehouse, item, quantity, unit cost.
const std::vector<std::string> kStock = {"仓库编码", "商品编码", "数量", "成本单价（元）"};
// The due date stands last, so rows without one simply stop after the business date.
const std::vector<std::string> kReceivable = {"客户编码", "金额（元）", "业务日期", "到期日期"};
const std::vector<std::string> kPayable = {"供应商编码", "金额（元）", "业务日期", "到期日期"};
const std::vector<std::string> kFund = {"账户编码", "期初余额（元）"};

// Row 1 is the header, so rows start at 2. An issue on row 1 stands for the whole kind being
// blocked.
struct Issue {
    int row;
    std::string column;
    std::string reason;
};

// A refused opening answers with the same report as a successful one, only with zero counts, no
// backup and no documents. It has no ok, code or message key, unlike the refusal for items and
// customers.
json report_body(const std::vector<Issue>& issues) {
    json errors = json::array();
    for (const Issue& i : issues) errors.push_back(json{{"row", i.row}, {"column", i.column}, {"reason", i.reason}});
    return json{{"inserted", 0}, {"updated", 0}, {"backup", ""}, {"doc_nos", json::array()}, {"errors", errors}};
}

struct ProblemCase {
    const char* name;
    Rows rows;
    std::vector<Issue> issues;
};

// Wraps uploads for a kind and the status endpoint, so a test can follow what an import blocks
// from then on.
class OpeningTest : public ImportApiTest {
protected:
    void expect_problems(const std::string& kind, const std::vector<std::string>& header,
                         const std::vector<ProblemCase>& cases) {
        // Every case runs against the same database, which the last check of the loop keeps
        // unchanged for the next case.
        for (const ProblemCase& c : cases) {
            const Unchanged before = state();
            // The kind is part of the path, so it must be one of stock, receivable, payable or
            // fund.
            const HttpResult r = upload("/api/openings/" + kind + "/import", sheet_xlsx(header, c.rows));
            EXPECT_EQ(r.status, 400) << c.name << " " << r.body;
            EXPECT_FALSE(r.has_header("Cache-Control")) << c.name;
            EXPECT_EQ(r.json(), report_body(c.issues)) << c.name;
            expect_unchanged(before, c.name);
        }
    }

    // Entries come in a fixed order, which the tests index by: stock, receivable, payable, fund.
    json status() { return admin().get("/api/openings/status").json(); }
    // Reduces the status to four flags in that order, so {false, true, true, true} means that only
    // stock is blocked.
    std::vector<bool> allowed() {
        std::vector<bool> out;
        for (const json& k : status()) out.push_back(k["allowed"]);
        return out;
    }
};

TEST_F(OpeningTest, StatusOfAFreshDatabase) {
    // Nothing blocks a new database, and each reason is then empty; the array is compared whole,
    // so order and labels count as well.
    EXPECT_EQ(status(), json::parse(R"([
        {"kind":"stock","label":"库存期初","allowed":true,"reason":""},
        {"kind":"receivable","label":"应收期初","allowed":true,"reason":""},
        {"kind":"payable","label":"应付期初","allowed":true,"reason":""},
        {"kind":"fund","label":"资金账户期初","allowed":true,"reason":""}])"));
}

TEST_F(OpeningTest, StockRowProblems) {
    // This unit allows one decimal, so 1.25 of K1 fails on the unit although four decimals are the
    // general limit.
    add_unit("KG3", "公斤", 1);
    const int64_t loose = add_item("L1", "散装", 0);  // no unit: whole units only
    (void)loose;
    add_item("A1", "整件", 1);
    add_item("K1", "称重", scalar("SELECT id FROM unit WHERE code = 'KG3';"));
    // Switched off but not deleted, which gets its own message, different from that of an unknown
    // item.
    const int64_t off = add_item("OFF", "停用商品");
    exec("UPDATE item SET status = 0 WHERE id = " + std::to_string(off) + ";");
    // A second open warehouse, where the same item may appear again without being a repeat.
    add_warehouse("W2", "二号仓");
    const int64_t shut = add_warehouse("WX", "停用仓");
    exec("UPDATE warehouse SET status = 0 WHERE id = " + std::to_string(shut) + ";");
    // A row whose warehouse isn't found stops there, so its unknown item goes unreported. The unit
    // cost 92233720368547758 yuan is 9223372036854775800 cents and still fits a 64-bit integer,
    // but times 1000000 it wouldn't, so the product must be bounded too. In the last case row 2
    // failed and doesn't count as a first use: row 5 repeats row 3, with " MAIN " trimmed, and W2
    // in row 4 is separate.
    expect_problems("stock", kStock,
                    {
                        {"unknown warehouse, unknown item: the warehouse only",
                         {{"W9", "Z9", "1", "1"}},
                         {{2, "仓库编码", "仓库不存在或已删除：W9"}}},
                        {"empty warehouse", {{"", "A1", "1", "1"}}, {{2, "仓库编码", "仓库不存在或已删除："}}},
                        {"disabled warehouse", {{"WX", "A1", "1", "1"}}, {{2, "仓库编码", "仓库已停用：WX"}}},
                        {"unknown item", {{"MAIN", "Z9", "1", "1"}}, {{2, "商品编码", "商品不存在或已删除：Z9"}}},
                        {"item code in other letter case", {{"MAIN", "a1", "1", "1"}},
                         {{2, "商品编码", "商品不存在或已删除：a1"}}},
                        {"disabled item", {{"MAIN", "OFF", "1", "1"}}, {{2, "商品编码", "商品已停用：OFF"}}},
                        {"zero", {{"MAIN", "A1", "0", "1"}}, {{2, "数量", "应为大于 0 的数量，最多 4 位小数"}}},
                        {"negative", {{"MAIN", "A1", "-1", "1"}}, {{2, "数量", "应为大于 0 的数量，最多 4 位小数"}}},
                        {"five decimals", {{"MAIN", "K1", "1.23456", "1"}},
                         {{2, "数量", "应为大于 0 的数量，最多 4 位小数"}}},
                        {"decimals for whole units", {{"MAIN", "A1", "1.5", "1"}},
                         {{2, "数量", "数量精度超出该商品计量单位的小数位"}}},
                        {"decimals for an item without unit", {{"MAIN", "L1", "0.5", "1"}},
                         {{2, "数量", "数量精度超出该商品计量单位的小数位"}}},
                        {"two decimals for one", {{"MAIN", "K1", "1.25", "1"}},
                         {{2, "数量", "数量精度超出该商品计量单位的小数位"}}},
                        {"empty cost", {{"MAIN", "A1", "1", ""}}, {{2, "成本单价（元）", "成本单价必填，不能用 0 代替"}}},
                        {"negative cost", {{"MAIN", "A1", "1", "-1"}},
                         {{2, "成本单价（元）", "应为不小于 0 的金额，最多两位小数"}}},
                        {"three decimals", {{"MAIN", "A1", "1", "1.234"}},
                         {{2, "成本单价（元）", "应为不小于 0 的金额，最多两位小数"}}},
                        {"amount past what can be kept", {{"MAIN", "A1", "1000000", "92233720368547758"}},
                         {{2, "成本单价（元）", "金额超出允许范围"}}},
                        {"same item twice in a warehouse; a failed row does not count",
                         {{"MAIN", "A1", "x", "1"}, {"MAIN", "A1", "1", "1"}, {"W2", "A1", "1", "1"},
                          {" MAIN ", "A1", "2", "1"}},
                         {{2, "数量", "应为大于 0 的数量，最多 4 位小数"}, {5, "商品编码", "同一仓库同一商品与第 3 行重复"}}},
                    });
}

TEST_F(OpeningTest, StockPostsOneReceiptPerWarehouse) {
    const int64_t w2 = add_warehouse("W02", "二号仓");
    add_item("A", "甲");
    add_item("B", "乙");
    add_item("C", "丙");
    // The two W02 rows are split by one for MAIN, so receipts can't just follow runs of equal
    // rows. A cost written as 0 is accepted, while a blank one is refused.
    const HttpResult r = upload("/api/openings/stock/import", sheet_xlsx(kStock, {{"W02", "A", "10", "5.00"},
                                                                                  {"MAIN", "B", "5", "2.5"},
                                                                                  {"W02", "C", "2", "0"}}),
                                "%E5%BA%93%E5%AD%98.xlsx");
    ASSERT_EQ(r.status, 200) << r.body;
    const json answer = r.json();
    EXPECT_EQ(answer["inserted"], 3);
    EXPECT_EQ(answer["updated"], 0);
    // Three rows give two documents. The first number is that of W02, the first warehouse in the
    // sheet.
    ASSERT_EQ(answer["doc_nos"].size(), 2u);
    EXPECT_NE(answer["backup"].get<std::string>().find("-pre-opening-stock.db"), std::string::npos);
    // The receipt must be approved already, since only then do the balances below move.
    EXPECT_EQ(text("SELECT warehouse_id || ':' || biz_category || ':' || status FROM doc_header WHERE doc_no = '" +
                   answer["doc_nos"][0].get<std::string>() + "';"),
              std::to_string(w2) + ":OPENING:APPROVED");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM doc_header WHERE doc_type = 'OTH_IN';"), 2);
    // 10 pieces at 5.00 yuan make 5000 cents.
    EXPECT_EQ(scalar("SELECT amount_cents FROM stock_balance WHERE warehouse_id = ? AND item_id = (SELECT id FROM "
                     "item WHERE code = 'A');",
                     w2),
              5000);
    EXPECT_EQ(import_audits(),
              std::vector<std::string>{"opening_stock|库存.xlsx|库存期初导入 3 行，生成 2 张期初入库单"});
    // The opening receipts block further stock openings only. An ordinary approved document also
    // blocks receivables and payables, so the two must be told apart.
    EXPECT_EQ(allowed(), (std::vector<bool>{false, true, true, true}));
    // The row is wrong in every cell, yet the only issue is the blocker on row 1, so the blocker
    // is judged before the rows.
    expect_problems("stock", kStock,
                    {{"blocked now, whatever the rows say",
                      {{"W9", "Z", "x", ""}},
                      {{1, "库存期初",
                        "已有库存流水或已审核单据，不能导入库存期初；如需重来请清空数据目录重建后再导入"}}}});
}

// The engine refuses the second warehouse's receipt (a trigger stands in
// for any refusal the checks could not foresee): nothing is posted, no audit
// row is written, and stock can still be imported.
TEST_F(OpeningTest, StockRefusedInTheSecondWarehouseLeavesNothing) {
    add_warehouse("W02", "二号仓");
    add_item("A", "甲");
    // The first insert finds an empty table and passes; the second finds one row and is refused.
    // This needs doc_header to be empty at the start. ABORT undoes only the failing statement, so
    // the first receipt disappears only if the import rolls back its own transaction.
    exec("CREATE TRIGGER refuse_second BEFORE INSERT ON doc_header WHEN (SELECT COUNT(*) FROM doc_header) >= 1 "
         "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    // Taken after the trigger is made, so the comparison sees what the import leaves behind.
    // Backups aren't compared, as one may be made before the write.
    const std::string before = tables();
    const Rows rows = {{"MAIN", "A", "1", "1"}, {"W02", "A", "1", "1"}};
    HttpResult r = upload("/api/openings/stock/import", sheet_xlsx(kStock, rows));
    // An unforeseen refusal is a server error here, not a report about rows.
    EXPECT_EQ(r.status, 500) << r.body;
    EXPECT_EQ(tables(), before);
    // A first receipt left behind would have blocked stock, and the corrected upload couldn't be
    // sent.
    EXPECT_EQ(allowed()[0], true);
    exec("DROP TRIGGER refuse_second;");
    // The same sheet must now pass as it is, which shows that the failed try used nothing up.
    r = upload("/api/openings/stock/import", sheet_xlsx(kStock, rows));
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json()["doc_nos"].size(), 2u);
}

TEST_F(OpeningTest, ReceivablesAndPayables) {
    add_customer("C1", "客户甲");
    // A disabled customer may still owe money: C2 is accepted in the upload below, unlike a
    // disabled item or warehouse in a stock opening.
    const int64_t off = add_customer("C2", "停用客户");
    exec("UPDATE customer SET status = 0 WHERE id = " + std::to_string(off) + ";");
    services().customer.remove(add_customer("C3", "已删除"));
    add_supplier("S1", "供应商甲");
    // An unknown code ends the checks of its row, so the bad amount of C9 goes unreported. Dates
    // are checked in two steps: 2024-02-30 fails as a date, whereas 0001-12-01 is well formed and
    // fails on the range. The range includes both ends, as the upload below uses 1970-01-01 and
    // 2099-12-31.
    expect_problems("receivable", kReceivable,
                    {
                        {"unknown code, bad amount: the code only", {{"C9", "x", "2024-01-01"}},
                         {{2, "客户编码", "客户不存在或已删除：C9"}}},
                        {"deleted customer", {{"C3", "1", "2024-01-01"}}, {{2, "客户编码", "客户不存在或已删除：C3"}}},
                        {"zero amount", {{"C1", "0", "2024-01-01"}}, {{2, "金额（元）", "应为大于 0 的金额，最多两位小数"}}},
                        {"negative amount", {{"C1", "-5", "2024-01-01"}},
                         {{2, "金额（元）", "应为大于 0 的金额，最多两位小数"}}},
                        {"three decimals", {{"C1", "1.005", "2024-01-01"}},
                         {{2, "金额（元）", "应为大于 0 的金额，最多两位小数"}}},
                        {"empty amount", {{"C1", "", "2024-01-01"}}, {{2, "金额（元）", "应为大于 0 的金额，最多两位小数"}}},
                        {"short date", {{"C1", "1", "2024-2-5"}}, {{2, "业务日期", "应为 YYYY-MM-DD"}}},
                        {"slashes", {{"C1", "1", "2024/02/05"}}, {{2, "业务日期", "应为 YYYY-MM-DD"}}},
                        {"month 13", {{"C1", "1", "2024-13-01"}}, {{2, "业务日期", "应为 YYYY-MM-DD"}}},
                        {"no such day", {{"C1", "1", "2024-02-30"}}, {{2, "业务日期", "应为 YYYY-MM-DD"}}},
                        {"empty date", {{"C1", "1", ""}}, {{2, "业务日期", "应为 YYYY-MM-DD"}}},
                        {"bad due date", {{"C1", "1", "2024-01-01", "2024-00-10"}},
                         {{2, "到期日期", "应为 YYYY-MM-DD，可留空"}}},
                        {"year 1", {{"C1", "1", "0001-12-01"}},
                         {{2, "业务日期", "超出允许范围（1970-01-01 至 2099-12-31）"}}},
                        {"before 1970", {{"C1", "1", "1969-12-31"}},
                         {{2, "业务日期", "超出允许范围（1970-01-01 至 2099-12-31）"}}},
                        {"after 2099", {{"C1", "1", "2100-01-01"}},
                         {{2, "业务日期", "超出允许范围（1970-01-01 至 2099-12-31）"}}},
                        {"due after 2099", {{"C1", "1", "2024-01-01", "2100-01-01"}},
                         {{2, "到期日期", "超出允许范围（1970-01-01 至 2099-12-31）"}}},
                        {"due in year 1", {{"C1", "1", "2024-01-01", "0001-01-01"}},
                         {{2, "到期日期", "超出允许范围（1970-01-01 至 2099-12-31）"}}},
                    });

    // The columns stand in another order than in kReceivable, so cells must be found by header and
    // not by position. The last row falls due long before its business date, and that is accepted.
    HttpResult r = upload("/api/openings/receivable/import",
                          sheet_xlsx({"业务日期", "客户编码", "金额（元）", "到期日期"},
                                     {{"1970-01-01", "C1", "+12.5"}, {"2024-01-06", "C1", "3", "2099-12-31"},
                                      {"2099-12-31", "C2", "1", "1970-01-01"}}));
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json()["inserted"], 3);
    // Receivables become ledger entries without a document, so the list of numbers stays empty.
    EXPECT_EQ(r.json()["doc_nos"], json::array());
    db().read([&](sqlite3* conn) {
        Stmt s(conn,
               "SELECT id, doc_id, doc_no, doc_type, direction, partner_key, due_date, amount_cents, status, opening "
               "FROM ar_ap_entry ORDER BY id;");
        std::vector<std::string> numbers;
        std::vector<std::string> due_dates;
        while (s.step()) {
            // Collected in id order, which must match the order of the sheet's rows.
            due_dates.push_back(s.text(6));
            EXPECT_EQ(s.i64(1), 0);
            // The number is built from the entry's own id, so two entries of one customer never
            // share it.
            EXPECT_EQ(s.text(2), "期初应收-" + std::to_string(s.i64(0)));
            EXPECT_EQ(s.text(3), "OPENING_AR");
            // Direction 1 is a receivable and -1 a payable; amounts stay positive in both.
            EXPECT_EQ(s.i64(4), 1);
            // Searching backwards from position 0 can match only at the start, so this tests the
            // prefix.
            EXPECT_EQ(s.text(5).rfind("P:", 0), 0u);
            EXPECT_EQ(s.text(8), "OPEN");
            EXPECT_EQ(s.i64(9), 1);
            numbers.push_back(s.text(2));
        }
        ASSERT_EQ(numbers.size(), 3u);
        EXPECT_EQ(due_dates, (std::vector<std::string>{"", "2099-12-31", "1970-01-01"}));
        EXPECT_NE(numbers[0], numbers[1]);
    });
    // 12.50, 3.00 and 1.00 yuan add up to 1650 cents.
    EXPECT_EQ(scalar("SELECT SUM(amount_cents) FROM ar_ap_entry;"), 1650);
    EXPECT_EQ(import_audits(), std::vector<std::string>{"opening_receivable|import.xlsx|应收期初导入 3 条"});
    // Payables stay open although both kinds share one ledger table, so each blocker looks at its
    // own entries.
    EXPECT_EQ(allowed(), (std::vector<bool>{true, false, true, true}));
    expect_problems("receivable", kReceivable,
                    {{"receivables blocked",
                      {{"C1", "1", "2024-01-01"}},
                      {{1, "期初",
                        "已有应收应付台账或已审核单据，不能导入应收应付期初；如需重来请清空数据目录重建后再导入"}}}});

    // Imported after the receivables to show that their entries don't stand in the way.
    r = upload("/api/openings/payable/import", sheet_xlsx(kPayable, {{"S1", "99.99", "2024-01-01", "2024-03-31"}}));
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(text("SELECT doc_type || ':' || direction || ':' || due_date FROM ar_ap_entry WHERE direction = -1;"),
              "OPENING_AP:-1:2024-03-31");
    EXPECT_EQ(allowed(), (std::vector<bool>{true, false, false, true}));
}

TEST_F(OpeningTest, FundBalances) {
    // BANK is disabled with a balance of 100, OLD is deleted and KEEP appears in no sheet. CASH
    // isn't inserted here; it is already in the test database.
    exec("INSERT INTO fund_account (id, code, name, kind, bank_name, account_no, opening_cents, sort_order, status, "
         "is_deleted, created_at, created_by, updated_at, updated_by) VALUES "
         "(2, 'BANK', '银行', 'BANK', '', '', 100, 20, 0, 0, 'now', 'x', 'now', 'x'), "
         "(3, 'OLD', '旧户', 'OTHER', '', '', 0, 30, 1, 1, 'now', 'x', 'now', 'x'), "
         "(4, 'KEEP', '不动', 'OTHER', '', '', 777, 40, 1, 0, 'now', 'x', 'now', 'x');");
    // In the repeated case row 4 has no code and is reported as unknown, and row 5 is still
    // measured against row 2. The full-width minus is a different character from the hyphen and
    // isn't taken as a sign.
    expect_problems("fund", kFund,
                    {
                        {"deleted account, bad balance: the code only", {{"OLD", "x"}},
                         {{2, "账户编码", "资金账户不存在或已删除：OLD"}}},
                        {"three decimals", {{"CASH", "1.234"}}, {{2, "期初余额（元）", "应为金额，最多两位小数，可为负"}}},
                        {"separator", {{"CASH", "1,000"}}, {{2, "期初余额（元）", "应为金额，最多两位小数，可为负"}}},
                        {"empty", {{"CASH", ""}}, {{2, "期初余额（元）", "应为金额，最多两位小数，可为负"}}},
                        {"full-width minus", {{"CASH", "－5"}}, {{2, "期初余额（元）", "应为金额，最多两位小数，可为负"}}},
                        {"repeated", {{"CASH", "1"}, {"BANK", "2"}, {"", "3"}, {"CASH", "4"}},
                         {{4, "账户编码", "资金账户不存在或已删除："}, {5, "账户编码", "与第 2 行重复"}}},
                    });
    // A sheet without rows is refused: its audit row would block for ever.
    const Unchanged before = state();
    // A sheet without rows is a problem of the file, so it answers with the error envelope and not
    // with the report.
    expect_envelope(upload("/api/openings/fund/import", sheet_xlsx(kFund, {})), 400, "IMPORT_INVALID",
                    "表格中没有数据行");
    expect_unchanged(before);
    EXPECT_EQ(allowed()[3], true);

    // Balances may be negative, and the disabled BANK is accepted.
    const HttpResult r = upload("/api/openings/fund/import", sheet_xlsx(kFund, {{"CASH", "-9.5"}, {"BANK", "+80"}}));
    ASSERT_EQ(r.status, 200) << r.body;
    // The accounts existed before, but each balance written counts as inserted.
    EXPECT_EQ(r.json()["inserted"], 2);
    EXPECT_EQ(r.json()["updated"], 0);
    EXPECT_EQ(scalar("SELECT opening_cents FROM fund_account WHERE code = 'CASH';"), -950);
    // 80 yuan replaces the stored 100 cents; added to it, the result would be 8100.
    EXPECT_EQ(scalar("SELECT opening_cents FROM fund_account WHERE code = 'BANK';"), 8000);
    // An account the sheet doesn't name keeps its balance.
    EXPECT_EQ(scalar("SELECT opening_cents FROM fund_account WHERE code = 'KEEP';"), 777);
    EXPECT_EQ(import_audits(), std::vector<std::string>{"opening_fund|import.xlsx|资金账户期初导入 2 个账户"});
    EXPECT_EQ(allowed(), (std::vector<bool>{true, true, true, false}));
}

// A code cell names a stored record as the master-data import does: byte for
// byte first, then trimmed of every White_Space character; look-alikes
// stored before the rule stay apart, and a cell naming several is refused.
TEST_F(OpeningTest, CodesNameStoredRecordsAsStoredThenTrimmed) {
    // Written as UTF-8 bytes, because neither character can be told from an ordinary blank when
    // reading the source.
    const std::string ideographic = "\xE3\x80\x80";  // U+3000
    const std::string nbsp = "\xC2\xA0";              // U+00A0
    // TR-1 is stored clean, so the cells vary instead; for the next two pairs it is the stored
    // code that carries the extra character.
    const int64_t tr = add_item("TR-1", "甲");
    const int64_t legacy = add_item("LEG", "旧码");
    const int64_t dup = add_item("DUP", "原码");
    const int64_t look_alike = add_item("DUP2", "像原码");
    const int64_t w1 = add_warehouse("W1", "一号仓");
    // Stored before codes lost these characters: kept as they are.
    exec("UPDATE item SET code = '" + ideographic + "LEG' WHERE id = " + std::to_string(legacy) + ";");
    // DUP2 becomes DUP followed by U+00A0, so it now differs from the item DUP only by that
    // trailing character.
    exec("UPDATE item SET code = 'DUP" + nbsp + "' WHERE id = " + std::to_string(look_alike) + ";");
    exec("UPDATE warehouse SET code = 'W1" + ideographic + "' WHERE id = " + std::to_string(w1) + ";");
    add_customer("C1", "客户甲");
    add_supplier("S1", "供应商甲");

    const std::string ambiguous = "编码「DUP」对应多条记录（首尾空格不同），请先在页面中改码";
    // U+3000 followed by DUP equals no stored code. Trimmed, it matches both DUP and its
    // look-alike, so the cell is refused and neither is picked. Repeats are found by the record
    // reached and not by the text, so TR-1 with and without the blank collide. White space inside
    // a code is never removed.
    expect_problems("stock", kStock,
                    {
                        {"a cell naming two stored look-alikes", {{"MAIN", ideographic + "DUP", "1", "1"}},
                         {{2, "商品编码", ambiguous}}},
                        {"one item named twice, once trimmed",
                         {{"MAIN", "TR-1", "1", "1"}, {"MAIN", "TR-1" + ideographic, "1", "1"}},
                         {{3, "商品编码", "同一仓库同一商品与第 2 行重复"}}},
                        {"inner white space is part of the code", {{"MAIN", "TR" + ideographic + "-1", "1", "1"}},
                         {{2, "商品编码", "商品不存在或已删除：TR" + ideographic + "-1"}}},
                    });
    // The same holds for accounts: both cells lead to CASH, so row 3 repeats row 2.
    expect_problems("fund", kFund,
                    {{"one account named twice, once trimmed",
                      {{"CASH", "1"}, {nbsp + "CASH", "2"}},
                      {{3, "账户编码", "与第 2 行重复"}}}});

    // W1 and LEG match nothing byte for byte and are found once the stored codes are trimmed.
    // Plain DUP does match byte for byte, which settles it before the look-alike is considered.
    HttpResult r = upload("/api/openings/stock/import",
                          sheet_xlsx(kStock, {{"W1", "TR-1" + ideographic, "1", "1"},
                                              {"MAIN", "LEG", "2", "1"},
                                              {"MAIN", "DUP", "3", "1"}}));
    ASSERT_EQ(r.status, 200) << r.body;
    // Quantities are kept in ten-thousandths, so 1 piece reads 10000. An item without a balance
    // gives an empty string.
    const auto qty = [&](int64_t item) {
        return text("SELECT group_concat(w.code || '=' || b.qty, ',') FROM stock_balance b JOIN warehouse w ON "
                    "w.id = b.warehouse_id WHERE b.item_id = ?;",
                    item);
    };
    // The warehouse keeps its stored code with the trailing blank; finding it by a trimmed cell
    // doesn't rewrite it.
    EXPECT_EQ(qty(tr), "W1" + ideographic + "=10000");
    EXPECT_EQ(qty(legacy), "MAIN=20000");
    EXPECT_EQ(qty(dup), "MAIN=30000");
    // Nothing may be posted to the look-alike, even though its code reads the same.
    EXPECT_EQ(qty(look_alike), "");

    r = upload("/api/openings/receivable/import", sheet_xlsx(kReceivable, {{"C1" + ideographic, "5", "2024-01-01"}}));
    ASSERT_EQ(r.status, 200) << r.body;
    r = upload("/api/openings/payable/import", sheet_xlsx(kPayable, {{nbsp + "S1", "7", "2024-01-01"}}));
    ASSERT_EQ(r.status, 200) << r.body;
    // Each entry belongs to the partner found by the trimmed code: 5 yuan owed by the customer, 7
    // owed to the supplier.
    EXPECT_EQ(text("SELECT group_concat(direction || ':' || amount_cents, ',') FROM ar_ap_entry;"), "1:500,-1:700");
    r = upload("/api/openings/fund/import", sheet_xlsx(kFund, {{"CASH" + ideographic, "12"}}));
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(scalar("SELECT opening_cents FROM fund_account WHERE code = 'CASH';"), 1200);
}

// Openings as large as a document may be: past the bounds each kind's rows
// are refused before any backup; at them every report that adds them up
// still answers.
TEST_F(OpeningTest, OpeningsAtTheCapsKeepReportsAnswering) {
    const std::string over = "金额超出允许范围";
    add_warehouse("W2", "二号仓");
    add_item("A", "甲");
    add_item("B", "乙");
    // The rate of 1300 is 13 per cent and lets a row's tax alone push it over the bound.
    add_item("T", "含税", 1, 1300);
    const int64_t c1 = add_customer("C1", "客户甲");
    const int64_t c2 = add_customer("C2", "客户乙");
    add_supplier("S1", "供应商甲");

    // 101 pieces at 10000000000 make 1.01 万亿 and fail. 100 pieces make exactly 1 万亿, which is
    // allowed without tax, but with the 13 per cent of T they make 1.13 万亿. In the last case MAIN
    // reaches the bound in row 2, and the 0.01 of row 4 crosses it; the W2 row between belongs to
    // another total.
    expect_problems("stock", kStock,
                    {
                        {"unit cost past 100 亿元", {{"MAIN", "A", "1", "10000000000.01"}},
                         {{2, "成本单价（元）", over}}},
                        {"row amount past 1 万亿元", {{"MAIN", "A", "101", "10000000000"}},
                         {{2, "成本单价（元）", over}}},
                        {"row amount with its tax past 1 万亿元", {{"MAIN", "T", "100", "10000000000"}},
                         {{2, "成本单价（元）", over}}},
                        {"a warehouse's total past 1 万亿元",
                         {{"MAIN", "A", "100", "10000000000"}, {"W2", "B", "1", "1"}, {"MAIN", "B", "1", "0.01"}},
                         {{4, "成本单价（元）", over}}},
                    });
    // Totals run per customer: C1 has 6000 亿 and adds 4000 亿 and one cent, so row 4 crosses the
    // bound. The 6000 亿 of C2 in between doesn't count towards it.
    expect_problems("receivable", kReceivable,
                    {
                        {"row past 1 万亿元", {{"C1", "1000000000000.01", "2024-01-01"}}, {{2, "金额（元）", over}}},
                        {"one customer's rows past 1 万亿元",
                         {{"C1", "600000000000", "2024-01-01"}, {"C2", "600000000000", "2024-01-01"},
                          {"C1", "400000000000.01", "2024-01-02"}},
                         {{4, "金额（元）", over}}},
                    });
    expect_problems("payable", kPayable,
                    {{"row past 1 万亿元", {{"S1", "1000000000000.01", "2024-01-01"}}, {{2, "金额（元）", over}}}});
    // An account whose stored balance is past the bound keeps it when sent back.
    exec("INSERT INTO fund_account (id, code, name, kind, bank_name, account_no, opening_cents, sort_order, status, "
         "is_deleted, created_at, created_by, updated_at, updated_by) VALUES "
         "(2, 'BIG', '旧账户', 'BANK', '', '', 1000000000000000, 20, 1, 0, 'now', 'x', 'now', 'x');");
    // BIG holds 10000000000000 yuan, ten times the bound. One cent more is a change and is judged
    // by the bound like any new value.
    expect_problems("fund", kFund,
                    {
                        {"past 1 万亿元", {{"CASH", "1000000000000.01"}}, {{2, "期初余额（元）", over}}},
                        {"below minus 1 万亿元", {{"CASH", "-1000000000000.01"}}, {{2, "期初余额（元）", over}}},
                        {"a stored balance changed", {{"BIG", "10000000000000.01"}}, {{2, "期初余额（元）", over}}},
                    });

    // MAIN gets 100 times 10000000000, which is the bound. W2 gets 9900 亿 and 100 亿, which also
    // add up to it exactly.
    HttpResult r = upload("/api/openings/stock/import",
                          sheet_xlsx(kStock, {{"MAIN", "A", "100", "10000000000"}, {"W2", "A", "99", "10000000000"},
                                              {"W2", "B", "100", "100000000"}}));
    ASSERT_EQ(r.status, 200) << r.body;
    // Both customers end exactly at the bound, C2 through two rows, with dates at both ends of the
    // allowed range.
    r = upload("/api/openings/receivable/import",
               sheet_xlsx(kReceivable, {{"C1", "1000000000000", "2024-01-01"},
                                        {"C2", "500000000000", "1970-01-01", "2099-12-31"},
                                        {"C2", "500000000000", "2099-12-31"}}));
    ASSERT_EQ(r.status, 200) << r.body;
    r = upload("/api/openings/payable/import", sheet_xlsx(kPayable, {{"S1", "1000000000000", "2024-01-01"}}));
    ASSERT_EQ(r.status, 200) << r.body;
    // CASH goes to the lower bound, and BIG is sent back with its stored balance and must pass.
    r = upload("/api/openings/fund/import",
               sheet_xlsx(kFund, {{"CASH", "-1000000000000"}, {"BIG", "10000000000000.00"}}));
    ASSERT_EQ(r.status, 200) << r.body;
    // Two warehouses of 1 万亿 yuan make 200000000000000 cents, so reports must add beyond what one
    // document may hold.
    EXPECT_EQ(scalar("SELECT SUM(amount_cents) FROM stock_balance;"), 200000000000000);
    EXPECT_EQ(scalar("SELECT opening_cents FROM fund_account WHERE code = 'BIG';"), 1000000000000000);

    // The same bounds through the fund-account and customer pages.
    const int64_t cash = scalar("SELECT id FROM fund_account WHERE code = 'CASH';");
    // Builds the request body for an account; the code serves as the name too, since only the
    // balance matters here.
    const auto account = [&](const std::string& code, int64_t opening) {
        return json{{"code", code}, {"name", code}, {"kind", "CASH"}, {"opening_cents", opening}};
    };
    const auto customer = [&](const std::string& code, int64_t limit) {
        return json{{"code", code}, {"name", code}, {"credit_limit_cents", limit}};
    };
    // The limit is kept in the customer row and the partner row. Both are raised past the bound
    // directly, as the page itself would refuse such a value.
    exec("UPDATE customer SET credit_limit_cents = 1000000000000000 WHERE id = " + std::to_string(c2) + ";");
    exec("UPDATE partner SET credit_limit_cents = 1000000000000000 WHERE id = " + std::to_string(c2) + ";");
    // One request with its expected outcome: taken means that it must be accepted. The bound is
    // 100000000000000 cents, and stored values of ten times that pass only when sent back
    // unchanged. Lowering C2's limit by one cent is refused too, because the result is still past
    // the bound.
    struct Put {
        const char* label;
        std::string method;
        std::string path;
        json body;
        bool taken;
    } puts[] = {
        {"opening past the bound", "PUT", "/api/fund-accounts/" + std::to_string(cash),
         account("CASH", 100000000000001), false},
        {"opening below the bound", "PUT", "/api/fund-accounts/" + std::to_string(cash),
         account("CASH", -100000000000001), false},
        {"opening at the bound", "PUT", "/api/fund-accounts/" + std::to_string(cash),
         account("CASH", -100000000000000), true},
        {"stored opening past the bound, unchanged", "PUT", "/api/fund-accounts/2", account("BIG", 1000000000000000),
         true},
        {"stored opening past the bound, changed", "PUT", "/api/fund-accounts/2", account("BIG", 1000000000000001),
         false},
        {"new account past the bound", "POST", "/api/fund-accounts", account("NEW", 100000000000001), false},
        {"new account at the bound", "POST", "/api/fund-accounts", account("NEW", 100000000000000), true},
        {"credit limit past the bound", "PUT", "/api/customers/" + std::to_string(c1),
         customer("C1", 100000000000001), false},
        {"credit limit at the bound", "PUT", "/api/customers/" + std::to_string(c1), customer("C1", 100000000000000),
         true},
        {"stored limit past the bound, unchanged", "PUT", "/api/customers/" + std::to_string(c2),
         customer("C2", 1000000000000000), true},
        {"stored limit past the bound, changed", "PUT", "/api/customers/" + std::to_string(c2),
         customer("C2", 999999999999999), false},
        {"new customer past the bound", "POST", "/api/customers", customer("C3", 100000000000001), false},
    };
    for (const Put& p : puts) {
        // Taken for each request, since the accepted ones change data and only the refused ones
        // must leave it alone.
        const Unchanged before = state();
        const HttpResult answer = admin().send(p.method, p.path, p.body.dump(), "application/json");
        if (p.taken) {
            EXPECT_EQ(answer.status, 200) << p.label << " " << answer.body;
        } else {
            // The pages answer with an INVALID_INPUT envelope instead of a row report, but with
            // the same wording as the imports.
            expect_envelope(answer, 400, "INVALID_INPUT", over);
            expect_unchanged(before, p.label);
        }
    }
    // The accepted limit must reach the partner row as well as the customer.
    EXPECT_EQ(scalar("SELECT credit_limit_cents FROM partner WHERE id = ?;", c1), 100000000000000);

    // A receipt of the whole opening, so the fund and statement lines move.
    const HttpResult paid = admin().post("/api/settlements", json{{"direction", 1},
                                                                  {"partner_key", "C:" + std::to_string(c1)},
                                                                  {"amount_cents", 100000000000000},
                                                                  {"account_id", cash},
                                                                  {"method", "CASH"},
                                                                  {"allocations", json::array()}});
    // The receipt of 100000000000000 cents is as large as the opening of C1 and has no
    // allocations. It must succeed, or the reports below would run without any movement.
    ASSERT_EQ(paid.status, 200) << paid.body;

    // Covers the JSON, CSV and workbook forms as well as single and combined accounts. Only the
    // status is checked: the point is that sums of this size don't make a report fail, not what it
    // prints.
    for (const std::string& path : std::vector<std::string>{
             "/api/reports/ar-ap-aging", "/api/reports/ar-ap-aging?direction=AR",
          "/api/reports/ar-ap-aging?direction=AP&format=csv", "/api/reports/dashboard",
          "/api/partners/merge-preview", "/api/reports/statement?partner_key=C:" + std::to_string(c1),
          "/api/reports/statement?partner_key=C:" + std::to_string(c2) + "&format=xlsx",
          "/api/reports/fund-balances", "/api/reports/fund-balances?format=csv",
          "/api/reports/fund-ledger?account_id=all", "/api/reports/fund-ledger?account_id=" + std::to_string(cash),
          "/api/reports/stock-balance", "/api/reports/inventory-summary"}) {
        const HttpResult answer = admin().get(path);
        EXPECT_EQ(answer.status, 200) << path << " " << answer.body;
    }
}

TEST_F(OpeningTest, BusinessBlocksKinds) {
    // One approved sales issue blocks stock, receivables and payables.
    const int64_t item = add_item("A", "甲");
    const int64_t customer = add_customer("C1", "客户");
    // A plain OTH_IN receipt with the category OTHER is enough to block; only the category OPENING
    // is treated differently, as the stock import test shows.
    DocInput receipt;
    receipt.doc_type = "OTH_IN";
    receipt.warehouse_id = 1;
    receipt.biz_category = "OTHER";
    receipt.request_id = "r1";
    DocLineInput line;
    line.item_id = item;
    // Quantities are in ten-thousandths, so this is 1 piece at 1.00 yuan.
    line.qty = 10000;
    line.price_cents = 100;
    receipt.lines = {line};
    services().document.save_and_approve(receipt, false);
    // Fund balances stay open, because a stock document moves no money on an account.
    EXPECT_EQ(allowed(), (std::vector<bool>{false, false, false, true}));
    const json blocked = status();
    // The status gives the bare reason. The import's refusal uses the same text and adds advice on
    // starting over.
    EXPECT_EQ(blocked[0]["reason"], "已有库存流水或已审核单据，不能导入库存期初");
    EXPECT_EQ(blocked[2]["reason"], "已有应收应付台账或已审核单据，不能导入应收应付期初");
    (void)customer;

    // A settlement alone blocks fund balances.
    exec("INSERT INTO settlement (id, settle_no, direction, partner_key, partner_name, settled_on, amount_cents, "
         "created_at, created_by) VALUES (1, 'SK1', 1, 'T:x', 'x', '2024-01-01', 1, 'now', 'x');");
    // One text covers both blockers of this kind, a settlement and an earlier import, so it
    // doesn't tell which one applied.
    EXPECT_EQ(status()[3]["reason"], "已有收付款记录或已导入过资金账户期初，不能重复导入");
}

// Two imports of one kind at the same time: one writes, the other reports
// the blocker; and the write itself asks the blocker again.
TEST_F(OpeningTest, OverlappingImportsWriteOnce) {
    add_customer("C1", "客户甲");
    const std::string sheet = sheet_xlsx(kReceivable, {{"C1", "10", "2024-01-01"}});
    HttpResult first;
    HttpResult second;
    {
        // A second client, so the two threads don't share one connection object; the first thread
        // uses the default client of upload.
        ApiClient other = admin();
        std::thread a([&] { first = upload("/api/openings/receivable/import", sheet); });
        std::thread b([&] { second = upload("/api/openings/receivable/import", sheet, "", &other); });
        // Both results are written by the threads and may be read only after the joins.
        a.join();
        b.join();
    }
    // Each comparison counts as 0 or 1, so the sum demands exactly one success, whichever thread
    // wins.
    EXPECT_EQ((first.status == 200) + (second.status == 200), 1) << first.body << " / " << second.body;
    // The loser must be turned away in an orderly manner; a lock error answered as 500 would fail
    // here.
    EXPECT_EQ((first.status == 400) + (second.status == 400), 1);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM ar_ap_entry;"), 1);

    // What a write finds inside its own transaction decides.
    std::string ran;
    // The ledger already holds the entry from above, so the blocker is returned and the callback
    // must not run.
    const std::string blocker = write_unless_blocked(db(), OpeningKind::receivable, [&](sqlite3*) { ran = "ran"; });
    EXPECT_EQ(blocker, "已有应收应付台账或已审核单据，不能导入应收应付期初");
    EXPECT_EQ(ran, "");
    // An empty result means that the callback ran. Payables are free, since the only entry is a
    // receivable.
    EXPECT_EQ(write_unless_blocked(db(), OpeningKind::payable, [&](sqlite3*) { ran = "ran"; }), "");
    EXPECT_EQ(ran, "ran");
}

} // namespace
} // namespace mirvel::test
