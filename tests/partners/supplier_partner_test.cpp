// Every live supplier has its partner row: made with the supplier, and made
// at start-up for suppliers from before.
#include <gtest/gtest.h>

#include "masterdata/supplier_service.h"
#include "partner_fixture.h"

namespace mirvel::test {
namespace {

// Checks the two ways a supplier gets its partner row: through POST /api/suppliers, and through
// backfill_supplier_partners run straight on the database. The tests make suppliers by either the
// API or plain SQL, then read the partner table back with counts, joined columns and
// supplier_partner lookups.
class SupplierPartnerTest : public PartnerApi {
protected:
    int64_t backfill() {
        int64_t made = 0;
        db().write([&](sqlite3* conn) { made = backfill_supplier_partners(conn); });
        return made;
    }
    int64_t partner_count() { return scalar("SELECT COUNT(*) FROM partner;"); }
};

TEST_F(SupplierPartnerTest, CreatedWithTheSupplierAndMergeableAtOnce) {
    const HttpResult r = admin().post("/api/suppliers", json{{"code", "GYS1"}, {"name", "绿源"}, {"phone", "123"}});
    ASSERT_EQ(r.status, 200) << r.body;
    const int64_t id = r.json().at("id").get<int64_t>();
    const int64_t partner = supplier_partner(id);
    ASSERT_GT(partner, 0);
    // The fourth part, 01, is two flags side by side: is_customer 0, then is_supplier 1.
    EXPECT_EQ(text("SELECT code || '|' || name || '|' || phone || '|' || is_customer || is_supplier || '|' || origin "
                   "FROM partner WHERE id = ?;", partner),
              "GYS1|绿源|123|01|AUTO_ARCHIVE");
    const json list = admin().get("/api/partners?role=supplier").json();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].at("supplier_ids"), json::array({id}));

    const int64_t target = customer("KH1", "绿源");
    ASSERT_EQ(merge(target, json::array({partner})).status, 200);
    EXPECT_EQ(text("SELECT is_customer || is_supplier FROM partner WHERE id = ?;", target), "11");
}

TEST_F(SupplierPartnerTest, RefusedSupplierLeavesNoPartner) {
    ASSERT_EQ(admin().post("/api/suppliers", json{{"code", "GYS1"}, {"name", "绿源"}}).status, 200);
    // Counted after the first supplier succeeded, so both refusals, the taken code (409) and the
    // absent name (400), are measured against the same number.
    const int64_t before = partner_count();
    EXPECT_EQ(admin().post("/api/suppliers", json{{"code", "GYS1"}, {"name", "又一个"}}).status, 409);
    EXPECT_EQ(admin().post("/api/suppliers", json{{"code", "GYS2"}}).status, 400);
    EXPECT_EQ(partner_count(), before);
}

TEST_F(SupplierPartnerTest, StartUpBackfillIsIdempotent) {
    // Plain SQL goes round the API, so these two suppliers start without a partner row, as older
    // ones would.
    exec("INSERT INTO supplier (id, code, name, created_at, updated_at) VALUES (5, 'OLD1', '旧供应商', 'now', 'now');");
    exec("INSERT INTO supplier (id, code, name, is_deleted, created_at, updated_at) VALUES (6, 'OLD2', '已删', 1, "
         "'now', 'now');");
    const int64_t made_with_api = supplier("GYS1", "新供应商");
    const int64_t before = partner_count();
    // Of the three suppliers only id 5 is due: id 6 is deleted, and GYS1 got its partner through
    // the API.
    EXPECT_EQ(backfill(), 1);
    EXPECT_EQ(partner_count(), before + 1);
    EXPECT_GT(supplier_partner(5), 0);
    EXPECT_EQ(supplier_partner(6), 0);
    EXPECT_GT(supplier_partner(made_with_api), 0);
    // Compared as a whole, since a second run could return 0 and still have altered existing rows.
    const std::string state = partner_state();
    EXPECT_EQ(backfill(), 0);
    EXPECT_EQ(partner_state(), state);
}

} // namespace
} // namespace mirvel::test
