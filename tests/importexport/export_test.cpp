// Exports and templates through the real server: exact CSV bytes, the XLSX
// read back, the format parameter, file names, text-formatted code columns,
// and an export imported again changes no value (free unit texts and codes
// with edge blanks included).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/db.h"
#include "core/xlsx_reader.h"
#include "core/zip_reader.h"
#include "import_fixture.h"
#include "masterdata/item_barcodes.h"

namespace mirvel::test {
namespace {

using nlohmann::json;

// Gives the date part of a download name by dropping the dashes, so 2024-02-05 would become
// 20240205.
std::string today_stamp() {
    std::string out;
    for (char c : today_text()) {
        if (c != '-') out.push_back(c);
    }
    return out;
}

// A part that is not in the archive gives an empty string, so a search in it fails as an ordinary
// expectation instead of dereferencing a null entry.
std::string part(const std::string& xlsx, const std::string& name) {
    ZipArchive zip(xlsx);
    const ZipEntry* entry = zip.find(name);
    return entry ? zip.extract(*entry) : "";
}

class ExportTest : public ImportApiTest {};

// Each field is picked to trigger one writing rule. A comma, a quote or a line break forces
// quoting, with inner quotes doubled, while a leading =, +, - or @ gets an apostrophe in front.
// The phone 021-5555 holds its dash inside, so it goes out bare.
TEST_F(ExportTest, SupplierCsvBytes) {
    gen::SupplierRow s1;
    s1.code = "S01";
    s1.name = "a,b";
    s1.contact = "say \"hi\"";
    s1.phone = "021-5555";
    s1.tax_no = "=1+1";
    s1.address = "两行\n地址";
    services().supplier.create(s1);
    gen::SupplierRow s2;
    s2.code = "S02";
    s2.name = "-停用";
    s2.contact = "+86 张三";
    s2.address = "@home";
    s2.status = false;
    services().supplier.create(s2);
    // This supplier is deleted right after it is made and must be missing from the expected body,
    // whereas the disabled S02 still exports, with 否.
    services().supplier.remove(add_supplier("S03", "已删除"));

    const HttpResult r = admin().get("/api/suppliers/export?format=csv");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.header("Content-Type"), "text/csv; charset=utf-8");
    EXPECT_EQ(r.header("Content-Disposition"), "attachment; filename=\"suppliers-" + today_stamp() + ".csv\"");
    // Comparing the whole body also pins the byte order mark, the CRLF after each record, and the
    // plain LF kept inside the quoted address.
    EXPECT_EQ(r.body,
              "\xEF\xBB\xBF"
              "编码,名称,联系人,电话,税号,地址,启用\r\n"
              "S01,\"a,b\",\"say \"\"hi\"\"\",021-5555,'=1+1,\"两行\n地址\",是\r\n"
              "S02,'-停用,'+86 张三,,,'@home,否\r\n");
    // The post-routing hook audits the download.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM audit_log WHERE action = 'export' AND entity_no = "
                     "'/api/suppliers/export';"),
              1);
}

TEST_F(ExportTest, ItemAndCustomerCsvBytes) {
    // Category 9 lies under 7, so its item exports the names from the root down, 水果/柑橘, and not
    // the stored id path /7/9/. Category 11 is marked deleted, so the item pointing at it exports
    // an empty path.
    exec("INSERT INTO item_category (id, parent_id, name, path, sort_order, status, is_deleted, created_at, "
         "created_by, updated_at, updated_by) VALUES (7, 0, '水果', '/7/', 0, 1, 0, 'now', 'x', 'now', 'x'), "
         "(9, 7, '柑橘', '/7/9/', 0, 1, 0, 'now', 'x', 'now', 'x'), (11, 0, '旧类', '/11/', 0, 1, 1, 'now', 'x', "
         "'now', 'x');");
    // The tax rate is stored in hundredths of a percent: 650 prints as 6.50 and, further down, 5
    // prints as 0.05.
    const int64_t a = add_item("A1", "青柚", 1, 650, "500g");
    replace_item_barcodes(db(), a, {"111", "222", "333"});
    exec("UPDATE item SET category_id = 9 WHERE id = " + std::to_string(a) + ";");
    const int64_t b = add_item("B1", "红柚", 4, 5);
    // This barcode is written straight into the item row, without replace_item_barcodes, and must
    // still be exported.
    exec("UPDATE item SET barcode = '690', category_id = 11, status = 0 WHERE id = " + std::to_string(b) + ";");
    add_item("C1", "无条码");

    HttpResult r = admin().get("/api/items/export?format=csv");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.body,
              "\xEF\xBB\xBF"
              "商品编码,商品名称,规格,计量单位,分类路径,条码,税率%,启用\r\n"
              "A1,青柚,500g,件,水果/柑橘,111|222|333,6.50,是\r\n"
              "B1,红柚,,箱,,690,0.05,否\r\n"
              "C1,无条码,,件,,,0.00,是\r\n");

    gen::CustomerRow c;
    c.code = "K1";
    c.name = "客户";
    // 100000 cents must print as 1000.00 yuan with no thousands comma, which the money reader
    // would refuse on import.
    c.credit_limit_cents = 100000;
    services().customer.create(c);
    r = admin().get("/api/customers/export?format=csv");
    EXPECT_EQ(r.body,
              "\xEF\xBB\xBF"
              "编码,名称,联系人,电话,税号,信用额度（元）,地址,启用\r\n"
              "K1,客户,,,,1000.00,,是\r\n");
}

// The exact lowercase value csv selects CSV. Another spelling, an unknown format, an empty value
// or no parameter at all gives XLSX with status 200, so a mistyped format is no error.
TEST_F(ExportTest, FormatNamesAndTemplates) {
    add_item("A1", "青柚");
    struct Case {
        const char* query;
        bool csv;
    };
    for (const Case& c : {Case{"?format=csv", true}, Case{"?format=CSV", false}, Case{"?format=xls", false},
                          Case{"", false}, Case{"?format=", false}, Case{"?format=xlsx", false}}) {
        const HttpResult r = admin().get(std::string("/api/items/export") + c.query);
        ASSERT_EQ(r.status, 200) << c.query;
        if (c.csv) {
            EXPECT_EQ(r.body.rfind("\xEF\xBB\xBF", 0), 0u) << c.query;
            // The byte order mark is enough to tell that CSV was chosen; the checks below read a
            // workbook and would fail on CSV text.
            continue;
        }
        EXPECT_EQ(r.header("Content-Type"), "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet");
        EXPECT_EQ(r.header("Content-Disposition"), "attachment; filename=\"items-" + today_stamp() + ".xlsx\"");
        const SheetTable t = read_first_sheet(r.body);
        EXPECT_EQ(t.header.at(0), "商品编码") << c.query;
        ASSERT_EQ(t.rows.size(), 1u) << c.query;
        // The row reads back with eight cells, the blank ones included, so values stay under their
        // own headers.
        EXPECT_EQ(t.rows[0].cells, (std::vector<std::string>{"A1", "青柚", "", "件", "", "", "0.00", "是"}));
        EXPECT_NE(part(r.body, "xl/workbook.xml").find("name=\"商品\""), std::string::npos);
    }

    struct Template {
        std::string path;
        std::string file;
        std::string sheet;
        std::vector<std::string> header;
        // These positions count from 1, as the min and max attributes in the worksheet do.
        std::vector<int> text_columns;
    };
    const std::vector<Template> templates = {
        {"/api/customers/template", "customer-import-template.xlsx", "客户",
         {"编码", "名称", "联系人", "电话", "税号", "信用额度（元）", "地址", "启用"}, {1, 4, 5}},
        {"/api/items/template", "item-import-template.xlsx", "商品",
         {"商品编码", "商品名称", "规格", "计量单位", "分类路径", "条码", "税率%", "启用"}, {1, 6}},
        {"/api/suppliers/template", "supplier-import-template.xlsx", "供应商",
         {"编码", "名称", "联系人", "电话", "税号", "地址", "启用"}, {1, 4, 5}},
        {"/api/openings/stock/template", "stock-opening-template.xlsx", "库存期初",
         {"仓库编码", "商品编码", "数量", "成本单价（元）"}, {1, 2}},
        {"/api/openings/fund/template", "fund-opening-template.xlsx", "资金账户期初",
         {"账户编码", "期初余额（元）"}, {1}},
        {"/api/openings/receivable/template", "receivable-opening-template.xlsx", "应收期初",
         {"客户编码", "金额（元）", "业务日期", "到期日期"}, {1}},
    };
    for (const Template& t : templates) {
        const HttpResult r = admin().get(t.path);
        ASSERT_EQ(r.status, 200) << t.path;
        EXPECT_EQ(r.header("Content-Disposition"), "attachment; filename=\"" + t.file + "\"");
        const SheetTable sheet = read_first_sheet(r.body);
        EXPECT_EQ(sheet.header, t.header) << t.path;
        // A template carries its header and no sample row, so one sent back unfilled would hold no
        // data rows.
        EXPECT_TRUE(sheet.rows.empty()) << t.path;
        EXPECT_NE(part(r.body, "xl/workbook.xml").find("name=\"" + t.sheet + "\""), std::string::npos) << t.path;
        // The code columns carry the text format (style 3, "@") for what is typed later.
        const std::string worksheet = part(r.body, "xl/worksheets/sheet1.xml");
        for (int column : t.text_columns) {
            // With no data cells to carry a style, the format has to sit on the column itself.
            // Each text column is expected as its own col element with min equal to max, so
            // merging neighbours such as 4 and 5 into one range would fail here.
            const std::string col = "<col min=\"" + std::to_string(column) + "\" max=\"" + std::to_string(column) +
                                    "\" width=\"16\" style=\"3\"";
            EXPECT_NE(worksheet.find(col), std::string::npos) << t.path << " column " << column;
        }
        // Number format 49 is the spreadsheet's built-in text format, and the stylesheet must
        // define a cell format that uses it for the columns to be text.
        EXPECT_NE(part(r.body, "xl/styles.xml").find("<xf numFmtId=\"49\""), std::string::npos);
    }
    // A kind that does not exist answers 404 instead of an empty template.
    EXPECT_EQ(admin().get("/api/openings/other/template").status, 404);
}

// Codes and phones with leading zeros must be written as strings in the text style. As numbers,
// 001 would turn into 1 and no longer match its customer on import.
TEST_F(ExportTest, CodeCellsAreTextCells) {
    gen::CustomerRow c;
    c.code = "001";
    c.name = "零零一";
    c.phone = "0571";
    services().customer.create(c);
    const HttpResult r = admin().get("/api/customers/export");
    const std::string worksheet = part(r.body, "xl/worksheets/sheet1.xml");
    // The data starts in row 2, below the header, so A2 is the code and D2 the phone, which is the
    // fourth column.
    EXPECT_NE(worksheet.find("<c r=\"A2\" s=\"3\" t=\"inlineStr\"><is><t xml:space=\"preserve\">001</t>"),
              std::string::npos)
        << worksheet;
    EXPECT_NE(worksheet.find("<c r=\"D2\" s=\"3\" t=\"inlineStr\"><is><t xml:space=\"preserve\">0571</t>"),
              std::string::npos);
}

// What a spreadsheet program saves from a CSV download: each field a text cell.
std::string csv_saved_as_xlsx(const std::string& csv) {
    Grid rows = parse_csv(csv);
    if (rows.empty()) return "";
    // The header is copied out before the erase, which would otherwise destroy the row it refers
    // to.
    const std::vector<std::string> header = rows.front();
    rows.erase(rows.begin());
    return sheet_xlsx(header, rows);
}

// A listing without what every write stamps anew.
json records_of(const HttpResult& listed) {
    json rows = listed.json();
    for (json& row : rows) {
        row.erase("version");
        row.erase("updated_at");
    }
    return rows;
}

// Runs six round trips over one database, each kind as XLSX and then as CSV, and compares the
// listings around each trip. The data gathers the values most likely to change on the way: leading
// formula signs, shared unit names, disabled rows and codes with blanks.
TEST_F(ExportTest, ReimportedExportChangesNothing) {
    exec("INSERT INTO item_category (id, parent_id, name, path, sort_order, status, is_deleted, created_at, "
         "created_by, updated_at, updated_by) VALUES (7, 0, '水果', '/7/', 0, 1, 0, 'now', 'x', 'now', 'x'), "
         "(9, 7, '柑橘', '/7/9/', 0, 1, 0, 'now', 'x', 'now', 'x');");
    const int64_t a = add_item("A1", "青柚", 3, 1300, "500g");
    replace_item_barcodes(db(), a, {"111", "222"});
    exec("UPDATE item SET category_id = 9 WHERE id = " + std::to_string(a) + ";");
    const int64_t b = add_item("B1", "-红柚", 4, 5);
    exec("UPDATE item SET status = 0 WHERE id = " + std::to_string(b) + ";");
    // The built-in unit renamed after items use it; two live units share a name.
    const int64_t gone = add_item("D1", "已删除", 1);
    // The item is deleted before its unit is renamed, so the rename must leave its stored unit
    // text at 件 while the live J1 follows to 只.
    services().item.remove(gone);
    add_item("J1", "@件装", 1);
    // Both units are called 箱, so that name in an export could not say which one an item uses. The
    // export therefore writes the unit's code for these items, and the import has to accept a code
    // where a name is usual.
    const int64_t box_a = add_unit("BOXA", "箱", 0);
    const int64_t box_b = add_unit("BOXB", "箱", 0);
    add_item("X1", "=甲箱", box_a);
    add_item("X2", "+乙箱", box_b);
    add_item("X3", "丙箱", add_unit("箱", "箱", 0));  // its code reads like the shared name
    // The rename runs after the items exist, to show that it reaches the unit text copied into
    // live item rows and not just the unit itself.
    ASSERT_EQ(admin().put("/api/units/1", json{{"code", "JIAN"}, {"name", "只"}, {"qty_decimals", 0}}).status, 200);
    EXPECT_EQ(text("SELECT unit FROM item WHERE code = 'J1';"), "只");
    EXPECT_EQ(text("SELECT unit FROM item WHERE code = 'D1';"), "件");

    gen::CustomerRow c;
    c.code = "K1";
    c.name = "+客户";
    c.phone = "+86 021";
    c.tax_no = "=x";
    // An amount with odd cents shows rounding at once: it has to travel as 123.45 and return as
    // 12345.
    c.credit_limit_cents = 12345;
    c.status = false;
    services().customer.create(c);
    gen::CustomerRow c2;
    c2.code = "K2";
    c2.name = "@客户";
    c2.address = "-地址";
    services().customer.create(c2);
    gen::SupplierRow s;
    s.code = "S1";
    s.name = "供应商";
    s.address = "地址";
    services().supplier.create(s);
    gen::SupplierRow s2;
    s2.code = "S2";
    s2.name = "-供应商";
    s2.contact = "=联系人";
    s2.phone = "@021";
    s2.status = false;
    services().supplier.create(s2);

    // Free unit texts (no unit behind them), and codes kept with blanks at
    // their ends from before writes trimmed them.
    for (const char* unit : {"盒子", "箱"}) {
        // Unit id 0 means the text stands alone. The second text, 箱, is also the name of live
        // units, which is the case where a lookup on import could wrongly tie the item to one of
        // them.
        gen::ItemRow loose;
        loose.code = std::string("F-") + unit;
        loose.name = "散装";
        loose.unit_id = 0;
        loose.unit = unit;
        services().item.create(loose);
    }
    // SQL sets these codes directly, with a blank in front, a blank behind and a tab in front, so
    // that both ends and more than one kind of blank are covered.
    exec("UPDATE item SET code = ' ' || code WHERE code = 'B1';");
    exec("UPDATE customer SET code = code || ' ' WHERE code = 'K2';");
    exec("UPDATE supplier SET code = char(9) || code WHERE code = 'S1';");

    struct Case {
        const char* base;
        bool csv;
    } cases[] = {{"/api/items", false},     {"/api/items", true},     {"/api/customers", false},
                 {"/api/customers", true},  {"/api/suppliers", false}, {"/api/suppliers", true}};
    for (const Case& k : cases) {
        const std::string what = std::string(k.base) + (k.csv ? " csv" : " xlsx");
        // The listing is read anew for each trip, so a difference belongs to the trip that caused
        // it.
        const json before = records_of(admin().get(k.base));
        const HttpResult exported = admin().get(std::string(k.base) + "/export" + (k.csv ? "?format=csv" : ""));
        ASSERT_EQ(exported.status, 200) << what;
        if (k.csv && std::string(k.base) == "/api/items") {
            // Units named alike go out by code; the renamed one by its new name.
            EXPECT_NE(exported.body.find("X1,'=甲箱,,BOXA,"), std::string::npos) << exported.body;
            EXPECT_NE(exported.body.find("J1,'@件装,,只,"), std::string::npos) << exported.body;
        }
        const HttpResult r =
            upload(std::string(k.base) + "/import", k.csv ? csv_saved_as_xlsx(exported.body) : exported.body);
        ASSERT_EQ(r.status, 200) << what << " " << r.body;
        // Nothing inserted means that the codes with blanks still found their own rows instead of
        // creating trimmed twins.
        EXPECT_EQ(r.json()["inserted"], 0) << what;
        // The updated count covers each matched row, even one whose values come back the same.
        EXPECT_EQ(r.json()["updated"], before.size()) << what;
        EXPECT_EQ(records_of(admin().get(k.base)), before) << what;
    }
}

// An export imported back untouched rewrites nothing: texts the API kept
// with blanks at their ends, free unit texts with blanks, codes and barcodes
// kept from before with White_Space at their ends all stay byte for byte,
// versions and stamps included. A cell that differs once trimmed is stored
// as the import stores it; a unit cell that is not the item's own text must
// name a unit.
TEST_F(ExportTest, AnUntouchedRoundTripRewritesNoStoredText) {
    ApiClient& api = admin();
    // Creates a record through the API and returns its id, or 0 when the reply holds none; a
    // failed request is reported with its path.
    const auto made = [&](const std::string& path, const json& body) {
        const HttpResult r = api.post(path, body);
        EXPECT_EQ(r.status, 200) << path << " " << r.body;
        return r.json().value("id", int64_t{0});
    };
    // The API keeps the blanks in name, spec and unit, so the later comparison can tell whether
    // the import trimmed a stored text. Unit id 0 makes the unit free text.
    const int64_t spaced = made("/api/items", {{"code", "RT1"}, {"name", " 前后空格名 "}, {"spec", "  规格  "},
                                               {"unit_id", 0}, {"unit", " 托盘 "}, {"barcode", "6901"}});
    made("/api/items", {{"code", "RT2"}, {"name", "名 "}, {"unit_id", 0}, {"unit", "箱子"}});
    const int64_t legacy = made("/api/items", {{"code", "RT3"}, {"name", "旧码"}, {"unit_id", 1}});
    made("/api/customers", {{"code", "RC1"}, {"name", " 客户甲 "}, {"contact", " 张三 "}, {"phone", " 021-1 "},
                            {"tax_no", " 91 "}, {"address", " 一楼 "}, {"credit_limit_cents", 10000}});
    const int64_t legacy_customer = made("/api/customers", {{"code", "RC2"}, {"name", "客户乙"}});
    made("/api/suppliers", {{"code", "RS1"}, {"name", " 供应商 "}, {"contact", "李四 "}, {"phone", " 010"},
                            {"tax_no", "92 "}, {"address", "  二楼"}});
    // 12288 is the ideographic space, 160 the no-break space and 8195 the em space. Trimming
    // limited to ASCII blanks would miss them, and the codes would not match their rows.
    exec("UPDATE item SET code = char(12288) || 'RT3' WHERE id = " + std::to_string(legacy) + ";");
    exec("UPDATE item_barcode SET barcode = '6901' || char(160) WHERE item_id = " + std::to_string(spaced) + ";");
    // The barcode is held both in item_barcode and in the item row, so both copies get the same
    // odd ending and stay in agreement.
    exec("UPDATE item SET barcode = '6901' || char(160) WHERE id = " + std::to_string(spaced) + ";");
    exec("UPDATE customer SET code = 'RC2' || char(8195) WHERE id = " + std::to_string(legacy_customer) + ";");

    // Dumps each column of each row as text in rowid order. As versions and time stamps are in the
    // dump too, even a rewrite with equal values would show.
    const auto rows = [&](const char* table) {
        std::string out;
        db().read([&](sqlite3* conn) {
            Stmt s(conn, std::string("SELECT * FROM ") + table + " ORDER BY rowid;");
            while (s.step()) {
                for (int c = 0; c < sqlite3_column_count(s.handle()); ++c) out += s.text(c) + "|";
                out += "\n";
            }
        });
        return out;
    };
    // Barcodes sit in their own table, so an import that deleted and rewrote them would pass a
    // check of item alone; partner is watched along with customers and suppliers.
    const auto stored = [&] {
        return rows("item") + rows("item_barcode") + rows("customer") + rows("supplier") + rows("partner");
    };
    // This snapshot is taken once and serves all six trips and the refused import after them, so a
    // change made by one trip cannot become the next one's baseline.
    const std::string before = stored();
    for (const char* base : {"/api/items", "/api/customers", "/api/suppliers"}) {
        for (const bool csv : {false, true}) {
            SCOPED_TRACE(std::string(base) + (csv ? " csv" : " xlsx"));
            const HttpResult exported = api.get(std::string(base) + "/export" + (csv ? "?format=csv" : ""));
            ASSERT_EQ(exported.status, 200);
            const HttpResult r = upload(std::string(base) + "/import", csv ? csv_saved_as_xlsx(exported.body) : exported.body);
            ASSERT_EQ(r.status, 200) << r.body;
            EXPECT_EQ(r.json()["inserted"], 0);
            EXPECT_EQ(stored(), before);
        }
    }

    // A cell that differs is stored as the import stores it (trimmed), one
    // equal once trimmed keeps the stored text; a unit cell other than the
    // item's own text names a unit or is refused.
    const std::vector<std::string> header = {"商品编码", "商品名称", "规格", "计量单位"};
    // The blank name and spec raise no error for an item that exists: the error list must hold the
    // unit alone. It is reported on row 2, since the header is row 1.
    HttpResult r = upload("/api/items/import", sheet_xlsx(header, {{"RT1", "", "", "托盘2"}}));
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(r.json()["errors"], json::array({json{{"row", 2}, {"column", "计量单位"}, {"reason", "单位「托盘2」不存在"}}}));
    EXPECT_EQ(stored(), before);
    const std::string version = "SELECT version FROM item WHERE id = " + std::to_string(spaced) + ";";
    // Read before the upload, so the check below can show that a real change raises the version by
    // exactly one.
    const int64_t old_version = scalar(version);
    // Three rules meet in one row. The name differs and is stored trimmed as 新名; 规格 equals the
    // stored spec once trimmed, so the stored blanks stay; 件 is not the item's own unit text, so
    // it is looked up and ties the item to unit 1.
    r = upload("/api/items/import", sheet_xlsx(header, {{"RT1", " 新名 ", "规格", "件"}}));
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(text("SELECT name || '|' || spec || '|' || unit || '|' || unit_id FROM item WHERE id = " +
                   std::to_string(spaced) + ";"),
              "新名|  规格  |件|1");
    EXPECT_EQ(scalar(version), old_version + 1);
}

} // namespace
} // namespace mirvel::test
