// Sales and purchase orders through the real server: converted in parts,
// refused beyond what is left, given back by reversal, closed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "doc_api_fixture.h"

using namespace mirvel;
using namespace mirvel::test;

namespace {

// Adds to DocApi the convert and close calls, and two readers that go straight to the database, so
// tests can compare the server's answers with what was stored.
class OrderApi : public DocApi {
protected:
    // The default date is fixed because it becomes part of the new document's number: 2026-03-03
    // gives XSCK20260303-0001 for a first sales issue.
    HttpResult convert(int64_t order, json lines, const std::string& date = "2026-03-03") {
        return admin().post("/api/documents/" + std::to_string(order) + "/convert",
                            json{{"doc_date", date}, {"lines", std::move(lines)}});
    }
    HttpResult close(int64_t order) { return admin().post("/api/documents/" + std::to_string(order) + "/close"); }
    // No price is sent, so the order's own price applies unless the caller adds price_cents.
    static json part(int64_t order_line, const std::string& qty) {
        return json{{"order_line_id", order_line}, {"qty", qty}};
    }
    std::string order_status(int64_t order) {
        return text("SELECT order_status FROM doc_header WHERE id = ?;", order);
    }
    // Returns the stored integer, in ten-thousandths of a unit: 3 apples read as 30000, where the
    // document detail shows the text 3.
    int64_t converted(int64_t order_line) {
        return scalar("SELECT converted_qty FROM doc_line WHERE id = ?;", order_line);
    }
};

// An order of 10 apples and 2.5 kg of rice, converted in two parts, then
// partly given back by a reversal and closed.
TEST_F(OrderApi, ConvertedInTwoPartsThenClosed) {
    // Stock for the issues to draw on: 20 apples at 10.00 and 5 kg of rice at 6.00. These costs,
    // not the order's prices, decide the balances checked below.
    post("PUR_IN", json::array({line(apple, "20", 1000), line(rice, "5", 600)}), supplier);
    json b = body("SAL_ORDER", json::array({line(apple, "10", 2000), line(rice, "2.5", 800)}), customer);
    b["remark"] = "月度订货";
    const int64_t order = create(b);
    json o = detail(order);
    EXPECT_EQ(o.at("order_status"), "CONFIRMED");
    EXPECT_EQ(o.at("version"), 1);
    const int64_t apple_line = o.at("lines")[0].at("id").get<int64_t>();
    const int64_t rice_line = o.at("lines")[1].at("id").get<int64_t>();
    // A confirmed order moves no stock and opens no receivable; both wait for a conversion.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM stock_ledger WHERE doc_id = ?;", order), 0);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM ar_ap_entry WHERE doc_id = ?;", order), 0);

    // First part: 3 apples at the order's price, all the rice at price 0.
    json rice_free = part(rice_line, "2.5");
    // A price of 0 must count as given, not as missing: falling back to the order's 8.00 would add
    // 20.00 to the total of 3 x 20.00 = 60.00.
    rice_free["price_cents"] = 0;
    const HttpResult first = convert(order, json::array({part(apple_line, "3"), rice_free}));
    ASSERT_EQ(first.status, 200) << first.body;
    EXPECT_EQ(first.json().at("order_status"), "CONFIRMED");
    EXPECT_EQ(first.json().at("doc_no"), "XSCK20260303-0001");
    const int64_t issue1 = first.json().at("doc_id").get<int64_t>();
    const json d1 = detail(issue1);
    EXPECT_EQ(d1.at("doc_type"), "SAL_OUT");
    EXPECT_EQ(d1.at("status"), "APPROVED");
    EXPECT_EQ(d1.at("version"), 0);
    EXPECT_EQ(d1.at("partner_id"), customer);
    EXPECT_EQ(d1.at("remark"), "月度订货");
    EXPECT_EQ(d1.at("total_amount_cents"), 6000);
    EXPECT_EQ(d1.at("lines")[0].at("source_order_line_id"), apple_line);
    EXPECT_EQ(d1.at("lines")[1].at("price_cents"), 0);
    EXPECT_EQ(text("SELECT status || ':' || amount_cents FROM ar_ap_entry WHERE doc_id = ?;", issue1), "OPEN:6000");
    // Goods leave at cost: 20 - 3 = 17 apples worth 170.00, and 5 - 2.5 = 2.5 kg of rice worth
    // 15.00, although the rice was sold for nothing.
    EXPECT_EQ(balance(1, apple), (Balance{170000, 17000}));
    EXPECT_EQ(balance(1, rice), (Balance{25000, 1500}));
    o = detail(order);
    EXPECT_EQ(o.at("lines")[0].at("converted_qty"), "3");
    EXPECT_EQ(o.at("lines")[0].at("remaining_qty"), "7");
    EXPECT_EQ(o.at("lines")[1].at("remaining_qty"), "0");
    EXPECT_EQ(o.at("version"), 1);  // converting leaves the order's version alone

    struct Case {
        const char* label;
        json lines;
        Refusal want;
    };
    // These run while 7 apples and no rice are left. The doubled line asks for 3 + 3 = 6, which
    // would fit, so it is the repetition that gets it refused.
    const std::vector<Case> refusals = {
        {"more than is left", json::array({part(apple_line, "8")}),
         {400, "ORDER_QTY_EXCEEDED", "下推数量超过订单剩余数量：8 > 7"}},
        {"a line used up", json::array({part(rice_line, "0.001")}),
         {400, "ORDER_QTY_EXCEEDED", "下推数量超过订单剩余数量：0.001 > 0"}},
        {"the same line twice", json::array({part(apple_line, "3"), part(apple_line, "3")}),
         {400, "INVALID_INPUT", "同一订单行不能重复提交"}},
        {"a line of another document", json::array({part(12345, "1")}),
         {400, "INVALID_INPUT", "订单行不存在：12345"}},
        {"quantity 0", json::array({part(apple_line, "0")}), {400, "INVALID_INPUT", "下推数量必须大于 0"}},
        {"no lines", json::array(), {400, "INVALID_INPUT", "请选择要下推的订单行"}},
    };
    for (const Case& c : refusals) {
        const std::string before = state();
        expect_refusal(convert(order, c.lines), c.want, c.label);
        EXPECT_EQ(state(), before) << c.label;
    }

    // Exactly the 7 left completes the apples, and the rice is used up already, so the order turns
    // CONVERTED. The number ending in 0002 also shows that the refusals in between used up no
    // document number.
    const HttpResult second = convert(order, json::array({part(apple_line, "7")}));
    ASSERT_EQ(second.status, 200) << second.body;
    EXPECT_EQ(second.json().at("order_status"), "CONVERTED");
    EXPECT_EQ(second.json().at("doc_no"), "XSCK20260303-0002");
    const int64_t issue2 = second.json().at("doc_id").get<int64_t>();
    // INVALID_STATUS rather than ORDER_QTY_EXCEEDED: the order's status takes precedence over the
    // quantity left.
    expect_refusal(convert(order, json::array({part(apple_line, "1")})), {400, "INVALID_STATUS", "订单已全部下推"},
                   "converting a converted order");
    expect_refusal(close(order), {400, "INVALID_STATUS", "订单已全部转出，无需关闭"}, "closing a converted order");

    // Reversing the second issue gives its 7 back: confirmed again.
    ASSERT_EQ(reverse(issue2, 0).status, 200);
    EXPECT_EQ(order_status(order), "CONFIRMED");
    // 10 - 7 = 3 apples are still converted.
    EXPECT_EQ(converted(apple_line), 30000);

    // An order can be closed with goods outstanding, here 7 apples, so the conversion tried below
    // fails on the status and not for want of quantity.
    ASSERT_EQ(close(order).status, 200);
    EXPECT_EQ(order_status(order), "CLOSED");
    ASSERT_EQ(close(order).status, 200);  // closing again changes nothing
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM audit_log WHERE action = 'close_order' AND entity_id = ?;", order), 1);
    expect_refusal(convert(order, json::array({part(apple_line, "1")})),
                   {400, "INVALID_STATUS", "订单已关闭，不能再下推"}, "converting a closed order");

    // A closed order stays closed when its other issue is reversed.
    ASSERT_EQ(reverse(issue1).status, 200);
    EXPECT_EQ(order_status(order), "CLOSED");
    EXPECT_EQ(converted(apple_line), 0);
    EXPECT_EQ(converted(rice_line), 0);
    // The inner query sorts the rows before group_concat joins them. Refused calls, the repeated
    // close and the two reversals add nothing to the order's own trail.
    EXPECT_EQ(text("SELECT group_concat(action, ',') FROM (SELECT action FROM audit_log WHERE entity = 'document' "
                   "AND entity_id = ? ORDER BY id);", order),
              "approve,convert_order,convert_order,close_order");
    // The logged quantity adds up the lines whatever their units: 3 + 2.5 = 5.5.
    EXPECT_EQ(text("SELECT detail FROM audit_log WHERE action = 'convert_order' ORDER BY id LIMIT 1;"),
              "{\"out_doc_id\":" + std::to_string(issue1) + ",\"out_doc_no\":\"XSCK20260303-0001\",\"qty\":\"5.5\"}");
}

// Converting and closing only apply to approved orders.
TEST_F(OrderApi, WhatCannotBeConvertedOrClosed) {
    post("PUR_IN", json::array({line(apple, "20", 1000)}), supplier);
    // Approved but not an order, so it is refused for its type; the draft below has the right type
    // and the wrong status.
    const int64_t sale = post("SAL_OUT", json::array({line(apple, "1", 100)}), customer);
    const int64_t draft_order = draft("SAL_ORDER", json::array({line(apple, "1", 100)}), customer);
    const int64_t draft_line = detail(draft_order).at("lines")[0].at("id").get<int64_t>();
    struct Case {
        const char* label;
        std::string path;
        json body;
        Refusal want;
    };
    const std::string sale_path = "/api/documents/" + std::to_string(sale);
    const std::string draft_path = "/api/documents/" + std::to_string(draft_order);
    // Shared by the three conversions. The line belongs to the draft order, so for the sales issue
    // and the missing order the document itself must be refused ahead of any complaint about the
    // line.
    const json one = json{{"lines", json::array({part(draft_line, "1")})}};
    const std::vector<Case> cases = {
        {"convert a sales issue", sale_path + "/convert", one, {400, "INVALID_INPUT", "该单据不是订单"}},
        {"close a sales issue", sale_path + "/close", nullptr, {400, "INVALID_INPUT", "该单据不是订单"}},
        {"convert a draft order", draft_path + "/convert", one, {400, "INVALID_STATUS", "只有已确认的订单可以下推"}},
        {"close a draft order", draft_path + "/close", nullptr, {400, "INVALID_STATUS", "只有已确认的订单可以关闭"}},
        {"convert a missing order", "/api/documents/987654321/convert", one, {404, "NOT_FOUND", "订单不存在"}},
        {"close a missing order", "/api/documents/987654321/close", nullptr, {404, "NOT_FOUND", "订单不存在"}},
    };
    for (const Case& c : cases) {
        const std::string before = state();
        // A null body marks the close calls, which are sent an empty object.
        expect_refusal(admin().post(c.path, c.body.is_null() ? json::object() : c.body), c.want, c.label);
        EXPECT_EQ(state(), before) << c.label;
    }
}

// A purchase order becomes a receipt and a payable; the order's tax terms
// travel with its prices.
TEST_F(OrderApi, PurchaseOrderKeepsItsTaxTerms) {
    const int64_t pear = add_item("A002", "梨", 1, 1300);
    json l = line(pear, "2", 11300);  // 113.00 with 13 % included
    // If the flag were lost on the way, the receipt would take 113.00 as net and add 13 % to it,
    // turning 226.00 into 255.38.
    l["price_includes_tax"] = true;
    const int64_t order = post("PUR_ORDER", json::array({l}), supplier);
    const int64_t order_line = detail(order).at("lines")[0].at("id").get<int64_t>();
    const HttpResult r = convert(order, json::array({part(order_line, "2")}));
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json().at("doc_no"), "CGRK20260303-0001");
    EXPECT_EQ(r.json().at("order_status"), "CONVERTED");
    const json receipt = detail(r.json().at("doc_id").get<int64_t>());
    EXPECT_EQ(receipt.at("doc_type"), "PUR_IN");
    EXPECT_EQ(receipt.at("partner_id"), supplier);
    // 2 x 113.00 = 226.00 with tax; 226.00 / 1.13 = 200.00 net, which leaves 26.00 of tax.
    EXPECT_EQ(receipt.at("total_net_cents"), 20000);
    EXPECT_EQ(receipt.at("total_tax_cents"), 2600);
    EXPECT_TRUE(receipt.at("lines")[0].at("price_includes_tax").get<bool>());
    // The supplier is owed the 226.00 agreed, not tax on top of it.
    EXPECT_EQ(text("SELECT direction || ':' || amount_cents FROM ar_ap_entry WHERE doc_id = ?;",
                   receipt.at("id").get<int64_t>()),
              "-1:22600");
    // The 2 pears enter stock at the full 226.00, tax included.
    EXPECT_EQ(balance(1, pear), (Balance{20000, 22600}));
}

} // namespace
