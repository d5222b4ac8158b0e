// Receivables, payables and settlements through the real server: stories
// told in cents, refusals that must leave every figure where it was, and the
// strict reading of requests.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/db.h"
#include "documents/doc_input.h"
#include "app/services.h"
#include "support/admin_api_test.h"

using namespace mirvel;
using namespace mirvel::test;
using nlohmann::json;

namespace {

constexpr int64_t U = 10000;  // one unit of quantity
// Date of every document posted by the fixture and the default date of settlements. Fixing it lets
// tests expect whole numbers such as SK20260302-0001 whatever day they run.
constexpr const char* kDay = "2026-03-02";

// Gives each test two customers, a supplier, one item in stock and a cash account. Documents are
// posted straight through the services, while settlements and lists go over HTTP; the SQL helpers
// then check what the requests left in the tables.
class FinanceApi : public AdminApiTest {
protected:
    void SetUp() override {
        AdminApiTest::SetUp();
        customer = add_customer("KH001", "华东商贸");
        other_customer = add_customer("KH002", "西城百货");
        supplier = add_supplier("GYS001", "绿源果业");
        item = add_item("A001", "苹果");
        cash = add_account("XJ2", "备用金", 10000);  // beside the seeded cash account
        // Stock to sell from; also the supplier's payable of 100 x 10.00.
        purchase_entry = entry_of(post("PUR_IN", supplier, 100 * U, 1000));
    }

    // Goes through the service rather than plain SQL, so the account is created as the application
    // would create it. The opening balance is in cents: 10000 is 100.00.
    int64_t add_account(const std::string& code, const std::string& name, int64_t opening_cents) {
        gen::FundAccountRow row;
        row.code = code;
        row.name = name;
        row.kind = "CASH";
        row.opening_cents = opening_cents;
        return services().fund_account.create(row).id;
    }

    // Saves and approves a one-line document through the engine.
    int64_t post(const std::string& kind, int64_t partner, int64_t qty, int64_t price_cents) {
        // The amount follows from the scaled quantity and the price in cents: 10 * U at 1500 is
        // ten units at 15.00, an entry of 150.00. A SAL_RET of 2 * U at 1500 gives an entry of
        // -30.00.
        DocInput in;
        in.doc_type = kind;
        in.warehouse_id = 1;
        in.doc_date = kDay;
        in.partner_id = partner;
        // Distinct for each document of a test; "fin-1" is the purchase made in SetUp.
        in.request_id = "fin-" + std::to_string(++requests_);
        DocLineInput l;
        l.item_id = item;
        l.qty = qty;
        l.price_cents = price_cents;
        in.lines.push_back(l);
        return services().document.save_and_approve(in, false).id;
    }

    // Approval writes the entry, so this works only for a document already passed through `post`,
    // and it takes one entry per document for granted.
    int64_t entry_of(int64_t doc_id) { return scalar("SELECT id FROM ar_ap_entry WHERE doc_id = ?;", doc_id); }
    std::string entry_status(int64_t entry_id) { return text("SELECT status FROM ar_ap_entry WHERE id = ?;", entry_id); }
    int64_t settled(int64_t entry_id) { return scalar("SELECT settled_cents FROM ar_ap_entry WHERE id = ?;", entry_id); }

    // A partner can be addressed by several keys: C: with a customer id, S: with a supplier id, P:
    // with a partner id and T: with a typed name. Tests mix them on purpose, since lists have to
    // find rows written under another key of the same partner.
    std::string ckey(int64_t customer_id) { return "C:" + std::to_string(customer_id); }

    // A valid body that tests then bend: payments set direction to -1, refusal cases replace or
    // erase one member. An empty `key` argument means the default customer, so a test that wants
    // to send an empty partner_key has to overwrite the member afterwards.
    json receipt(int64_t amount, json allocations = json::array(), const std::string& key = "") {
        return json{{"direction", 1},
                    {"partner_key", key.empty() ? ckey(customer) : key},
                    {"amount_cents", amount},
                    {"account_id", cash},
                    {"method", "CASH"},
                    {"settled_on", kDay},
                    {"allocations", std::move(allocations)}};
    }
    // The amount carries the sign of the entry: positive for an invoice, negative for a return's
    // red-letter entry.
    static json alloc(int64_t entry, int64_t amount) { return json{{"entry_id", entry}, {"amount_cents", amount}}; }

    HttpResult settle(const json& body) { return admin().post("/api/settlements", body); }
    json settle_ok(const json& body) {
        const HttpResult r = settle(body);
        // EXPECT and not ASSERT, because a fatal assertion can only be used in a function
        // returning void. After a failure the answer is still parsed and returned.
        EXPECT_EQ(r.status, 200) << r.body;
        return r.json();
    }

    // What the partner still owes as the entry list shows it.
    int64_t outstanding_via_api(const std::string& key, const std::string& direction = "1") {
        const HttpResult r = admin().get("/api/ar-ap?direction=" + direction + "&partner_key=" + key);
        EXPECT_EQ(r.status, 200) << r.body;
        // Red-letter entries count negative here, so 150.00 owed and a return of 30.00 add up to
        // 12000. Settled entries are listed too but add 0.
        int64_t sum = 0;
        for (const json& e : r.json()) sum += e.at("outstanding_cents").get<int64_t>();
        return sum;
    }

    // Every entry's settled_cents is the sum of its allocation rows.
    void expect_allocations_match_entries() {
        // COALESCE turns the missing sum of an entry without allocations into 0. Compared with
        // NULL, a wrong settled_cents on such an entry would never be counted.
        EXPECT_EQ(scalar("SELECT COUNT(*) FROM ar_ap_entry e WHERE e.settled_cents <> "
                         "(SELECT COALESCE(SUM(a.amount_cents), 0) FROM settlement_allocation a WHERE a.entry_id = e.id);"),
                  0);
    }

    // Everything a settlement may touch, as one text, to prove a refusal
    // changed nothing.
    std::string finance_state() {
        // Each query has a fixed order so that two dumps differ only when the data does. The audit
        // log enters as a count, which is enough to show that a refused request logged nothing.
        return dump_rows(db(), {"SELECT id, settled_cents, status FROM ar_ap_entry ORDER BY id;",
                                "SELECT id, settle_no, amount_cents FROM settlement ORDER BY id;",
                                "SELECT id, entry_id, amount_cents FROM settlement_allocation ORDER BY id;",
                                "SELECT id, opening_cents, status, is_deleted FROM fund_account ORDER BY id;",
                                "SELECT COUNT(*) FROM audit_log WHERE entity = 'settlement';"});
    }

    int64_t customer = 0, other_customer = 0, supplier = 0, item = 0, cash = 0, purchase_entry = 0;

private:
    int requests_ = 0;
};

// An invoice of 150.00 and a return of 30.00: one receipt of 120.00 settles
// both, the return's red-letter entry taking a negative allocation.
TEST_F(FinanceApi, ReceiptAllocatedAcrossInvoiceAndReturnSettlesBoth) {
    const int64_t invoice = entry_of(post("SAL_OUT", customer, 10 * U, 1500));
    const int64_t refund = entry_of(post("SAL_RET", customer, 2 * U, 1500));
    EXPECT_EQ(outstanding_via_api(ckey(customer)), 12000);

    const HttpResult listed = admin().get("/api/ar-ap?direction=1&partner_key=" + ckey(customer));
    ASSERT_EQ(listed.status, 200) << listed.body;
    // Stops here on a wrong size, since the loop below would pass without checking anything on an
    // empty list.
    ASSERT_EQ(listed.json().size(), 2u);
    for (const json& e : listed.json()) {
        // Entries are written under the partner's P: key; the C: key finds them.
        EXPECT_EQ(e.at("partner_key"), "P:" + std::to_string(customer));
        EXPECT_EQ(e.at("status"), "OPEN");
        EXPECT_EQ(e.at("biz_date"), kDay);
    }

    // 15000 - 3000 = 12000, exactly the amount received, so nothing is left over as an advance.
    json body = receipt(12000, json::array({alloc(invoice, 15000), alloc(refund, -3000)}));
    body.erase("partner_key");  // taken from the first allocated entry
    const HttpResult created = settle(body);
    ASSERT_EQ(created.status, 200) << created.body;
    // Only the lists carry this header; the answer to a single settlement does not.
    EXPECT_FALSE(created.has_header("X-Mirvel-Data-Scope"));
    const json s = created.json();
    // SK marks a receipt and FK a payment, followed by the settlement date without dashes and a
    // counter for that day.
    EXPECT_EQ(s.at("settle_no"), "SK20260302-0001");
    EXPECT_EQ(s.at("direction"), 1);
    EXPECT_EQ(s.at("amount_cents"), 12000);
    EXPECT_EQ(s.at("partner_key"), "P:" + std::to_string(customer));
    EXPECT_EQ(s.at("partner_name"), "华东商贸");
    EXPECT_EQ(s.at("account_id"), cash);
    EXPECT_EQ(s.at("method"), "CASH");
    // Zero marks an ordinary settlement; a reversal holds the id of the one it takes back.
    EXPECT_EQ(s.at("reverses_id"), 0);
    EXPECT_EQ(s.at("settled_on"), kDay);

    EXPECT_EQ(entry_status(invoice), "SETTLED");
    EXPECT_EQ(entry_status(refund), "SETTLED");
    EXPECT_EQ(settled(invoice), 15000);
    // A red-letter entry is settled when settled_cents reaches its own negative amount, not when
    // it rises above zero.
    EXPECT_EQ(settled(refund), -3000);
    EXPECT_EQ(outstanding_via_api(ckey(customer)), 0);
    expect_allocations_match_entries();

    const HttpResult all = admin().get("/api/ar-ap?direction=1&partner_key=" + ckey(customer) + "&status=SETTLED");
    EXPECT_EQ(all.json().size(), 2u);
    // The detail is compared as exact text, so the order of its members and the absence of spaces
    // are part of what is checked.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM audit_log WHERE entity = 'settlement' AND action = 'create' AND "
                     "detail = '{\"direction\":1,\"amount_cents\":12000,\"account_id\":" +
                     std::to_string(cash) + "}';"),
              1);
}

// The partner's outstanding total follows every step: a partial receipt, an
// advance, a second receipt, a payment to the supplier, a reversal.
TEST_F(FinanceApi, OutstandingEqualsWhatThePartnerOwesAfterEveryStep) {
    const int64_t invoice = entry_of(post("SAL_OUT", customer, 5 * U, 2000));  // 100.00
    const std::string key = ckey(customer);
    EXPECT_EQ(outstanding_via_api(key), 10000);

    // 1.00 received, 0.40 of it allocated: 0.60 stays as an advance.
    const json first = settle_ok(receipt(100, json::array({alloc(invoice, 40)})));
    EXPECT_EQ(entry_status(invoice), "PARTIAL");
    EXPECT_EQ(outstanding_via_api(key), 9960);

    // An advance touches no entry.
    settle_ok(receipt(5000));
    EXPECT_EQ(outstanding_via_api(key), 9960);

    // Pays exactly the rest: 10000 - 40 = 9960. The advance of 5000 is not drawn on.
    const json second = settle_ok(receipt(9960, json::array({alloc(invoice, 9960)})));
    EXPECT_EQ(entry_status(invoice), "SETTLED");
    EXPECT_EQ(outstanding_via_api(key), 0);
    // Settled entries stay listed (status empty hides only voided ones).
    EXPECT_EQ(admin().get("/api/ar-ap?partner_key=" + key).json().size(), 1u);

    // Payables live beside receivables: paying the supplier 600.00 of 1000.00.
    const std::string skey = "S:" + std::to_string(supplier);
    // Direction -1 lists payables. Their amounts are positive as well: 100 units at 10.00 make
    // 100000 cents.
    EXPECT_EQ(outstanding_via_api(skey, "-1"), 100000);
    // `receipt` always builds direction 1, so a payment is made by overwriting the member. The
    // cash account from the fixture serves both directions.
    json pay = receipt(60000, json::array({alloc(purchase_entry, 60000)}), skey);
    pay["direction"] = -1;
    pay["method"] = "BANK";
    const json payment = settle_ok(pay);
    EXPECT_EQ(payment.at("settle_no"), "FK20260302-0001");
    EXPECT_EQ(payment.at("partner_name"), "绿源果业");
    // AP is the word for the same filter as -1 above: 100000 - 60000 = 40000.
    EXPECT_EQ(outstanding_via_api(skey, "AP"), 40000);
    EXPECT_EQ(entry_status(purchase_entry), "PARTIAL");

    // Taking the first receipt back reopens 0.40 and leaves the later one.
    ASSERT_EQ(admin().post("/api/settlements/" + first.at("id").dump() + "/reverse").status, 200);
    // 10000 - 40 leaves 9960 settled, more than nothing and less than the whole, so the status
    // falls from SETTLED to PARTIAL and not to OPEN.
    EXPECT_EQ(entry_status(invoice), "PARTIAL");
    EXPECT_EQ(settled(invoice), 9960);
    EXPECT_EQ(outstanding_via_api(key), 40);
    ASSERT_EQ(admin().post("/api/settlements/" + second.at("id").dump() + "/reverse").status, 200);
    EXPECT_EQ(entry_status(invoice), "OPEN");
    EXPECT_EQ(outstanding_via_api(key), 10000);
    // Taking back the customer's receipts must not move the supplier's payable.
    EXPECT_EQ(outstanding_via_api(skey, "-1"), 40000);
    expect_allocations_match_entries();
}

// One refused request and the answer expected for it. The body is a function so that it is built
// only when its case runs; the name appears in failure messages.
struct Refusal {
    const char* name;
    std::function<json()> body;
    int status;
    const char* code;
    const char* message;
};

// Each refusal answers its code and message and leaves entries, settlements,
// allocations, fund accounts and the audit log exactly as they were.
TEST_F(FinanceApi, RefusedSettlementsChangeNothing) {
    const int64_t invoice = entry_of(post("SAL_OUT", customer, 10 * U, 1500));  // 150.00
    const int64_t refund = entry_of(post("SAL_RET", customer, 2 * U, 1500));    // -30.00
    const int64_t elsewhere = entry_of(post("SAL_OUT", other_customer, U, 1500));
    const int64_t voided = entry_of(post("SAL_OUT", customer, U, 700));
    // The status is set directly in the table, so the case tests the settlement's own check
    // without depending on how a document gets voided.
    db().write([&](sqlite3* c) {
        Stmt(c, "UPDATE ar_ap_entry SET status = 'VOIDED' WHERE id = ?;").bind(1, voided).run();
    });
    // Created active through the service and disabled afterwards, so status is the only thing
    // wrong with it.
    const int64_t disabled = add_account("YH", "停用银行", 0);
    db().write([&](sqlite3* c) {
        Stmt(c, "UPDATE fund_account SET status = 0 WHERE id = ?;").bind(1, disabled).run();
    });

    // Takes the body by value and returns the changed copy, so one case cannot affect the next.
    auto with = [](json body, const char* member, json value) {
        body[member] = std::move(value);
        return body;
    };
    // Most limits are missed by the smallest step: 15001 against 15000 outstanding, -3001 against
    // -3000, 101 allocated out of 100. Direction 4294967297 is 2^32 + 1, which would turn into a
    // valid 1 if it were cut to 32 bits before the check. Cases with two faults, such as "another
    // partner, then over", pin down which check answers first.
    const std::vector<Refusal> cases = {
        {"direction 2", [&] { return with(receipt(100), "direction", 2); }, 400, "INVALID_INPUT",
         "收付款方向无效"},
        {"direction beyond int", [&] { return with(receipt(100), "direction", 4294967297LL); }, 400,
         "INVALID_INPUT", "收付款方向无效"},
        {"amount 0", [&] { return receipt(0); }, 400, "INVALID_INPUT", "收付款金额必须大于 0"},
        {"method lower case", [&] { return with(receipt(100), "method", "cash"); }, 400,
         "INVALID_INPUT", "结算方式无效"},
        {"method missing", [&] { json b = receipt(100); b.erase("method"); return b; }, 400,
         "INVALID_INPUT", "结算方式无效"},
        {"allocations above amount",
         [&] { return receipt(100, json::array({alloc(invoice, 101)})); }, 400, "INVALID_INPUT",
         "分摊合计不能超过收付款金额"},
        {"bad date", [&] { return with(receipt(100), "settled_on", "2026-02-30"); }, 400,
         "INVALID_INPUT", "收付款日期格式应为 YYYY-MM-DD"},
        {"date without dashes", [&] { return with(receipt(100), "settled_on", "20260302"); }, 400,
         "INVALID_INPUT", "收付款日期格式应为 YYYY-MM-DD"},
        {"date with wildcard", [&] { return with(receipt(100), "settled_on", "2026-0%-__"); }, 400,
         "INVALID_INPUT", "收付款日期格式应为 YYYY-MM-DD"},
        {"no account", [&] { return with(receipt(100), "account_id", 0); }, 400, "INVALID_INPUT",
         "请选择资金账户"},
        {"unknown account", [&] { return with(receipt(100), "account_id", 987654321); }, 400,
         "INVALID_INPUT", "资金账户不存在或已停用"},
        {"disabled account", [&] { return with(receipt(100), "account_id", disabled); }, 400,
         "INVALID_INPUT", "资金账户不存在或已停用"},
        {"empty allocation", [&] { return receipt(100, json::array({alloc(invoice, 0)})); }, 400,
         "INVALID_INPUT", "核销分摊不能为空"},
        {"same entry twice",
         [&] { return receipt(100, json::array({alloc(invoice, 30), alloc(invoice, 30)})); }, 400,
         "INVALID_INPUT", "同一张单据不能重复分摊"},
        {"unknown entry", [&] { return receipt(100, json::array({alloc(12345, 10)})); }, 404,
         "NOT_FOUND", "往来记录不存在"},
        {"voided entry", [&] { return receipt(100, json::array({alloc(voided, 10)})); }, 400,
         "ENTRY_VOIDED", "往来记录已作废，不能核销"},
        {"receipt against a payable",
         [&] { return receipt(100, json::array({alloc(purchase_entry, 10)})); }, 400,
         "INVALID_INPUT", "只能核销同一方向的单据"},
        {"payment against a receivable",
         [&] { return with(receipt(100, json::array({alloc(invoice, 10)})), "direction", -1); }, 400,
         "INVALID_INPUT", "只能核销同一方向的单据"},
        {"positive against a red-letter entry",
         [&] { return receipt(100, json::array({alloc(refund, 10)})); }, 400, "SETTLE_DIRECTION",
         "核销金额方向与未核销余额不一致"},
        {"over the outstanding",
         [&] { return receipt(20000, json::array({alloc(invoice, 15001)})); }, 400, "SETTLE_OVER",
         "核销金额超过未核销余额"},
        {"beyond a red-letter entry",
         [&] { return receipt(100, json::array({alloc(refund, -3001)})); }, 400, "SETTLE_OVER",
         "核销金额超过未核销余额"},
        // The partner check comes only after every allocation passed its own.
        {"another partner, then over",
         [&] { return receipt(20000, json::array({alloc(elsewhere, 100), alloc(invoice, 15001)})); },
         400, "SETTLE_OVER", "核销金额超过未核销余额"},
        {"another partner",
         [&] { return receipt(20000, json::array({alloc(invoice, 100), alloc(elsewhere, 100)})); },
         400, "INVALID_INPUT", "只能核销同一往来单位、同一方向的单据"},
        {"key of another partner",
         [&] { return receipt(100, json::array({alloc(invoice, 100)}), ckey(other_customer)); },
         400, "INVALID_INPUT", "只能核销同一往来单位、同一方向的单据"},
        {"no partner", [&] { return with(receipt(100), "partner_key", ""); }, 400, "INVALID_INPUT",
         "请选择往来单位"},
        {"typed partner without name", [&] { return with(receipt(100), "partner_key", "T:路人"); },
         404, "NOT_FOUND", "往来单位不存在"},
        {"archive key that is no id", [&] { return with(receipt(100), "partner_key", "C:12a"); },
         404, "NOT_FOUND", "往来单位不存在"},
        {"archive id beyond 64 bits", [&] { return with(receipt(100), "partner_key", "S:99999999999999999999"); },
         404, "NOT_FOUND", "往来单位不存在"},
        {"unknown customer", [&] { return with(receipt(100), "partner_key", "C:999999"); }, 404,
         "NOT_FOUND", "往来单位不存在"},
    };
    // Taken after all preparation and never refreshed, so the first failing case is the one that
    // changed something; later ones may fail only as a consequence.
    const std::string before = finance_state();
    for (const Refusal& c : cases) {
        const HttpResult r = settle(c.body());
        EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
        const json j = json::parse(r.body, nullptr, false);
        EXPECT_EQ(j.value("code", ""), c.code) << c.name;
        EXPECT_EQ(j.value("message", ""), c.message) << c.name;
        EXPECT_EQ(finance_state(), before) << c.name;
    }

    // The sign-aware sum: 1.00 may carry 1.50 to the invoice and -0.60 to the return.
    const json ok = settle_ok(receipt(100, json::array({alloc(invoice, 150), alloc(refund, -60)})));
    // 150 - 60 = 90 fits into the 100 received, although the 150 alone would not. The limit
    // applies to the signed sum, and the remaining 10 stays as an advance.
    EXPECT_EQ(settled(invoice), 150);
    EXPECT_EQ(settled(refund), -60);
    // Settled in full, an entry has no direction left: SETTLE_DIRECTION, not SETTLE_OVER.
    settle_ok(receipt(14850, json::array({alloc(invoice, 14850)})));
    // 150 + 14850 = 15000 has closed the invoice, so even one cent finds nothing outstanding whose
    // sign it could match.
    const HttpResult again = settle(receipt(100, json::array({alloc(invoice, 1)})));
    EXPECT_EQ(again.status, 400);
    EXPECT_EQ(again.json().value("code", ""), "SETTLE_DIRECTION");
    expect_allocations_match_entries();
}

// Reversal brings every entry back by exactly what was allocated; the pair
// nets to zero; it cannot be repeated, nor reversed itself.
TEST_F(FinanceApi, ReversalRestoresEntriesAndIsRefusedTheSecondTime) {
    const int64_t invoice = entry_of(post("SAL_OUT", customer, 10 * U, 1500));
    const int64_t refund = entry_of(post("SAL_RET", customer, 2 * U, 1500));
    const json s = settle_ok(receipt(12000, json::array({alloc(invoice, 15000), alloc(refund, -3000)})));
    // The id is a JSON number, so dump() yields its bare digits, ready to be put into the path.
    const std::string id = s.at("id").dump();

    const HttpResult r = admin().post("/api/settlements/" + id + "/reverse");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_FALSE(r.has_header("X-Mirvel-Data-Scope"));
    const json rev = r.json();
    // A reversal is dated on the day it is made, not on the day of the original, so the expected
    // date and number come from the clock instead of kDay.
    const std::string today = now_text().substr(0, 10);
    std::string digits = today;
    // Settlement numbers hold the date without dashes: 2026-03-02 becomes 20260302.
    digits.erase(std::remove(digits.begin(), digits.end(), '-'), digits.end());
    EXPECT_EQ(rev.at("amount_cents"), -12000);
    EXPECT_EQ(rev.at("reverses_id"), s.at("id"));
    EXPECT_EQ(rev.at("note"), "撤销 SK20260302-0001");
    EXPECT_EQ(rev.at("settled_on"), today);
    // Numbered in today's sequence (the second of the day should today be the fixture's date).
    EXPECT_EQ(rev.at("settle_no"), "SK" + digits + (today == kDay ? "-0002" : "-0001"));
    EXPECT_EQ(rev.at("account_id"), cash);
    EXPECT_EQ(rev.at("method"), "CASH");
    EXPECT_EQ(rev.at("partner_key"), s.at("partner_key"));

    EXPECT_EQ(entry_status(invoice), "OPEN");
    EXPECT_EQ(entry_status(refund), "OPEN");
    EXPECT_EQ(settled(invoice), 0);
    EXPECT_EQ(settled(refund), 0);
    EXPECT_EQ(outstanding_via_api(ckey(customer)), 12000);
    // The original stays in place and the reversal is a row of its own: 12000 - 12000 = 0.
    EXPECT_EQ(scalar("SELECT SUM(amount_cents) FROM settlement;"), 0);
    // Two rows from the receipt and two opposite ones from the reversal. Allocations are added,
    // not deleted, which keeps the sum check below valid.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM settlement_allocation;"), 4);
    expect_allocations_match_entries();
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM audit_log WHERE entity = 'settlement' AND action = 'reverse' AND "
                     "detail = '{\"reverses\":\"SK20260302-0001\"}';"),
              1);

    // From here on every reversal is refused, so one snapshot covers all four attempts.
    const std::string before = finance_state();
    const HttpResult twice = admin().post("/api/settlements/" + id + "/reverse");
    EXPECT_EQ(twice.status, 400);
    EXPECT_EQ(twice.json().value("code", ""), "INVALID_STATUS");
    EXPECT_EQ(twice.json().value("message", ""), "该收付款记录已撤销");
    // The reversal is itself a row in the settlement table with an id of its own, so it can be
    // addressed here and needs its own refusal.
    const HttpResult of_reversal = admin().post("/api/settlements/" + rev.at("id").dump() + "/reverse");
    EXPECT_EQ(of_reversal.status, 400);
    EXPECT_EQ(of_reversal.json().value("message", ""), "撤销记录不能再次撤销");
    const HttpResult missing = admin().post("/api/settlements/424242/reverse");
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.json().value("message", ""), "收付款记录不存在");
    // An id that does not fit 64 bits is a bad request, while a well-formed id that matches
    // nothing is a 404.
    const HttpResult huge = admin().post("/api/settlements/99999999999999999999/reverse");
    EXPECT_EQ(huge.status, 400);
    EXPECT_EQ(finance_state(), before);

    // The freed entries can be settled again.
    settle_ok(receipt(15000, json::array({alloc(invoice, 15000)})));
    EXPECT_EQ(entry_status(invoice), "SETTLED");
}

// Numbers count per direction and date, found by value: past 9999 they go
// on to 10000 and 10001 instead of colliding.
TEST_F(FinanceApi, NumbersCountPerDateAndDirectionPastFourDigits) {
    // Without allocations there is no entry to take the partner from, so the key has to be given.
    json pay = receipt(100, json::array(), "S:" + std::to_string(supplier));
    pay["direction"] = -1;
    pay["settled_on"] = "2026-12-15";
    EXPECT_EQ(settle_ok(pay).at("settle_no"), "FK20261215-0001");
    json rec = receipt(100);
    rec["settled_on"] = "2026-12-15";
    EXPECT_EQ(settle_ok(rec).at("settle_no"), "SK20261215-0001");
    // The same body sent twice makes two settlements with consecutive numbers; the request holds
    // nothing that would mark it as a repeat.
    EXPECT_EQ(settle_ok(rec).at("settle_no"), "SK20261215-0002");
    rec["settled_on"] = "2026-12-16";
    EXPECT_EQ(settle_ok(rec).at("settle_no"), "SK20261216-0001");

    // The rows try to mislead the search for the highest number. 0500 is inserted after 9999, so
    // the latest row is not the highest. The third number begins with the same characters as this
    // date's numbers but has one more digit before the dash, so its 9999999 must not count.
    db().write([&](sqlite3* c) {
        exec_sql(c,
                 "INSERT INTO settlement (id, settle_no, direction, partner_key, partner_name, amount_cents, "
                 "settled_on, created_at) VALUES (1, 'SK20261215-9999', 1, 'T:x', 'x', 1, '2026-12-15', 'x'), "
                 "(2, 'SK20261215-0500', 1, 'T:x', 'x', 1, '2026-12-15', 'x'), "
                 "(3, 'SK202612150-9999999', 1, 'T:x', 'x', 1, '2026-12-15', 'x');");
    });
    rec["settled_on"] = "2026-12-15";
    EXPECT_EQ(settle_ok(rec).at("settle_no"), "SK20261215-10000");
    // This second step is what proves a comparison by value: as text "9999" sorts after "10000",
    // so a textual maximum would yield 10000 again.
    EXPECT_EQ(settle_ok(rec).at("settle_no"), "SK20261215-10001");
    // The payment sequence of that date still stands at one, untouched by the receipts' jump past
    // 9999.
    EXPECT_EQ(settle_ok(pay).at("settle_no"), "FK20261215-0002");
}

// Lists: the data-scope header, the direction words of each list, status and
// partner filters, newest first.
TEST_F(FinanceApi, ListsFilterAndCarryTheDataScopeHeader) {
    const int64_t invoice = entry_of(post("SAL_OUT", customer, U, 1000));
    entry_of(post("SAL_OUT", other_customer, U, 1000));
    const int64_t voided = entry_of(post("SAL_OUT", customer, U, 700));
    db().write([&](sqlite3* c) {
        Stmt(c, "UPDATE ar_ap_entry SET status = 'VOIDED' WHERE id = ?;").bind(1, voided).run();
    });

    const HttpResult all = admin().get("/api/ar-ap");
    ASSERT_EQ(all.status, 200);
    EXPECT_EQ(all.header("X-Mirvel-Data-Scope"), "ar_ap_since_v7");
    EXPECT_EQ(all.json().size(), 3u);  // two receivables, one payable; the voided one hidden
    // Same date: the higher id first.
    EXPECT_GT(all.json()[0].at("id").get<int64_t>(), all.json()[1].at("id").get<int64_t>());
    for (const json& e : all.json()) EXPECT_NE(e.at("status"), "VOIDED");

    const HttpResult mine = admin().get("/api/ar-ap?partner_key=" + ckey(customer));
    // The customer has two entries, but the voided one stays hidden unless the status filter asks
    // for it.
    ASSERT_EQ(mine.json().size(), 1u);
    EXPECT_EQ(mine.json()[0].at("id"), invoice);
    EXPECT_EQ(mine.json()[0].at("amount_cents"), 1000);
    EXPECT_EQ(mine.json()[0].at("outstanding_cents"), 1000);
    EXPECT_EQ(mine.json()[0].at("doc_type"), "SAL_OUT");
    EXPECT_EQ(mine.json()[0].at("partner_id"), customer);

    // The same body is reused with two dates, and the payment below falls between them on kDay. It
    // is created last, so order of creation and order by date differ.
    json rec = receipt(100);
    rec["settled_on"] = "2026-03-01";
    const json older = settle_ok(rec);
    rec["settled_on"] = "2026-03-05";
    const json newer = settle_ok(rec);
    json pay = receipt(100, json::array(), "S:" + std::to_string(supplier));
    pay["direction"] = -1;
    settle_ok(pay);

    const HttpResult settlements = admin().get("/api/settlements");
    ASSERT_EQ(settlements.status, 200);
    EXPECT_EQ(settlements.header("X-Mirvel-Data-Scope"), "ar_ap_since_v7");
    ASSERT_EQ(settlements.json().size(), 3u);
    // First by date, 2026-03-05, although the payment was created after it.
    EXPECT_EQ(settlements.json()[0].at("id"), newer.at("id"));
    // One filter vocabulary on both lists: AR/AP and 1/-1 alike; a value
    // that names nothing is refused naming it, never an empty list.
    struct Case {
        const char* path;
        size_t count;          // rows listed
        const char* refused;   // the value a 400 names; "" for a list
    };
    // An absent direction lists both sides, three entries as seen above, but one that is present
    // and empty, or 0 on the entry list, means receivables: two. OPEN counts three because the
    // receipts and the payment were advances and touched no entry. An unknown partner gives an
    // empty list, while an unknown status or direction word is refused, and case matters: "open"
    // and "ap" are not accepted.
    const std::vector<Case> filter_cases = {
        {"/api/ar-ap?direction=1", 2, ""},        {"/api/ar-ap?direction=AR", 2, ""},
        {"/api/ar-ap?direction=", 2, ""},         {"/api/ar-ap?direction=0", 2, ""},
        {"/api/ar-ap?direction=-1", 1, ""},       {"/api/ar-ap?direction=AP", 1, ""},
        {"/api/ar-ap?status=VOIDED", 1, ""},      {"/api/ar-ap?status=OPEN", 3, ""},
        {"/api/ar-ap?status=SETTLED", 0, ""},     {"/api/ar-ap?partner_key=T:nobody", 0, ""},
        {"/api/settlements?direction=1", 2, ""},  {"/api/settlements?direction=AR", 2, ""},
        {"/api/settlements?direction=-1", 1, ""}, {"/api/settlements?direction=AP", 1, ""},
        {"/api/settlements?direction=", 2, ""},   {"/api/settlements?partner_key=P:", 0, ""},
        {"/api/ar-ap?status=open", 0, "open"},    {"/api/ar-ap?status=settled", 0, "settled"},
        {"/api/ar-ap?status=ALL", 0, "ALL"},      {"/api/ar-ap?direction=2", 0, "2"},
        {"/api/ar-ap?direction=payable", 0, "payable"},
        {"/api/ar-ap?direction=ap", 0, "ap"},     {"/api/settlements?direction=x", 0, "x"},
        {"/api/settlements?direction=-2", 0, "-2"},
    };
    for (const Case& c : filter_cases) {
        const HttpResult r = admin().get(c.path);
        // An empty `refused` marks a case that must answer with a list; its count is checked and
        // the error checks below are skipped.
        if (!*c.refused) {
            EXPECT_EQ(r.status, 200) << c.path << " " << r.body;
            EXPECT_EQ(r.json().size(), c.count) << c.path;
            continue;
        }
        EXPECT_EQ(r.status, 400) << c.path << " " << r.body;
        EXPECT_EQ(r.json().value("code", ""), "BAD_REQUEST") << c.path;
        // The text around the value is matched too. With the separator before it and the opening
        // bracket after it, a message naming "-2" cannot pass for one naming "2".
        EXPECT_NE(r.json().value("message", "").find(std::string(" 无效: ") + c.refused + "（"), std::string::npos)
            << c.path << " " << r.body;
    }
    // Written under C:, found through the partner's P: key too.
    const HttpResult by_partner = admin().get("/api/settlements?partner_key=P:" + std::to_string(customer));
    // Two receipts, newest first, so the older one is at index 1. The payment belongs to the
    // supplier and is not listed.
    ASSERT_EQ(by_partner.json().size(), 2u);
    EXPECT_EQ(by_partner.json()[1].at("id"), older.at("id"));
    EXPECT_EQ(by_partner.json()[1].at("partner_key"), ckey(customer));
}

// Members of the wrong type, fractions, numbers beyond 64 bits and bodies
// that are no object: 400 "BAD_REQUEST", nothing written.
TEST_F(FinanceApi, MalformedBodiesAnswerBadRequest) {
    const int64_t invoice = entry_of(post("SAL_OUT", customer, U, 1000));
    const std::string before = finance_state();
    struct Case {
        const char* name;
        std::string body;
    };
    const std::string acc = std::to_string(cash);
    // Bodies are written as raw text because some of them are not valid JSON. This fragment has no
    // comma at either end: a case puts its own members and a comma before it and the closing brace
    // after it. The null method case spells out its members instead, since the fragment already
    // contains a method.
    const std::string base = R"("partner_key":"C:)" + std::to_string(customer) + R"(","method":"CASH","account_id":)" + acc;
    // 18446744073709551615 is 2^64 - 1: it fits an unsigned 64-bit integer but not a signed one,
    // so it must be refused and not wrap to -1. 1e30 reaches the parser as a floating-point number
    // beyond either range.
    const std::vector<Case> cases = {
        {"direction as text", R"({"direction":"1","amount_cents":100,)" + base + "}"},
        {"amount as text", R"({"amount_cents":"100",)" + base + "}"},
        {"amount with a fraction", R"({"amount_cents":100.5,)" + base + "}"},
        {"amount beyond 64 bits", R"({"amount_cents":18446744073709551615,)" + base + "}"},
        {"amount far beyond", R"({"amount_cents":1e30,)" + base + "}"},
        {"null method", R"({"amount_cents":100,"method":null,"partner_key":"T:x","account_id":)" + acc + "}"},
        {"allocations not an array", R"({"amount_cents":100,"allocations":{},)" + base + "}"},
        {"allocation not an object", R"({"amount_cents":100,"allocations":[5],)" + base + "}"},
        {"entry id as text",
         R"({"amount_cents":100,"allocations":[{"entry_id":")" + std::to_string(invoice) + R"(","amount_cents":1}],)" +
             base + "}"},
        {"body is an array", "[]"},
        {"body is a number", "7"},
        {"not JSON", "{"},
    };
    for (const Case& c : cases) {
        // `send` passes the text on as it is, whereas the `settle` helper takes a JSON value and
        // could not carry the broken body.
        const HttpResult r = admin().send("POST", "/api/settlements", c.body, "application/json");
        EXPECT_EQ(r.status, 400) << c.name << ": " << r.body;
        EXPECT_EQ(json::parse(r.body, nullptr, false).value("code", ""), "BAD_REQUEST") << c.name;
        EXPECT_EQ(finance_state(), before) << c.name;
    }

    // Absent members take their defaults: a receipt, no allocations (an
    // advance), today's date, the signed-in user as operator.
    const json made = settle_ok(json{{"partner_key", ckey(customer)}, {"amount_cents", 250.0}, {"account_id", cash},
                                     {"method", "WECHAT"}, {"allocations", nullptr}});
    EXPECT_EQ(made.at("direction"), 1);
    // 250.0 is a floating-point number in JSON but has no fraction, so it is read as 250, unlike
    // the 100.5 refused above. A null allocations member counts as absent, whereas a null method
    // is refused.
    EXPECT_EQ(made.at("amount_cents"), 250);
    EXPECT_EQ(made.at("settled_on"), now_text().substr(0, 10));
    EXPECT_EQ(made.at("partner_name"), "华东商贸");
    EXPECT_EQ(made.at("operator"), "admin");
    // The customer has an open invoice, yet a receipt without allocations is not matched to it by
    // itself.
    EXPECT_EQ(settled(invoice), 0);
}

// The operator given is kept, created_by is always the signed-in user; a
// viewer may read but not settle.
TEST_F(FinanceApi, OperatorAndPermissions) {
    json body = receipt(100);
    body["operator"] = "出纳小王";
    body["note"] = "  预收  ";
    const json made = settle_ok(body);
    EXPECT_EQ(made.at("operator"), "出纳小王");
    // The note is stored as typed, with its surrounding spaces.
    EXPECT_EQ(made.at("note"), "  预收  ");
    std::string created_by;
    db().read([&](sqlite3* c) {
        // Read from the table to see what was stored: the operator named in the request must not
        // end up in created_by.
        Stmt s(c, "SELECT created_by FROM settlement WHERE id = ?;");
        s.bind(1, made.at("id").get<int64_t>());
        if (s.step()) created_by = s.text(0);
    });
    EXPECT_EQ(created_by, "admin");

    add_user(server(), "viewer1", "viewer", "Viewer-pass-1");
    // A client with its own session, so the viewer's requests do not run under the administrator's
    // rights.
    ApiClient viewer = signed_in_client(server(), "viewer1", "Viewer-pass-1");
    EXPECT_EQ(viewer.get("/api/ar-ap").status, 200);
    EXPECT_EQ(viewer.get("/api/settlements").status, 200);
    // Taken after the administrator's receipt, so it covers just the two denied requests.
    const std::string before = finance_state();
    const HttpResult denied = viewer.post("/api/settlements", receipt(100));
    EXPECT_EQ(denied.status, 403);
    EXPECT_EQ(denied.json().value("message", ""), "没有权限执行该操作: finance.write");
    EXPECT_EQ(viewer.post("/api/settlements/" + made.at("id").dump() + "/reverse").status, 403);
    EXPECT_EQ(finance_state(), before);
}

// After a merge, the surviving partner's key lists the entries written under
// both keys, and one receipt may settle them together.
TEST_F(FinanceApi, MergedPartnersSettleTogether) {
    const int64_t mine = entry_of(post("SAL_OUT", customer, U, 1000));
    const int64_t theirs = entry_of(post("SAL_OUT", other_customer, U, 2500));
    // The merge is made by writing merged_into directly. Customer ids can stand in for partner ids
    // here because a customer's partner row has the same id, as the P: keys checked in the first
    // test show.
    db().write([&](sqlite3* c) {
        Stmt(c, "UPDATE partner SET merged_into = ? WHERE id = ?;").bind(1, customer).bind(2, other_customer).run();
    });
    const HttpResult listed = admin().get("/api/ar-ap?partner_key=" + ckey(customer));
    ASSERT_EQ(listed.json().size(), 2u);
    EXPECT_EQ(outstanding_via_api(ckey(customer)), 3500);
    EXPECT_EQ(outstanding_via_api(ckey(other_customer)), 3500);  // folds to the survivor as well

    // The first allocated entry was written under the merged partner's key, yet the survivor's key
    // in the body is accepted for both: 2500 + 1000 = 3500.
    const json s = settle_ok(receipt(3500, json::array({alloc(theirs, 2500), alloc(mine, 1000)})));
    // The settlement keeps the key it was sent with. Without one it would have been taken from the
    // first entry.
    EXPECT_EQ(s.at("partner_key"), ckey(customer));
    EXPECT_EQ(entry_status(mine), "SETTLED");
    EXPECT_EQ(entry_status(theirs), "SETTLED");
    // Both settlement keys find it through the family's aliases.
    EXPECT_EQ(admin().get("/api/settlements?partner_key=" + ckey(other_customer)).json().size(), 1u);
}

// Reversals racing for one settlement: exactly one wins.
TEST_F(FinanceApi, ConcurrentReversalsOfOneSettlementYieldOne) {
    const int64_t invoice = entry_of(post("SAL_OUT", customer, U, 1000));
    const json s = settle_ok(receipt(1000, json::array({alloc(invoice, 1000)})));
    const std::string path = "/api/settlements/" + s.at("id").dump() + "/reverse";
    // Sized before the threads start, so each thread writes an element of its own and no lock is
    // needed.
    std::vector<int> statuses(4, 0);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < statuses.size(); ++i) {
        // The index is captured by value because the loop goes on changing it while the threads
        // run; everything else is shared by reference and outlives them through the joins below.
        threads.emplace_back([&, i] {
            ApiClient client = admin();  // same session, own connection
            statuses[i] = client.post(path).status;
        });
    }
    // All threads must have finished before the statuses are read.
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 200), 1);
    // The losers must get the ordinary refusal of a second reversal. With one 200 and three 400s
    // all four are accounted for, so a server error from a busy database would fail the test.
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 400), 3);
    // 1000 - 1000 = 0; a reversal applied twice would leave -1000 here.
    EXPECT_EQ(settled(invoice), 0);
    EXPECT_EQ(entry_status(invoice), "OPEN");
    expect_allocations_match_entries();
}

} // namespace
