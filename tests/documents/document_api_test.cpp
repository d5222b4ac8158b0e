// The document API through the real server: the life cycle of a document
// with its versions, every refusal of editing, deleting, approving and
// reversing (each leaving the database as it was), strict request reading,
// the lists, and who may do what.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "doc_api_fixture.h"

using namespace mirvel;
using namespace mirvel::test;

namespace {

// The tail is appended as it stands, so one helper serves the bare document, an action such as
// "/approve" and a query such as "?version=0". Values in a query must already be percent-encoded
// by the caller.
std::string id_path(int64_t id, const std::string& tail = "") { return "/api/documents/" + std::to_string(id) + tail; }

// Draft, edit, approve, reverse: each step raises the version by exactly
// one, stock and the receivable follow, and the audit rows tell the story.
TEST_F(DocApi, DraftEditApproveReverse) {
    // Quantities in the database are counted in ten-thousandths and amounts in cents: 10 pieces at
    // 12.00 are stored as 100000 and 12000. The sale below is costed from this balance, so the
    // purchase has to come first.
    post("PUR_IN", json::array({line(apple, "10", 1200)}), supplier);
    ASSERT_EQ(balance(1, apple), (Balance{100000, 12000}));

    json b = body("SAL_OUT", json::array({line(apple, "2", 2000)}), customer);
    b["save_as_draft"] = true;
    b["remark"] = "初稿";
    const HttpResult created = admin().post("/api/documents", b);
    ASSERT_EQ(created.status, 200) << created.body;
    const int64_t id = created.json().at("id").get<int64_t>();
    EXPECT_EQ(created.json().at("version"), 0);
    // The request id sent in the body is the one stored in the audit row, which ties an audit
    // entry to the client call that caused it.
    EXPECT_EQ(text("SELECT request_id FROM audit_log WHERE action = 'save_draft' AND entity_id = ?;", id),
              b.at("request_id").get<std::string>());
    // A draft already takes its number from the sales series. The purchase posted before did not
    // use one up, and the edit below must keep this same number.
    EXPECT_EQ(created.json().at("doc_no"), "XSCK20260302-0001");

    json d = detail(id);
    EXPECT_EQ(d.at("status"), "DRAFT");
    EXPECT_EQ(d.at("total_qty"), "2");
    EXPECT_EQ(d.at("total_amount_cents"), 4000);
    EXPECT_EQ(d.at("partner_id"), customer);
    EXPECT_EQ(d.at("partner"), "华东商贸");
    EXPECT_EQ(d.at("remark"), "初稿");
    ASSERT_EQ(d.at("lines").size(), 1u);
    // Kept to show after the edit that the old line rows are gone: the first line must then carry
    // a different id, so nothing may hold on to a line id of a draft across an edit.
    const int64_t first_line = d.at("lines")[0].at("id").get<int64_t>();
    // A draft moves nothing: neither a stock row nor a receivable may exist before approval, or a
    // draft deleted later would leave them behind.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM stock_ledger WHERE doc_id = ?;", id), 0);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM ar_ap_entry WHERE doc_id = ?;", id), 0);

    // Two lines of the same item are allowed and stay separate. The totals are recomputed from
    // them: 3 + 1 = 4 pieces and 3 x 2000 + 1 x 1000 = 7000 cents, replacing the 2 pieces and 4000
    // cents of the first save.
    json edit = body("SAL_OUT", json::array({line(apple, "3", 2000), line(apple, "1", 1000)}), customer);
    edit["version"] = 0;
    edit["remark"] = "改稿";
    edit["request_id"] = "edit-1";
    const HttpResult edited = admin().put(id_path(id), edit);
    ASSERT_EQ(edited.status, 200) << edited.body;
    d = edited.json();
    EXPECT_EQ(d.at("version"), 1);
    EXPECT_EQ(d.at("total_qty"), "4");
    EXPECT_EQ(d.at("total_amount_cents"), 7000);
    EXPECT_EQ(d.at("remark"), "改稿");
    EXPECT_EQ(d.at("doc_no"), "XSCK20260302-0001");
    ASSERT_EQ(d.at("lines").size(), 2u);
    EXPECT_NE(d.at("lines")[0].at("id").get<int64_t>(), first_line);  // lines are written anew
    EXPECT_EQ(d.at("lines")[1].at("remaining_qty"), "1");
    // The client's request id reaches the audit row of the edit.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM audit_log WHERE action = 'update_draft' AND request_id = 'edit-1' AND "
                     "entity_id = ?;", id), 1);

    // Without a query version the body's is checked; with both, the query's wins.
    expect_refusal(admin().send("POST", id_path(id, "/approve"), R"({"version":7})", "application/json"),
                   {409, "VERSION_CONFLICT", "单据已被他人修改，请刷新后重试"}, "stale body version");
    // The query names the current version 1 and the body a wrong 7. Success here shows the query
    // is the one compared, since the body's 7 alone was refused just above.
    const HttpResult approved =
        admin().send("POST", id_path(id, "/approve?version=1"), R"({"version":7})", "application/json");
    ASSERT_EQ(approved.status, 200) << approved.body;
    EXPECT_EQ(approved.json().at("version"), 2);
    d = detail(id);
    EXPECT_EQ(d.at("status"), "APPROVED");
    EXPECT_EQ(d.at("version"), 2);
    // 3 then 1 out of 10 worth 120.00: 36.00 and then 10.80 of the 84.00 left.
    EXPECT_EQ(balance(1, apple), (Balance{60000, 7200}));
    // The inner ORDER BY fixes the order in which the rows are joined, which a bare group_concat
    // would not promise. Outgoing rows are negative, one per document line. The first costs 3 x
    // 12.00 = 36.00, and the second is one of 7 pieces worth 84.00, so 12.00.
    EXPECT_EQ(text("SELECT group_concat(biz_type || ':' || qty || ':' || amount_cents, ',') FROM "
                   "(SELECT * FROM stock_ledger WHERE doc_id = ? ORDER BY id);", id),
              "SAL_OUT:-30000:-3600,SAL_OUT:-10000:-1200");
    EXPECT_EQ(text("SELECT status || ':' || amount_cents FROM ar_ap_entry WHERE doc_id = ?;", id), "OPEN:7000");

    // Approval raised the version from 1 to 2, so 2 is what a client must send now; the reversal
    // raises it once more to 3.
    const HttpResult reversed = reverse(id, 2);
    ASSERT_EQ(reversed.status, 200) << reversed.body;
    EXPECT_EQ(reversed.json(), json({{"ok", true}}));
    d = detail(id);
    EXPECT_EQ(d.at("status"), "VOIDED");
    EXPECT_EQ(d.at("version"), 3);
    EXPECT_EQ(balance(1, apple), (Balance{100000, 12000}));
    // A reversal adds rows of opposite sign and leaves the first ones untouched, so the ledger
    // stays a full history whose sum for this document is zero. Each counter row gives back the
    // exact amount its row took, not a newly computed cost.
    EXPECT_EQ(text("SELECT group_concat(biz_type || ':' || qty || ':' || amount_cents, ',') FROM "
                   "(SELECT * FROM stock_ledger WHERE doc_id = ? ORDER BY id);", id),
              "SAL_OUT:-30000:-3600,SAL_OUT:-10000:-1200,REVERSE:30000:3600,REVERSE:10000:1200");
    // The receivable is kept and marked, not deleted.
    EXPECT_EQ(text("SELECT status FROM ar_ap_entry WHERE doc_id = ?;", id), "VOIDED");
    EXPECT_EQ(text("SELECT group_concat(action, ',') FROM (SELECT action FROM audit_log WHERE entity = 'document' "
                   "AND entity_id = ? ORDER BY id);", id),
              "save_draft,update_draft,approve,reverse");

    // The version given is the current one, so it is the status that refuses and not a version
    // conflict.
    expect_refusal(reverse(id, 3), {400, "INVALID_STATUS", "只有已审核的单据可以反审核"}, "reversing twice");
    expect_refusal(admin().put(id_path(id), body("SAL_OUT", json::array({line(apple, "1", 1)}), customer)),
                   {400, "INVALID_STATUS", "只有草稿可以编辑"}, "editing a voided document");
}

// A reversal takes back the stock of transfers and counts by their own
// counter-row types, and a draft can be deleted.
TEST_F(DocApi, ReversalRowTypesAndDraftDeletion) {
    post("PUR_IN", json::array({line(apple, "10", 1000)}), supplier);
    // The lambda is called on the spot, because the target warehouse has to be set on the body
    // before create sends it. 4 of the 10 pieces move to the second warehouse, which leaves a book
    // quantity of 6 for the count that follows.
    const int64_t transfer = create([&] {
        json b = body("STK_TRF", json::array({line(apple, "4", 0)}));
        b["target_warehouse_id"] = wh2;
        return b;
    }());
    const int64_t count = post("STK_CNT", json::array({line(apple, "5", 0)}));  // book 6: a loss of 1
    ASSERT_EQ(reverse(transfer).status, 200);
    ASSERT_EQ(reverse(count).status, 200);
    // A transfer writes two rows, out of warehouse 1 and into the second one, and its reversal
    // writes a counter row for each. The incoming half has its own reversal type, so the rows can
    // be told apart by type without looking at the sign.
    EXPECT_EQ(text("SELECT group_concat(biz_type || '@' || warehouse_id || ':' || qty, ',') FROM "
                   "(SELECT * FROM stock_ledger WHERE doc_id = ? ORDER BY id);", transfer),
              "STK_TRF@1:-40000,STK_TRF_IN@" + std::to_string(wh2) + ":40000,REVERSE@1:40000,STK_TRF_IN_REVERSE@" +
                  std::to_string(wh2) + ":-40000");
    EXPECT_EQ(text("SELECT group_concat(biz_type || ':' || qty, ',') FROM "
                   "(SELECT * FROM stock_ledger WHERE doc_id = ? ORDER BY id);", count),
              "STK_CNT_OUT:-10000,STK_CNT_OUT_REVERSE:10000");
    // Transfer and count are both undone, so the 10 pieces worth 100.00 are back in the first
    // warehouse. The second one ends at zero in amount as well as quantity, with no rounding
    // remainder left.
    EXPECT_EQ(balance(1, apple), (Balance{100000, 10000}));
    EXPECT_EQ(balance(wh2, apple), (Balance{0, 0}));

    const int64_t draft_id = draft("SAL_OUT", json::array({line(apple, "1", 100)}), customer);
    // Deleting removes the header and its lines for good, while the audit row outlives them and is
    // the only one of the three still found by the document's id.
    ASSERT_EQ(admin().del(id_path(draft_id, "?version=0")).status, 200);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM doc_header WHERE id = ?;", draft_id), 0);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM doc_line WHERE doc_id = ?;", draft_id), 0);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM audit_log WHERE action = 'delete_draft' AND entity_id = ?;", draft_id), 1);
    expect_refusal(admin().get(id_path(draft_id)), {404, "NOT_FOUND", "单据不存在"}, "reading a deleted draft");
    // Without a version the delete is not checked.
    const int64_t other = draft("SAL_OUT", json::array({line(apple, "1", 100)}), customer);
    EXPECT_EQ(admin().del(id_path(other)).status, 200);
}

// Only the query's confirm_credit=1 confirms a credit-limit warning on
// approval; on creation the body's boolean does.
TEST_F(DocApi, CreditConfirmation) {
    post("PUR_IN", json::array({line(apple, "10", 1000)}), supplier);
    // The limit becomes 50.00 and the draft below is worth 60.00, so its approval has to warn. The
    // purchase before provides enough stock, so no shortage can get in the way of that warning.
    exec("UPDATE partner SET credit_limit_cents = 5000 WHERE id = " + std::to_string(customer) + ";");
    const int64_t over = draft("SAL_OUT", json::array({line(apple, "1", 6000)}), customer);
    // The same path is used for all the attempts, version 0 included. That works only because a
    // refused approval leaves the draft and its version alone; had one of them raised it, the last
    // call would end in a version conflict.
    const std::string path = id_path(over, "/approve?version=0&confirm_credit=");
    for (const char* word : {"true", "yes", "0"}) {
        expect_refusal(admin().post(path + word), {400, "CREDIT_LIMIT_WARNING", ""}, word);
    }
    ASSERT_EQ(admin().post(path + "1").status, 200);
    // Going over the limit with confirmation leaves its own audit row. One row after three refused
    // attempts shows that only the approval that went through wrote it.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM audit_log WHERE action = 'credit_over_limit' AND entity_id = ?;", over), 1);

    // The approved sale already uses 60.00 of the 50.00 limit, so even a sale of 1.00 warns: 60.00
    // + 1.00 - 50.00 = 11.00 over, the figure in the message.
    json again = body("SAL_OUT", json::array({line(apple, "1", 100)}), customer);
    expect_refusal(admin().post("/api/documents", again),
                   {400, "CREDIT_LIMIT_WARNING", "超出客户信用额度：客户 华东商贸 信用额度 50.00，已占用 60.00，本次 1.00，超出 11.00"},
                   "unconfirmed");
    // This is the same body with the same request id as the refused attempt. A refusal must not
    // use the id up, or the client could not confirm and send again.
    again["confirm_credit"] = true;
    EXPECT_EQ(admin().post("/api/documents", again).status, 200);
}

// Every refusal of the life cycle, with its exact answer; none of them
// leaves a trace in the documents, stock, receivables, numbering or audit.
TEST_F(DocApi, LifeCycleRefusalsChangeNothing) {
    // Apple stock for the cases below: 10 bought, 4 and 1 sold, 5 left. The two drafts and the
    // order take nothing from it, which is why the messages further down speak of 5 available and
    // 5 in stock.
    const int64_t purchase = post("PUR_IN", json::array({line(apple, "10", 1000)}), supplier);
    const int64_t sale = post("SAL_OUT", json::array({line(apple, "4", 2000)}), customer);
    const int64_t settled_sale = post("SAL_OUT", json::array({line(apple, "1", 1500)}), customer);
    const int64_t draft_id = draft("SAL_OUT", json::array({line(apple, "1", 100)}), customer);
    const int64_t big_draft = draft("SAL_OUT", json::array({line(apple, "100", 100)}), customer);
    const int64_t order = post("SAL_ORDER", json::array({line(apple, "2", 100)}), customer);
    // Rice: 10 worth 10.00, raised by 5.00, then 9 sold: 1.50 stays.
    post("PUR_IN", json::array({line(rice, "10", 100)}), supplier);
    // The adjustment names the warehouse on its line, and the header's is set to 0 for none. It
    // changes value only: 10.00 becomes 15.00 for the same 10 pieces, so each of the 9 sold
    // afterwards costs 1.50 and takes part of the added value with it.
    json adj = body("CST_ADJ", json::array({json{{"item_id", rice}, {"warehouse_id", 1}, {"adjust_cents", 500},
                                                 {"adjust_reason", "补运费"}}}));
    adj["warehouse_id"] = 0;
    const int64_t adjustment = create(adj);
    post("SAL_OUT", json::array({line(rice, "9", 300)}), customer);
    ASSERT_EQ(balance(1, rice), (Balance{10000, 150}));

    // The receipt pays the whole 15.00 of settled_sale. The allocation needs the id of the
    // receivable, not of the document, so it is looked up by document. Once it is settled, that
    // sale can no longer be reversed.
    json receipt = {{"direction", 1},
                    {"partner_key", "C:" + std::to_string(customer)},
                    {"amount_cents", 1500},
                    {"account_id", 1},
                    {"method", "CASH"},
                    {"settled_on", "2026-03-02"},
                    {"allocations", json::array({json{
                                        {"entry_id", scalar("SELECT id FROM ar_ap_entry WHERE doc_id = ?;", settled_sale)},
                                        {"amount_cents", 1500}}})}};
    ASSERT_EQ(admin().post("/api/settlements", receipt).status, 200);

    const json edit = body("SAL_OUT", json::array({line(apple, "1", 100)}), customer);
    json stale_edit = edit;
    stale_edit["version"] = 5;
    json other_kind = edit;
    other_kind["doc_type"] = "SAL_RET";
    json unknown_kind = edit;
    unknown_kind["doc_type"] = "XXX";

    // A null body means the request is sent without any payload; the other bodies are sent as JSON
    // text.
    struct Case {
        const char* label;
        std::string method, path;
        json body;
        Refusal want;
    };
    const std::string kConflict = "单据已被他人修改，请刷新后重试";
    // The version is compared before the status: approving the approved sale with version 0, or
    // reversing the draft with version 9, reports the conflict and not the wrong status. Each case
    // about a status therefore gives the current version or none. The two negative-balance cases
    // differ: reversing the purchase would take 10 pieces from 5, while reversing the adjustment
    // would take 5.00 from rice worth only 1.50, although its quantity would not change.
    const std::vector<Case> cases = {
        {"edit with a stale version", "PUT", id_path(draft_id), stale_edit, {409, "VERSION_CONFLICT", kConflict}},
        {"edit an approved document", "PUT", id_path(sale), edit, {400, "INVALID_STATUS", "只有草稿可以编辑"}},
        {"edit into another kind", "PUT", id_path(draft_id), other_kind, {400, "INVALID_INPUT", "不能修改单据类型"}},
        {"edit into an unknown kind", "PUT", id_path(draft_id), unknown_kind,
         {400, "UNKNOWN_DOC_TYPE", "未知单据类型: XXX"}},
        {"edit a missing document", "PUT", id_path(987654321), edit, {404, "NOT_FOUND", "单据不存在"}},
        {"delete an approved document", "DELETE", id_path(sale), nullptr,
         {400, "INVALID_STATUS", "只有草稿可以删除"}},
        {"delete with a stale version", "DELETE", id_path(draft_id, "?version=3"), nullptr,
         {409, "VERSION_CONFLICT", kConflict}},
        {"delete a missing document", "DELETE", id_path(987654321), nullptr, {404, "NOT_FOUND", "单据不存在"}},
        {"approve an approved document", "POST", id_path(sale, "/approve?version=1"), nullptr,
         {400, "INVALID_STATUS", "只有草稿可以审核"}},
        {"approve with a stale version", "POST", id_path(sale, "/approve?version=0"), nullptr,
         {409, "VERSION_CONFLICT", kConflict}},
        {"approve a missing document", "POST", id_path(987654321, "/approve"), nullptr,
         {404, "NOT_FOUND", "单据不存在"}},
        {"approve beyond the stock", "POST", id_path(big_draft, "/approve?version=0"), nullptr,
         {400, "STOCK_INSUFFICIENT", "库存不足：A001 苹果 可用 5，需出库 100"}},
        {"reverse a draft", "POST", id_path(draft_id, "/reverse"), nullptr,
         {400, "INVALID_STATUS", "只有已审核的单据可以反审核"}},
        {"reverse with a stale version", "POST", id_path(draft_id, "/reverse?version=9"), nullptr,
         {409, "VERSION_CONFLICT", kConflict}},
        {"reverse an order", "POST", id_path(order, "/reverse"), nullptr,
         {400, "INVALID_STATUS", "订单不支持反审核，请使用关闭"}},
        {"reverse a settled sale", "POST", id_path(settled_sale, "/reverse"), nullptr,
         {400, "ENTRY_SETTLED", "该单据已有核销记录，请先撤销核销再反审核"}},
        {"reverse a receipt already sold", "POST", id_path(purchase, "/reverse"), nullptr,
         {400, "REVERSE_WOULD_NEGATIVE", "反审核会使结存数量为负：A001 苹果 当前结存 5，需撤回 10；请先处理后续出库"}},
        {"reverse an adjustment whose value left", "POST", id_path(adjustment, "/reverse"), nullptr,
         {400, "REVERSE_WOULD_NEGATIVE", "反审核会使结存金额为负，请先处理后续出库或成本调整"}},
        {"reverse a missing document", "POST", id_path(987654321, "/reverse"), nullptr,
         {404, "NOT_FOUND", "单据不存在"}},
    };
    // The cases share one set of documents, so each relies on those before it having changed
    // nothing. Comparing the snapshot inside the loop pins a stray write to the case that made it,
    // instead of letting it spoil a later one.
    for (const Case& c : cases) {
        const std::string before = state();
        // Without a body the content type is left empty too, as for a plain DELETE or a POST that
        // has everything in its path.
        const std::string payload = c.body.is_null() ? "" : c.body.dump();
        expect_refusal(admin().send(c.method, c.path, payload, payload.empty() ? "" : "application/json"), c.want,
                       c.label);
        EXPECT_EQ(state(), before) << c.label;
    }

    // Allowing negative stock does not let a reversal take back stock that
    // has left.
    exec("UPDATE app_setting SET value = '1' WHERE key = 'allow_negative_stock';");
    // Taken after the setting has been changed, so only the refused reversal lies between the two
    // snapshots.
    const std::string before = state();
    expect_refusal(reverse(purchase), {400, "REVERSE_WOULD_NEGATIVE", ""}, "with negative stock allowed");
    EXPECT_EQ(state(), before);
}

// Requests that cannot be read are refused with 400 before anything runs.
TEST_F(DocApi, MalformedRequestsAre400) {
    // The stock, the draft and the order make the requests valid apart from the one fault each
    // case is about. Otherwise a missing document or a shortage could be what refuses them.
    post("PUR_IN", json::array({line(apple, "10", 1000)}), supplier);
    const int64_t draft_id = draft("SAL_OUT", json::array({line(apple, "1", 100)}), customer);
    const int64_t order = post("SAL_ORDER", json::array({line(apple, "2", 100)}), customer);
    // A complete, valid line, so that the flag in the case using it is the only thing wrong there.
    const std::string good_line = R"({"item_id":)" + std::to_string(apple) + R"(,"qty":"1","price_cents":1})";
    // Bodies are put together as text because some of them could not be built as a JSON value, and
    // because numbers must reach the server exactly as written. The members follow a comma, so
    // they must not be empty.
    auto doc = [&](const std::string& members) {
        return R"({"doc_type":"SAL_OUT","partner_id":)" + std::to_string(customer) + "," + members + "}";
    };

    // Here the body is raw text and an empty string stands for no body, unlike the table of the
    // life-cycle test, which holds JSON values and uses null.
    struct Case {
        const char* label;
        std::string method, path, body;
        Refusal want;
    };
    // A fraction is refused and not cut off: 1234.9 must not become a price of 1234. The
    // salesperson id 18446744073709551615 still fits an unsigned 64-bit number but not a signed
    // one. A version that is present but empty is an error, while a missing one means no check, so
    // "?version=" cannot delete a draft unchecked by accident. Damaged query values give
    // INVALID_INPUT, whereas an oversized id in the path gives BAD_REQUEST. Status filters are
    // lower case, although documents report theirs in capitals.
    const std::vector<Case> cases = {
        {"body not JSON", "POST", "/api/documents", "{bad", {400, "BAD_REQUEST", "请求体不是合法 JSON"}},
        {"body not an object", "POST", "/api/documents", "[1,2]", {400, "BAD_REQUEST", ""}},
        {"warehouse as text", "POST", "/api/documents", doc(R"("lines":[],"remark":"x","warehouse_id":"1")"),
         {400, "BAD_REQUEST", ""}},
        {"lines not an array", "POST", "/api/documents", doc(R"("lines":"x")"), {400, "BAD_REQUEST", ""}},
        {"a line not an object", "POST", "/api/documents", doc(R"("lines":[1])"), {400, "BAD_REQUEST", ""}},
        {"flag not a boolean", "POST", "/api/documents", doc(R"("lines":[)" + good_line + R"(],"save_as_draft":"yes")"),
         {400, "BAD_REQUEST", ""}},
        {"remark null", "POST", "/api/documents", doc(R"("lines":[],"remark":null)"), {400, "BAD_REQUEST", ""}},
        {"id beyond 64 bits", "POST", "/api/documents", doc(R"("lines":[],"salesperson_id":18446744073709551615)"),
         {400, "BAD_REQUEST", ""}},
        {"quantity as a fraction", "POST", "/api/documents",
         doc(R"("lines":[{"item_id":1,"qty":2.5,"price_cents":1}])"),
         {400, "INVALID_INPUT", "数量请使用十进制字符串，例如 \"1.25\""}},
        {"price with a fraction", "POST", "/api/documents",
         doc(R"("lines":[{"item_id":1,"qty":"1","price_cents":1234.9}])"),
         {400, "BAD_REQUEST", "字段 price_cents 应为整数"}},
        {"item id with a fraction", "POST", "/api/documents", doc(R"("lines":[{"item_id":1.5,"qty":"1"}])"),
         {400, "BAD_REQUEST", "字段 item_id 应为整数"}},
        {"warehouse id with a fraction", "POST", "/api/documents", doc(R"("lines":[],"warehouse_id":1.5)"),
         {400, "BAD_REQUEST", "字段 warehouse_id 应为整数"}},
        {"tax rate with a fraction", "POST", "/api/documents",
         doc(R"("lines":[{"item_id":1,"qty":"1","tax_rate_bp":1300.5}])"),
         {400, "BAD_REQUEST", "字段 tax_rate_bp 应为整数"}},
        {"version with a fraction", "PUT", id_path(draft_id), doc(R"("lines":[],"version":0.5)"),
         {400, "BAD_REQUEST", "字段 version 应为整数"}},
        {"quantity text", "POST", "/api/documents", doc(R"("lines":[{"item_id":1,"qty":"abc"}])"),
         {400, "INVALID_INPUT", "数量格式不正确，最多 4 位小数：abc"}},
        {"quantity negative", "POST", "/api/documents", doc(R"("lines":[{"item_id":1,"qty":-2}])"),
         {400, "INVALID_INPUT", "数量不能为负数"}},
        {"edit version as text", "PUT", id_path(draft_id), doc(R"("lines":[],"version":"0")"),
         {400, "BAD_REQUEST", ""}},
        {"approve version as text", "POST", id_path(draft_id, "/approve"), R"({"version":"0"})",
         {400, "BAD_REQUEST", ""}},
        {"approve query version junk", "POST", id_path(draft_id, "/approve?version=abc"), "",
         {400, "INVALID_INPUT", "参数格式不正确: version"}},
        {"delete version junk", "DELETE", id_path(draft_id, "?version=abc"), "",
         {400, "INVALID_INPUT", "参数格式不正确: version"}},
        {"delete version empty", "DELETE", id_path(draft_id, "?version="), "",
         {400, "INVALID_INPUT", "参数格式不正确: version"}},
        {"approve version empty", "POST", id_path(draft_id, "/approve?version="), "",
         {400, "INVALID_INPUT", "参数格式不正确: version"}},
        {"reverse version empty", "POST", id_path(order, "/reverse?version="), "",
         {400, "INVALID_INPUT", "参数格式不正确: version"}},
        {"delete version with a tail", "DELETE", id_path(draft_id, "?version=0x"), "",
         {400, "INVALID_INPUT", "参数格式不正确: version"}},
        {"path id beyond 64 bits", "GET", "/api/documents/99999999999999999999", "", {400, "BAD_REQUEST", ""}},
        {"page junk", "GET", "/api/documents?page=abc", "", {400, "INVALID_INPUT", "参数格式不正确: page"}},
        {"page with a trailing blank", "GET", "/api/documents?page=7%20", "",
         {400, "INVALID_INPUT", "参数格式不正确: page"}},
        {"page size beyond 64 bits", "GET", "/api/documents?page_size=99999999999999999999", "",
         {400, "INVALID_INPUT", "参数格式不正确: page_size"}},
        {"date not on the calendar", "GET", "/api/documents?date_from=2026-02-30", "",
         {400, "INVALID_INPUT", "参数格式不正确: date_from"}},
        {"date in another form", "GET", "/api/documents?date_to=2026/03/01", "",
         {400, "INVALID_INPUT", "参数格式不正确: date_to"}},
        {"amount negative", "GET", "/api/documents?amount_min=-1", "",
         {400, "INVALID_INPUT", "金额不能为负数: -1"}},
        {"amount with three decimals", "GET", "/api/documents?amount_max=1.234", "",
         {400, "INVALID_INPUT", "金额最多两位小数: 1.234"}},
        {"status in capitals", "GET", "/api/documents?status=APPROVED", "",
         {400, "INVALID_INPUT", "未知单据状态筛选: APPROVED"}},
        {"empty kind", "GET", "/api/documents?doc_type=", "", {400, "UNKNOWN_DOC_TYPE", "未知单据类型: "}},
        {"stock ledger item junk", "GET", "/api/stock/ledger?item_id=x", "",
         {400, "INVALID_INPUT", "参数格式不正确: item_id"}},
        {"convert lines not an array", "POST", id_path(order, "/convert"), R"({"lines":"x"})",
         {400, "BAD_REQUEST", ""}},
        {"convert body not an object", "POST", id_path(order, "/convert"), "[]", {400, "BAD_REQUEST", ""}},
        {"convert price with a fraction", "POST", id_path(order, "/convert"),
         R"({"lines":[{"order_line_id":1,"qty":"1","price_cents":99.5}]})",
         {400, "BAD_REQUEST", "字段 price_cents 应为整数"}},
        {"cost draft item with a fraction", "POST", "/api/cost-adjustments/drafts",
         R"({"lines":[{"item_id":1.5,"warehouse_id":1}]})", {400, "BAD_REQUEST", "字段 item_id 应为整数"}},
        {"cost drafts without lines", "POST", "/api/cost-adjustments/drafts", "{}",
         {400, "INVALID_INPUT", "请选择要生成调整单的差异行"}},
        {"cost drafts element not an object", "POST", "/api/cost-adjustments/drafts", R"({"lines":[7]})",
         {400, "BAD_REQUEST", ""}},
    };
    // Unreadable requests must not leave a trace either, not even an audit row or a used number,
    // so the snapshot is compared for each case here as well.
    for (const Case& c : cases) {
        const std::string before = state();
        expect_refusal(admin().send(c.method, c.path, c.body, c.body.empty() ? "" : "application/json"), c.want,
                       c.label);
        EXPECT_EQ(state(), before) << c.label;
    }
}

// The plain list, the paged list with each filter, and the clamps.
TEST_F(DocApi, ListsAndPages) {
    // Enough stock for all the sales below. The purchase is also a document of another kind and
    // must stay out of the lists that name no doc_type.
    post("PUR_IN", json::array({line(apple, "50", 100)}), supplier);
    // Creates an approved sale and returns its id. The remarks are chosen for the keyword cases:
    // they hold "%", "_" and a backslash, the characters with a special meaning in an SQL LIKE
    // pattern.
    auto sale = [&](const std::string& qty, int64_t price, const std::string& remark,
                    const std::string& date = "2026-03-02") {
        json b = body("SAL_OUT", json::array({line(apple, qty, price)}), customer);
        b["remark"] = remark;
        b["doc_date"] = date;
        return create(b);
    };
    const int64_t discount = sale("1", 1250, "50%折扣");       // 12.50
    const int64_t boxes = sale("2", 1000, "500箱");            // 20.00
    const int64_t voided = sale("1", 300, "退回_后冲销");      // 3.00, reversed below
    const int64_t later = sale("1", 800, "三月五日", "2026-03-05");  // 8.00
    json d = body("SAL_OUT", json::array({line(apple, "1", 100)}), customer);
    d["save_as_draft"] = true;
    d["remark"] = "草稿\\备注";
    const int64_t draft_id = create(d);  // 1.00
    // Reversed only after all the documents exist. A reversed sale stays in the list and in the
    // totals unless a status filter leaves it out.
    ASSERT_EQ(reverse(voided).status, 200);

    // Keeps the order of the rows, so the comparisons below check the sorting as well as which
    // documents were found.
    auto ids_of = [](const json& rows) {
        std::vector<int64_t> ids;
        for (const json& r : rows) ids.push_back(r.at("id").get<int64_t>());
        return ids;
    };
    const HttpResult plain = admin().get("/api/documents");
    ASSERT_EQ(plain.status, 200) << plain.body;
    ASSERT_TRUE(plain.json().is_array());
    // Newest first by creation, not by document date: the draft made last stands before the sale
    // dated 5 March.
    EXPECT_EQ(ids_of(plain.json()), (std::vector<int64_t>{draft_id, later, voided, boxes, discount}));
    // The last row is the oldest sale. It was approved on creation and so has version 1, where a
    // new draft starts at 0.
    const json first = plain.json()[4];
    EXPECT_EQ(first.at("doc_no"), "XSCK20260302-0001");
    EXPECT_EQ(first.at("warehouse_name"), "主仓库");
    EXPECT_EQ(first.at("customer"), "华东商贸");
    EXPECT_EQ(first.at("total_qty"), "1");
    EXPECT_EQ(first.at("converted_qty"), "0");
    EXPECT_EQ(first.at("status"), "APPROVED");
    EXPECT_EQ(first.at("version"), 1);
    EXPECT_EQ(admin().get("/api/documents?doc_type=PUR_IN").json().size(), 1u);
    // A kind without documents gives an empty array, not an error.
    EXPECT_EQ(admin().get("/api/documents?doc_type=SAL_RET").json(), json::array());

    // Count and amount describe everything the filter finds, not just the rows of the page asked
    // for.
    struct Case {
        const char* query;
        std::vector<int64_t> ids;
        int64_t total_count, total_amount_cents;
        int page, page_size;
    };
    // Even an empty "page=" switches from the plain array to the paged object, with page 1 and 20
    // rows. Amount and date bounds are inclusive: amount_min=12.5 finds the sale of exactly 12.50.
    // Page 2 with size 2 returns two rows but still reports 5 documents and 44.50. Out-of-range
    // numbers are clamped, not refused: 0 becomes 1, a page size of 1000 becomes 100 and page
    // 5000000 becomes 1000000. A leading blank or plus sign is accepted, while a trailing blank is
    // an error.
    const std::vector<Case> cases = {
        {"page=", {draft_id, later, voided, boxes, discount}, 5, 4450, 1, 20},
        {"keyword=50%25", {discount}, 1, 1250, 1, 20},           // "%" matched literally, not "500箱"
        {"keyword=_", {voided}, 1, 300, 1, 20},
        {"keyword=%5C", {draft_id}, 1, 100, 1, 20},              // a backslash
        {"keyword=XSCK20260302-0002", {boxes}, 1, 2000, 1, 20},
        {"keyword=%E5%8D%8E%E4%B8%9C", {draft_id, later, voided, boxes, discount}, 5, 4450, 1, 20},  // 华东
        {"status=all", {draft_id, later, voided, boxes, discount}, 5, 4450, 1, 20},
        {"status=draft", {draft_id}, 1, 100, 1, 20},
        {"status=approved", {later, boxes, discount}, 3, 4050, 1, 20},
        {"status=reversed", {voided}, 1, 300, 1, 20},
        {"amount_min=12.5", {boxes, discount}, 2, 3250, 1, 20},
        {"amount_min=0&amount_max=8", {draft_id, later, voided}, 3, 1200, 1, 20},
        {"date_from=2026-03-03", {later}, 1, 800, 1, 20},
        {"date_to=2026-03-02", {draft_id, voided, boxes, discount}, 4, 3650, 1, 20},
        {"date_from=2026-03-02&date_to=2026-03-02&status=approved", {boxes, discount}, 2, 3250, 1, 20},
        {"page_size=2&page=2", {voided, boxes}, 5, 4450, 2, 2},
        {"page=0&page_size=0", {draft_id}, 5, 4450, 1, 1},
        {"page=%207&page_size=1", {}, 5, 4450, 7, 1},
        {"page=%2B3&page_size=1", {voided}, 5, 4450, 3, 1},
        {"page=5000000", {}, 5, 4450, 1000000, 20},
        {"page_size=1000", {draft_id, later, voided, boxes, discount}, 5, 4450, 1, 100},
    };
    // A wrong status stops the test at once, since the error body would have no rows to read.
    for (const Case& c : cases) {
        const HttpResult r = admin().get(std::string("/api/documents?") + c.query);
        ASSERT_EQ(r.status, 200) << c.query << ": " << r.body;
        const json page = r.json();
        EXPECT_EQ(ids_of(page.at("rows")), c.ids) << c.query;
        EXPECT_EQ(page.at("total_count"), c.total_count) << c.query;
        EXPECT_EQ(page.at("total_amount_cents"), c.total_amount_cents) << c.query;
        EXPECT_EQ(page.at("page"), c.page) << c.query;
        EXPECT_EQ(page.at("page_size"), c.page_size) << c.query;
    }
}

// A cost-adjustment draft without a header warehouse is listed under its
// first line's warehouse, also after an edit moves that line elsewhere.
TEST_F(DocApi, EditedAdjustmentDraftFollowsItsFirstLine) {
    post("PUR_IN", json::array({line(apple, "10", 1000)}), supplier);
    // The header's warehouse is 0, so only the line says where the adjustment belongs. The
    // parameter lets the first save and the edit differ in nothing but that warehouse.
    auto adjustment = [&](int64_t warehouse) {
        json b = body("CST_ADJ", json::array({json{{"item_id", apple}, {"warehouse_id", warehouse},
                                                   {"adjust_cents", 100}, {"adjust_reason", "补差"}}}));
        b["warehouse_id"] = 0;
        b["save_as_draft"] = true;
        return b;
    };
    const int64_t id = create(adjustment(1));
    // Looked up through the list each time, because the list and not the detail has to follow the
    // edit. With no row or more than one it returns "?", which fails the comparison without
    // reading a row that may not exist.
    auto listed_warehouse = [&] {
        const json rows = admin().get("/api/documents?doc_type=CST_ADJ").json();
        return rows.size() == 1 ? rows[0].at("warehouse_name").get<std::string>() : std::string("?");
    };
    EXPECT_EQ(listed_warehouse(), "主仓库");
    json edit = adjustment(wh2);
    edit["version"] = 0;
    const HttpResult r = admin().put(id_path(id), edit);
    ASSERT_EQ(r.status, 200) << r.body;
    // The edit sent 0, yet the answer gives the line's warehouse for the header. A header left
    // with its earlier value would go on listing the draft under the first warehouse.
    EXPECT_EQ(r.json().at("warehouse_id"), wh2);
    EXPECT_EQ(r.json().at("lines")[0].at("warehouse_id"), wh2);
    EXPECT_EQ(r.json().at("total_amount_cents"), 100);
    EXPECT_EQ(listed_warehouse(), "二号仓");
    // The status filter turns the answer into the paged object, so the documents are under "rows"
    // here, while doc_type alone gave a plain array.
    EXPECT_EQ(admin().get("/api/documents?doc_type=CST_ADJ&status=draft").json().at("rows").size(), 1u);
}

// Who may do what: a viewer reads, an operator writes but does not post
// cost adjustments, the administrator does everything.
TEST_F(DocApi, PermissionsPerRoleAndKind) {
    add_user(server(), "reader", "viewer", "reader-password-1");
    add_user(server(), "clerk", "operator", "clerk-password-1");
    // Each user has a client with a session of their own, used side by side with the
    // administrator's from the fixture.
    ApiClient viewer = signed_in_client(server(), "reader", "reader-password-1");
    ApiClient clerk = signed_in_client(server(), "clerk", "clerk-password-1");

    const int64_t purchase = post("PUR_IN", json::array({line(apple, "10", 1000)}), supplier);
    const int64_t draft_id = draft("SAL_OUT", json::array({line(apple, "1", 100)}), customer);
    const int64_t order = post("SAL_ORDER", json::array({line(apple, "2", 100)}), customer);
    // The amount is a parameter so that the posted adjustment, the draft and the refused attempt
    // add different values, and the closing balance shows which of them took effect.
    auto adjustment = [&](int64_t cents) {
        json b = body("CST_ADJ", json::array({json{{"item_id", apple}, {"warehouse_id", 1}, {"adjust_cents", cents},
                                                   {"adjust_reason", "调价"}}}));
        b["warehouse_id"] = 0;
        return b;
    };
    const int64_t posted_adjustment = create(adjustment(100));
    json draft_adjustment = adjustment(50);
    draft_adjustment["save_as_draft"] = true;
    const int64_t adjustment_draft = create(draft_adjustment);
    const json sale = body("SAL_OUT", json::array({line(apple, "1", 100)}), customer);
    // There are two separate refusals. A viewer lacks the write permission altogether and the
    // message names it. An operator has that permission but is stopped by the kind of document,
    // and this message names none.
    const std::string kWrite = "没有权限执行该操作: document.write";
    const std::string kKind = "没有权限执行该操作";

    // The client is a pointer because the cases run under different sessions. The clients must
    // outlive the table.
    struct Case {
        const char* label;
        ApiClient* client;
        std::string method, path;
        json body;
        int status;
        std::string message;  // of a refusal
    };
    // Permission is checked before the body is read: a viewer sending an empty object hears 403
    // and not what is wrong with it. The kind check needs the stored document, so an operator
    // approving a missing one gets 404. Order matters at the end of the table, where the
    // operator's sale has to come before the administrator's approval for the closing balance to
    // hold.
    const std::vector<Case> cases = {
        {"viewer lists", &viewer, "GET", "/api/documents", nullptr, 200, ""},
        {"viewer reads", &viewer, "GET", id_path(purchase), nullptr, 200, ""},
        {"viewer exports", &viewer, "GET", id_path(purchase, "/export"), nullptr, 200, ""},
        {"viewer reads balances", &viewer, "GET", "/api/stock/balances", nullptr, 200, ""},
        {"viewer reads the ledger", &viewer, "GET", "/api/stock/ledger", nullptr, 200, ""},
        {"viewer creates", &viewer, "POST", "/api/documents", sale, 403, kWrite},
        {"viewer edits", &viewer, "PUT", id_path(draft_id), sale, 403, kWrite},
        {"viewer deletes", &viewer, "DELETE", id_path(draft_id), nullptr, 403, kWrite},
        {"viewer approves", &viewer, "POST", id_path(draft_id, "/approve"), nullptr, 403, kWrite},
        {"viewer reverses", &viewer, "POST", id_path(purchase, "/reverse"), nullptr, 403, kWrite},
        {"viewer converts", &viewer, "POST", id_path(order, "/convert"), json::object(), 403, kWrite},
        {"viewer closes", &viewer, "POST", id_path(order, "/close"), nullptr, 403, kWrite},
        {"viewer drafts cost adjustments", &viewer, "POST", "/api/cost-adjustments/drafts", json::object(), 403,
         kWrite},
        {"operator posts an adjustment", &clerk, "POST", "/api/documents", adjustment(20), 403, kKind},
        {"operator approves an adjustment", &clerk, "POST", id_path(adjustment_draft, "/approve"), nullptr, 403, kKind},
        {"operator reverses an adjustment", &clerk, "POST", id_path(posted_adjustment, "/reverse"), nullptr, 403,
         kKind},
        {"operator approving a missing document hears 404 first", &clerk, "POST", id_path(987654321, "/approve"),
         nullptr, 404, "单据不存在"},
        {"operator keeps an adjustment draft", &clerk, "POST", "/api/documents",
         [&] {
             // The draft body was already sent once by the setup, so the copy gets a fresh request
             // id and counts as a new request.
             json again = draft_adjustment;
             again["request_id"] = next_request_id();
             return again;
         }(),
         200, ""},
        {"operator sells", &clerk, "POST", "/api/documents", body("SAL_OUT", json::array({line(apple, "1", 100)}),
                                                                  customer), 200, ""},
        {"administrator approves the adjustment", &admin(), "POST", id_path(adjustment_draft, "/approve"), nullptr, 200,
         ""},
    };
    for (const Case& c : cases) {
        const std::string before = state();
        const std::string payload = c.body.is_null() ? "" : c.body.dump();
        const HttpResult r = c.client->send(c.method, c.path, payload, payload.empty() ? "" : "application/json");
        EXPECT_EQ(r.status, c.status) << c.label << ": " << r.body;
        // Allowed requests may write, so only the refused ones are compared with the snapshot.
        if (c.status == 200) continue;
        EXPECT_EQ(r.json().value("message", ""), c.message) << c.label;
        EXPECT_EQ(state(), before) << c.label;
    }
    // 100.00 bought plus the posted 1.00 make 101.00 for 10 pieces. The operator's sale takes one
    // at 10.10, leaving 90.90 for 9, and the approved draft adds 0.50: 91.40. With the approval
    // first, the sale would cost 10.15 and 91.35 would remain. The refused 0.20 and the operator's
    // unposted draft do not appear.
    EXPECT_EQ(balance(1, apple), (Balance{90000, 9140}));
}

} // namespace
