// The duplicate preview on a shop with business: documents book P: keys,
// which count under the archive row of their partner (never as rows of
// their own beside it), merged partners count under the survivor, and an
// undone merge gives the source its own keys back.
#include <gtest/gtest.h>

#include "partner_fixture.h"

namespace mirvel::test {
namespace {

std::string str(int64_t v) { return std::to_string(v); }

class PreviewLedgerTest : public PartnerApi {
protected:
    // The figures of one preview row, as "side code key ar/ap docs ar/ap".
    static std::string row_text(const json& r) {
        return r.at("side").get<std::string>() + " " + r.at("code").get<std::string>() + " " +
               r.at("partner_key").get<std::string>() + " " + str(r.at("ar_open_cents").get<int64_t>()) + "/" +
               str(r.at("ap_open_cents").get<int64_t>()) + " " + str(r.at("ar_docs").get<int64_t>()) + "/" +
               str(r.at("ap_docs").get<int64_t>());
    }
    json preview() {
        const HttpResult r = admin().get("/api/partners/merge-preview");
        EXPECT_EQ(r.status, 200) << r.body;
        return r.json();
    }
    std::vector<std::string> group_rows(const json& report) {
        std::vector<std::string> rows;
        for (const json& g : report.at("candidates")) {
            for (const json& r : g.at("rows")) rows.push_back(g.at("match").get<std::string>() + " " + row_text(r));
        }
        return rows;
    }
};

TEST_F(PreviewLedgerTest, ArchiveRowsCountTheKeysTheLedgerCarries) {
    const int64_t a = customer("KH-A", "华东商贸");
    const int64_t b = customer("KH-B", "华东分号");
    const int64_t e = customer("KH-E", "华东商贸总部");
    const int64_t s = supplier("GYS-S", "华东商贸");
    const int64_t sp = supplier_partner(s);
    exec("UPDATE customer SET tax_no = '91310000T1' WHERE id IN (" + str(a) + ", " + str(e) + ");");
    exec("UPDATE supplier SET tax_no = '91310000T1' WHERE id = " + str(s) + ";");
    const int64_t apple = add_item("A001", "苹果");
    post_doc("PUR_IN", s, apple, "10", 500);   // payable 50.00 under P:<sp>
    post_doc("SAL_OUT", a, apple, "3", 1000);  // receivable 30.00 under P:<a>
    post_doc("SAL_OUT", b, apple, "2", 1000);  // receivable 20.00 under P:<b>
    const json typed{{"doc_type", "SAL_OUT"}, {"warehouse_id", 1}, {"doc_date", "2026-03-02"}, {"partner", "华东分号"},
                     {"request_id", "typed-1"}, {"lines", json::array({{{"item_id", apple}, {"qty", "1"}, {"price_cents", 300}}})}};
    ASSERT_EQ(admin().post("/api/documents", typed).status, 200);

    // Before any merge: each archive row shows its own partner's business;
    // no P: key stands beside the row of its own partner.
    json report = preview();
    EXPECT_EQ(report.at("ledger_key_total"), 4);
    EXPECT_EQ(group_rows(report),
              (std::vector<std::string>{"税号相同 客户 KH-A C:" + str(a) + " 3000/0 1/0",
                                        "税号相同 客户 KH-E C:" + str(e) + " 0/0 0/0",
                                        "税号相同 供应商 GYS-S S:" + str(s) + " 0/5000 0/1",
                                        // The typed name joins the one customer of that name.
                                        "仅名称相同 客户 KH-B C:" + str(b) + " 2000/0 1/0",
                                        "仅名称相同 无档案流水  T:华东分号 300/0 1/0"}));

    // Two merges: the branch and the supplier count under the survivor and
    // are no candidates themselves.
    merged(a, json::array({b}));
    const int64_t second = merged(a, json::array({sp}));
    report = preview();
    EXPECT_EQ(report.at("customer_total"), 2);
    EXPECT_EQ(report.at("supplier_total"), 0);
    EXPECT_EQ(report.at("ledger_key_total"), 4);
    EXPECT_EQ(report.at("group_records"), 2);
    EXPECT_EQ(group_rows(report), (std::vector<std::string>{"税号相同 客户 KH-A C:" + str(a) + " 5000/5000 2/1",
                                                            "税号相同 客户 KH-E C:" + str(e) + " 0/0 0/0"}));

    // The undo gives the supplier its own row and keys back.
    ASSERT_EQ(undo(second).status, 200);
    report = preview();
    EXPECT_EQ(report.at("supplier_total"), 1);
    EXPECT_EQ(group_rows(report), (std::vector<std::string>{"税号相同 客户 KH-A C:" + str(a) + " 5000/0 2/0",
                                                            "税号相同 客户 KH-E C:" + str(e) + " 0/0 0/0",
                                                            "税号相同 供应商 GYS-S S:" + str(s) + " 0/5000 0/1"}));
    EXPECT_EQ(report.at("high"), 1);
    EXPECT_EQ(report.at("name_only"), 0);
    // Names under which the ledger books several keys are still told.
    EXPECT_EQ(report.at("multi_key_units"), 2);
}

} // namespace
} // namespace mirvel::test
