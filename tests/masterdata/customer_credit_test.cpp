// The customer service: credit limit kept on the partner row with a mirror in
// the customer row, and the start-up repair of that mirror.
#include <gtest/gtest.h>

#include "db_fixture.h"
#include "masterdata/customer_service.h"
#include "masterdata/partner_records.h"

namespace mirvel::test {
namespace {

// Exercises CustomerService and the functions that keep a customer's credit limit in two places:
// the partner row, which is read first, and a mirror column in the customer row. Most tests create
// customers through the service, then use plain SQL to merge partners, flag rows or set the two
// columns apart, and check where the next read or write goes. The helpers read the raw columns
// separately from the limit the service lists, because the two can rightly differ once partners
// are merged.
class CustomerCreditTest : public MigratedDb {
protected:
    // The service also makes a partner row with the same id, which is why the tests look up both
    // rows by the one id.
    gen::CustomerRow make(const std::string& code, int64_t limit) {
        gen::CustomerRow row;
        row.code = code;
        row.name = "客户" + code;
        row.credit_limit_cents = limit;
        return CustomerService(db()).create(row);
    }
    int64_t partner_limit(int64_t id) {
        return scalar("SELECT credit_limit_cents FROM partner WHERE id = " + std::to_string(id) + ";");
    }
    int64_t customer_limit(int64_t id) {
        return scalar("SELECT credit_limit_cents FROM customer WHERE id = " + std::to_string(id) + ";");
    }
    // A customer row written past the service: no partner row.
    int64_t bare_customer(int64_t id, int64_t limit, int deleted = 0) {
        exec("INSERT INTO customer (id, code, name, credit_limit_cents, is_deleted, created_at, updated_at) VALUES (" +
             std::to_string(id) + ", 'B" + std::to_string(id) + "', '裸', " + std::to_string(limit) + ", " +
             std::to_string(deleted) + ", 'now', 'now');");
        return id;
    }
    // A missing customer is recorded as a failure without ending the test; the -1 returned then
    // fails the caller's comparison as well.
    int64_t list_limit(int64_t id) {
        for (const auto& row : CustomerService(db()).list()) {
            if (row.id == id) return row.credit_limit_cents;
        }
        ADD_FAILURE() << "customer " << id << " not listed";
        return -1;
    }
};

TEST_F(CustomerCreditTest, CreateWritesBothPlacesAndMakesThePartner) {
    const gen::CustomerRow c = make("K1", 50000);
    EXPECT_EQ(partner_limit(c.id), 50000);
    EXPECT_EQ(customer_limit(c.id), 50000);
    EXPECT_EQ(text("SELECT origin FROM partner WHERE id = " + std::to_string(c.id) + ";"), "AUTO_ARCHIVE");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM audit_log WHERE entity = 'customer' AND action = 'create';"), 1);
}

TEST_F(CustomerCreditTest, MergedCustomersReadAndWriteTheSurvivor) {
    const gen::CustomerRow a = make("KA", 100);
    const gen::CustomerRow b = make("KB", 200);
    // Customer a now resolves to b's partner: its own 100 is hidden and both read 200.
    exec("UPDATE partner SET merged_into = " + std::to_string(b.id) + " WHERE id = " + std::to_string(a.id) + ";");
    EXPECT_EQ(list_limit(a.id), 200);
    EXPECT_EQ(CustomerService(db()).credit_limit_cents(a.id), 200);
    gen::CustomerRow changed = a;
    changed.credit_limit_cents = 777;
    CustomerService(db()).update(a.id, changed);
    EXPECT_EQ(partner_limit(b.id), 777);
    EXPECT_EQ(partner_limit(a.id), 100);  // the merged partner keeps its old value
    // The mirror goes to the customer that was updated, while the partner value goes to the
    // survivor.
    EXPECT_EQ(customer_limit(a.id), 777);
    EXPECT_EQ(list_limit(a.id), 777);
    EXPECT_EQ(list_limit(b.id), 777);
}

TEST_F(CustomerCreditTest, CustomerWithoutPartnerShowsItsOwnColumnUntilTheFirstWrite) {
    bare_customer(9001, 300);
    EXPECT_EQ(list_limit(9001), 300);
    EXPECT_EQ(CustomerService(db()).credit_limit_cents(9001), 300);
    // Listing and looking up the limit must not create the missing partner; only a write does.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM partner WHERE id = 9001;"), 0);
    db().write([&](sqlite3* c) { set_customer_credit_limit(c, 9001, 400); });
    EXPECT_EQ(partner_limit(9001), 400);
    EXPECT_EQ(customer_limit(9001), 400);
}

TEST_F(CustomerCreditTest, LimitLookupsAndWriterRefusals) {
    CustomerService svc(db());
    // Lookups answer 0 for an empty or unknown customer, whereas the writer below throws for both.
    EXPECT_EQ(svc.credit_limit_cents(0), 0);
    EXPECT_EQ(svc.credit_limit_cents(424242), 0);
    std::string message;
    EXPECT_EQ(error_code_of([&] { db().write([&](sqlite3* c) { set_customer_credit_limit(c, 0, 1); }); }, &message),
              "INVALID_INPUT");
    EXPECT_EQ(message, "客户不能为空");
    EXPECT_EQ(error_code_of([&] { db().write([&](sqlite3* c) { set_customer_credit_limit(c, 424242, 1); }); },
                            &message),
              "NOT_FOUND");
    EXPECT_EQ(message, "客户不存在，无法写入信用额度");
}

// The partner row takes a new name; its code stays as it was made.
TEST_F(CustomerCreditTest, UpdateWithoutLimitZeroesItAndCodeChangesStayOnTheCustomer) {
    gen::CustomerRow c = make("K5", 900);
    // Built anew instead of copied from c, so the limit keeps its default and the stored 900
    // becomes 0.
    gen::CustomerRow changed;
    changed.code = "K5-new";
    changed.name = "改名";
    CustomerService(db()).update(c.id, changed);
    EXPECT_EQ(partner_limit(c.id), 0);
    // Joining the two columns checks in one comparison that the old code stays next to the new
    // name.
    EXPECT_EQ(text("SELECT code || '|' || name FROM partner WHERE id = " + std::to_string(c.id) + ";"), "K5|改名");
}

TEST_F(CustomerCreditTest, FailedCreateLeavesNoPartnerBehind) {
    make("DUP", 1);
    // Counted after the first create, so a partner left over from the failed second one would
    // raise the number.
    const int64_t partners = scalar("SELECT COUNT(*) FROM partner;");
    gen::CustomerRow again;
    again.code = "DUP";
    again.name = "x";
    EXPECT_EQ(error_code_of([&] { CustomerService(db()).create(again); }), "DUPLICATE_CODE");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM partner;"), partners);
    gen::CustomerRow empty;
    empty.name = "x";
    EXPECT_EQ(error_code_of([&] { CustomerService(db()).create(empty); }), "INVALID_INPUT");
}

// The partner row nobody else uses goes with its customer; its limit stays.
TEST_F(CustomerCreditTest, RemoveRetiresThePartnerKeepingItsLimit) {
    const gen::CustomerRow c = make("K7", 123);
    CustomerService(db()).remove(c.id);
    EXPECT_EQ(scalar("SELECT is_deleted FROM customer WHERE id = " + std::to_string(c.id) + ";"), 1);
    EXPECT_EQ(scalar("SELECT is_deleted FROM partner WHERE id = " + std::to_string(c.id) + ";"), 1);
    EXPECT_EQ(partner_limit(c.id), 123);
    EXPECT_EQ(CustomerService(db()).list().size(), 0u);
}

TEST_F(CustomerCreditTest, RepairFillsOnlyZeroLimitsOfLiveUnmergedOwnPartners) {
    // Each customer gets a partner through the service, then the rows are set
    // up past it.
    const int64_t needs = make("R1", 0).id;
    const int64_t deleted = make("R2", 0).id;
    const int64_t zero = make("R3", 0).id;
    const int64_t already = make("R4", 0).id;
    const int64_t merged = make("R5", 0).id;
    // Every customer starts with a mirror of 1000 over a partner limit of 0, the state to be
    // repaired; the lines below then take all but the first out of it, each for a different
    // reason.
    exec("UPDATE customer SET credit_limit_cents = 1000;");
    exec("UPDATE customer SET credit_limit_cents = 0 WHERE id = " + std::to_string(zero) + ";");
    exec("UPDATE customer SET is_deleted = 1 WHERE id = " + std::to_string(deleted) + ";");
    exec("UPDATE partner SET credit_limit_cents = 5 WHERE id = " + std::to_string(already) + ";");
    exec("UPDATE partner SET merged_into = " + std::to_string(needs) + " WHERE id = " + std::to_string(merged) + ";");
    // Starts at -1 so that a count that was never assigned cannot pass for a real result.
    int64_t repaired = -1;
    db().write([&](sqlite3* c) { repaired = repair_customer_credit_mirror(c); });
    // Only R1 qualifies: R2 is deleted, R3 has nothing to copy, R4's partner already has 5 and
    // R5's partner is merged.
    EXPECT_EQ(repaired, 1);
    EXPECT_EQ(partner_limit(needs), 1000);
    EXPECT_EQ(partner_limit(deleted), 0);
    EXPECT_EQ(partner_limit(zero), 0);
    EXPECT_EQ(partner_limit(already), 5);
    EXPECT_EQ(partner_limit(merged), 0);
    db().write([&](sqlite3* c) { repaired = repair_customer_credit_mirror(c); });
    // R1's partner is no longer 0, so a second run finds nothing to do; the repair can be repeated
    // without changing values again.
    EXPECT_EQ(repaired, 0);
}

} // namespace
} // namespace mirvel::test
