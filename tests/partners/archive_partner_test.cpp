// A partner row follows the customer or supplier it stands for: renamed with
// it, retired with it unless another live record still reaches it, and the
// start-up repair does the same, once, for rows that outlived their records.
#include <gtest/gtest.h>

#include "masterdata/partner_archive.h"
#include "partner_fixture.h"

namespace mirvel::test {
namespace {

std::string str(int64_t v) { return std::to_string(v); }

class ArchivePartnerTest : public PartnerApi {
protected:
    void SetUp() override {
        PartnerApi::SetUp();
        a = customer("KH-A", "甲");
        b = customer("KH-B", "乙");
        s = supplier("GYS-S", "丙");
        sp = supplier_partner(s);
        ASSERT_GT(sp, 0);
    }
    HttpResult remove(const char* family, int64_t id) {
        return admin().send("DELETE", std::string("/api/") + family + "/" + str(id), "", "application/json");
    }
    // is_customer, is_supplier and is_deleted of a partner row, as "110".
    std::string flags(int64_t partner) {
        return text("SELECT is_customer || is_supplier || is_deleted FROM partner WHERE id = ?;", partner);
    }
    std::vector<std::string> repair() {
        std::vector<std::string> changes;
        db().write([&](sqlite3* conn) { changes = repair_partners_of_deleted_archives(conn); });
        return changes;
    }
    int64_t a = 0, b = 0, s = 0, sp = 0;
};

// Nobody else reaches the row: it goes with its record, and a merge into
// it is refused as into any missing partner.
TEST_F(ArchivePartnerTest, DeletedRecordTakesItsPartnerAlong) {
    ASSERT_EQ(remove("customers", a).status, 200);
    ASSERT_EQ(remove("suppliers", s).status, 200);
    EXPECT_EQ(flags(a), "101");
    EXPECT_EQ(flags(sp), "011");
    EXPECT_EQ(flags(b), "100");
    expect_envelope(merge(a, json::array({b})), 404, "NOT_FOUND", "保留档案不存在");
    for (const json& p : admin().get("/api/partners").json()) EXPECT_NE(p.at("id"), a) << p.dump();
}

// A supplier merged into the customer's partner still reaches it: the row
// stays live with the supplier role alone and remains a merge target. The
// rows a deleted record reached through merges follow the same rule.
TEST_F(ArchivePartnerTest, RowReachedThroughAMergeStaysWithoutTheRole) {
    merged(a, json::array({sp}));
    EXPECT_EQ(flags(a), "110");
    ASSERT_EQ(remove("customers", a).status, 200);
    EXPECT_EQ(flags(a), "010");
    ASSERT_EQ(merge(a, json::array({b})).status, 200);
    EXPECT_EQ(flags(a), "110");  // b brought the customer role
    ASSERT_EQ(remove("suppliers", s).status, 200);
    EXPECT_EQ(flags(sp), "011");
    EXPECT_EQ(flags(a), "100");  // only b reaches it now
    ASSERT_EQ(remove("customers", b).status, 200);
    EXPECT_EQ(flags(b), "101");
    EXPECT_EQ(flags(a), "101");
}

// A source whose record was deleted after the merge is gone: the undo says
// so instead of bringing back a partner nobody uses.
TEST_F(ArchivePartnerTest, DeletedSourceBlocksTheUndo) {
    const int64_t log = merged(a, json::array({b}));
    ASSERT_EQ(remove("customers", b).status, 200);
    EXPECT_EQ(flags(b), "101");
    const std::string reason = "被合并档案 #" + str(b) + " 已不存在，无法完整还原";
    expect_envelope(undo(log), 400, "MERGE_UNDO_BLOCKED", reason);
    EXPECT_EQ(log_row(log).at("undo_reason"), reason);
}

TEST_F(ArchivePartnerTest, RenamingRenamesThePartnerRow) {
    ASSERT_EQ(admin().put("/api/customers/" + str(a), json{{"code", "KH-A"}, {"name", "甲公司"}}).status, 200);
    ASSERT_EQ(admin().put("/api/suppliers/" + str(s), json{{"code", "GYS-S"}, {"name", "丙商行"}}).status, 200);
    EXPECT_EQ(text("SELECT name FROM partner WHERE id = ?;", a), "甲公司");
    EXPECT_EQ(text("SELECT name FROM partner WHERE id = ?;", sp), "丙商行");
    // A merged source keeps its own name; the survivor's is not touched.
    merged(a, json::array({b}));
    ASSERT_EQ(admin().put("/api/customers/" + str(b), json{{"code", "KH-B"}, {"name", "乙号"}}).status, 200);
    EXPECT_EQ(text("SELECT name FROM partner WHERE id = ?;", b), "乙号");
    EXPECT_EQ(text("SELECT name FROM partner WHERE id = ?;", a), "甲公司");
}

// Rows left live by deletions made before: the repair gives them what a
// deletion now does, says what it changed, and a second run changes nothing.
TEST_F(ArchivePartnerTest, StartUpRepairAppliesTheSameRulesOnce) {
    const int64_t c = customer("KH-C", "丁");
    merged(c, json::array({sp}));
    for (int64_t id : {a, c}) exec("UPDATE customer SET is_deleted = 1 WHERE id = " + str(id) + ";");
    EXPECT_EQ(repair(), (std::vector<std::string>{"已删除客户 #" + str(a) + "：往来单位 #" + str(a) + " 标记为删除",
                                                  "已删除客户 #" + str(c) + "：往来单位 #" + str(c) + " 去掉客户身份"}));
    EXPECT_EQ(flags(a), "101");
    EXPECT_EQ(flags(c), "010");
    EXPECT_EQ(flags(b), "100");
    const std::string state = partner_state();
    EXPECT_EQ(repair(), std::vector<std::string>{});
    EXPECT_EQ(partner_state(), state);

    // The supplier was all that kept the survivor: both rows go.
    exec("UPDATE supplier SET is_deleted = 1 WHERE id = " + str(s) + ";");
    EXPECT_EQ(repair(), (std::vector<std::string>{"已删除供应商 #" + str(s) + "：往来单位 #" + str(sp) + " 标记为删除",
                                                  "已删除供应商 #" + str(s) + "：往来单位 #" + str(c) + " 标记为删除"}));
    EXPECT_EQ(flags(sp), "011");
    EXPECT_EQ(flags(c), "011");
    EXPECT_EQ(repair(), std::vector<std::string>{});
}

} // namespace
} // namespace mirvel::test
