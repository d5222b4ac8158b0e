// Free text of records through the real server: lengths counted in
// characters, control and invisible characters in codes, barcodes and user
// names, control and reordering characters in names; a value already stored
// passes unchanged; sign-in never checks these rules.
#include <gtest/gtest.h>

#include <iterator>
#include <string>

#include "api_fixture.h"

namespace mirvel::test {
namespace {

using nlohmann::json;

// The piece is repeated whole, so for a single character times is a count of characters, not
// bytes: repeat("仓", 64) is 64 characters but 192 bytes in UTF-8. A count of zero or less gives an
// empty string.
std::string repeat(const std::string& piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
}

// One POST and its expected answer. A refusal is always a 400 with INVALID_INPUT, so only the
// message has to be given.
struct LimitCase {
    const char* what;
    const char* path;
    json body;
    std::string message;  // empty: accepted
};

class TextLimitsTest : public ApiTest {};

// The same character may be refused in one field and accepted in another. U+200D is refused in a
// customer code but accepted in a name, where it joins the two parts of an emoji. U+200F is
// refused in a code and accepted in a name, while U+202E is refused in both. An address may even
// hold a line feed.
TEST_F(TextLimitsTest, EachFieldHasItsLimitAndCharacters) {
    // The blank at the end is part of the message: label, this text and the limit join to 编码不能超过
    // 64 个字符.
    const std::string over = "不能超过 ";
    const std::string control = "不能包含控制字符";
    const LimitCase cases[] = {
        {"code of 64", "/api/items", {{"code", repeat("A", 64)}, {"name", "n"}}, ""},
        {"code of 65", "/api/items", {{"code", repeat("A", 65)}, {"name", "n"}}, "编码" + over + "64 个字符"},
        {"code of 64 Chinese characters", "/api/warehouses", {{"code", repeat("仓", 64)}, {"name", "n"}}, ""},
        {"code with a tab", "/api/warehouses", {{"code", "W\t1"}, {"name", "n"}}, "编码" + control},
        {"code with DEL", "/api/units", {{"code", "U\x7f"}, {"name", "n"}}, "编码" + control},
        {"code with a C1 control", "/api/units", {{"code", "U\u00851"}, {"name", "n"}}, "编码" + control},
        {"code with a right-to-left mark", "/api/suppliers", {{"code", "S\u200F1"}, {"name", "n"}},
         "编码" + control},
        {"code with an embedding", "/api/suppliers", {{"code", "S\u202A1"}, {"name", "n"}}, "编码" + control},
        {"code with an override", "/api/customers", {{"code", "C\u202E1"}, {"name", "n"}}, "编码" + control},
        {"code with an isolate", "/api/customers", {{"code", "C\u20691"}, {"name", "n"}}, "编码" + control},
        {"code with a zero-width joiner", "/api/customers", {{"code", "C\u200D1"}, {"name", "n"}}, "编码" + control},
        {"code with an Arabic letter mark", "/api/items", {{"code", "I\u061C1"}, {"name", "n"}}, "编码" + control},
        {"code with a line separator", "/api/items", {{"code", "I\u20281"}, {"name", "n"}}, "编码" + control},
        {"code with a paragraph separator", "/api/warehouses", {{"code", "W\u20291"}, {"name", "n"}},
         "编码" + control},
        {"code with a zero-width space", "/api/suppliers", {{"code", "S\u200B1"}, {"name", "n"}}, "编码" + control},
        {"code with a byte-order mark", "/api/units", {{"code", "\uFEFFU1"}, {"name", "n"}}, "编码" + control},
        {"code with a soft hyphen", "/api/fund-accounts", {{"code", "F\u00AD1"}, {"name", "n"}}, "编码" + control},
        {"code with a tag character", "/api/customers", {{"code", "C\U000E00411"}, {"name", "n"}}, "编码" + control},
        {"code with a format control of Unicode 15", "/api/customers", {{"code", "C\U0001343F1"}, {"name", "n"}},
         "编码" + control},
        {"code with the last tag character", "/api/employees", {{"code", "E\U000E007F"}, {"name", "n"}},
         "工号" + control},
        {"code beside the format controls", "/api/customers", {{"code", "C\U000134401"}, {"name", "n"}}, ""},
        {"code with a no-break space", "/api/customers", {{"code", "C\u00A01"}, {"name", "n"}}, ""},
        {"barcode with a zero-width space", "/api/items", {{"code", "I7"}, {"name", "n"}, {"barcode", "690\u200B1"}},
         "条码" + control},
        {"barcode with a line separator", "/api/items", {{"code", "I8"}, {"name", "n"}, {"barcode", "690\u20281"}},
         "条码" + control},
        {"user name with a byte-order mark", "/api/users", {{"username", "\uFEFFadmin"}, {"password", "password-1"}},
         "用户名" + control},
        {"user name with a zero-width joiner", "/api/users", {{"username", "ad\u200Dmin"}, {"password", "password-1"}},
         "用户名" + control},
        {"employee number", "/api/employees", {{"code", repeat("7", 65)}, {"name", "n"}}, "工号" + over + "64 个字符"},
        {"name of 200", "/api/items", {{"code", "N200"}, {"name", repeat("名", 200)}}, ""},
        {"name of 201", "/api/items", {{"code", "N201"}, {"name", repeat("名", 201)}}, "名称" + over + "200 个字符"},
        {"name with a line feed", "/api/units", {{"code", "NLF"}, {"name", "a\nb"}}, "名称" + control},
        {"name with a C1 control", "/api/units", {{"code", "NC1"}, {"name", "a\u009Fb"}}, "名称" + control},
        {"name with a direction mark", "/api/units", {{"code", "NRL"}, {"name", "a\u200Fb"}}, ""},
        {"name with an override", "/api/customers", {{"code", "NOV"}, {"name", "a\u202Eb"}}, "名称" + control},
        {"name with an embedding", "/api/items", {{"code", "NEM"}, {"name", "a\u202Ab"}}, "名称" + control},
        {"name with an isolate", "/api/suppliers", {{"code", "NIS"}, {"name", "a\u2067b"}}, "名称" + control},
        {"name with a pop isolate", "/api/warehouses", {{"code", "NPI"}, {"name", "a\u2069b"}}, "名称" + control},
        {"employee name with an override", "/api/employees", {{"code", "NEO"}, {"name", "\u202Db"}}, "姓名" + control},
        {"display name with an isolate", "/api/users",
         {{"username", "u8"}, {"display_name", "a\u2066b"}, {"password", "password-1"}}, "显示名" + control},
        {"category name with an override", "/api/item-categories", {{"name", "水\u202E果"}}, "分类名称" + control},
        {"name with an emoji sequence", "/api/customers", {{"code", "NZJ"}, {"name", "\U0001F468\u200D\U0001F373"}},
         ""},
        {"name with a zero-width space", "/api/customers", {{"code", "NZW"}, {"name", "a\u200Bb"}}, ""},
        {"name with a tag sequence", "/api/customers",
         {{"code", "NTG"}, {"name", "\U0001F3F4\U000E0067\U000E0062\U000E007F"}}, ""},
        {"employee name", "/api/employees", {{"code", "E1"}, {"name", repeat("n", 201)}}, "姓名" + over + "200 个字符"},
        {"contact", "/api/suppliers", {{"code", "S2"}, {"name", "n"}, {"contact", repeat("联", 101)}},
         "联系人" + over + "100 个字符"},
        {"phone of 100", "/api/customers", {{"code", "C2"}, {"name", "n"}, {"phone", repeat("1", 100)}}, ""},
        {"phone", "/api/employees", {{"code", "E2"}, {"name", "n"}, {"phone", repeat("1", 101)}},
         "电话" + over + "100 个字符"},
        {"tax number", "/api/customers", {{"code", "C3"}, {"name", "n"}, {"tax_no", repeat("9", 101)}},
         "税号" + over + "100 个字符"},
        {"account number", "/api/fund-accounts", {{"code", "F1"}, {"name", "n"}, {"account_no", repeat("6", 101)}},
         "账号" + over + "100 个字符"},
        {"bank", "/api/fund-accounts", {{"code", "F2"}, {"name", "n"}, {"bank_name", repeat("行", 101)}},
         "开户行" + over + "100 个字符"},
        {"address of 2000", "/api/customers", {{"code", "C4"}, {"name", "n"}, {"address", repeat("址", 2000)}}, ""},
        {"address", "/api/suppliers", {{"code", "S3"}, {"name", "n"}, {"address", repeat("址", 2001)}},
         "地址" + over + "2000 个字符"},
        {"address with a line feed", "/api/suppliers", {{"code", "S4"}, {"name", "n"}, {"address", "一楼\n二号"}}, ""},
        {"spec", "/api/items", {{"code", "I5"}, {"name", "n"}, {"spec", repeat("规", 2001)}},
         "规格" + over + "2000 个字符"},
        {"department", "/api/employees", {{"code", "E3"}, {"name", "n"}, {"department", repeat("部", 2001)}},
         "部门" + over + "2000 个字符"},
        {"barcode", "/api/items", {{"code", "I6"}, {"name", "n"}, {"barcode", repeat("6", 65)}},
         "条码" + over + "64 个字符"},
        {"user name of 65", "/api/users", {{"username", repeat("u", 65)}, {"password", "password-1"}},
         "用户名" + over + "64 个字符"},
        {"user name with an isolate", "/api/users", {{"username", "ad\u2066min"}, {"password", "password-1"}},
         "用户名" + control},
        {"display name", "/api/users", {{"username", "u7"}, {"display_name", repeat("显", 201)}, {"password", "password-1"}},
         "显示名" + over + "200 个字符"},
        {"category name with a control", "/api/item-categories", {{"name", "水\x01果"}}, "分类名称" + control},
    };
    ApiClient& api = admin();
    for (const LimitCase& c : cases) {
        SCOPED_TRACE(c.what);
        // All cases go out as the administrator, so a refusal comes from the text and not from
        // missing rights.
        const HttpResult answer = api.post(c.path, c.body);
        if (c.message.empty()) {
            // An expectation rather than an assertion, so one wrong case does not hide those after
            // it.
            EXPECT_EQ(answer.status, 200) << answer.body;
            continue;
        }
        EXPECT_EQ(answer.status, 400) << answer.body;
        // Compares the whole body, so a further field in the error answer would fail as well.
        EXPECT_EQ(answer.json(), (json{{"code", "INVALID_INPUT"}, {"message", c.message}}));
    }
    // A 400 alone would not prove that nothing was written. These codes appear only in refused
    // cases, so a single row found here means a write went through.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM item WHERE code = 'N201' OR code = 'I5' OR code = 'I6';"), 0);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM app_user WHERE username = 'u7';"), 0);
}

// Records stored before the limits keep working: sending back what is
// stored passes, and only a changed text is held to the rules.
TEST_F(TextLimitsTest, AValueEqualToTheStoredOnePasses) {
    ApiClient& api = admin();
    // Created with ordinary values first, because the API would refuse the texts that are put in
    // afterwards.
    const HttpResult created = api.post("/api/customers", {{"code", "C1"}, {"name", "客户"}});
    ASSERT_EQ(created.status, 200) << created.body;
    const std::string id = std::to_string(created.json()["id"].get<int64_t>());
    // Breaks two rules at once with 81 characters and a control character. The tab also stands at
    // the end, where trimming would remove it, so the value passes only if it is compared with the
    // stored one as sent.
    const std::string old_code = repeat("C", 80) + "\t";
    const std::string old_name = repeat("名", 300);
    db().write([&](sqlite3* c) {
        Stmt(c, "UPDATE customer SET code = ?, name = ? WHERE id = ?;").bind(1, old_code).bind(2, old_name).bind(3, id).run();
    });
    // Repeats the stored code and name and changes only the phone, the ordinary edit that must
    // stay possible for an old record.
    const HttpResult same = api.put("/api/customers/" + id, {{"code", old_code}, {"name", old_name}, {"phone", "123"}});
    ASSERT_EQ(same.status, 200) << same.body;
    EXPECT_EQ(same.json()["phone"], "123");
    // One character more than the stored name, 301 against 300, makes it a changed text. The code
    // beside it is still unchanged and still passes, so the exemption holds field by field.
    const HttpResult changed = api.put("/api/customers/" + id, {{"code", old_code}, {"name", old_name + "x"}});
    EXPECT_EQ(changed.status, 400);
    EXPECT_EQ(changed.json().value("message", ""), "名称不能超过 200 个字符");

    const HttpResult item = api.post("/api/items", {{"code", "I1"}, {"name", "n"}});
    ASSERT_EQ(item.status, 200) << item.body;
    const std::string item_id = std::to_string(item.json()["id"].get<int64_t>());
    // 70 characters, over the limit of 64, so it can enter only by a direct insert.
    const std::string old_barcode = repeat("9", 70);
    db().write([&](sqlite3* c) {
        Stmt(c, "INSERT INTO item_barcode (id, item_id, barcode, is_primary, created_at) VALUES (9001, ?, ?, 1, 'x');")
            .bind(1, item_id)
            .bind(2, old_barcode)
            .run();
    });
    // The stored long barcode passes because it is already in this item's list, and a new valid
    // one can be added next to it in the same request.
    EXPECT_EQ(api.put("/api/items/" + item_id + "/barcodes", {{"barcodes", {old_barcode, "6901"}}}).status, 200);
    // Not in the stored list, so it counts as new and the limit applies.
    const HttpResult refused = api.put("/api/items/" + item_id + "/barcodes", {{"barcodes", {repeat("8", 65)}}});
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.json().value("message", ""), "条码不能超过 64 个字符");
}

// Codes and barcodes lose the spaces and tabs at their ends on every write
// (a stored one sent back unchanged stays as stored), and a new or changed
// code is unique compared without them.
TEST_F(TextLimitsTest, CodesAndBarcodesLoseTheirEdgeBlanks) {
    ApiClient& api = admin();
    // The blank before SP9 has to be inserted directly, since a create through the API would trim
    // it. Several cases below depend on this row.
    db().write([&](sqlite3* c) {
        Stmt(c, "INSERT INTO item (id, code, name, unit, unit_id, created_at, created_by, updated_at, updated_by) "
                "VALUES (8001, ' SP9', '旧商品', '件', 1, 'now', 'x', 'now', 'x');")
            .run();
    });
    // One request with its expected result. A method other than PUT is sent as POST.
    struct Case {
        const char* what;
        const char* method;
        std::string path;
        json body;
        std::string message;  // empty: accepted
        std::string stored;   // the code stored afterwards, for an accepted one
    };
    // The cases run in order on one database. SP1 from the first is the twin that item 8001 later
    // fails to take, and 8001 must hold ' SP9' until the last case, because the refusals of SP9
    // rest on it. "U1\n" passes while "U\n2" does not, so the ends are trimmed before control
    // characters are looked for. "S P9" is a code of its own, as only blanks at the ends are
    // dropped.
    const Case cases[] = {
        {"item code", "POST", "/api/items", {{"code", " SP1\t"}, {"name", "n"}}, "", "SP1"},
        {"warehouse code", "POST", "/api/warehouses", {{"code", "\t W1 "}, {"name", "n"}}, "", "W1"},
        {"customer code", "POST", "/api/customers", {{"code", "  K1"}, {"name", "n"}}, "", "K1"},
        {"supplier code", "POST", "/api/suppliers", {{"code", "G1 "}, {"name", "n"}}, "", "G1"},
        {"employee number", "POST", "/api/employees", {{"code", " E1 "}, {"name", "n"}}, "", "E1"},
        {"blanks alone", "POST", "/api/units", {{"code", " \t "}, {"name", "n"}}, "编码不能为空", ""},
        {"a line feed at the end is trimmed", "POST", "/api/units", {{"code", "U1\n"}, {"name", "n"}}, "", "U1"},
        {"a line feed inside is refused", "POST", "/api/units", {{"code", "U\n2"}, {"name", "n"}}, "编码不能包含控制字符",
         ""},
        {"a stored code with a blank", "POST", "/api/items", {{"code", "SP9"}, {"name", "n"}}, "编码已存在: SP9", ""},
        {"the same with blanks of its own", "POST", "/api/items", {{"code", "SP9\t"}, {"name", "n"}},
         "编码已存在: SP9", ""},
        {"a blank inside is kept", "POST", "/api/items", {{"code", "S P9"}, {"name", "n"}}, "", "S P9"},
        {"sent back as stored", "PUT", "/api/items/8001", {{"code", " SP9"}, {"name", "改名"}}, "", " SP9"},
        {"changed to a trimmed twin", "PUT", "/api/items/8001", {{"code", "SP1 "}, {"name", "n"}},
         "编码已存在: SP1", ""},
        {"changed and trimmed", "PUT", "/api/items/8001", {{"code", " SP8 "}, {"name", "n"}}, "", "SP8"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const HttpResult r = std::string(c.method) == "PUT" ? api.put(c.path, c.body) : api.post(c.path, c.body);
        if (!c.message.empty()) {
            // Status and code follow from the message: one containing 已存在 means a clash, hence 409
            // with DUPLICATE_CODE, and anything else means 400 with INVALID_INPUT. A new case with
            // other wording for a clash would need this changed.
            const bool taken = c.message.find("已存在") != std::string::npos;
            EXPECT_EQ(r.status, taken ? 409 : 400) << r.body;
            EXPECT_EQ(r.json().value("code", ""), taken ? "DUPLICATE_CODE" : "INVALID_INPUT");
            EXPECT_EQ(r.json().value("message", ""), c.message);
            continue;
        }
        // Stops the test on failure, because the next line reads the body as a record and later
        // cases need the rows stored here.
        ASSERT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(r.json()["code"], c.stored);
    }
    // Only the item from the first case; the refused change of 8001 must not have added a second.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM item WHERE code = 'SP1';"), 1);
    // Item 8001 after the last case, with both the trimmed code and the name sent along with it.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM item WHERE code = 'SP8' AND name = 'n';"), 1);

    // A barcode too; the one stored is its item's primary row.
    const HttpResult item = api.post("/api/items", {{"code", "B1"}, {"name", "n"}, {"barcode", " 6901\t"}});
    ASSERT_EQ(item.status, 200) << item.body;
    EXPECT_EQ(item.json()["barcode"], "6901");
    // Creating an item with a barcode also fills its list, and the trimmed form must be in both
    // places or a lookup in the list would miss it.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM item_barcode WHERE barcode = '6901' AND is_primary = 1;"), 1);
    // Differs from the stored barcode only by a blank at the end, so it clashes once trimmed, and
    // the message names the trimmed form.
    const HttpResult twin = api.post("/api/items", {{"code", "B2"}, {"name", "n"}, {"barcode", "6901 "}});
    EXPECT_EQ(twin.status, 409) << twin.body;
    EXPECT_EQ(twin.json().value("message", ""), "条码已存在: 6901");
}

// Every Unicode White_Space character at either end of a code or barcode
// goes on every write, and codes or barcodes alike once so trimmed are one:
// a twin of a stored one is refused in every family. Stored values alike
// once trimmed (kept from before) both stay as stored.
TEST_F(TextLimitsTest, CodesAndBarcodesLoseEveryWhiteSpaceAtTheirEnds) {
    // The positions matter below: 0 is the tab, 7 is U+00A0, 20 is U+2028 and 24 is U+3000.
    // Inserting a character before the end would shift them.
    const std::string white[] = {"\t",     "\n",     "\v",     "\f",     "\r",     " ",       "\u0085", "\u00A0",
                                 "\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005", "\u2006",
                                 "\u2007", "\u2008", "\u2009", "\u200A", "\u2028", "\u2029", "\u202F", "\u205F",
                                 "\u3000"};
    // The table is needed to count rows directly, and the label because employees are answered
    // with 工号 instead of 编码.
    const struct Family {
        const char* path;
        const char* table;
        const char* label;
    } families[] = {
        {"/api/items", "item", "编码"},         {"/api/warehouses", "warehouse", "编码"},
        {"/api/customers", "customer", "编码"}, {"/api/suppliers", "supplier", "编码"},
        {"/api/units", "unit", "编码"},         {"/api/employees", "employee", "工号"},
        {"/api/fund-accounts", "fund_account", "编码"},
    };
    ApiClient& api = admin();
    int names = 0;
    // Gives a new name to each request. Fund accounts need unique names too, so a fixed one would
    // make the later NEW-1 fail for the wrong reason.
    const auto post = [&](const char* path, const std::string& code) {
        return api.post(path, {{"code", code}, {"name", "名" + std::to_string(++names)}});
    };
    for (const Family& f : families) {
        SCOPED_TRACE(f.path);
        // Stores the plain code first. Without it there would be no twin to refuse, so the test
        // stops here on failure.
        ASSERT_EQ(post(f.path, "TRIM-1").status, 200);
        for (size_t i = 0; i < std::size(white); ++i) {
            // Even positions go behind the code and odd ones in front: position 0 gives TRIM-1
            // with a tab after it, position 1 a line feed before it. The barcode loop further down
            // swaps the sides, so the two loops together try both ends with each character.
            const std::string code = i % 2 == 0 ? "TRIM-1" + white[i] : white[i] + "TRIM-1";
            const HttpResult r = post(f.path, code);
            EXPECT_EQ(r.status, 409) << i << " " << r.body;
            EXPECT_EQ(r.json().value("message", ""), std::string(f.label) + "已存在: TRIM-1") << i;
        }
        // Two different characters in front and two behind, so trimming has to go on until it
        // reaches the code itself. U+2028 would be refused inside a code, but at the end it is
        // dropped.
        const HttpResult made = post(f.path, white[24] + white[7] + "NEW-1" + white[0] + white[20]);
        ASSERT_EQ(made.status, 200) << made.body;
        EXPECT_EQ(made.json()["code"], "NEW-1");
        // The pattern finds the code with anything around it, so a twin stored untrimmed would be
        // counted too.
        EXPECT_EQ(scalar(std::string("SELECT COUNT(*) FROM ") + f.table + " WHERE code LIKE '%TRIM-1%';"), 1);
    }

    // Barcodes: the item's own field and any item's list.
    const HttpResult holder = api.post("/api/items", {{"code", "BC-1"}, {"name", "n"}, {"barcode", "690"}});
    ASSERT_EQ(holder.status, 200) << holder.body;
    const HttpResult other = api.post("/api/items", {{"code", "BC-2"}, {"name", "n"}});
    ASSERT_EQ(other.status, 200) << other.body;
    // The list belongs to BC-2, while 690 belongs to BC-1, so the clash is between two items.
    const std::string list_path = "/api/items/" + std::to_string(other.json()["id"].get<int64_t>()) + "/barcodes";
    for (size_t i = 0; i < std::size(white); ++i) {
        SCOPED_TRACE(i);
        const std::string barcode = i % 2 == 0 ? white[i] + "690" : "690" + white[i];
        // The code changes with i, which leaves the barcode as the only possible clash.
        const HttpResult field = api.post("/api/items", {{"code", "BC-X" + std::to_string(i)}, {"name", "n"}, {"barcode", barcode}});
        EXPECT_EQ(field.status, 409) << field.body;
        EXPECT_EQ(field.json().value("message", ""), "条码已存在: 690");
        // 691 is free, yet the whole list is refused for its second entry. The message for a list
        // differs from the one for the item's own field: it also names the item that holds the
        // barcode.
        const HttpResult listed = api.put(list_path, {{"barcodes", {"691", barcode}}});
        EXPECT_EQ(listed.status, 409) << listed.body;
        EXPECT_EQ(listed.json().value("message", ""), "条码已被商品占用：690（BC-1）");
    }
    // The two entries are alike once trimmed. The conflict lies within the request and not with a
    // stored row, so the answer is 400 and not 409.
    const HttpResult repeat_in_list = api.put(list_path, {{"barcodes", {"692", "\u3000692"}}});
    EXPECT_EQ(repeat_in_list.status, 400) << repeat_in_list.body;
    EXPECT_EQ(repeat_in_list.json().value("message", ""), "条码重复：692");
    ASSERT_EQ(api.put(list_path, {{"barcodes", {"\u3000693\u00A0", "\u2003694"}}}).status, 200);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM item_barcode WHERE barcode IN ('693', '694');"), 2);
    // The first entry of the list becomes the item's own barcode, also in its trimmed form.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM item WHERE barcode = '693';"), 1);

    // Kept from before: a customer code and a barcode alike once trimmed to
    // stored ones. Sent back unchanged they stay as stored; changed, they are
    // held to the rule.
    db().write([&](sqlite3* c) {
        // char(12288) is U+3000, so this customer stands next to the plain TRIM-1 stored by the
        // loop over the families. The API would have refused it as a twin.
        Stmt(c, "INSERT INTO customer (id, code, name, created_at, created_by, updated_at, updated_by) "
                "VALUES (8101, 'TRIM-1' || char(12288), '旧客户', 'now', 'x', 'now', 'x');")
            .run();
        // char(160) is U+00A0. The row joins the list of BC-2 as a secondary barcode, although
        // BC-1 holds 690.
        Stmt(c, "INSERT INTO item_barcode (id, item_id, barcode, is_primary, created_at) "
                "SELECT 9101, id, '690' || char(160), 0, 'now' FROM item WHERE code = 'BC-2';")
            .run();
    });
    const HttpResult same = api.put("/api/customers/8101", {{"code", "TRIM-1\u3000"}, {"name", "改名"}});
    ASSERT_EQ(same.status, 200) << same.body;
    EXPECT_EQ(same.json()["code"], "TRIM-1\u3000");
    // U+2003 instead of the stored U+3000 makes this a changed code. It is trimmed to TRIM-1,
    // which another customer has.
    const HttpResult changed = api.put("/api/customers/8101", {{"code", "TRIM-1\u2003"}, {"name", "改名"}});
    EXPECT_EQ(changed.status, 409) << changed.body;
    // The entry with U+00A0 is already in this item's list in exactly this form, so it is neither
    // trimmed nor compared with the 690 of BC-1.
    const HttpResult kept = api.put(list_path, {{"barcodes", {"693", "690\u00A0"}}});
    ASSERT_EQ(kept.status, 200) << kept.body;
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM item_barcode WHERE barcode = '690' || char(160);"), 1);
}

// Sign-in looks the name up as typed: an old account whose name breaks the
// rules still signs in, and a long name is an ordinary failure, not a 400.
TEST_F(TextLimitsTest, SignInNeverChecksTheRules) {
    // 70 characters, past the limit of 64 for new user names.
    const std::string old_name = repeat("老", 70);
    add_user(server(), "temporary", "viewer", "old-account-pass");
    db().write([&](sqlite3* c) {
        // Renames the account directly, since creating it under this name would be refused. The
        // password set above stays valid for it.
        Stmt(c, "UPDATE app_user SET username = ? WHERE username = 'temporary';").bind(1, old_name).run();
    });
    ApiClient client(server());
    EXPECT_EQ(test::sign_in(client, old_name, "old-account-pass").status, 200);
    // A separate client, so the session of the first sign-in plays no part in this answer.
    ApiClient other(server());
    // 5000 characters are answered like an ordinary wrong name or password, with 401 and no
    // message about a limit.
    EXPECT_EQ(test::sign_in(other, repeat("x", 5000), "whatever-pass").status, 401);
}

} // namespace
} // namespace mirvel::test
