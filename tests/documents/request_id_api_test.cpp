// Request ids through the real server: a settlement or an order conversion
// sent again after a lost answer records nothing twice, and an id that
// another kind of write used is refused. Documents, conversions and
// settlements share one key space.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "doc_api_fixture.h"

using namespace mirvel;
using namespace mirvel::test;

namespace {

class RequestIdApi : public DocApi {
protected:
    void SetUp() override {
        DocApi::SetUp();
        post("PUR_IN", json::array({line(apple, "50", 1000)}), supplier);
        json sale = body("SAL_OUT", json::array({line(apple, "2", 1500)}), customer);
        sale["request_id"] = "doc-1";
        sale_doc = create(sale);
        sale_entry = scalar("SELECT id FROM ar_ap_entry WHERE doc_id = ?;", sale_doc);
        order = post("SAL_ORDER", json::array({line(apple, "4", 1800)}), customer);
        second_order = post("SAL_ORDER", json::array({line(apple, "1", 1800)}), customer);
        order_line = scalar("SELECT id FROM doc_line WHERE doc_id = ?;", order);
        second_order_line = scalar("SELECT id FROM doc_line WHERE doc_id = ?;", second_order);
    }

    // A receipt of 30.00 that settles the sale's entry in full.
    json receipt(const std::string& request_id, int direction = 1) {
        return json{{"direction", direction},
                    {"partner_key", "C:" + std::to_string(customer)},
                    {"amount_cents", 3000},
                    {"account_id", 1},
                    {"method", "CASH"},
                    {"settled_on", "2026-03-02"},
                    {"allocations", direction == 1 ? json::array({{{"entry_id", sale_entry}, {"amount_cents", 3000}}})
                                                   : json::array()},
                    {"request_id", request_id}};
    }
    // Converts the whole of an order's one line.
    json conversion(int64_t line_id, const std::string& qty, const std::string& request_id) {
        return json{{"doc_date", "2026-03-03"},
                    {"lines", json::array({{{"order_line_id", line_id}, {"qty", qty}}})},
                    {"request_id", request_id}};
    }
    static std::string convert_path(int64_t order_id) {
        return "/api/documents/" + std::to_string(order_id) + "/convert";
    }

    std::string money_state() {
        return state() + dump_rows(db(), {"SELECT * FROM settlement ORDER BY id;",
                                          "SELECT * FROM settlement_allocation ORDER BY id;",
                                          "SELECT COUNT(*) FROM audit_log;"});
    }

    int64_t sale_doc = 0, sale_entry = 0, order = 0, second_order = 0, order_line = 0, second_order_line = 0;
};

// Three identical receipts (two answers lost) make one settlement; three
// identical conversions make one sales issue. The resends succeed although
// the first requests left nothing to settle and nothing to convert.
TEST_F(RequestIdApi, ResentSettlementAndConversionWriteOnce) {
    std::vector<json> receipts;
    for (int i = 0; i < 3; ++i) {
        const HttpResult r = admin().post("/api/settlements", receipt("pay-1"));
        ASSERT_EQ(r.status, 200) << r.body;
        receipts.push_back(r.json());
    }
    EXPECT_EQ(receipts[1], receipts[0]);
    EXPECT_EQ(receipts[2], receipts[0]);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM settlement;"), 1);
    EXPECT_EQ(scalar("SELECT settled_cents FROM ar_ap_entry WHERE id = ?;", sale_entry), 3000);
    EXPECT_EQ(text("SELECT status FROM ar_ap_entry WHERE id = ?;", sale_entry), "SETTLED");
    EXPECT_EQ(text("SELECT request_id FROM audit_log WHERE entity = 'settlement';"), "pay-1");

    std::vector<json> conversions;
    for (int i = 0; i < 3; ++i) {
        const HttpResult r = admin().post(convert_path(order), conversion(order_line, "4", "conv-1"));
        ASSERT_EQ(r.status, 200) << r.body;
        conversions.push_back(r.json());
    }
    EXPECT_EQ(conversions[0].at("order_status"), "CONVERTED");
    EXPECT_EQ(conversions[1], conversions[0]);
    EXPECT_EQ(conversions[2], conversions[0]);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM doc_header WHERE doc_type = 'SAL_OUT';"), 2);
    EXPECT_EQ(scalar("SELECT converted_qty FROM doc_line WHERE id = ?;", order_line), 40000);
    EXPECT_EQ(balance(1, apple), (Balance{440000, 44000}));
    EXPECT_EQ(text("SELECT request_id FROM audit_log WHERE action = 'convert_order';"), "conv-1");
}

// Concurrent copies of one receipt: one settlement, one answer for all.
TEST_F(RequestIdApi, ConcurrentCopiesOfOneReceiptMakeOneSettlement) {
    constexpr int kCopies = 6;
    std::vector<HttpResult> answers(kCopies);
    std::vector<std::thread> threads;
    for (int i = 0; i < kCopies; ++i) {
        threads.emplace_back([&, i] { answers[i] = admin().post("/api/settlements", receipt("pay-race")); });
    }
    for (std::thread& t : threads) t.join();
    for (const HttpResult& a : answers) {
        ASSERT_EQ(a.status, 200) << a.body;
        EXPECT_EQ(a.json(), answers[0].json());
    }
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM settlement;"), 1);
    EXPECT_EQ(scalar("SELECT settled_cents FROM ar_ap_entry WHERE id = ?;", sale_entry), 3000);
}

// An id used by one kind of write is refused for every other kind, and the
// refusal leaves every table as it was.
TEST_F(RequestIdApi, IdOfAnotherKindOfWriteIsRefused) {
    ASSERT_EQ(admin().post("/api/settlements", receipt("pay-1")).status, 200);
    ASSERT_EQ(admin().post(convert_path(order), conversion(order_line, "1", "conv-1")).status, 200);
    const std::string before = money_state();

    json sale_with_conversion_id = body("SAL_OUT", json::array({line(apple, "1", 1500)}), customer);
    sale_with_conversion_id["request_id"] = "conv-1";
    json sale_with_settlement_id = sale_with_conversion_id;
    sale_with_settlement_id["request_id"] = "pay-1";
    json draft_with_settlement_id = sale_with_settlement_id;
    draft_with_settlement_id["save_as_draft"] = true;
    const struct {
        const char* label;
        std::string path;
        json body;
        std::string in_message;  // what the refusal names
    } cases[] = {
        {"payment under a receipt's id", "/api/settlements", receipt("pay-1", -1), "SK20260302-0001"},
        {"receipt under a document's id", "/api/settlements", receipt("doc-1"), "（SAL_OUT，APPROVED）"},
        {"receipt under a conversion's id", "/api/settlements", receipt("conv-1"), "由订单下推生成"},
        {"conversion under a settlement's id", convert_path(order), conversion(order_line, "1", "pay-1"),
         "收付款单"},
        {"conversion under a document's id", convert_path(order), conversion(order_line, "1", "doc-1"), "单据"},
        {"another order's conversion under the id", convert_path(second_order),
         conversion(second_order_line, "1", "conv-1"), "由订单下推生成"},
        {"sales issue under a conversion's id", "/api/documents", sale_with_conversion_id, "由订单下推生成"},
        {"sales issue under a settlement's id", "/api/documents", sale_with_settlement_id, "收付款单"},
        {"draft under a settlement's id", "/api/documents", draft_with_settlement_id, "收付款单"},
    };
    for (const auto& c : cases) {
        const HttpResult r = admin().post(c.path, c.body);
        expect_refusal(r, {409, "DUPLICATE_REQUEST", ""}, c.label);
        EXPECT_NE(r.json().value("message", "").find(c.in_message), std::string::npos) << c.label << ": " << r.body;
    }
    EXPECT_EQ(money_state(), before);
}

TEST_F(RequestIdApi, SettlementLookupUsesThePartialIndex) {
    db().read([&](sqlite3* c) {
        Stmt s(c, "EXPLAIN QUERY PLAN SELECT id, settle_no, direction FROM settlement "
                  "WHERE request_id = ? AND request_id <> '';");
        std::string plan;
        while (s.step()) plan += s.text(3);
        EXPECT_NE(plan.find("uk_settlement_request"), std::string::npos) << plan;
    });
}

} // namespace

namespace {

std::string repeat(const std::string& piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
}

// Texts of documents and settlements that no rule of their own limits: a
// request id of at most 128 characters, a partner typed by name of at most
// 200, a settlement's operator 200 and note 2,000; a request id holds no
// control or invisible character. A refused write leaves
// everything as it was; a request id already in use is never held to it.
TEST_F(RequestIdApi, TextsOfWritesHaveTheirLimits) {
    const std::string long_id = repeat("r", 129);
    json document = body("SAL_OUT", json::array({line(apple, "1", 1500)}));
    document["partner"] = repeat("客", 201);
    json settlement = receipt("note-1");
    settlement["note"] = repeat("备", 2001);
    json operator_name = receipt("op-1");
    operator_name["operator"] = repeat("人", 201);
    json draft = body("SAL_OUT", json::array({line(apple, "1", 1500)}), customer);
    draft["request_id"] = long_id;
    draft["save_as_draft"] = true;
    const struct {
        const char* what;
        std::string path;
        json request;
        std::string message;
    } cases[] = {
        {"document request id", "/api/documents",
         [&] {
             json d = body("SAL_OUT", json::array({line(apple, "1", 1500)}), customer);
             d["request_id"] = long_id;
             return d;
         }(),
         "request_id不能超过 128 个字符"},
        {"draft request id", "/api/documents", draft, "request_id不能超过 128 个字符"},
        {"document request id with a line feed", "/api/documents",
         [&] {
             json d = body("SAL_OUT", json::array({line(apple, "1", 1500)}), customer);
             d["request_id"] = "req\nX-Injected: 1";
             return d;
         }(),
         "request_id不能包含控制字符"},
        {"settlement request id with a zero-width space", "/api/settlements", receipt("r\u200B1"),
         "request_id不能包含控制字符"},
        {"settlement request id with a tab", "/api/settlements", receipt("r\t1"), "request_id不能包含控制字符"},
        {"partner typed by name", "/api/documents", document, "往来单位名称不能超过 200 个字符"},
        {"settlement request id", "/api/settlements", receipt(long_id), "request_id不能超过 128 个字符"},
        {"settlement note", "/api/settlements", settlement, "备注不能超过 2000 个字符"},
        {"settlement operator", "/api/settlements", operator_name, "经办人不能超过 200 个字符"},
        {"conversion request id", convert_path(order), conversion(order_line, "4", long_id),
         "request_id不能超过 128 个字符"},
    };
    const std::string before = money_state();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const HttpResult r = admin().post(c.path, c.request);
        EXPECT_EQ(r.status, 400) << r.body;
        EXPECT_EQ(r.json(), (json{{"code", "INVALID_INPUT"}, {"message", c.message}}));
    }
    EXPECT_EQ(money_state(), before);

    // 128 characters are taken.
    EXPECT_EQ(admin().post("/api/settlements", receipt(repeat("r", 128))).status, 200);
    // An id stored before the limit (here written by hand) still finds its answer.
    db().write([&](sqlite3* c) {
        Stmt(c, "UPDATE doc_header SET request_id = ? WHERE id = ?;").bind(1, long_id).bind(2, sale_doc).run();
    });
    json resent = body("SAL_OUT", json::array({line(apple, "2", 1500)}), customer);
    resent["request_id"] = long_id;
    const HttpResult again = admin().post("/api/documents", resent);
    EXPECT_EQ(again.status, 200) << again.body;
    EXPECT_EQ(again.json().value("id", int64_t{0}), sale_doc);
    // So does one holding a line feed.
    db().write([&](sqlite3* c) {
        Stmt(c, "UPDATE doc_header SET request_id = ? WHERE id = ?;").bind(1, "old\nid").bind(2, sale_doc).run();
    });
    resent["request_id"] = "old\nid";
    const HttpResult once_more = admin().post("/api/documents", resent);
    EXPECT_EQ(once_more.status, 200) << once_more.body;
    EXPECT_EQ(once_more.json().value("id", int64_t{0}), sale_doc);
}

} // namespace
