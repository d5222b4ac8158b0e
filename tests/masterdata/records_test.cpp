// Generic record operations and the generated data access and services,
// called directly on a migrated database.
#include <gtest/gtest.h>

#include <functional>

#include "core/context.h"
#include "core/record_ops.h"
#include "db_fixture.h"
#include "gen/families.h"
#include "masterdata/item_barcodes.h"

namespace mirvel::test {
namespace {

// The tests lean on rows the migration seeds: unit 1 with code JIAN, warehouse MAIN and the cash
// account CASH named 现金. A change to those seeds changes the expected lists, counts and clashes
// below.
class RecordsTest : public MigratedDb {};

// Fields other than code and name keep the row's defaults, and the id comes from create, so
// callers must use the returned row when they need it.
gen::WarehouseRow warehouse(const std::string& code, const std::string& name = "仓") {
    gen::WarehouseRow row;
    row.code = code;
    row.name = name;
    return row;
}

TEST_F(RecordsTest, SoftDeleteTwiceIsNotFoundAndKeepsTheFirstStamp) {
    gen::WarehouseService svc(db());
    const gen::WarehouseRow w = svc.create(warehouse("W1"));
    // Calls the generic operation directly instead of svc.remove, so the answer checked below is
    // its own and not one the service adds.
    db().write([&](sqlite3* c) { soft_delete(c, "warehouse", w.id); });
    // Puts a marker in place of the real stamp. If the second delete touched the row, the marker
    // would be gone, even when both deletes fall within the same clock tick.
    exec("UPDATE warehouse SET updated_at = 'first' WHERE id = " + std::to_string(w.id) + ";");
    std::string message;
    EXPECT_EQ(error_code_of([&] { db().write([&](sqlite3* c) { soft_delete(c, "warehouse", w.id); }); }, &message),
              "NOT_FOUND");
    EXPECT_EQ(message, "记录不存在或已删除");
    EXPECT_EQ(text("SELECT updated_at FROM warehouse WHERE id = " + std::to_string(w.id) + ";"), "first");
}

TEST_F(RecordsTest, EnsureExistsAndEnsureUnique) {
    gen::UnitService units(db());
    std::string message;
    // The last argument is the label that opens the message: 单位 gives 单位不存在.
    EXPECT_EQ(error_code_of([&] { db().read([&](sqlite3* c) { ensure_exists(c, "unit", 424242, "单位"); }); },
                            &message),
              "NOT_FOUND");
    EXPECT_EQ(message, "单位不存在");
    // error_code_of returns an empty string when the call throws nothing, which is how these tests
    // state success.
    EXPECT_EQ(error_code_of([&] { db().read([&](sqlite3* c) { ensure_exists(c, "unit", 1, "单位"); }); }), "");
    // The seeded unit 1 keeps its own code on update; another id may not take it.
    EXPECT_EQ(error_code_of([&] { db().read([&](sqlite3* c) { ensure_unique(c, "unit", "code", "JIAN", 1, "编码"); }); }),
              "");
    // The number before the label is the id left out of the search. With 0 the seeded row is not
    // left out, so its JIAN counts as a clash.
    EXPECT_EQ(error_code_of([&] { db().read([&](sqlite3* c) { ensure_unique(c, "unit", "code", "JIAN", 0, "编码"); }); },
                            &message),
              "DUPLICATE_CODE");
    EXPECT_EQ(message, "编码已存在: JIAN");
    // Case and trailing spaces make a different code.
    for (const char* other : {"jian", "JIAN "}) {
        // ensure_unique compares the text as given. A caller that wants codes to clash once
        // trimmed has to arrange that outside this function.
        EXPECT_EQ(error_code_of([&] { db().read([&](sqlite3* c) { ensure_unique(c, "unit", "code", other, 0, "编码"); }); }),
                  "")
            << other;
    }
}

TEST_F(RecordsTest, ListOrderIsByteOrderAndFundAccountsBySortThenId) {
    gen::WarehouseService svc(db());
    for (const char* code : {"A2", "A10", "a1", "B"}) svc.create(warehouse(code));
    std::vector<std::string> codes;
    for (const auto& row : svc.list()) codes.push_back(row.code);
    // Created as A2, A10, a1, B, the codes come back by byte value: A10 precedes A2 because '1' is
    // below '2', and a1 comes last because lower case letters follow all upper case ones. MAIN is
    // the seeded warehouse.
    EXPECT_EQ(codes, (std::vector<std::string>{"A10", "A2", "B", "MAIN", "a1"}));

    gen::FundAccountService accounts(db());
    std::vector<int64_t> made;
    for (const char* code : {"F1", "F2", "F3"}) {
        gen::FundAccountRow row;
        row.code = code;
        // Account names must be unique as well as codes, so the code is added to keep the three
        // apart.
        row.name = std::string("账户") + code;
        // All three share one sort order, which leaves the id to decide between them. The expected
        // order is therefore the order of creation.
        row.sort_order = 5;
        made.push_back(accounts.create(row).id);
    }
    std::vector<int64_t> listed;
    for (const auto& row : accounts.list()) {
        if (row.sort_order == 5) listed.push_back(row.id);
    }
    EXPECT_EQ(listed, made);
    EXPECT_EQ(accounts.list().front().sort_order, 5);  // before the seeded cash account (10)
}

TEST_F(RecordsTest, DaoInsertOverwritesIdFindSkipsDeletedAndDisabledStayListed) {
    gen::EmployeeDao dao(db());
    gen::EmployeeRow row;
    // A made-up id that insert must replace. The new id is written back into row, and the calls
    // below depend on that.
    row.id = 12345;
    row.code = "E1";
    row.name = "甲";
    row.status = false;
    // This is 2^53 + 1. A trip through a double would turn it into 9007199254740992 and fail the
    // comparison below.
    row.user_id = 9007199254740993;  // beyond double precision: stored exactly
    db().write([&](sqlite3* c) { dao.insert(c, row); });
    EXPECT_NE(row.id, 12345);
    auto found = dao.find(row.id);
    ASSERT_TRUE(found.has_value());
    EXPECT_FALSE(found->status);
    EXPECT_EQ(found->user_id, 9007199254740993);
    EXPECT_EQ(dao.list().size(), 1u);
    db().write([&](sqlite3* c) { dao.soft_delete(c, row.id); });
    EXPECT_FALSE(dao.find(row.id).has_value());
    EXPECT_TRUE(dao.list().empty());
    // The row still exists in the table, as the last check shows, but update treats a deleted row
    // as missing.
    EXPECT_EQ(error_code_of([&] { db().write([&](sqlite3* c) { dao.update(c, row); }); }), "NOT_FOUND");
    EXPECT_EQ(scalar("SELECT is_deleted FROM employee WHERE id = " + std::to_string(row.id) + ";"), 1);
}

TEST_F(RecordsTest, StampsComeFromTheRequestUserAndCreatedNeverChanges) {
    current_context().username = "alice";
    gen::SupplierService svc(db());
    gen::SupplierRow row;
    row.code = "S1";
    row.name = "供";
    row = svc.create(row);
    // Replaces the creation time with a marker, so an update that wrote the column again would
    // show even within the same second.
    exec("UPDATE supplier SET created_at = 'then' WHERE id = " + std::to_string(row.id) + ";");
    current_context().username = "bob";
    row.name = "供2";
    // Saved while bob is the current user, so updated_by must become bob while created_by stays
    // alice.
    svc.update(row.id, row);
    // The user is changed once more before reading, so the checks can only see names that were
    // stored at the time of the writes.
    current_context().username = "system";
    EXPECT_EQ(text("SELECT created_at || '|' || created_by || '|' || updated_by FROM supplier WHERE id = " +
                   std::to_string(row.id) + ";"),
              "then|alice|bob");
    // The filter is on entity_id alone, which rows about other tables may share. Taking the newest
    // entry picks the update above, since no write follows it.
    EXPECT_EQ(text("SELECT actor || ':' || action || ':' || entity || ':' || entity_no FROM audit_log WHERE entity_id = " +
                   std::to_string(row.id) + " ORDER BY id DESC LIMIT 1;"),
              "bob:update:supplier:S1");
}

// One row per rule: family, what to do, expected code and message.
struct RuleCase {
    // Printed when an expectation fails, since the loop runs all cases through the same two
    // checks.
    const char* name;
    // Must work on the database it is given, not on the fixture's. The first call that throws
    // decides the result, so a preparing call that fails would be taken for the rule under test.
    std::function<void(Db&)> run;
    const char* code;
    const char* message;
};

TEST_F(RecordsTest, ServiceRulesTable) {
    // A row built from a proper code and name can be created as it is, so a case needs to change
    // only the field whose rule it breaks.
    auto item = [](const char* code, const char* name) {
        gen::ItemRow r;
        r.code = code;
        r.name = name;
        return r;
    };
    const RuleCase cases[] = {
        {"item empty code", [&](Db& d) { gen::ItemService(d).create(item("", "x")); }, "INVALID_INPUT", "编码不能为空"},
        {"item empty name", [&](Db& d) { gen::ItemService(d).create(item("I", "")); }, "INVALID_INPUT", "名称不能为空"},
        {"item tax 10001",
         [&](Db& d) {
             auto r = item("I", "n");
             // One step above the top of the range; 10000 parts per ten thousand are 100%.
             r.tax_rate_bp = 10001;
             gen::ItemService(d).create(r);
         },
         "INVALID_INPUT", "税率（万分比）应在 0–10000 之间"},
        {"item tax -1",
         [&](Db& d) {
             auto r = item("I", "n");
             // One step below the bottom of the range, 0.
             r.tax_rate_bp = -1;
             gen::ItemService(d).create(r);
         },
         "INVALID_INPUT", "税率（万分比）应在 0–10000 之间"},
        {"item unknown unit beats duplicate code",
         [&](Db& d) {
             gen::ItemService(d).create(item("DUP", "n"));
             auto r = item("DUP", "n");
             // The second row breaks two rules at once, a taken code and an unknown unit. The
             // expected NOT_FOUND fixes the order: the unit is looked up before the code is
             // compared.
             r.unit_id = 999;
             gen::ItemService(d).create(r);
         },
         "NOT_FOUND", "计量单位不存在"},
        {"unit decimals 5",
         [&](Db& d) {
             gen::UnitRow r;
             r.code = "U";
             r.name = "u";
             // One above the highest number of decimals allowed, 4.
             r.qty_decimals = 5;
             gen::UnitService(d).create(r);
         },
         "INVALID_INPUT", "数量小数位应在 0–4 之间"},
        {"employee empty number",
         [&](Db& d) {
             gen::EmployeeRow r;
             // The code stays empty. For employees the message calls it 工号 where the other
             // families say 编码.
             r.name = "n";
             gen::EmployeeService(d).create(r);
         },
         "INVALID_INPUT", "工号不能为空"},
        {"employee empty name",
         [&](Db& d) {
             gen::EmployeeRow r;
             r.code = "E";
             gen::EmployeeService(d).create(r);
         },
         "INVALID_INPUT", "姓名不能为空"},
        {"employee duplicate number",
         [&](Db& d) {
             gen::EmployeeRow r;
             r.code = "E";
             r.name = "n";
             gen::EmployeeService(d).create(r);
             gen::EmployeeService(d).create(r);
         },
         "DUPLICATE_CODE", "工号已存在: E"},
        {"fund kind empty",
         [&](Db& d) {
             gen::FundAccountRow r;
             r.code = "F";
             r.name = "f";
             // Has to be cleared by hand, because the default kind is accepted: the list order
             // test creates accounts without setting it. An empty kind gets its own message, not
             // the one listing the allowed values.
             r.kind = "";
             gen::FundAccountService(d).create(r);
         },
         "INVALID_INPUT", "类型（CASH/BANK/WECHAT/ALIPAY/OTHER）不能为空"},
        {"fund kind lower case",
         [&](Db& d) {
             gen::FundAccountRow r;
             r.code = "F";
             r.name = "f";
             // The kind is compared with case, so cash is not taken for CASH.
             r.kind = "cash";
             gen::FundAccountService(d).create(r);
         },
         "INVALID_INPUT", "类型只能是 CASH、BANK、WECHAT、ALIPAY 或 OTHER"},
        {"fund code and name clash: code first",
         [&](Db& d) {
             gen::FundAccountRow r;
             // Code and name both belong to the seeded cash account, and the message shows which
             // one is checked first.
             r.code = "CASH";
             r.name = "现金";
             gen::FundAccountService(d).create(r);
         },
         "DUPLICATE_CODE", "编码已存在: CASH"},
        {"fund name clash",
         [&](Db& d) {
             gen::FundAccountRow r;
             // A free code, so only the name can clash.
             r.code = "C2";
             r.name = "现金";
             gen::FundAccountService(d).create(r);
         },
         "DUPLICATE_CODE", "名称已存在: 现金"},
        {"code of a deleted record stays taken",
         [&](Db& d) {
             gen::WarehouseService svc(d);
             auto w = svc.create(warehouse("GONE"));
             svc.remove(w.id);
             svc.create(warehouse("GONE"));
         },
         "DUPLICATE_CODE", "编码已存在: GONE"},
        {"barcode of a deleted item stays taken",
         [&](Db& d) {
             gen::ItemService svc(d);
             auto r = item("B1", "n");
             r.barcode = "690";
             // The returned row carries the id that remove needs.
             r = svc.create(r);
             svc.remove(r.id);
             // A new code leaves the barcode as the only possible clash with the deleted item.
             auto s = item("B2", "n");
             s.barcode = "690";
             svc.create(s);
         },
         "DUPLICATE_CODE", "条码已存在: 690"},
        {"update of a deleted row",
         [&](Db& d) {
             gen::WarehouseService svc(d);
             auto w = svc.create(warehouse("W9"));
             svc.remove(w.id);
             // Sends the row's own code again, so the refusal is about the deleted row and not
             // about a duplicate.
             svc.update(w.id, warehouse("W9"));
         },
         "NOT_FOUND", "记录不存在或已删除"},
        {"second remove",
         [&](Db& d) {
             gen::WarehouseService svc(d);
             auto w = svc.create(warehouse("W8"));
             svc.remove(w.id);
             svc.remove(w.id);
         },
         "NOT_FOUND", "记录不存在或已删除"},
        {"item on a deleted unit",
         [&](Db& d) {
             gen::UnitRow u;
             u.code = "TMP";
             u.name = "临时";
             u = gen::UnitService(d).create(u);
             // No item uses the unit yet, so removing it is allowed. An item that then names it
             // gets the same answer as for an id that never existed.
             gen::UnitService(d).remove(u.id);
             auto r = item("I2", "n");
             r.unit_id = u.id;
             gen::ItemService(d).create(r);
         },
         "NOT_FOUND", "计量单位不存在"},
    };
    for (const RuleCase& c : cases) {
        // Each case on a fresh database so earlier rows do not interfere.
        Db fresh(temp_dir("rules") / "app.db", 1);
        // Also brings in the seeded rows that the cash account cases need.
        migrate(fresh);
        std::string message;
        // A case that throws nothing yields an empty code and fails here under its name.
        EXPECT_EQ(error_code_of([&] { c.run(fresh); }, &message), c.code) << c.name;
        EXPECT_EQ(message, c.message) << c.name;
    }
}

TEST_F(RecordsTest, ItemUnitTextFollowsTheUnit) {
    gen::ItemService items(db());
    gen::UnitService units(db());
    gen::ItemRow r;
    r.code = "I1";
    r.name = "n";
    r.unit = "自定";
    r.unit_id = 0;
    EXPECT_EQ(items.create(r).unit, "自定");  // unit 0 keeps the text
    gen::UnitRow u;
    u.code = "BOX";
    u.name = "盒";
    u.status = false;  // a disabled unit is still accepted
    u = units.create(u);
    r.code = "I2";
    r.unit_id = u.id;
    gen::ItemRow made = items.create(r);
    // The request still carried 自定 as its text; with a unit id set, the unit's name replaces it.
    EXPECT_EQ(made.unit, "盒");
    r.code = "I9";
    const int64_t gone = items.create(r).id;
    // Leaves one live and one deleted item on the same unit, to tell them apart when the unit is
    // renamed.
    items.remove(gone);
    u.name = "大盒";
    units.update(u.id, u);
    // The live items follow in the same write; a deleted one keeps its text.
    EXPECT_EQ(text("SELECT unit FROM item WHERE id = " + std::to_string(made.id) + ";"), "大盒");
    EXPECT_EQ(text("SELECT unit FROM item WHERE id = " + std::to_string(gone) + ";"), "盒");
    EXPECT_EQ(text("SELECT unit FROM item WHERE code = 'I1';"), "自定");
    // The row sent still holds the old text 盒. The answer shows that the text is taken from the
    // unit again on update.
    EXPECT_EQ(items.update(made.id, made).unit, "大盒");
    EXPECT_EQ(error_code_of([&] { units.remove(u.id); }), "UNIT_IN_USE");  // a live item uses it
    // The refused removal left the unit in place, so an item on it can still be saved.
    EXPECT_EQ(items.update(made.id, made).unit, "大盒");
    items.remove(made.id);
    units.remove(u.id);  // only a deleted item names it now
    r.code = "I3";
    // r still points at the unit just removed, so a new item can no longer be put on it.
    EXPECT_EQ(error_code_of([&] { items.create(r); }), "NOT_FOUND");
}

TEST_F(RecordsTest, FailedWritesLeaveNoRowAndNoAuditRow) {
    gen::ItemService items(db());
    gen::ItemRow a;
    a.code = "A";
    a.name = "a";
    a.barcode = "111";
    items.create(a);
    // Counted after the first create, whose own rows must not enter the comparison.
    const int64_t audits = scalar("SELECT COUNT(*) FROM audit_log;");
    const int64_t rows = scalar("SELECT COUNT(*) FROM item;");
    gen::ItemRow b = a;
    // b keeps barcode 111 from the copy. With a new code, the barcode is the only thing that can
    // clash.
    b.code = "B";
    EXPECT_EQ(error_code_of([&] { items.create(b); }), "DUPLICATE_CODE");
    // The audit entry must stand or fall with its record, so a refused create leaves both counts
    // as they were.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM audit_log;"), audits);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM item;"), rows);
    // Two items may both have no barcode.
    b.barcode = "";
    a.code = "C";
    a.barcode = "";
    items.create(b);
    items.create(a);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM item WHERE barcode = '';"), 2);
}

TEST_F(RecordsTest, FundAccountUsedBySettlementIsRefusedWithItsOwnAnswer) {
    gen::FundAccountService accounts(db());
    gen::FundAccountRow r;
    r.code = "BK";
    r.name = "银行";
    r.kind = "BANK";
    r = accounts.create(r);
    // Written straight into the table, since only the reference in account_id matters for the
    // refusal.
    exec("INSERT INTO settlement (id, settle_no, direction, partner_key, partner_name, amount_cents, settled_on, "
         "created_at, account_id) VALUES (1, 'SK1', 1, 'T:x', 'x', 100, '2024-01-01', 'now', " +
         std::to_string(r.id) + ");");
    std::string message;
    EXPECT_EQ(error_code_of([&] { accounts.remove(r.id); }, &message), "ACCOUNT_IN_USE");
    EXPECT_EQ(message, "账户已被收付款单引用，只能停用");
    r.status = false;  // disabling is still allowed
    EXPECT_FALSE(accounts.update(r.id, r).status);
}

TEST_F(RecordsTest, UpdateReturnsTheGivenIdAndWarehousesMayShareTheDefaultMark) {
    gen::WarehouseService svc(db());
    gen::WarehouseRow w = warehouse("W2");
    w.is_default = true;
    w = svc.create(w);
    const int64_t real_id = w.id;
    // A wrong id inside the row must have no effect: the first argument of update chooses the
    // record, and the result carries that id.
    w.id = 999;
    EXPECT_EQ(svc.update(real_id, w).id, real_id);
    // W2 and the seeded default. Marking a warehouse as default does not clear the mark on
    // another.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM warehouse WHERE is_default = 1;"), 2);
}

// An item's primary barcode may not be a barcode that another item lists,
// or scanning it would find two items; the item's own list is no conflict.
TEST_F(RecordsTest, ItemBarcodeIsCheckedAgainstOtherItemsBarcodeLists) {
    gen::ItemService svc(db());
    const auto make = [](const char* code, const char* barcode) {
        gen::ItemRow r;
        r.code = code;
        r.name = "n";
        r.barcode = barcode;
        return r;
    };
    gen::ItemRow a = svc.create(make("A", ""));
    // The first barcode of the list becomes the primary one and is also stored on the item itself;
    // S2 exists only in the list.
    replace_item_barcodes(db(), a.id, {"P1", "S2"});
    gen::ItemRow gone = svc.create(make("G", ""));
    replace_item_barcodes(db(), gone.id, {"D1"});
    // Removed after its list is filled, so D1 belongs to a deleted item.
    svc.remove(gone.id);
    const int64_t items_before = scalar("SELECT COUNT(*) FROM item;");

    const struct {
        const char* barcode;
        const char* code;
        const char* message;
    } refused[] = {
        {"S2", "DUPLICATE_CODE", "条码已存在: S2"},  // secondary barcode of a live item
        {"P1", "DUPLICATE_CODE", "条码已存在: P1"},  // primary, in both places
        {"D1", "DUPLICATE_CODE", "条码已存在: D1"},  // a deleted item keeps its barcodes
    };
    for (const auto& r : refused) {
        std::string message;
        // Code B can be used in each round because no round may store a row. If one did, the next
        // would clash on the code and the count below would differ.
        EXPECT_EQ(error_code_of([&] { svc.create(make("B", r.barcode)); }, &message), r.code) << r.barcode;
        EXPECT_EQ(message, r.message) << r.barcode;
    }
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM item;"), items_before);

    // The item itself may take any barcode of its own list as primary.
    EXPECT_EQ(error_code_of([&] { svc.update(a.id, make("A", "S2")); }), "");
    EXPECT_EQ(text("SELECT barcode FROM item WHERE id = " + std::to_string(a.id) + ";"), "S2");
    // Starts with a free barcode, so the clash below arises on update and shows that create is not
    // the only path checked.
    gen::ItemRow b = svc.create(make("B", "NEW"));
    std::string message;
    EXPECT_EQ(error_code_of([&] { svc.update(b.id, make("B", "S2")); }, &message), "DUPLICATE_CODE");
    EXPECT_EQ(message, "条码已存在: S2");
    // The promoted barcode's old primary left A's list: it is free again.
    EXPECT_EQ(error_code_of([&] { svc.update(b.id, make("B", "P1")); }), "");
    // A's list held P1 and S2. Making S2 primary through the item dropped P1, which is why the
    // update of B just above could take it.
    EXPECT_EQ(text("SELECT group_concat(barcode, ',') FROM item_barcode WHERE item_id = " + std::to_string(a.id) + ";"),
              "S2");
}

} // namespace
} // namespace mirvel::test
