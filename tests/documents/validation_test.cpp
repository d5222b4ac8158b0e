// Document validation and the credit limit.
#include <gtest/gtest.h>

#include <functional>

#include "core/context.h"
#include "documents/validation.h"
#include "engine_fixture.h"
#include "masterdata/partner_keys.h"

using namespace mirvel;
using namespace mirvel::test;

namespace {

// Runs validate_document against the master data that the base fixture provides. The test bodies
// pass themselves to the case tables, so a case can change the database as well as the input.
class ValidationTest : public EngineTest {
protected:
    // Validation runs inside a write because the approval form can create partner rows. The one
    // approval flag fills both trailing arguments of validate_document, so these tests see either
    // the full approval form or the full draft form, not a mixture. The definition is looked up
    // from in.doc_type at call time, after a case may have changed the kind.
    ValidatedDoc validate(const DocInput& in, bool approval) {
        ValidatedDoc out;
        db().write([&](sqlite3* c) {
            out = validate_document(c, in, require_document_definition(in.doc_type), approval, approval);
        });
        return out;
    }
};

// One way to spoil a valid document, with the exact code and text that must come back. The name is
// printed with a failed expectation, since all cases of a table share the same lines.
struct RefusalCase {
    const char* name;
    // Takes the fixture as well as the input: most changes only edit the draft, but those about
    // inactive rows have to run SQL through it.
    std::function<void(ValidationTest&, DocInput&)> change;
    bool approval;
    const char* code;
    const char* message;
};

// Covers the refusals one by one. Messages are compared in full, so a change of wording in the
// validation has to be made here too.
TEST_F(ValidationTest, RefusesBadInputWithItsMessage) {
    const RefusalCase cases[] = {
        {"no warehouse", [](auto&, DocInput& d) { d.warehouse_id = 0; }, true, "INVALID_INPUT", "请选择仓库"},
        {"missing warehouse", [](auto&, DocInput& d) { d.warehouse_id = 99; }, true, "NOT_FOUND", "仓库不存在或已停用"},
        {"inactive warehouse",
         [](ValidationTest& t, DocInput& d) {
             // An inactive warehouse gives the same code and text as one that does not exist. The
             // update is committed before validation starts, so it outlives the refused call.
             t.exec("UPDATE warehouse SET status = 0 WHERE id = " + std::to_string(t.second_wh));
             d.warehouse_id = t.second_wh;
         },
         true, "NOT_FOUND", "仓库不存在或已停用"},
        {"transfer without target", [](auto&, DocInput& d) { d.doc_type = "STK_TRF"; }, true, "INVALID_INPUT",
         "请选择调入仓库"},
        {"transfer to itself",
         [](auto&, DocInput& d) {
             // Both ids are valid here, so the refusal can only come from comparing source and
             // target.
             d.doc_type = "STK_TRF";
             d.target_warehouse_id = d.warehouse_id;
         },
         true, "INVALID_INPUT", "调出仓库与调入仓库不能相同"},
        {"transfer to missing", [](auto&, DocInput& d) {
             d.doc_type = "STK_TRF";
             d.target_warehouse_id = 77;
         },
         true, "NOT_FOUND", "仓库不存在或已停用"},
        {"no lines", [](auto&, DocInput& d) { d.lines.clear(); }, true, "INVALID_INPUT", "请至少录入一行明细"},
        {"adjustment without lines, draft",
         [](auto&, DocInput& d) {
             // An adjustment needs lines even as a draft, whereas an empty purchase draft passes
             // in DraftFormPostponesCompletenessAndPartnerRows.
             d.doc_type = "CST_ADJ";
             d.lines.clear();
         },
         false, "INVALID_INPUT", "请至少录入一行明细"},
        {"purchase without supplier",
         [](auto&, DocInput& d) {
             // The id and the typed name are both emptied, because a typed supplier name without
             // an id is accepted at approval.
             d.doc_type = "PUR_IN";
             d.partner_id = 0;
             d.partner.clear();
         },
         true, "INVALID_INPUT", "采购单据必须选择供应商"},
        {"return without supplier",
         [](auto&, DocInput& d) {
             d.doc_type = "PUR_RET";
             d.partner_id = 0;
         },
         true, "INVALID_INPUT", "采购单据必须选择供应商"},
        {"remark too long", [](auto&, DocInput& d) { d.remark = std::string(201, 'r'); }, true, "INVALID_INPUT",
         "单据备注最多 200 个字符"},
        {"date short", [](auto&, DocInput& d) { d.doc_date = "2024-1-5"; }, true, "INVALID_INPUT",
         "单据日期格式应为 YYYY-MM-DD"},
        {"date impossible", [](auto&, DocInput& d) { d.doc_date = "2024-02-30"; }, true, "INVALID_INPUT",
         "单据日期格式应为 YYYY-MM-DD"},
        {"date junk", [](auto&, DocInput& d) { d.doc_date = "abcdefghij"; }, true, "INVALID_INPUT",
         "单据日期格式应为 YYYY-MM-DD"},
        {"other receipt category",
         [](auto&, DocInput& d) {
             // LOSS is a category of other issues only. The next case is the mirror image: OPENING
             // belongs to receipts only.
             d.doc_type = "OTH_IN";
             d.biz_category = "LOSS";
         },
         true, "INVALID_INPUT", "其他入库的业务类型只能是赠品、期初或其他"},
        {"other issue category",
         [](auto&, DocInput& d) {
             d.doc_type = "OTH_OUT";
             d.biz_category = "OPENING";
         },
         true, "INVALID_INPUT", "其他出库的业务类型只能是赠品、领用、报损或其他"},
        {"missing salesperson", [](auto&, DocInput& d) { d.salesperson_id = 42; }, true, "NOT_FOUND",
         "业务员不存在或已删除"},
        {"missing customer", [](auto&, DocInput& d) { d.partner_id = 999; }, true, "NOT_FOUND", "客户不存在或已停用"},
        {"inactive customer",
         [](ValidationTest& t, DocInput&) { t.exec("UPDATE customer SET status = 0;"); }, true, "NOT_FOUND",
         "客户不存在或已停用"},
        {"missing supplier",
         [](auto&, DocInput& d) {
             // The document kind decides in which table the partner id is looked up, so the same
             // id 999 is now reported as a missing supplier instead of a missing customer.
             d.doc_type = "PUR_IN";
             d.partner_id = 999;
         },
         true, "NOT_FOUND", "供应商不存在或已停用"},
        {"line without item", [](auto&, DocInput& d) { d.lines[0].item_id = 0; }, true, "INVALID_INPUT",
         "明细行未选择商品"},
        {"zero quantity", [](auto&, DocInput& d) { d.lines[0].qty = 0; }, true, "INVALID_INPUT", "数量必须大于 0"},
        {"negative quantity", [](auto&, DocInput& d) { d.lines[0].qty = -U; }, true, "INVALID_INPUT",
         "数量必须大于 0"},
        {"huge quantity", [](auto&, DocInput& d) { d.lines[0].qty = 10'000'000'001; }, true, "INVALID_INPUT",
         "数量不能超过 1000000"},
        {"negative count",
         [](auto&, DocInput& d) {
             // A count has its own lower bound: zero is a valid result, so only values below it
             // are refused, and with a text of their own.
             d.doc_type = "STK_CNT";
             d.lines[0].qty = -1;
         },
         true, "INVALID_INPUT", "实盘数量不能为负数"},
        {"negative price", [](auto&, DocInput& d) { d.lines[0].price_cents = -1; }, true, "INVALID_INPUT",
         "单价不能为负数"},
        {"rate above 100%", [](auto&, DocInput& d) { d.lines[0].tax_rate_bp = 10001; }, true, "INVALID_INPUT",
         "税率不能超过 100%"},
        {"missing item", [](auto&, DocInput& d) { d.lines[0].item_id = 999; }, true, "NOT_FOUND", "商品不存在或已停用"},
        {"inactive item",
         [](ValidationTest& t, DocInput&) { t.exec("UPDATE item SET status = 0 WHERE code = 'A001';"); }, true,
         "NOT_FOUND", "商品不存在或已停用"},
        {"finer than the unit",
         [](ValidationTest& t, DocInput& d) {
             // Quantities carry four implied decimals, so 12550 is 1.255. The unit of cloth allows
             // two decimals and the third one is refused, while 12500, or 1.25, passes in
             // CategoriesAndDatesDefault.
             d.lines[0].item_id = t.cloth;
             d.lines[0].qty = 12550;
         },
         true, "INVALID_INPUT", "数量小数位超过单位「件」的精度（2 位）"},
        {"whole unit with decimals", [](auto&, DocInput& d) { d.lines[0].qty = 15000; }, true, "INVALID_INPUT",
         "数量小数位超过单位「件」的精度（0 位）"},
        {"price overflow",
         [](auto&, DocInput& d) {
             // The quantity is exactly the permitted maximum, so the quantity check passes and the
             // amount is what fails: 1,000,000 times 9.3e12 cents is 9.3e18, above the 64-bit
             // limit of about 9.22e18.
             d.lines[0].qty = 1'000'000 * U;
             d.lines[0].price_cents = 9'300'000'000'000;
         },
         true, "INVALID_INPUT", "金额超出允许范围"},
        {"total overflow",
         [](auto&, DocInput& d) {
             // Each line alone still fits, at 9.0e18 cents. Only the sum of the two, 1.8e19,
             // leaves the 64-bit range, so this reaches the check on the document total.
             d.lines[0].qty = 1'000'000 * U;
             d.lines[0].price_cents = 9'000'000'000'000;
             d.lines.push_back(d.lines[0]);
         },
         true, "INVALID_INPUT", "金额超出允许范围"},
    };
    for (const auto& c : cases) {
        // Every case starts from a fresh valid sale of two apples at 5.00, so no edit of the input
        // carries over to the next case.
        DocInput in = doc("SAL_OUT", {line(apple, 2 * U, 500)}, customer);
        c.change(*this, in);
        std::string message;
        EXPECT_EQ(error_code([&] { validate(in, c.approval); }, &message), c.code) << c.name;
        EXPECT_EQ(message, c.message) << c.name;
        // Undo master-data changes of the case.
        exec("UPDATE warehouse SET status = 1; UPDATE customer SET status = 1; UPDATE item SET status = 1;");
    }
}

// Several faults at once: the first check in order decides the message.
TEST_F(ValidationTest, FirstFailingCheckWins) {
    // Builds 201 characters of three bytes each, one character over the limit. Clearing first
    // keeps the length exact whatever the draft held.
    auto long_remark = [](DocInput& d) {
        d.remark.clear();
        for (int i = 0; i < 201; ++i) d.remark += "备";
    };
    // Read together, the cases fix the order of the checks: warehouse, lines present, supplier
    // present, remark, date, category; and then salesperson before partner before the contents of
    // the lines. Moving a check in the validation changes which message the user sees and breaks
    // one of these.
    const RefusalCase cases[] = {
        {"warehouse before lines and date",
         [](auto&, DocInput& d) {
             d.warehouse_id = 0;
             d.lines.clear();
             d.doc_date = "bad";
         },
         true, "INVALID_INPUT", "请选择仓库"},
        {"lines before supplier",
         [](auto&, DocInput& d) {
             d.doc_type = "PUR_IN";
             d.partner_id = 0;
             d.lines.clear();
         },
         true, "INVALID_INPUT", "请至少录入一行明细"},
        {"supplier before remark",
         [&](auto&, DocInput& d) {
             d.doc_type = "PUR_IN";
             d.partner_id = 0;
             long_remark(d);
         },
         true, "INVALID_INPUT", "采购单据必须选择供应商"},
        {"remark before date",
         [&](auto&, DocInput& d) {
             long_remark(d);
             d.doc_date = "2024-1-5";
         },
         true, "INVALID_INPUT", "单据备注最多 200 个字符"},
        {"date before category",
         [](auto&, DocInput& d) {
             d.doc_type = "OTH_IN";
             d.biz_category = "LOSS";
             d.doc_date = "2024-1-5";
         },
         true, "INVALID_INPUT", "单据日期格式应为 YYYY-MM-DD"},
        {"salesperson before customer",
         [](auto&, DocInput& d) {
             d.salesperson_id = 42;
             d.partner_id = 999;
         },
         true, "NOT_FOUND", "业务员不存在或已删除"},
        {"customer before lines",
         [](auto&, DocInput& d) {
             // A partner that cannot be found is reported before a line without an item, so the
             // header is finished before line contents are looked at.
             d.partner_id = 999;
             d.lines[0].item_id = 0;
         },
         true, "NOT_FOUND", "客户不存在或已停用"},
        {"quantity before missing item",
         [](auto&, DocInput& d) {
             // The values typed on a line are checked before its item is looked up, so a bad
             // quantity hides the missing item. The next case shows the same for the tax rate.
             d.lines[0].item_id = 999;
             d.lines[0].qty = 0;
         },
         true, "INVALID_INPUT", "数量必须大于 0"},
        {"rate before missing item",
         [](auto&, DocInput& d) {
             d.lines[0].item_id = 999;
             d.lines[0].tax_rate_bp = 10001;
         },
         true, "INVALID_INPUT", "税率不能超过 100%"},
        {"first line first",
         [](auto&, DocInput& d) {
             d.lines.push_back(d.lines[0]);
             d.lines[0].price_cents = -1;
             d.lines[1].item_id = 0;
         },
         true, "INVALID_INPUT", "单价不能为负数"},
        {"remark counts characters, not bytes", [&](auto&, DocInput& d) { long_remark(d); }, false, "INVALID_INPUT",
         "单据备注最多 200 个字符"},
    };
    // These changes edit only the draft, so unlike in the test above no master data has to be
    // restored between cases.
    for (const auto& c : cases) {
        DocInput in = doc("SAL_OUT", {line(apple, 2 * U, 500)}, customer);
        c.change(*this, in);
        std::string message;
        EXPECT_EQ(error_code([&] { validate(in, c.approval); }, &message), c.code) << c.name;
        EXPECT_EQ(message, c.message) << c.name;
    }
    // 67 Chinese characters are 201 bytes but well within the limit.
    DocInput bytes = doc("SAL_OUT", {line(apple, U, 500)}, customer);
    for (int i = 0; i < 67; ++i) bytes.remark += "备";
    EXPECT_NO_THROW(validate(bytes, true));
}

// Only sales kinds name a salesperson: on a purchase an unknown one is
// neither looked up nor kept.
TEST_F(ValidationTest, SalespersonOnlyForSalesKinds) {
    DocInput receipt = doc("PUR_IN", {line(apple, U, 100)}, supplier);
    // The same unknown id that a sale refuses with NOT_FOUND.
    receipt.salesperson_id = 42;
    const ValidatedDoc v = validate(receipt, true);
    EXPECT_EQ(v.salesperson_id, 0);
    EXPECT_EQ(v.salesperson_name, "");
    // Validated as drafts: the salesperson lookup is not postponed until approval.
    for (const char* kind : {"SAL_ORDER", "SAL_OUT", "SAL_RET"}) {
        DocInput sale = doc(kind, {line(apple, U, 100)}, customer);
        sale.salesperson_id = 42;
        EXPECT_EQ(error_code([&] { validate(sale, false); }), "NOT_FOUND") << kind;
    }
    // A deactivated but not deleted employee still sells.
    const int64_t clerk = add_employee("E09", "赵六");
    // Status 0 blocks a customer, warehouse or item, but not an employee.
    exec("UPDATE employee SET status = 0 WHERE id = " + std::to_string(clerk));
    DocInput sale = doc("SAL_OUT", {line(apple, U, 100)}, customer);
    sale.salesperson_id = clerk;
    EXPECT_EQ(validate(sale, true).salesperson_name, "赵六");
}

// A cost adjustment carries its warehouse, amount and reason on each line, and its quantity and
// price must stay zero. Each case breaks one of these rules on an otherwise valid line.
TEST_F(ValidationTest, AdjustmentLinesAreCheckedOneByOne) {
    const RefusalCase cases[] = {
        {"no item", [](auto&, DocInput& d) { d.lines[0].item_id = 0; }, true, "INVALID_INPUT", "明细行未选择商品"},
        {"no warehouse", [](auto&, DocInput& d) { d.lines[0].warehouse_id = 0; }, true, "INVALID_INPUT",
         "成本调整单需逐行指定仓库"},
        {"missing warehouse", [](auto&, DocInput& d) { d.lines[0].warehouse_id = 50; }, true, "NOT_FOUND",
         "仓库不存在或已停用"},
        {"with quantity", [](auto&, DocInput& d) { d.lines[0].qty = U; }, true, "INVALID_INPUT",
         "成本调整单不改数量与单价"},
        {"with price", [](auto&, DocInput& d) { d.lines[0].price_cents = 1; }, true, "INVALID_INPUT",
         "成本调整单不改数量与单价"},
        {"zero", [](auto&, DocInput& d) { d.lines[0].adjust_cents = 0; }, true, "INVALID_INPUT", "调整金额不能为 0"},
        {"no reason", [](auto&, DocInput& d) { d.lines[0].adjust_reason.clear(); }, true, "INVALID_INPUT",
         "请填写调整原因"},
        {"long reason",
         [](auto&, DocInput& d) {
             d.lines[0].adjust_reason.clear();
             // 101 characters, one more than a reason may have.
             for (int i = 0; i < 101; ++i) d.lines[0].adjust_reason += "价";
         },
         true, "INVALID_INPUT", "调整原因最多 100 个字符"},
        {"missing item", [](auto&, DocInput& d) { d.lines[0].item_id = 404; }, true, "NOT_FOUND", "商品不存在或已停用"},
    };
    for (const auto& c : cases) {
        DocInput in = doc("CST_ADJ", {adjust_line(apple, main_wh, 500)});
        // Other kinds are refused without a header warehouse. Leaving it at 0 here shows that an
        // adjustment does not need one; otherwise every case would fail with the wrong message.
        in.warehouse_id = 0;
        c.change(*this, in);
        std::string message;
        EXPECT_EQ(error_code([&] { validate(in, c.approval); }, &message), c.code) << c.name;
        EXPECT_EQ(message, c.message) << c.name;
    }
}

// Checks what validation adds to the input: names, keys, the business time and the totals.
TEST_F(ValidationTest, DerivesTheValidatedDocument) {
    const int64_t clerk = add_employee("E01", "王小二");
    DocInput in = doc("SAL_OUT", {line(apple, 2 * U, 500), line(pear, 3 * U, 1000)}, customer);
    in.salesperson_id = clerk;
    in.biz_category = "GIFT";  // ignored outside other receipts and issues
    std::string remark;
    for (int i = 0; i < 200; ++i) remark += "备";
    in.remark = remark;  // 200 characters pass
    // A rate of -1 means that the line takes the rate of its item.
    in.lines[1].tax_rate_bp = -1;  // the item's 13 %, on top of the price
    const ValidatedDoc v = validate(in, true);
    EXPECT_EQ(v.doc_date, "2024-01-15");
    // The business time is the document date, a space and a clock time of eight characters, 19 in
    // all. Only the length of the clock part is checked, because its value depends on when the
    // test runs.
    EXPECT_EQ(v.biz_time.substr(0, 11), "2024-01-15 ");
    EXPECT_EQ(v.biz_time.size(), 19u);
    EXPECT_EQ(v.partner_name, "华东商贸");
    EXPECT_EQ(v.partner_key, "P:" + std::to_string(customer));
    EXPECT_EQ(v.biz_category, "");
    EXPECT_EQ(v.salesperson_id, clerk);
    EXPECT_EQ(v.salesperson_name, "王小二");
    // Quantities are added up across different items: 2 apples and 3 pears give 5.
    EXPECT_EQ(v.total_qty, 5 * U);
    EXPECT_EQ(v.total_amount_cents, 1000 + 3000);
    // Owed is the amount plus the tax on top: 2 x 5.00 and 3 x 10.00 make 40.00, and 13 % of the
    // pears' 30.00 adds 3.90. The apple line adds no tax.
    EXPECT_EQ(v.total_owed_cents, 1000 + 3000 + 390);
}

TEST_F(ValidationTest, DraftFormPostponesCompletenessAndPartnerRows) {
    // Neither lines nor a supplier: both are refused at approval, but a draft may be saved without
    // them.
    DocInput in = doc("PUR_IN", {}, 0);
    const ValidatedDoc v = validate(in, false);
    // With no partner at all, the draft gets a text key with a fixed placeholder meaning "not
    // specified".
    EXPECT_EQ(v.partner_key, "T:（未指定）");
    DocInput named = doc("PUR_IN", {line(apple, U, 100)}, supplier);
    // A draft is keyed by the supplier's name even though its id is known. Resolving the id to a
    // partner could write rows, and the count below shows that the draft form wrote none for
    // suppliers.
    EXPECT_EQ(validate(named, false).partner_key, "T:绿源果业");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM partner_legacy_map WHERE side = 'supplier';"), 0);
    const ValidatedDoc full = validate(named, true);
    // rfind with position 0 tests for a prefix. At approval the same input gets a key built from a
    // partner id instead of the name.
    EXPECT_EQ(full.partner_key.rfind("P:", 0), 0u);
    // A typed supplier name alone is enough at approval.
    DocInput typed = doc("PUR_IN", {line(apple, U, 100)}, 0);
    typed.partner = " 散户 ";
    // The spaces around the typed name stay in the key, so the same name typed without them gives
    // a different key.
    EXPECT_EQ(validate(typed, true).partner_key, "T: 散户 ");
}

TEST_F(ValidationTest, CategoriesAndDatesDefault) {
    DocInput out = doc("OTH_OUT", {line(apple, U, 0)});
    // An empty date is filled in with today, whereas a malformed one is refused.
    out.doc_date.clear();
    const ValidatedDoc v = validate(out, true);
    EXPECT_EQ(v.biz_category, "OTHER");
    EXPECT_EQ(v.doc_date, today_text());
    DocInput count = doc("STK_CNT", {line(apple, 0, 0)});
    EXPECT_EQ(validate(count, true).total_qty, 0);  // counting zero is allowed
    DocInput metres = doc("SAL_OUT", {line(cloth, 12500, 100)}, customer);
    EXPECT_EQ(validate(metres, true).total_qty, 12500);
    DocInput rate = doc("SAL_OUT", {line(apple, U, 100)}, customer);
    // 10000 basis points are exactly 100 %, the highest rate accepted: 1.00 plus 1.00 tax owes
    // 2.00.
    rate.lines[0].tax_rate_bp = 10000;
    EXPECT_EQ(validate(rate, true).total_owed_cents, 200);
}

// Credit limit: 1000.00 yuan, 600.00 open.
class CreditTest : public EngineTest {
protected:
    // Sets the limit, receives enough stock for the sales in these tests, then posts 6 x 100.00 on
    // credit. That leaves 400.00 free, which the amounts in the tests are built around.
    void SetUp() override {
        EngineTest::SetUp();
        exec("UPDATE partner SET credit_limit_cents = 100000 WHERE id = " + std::to_string(customer));
        receive(apple, 1000 * U, 100);
        engine().save_and_approve(doc("SAL_OUT", {line(apple, 6 * U, 10000)}, customer), false);
    }
    // Sells a single apple, so the price is also the amount of the sale. With confirm set, the
    // caller accepts going over the limit.
    SavedDoc sell(int64_t price_cents, bool confirm) {
        return engine().save_and_approve(doc("SAL_OUT", {line(apple, U, price_cents)}, customer), confirm);
    }
};

TEST_F(CreditTest, ExactlyReachingTheLimitPasses) {
    // 600.00 open plus 400.00 is exactly 1000.00: the limit itself may be used up, and only going
    // beyond it counts as an overrun.
    EXPECT_NO_THROW(sell(40000, false));
}

TEST_F(CreditTest, OverrunWarnsThenPostsWhenConfirmed) {
    std::string message;
    EXPECT_EQ(error_code([&] { sell(40001, false); }, &message), "CREDIT_LIMIT_WARNING");
    EXPECT_EQ(message, "超出客户信用额度：客户 华东商贸 信用额度 1000.00，已占用 600.00，本次 400.01，超出 0.01");
    // The one sale found is the one from SetUp, so the refused attempt left no document behind.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM doc_header WHERE doc_type = 'SAL_OUT';"), 1);
    const SavedDoc saved = sell(40001, true);
    // A confirmed overrun is recorded against the saved document, exactly once.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM audit_log WHERE action = 'credit_over_limit' AND entity = 'doc_header' "
                     "AND entity_id = ?;",
                     saved.id),
              1);
    // The log keeps the same figures as the warning, without its leading phrase.
    EXPECT_EQ(text("SELECT detail FROM audit_log WHERE action = 'credit_over_limit';"),
              "客户 华东商贸 信用额度 1000.00，已占用 600.00，本次 400.01，超出 0.01");
}

TEST_F(CreditTest, RejectModeRefusesEvenWhenConfirmed) {
    // A second engine on the same database, differing in its credit mode. It still sees the 600.00
    // posted by the fixture's engine, since the open amount comes from the database.
    DocumentEngine strict(db(), "reject");
    std::string message;
    // The confirm flag is true and makes no difference here. The error code differs from the
    // warning, so a caller can tell that asking the user again is pointless.
    EXPECT_EQ(error_code([&] { strict.save_and_approve(doc("SAL_OUT", {line(apple, U, 40001)}, customer), true); },
                         &message),
              "CREDIT_LIMIT_EXCEEDED");
    EXPECT_EQ(message, "超出客户信用额度：客户 华东商贸 信用额度 1000.00，已占用 600.00，本次 400.01，超出 0.01");
}

TEST_F(CreditTest, TaxOnTopCountsAndSettledOrReturnedAmountsFree) {
    // 354.00 plus 13 % owes 400.02: over by 0.02.
    DocInput taxed = doc("SAL_OUT", {line(apple, U, 35400)}, customer);
    taxed.lines[0].tax_rate_bp = 1300;
    std::string message;
    EXPECT_EQ(error_code([&] { engine().save_and_approve(taxed, false); }, &message), "CREDIT_LIMIT_WARNING");
    EXPECT_NE(message.find("本次 400.02，超出 0.02"), std::string::npos) << message;
    // A return of 1.00 lowers the exposure: 400.01 now fits.
    engine().save_and_approve(doc("SAL_RET", {line(apple, U, 100)}, customer), false);
    // The refused sale added nothing and the return left 599.00 open, so the total is now 999.01.
    EXPECT_NO_THROW(sell(40001, false));
}

TEST_F(CreditTest, MergedPartnersShareOneExposure) {
    // A second customer with 300.00 open, then merged into the first.
    const int64_t branch = customer2;
    // Posted before the merge, so this entry belongs to the branch as a partner of its own.
    engine().save_and_approve(doc("SAL_OUT", {line(apple, 3 * U, 10000)}, branch), false);
    // Only the link is set and the branch's existing entry is not rewritten. The exposure must
    // therefore follow the link to reach 600.00 + 300.00 = 900.00.
    exec("UPDATE partner SET merged_into = " + std::to_string(customer) + " WHERE id = " + std::to_string(branch));
    std::string message;
    EXPECT_EQ(error_code([&] { sell(10001, false); }, &message), "CREDIT_LIMIT_WARNING");
    EXPECT_NE(message.find("已占用 900.00"), std::string::npos) << message;
    // The remaining 100.00 can be used in full; one cent more was refused above.
    EXPECT_NO_THROW(sell(10000, false));
}

TEST_F(CreditTest, ExposureCoversEveryKeyOfTheFamily) {
    // customer2 merged into the customer; the supplier's partner merged into
    // customer2 (two links deep). Entries under each kind of key, and some
    // that must not count.
    const int64_t supplier_partner = [&] {
        int64_t id = 0;
        // Needs a write, since the partner row for the supplier may have to be created first.
        db().write([&](sqlite3* c) { id = ensure_partner_for_archive(c, PartnerSide::supplier, supplier); });
        return id;
    }();
    exec("UPDATE partner SET merged_into = " + std::to_string(customer) + " WHERE id = " + std::to_string(customer2));
    exec("UPDATE partner SET merged_into = " + std::to_string(customer2) + " WHERE id = " +
         std::to_string(supplier_partner));
    const std::string c2 = std::to_string(customer2), s1 = std::to_string(supplier);
    // The first three rows count, with 300.00, 50.00 and 25.00 less 5.00 settled. The others must
    // not: a partner outside the family, a settled entry, a voided one, and a purchase entry with
    // direction -1.
    exec("INSERT INTO ar_ap_entry (id, doc_id, doc_no, doc_type, direction, partner_key, partner_name, biz_date, "
         "amount_cents, settled_cents, status, created_at) VALUES "
         "(9001, 0, 'O1', 'SAL_OUT', 1, 'P:" + c2 + "', 'x', '2024-01-01', 30000, 0, 'OPEN', 'x'),"
         "(9002, 0, 'O2', 'SAL_OUT', 1, 'C:" + c2 + "', 'x', '2024-01-01', 5000, 0, 'OPEN', 'x'),"
         "(9003, 0, 'O3', 'SAL_OUT', 1, 'S:" + s1 + "', 'x', '2024-01-01', 2500, 500, 'PARTIAL', 'x'),"
         "(9004, 0, 'O4', 'SAL_OUT', 1, 'P:999', 'x', '2024-01-01', 777, 0, 'OPEN', 'x'),"
         "(9005, 0, 'O5', 'SAL_OUT', 1, 'P:" + c2 + "', 'x', '2024-01-01', 4000, 4000, 'SETTLED', 'x'),"
         "(9006, 0, 'O6', 'SAL_OUT', 1, 'C:" + c2 + "', 'x', '2024-01-01', 3000, 0, 'VOIDED', 'x'),"
         "(9007, 0, 'O7', 'PUR_IN', -1, 'S:" + s1 + "', 'x', '2024-01-01', 9000, 0, 'OPEN', 'x');");
    // What the family's aliases owe, entry by entry.
    int64_t expected = 0;
    // Adds up the open receivables straight from the entries, one alias at a time, as a second way
    // to reach the figure the engine reports.
    db().read([&](sqlite3* c) {
        for (const auto& key : partner_key_aliases(c, "P:" + std::to_string(customer))) {
            Stmt s(c, "SELECT COALESCE(SUM(amount_cents - settled_cents), 0) FROM ar_ap_entry WHERE partner_key = ? "
                      "AND direction = 1 AND status IN ('OPEN', 'PARTIAL');");
            s.bind(1, key).step();
            expected += s.i64(0);
        }
    });
    // 600.00 from SetUp plus 300.00, 50.00 and 20.00 make 970.00. Fixing the sum also guards
    // against an alias list that is incomplete, which would lower it.
    EXPECT_EQ(expected, 60000 + 30000 + 5000 + 2000);
    std::string message;
    // 30.00 is still free, so this sells for 30.01, one cent too much. The last sale of the test
    // takes exactly 30.00.
    EXPECT_EQ(error_code([&] { sell(100000 - expected + 1, false); }, &message), "CREDIT_LIMIT_WARNING");
    EXPECT_NE(message.find("已占用 970.00，本次 30.01，超出 0.01"), std::string::npos) << message;
    EXPECT_NO_THROW(sell(100000 - expected, false));
}

TEST_F(CreditTest, NoLimitNeverWarnsAndOtherKindsAreNotTested) {
    // Zero stands for no limit, not for a limit of nothing, so even a sale of 90,000.00 passes
    // unconfirmed.
    exec("UPDATE partner SET credit_limit_cents = 0;");
    EXPECT_NO_THROW(sell(9'000'000, false));
    // With a limit of one cent, any kind that is tested would be stopped. An order and a return of
    // 90,000.00 both pass without confirmation.
    exec("UPDATE partner SET credit_limit_cents = 1;");
    EXPECT_NO_THROW(engine().save_and_approve(doc("SAL_ORDER", {line(apple, U, 9'000'000)}, customer), false));
    EXPECT_NO_THROW(engine().save_and_approve(doc("SAL_RET", {line(apple, U, 9'000'000)}, customer), false));
}

// Guards the speed of the credit check, which runs as sales are posted: a changed key or index
// would still give correct sums, but by reading whole tables.
TEST_F(CreditTest, ExposureQueryUsesTheKeyIndex) {
    db().read([&](sqlite3* c) {
        // EXPLAIN QUERY PLAN describes the access path without running the query, so the
        // parameters can stay unbound. Column 3 of its rows holds the readable description.
        Stmt s(c, "EXPLAIN QUERY PLAN SELECT COALESCE(SUM(open_cents), 0) FROM partner_open_balance "
                  "WHERE direction = 1 AND partner_key IN (?, ?, ?);");
        std::string plan;
        while (s.step()) plan += s.text(3) + "\n";
        EXPECT_NE(plan.find("PRIMARY KEY"), std::string::npos) << plan;
        // SQLite writes SEARCH for a lookup by key and SCAN for a walk through all rows, so no
        // step of the plan may be a scan.
        EXPECT_EQ(plan.find("SCAN"), std::string::npos) << plan;
        // Finding the partners merged into a given one must use its index too, as a family can be
        // several links deep and needs this lookup at each level.
        Stmt m(c, "EXPLAIN QUERY PLAN SELECT id FROM partner WHERE merged_into = ? ORDER BY id;");
        plan.clear();
        while (m.step()) plan += m.text(3) + "\n";
        EXPECT_NE(plan.find("idx_partner_merged_into"), std::string::npos) << plan;
    });
}

} // namespace
