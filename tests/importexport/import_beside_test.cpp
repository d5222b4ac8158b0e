// Imports beside other writers, and the keys an import matches, through the
// real server: an edit that lands between an import's check and its write
// stays while the import's own cells land too; a record deleted in that gap
// is a row problem and nothing is written; sheet codes meet stored codes
// without their edge blanks; number cells that a spreadsheet program has cut
// short are row problems; an item's barcode field and its list stay one.
#include <gtest/gtest.h>

#include <functional>

#include <nlohmann/json.hpp>

#include "core/xlsx_writer.h"
#include "import_fixture.h"
#include "importexport/master_import.h"
#include "masterdata/item_barcodes.h"

namespace mirvel::test {
namespace {

using nlohmann::json;

const std::vector<std::string> kItemHeader = {"商品编码", "商品名称", "规格", "计量单位",
                                              "分类路径", "条码",     "税率%", "启用"};
const std::vector<std::string> kCustomerHeader = {"编码", "名称",           "联系人", "电话",
                                                  "税号", "信用额度（元）", "地址",   "启用"};
const std::vector<std::string> kSupplierHeader = {"编码", "名称", "联系人", "电话", "税号", "地址", "启用"};

class ImportBeside : public ImportApiTest {
protected:
    void TearDown() override {
        set_import_gap_hook({});
        ImportApiTest::TearDown();
    }

    // The record as `client` (the administrator by default) lists it.
    json record(const std::string& base, int64_t id, ApiClient* client = nullptr) {
        for (const json& row : (client ? *client : admin()).get(base).json()) {
            if (row["id"] == id) return row;
        }
        return nullptr;
    }

    json errors_of(const HttpResult& r) {
        EXPECT_EQ(r.status, 400) << r.body;
        return r.json()["errors"];
    }
};

json issue(int row, const std::string& column, const std::string& reason) {
    return json{{"row", row}, {"column", column}, {"reason", reason}};
}

// A PUT made with the version its sender read, landing after the import
// has checked its sheet and taken its backup but before it writes.
TEST_F(ImportBeside, AnEditMadeWhileTheImportRunsStays) {
    const int64_t customer = add_customer("C1", "甲公司");
    const int64_t supplier = add_supplier("S1", "甲供应");
    const int64_t item = add_item("I1", "旧名");
    const struct Case {
        const char* base;
        int64_t id;
        std::vector<std::string> header;
        Rows rows;
        const char* edited;      // the member the colleague changes
        const char* edit_value;
        const char* imported;    // the member the sheet fills
        const char* import_value;
    } cases[] = {
        {"/api/customers", customer, kCustomerHeader, {{"C1", "", "张三"}}, "name", "乙公司", "contact", "张三"},
        {"/api/suppliers", supplier, kSupplierHeader, {{"S1", "", "", "021-1"}}, "name", "乙供应", "phone", "021-1"},
        {"/api/items", item, kItemHeader, {{"I1", "", "500g"}}, "name", "新名", "spec", "500g"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.base);
        ApiClient colleague = admin_client(server());
        const std::string path = std::string(c.base) + "/" + std::to_string(c.id);
        int edit_status = 0;
        set_import_gap_hook([&] {
            json body = record(c.base, c.id, &colleague);
            body[c.edited] = c.edit_value;
            edit_status = colleague.put(path, body).status;
        });
        const HttpResult r = upload(std::string(c.base) + "/import", sheet_xlsx(c.header, c.rows));
        set_import_gap_hook({});
        ASSERT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(r.json()["updated"], 1);
        EXPECT_EQ(edit_status, 200);
        const json after = record(c.base, c.id);
        EXPECT_EQ(after[c.edited], c.edit_value);
        EXPECT_EQ(after[c.imported], c.import_value);
    }
}

// Deleted, or its code taken by another record, or its unit or category
// gone, between the check and the write: a row problem, nothing written.
TEST_F(ImportBeside, ChecksRepeatedInsideTheWrite) {
    const int64_t gone = add_customer("C1", "甲");
    add_customer("C2", "乙");
    add_item("I1", "商品");
    const HttpResult unit = admin().post("/api/units", {{"code", "PAL"}, {"name", "托盘"}});
    ASSERT_EQ(unit.status, 200) << unit.body;
    const int64_t box = unit.json()["id"].get<int64_t>();
    const struct Case {
        const char* what;
        const char* path;
        std::vector<std::string> header;
        Rows rows;
        std::function<void(ApiClient&)> meanwhile;
        json errors;
    } cases[] = {
        {"customer deleted",
         "/api/customers/import",
         kCustomerHeader,
         {{"C2", "乙2"}, {"C1", "甲2"}},
         [&](ApiClient& c) { EXPECT_EQ(c.del("/api/customers/" + std::to_string(gone)).status, 200); },
         json::array({issue(3, "编码", "记录已被删除")})},
        {"new code taken meanwhile",
         "/api/customers/import",
         kCustomerHeader,
         {{"C3", "丙"}},
         [&](ApiClient& c) { EXPECT_EQ(c.post("/api/customers", {{"code", "C3 "}, {"name", "抢先"}}).status, 200); },
         nullptr},
        {"unit deleted",
         "/api/items/import",
         kItemHeader,
         {{"I1", "", "", "托盘"}},
         [&](ApiClient& c) { EXPECT_EQ(c.del("/api/units/" + std::to_string(box)).status, 200); },
         json::array({issue(2, "计量单位", "单位「托盘」不存在")})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ApiClient colleague = admin_client(server());
        set_import_gap_hook([&] { c.meanwhile(colleague); });
        const HttpResult r = upload(c.path, sheet_xlsx(c.header, c.rows));
        set_import_gap_hook({});
        if (c.errors.is_null()) {
            // The row finds the record made meanwhile and updates it.
            ASSERT_EQ(r.status, 200) << r.body;
            EXPECT_EQ(r.json()["inserted"], 0);
            EXPECT_EQ(r.json()["updated"], 1);
            EXPECT_EQ(scalar("SELECT COUNT(*) FROM customer WHERE trim(code) = 'C3';"), 1);
            EXPECT_EQ(text("SELECT name FROM customer WHERE trim(code) = 'C3';"), "丙");
            continue;
        }
        EXPECT_EQ(r.status, 400);
        EXPECT_EQ(r.json()["errors"], c.errors) << r.body;
    }
    // Nothing of the refused sheets was written.
    EXPECT_EQ(text("SELECT name FROM customer WHERE code = 'C2';"), "乙");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM audit_log WHERE action = 'import' AND entity = 'item';"), 0);
}

// Stored codes with blanks at their ends (kept from before writes trimmed
// them) are found by the sheet's code; two of them alike once trimmed are
// a row problem.
TEST_F(ImportBeside, SheetCodesMeetStoredCodesTrimmed) {
    const int64_t spaced = add_customer("K1", "甲");
    exec("UPDATE customer SET code = ' K1' WHERE id = " + std::to_string(spaced) + ";");
    const int64_t a = add_supplier("G1", "甲");
    const int64_t b = add_supplier("G2", "乙");
    exec("UPDATE supplier SET code = 'G1 ' WHERE id = " + std::to_string(a) + ";");
    exec("UPDATE supplier SET code = '\tG1' WHERE id = " + std::to_string(b) + ";");
    const int64_t item = add_item("P1", "商品");
    exec("UPDATE item SET code = 'P1\t' WHERE id = " + std::to_string(item) + ";");

    HttpResult r = upload("/api/customers/import", sheet_xlsx(kCustomerHeader, {{"K1", "甲改"}}));
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json()["inserted"], 0);
    EXPECT_EQ(text("SELECT code || '|' || name FROM customer WHERE id = " + std::to_string(spaced) + ";"), " K1|甲改");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM customer;"), 1);

    r = upload("/api/items/import", sheet_xlsx(kItemHeader, {{" P1 ", "商品改"}}));
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json()["inserted"], 0);
    EXPECT_EQ(text("SELECT code || '|' || name FROM item WHERE id = " + std::to_string(item) + ";"), "P1\t|商品改");

    const std::string before = tables();
    r = upload("/api/suppliers/import", sheet_xlsx(kSupplierHeader, {{"G9", "新"}, {"G1", "改"}}));
    EXPECT_EQ(errors_of(r),
              json::array({issue(3, "编码", "编码「G1」对应多条记录（首尾空格不同），请先在页面中改码")}));
    EXPECT_EQ(tables(), before);
}

// A sheet code equal byte for byte to a stored code names that record, even
// where stored codes are alike once every White_Space character at their
// ends is removed; only a code equal to none is matched so trimmed. New
// codes and barcodes are stored trimmed, and a barcode alike once trimmed
// to another item's is that item's.
TEST_F(ImportBeside, SheetCodesMatchByteForByteThenTrimmed) {
    const int64_t plain = add_customer("K2", "甲");
    const int64_t spaced = add_customer("K3", "乙");
    exec("UPDATE customer SET code = 'K2' || char(160) WHERE id = " + std::to_string(spaced) + ";");
    const int64_t item = add_item("P2", "商品");
    exec("UPDATE item SET code = 'P2' || char(12288) WHERE id = " + std::to_string(item) + ";");
    const int64_t holder = add_item("H1", "持码");
    ASSERT_EQ(admin().put("/api/items/" + std::to_string(holder) + "/barcodes", {{"barcodes", {"690"}}}).status, 200);

    HttpResult r = upload("/api/customers/import",
                          sheet_xlsx(kCustomerHeader, {{"K2\u00A0", "乙改"}, {"K2", "甲改"}, {"\u3000N1\u2003", "新"}}));
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json()["updated"], 2);
    EXPECT_EQ(r.json()["inserted"], 1);
    EXPECT_EQ(text("SELECT name FROM customer WHERE id = " + std::to_string(plain) + ";"), "甲改");
    EXPECT_EQ(text("SELECT name FROM customer WHERE id = " + std::to_string(spaced) + ";"), "乙改");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM customer WHERE code = 'N1' AND name = '新';"), 1);

    const std::string before = tables();
    r = upload("/api/customers/import", sheet_xlsx(kCustomerHeader, {{"\u2003K2", "改"}}));
    EXPECT_EQ(errors_of(r),
              json::array({issue(2, "编码", "编码「K2」对应多条记录（首尾空格不同），请先在页面中改码")}));
    r = upload("/api/items/import", sheet_xlsx(kItemHeader, {{"P2", "改"}, {"P2\u3000", "再改"}}));
    // The repeated row is not looked up, so it counts as a new item.
    EXPECT_EQ(errors_of(r), json::array({issue(3, "商品编码", "与第 2 行重复"),
                                         issue(3, "计量单位", "新增商品时不能为空")}));
    r = upload("/api/items/import", sheet_xlsx(kItemHeader, {{"N2", "新品", "", "件", "", "\u3000690"}}));
    EXPECT_EQ(errors_of(r), json::array({issue(2, "条码", "条码已被商品 H1 占用：690")}));
    EXPECT_EQ(tables(), before);

    r = upload("/api/items/import", sheet_xlsx(kItemHeader, {{"\u00A0P2", "改", "", "", "", "\u2003691\u3000|692"}}));
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json()["inserted"], 0);
    EXPECT_EQ(text("SELECT code || '|' || name || '|' || barcode FROM item WHERE id = " + std::to_string(item) + ";"),
              "P2\u3000|改|691");
}

// A number cell of more than 15 significant digits in a code, barcode,
// phone or tax-number column has lost digits already.
TEST_F(ImportBeside, LongNumberCellsInTextColumns) {
    add_customer("C1", "甲");
    const std::string long_phone = "电话超过 15 位的数字已被表格软件改动，请把该列设为文本后重新填写";
    const std::string long_tax = "税号超过 15 位的数字已被表格软件改动，请把该列设为文本后重新填写";
    XlsxSheet customers("客户");
    customers.add_header_row(kCustomerHeader);
    customers.add_row({XlsxCell::text("C1"), XlsxCell::text(""), XlsxCell::text(""),
                       XlsxCell::integer(123456789012345678), XlsxCell::integer(913100001234567)});
    customers.add_row({XlsxCell::text("C2"), XlsxCell::text("乙"), XlsxCell::text(""), XlsxCell::integer(13800138000),
                       XlsxCell::integer(9131000012345678)});
    customers.add_row({XlsxCell::integer(1234567890123456), XlsxCell::text("丙")});
    const std::string before = tables();
    HttpResult r = upload("/api/customers/import", customers.build());
    EXPECT_EQ(errors_of(r), json::array({issue(2, "电话", long_phone), issue(3, "税号", long_tax),
                                         issue(4, "编码",
                                               "编码超过 15 位的数字已被表格软件改动，请把该列设为文本后重新填写")}));
    EXPECT_EQ(tables(), before);

    XlsxSheet items("商品");
    items.add_header_row(kItemHeader);
    items.add_row({XlsxCell::text("I1"), XlsxCell::text("商品"), XlsxCell::text(""), XlsxCell::text("件"),
                   XlsxCell::text(""), XlsxCell::integer(6901234567890123)});
    r = upload("/api/items/import", items.build());
    EXPECT_EQ(errors_of(r), json::array({issue(2, "条码",
                                               "条码超过 15 位的数字已被表格软件改动，请把该列设为文本后重新填写")}));

    // Fifteen digits and fewer read as before.
    XlsxSheet fine("客户");
    fine.add_header_row(kCustomerHeader);
    fine.add_row({XlsxCell::integer(1001), XlsxCell::text("丁"), XlsxCell::text(""), XlsxCell::integer(13800138000),
                  XlsxCell::integer(913100001234567)});
    r = upload("/api/customers/import", fine.build());
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(text("SELECT phone || '|' || tax_no FROM customer WHERE code = '1001';"), "13800138000|913100001234567");
}

// The barcode field is the list's primary row after every write of it.
TEST_F(ImportBeside, TheBarcodeFieldIsTheListsPrimary) {
    const int64_t item = add_item("I1", "商品");
    replace_item_barcodes(db(), item, {"111", "222"});
    const auto scan = [&](const std::string& code) {
        std::vector<std::string> found;
        for (const json& row : admin().get("/api/items?exact=" + code).json()) found.push_back(row["code"]);
        return found;
    };
    const auto list = [&] {
        std::vector<std::string> out;
        for (const auto& row : item_barcodes(db(), item)) out.push_back(row.barcode + (row.primary ? "*" : ""));
        return out;
    };
    const std::string path = "/api/items/" + std::to_string(item);
    const struct Step {
        const char* what;
        std::string barcode;
        std::vector<std::string> listed;
    } steps[] = {
        {"a new primary replaces the old one", "333", {"333*", "222"}},
        {"a secondary is promoted", "222", {"222*"}},
        {"sent again unchanged", "222", {"222*"}},
        {"emptied", "", {}},
        {"added when there is none", " 444 ", {"444*"}},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        json body = record("/api/items", item);
        body["barcode"] = s.barcode;
        const HttpResult r = admin().put(path, body);
        ASSERT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(list(), s.listed);
    }
    replace_item_barcodes(db(), item, {"444", "555"});
    json body = record("/api/items", item);
    body["barcode"] = "666";
    ASSERT_EQ(admin().put(path, body).status, 200);
    EXPECT_EQ(scan("444"), std::vector<std::string>{});
    EXPECT_EQ(scan("666"), std::vector<std::string>{"I1"});
    EXPECT_EQ(scan("555"), std::vector<std::string>{"I1"});
    // Held by another item's list: refused, nothing changes.
    const int64_t other = add_item("I2", "别的");
    replace_item_barcodes(db(), other, {"777", "888"});
    body = record("/api/items", item);
    body["barcode"] = "888";
    const HttpResult taken = admin().put(path, body);
    EXPECT_NE(taken.status, 200) << taken.body;
    EXPECT_EQ(taken.json().value("code", ""), "DUPLICATE_CODE");
    EXPECT_EQ(list(), (std::vector<std::string>{"666*", "555"}));

    // A no-op round trip keeps the list as it is.
    const json before = admin().get("/api/items").json();
    const HttpResult exported = admin().get("/api/items/export");
    ASSERT_EQ(exported.status, 200);
    const HttpResult r = upload("/api/items/import", exported.body);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(list(), (std::vector<std::string>{"666*", "555"}));
    EXPECT_EQ(scan("444"), std::vector<std::string>{});
    const json after = admin().get("/api/items").json();
    ASSERT_EQ(after.size(), before.size());
    for (size_t i = 0; i < after.size(); ++i) EXPECT_EQ(after[i]["barcodes"], before[i]["barcodes"]);
}

} // namespace
} // namespace mirvel::test
