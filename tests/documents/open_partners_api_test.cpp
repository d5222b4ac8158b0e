// Who a receipt can be for: every partner with open receivables, a walk-in
// sale's and a typed name's included, named as the shop knows them; such a
// receivable settles like any other, and downloads name a partner by name
// and code, never by its key.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/admin_api_test.h"

using namespace mirvel::test;
using nlohmann::json;

namespace {

// Drives the HTTP interface as the admin: post books documents, open_partners reads back who owes,
// and find_key picks a row by its ledger key. The SQL helpers are used to look behind the
// responses.
class OpenPartnersApi : public AdminApiTest {
protected:
    void SetUp() override {
        AdminApiTest::SetUp();
        customer = add_customer("KH001", "华东商贸");
        const int64_t supplier = add_supplier("GYS001", "绿源果业");
        item = add_item("A001", "苹果");
        // Puts 100 units in stock for the sales. It also books a payable to the supplier, which
        // the list of open receivables must leave out.
        post("PUR_IN", supplier, "", "100", 500);
    }

    // A one-line approved document; partner 0 with a typed name or none.
    int64_t post(const std::string& kind, int64_t partner, const std::string& typed, const std::string& qty,
                 int64_t price_cents) {
        // The request id is numbered per call because a repeated id counts as a resend and would
        // return the earlier document instead of booking a new one.
        const json body = {{"doc_type", kind},
                           {"warehouse_id", 1},
                           {"doc_date", "2026-03-02"},
                           {"partner_id", partner},
                           {"partner", typed},
                           {"request_id", "open-" + std::to_string(++requests_)},
                           {"lines", json::array({{{"item_id", item}, {"qty", qty}, {"price_cents", price_cents}}})}};
        const HttpResult r = admin().post("/api/documents", body);
        EXPECT_EQ(r.status, 200) << r.body;
        // The status check above does not stop the test, so a failed call returns 0 here instead
        // of reading an id the response may not have.
        return r.status == 200 ? r.json().at("id").get<int64_t>() : 0;
    }

    json open_partners() {
        const HttpResult r = admin().get("/api/ar-ap/partners?direction=1");
        EXPECT_EQ(r.status, 200) << r.body;
        return r.json();
    }

    // The result points into rows, so the caller must keep that array alive while using it; a
    // temporary passed in would leave the pointer dangling. Null means the key is absent.
    const json* find_key(const json& rows, const std::string& key) {
        for (const json& row : rows) {
            if (row.at("partner_key") == key) return &row;
        }
        return nullptr;
    }

    int64_t customer = 0, item = 0;

private:
    int requests_ = 0;
};

// A sale without a customer record is booked under T: and the typed text. With nothing typed, a
// placeholder takes the text's place, and the shop sees yet another wording, so key and name have
// to be checked separately.
struct NamedCase {
    std::string typed;        // the partner text of a sale without customer
    std::string key;          // the ledger key it is booked under
    std::string name;         // the name the shop sees
};

TEST_F(OpenPartnersApi, EveryOpenReceivableIsOfferedByItsName) {
    const std::vector<NamedCase> cases = {
        {"", "T:（未指定）", "未指定客户"},
        {"路边摊老王", "T:路边摊老王", "路边摊老王"},
    };
    // Partner 0 means no customer record; both sales come to 2 * 1000 = 2000 cents.
    for (const NamedCase& c : cases) post("SAL_OUT", 0, c.typed, "2", 1000);
    post("SAL_OUT", customer, "华东商贸", "1", 3000);

    const json rows = open_partners();
    // The count also proves that the supplier's payable from SetUp is not listed, which looking up
    // single keys would not show.
    ASSERT_EQ(rows.size(), cases.size() + 1) << rows.dump();
    for (const NamedCase& c : cases) {
        const json* row = find_key(rows, c.key);
        ASSERT_NE(row, nullptr) << c.key << " in " << rows.dump();
        EXPECT_EQ(row->at("name"), c.name) << c.key;
        EXPECT_EQ(row->at("code"), "") << c.key;
        // Without a customer record there is no code and no archive key; both are present but
        // empty, not left out.
        EXPECT_EQ(row->at("archive_key"), "") << c.key;
        EXPECT_EQ(row->at("open_cents"), 2000) << c.key;
    }
    const json* archived = find_key(rows, "P:" + std::to_string(customer));
    ASSERT_NE(archived, nullptr) << rows.dump();
    EXPECT_EQ(archived->at("name"), "华东商贸");
    EXPECT_EQ(archived->at("code"), "KH001");
    // One customer has two keys: entries are booked under P: and the id, while the archive key is
    // C: and the same id. The statement report is asked for with the C: form.
    EXPECT_EQ(archived->at("archive_key"), "C:" + std::to_string(customer));
    EXPECT_EQ(archived->at("open_cents"), 3000);

    // The dashboard's top debtors use the same names.
    const HttpResult dash = admin().get("/api/reports/dashboard");
    ASSERT_EQ(dash.status, 200) << dash.body;
    const json dashboard = dash.json();
    std::vector<std::string> names;
    // Keeps the order of the response, since that is checked too. The two debtors of 2000 tie, and
    // sorting them by name instead of key would swap them, because the placeholder key starts with
    // a full-width bracket that sorts after the other key's first character.
    for (const json& d : dashboard.at("top_debtors")) names.push_back(d.at("name").get<std::string>());
    // Largest first, equal amounts in key order.
    EXPECT_EQ(names, (std::vector<std::string>{"华东商贸", "路边摊老王", "未指定客户"})) << dash.body;
}

TEST_F(OpenPartnersApi, AWalkInReceivableSettlesUnderItsName) {
    post("SAL_OUT", 0, "", "2", 1000);
    const int64_t entry = scalar("SELECT id FROM ar_ap_entry WHERE partner_key = 'T:（未指定）';");
    // Stops here if the sale left no entry, since the receipt below needs a real entry id.
    ASSERT_GT(entry, 0);
    // The payer is given by ledger key alone, as there is no partner id to send. The allocation
    // covers the full 2000, so the entry closes.
    const json receipt = {{"direction", 1},
                          {"partner_key", "T:（未指定）"},
                          {"amount_cents", 2000},
                          {"account_id", 1},
                          {"method", "CASH"},
                          {"settled_on", "2026-03-03"},
                          {"allocations", json::array({{{"entry_id", entry}, {"amount_cents", 2000}}})}};
    const HttpResult r = admin().post("/api/settlements", receipt);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json().at("partner_name"), "未指定客户");
    EXPECT_EQ(text("SELECT status FROM ar_ap_entry WHERE id = ?;", entry), "SETTLED");
    // The walk-in sale was the sole receivable, so once settled the list is an empty array, though
    // the supplier's payable is still open.
    EXPECT_EQ(open_partners(), json::array());
}

TEST_F(OpenPartnersApi, DownloadsAndPrintsNameAPartnerByNameAndCode) {
    post("SAL_OUT", customer, "华东商贸", "1", 3000);
    const std::string key = "C:" + std::to_string(customer);
    const HttpResult csv = admin().get("/api/reports/statement?partner_key=" + key + "&format=csv");
    ASSERT_EQ(csv.status, 200) << csv.body;
    EXPECT_NE(csv.body.find("往来单位 华东商贸（KH001）；"), std::string::npos) << csv.body;
    // The request carried the key, so this catches it being echoed anywhere in the file, not just
    // in the heading.
    EXPECT_EQ(csv.body.find(key), std::string::npos) << csv.body;

    const HttpResult print =
        admin().get("/api/print/render?target_type=REPORT&target_key=statement&partner_key=" + key);
    ASSERT_EQ(print.status, 200) << print.body;
    // rfind with position 0 can match only at the start, so the subtitle has to begin with the
    // partner's name and code.
    EXPECT_EQ(print.json().at("subtitle").get<std::string>().rfind("往来单位 华东商贸（KH001）；", 0), 0u) << print.body;

    post("SAL_OUT", 0, "", "2", 1000);
    // The escaped bytes are the UTF-8 form of the bracketed placeholder in the walk-in key.
    const HttpResult walk_in = admin().get("/api/reports/statement?partner_key=T:%EF%BC%88%E6%9C%AA%E6%8C%87%E5%AE%9A"
                                           "%EF%BC%89&format=csv");
    ASSERT_EQ(walk_in.status, 200) << walk_in.body;
    // The semicolon follows the name directly: without a code there must be no empty pair of
    // brackets.
    EXPECT_NE(walk_in.body.find("往来单位 未指定客户；"), std::string::npos) << walk_in.body;
    const HttpResult aging = admin().get("/api/reports/ar-ap-aging?direction=AR&format=csv");
    ASSERT_EQ(aging.status, 200) << aging.body;
    EXPECT_NE(aging.body.find("未指定客户"), std::string::npos) << aging.body;
    // Searches for the bare prefix, so the key of a typed name would be caught as well as the
    // walk-in one.
    EXPECT_EQ(aging.body.find("T:"), std::string::npos) << aging.body;
}

} // namespace
