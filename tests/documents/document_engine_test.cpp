// Saving, approving and posting documents: stories told in cents.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/context.h"
#include "documents/document_engine.h"
#include "engine_fixture.h"

using namespace mirvel;
using namespace mirvel::test;

namespace {

using Engine = EngineTest;

// Rows are compared by position, so the order in which a document writes its moves is part of what
// is checked. ASSERT_EQ leaves this helper on a size mismatch, which keeps the loop from indexing
// past the shorter vector; the calling test still goes on to its next check. The label and row
// number say which move of a long story differed.
void expect_moves(const std::vector<EngineTest::Move>& got, const std::vector<EngineTest::Move>& want,
                  const std::string& label) {
    ASSERT_EQ(got.size(), want.size()) << label;
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].biz_type, want[i].biz_type) << label << " #" << i;
        EXPECT_EQ(got[i].warehouse_id, want[i].warehouse_id) << label << " #" << i;
        EXPECT_EQ(got[i].item_id, want[i].item_id) << label << " #" << i;
        EXPECT_EQ(got[i].qty, want[i].qty) << label << " #" << i;
        EXPECT_EQ(got[i].amount_cents, want[i].amount_cents) << label << " #" << i;
    }
}

// Both checks are EXPECT, so a wrong quantity does not hide a wrong value. The amount is the total
// worth of the stock in cents, not a unit cost.
void expect_balance(const StockBalance& b, int64_t qty, int64_t amount, const std::string& label) {
    EXPECT_EQ(b.qty, qty) << label;
    EXPECT_EQ(b.amount_cents, amount) << label;
}

// Receive 10 at 12.34, receive 3 at 15.00, sell 4: cost 51.82, 9 left worth
// 116.58; then a return, a transfer, a purchase return, a count, a cost
// adjustment and a sale of the rest, with the balance checked after each.
TEST_F(Engine, MovingAverageStory) {
    receive(apple, 10 * U, 1234);
    receive(apple, 3 * U, 1500);
    // 10 at 12.34 plus 3 at 15.00 is 12340 + 4500 = 16840 cents for 13 units. The total is what is
    // kept, so the average 1295.38... is not rounded between documents.
    expect_balance(balance(main_wh, apple), 13 * U, 16840, "after receipts");

    const SavedDoc sale = engine().save_and_approve(doc("SAL_OUT", {line(apple, 4 * U, 2000)}, customer), false);
    // The cost is 16840 * 4 / 13 = 5181.54, rounded to 5182. The sale price 2000 plays no part in
    // it, and the balance keeps the exact remainder 11658.
    expect_moves(moves_of(sale.id), {{"SAL_OUT", main_wh, apple, -4 * U, -5182}}, "sale");
    expect_balance(balance(main_wh, apple), 9 * U, 11658, "after sale");

    // Back at today's average 1295.33..., not at the sale price.
    const SavedDoc ret = engine().save_and_approve(doc("SAL_RET", {line(apple, U, 2000)}, customer), false);
    expect_moves(moves_of(ret.id), {{"SAL_RET", main_wh, apple, U, 1295}}, "return");
    expect_balance(balance(main_wh, apple), 10 * U, 12953, "after return");

    // A transfer names two warehouses: the document's own is the source, and the target has to be
    // set separately.
    DocInput trf = doc("STK_TRF", {line(apple, 5 * U, 0)});
    trf.target_warehouse_id = second_wh;
    const SavedDoc moved = engine().save_and_approve(trf, false);
    // Half of 12953 is 6476.5, rounded up to 6477. The incoming row carries the same 6477 instead
    // of being rounded again, so the odd cent stays in the main warehouse as 6476 and the two
    // together still make 12953.
    expect_moves(moves_of(moved.id),
                 {{"STK_TRF", main_wh, apple, -5 * U, -6477}, {"STK_TRF_IN", second_wh, apple, 5 * U, 6477}}, "transfer");
    expect_balance(balance(main_wh, apple), 5 * U, 6476, "main after transfer");
    expect_balance(balance(second_wh, apple), 5 * U, 6477, "second after transfer");

    // A purchase return leaves at its own price.
    const SavedDoc back = engine().save_and_approve(doc("PUR_RET", {line(apple, 2 * U, 1500)}, supplier), false);
    // 2 at 15.00 takes out 3000, although the average would have taken only 6476 * 2 / 5 = 2590.
    // The 3 left are therefore worth 3476 and the average falls to 1158.67.
    expect_moves(moves_of(back.id), {{"PUR_RET", main_wh, apple, -2 * U, -3000}}, "purchase return");
    expect_balance(balance(main_wh, apple), 3 * U, 3476, "after purchase return");

    const SavedDoc count = engine().save_and_approve(doc("STK_CNT", {line(apple, 4 * U, 9999)}), false);
    // Counting 4 against 3 in stock moves just the one extra unit, valued at 3476 / 3 = 1158.67,
    // rounded to 1159. The line's price 9999 is ignored because there is stock to take an average
    // from.
    expect_moves(moves_of(count.id), {{"STK_CNT_IN", main_wh, apple, U, 1159}}, "count gain");
    expect_balance(balance(main_wh, apple), 4 * U, 4635, "after count");

    DocInput adj = doc("CST_ADJ", {adjust_line(apple, main_wh, 365)});
    // A cost adjustment carries its warehouse on each line, so the header's is cleared.
    adj.warehouse_id = 0;
    const SavedDoc adjusted = engine().save_and_approve(adj, false);
    // The move has quantity 0 and changes value alone: 4635 + 365 = 5000 for the same 4 units.
    expect_moves(moves_of(adjusted.id), {{"CST_ADJ", main_wh, apple, 0, 365}}, "adjustment");
    expect_balance(balance(main_wh, apple), 4 * U, 5000, "after adjustment");

    const SavedDoc rest = engine().save_and_approve(doc("SAL_OUT", {line(apple, 4 * U, 2000)}, customer), false);
    // Issuing the full quantity takes the full value, so no stray cents stay behind on an empty
    // balance.
    expect_moves(moves_of(rest.id), {{"SAL_OUT", main_wh, apple, -4 * U, -5000}}, "sell the rest");
    expect_balance(balance(main_wh, apple), 0, 0, "empty");
    expect_ledger_matches_balances();
}

TEST_F(Engine, TwoLinesOfOneItemSeeEachOther) {
    receive(apple, 3 * U, 3333);  // 3 worth 99.99
    const SavedDoc sale =
        engine().save_and_approve(doc("SAL_OUT", {line(apple, U, 100), line(apple, 2 * U, 100)}, customer), false);
    // The first line takes 9999 / 3 = 3333 and leaves 2 worth 6666; the second line then empties
    // exactly that. The two moves stay separate rows in line order, even though item and warehouse
    // are the same.
    expect_moves(moves_of(sale.id), {{"SAL_OUT", main_wh, apple, -U, -3333}, {"SAL_OUT", main_wh, apple, -2 * U, -6666}},
                 "two lines");
    expect_balance(balance(main_wh, apple), 0, 0, "emptied");
}

TEST_F(Engine, CountsMoveOnlyTheDifference) {
    receive(apple, 10 * U, 100);  // 10 worth 10.00
    // The expected moves use warehouse 1 for the main warehouse and item 0 as a placeholder, which
    // the loop replaces with the apple's real id.
    struct Case {
        int64_t counted;
        std::vector<Move> moves;
    };
    // Each case starts from 10 worth 1000 again by counting back.
    const Case cases[] = {
        {10 * U, {}},
        {12 * U, {{"STK_CNT_IN", 1, 0, 2 * U, 200}}},
        {8 * U, {{"STK_CNT_OUT", 1, 0, -2 * U, -200}}},
    };
    // At an average of 100 cents, counting 12 adds 2 worth 200 and counting 8 removes 2 worth 200.
    // Counting the 10 that are already there writes no ledger row at all.
    for (const auto& c : cases) {
        const SavedDoc d = engine().save_and_approve(doc("STK_CNT", {line(apple, c.counted, 0)}), false);
        // The case is const, so the placeholder is replaced in a copy.
        std::vector<Move> want = c.moves;
        for (auto& m : want) m.item_id = apple;
        expect_moves(moves_of(d.id), want, "count " + qty_text(c.counted));
        // The way back also runs at the average: 12 worth 1200 lose 200, 8 worth 800 gain 200.
        // That is why the value returns to 1000 along with the quantity, even with a price of 0 on
        // the line.
        engine().save_and_approve(doc("STK_CNT", {line(apple, 10 * U, 0)}), false);
        expect_balance(balance(main_wh, apple), 10 * U, 1000, "reset");
    }
    // Stock found where there was none is valued at the count's price.
    const SavedDoc found = engine().save_and_approve(doc("STK_CNT", {line(pear, 5 * U, 300)}), false);
    // Pears have no balance to average, so the count's 3.00 is used: 5 * 300 = 1500.
    expect_moves(moves_of(found.id), {{"STK_CNT_IN", main_wh, pear, 5 * U, 1500}}, "found");
    expect_ledger_matches_balances();
}

TEST_F(Engine, NegativeStockRefusedUnlessAllowed) {
    receive(apple, 3 * U, 3333);
    // Both tables get the same 100 cents for 3 apples; changing one alone would break the ledger
    // check at the end. The single receipt wrote one row in each, so no WHERE is needed. The low
    // value makes the average 33.33 cents, which does not divide evenly.
    exec("UPDATE stock_balance SET amount_cents = 100;");
    exec("UPDATE stock_ledger SET amount_cents = 100;");
    std::string message;
    EXPECT_EQ(error_code([&] { engine().save_and_approve(doc("SAL_OUT", {line(apple, 5 * U, 100)}, customer), false); },
                         &message),
              "STOCK_INSUFFICIENT");
    EXPECT_EQ(message, "库存不足：A001 苹果 可用 3，需出库 5");
    // The refusal has to undo the whole save: neither the sale's header nor a customer entry
    // (direction 1) may remain.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM doc_header WHERE doc_type = 'SAL_OUT';"), 0);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM ar_ap_entry WHERE direction = 1;"), 0);

    allow_negative(true);
    const SavedDoc over = engine().save_and_approve(doc("SAL_OUT", {line(apple, 5 * U, 100)}, customer), false);
    // The average would price 5 apples at about 167 cents, but the stock holds only 100. The issue
    // takes those 100 and no more, so the balance goes to -2 with a value of 0 and not below it.
    expect_moves(moves_of(over.id), {{"SAL_OUT", main_wh, apple, -5 * U, -100}}, "into negative");
    expect_balance(balance(main_wh, apple), -2 * U, 0, "negative");
    // Issuing from a negative, valueless balance is a move worth nothing.
    const SavedDoc more = engine().save_and_approve(doc("OTH_OUT", {line(apple, U, 0)}), false);
    // The zero-value row is still written, because the quantity moves from -2 to -3 and the ledger
    // has to add up in quantity too.
    expect_moves(moves_of(more.id), {{"OTH_OUT", main_wh, apple, -U, 0}}, "zero-value issue");
    // A transfer is checked whatever the setting.
    DocInput trf = doc("STK_TRF", {line(apple, U, 0)});
    trf.target_warehouse_id = second_wh;
    EXPECT_EQ(error_code([&] { engine().save_and_approve(trf, false); }, &message), "STOCK_INSUFFICIENT");
    // The available quantity in the message is the negative balance itself: 3 - 5 - 1 = -3.
    EXPECT_EQ(message, "库存不足：A001 苹果 可用 -3，需出库 1");
    expect_ledger_matches_balances();
}

// Allowing negative stock loosens the quantity rule but not the value rule. One apple of 3 is well
// within stock, yet its own price of 500 exceeds the 100 cents held, so the return is refused and
// the balance stays as it was.
TEST_F(Engine, PurchaseReturnCannotTakeMoreValueThanHeld) {
    allow_negative(true);
    receive(apple, 3 * U, 3333);
    exec("UPDATE stock_balance SET amount_cents = 100; UPDATE stock_ledger SET amount_cents = 100;");
    std::string message;
    EXPECT_EQ(error_code([&] { engine().save_and_approve(doc("PUR_RET", {line(apple, U, 500)}, supplier), false); },
                         &message),
              "STOCK_WOULD_NEGATIVE");
    EXPECT_EQ(message, "结存金额不能为负：A001 苹果 当前结存 100 分，本次变动 -500 分");
    expect_balance(balance(main_wh, apple), 3 * U, 100, "unchanged");
}

TEST_F(Engine, ZeroValueMovesAreWritten) {
    DocInput gift = doc("OTH_IN", {line(apple, 2 * U, 0)});
    gift.biz_category = "GIFT";
    const SavedDoc g = engine().save_and_approve(gift, false);
    expect_moves(moves_of(g.id), {{"OTH_IN", main_wh, apple, 2 * U, 0}}, "gift");
    // A return into a warehouse without stock value comes in at 0.
    const SavedDoc r = engine().save_and_approve(doc("SAL_RET", {line(pear, U, 800)}, customer), false);
    // The stock value and the customer's credit are worked out separately: without an average the
    // pear comes in at 0, while the credit follows the sale price.
    expect_moves(moves_of(r.id), {{"SAL_RET", main_wh, pear, U, 0}}, "return into nothing");
    // The customer is credited 8.00 plus the pear's 13 %.
    EXPECT_EQ(scalar("SELECT amount_cents FROM ar_ap_entry WHERE doc_id = ?;", r.id), -904);
    expect_ledger_matches_balances();
}

TEST_F(Engine, CostAdjustmentRules) {
    receive(apple, 10 * U, 100);
    // There are no apples in the second warehouse, so adding 100 cents would give value to a
    // quantity of 0.
    DocInput up = doc("CST_ADJ", {adjust_line(apple, second_wh, 100)});
    up.warehouse_id = 0;
    std::string message;
    EXPECT_EQ(error_code([&] { engine().save_and_approve(up, false); }, &message), "INVALID_INPUT");
    EXPECT_EQ(message, "零库存不能有结存金额，请用盘点单处理");
    // 10 apples worth 1000 less 1500 would leave -500. Taking value away is allowed as such, as
    // the -300 further down shows; the result must not fall below 0.
    DocInput down = doc("CST_ADJ", {adjust_line(apple, main_wh, -1500)});
    down.warehouse_id = 0;
    EXPECT_EQ(error_code([&] { engine().save_and_approve(down, false); }, &message), "INVALID_INPUT");
    EXPECT_EQ(message, "调整后结存金额不能为负");

    receive(pear, 2 * U, 100, second_wh);
    // The second-warehouse line comes first on purpose, so that the header check below can tell
    // the first line's warehouse from the main one.
    DocInput two = doc("CST_ADJ", {adjust_line(pear, second_wh, 50), adjust_line(apple, main_wh, -300)});
    two.warehouse_id = 0;
    const SavedDoc saved = engine().save_and_approve(two, false);
    // The header was sent with warehouse 0 and is stored with that of the first line.
    EXPECT_EQ(scalar("SELECT warehouse_id FROM doc_header WHERE id = ?;", saved.id), second_wh);
    // The header total is the signed sum of the adjustments, 50 - 300 = -250, and its quantity
    // stays 0.
    EXPECT_EQ(scalar("SELECT total_amount_cents FROM doc_header WHERE id = ?;", saved.id), -250);
    EXPECT_EQ(scalar("SELECT total_qty FROM doc_header WHERE id = ?;", saved.id), 0);
    // The adjustment is not stored as the line's amount: both lines hold amount_cents 0 and each
    // has its own warehouse.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM doc_line WHERE doc_id = ? AND amount_cents = 0 AND warehouse_id > 0;",
                     saved.id),
              2);
    expect_balance(balance(main_wh, apple), 10 * U, 700, "apple");
    expect_balance(balance(second_wh, pear), 2 * U, 250, "pear");
}

// One row of the table test: what to send, and the moves, partner entry and order status to
// expect. The numbers here are codes that the loop turns into real ids, because the ids of the
// item, the partners and the second warehouse are known only at run time.
struct KindCase {
    const char* kind;
    int64_t partner;  // 1: customer, 2: supplier, 0: none
    int64_t target;   // transfers: 1 for the second warehouse
    // Warehouse 1 is used as it stands and 2 is replaced by the second warehouse's id.
    std::vector<EngineTest::Move> moves;  // item 0 stands for the apple
    // 1 is the customer side and -1 the supplier side. A return keeps its side and turns the
    // amount negative.
    int ar_direction;                     // 0: no entry
    // Not read when ar_direction is 0.
    int64_t ar_amount;
    const char* order_status;
};

// Every kind from one starting point: 10 apples worth 20.00 in the main
// warehouse; the line is 2 apples at 3.50 (or a 1.23 cost adjustment).
TEST_F(Engine, EveryKindPostsItsStockAndEntry) {
    // The average is 200 cents. Sales, other issues, transfers, counts and sales returns go by it,
    // so 2 apples are 400; purchases, purchase returns and other receipts go by the line's own
    // price, 2 * 350 = 700. The count finds 2 of 10 and so removes 8 worth 1600.
    const KindCase cases[] = {
        {"SAL_OUT", 1, 0, {{"SAL_OUT", 1, 0, -2 * U, -400}}, 1, 700, ""},
        {"PUR_IN", 2, 0, {{"PUR_IN", 1, 0, 2 * U, 700}}, -1, 700, ""},
        {"PUR_RET", 2, 0, {{"PUR_RET", 1, 0, -2 * U, -700}}, -1, -700, ""},
        {"SAL_RET", 1, 0, {{"SAL_RET", 1, 0, 2 * U, 400}}, 1, -700, ""},
        {"STK_TRF", 0, 1, {{"STK_TRF", 1, 0, -2 * U, -400}, {"STK_TRF_IN", 2, 0, 2 * U, 400}}, 0, 0, ""},
        {"STK_CNT", 0, 0, {{"STK_CNT_OUT", 1, 0, -8 * U, -1600}}, 0, 0, ""},
        {"CST_ADJ", 0, 0, {{"CST_ADJ", 1, 0, 0, 123}}, 0, 0, ""},
        {"SAL_ORDER", 1, 0, {}, 0, 0, "CONFIRMED"},
        {"PUR_ORDER", 2, 0, {}, 0, 0, "CONFIRMED"},
        {"OTH_IN", 0, 0, {{"OTH_IN", 1, 0, 2 * U, 700}}, 0, 0, ""},
        {"OTH_OUT", 0, 0, {{"OTH_OUT", 1, 0, -2 * U, -400}}, 0, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        // Stock and entries are cleared so that one kind's result does not become the next one's
        // start. Headers, lines and audit rows of earlier cases stay, which is why the queries
        // below filter by the saved id.
        exec("DELETE FROM stock_ledger; DELETE FROM stock_balance; DELETE FROM ar_ap_entry;");
        exec("INSERT INTO stock_balance (warehouse_id, item_id, qty, amount_cents, updated_at) VALUES (1, " +
             std::to_string(apple) + ", 100000, 2000, 'x');");
        // The ledger gets an opening row equal to the balance inserted above. Without it the final
        // check that ledger and balances agree would fail in every case.
        exec("INSERT INTO stock_ledger (id, doc_id, doc_line_id, biz_type, biz_time, warehouse_id, item_id, qty, "
             "amount_cents, created_at) VALUES (1, 0, 0, 'OPENING', 'x', 1, " +
             std::to_string(apple) + ", 100000, 2000, 'x');");
        const int64_t partner = c.partner == 1 ? customer : c.partner == 2 ? supplier : 0;
        DocInput in = doc(c.kind, {line(apple, 2 * U, 350)}, partner);
        if (c.target) in.target_warehouse_id = second_wh;
        // The adjustment replaces the common line with its own form and leaves the header without
        // a warehouse.
        if (std::string(c.kind) == "CST_ADJ") {
            in.warehouse_id = 0;
            in.lines = {adjust_line(apple, main_wh, 123)};
        }
        const SavedDoc saved = engine().save_and_approve(in, false);
        // Saving and approving in one step gives version 1 at once, the same number a draft
        // reaches by being approved from version 0.
        EXPECT_EQ(saved.version, 1);
        EXPECT_EQ(text("SELECT status FROM doc_header WHERE id = ?;", saved.id), "APPROVED");
        EXPECT_EQ(text("SELECT order_status FROM doc_header WHERE id = ?;", saved.id), c.order_status);
        EXPECT_EQ(scalar("SELECT version FROM doc_header WHERE id = ?;", saved.id), 1);
        // One timestamp serves both columns when creation and approval are a single step.
        EXPECT_EQ(text("SELECT approved_at FROM doc_header WHERE id = ?;", saved.id),
                  text("SELECT created_at FROM doc_header WHERE id = ?;", saved.id));
        std::vector<Move> want = c.moves;
        for (auto& m : want) {
            m.item_id = apple;
            if (m.warehouse_id == 2) m.warehouse_id = second_wh;
        }
        expect_moves(moves_of(saved.id), want, c.kind);
        // The count also proves that kinds without a partner side, and the two orders, write no
        // entry at all.
        EXPECT_EQ(scalar("SELECT COUNT(*) FROM ar_ap_entry WHERE doc_id = ?;", saved.id), c.ar_direction ? 1 : 0);
        if (c.ar_direction) {
            EXPECT_EQ(scalar("SELECT direction FROM ar_ap_entry WHERE doc_id = ?;", saved.id), c.ar_direction);
            EXPECT_EQ(scalar("SELECT amount_cents FROM ar_ap_entry WHERE doc_id = ?;", saved.id), c.ar_amount);
            EXPECT_EQ(scalar("SELECT partner_id FROM ar_ap_entry WHERE doc_id = ?;", saved.id), partner);
            EXPECT_EQ(text("SELECT status FROM ar_ap_entry WHERE doc_id = ?;", saved.id), "OPEN");
            // This is the document's own date, so the entry falls due on the day of the document.
            EXPECT_EQ(text("SELECT due_date FROM ar_ap_entry WHERE doc_id = ?;", saved.id), "2024-01-15");
            EXPECT_EQ(text("SELECT doc_type FROM ar_ap_entry WHERE doc_id = ?;", saved.id), c.kind);
        }
        EXPECT_EQ(scalar("SELECT COUNT(*) FROM audit_log WHERE action = 'approve' AND entity = 'document' AND "
                         "entity_id = ?;",
                         saved.id),
                  1);
        expect_ledger_matches_balances();
    }
}

TEST_F(Engine, SalesIssueWritesHeaderLinesEntryAndAudit) {
    receive(apple, 10 * U, 100);
    const int64_t clerk = add_employee("E01", "李四");
    DocInput in = doc("SAL_OUT", {line(apple, U, 100), line(apple, 2 * U, 100)}, customer);
    in.salesperson_id = clerk;
    in.remark = "首单";
    const SavedDoc saved = engine().save_and_approve(in, false);
    // The number is a prefix for the kind, the document date and a four-digit counter. The receipt
    // before it did not use up 0001, because receipts count under a prefix of their own.
    EXPECT_EQ(saved.doc_no, "XSCK20240115-0001");
    EXPECT_EQ(text("SELECT customer FROM doc_header WHERE id = ?;", saved.id), "华东商贸");
    EXPECT_EQ(scalar("SELECT customer_id FROM doc_header WHERE id = ?;", saved.id), customer);
    EXPECT_EQ(scalar("SELECT partner_id FROM doc_header WHERE id = ?;", saved.id), customer);
    // The header keeps the name as text beside the ids, here looked up from the salesperson_id
    // that was sent.
    EXPECT_EQ(text("SELECT salesperson_name FROM doc_header WHERE id = ?;", saved.id), "李四");
    EXPECT_EQ(text("SELECT remark FROM doc_header WHERE id = ?;", saved.id), "首单");
    EXPECT_EQ(text("SELECT request_id FROM doc_header WHERE id = ?;", saved.id), in.request_id);
    EXPECT_EQ(scalar("SELECT total_qty FROM doc_header WHERE id = ?;", saved.id), 3 * U);
    EXPECT_EQ(scalar("SELECT total_amount_cents FROM doc_header WHERE id = ?;", saved.id), 300);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM doc_line WHERE doc_id = ? AND line_no IN (1, 2);", saved.id), 2);
    EXPECT_EQ(text("SELECT partner_key FROM ar_ap_entry WHERE doc_id = ?;", saved.id), "P:" + std::to_string(customer));
    // The audit detail gives the quantity as readable text, "3", while the amount stays a plain
    // number of cents. The comparison is exact, so key order and spacing matter.
    EXPECT_EQ(text("SELECT detail FROM audit_log WHERE action = 'approve' AND entity_id = ?;", saved.id),
              R"({"doc_type":"SAL_OUT","qty":"3","amount_cents":300})");
    EXPECT_EQ(text("SELECT entity_no FROM audit_log WHERE action = 'approve' AND entity_id = ?;", saved.id),
              saved.doc_no);
}

// Rates are in basis points, so 1300 is 13 %. The first line's 113.00 includes tax and splits into
// 11300 / 1.13 = 10000 net and 1300 tax; the other two are 100.00 net with 1300 tax on top. The
// three thus differ in amount_cents but owe the same.
TEST_F(Engine, TaxIsSplitPerLineAndOwedWithTax) {
    DocInput in = doc("SAL_OUT", {line(pear, U, 11300), line(pear, U, 10000), line(pear, U, 10000)}, customer);
    receive(pear, 10 * U, 100);
    in.lines[0].tax_rate_bp = 1300;
    in.lines[0].price_includes_tax = true;
    in.lines[1].tax_rate_bp = 1300;
    in.lines[2].tax_rate_bp = -1;  // the item's 13 %
    const SavedDoc saved = engine().save_and_approve(in, false);
    db().read([&](sqlite3* c) {
        Stmt s(c, "SELECT amount_cents, net_cents, tax_cents, tax_rate_bp, price_includes_tax FROM doc_line "
                  "WHERE doc_id = ? ORDER BY line_no;");
        s.bind(1, saved.id);
        // The columns are amount, net, tax, rate and the includes-tax flag. The third row expects
        // 1300 although -1 was sent: the line stores the rate that was found, not the request to
        // look it up.
        const int64_t want[3][5] = {{11300, 10000, 1300, 1300, 1}, {10000, 10000, 1300, 1300, 0},
                                    {10000, 10000, 1300, 1300, 0}};
        for (const auto& w : want) {
            ASSERT_TRUE(s.step());
            for (int i = 0; i < 5; ++i) EXPECT_EQ(s.i64(i), w[i]) << i;
        }
    });
    // The header total adds the lines as entered, 11300 + 10000 + 10000, mixing prices with and
    // without tax. It is therefore not the amount owed.
    EXPECT_EQ(scalar("SELECT total_amount_cents FROM doc_header WHERE id = ?;", saved.id), 31300);
    // The customer owes 113.00 + 113.00 + 113.00.
    EXPECT_EQ(scalar("SELECT amount_cents FROM ar_ap_entry WHERE doc_id = ?;", saved.id), 33900);
}

TEST_F(Engine, NetCostBasisValuesReceiptsWithoutTax) {
    set_setting("cost_basis", "NET");
    DocInput in = doc("PUR_IN", {line(apple, U, 11300)}, supplier);
    in.lines[0].tax_rate_bp = 1300;
    in.lines[0].price_includes_tax = true;
    const SavedDoc saved = engine().save_and_approve(in, false);
    // Under NET the stock takes 11300 / 1.13 = 10000. The setting affects the stock value only:
    // the supplier is still owed the full 11300.
    expect_moves(moves_of(saved.id), {{"PUR_IN", main_wh, apple, U, 10000}}, "net");
    EXPECT_EQ(scalar("SELECT amount_cents FROM ar_ap_entry WHERE doc_id = ?;", saved.id), 11300);
}

// A sale at price 0 still writes its entry, but with status SETTLED instead of OPEN, as there is
// nothing left to pay.
TEST_F(Engine, NothingOwedIsBornSettled) {
    receive(apple, U, 100);
    const SavedDoc free = engine().save_and_approve(doc("SAL_OUT", {line(apple, U, 0)}, customer), false);
    EXPECT_EQ(text("SELECT status FROM ar_ap_entry WHERE doc_id = ?;", free.id), "SETTLED");
    EXPECT_EQ(scalar("SELECT amount_cents FROM ar_ap_entry WHERE doc_id = ?;", free.id), 0);
}

TEST_F(Engine, FailedSaveReturnsItsNumberAndLeavesNothing) {
    receive(apple, U, 100);
    // Counted after the receipt, so that receipt's own audit rows are on both sides of the later
    // comparison.
    const int64_t audits = scalar("SELECT COUNT(*) FROM audit_log;");
    EXPECT_EQ(error_code([&] { engine().save_and_approve(doc("SAL_OUT", {line(apple, 5 * U, 100)}, customer), false); }),
              "STOCK_INSUFFICIENT");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM audit_log;"), audits);
    // The doc_type column of doc_seq holds the number's prefix, not the kind "SAL_OUT". No row may
    // remain, since the counter's step is undone with the failed save and the next sale gets 0001.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM doc_seq WHERE doc_type = 'XSCK';"), 0);
    const SavedDoc ok = engine().save_and_approve(doc("SAL_OUT", {line(apple, U, 100)}, customer), false);
    EXPECT_EQ(ok.doc_no, "XSCK20240115-0001");
    const SavedDoc next_day =
        engine().save_and_approve(doc("PUR_IN", {line(apple, U, 100)}, supplier, "2024-01-16"), false);
    // The counter starts again for each date. Going back to the 15th afterwards continues that
    // day's own count: the first receipt took 0001, so the next one is 0002.
    EXPECT_EQ(next_day.doc_no, "CGRK20240116-0001");
    EXPECT_EQ(receive(apple, U, 100).doc_no, "CGRK20240115-0002");
}

TEST_F(Engine, ResendReturnsTheFirstAnswer) {
    receive(apple, 10 * U, 100);
    DocInput in = doc("SAL_OUT", {line(apple, 3 * U, 100)}, customer);
    const SavedDoc first = engine().save_and_approve(in, false);
    // The same input carries the same request id, so the second call answers with the stored
    // document and posts nothing: one header, one ledger row, one audit row, and 10 - 3 = 7 apples
    // left.
    const SavedDoc again = engine().save_and_approve(in, false);
    EXPECT_EQ(again.id, first.id);
    EXPECT_EQ(again.doc_no, first.doc_no);
    EXPECT_EQ(again.version, 1);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM doc_header WHERE doc_type = 'SAL_OUT';"), 1);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM stock_ledger WHERE biz_type = 'SAL_OUT';"), 1);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM audit_log WHERE entity_id = ?;", first.id), 1);
    expect_balance(balance(main_wh, apple), 7 * U, 700, "one issue");

    // The same id for another kind or mode is a client fault.
    DocInput other = in;
    other.doc_type = "SAL_ORDER";
    std::string message;
    // The message has to name the earlier document's number, so the user can find what the id was
    // used for.
    EXPECT_EQ(error_code([&] { engine().save_and_approve(other, false); }, &message), "DUPLICATE_REQUEST");
    EXPECT_NE(message.find(first.doc_no), std::string::npos) << message;
    // The kind is the same here and only the mode differs: the id belongs to an approved save, so
    // a draft under it is refused.
    EXPECT_EQ(error_code([&] { engine().save_draft(in); }), "DUPLICATE_REQUEST");

    DocInput draft = doc("SAL_OUT", {line(apple, U, 100)}, customer);
    const SavedDoc d1 = engine().save_draft(draft);
    const SavedDoc d2 = engine().save_draft(draft);
    EXPECT_EQ(d1.id, d2.id);
    EXPECT_EQ(d2.version, 0);
    // A resend must not turn into an approval. The stored draft keeps its status, and approving it
    // takes a call to approve.
    EXPECT_EQ(error_code([&] { engine().save_and_approve(draft, false); }), "DUPLICATE_REQUEST");
    EXPECT_EQ(text("SELECT status FROM doc_header WHERE id = ?;", d1.id), "DRAFT");

    // Without a request id every save is new.
    DocInput bare = doc("PUR_IN", {line(apple, U, 100)}, supplier);
    // An empty id does not count as a repeated one, so two identical saves give two documents.
    bare.request_id.clear();
    EXPECT_NE(engine().save_and_approve(bare, false).id, engine().save_and_approve(bare, false).id);
}

TEST_F(Engine, RequestLookupUsesThePartialIndex) {
    db().read([&](sqlite3* c) {
        // SQLite uses a partial index only if the query's own WHERE implies the index's condition.
        // The term request_id <> '' is there for that; with the equality alone the lookup could
        // not use such an index. Column 3 of the plan is its readable detail.
        Stmt s(c, "EXPLAIN QUERY PLAN SELECT id, doc_no, version, doc_type, status FROM doc_header "
                  "WHERE request_id = ? AND request_id <> '';");
        std::string plan;
        while (s.step()) plan += s.text(3);
        EXPECT_NE(plan.find("uk_doc_header_request"), std::string::npos) << plan;
    });
}

TEST_F(Engine, DraftThenApproveWithVersions) {
    receive(apple, 10 * U, 100);
    DocInput in = doc("SAL_OUT", {line(pear, U, 500), line(apple, 2 * U, 300)}, customer);
    in.lines[0].tax_rate_bp = -1;
    receive(pear, U, 100);
    const SavedDoc draft = engine().save_draft(in);
    EXPECT_EQ(draft.version, 0);
    // The number is given when the draft is saved, and approval keeps it.
    EXPECT_EQ(draft.doc_no, "XSCK20240115-0001");
    EXPECT_EQ(text("SELECT status FROM doc_header WHERE id = ?;", draft.id), "DRAFT");
    EXPECT_EQ(scalar("SELECT approved_at IS NULL FROM doc_header WHERE id = ?;", draft.id), 1);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM stock_ledger WHERE doc_id = ?;", draft.id), 0);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM ar_ap_entry WHERE doc_id = ?;", draft.id), 0);
    // The -1 is resolved to the item's rate already in the draft, not first at approval.
    EXPECT_EQ(scalar("SELECT tax_rate_bp FROM doc_line WHERE doc_id = ? AND line_no = 1;", draft.id), 1300);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM audit_log WHERE action = 'save_draft' AND entity_id = ?;", draft.id), 1);

    // The last argument is the version the caller has seen. A wrong one is refused before anything
    // changes, so the next call with 0 still fits.
    EXPECT_EQ(error_code([&] { engine().approve(draft.id, false, 3); }), "VERSION_CONFLICT");
    engine().approve(draft.id, false, 0);
    EXPECT_EQ(text("SELECT status FROM doc_header WHERE id = ?;", draft.id), "APPROVED");
    EXPECT_EQ(scalar("SELECT version FROM doc_header WHERE id = ?;", draft.id), 1);
    EXPECT_EQ(text("SELECT doc_no FROM doc_header WHERE id = ?;", draft.id), draft.doc_no);
    EXPECT_EQ(scalar("SELECT approved_at IS NOT NULL FROM doc_header WHERE id = ?;", draft.id), 1);
    expect_moves(moves_of(draft.id), {{"SAL_OUT", main_wh, pear, -U, -100}, {"SAL_OUT", main_wh, apple, -2 * U, -200}},
                 "approved draft");
    // 5.00 + 13 % on the pear, 6.00 for the apples.
    EXPECT_EQ(scalar("SELECT amount_cents FROM ar_ap_entry WHERE doc_id = ?;", draft.id), 565 + 600);

    std::string message;
    // With the right version the status is what stops a second approval. With the outdated 0 the
    // version is reported instead, so the version check comes first.
    EXPECT_EQ(error_code([&] { engine().approve(draft.id, false, 1); }, &message), "INVALID_STATUS");
    EXPECT_EQ(message, "只有草稿可以审核");
    EXPECT_EQ(error_code([&] { engine().approve(draft.id, false, 0); }), "VERSION_CONFLICT");
    EXPECT_EQ(error_code([&] { engine().approve(123456, false, -1); }, &message), "NOT_FOUND");
    EXPECT_EQ(message, "单据不存在");
    expect_ledger_matches_balances();
}

TEST_F(Engine, ApprovalMeetsTodaysMasterData) {
    receive(apple, 10 * U, 100);
    const SavedDoc draft = engine().save_draft(doc("SAL_OUT", {line(apple, U, 100)}, customer));
    exec("UPDATE item SET status = 0 WHERE id = " + std::to_string(apple));
    std::string message;
    // Approval checks the items again and does not rely on what was valid when the draft was
    // saved. The -1 means that no version is compared.
    EXPECT_EQ(error_code([&] { engine().approve(draft.id, false, -1); }, &message), "NOT_FOUND");
    EXPECT_EQ(message, "商品不存在或已停用");
    EXPECT_EQ(text("SELECT status FROM doc_header WHERE id = ?;", draft.id), "DRAFT");
    exec("UPDATE item SET status = 1;");
    // Without a version the approval passes.
    engine().approve(draft.id, false, -1);
    // It is 1 and not 2, so the refused attempt did not count as a change.
    EXPECT_EQ(scalar("SELECT version FROM doc_header WHERE id = ?;", draft.id), 1);
}

TEST_F(Engine, DraftsMayWaitForLinesAndSuppliers) {
    DocInput empty = doc("PUR_IN", {}, 0);
    const SavedDoc d = engine().save_draft(empty);
    std::string message;
    // The draft lacks both lines and a supplier; the missing lines are reported first. The
    // supplier rule shows up in the next call, which has a line.
    EXPECT_EQ(error_code([&] { engine().approve(d.id, false, 0); }, &message), "INVALID_INPUT");
    EXPECT_EQ(message, "请至少录入一行明细");
    EXPECT_EQ(error_code([&] { engine().save_and_approve(doc("PUR_IN", {line(apple, U, 1)}, 0), false); }, &message),
              "INVALID_INPUT");
    EXPECT_EQ(message, "采购单据必须选择供应商");
}

TEST_F(Engine, OrderDraftApprovalConfirms) {
    const SavedDoc order = engine().save_draft(doc("PUR_ORDER", {line(apple, 5 * U, 100)}, supplier));
    // A draft order has no order status yet; approval sets it, and an order moves no stock and
    // creates no entry even then.
    EXPECT_EQ(text("SELECT order_status FROM doc_header WHERE id = ?;", order.id), "");
    engine().approve(order.id, false, 0);
    EXPECT_EQ(text("SELECT order_status FROM doc_header WHERE id = ?;", order.id), "CONFIRMED");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM stock_ledger WHERE doc_id = ?;", order.id), 0);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM ar_ap_entry WHERE doc_id = ?;", order.id), 0);
}

TEST_F(Engine, CreditCheckAlsoGuardsDraftApproval) {
    exec("UPDATE partner SET credit_limit_cents = 1000 WHERE id = " + std::to_string(customer));
    receive(apple, 10 * U, 100);
    // One cent above the limit of 1000 is enough for the warning. Saving the draft itself is not
    // stopped by it.
    const SavedDoc draft = engine().save_draft(doc("SAL_OUT", {line(apple, U, 1001)}, customer));
    EXPECT_EQ(error_code([&] { engine().approve(draft.id, false, 0); }), "CREDIT_LIMIT_WARNING");
    // The second argument lets the approval pass in spite of the warning, and that choice leaves
    // its own audit row. Version 0 still fits because the refused attempt changed nothing.
    engine().approve(draft.id, true, 0);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM audit_log WHERE action = 'credit_over_limit' AND entity_id = ?;", draft.id),
              1);
}

TEST_F(Engine, UnknownKindIsRefusedBeforeAnyWrite) {
    std::string message;
    EXPECT_EQ(error_code([&] { engine().save_and_approve(doc("SAL_OUTX", {line(apple, U, 1)}), false); }, &message),
              "UNKNOWN_DOC_TYPE");
    EXPECT_EQ(message, "未知单据类型: SAL_OUTX");
    // Kind names are compared exactly, letter case included.
    EXPECT_EQ(error_code([&] { engine().save_draft(doc("sal_out", {})); }), "UNKNOWN_DOC_TYPE");
}

TEST_F(Engine, PostingStatementsNeverScan) {
    receive(apple, 100 * U, 100);
    receive(pear, 100 * U, 100, second_wh);
    // The limit of 1,000,000.00 is far above these sales, so the credit check does not stop them.
    exec("UPDATE partner SET credit_limit_cents = 100000000 WHERE id = " + std::to_string(customer));
    engine().save_and_approve(doc("SAL_OUT", {line(apple, U, 100), line(apple, U, 100)}, customer), false);
    // The pears lie in the second warehouse, so this transfer runs from there to the main one.
    DocInput trf = doc("STK_TRF", {line(pear, U, 0)});
    trf.warehouse_id = second_wh;
    trf.target_warehouse_id = main_wh;
    engine().save_and_approve(trf, false);
    engine().approve(engine().save_draft(doc("SAL_OUT", {line(apple, U, 100)}, customer)).id, false, 0);
    // The writer's cached statements are still prepared: none may have
    // stepped through a full table scan or built an automatic index.
    db().write([&](sqlite3* c) {
        int cached = 0;
        for (sqlite3_stmt* s = sqlite3_next_stmt(c, nullptr); s; s = sqlite3_next_stmt(c, s)) {
            ++cached;
            EXPECT_EQ(sqlite3_stmt_status(s, SQLITE_STMTSTATUS_FULLSCAN_STEP, 0), 0) << sqlite3_sql(s);
            EXPECT_EQ(sqlite3_stmt_status(s, SQLITE_STMTSTATUS_AUTOINDEX, 0), 0) << sqlite3_sql(s);
        }
        // With an empty cache the loop would pass without checking anything, so a minimum number
        // of statements is required.
        EXPECT_GT(cached, 15);
    });
}

// Two writers post at once: nothing is lost and the ledger still sums to the
// balances.
TEST_F(Engine, ConcurrentWritersLoseNothing) {
    // The seller takes 60 at most, so even if every sale ran before the first purchase, 140 would
    // remain and no refusal could come from the order of the threads.
    receive(apple, 200 * U, 100);
    constexpr int kEach = 60;
    std::atomic<int> failures{0};
    auto run = [&](bool buying, int tag) {
        for (int i = 0; i < kEach; ++i) {
            DocInput in;
            in.doc_type = buying ? "PUR_IN" : "SAL_OUT";
            in.warehouse_id = main_wh;
            in.doc_date = "2024-03-01";
            in.partner_id = buying ? supplier : customer;
            // The thread's tag and the loop index make each request id unique. A repeated one
            // would return the earlier document and the counts below would fall short.
            in.request_id = "t" + std::to_string(tag) + "-" + std::to_string(i);
            in.lines = {line(apple, U, buying ? 100 + i : 250)};
            // An exception that leaves a thread's function ends the whole process, so failures are
            // counted here and checked after the joins. The counter is atomic because both threads
            // may raise it.
            try {
                engine().save_and_approve(in, false);
            } catch (const std::exception&) {
                ++failures;
            }
        }
    };
    std::thread buyer(run, true, 1), seller(run, false, 2);
    buyer.join();
    seller.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM doc_header WHERE doc_date = '2024-03-01';"), 2 * kEach);
    EXPECT_EQ(scalar("SELECT COUNT(DISTINCT doc_no) FROM doc_header;"), scalar("SELECT COUNT(*) FROM doc_header;"));
    // Each kind counts on its own for the date, so both counters end at 60. A total of 120 under
    // one counter, or a number taken twice, would show here or in the check above.
    EXPECT_EQ(scalar("SELECT MAX(next_val) FROM doc_seq WHERE period_key = '20240301';"), kEach);
    // 60 in and 60 out leave the quantity at 200. The value is not given a fixed number, because
    // purchase prices rise with i and the cost of a sale depends on how the threads interleave; it
    // only has to agree with the ledger.
    EXPECT_EQ(balance(main_wh, apple).qty, 200 * U);
    expect_ledger_matches_balances();
}

} // namespace
