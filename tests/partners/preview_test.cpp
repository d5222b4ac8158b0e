// The duplicate preview over one small fixture that forms every kind of
// group, and its three renderings compared whole; the route answers the JSON
// rendering unchanged.
#include <gtest/gtest.h>

#include "partner_fixture.h"
#include "partners/partner_preview.h"
#include "partners/preview_format.h"

namespace mirvel::test {
namespace {

// Writes archive rows, partners, a supplier mapping and ledger entries straight into the tables
// under fixed ids, so that expected texts can name keys such as C:12 literally.
// partner_merge_preview() turns the database into one report, and the text, JSON and CSV writers
// are each held against a constant covering the whole output. A changed fixture row therefore has
// to be carried into the three constants together. Smaller tests look at an empty database and at
// names with broken bytes.
class PreviewTest : public PartnerApi {
protected:
    // Files a bare customer or supplier without a partner row, unlike the helpers of the base
    // class. Such a row has no origin in the report unless partner() or map_supplier() supplies
    // one. The values are bound, so quotes, line breaks and invalid bytes arrive as given.
    void archive(const char* table, int64_t id, const std::string& code, const std::string& name,
                 const std::string& tax_no = "", const std::string& phone = "") {
        db().write([&](sqlite3* c) {
            Stmt s(c, std::string("INSERT INTO ") + table +
                          " (id, code, name, tax_no, phone, created_at, updated_at) VALUES (?, ?, ?, ?, ?, 'now', 'now');");
            s.bind(1, id).bind(2, code).bind(3, name).bind(4, tax_no).bind(5, phone);
            s.run();
        });
    }
    // `customer` is 1 or 0 and the supplier flag is its complement, so a partner made here has
    // exactly one role. A merged_into of 0 means it stands on its own.
    void partner(int64_t id, int customer, const std::string& origin, int64_t merged_into = 0) {
        db().write([&](sqlite3* c) {
            Stmt s(c, "INSERT INTO partner (id, code, name, is_customer, is_supplier, merged_into, origin, created_at, "
                      "updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, 'now', 'now');");
            s.bind(1, id).bind(2, "P" + std::to_string(id)).bind(3, "伙伴").bind(4, customer).bind(5, 1 - customer);
            s.bind(6, merged_into).bind(7, origin);
            s.run();
        });
    }
    // A supplier finds its partner through this mapping. For customers the fixture relies on equal
    // ids instead: customer 11 takes its origin from partner 11.
    void map_supplier(int64_t supplier_id, int64_t partner_id) {
        exec("INSERT INTO partner_legacy_map (side, legacy_id, partner_id, created_at) VALUES ('supplier', " +
             std::to_string(supplier_id) + ", " + std::to_string(partner_id) + ", 'now');");
    }
    // Direction 1 is counted as receivable and -1 as payable. The type is always SAL_OUT, so what
    // makes an entry an opening row in the report is a doc_id of 0.
    void entry(int64_t id, const std::string& key, const std::string& name, int direction, int64_t doc_id,
               int64_t amount, int64_t settled = 0, const std::string& status = "OPEN") {
        db().write([&](sqlite3* c) {
            Stmt s(c, "INSERT INTO ar_ap_entry (id, doc_id, doc_no, doc_type, direction, partner_name, partner_key, "
                      "biz_date, amount_cents, settled_cents, status, created_at) VALUES (?, ?, 'D', 'SAL_OUT', ?, ?, ?, "
                      "'2026-01-01', ?, ?, ?, 'now');");
            s.bind(1, id).bind(2, doc_id).bind(3, direction).bind(4, name).bind(5, key).bind(6, amount);
            s.bind(7, settled).bind(8, status);
            s.run();
        });
    }

    void build_fixture() {
        // Pairs with supplier G01 by tax number alone: without blank and hyphen and in capitals it
        // is 91310000ABC, while the two names differ.
        archive("customer", 11, "K01", "甲公司", "9131 0000-abc");
        // Pairs with supplier G02 by name and phone. Full-width letters and the wide blank match
        // plain ones, case is ignored, and +86 (138) 0013-8000 comes down to 13800138000.
        archive("customer", 12, "K02", "Ａｃｍｅ\u3000Co", "", "+86 (138) 0013-8000");
        archive("customer", 13, "K03", "乙商行");
        // Shares its name with K01 but has another tax number, so the two end up in different
        // groups. That is what makes the name ambiguous for entry 107.
        archive("customer", 14, "K04", "甲公司", "T2");
        archive("customer", 17, "K07", "壬");  // merged: not an archive row
        partner(11, 1, "AUTO_ARCHIVE");
        // Partner 17 is merged into 11, so its customer K07 is left out and the report counts four
        // customers instead of five.
        partner(17, 1, "MANUAL", 11);
        archive("supplier", 21, "G01", "甲公司（供）", "91310000ABC");
        archive("supplier", 22, "G02", "ACME CO", "", "13800138000");
        archive("supplier", 23, "G03", "乙商行");
        // The comma and the quotes in this name force quoting in the CSV and escaping in the JSON.
        archive("supplier", 24, "G04", "丁,\"号\"");
        // Has a line break in the name and a control byte in the phone; its tax number t2 matches
        // K04's T2 despite the case.
        archive("supplier", 25, "G05", "庚\n记", "t2", "0\x01");
        partner(41, 0, "MIGRATED");
        map_supplier(21, 41);
        // Partners 3 and 30 have no archive row, so their ledger keys appear as partner rows
        // without a code.
        partner(3, 0, "AUTO_ARCHIVE");
        partner(30, 0, "MANUAL");

        // C:12 under an old and a new name: figures summed, the newest name.
        entry(101, "C:12", "旧名", 1, 501, 10000, 2500, "PARTIAL");
        entry(102, "C:12", "Acme", 1, 0, 500);
        // The figures for C:12 come from three entries: 10000 - 2500 = 7500 plus the opening row's
        // 500 makes 8000 open. The voided entry adds nothing to the amount, but its document still
        // counts, which gives 2 documents and 1 opening row.
        entry(103, "C:12", "Acme", 1, 502, 999, 0, "VOIDED");
        entry(104, "P:3", "ACME ", -1, 503, -150);          // a multi-key unit with C:12, in no group
        entry(105, "P:30", "乙商行", 1, 504, 1000);          // joins the one group of that name
        entry(106, "", "丁,\"号\"", 1, 0, 200);              // makes a group with the one supplier
        entry(107, "T:甲公司", "甲公司", 1, 505, 300);       // two groups hold that name: left out
        entry(108, "T:x", "", 1, 506, 400);                  // no name: left out
    }
};

// The groups list eleven rows, but the head counts 9 records, because the two rows known only from
// the ledger are no archive records. Cents are shown as amounts with two decimals and empty fields
// as a dash. Known origins are translated, while MIGRATED is printed as stored. The last group
// lacks the note about several keys, since only one of its rows has a key at all.
const char* const kFixtureText =
    "往来单位归并预览（只读，不写库）\n"
    "档案: 客户 4 条，供应商 5 条；台账 key: 6 个\n"
    "候选合并组: 5 组，涉及档案 9 条；高置信 2 组，中高 1 组，仅名称 2 组\n"
    "\n"
    "[税号相同] 91310000ABC（存在多个 partner_key）\n"
    "  客户 K01 甲公司 | 税号 9131 0000-abc | 电话 — | 应收 0.00 | 应付 0.00 | 单据 0/0 | 期初 0 | 键 C:11 | 来源 自动补建\n"
    "  供应商 G01 甲公司（供） | 税号 91310000ABC | 电话 — | 应收 0.00 | 应付 0.00 | 单据 0/0 | 期初 0 | 键 S:21 | 来源 MIGRATED\n"
    "\n"
    "[税号相同] T2（存在多个 partner_key）\n"
    "  客户 K04 甲公司 | 税号 T2 | 电话 — | 应收 0.00 | 应付 0.00 | 单据 0/0 | 期初 0 | 键 C:14 | 来源 —\n"
    "  供应商 G05 庚\n记 | 税号 t2 | 电话 0\x01 | 应收 0.00 | 应付 0.00 | 单据 0/0 | 期初 0 | 键 S:25 | 来源 —\n"
    "\n"
    "[名称+电话相同] ACME CO / 13800138000（存在多个 partner_key）\n"
    "  客户 K02 Ａｃｍｅ\u3000Co | 税号 — | 电话 +86 (138) 0013-8000 | 应收 80.00 | 应付 0.00 | 单据 2/0 | 期初 1 | 键 C:12 | 来源 —\n"
    "  供应商 G02 ACME CO | 税号 — | 电话 13800138000 | 应收 0.00 | 应付 0.00 | 单据 0/0 | 期初 0 | 键 S:22 | 来源 —\n"
    "\n"
    "[仅名称相同] 乙商行（存在多个 partner_key）\n"
    "  客户 K03 乙商行 | 税号 — | 电话 — | 应收 0.00 | 应付 0.00 | 单据 0/0 | 期初 0 | 键 C:13 | 来源 —\n"
    "  供应商 G03 乙商行 | 税号 — | 电话 — | 应收 0.00 | 应付 0.00 | 单据 0/0 | 期初 0 | 键 S:23 | 来源 —\n"
    "  往来单位 （无编号） 乙商行 | 税号 — | 电话 — | 应收 10.00 | 应付 0.00 | 单据 1/0 | 期初 0 | 键 P:30 | 来源 手工/合并\n"
    "\n"
    "[仅名称相同] 丁,\"号\"\n"
    "  供应商 G04 丁,\"号\" | 税号 — | 电话 — | 应收 0.00 | 应付 0.00 | 单据 0/0 | 期初 0 | 键 S:24 | 来源 —\n"
    "  无档案流水 （无编号） 丁,\"号\" | 税号 — | 电话 — | 应收 2.00 | 应付 0.00 | 单据 0/0 | 期初 1 | 键 — | 来源 —\n"
    "\n"
    "同一单位存在多个 partner_key: 1 个单位\n"
    "  名称: Acme（2 个 key）\n"
    "    客户 C:12 | 应收 80.00 | 应付 0.00 | 单据 2/0 | 期初 1\n"
    "    往来单位 P:3 | 应收 0.00 | 应付 -1.50 | 单据 0/1 | 期初 0\n";

// Compared as text, so the order of members and the closing line break matter. Unlike the text
// rendering it keeps amounts in cents, origins as stored and missing values as empty strings.
// match_value holds the normalised form used for matching, while the rows keep what was typed, as
// with T2 and t2.
const char* const kFixtureJson =
    "{\"customer_total\":4,\"supplier_total\":5,\"ledger_key_total\":6,\"groups\":5,\"group_records\":9,"
    "\"high\":2,\"medium\":1,\"name_only\":2,\"multi_key_units\":1,\"candidates\":["
    "{\"match\":\"税号相同\",\"match_value\":\"91310000ABC\",\"keys_conflict\":true,\"rows\":["
    "{\"side\":\"客户\",\"code\":\"K01\",\"name\":\"甲公司\",\"tax_no\":\"9131 0000-abc\",\"phone\":\"\","
    "\"ar_open_cents\":0,\"ap_open_cents\":0,\"ar_docs\":0,\"ap_docs\":0,\"opening_rows\":0,\"partner_key\":\"C:11\","
    "\"origin\":\"AUTO_ARCHIVE\"},"
    "{\"side\":\"供应商\",\"code\":\"G01\",\"name\":\"甲公司（供）\",\"tax_no\":\"91310000ABC\",\"phone\":\"\","
    "\"ar_open_cents\":0,\"ap_open_cents\":0,\"ar_docs\":0,\"ap_docs\":0,\"opening_rows\":0,\"partner_key\":\"S:21\","
    "\"origin\":\"MIGRATED\"}]},"
    "{\"match\":\"税号相同\",\"match_value\":\"T2\",\"keys_conflict\":true,\"rows\":["
    "{\"side\":\"客户\",\"code\":\"K04\",\"name\":\"甲公司\",\"tax_no\":\"T2\",\"phone\":\"\","
    "\"ar_open_cents\":0,\"ap_open_cents\":0,\"ar_docs\":0,\"ap_docs\":0,\"opening_rows\":0,\"partner_key\":\"C:14\","
    "\"origin\":\"\"},"
    "{\"side\":\"供应商\",\"code\":\"G05\",\"name\":\"庚\\n记\",\"tax_no\":\"t2\",\"phone\":\"0\\u0001\","
    "\"ar_open_cents\":0,\"ap_open_cents\":0,\"ar_docs\":0,\"ap_docs\":0,\"opening_rows\":0,\"partner_key\":\"S:25\","
    "\"origin\":\"\"}]},"
    "{\"match\":\"名称+电话相同\",\"match_value\":\"ACME CO / 13800138000\",\"keys_conflict\":true,\"rows\":["
    "{\"side\":\"客户\",\"code\":\"K02\",\"name\":\"Ａｃｍｅ\u3000Co\",\"tax_no\":\"\",\"phone\":\"+86 (138) 0013-8000\","
    "\"ar_open_cents\":8000,\"ap_open_cents\":0,\"ar_docs\":2,\"ap_docs\":0,\"opening_rows\":1,\"partner_key\":\"C:12\","
    "\"origin\":\"\"},"
    "{\"side\":\"供应商\",\"code\":\"G02\",\"name\":\"ACME CO\",\"tax_no\":\"\",\"phone\":\"13800138000\","
    "\"ar_open_cents\":0,\"ap_open_cents\":0,\"ar_docs\":0,\"ap_docs\":0,\"opening_rows\":0,\"partner_key\":\"S:22\","
    "\"origin\":\"\"}]},"
    "{\"match\":\"仅名称相同\",\"match_value\":\"乙商行\",\"keys_conflict\":true,\"rows\":["
    "{\"side\":\"客户\",\"code\":\"K03\",\"name\":\"乙商行\",\"tax_no\":\"\",\"phone\":\"\","
    "\"ar_open_cents\":0,\"ap_open_cents\":0,\"ar_docs\":0,\"ap_docs\":0,\"opening_rows\":0,\"partner_key\":\"C:13\","
    "\"origin\":\"\"},"
    "{\"side\":\"供应商\",\"code\":\"G03\",\"name\":\"乙商行\",\"tax_no\":\"\",\"phone\":\"\","
    "\"ar_open_cents\":0,\"ap_open_cents\":0,\"ar_docs\":0,\"ap_docs\":0,\"opening_rows\":0,\"partner_key\":\"S:23\","
    "\"origin\":\"\"},"
    "{\"side\":\"往来单位\",\"code\":\"\",\"name\":\"乙商行\",\"tax_no\":\"\",\"phone\":\"\","
    "\"ar_open_cents\":1000,\"ap_open_cents\":0,\"ar_docs\":1,\"ap_docs\":0,\"opening_rows\":0,\"partner_key\":\"P:30\","
    "\"origin\":\"MANUAL\"}]},"
    "{\"match\":\"仅名称相同\",\"match_value\":\"丁,\\\"号\\\"\",\"keys_conflict\":false,\"rows\":["
    "{\"side\":\"供应商\",\"code\":\"G04\",\"name\":\"丁,\\\"号\\\"\",\"tax_no\":\"\",\"phone\":\"\","
    "\"ar_open_cents\":0,\"ap_open_cents\":0,\"ar_docs\":0,\"ap_docs\":0,\"opening_rows\":0,\"partner_key\":\"S:24\","
    "\"origin\":\"\"},"
    "{\"side\":\"无档案流水\",\"code\":\"\",\"name\":\"丁,\\\"号\\\"\",\"tax_no\":\"\",\"phone\":\"\","
    "\"ar_open_cents\":200,\"ap_open_cents\":0,\"ar_docs\":0,\"ap_docs\":0,\"opening_rows\":1,\"partner_key\":\"\","
    "\"origin\":\"\"}]}],"
    "\"multi_key\":[{\"name\":\"Acme\",\"keys\":["
    "{\"partner_key\":\"C:12\",\"side\":\"客户\",\"ar_open_cents\":8000,\"ap_open_cents\":0,\"ar_docs\":2,\"ap_docs\":0,"
    "\"opening_rows\":1,\"origin\":\"\"},"
    "{\"partner_key\":\"P:3\",\"side\":\"往来单位\",\"ar_open_cents\":0,\"ap_open_cents\":-150,\"ar_docs\":0,"
    "\"ap_docs\":1,\"opening_rows\":0,\"origin\":\"AUTO_ARCHIVE\"}]}]}\n";

// Both sections share one header; multi_key rows leave code, tax number and phone empty. A field
// with a comma, a quote or a line break is quoted and its quotes are doubled, while the control
// byte in G05's phone passes unquoted. Here each multi-key row carries its own name, "ACME " with
// the blank at its end, where the other renderings name the unit once.
const char* const kFixtureCsv =
    "section,match,side,code,name,tax_no,phone,ar_open,ap_open,ar_docs,ap_docs,opening_rows,partner_key,origin\n"
    "group,税号相同,客户,K01,甲公司,9131 0000-abc,,0.00,0.00,0,0,0,C:11,AUTO_ARCHIVE\n"
    "group,税号相同,供应商,G01,甲公司（供）,91310000ABC,,0.00,0.00,0,0,0,S:21,MIGRATED\n"
    "group,税号相同,客户,K04,甲公司,T2,,0.00,0.00,0,0,0,C:14,\n"
    "group,税号相同,供应商,G05,\"庚\n记\",t2,0\x01,0.00,0.00,0,0,0,S:25,\n"
    "group,名称+电话相同,客户,K02,Ａｃｍｅ\u3000Co,,+86 (138) 0013-8000,80.00,0.00,2,0,1,C:12,\n"
    "group,名称+电话相同,供应商,G02,ACME CO,,13800138000,0.00,0.00,0,0,0,S:22,\n"
    "group,仅名称相同,客户,K03,乙商行,,,0.00,0.00,0,0,0,C:13,\n"
    "group,仅名称相同,供应商,G03,乙商行,,,0.00,0.00,0,0,0,S:23,\n"
    "group,仅名称相同,往来单位,,乙商行,,,10.00,0.00,1,0,0,P:30,MANUAL\n"
    "group,仅名称相同,供应商,G04,\"丁,\"\"号\"\"\",,,0.00,0.00,0,0,0,S:24,\n"
    "group,仅名称相同,无档案流水,,\"丁,\"\"号\"\"\",,,2.00,0.00,0,0,1,,\n"
    "multi_key,multi_key,客户,,Acme,,,80.00,0.00,2,0,1,C:12,\n"
    "multi_key,multi_key,往来单位,,ACME ,,,0.00,-1.50,0,1,0,P:3,AUTO_ARCHIVE\n";

TEST_F(PreviewTest, FixtureRendersWhole) {
    build_fixture();
    // The three renderings are made from one report, so a difference in a single comparison points
    // to that writer and not to the figures.
    const PartnerPreviewReport report = partner_merge_preview(db());
    EXPECT_EQ(partner_preview_text(report), kFixtureText);
    EXPECT_EQ(partner_preview_json(report), kFixtureJson);
    EXPECT_EQ(partner_preview_csv(report), kFixtureCsv);

    const HttpResult r = admin().get("/api/partners/merge-preview");
    EXPECT_EQ(r.status, 200);
    // The route computes its own report from the same database, and its body must match the
    // expected JSON byte for byte.
    EXPECT_EQ(r.body, kFixtureJson);
    EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(r.header("Cache-Control"), "no-store");
}

TEST_F(PreviewTest, EmptyDatabase) {
    // Even with nothing to report, each rendering keeps its frame: the JSON has zero counts and
    // empty arrays, and the CSV has its header line.
    const PartnerPreviewReport report = partner_merge_preview(db());
    EXPECT_EQ(admin().get("/api/partners/merge-preview").body,
              "{\"customer_total\":0,\"supplier_total\":0,\"ledger_key_total\":0,\"groups\":0,\"group_records\":0,"
              "\"high\":0,\"medium\":0,\"name_only\":0,\"multi_key_units\":0,\"candidates\":[],\"multi_key\":[]}\n");
    // With no group to list, a second line says that no rule matched, and the section on units
    // with several keys still follows with a count of 0.
    EXPECT_EQ(partner_preview_text(report),
              "往来单位归并预览（只读，不写库）\n"
              "档案: 客户 0 条，供应商 0 条；台账 key: 0 个\n"
              "候选合并组: 0 组，涉及档案 0 条；高置信 0 组，中高 0 组，仅名称 0 组\n"
              "候选合并组: 0 组（现有档案中没有命中税号、名称+电话或同名规则的两条以上记录）\n"
              "\n"
              "同一单位存在多个 partner_key: 0 个单位\n");
    EXPECT_EQ(partner_preview_csv(report),
              "section,match,side,code,name,tax_no,phone,ar_open,ap_open,ar_docs,ap_docs,opening_rows,partner_key,"
              "origin\n");
}

// Names a JSON parser must still read: invalid UTF-8 is replaced, control
// bytes are escaped.
TEST_F(PreviewTest, JsonAlwaysParses) {
    // 0xff can't occur in UTF-8, and 0xe4 opens a sequence that the next character doesn't
    // continue. Both records carry the same bytes, so they still form a group by name.
    archive("customer", 11, "K01", "坏\xff\xe4名");
    archive("supplier", 21, "G01", "坏\xff\xe4名");
    const std::string json_text = partner_preview_json(partner_merge_preview(db()));
    // Parsing throws on invalid UTF-8 or a raw control byte, which would fail the test before any
    // comparison.
    const json parsed = json::parse(json_text);
    // The lines below index the first group, so the test must stop here if there is none.
    ASSERT_EQ(parsed.at("candidates").size(), 1u);
    // Each broken byte becomes one replacement character, hence two in a row.
    EXPECT_EQ(parsed["candidates"][0]["rows"][0]["name"], "坏\uFFFD\uFFFD名");
    // The normalised name used for matching drops the broken bytes instead of replacing them.
    EXPECT_EQ(parsed["candidates"][0]["match_value"], "坏名");
}

} // namespace
} // namespace mirvel::test
