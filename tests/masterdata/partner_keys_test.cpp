// Partner records (lookup, creation, merges) and partner keys.
#include <gtest/gtest.h>

#include <climits>
#include <optional>
#include <vector>

#include "db_fixture.h"
#include "core/ids.h"
#include "masterdata/partner_keys.h"

namespace mirvel::test {
namespace {

// Rows are inserted by plain SQL so that a test can choose exact ids, roles and merge links,
// including states such as cycles. The wrappers run one partner function inside a read or write
// callback and carry its result out through a captured local. Lookups use read; calls that may
// create a partner use write.
class PartnerTest : public MigratedDb {
protected:
    // The values are spliced into the SQL text, so code and name must not contain a single quote.
    // The fixed timestamp lets a test see that created_at is copied from the customer and not set
    // anew.
    void add_customer(int64_t id, const std::string& code, const std::string& name, int64_t limit = 0,
                      int deleted = 0) {
        exec("INSERT INTO customer (id, code, name, credit_limit_cents, is_deleted, created_at, updated_at) VALUES (" +
             std::to_string(id) + ", '" + code + "', '" + name + "', " + std::to_string(limit) + ", " +
             std::to_string(deleted) + ", '2024-01-02 03:04:05', '2024-01-02 03:04:05');");
    }
    void add_supplier(int64_t id, const std::string& code, const std::string& name) {
        exec("INSERT INTO supplier (id, code, name, created_at, updated_at) VALUES (" + std::to_string(id) + ", '" +
             code + "', '" + name + "', 'now', 'now');");
    }
    // A bare partner row (as partner unification or the migration leaves them).
    void add_partner(int64_t id, int customer, int supplier, int64_t merged_into = 0) {
        // Code and name derive from the id, for example P40 and 伙伴40, and the name tests count on
        // that.
        exec("INSERT INTO partner (id, code, name, is_customer, is_supplier, merged_into, created_at, updated_at) "
             "VALUES (" + std::to_string(id) + ", 'P" + std::to_string(id) + "', '伙伴" + std::to_string(id) + "', " +
             std::to_string(customer) + ", " + std::to_string(supplier) + ", " + std::to_string(merged_into) +
             ", 'now', 'now');");
    }
    // Sets a single link without checking the target, so chains grow from repeated calls.
    void merge(int64_t from, int64_t into) {
        exec("UPDATE partner SET merged_into = " + std::to_string(into) + " WHERE id = " + std::to_string(from) + ";");
    }

    // Gives 0 when there is no partner, and never creates one.
    int64_t find(PartnerSide side, int64_t id) {
        int64_t out = 0;
        db().read([&](sqlite3* c) { out = find_partner_for_archive(c, side, id); });
        return out;
    }
    int64_t ensure(PartnerSide side, int64_t id) {
        int64_t out = 0;
        db().write([&](sqlite3* c) { out = ensure_partner_for_archive(c, side, id); });
        return out;
    }
    std::string dim(const std::string& key) {
        std::string out;
        db().read([&](sqlite3* c) { out = partner_dimension_key(c, key); });
        return out;
    }
    std::vector<std::string> aliases(const std::string& key) {
        std::vector<std::string> out;
        db().read([&](sqlite3* c) { out = partner_key_aliases(c, key); });
        return out;
    }
    std::string name(const std::string& key) {
        std::string out;
        db().read([&](sqlite3* c) { out = partner_key_name(c, key); });
        return out;
    }
    int direction(const std::string& key) {
        int out = 0;
        db().read([&](sqlite3* c) { out = partner_key_direction(c, key); });
        return out;
    }
    // Runs as a write because create = true may insert a partner row.
    std::string key_for(PartnerSide side, int64_t id, const std::string& nm, bool create) {
        std::string out;
        db().write([&](sqlite3* c) { out = partner_key_for_archive(c, side, id, nm, create); });
        return out;
    }
    void add_entry(const std::string& key, int dir, const std::string& status = "OPEN") {
        // Static, so that entry ids and document numbers stay unique across calls, whichever test
        // makes them. The first entry gets 1001.
        static int64_t next = 1000;
        ++next;
        exec("INSERT INTO ar_ap_entry (id, doc_id, doc_no, doc_type, direction, partner_name, partner_key, biz_date, "
             "amount_cents, status, created_at) VALUES (" + std::to_string(next) + ", 0, 'D" + std::to_string(next) +
             "', 'SAL_OUT', " + std::to_string(dir) + ", '', '" + key + "', '2024-01-01', 100, '" + status +
             "', 'now');");
    }
    int64_t partner_count() { return scalar("SELECT COUNT(*) FROM partner;"); }
};

TEST_F(PartnerTest, NonPositiveArchiveIdsGiveZeroAndWriteNothing) {
    const int64_t before = partner_count();
    // The row count is compared after the loop, so an insert for either id or either side would
    // show.
    for (int64_t id : {0, -5}) {
        EXPECT_EQ(find(PartnerSide::customer, id), 0);
        EXPECT_EQ(ensure(PartnerSide::customer, id), 0);
        EXPECT_EQ(ensure(PartnerSide::supplier, id), 0);
    }
    EXPECT_EQ(partner_count(), before);
}

TEST_F(PartnerTest, CustomerPartnerTakesTheCustomerIdAndCopiesTheRow) {
    // Limit 5000 and the deleted flag differ from the defaults, so the check below proves that
    // both are copied. A deleted customer still gets a partner.
    add_customer(7001, "KH1", "客户一", 5000, 1);
    EXPECT_EQ(find(PartnerSide::customer, 7001), 0);
    EXPECT_EQ(ensure(PartnerSide::customer, 7001), 7001);
    // Columns are joined into one string to compare the row at once. The "10" near the end is
    // is_customer = 1 followed by is_supplier = 0.
    EXPECT_EQ(text("SELECT code || '|' || name || '|' || origin || '|' || credit_limit_cents || '|' || is_deleted || "
                   "'|' || is_customer || is_supplier || '|' || created_at FROM partner WHERE id = 7001;"),
              "KH1|客户一|AUTO_ARCHIVE|5000|1|10|2024-01-02 03:04:05");
    const int64_t before = partner_count();
    EXPECT_EQ(ensure(PartnerSide::customer, 7001), 7001);  // second call writes nothing
    EXPECT_EQ(partner_count(), before);
    EXPECT_EQ(ensure(PartnerSide::customer, 99999), 0);    // no archive row
}

// The supplier's partner id comes from the id generator: "largest id + 1"
// could be the id of a customer whose partner row is still to come, and the
// two would then share one partner row.
TEST_F(PartnerTest, SupplierPartnerGetsNextIdAndAMapRow) {
    // With 500 as the largest partner id here, "largest id + 1" would give 501, exactly the
    // customer added next.
    add_partner(500, 1, 0);
    add_customer(501, "KH501", "客户五〇一");  // no partner row yet
    add_supplier(31, "GYS1", "供应一");
    // Taken from the generator just before the call. A partner id above it must have been drawn
    // later from the same generator.
    const int64_t floor = next_id();
    const int64_t id = ensure(PartnerSide::supplier, 31);
    EXPECT_GT(id, floor);
    // The supplier's partner is created first on purpose. Customer 501 must still find its own id
    // free, and the name below shows that the row is the customer's.
    EXPECT_EQ(ensure(PartnerSide::customer, 501), 501);
    EXPECT_EQ(text("SELECT name FROM partner WHERE id = 501;"), "客户五〇一");
    EXPECT_EQ(scalar("SELECT partner_id FROM partner_legacy_map WHERE side = 'supplier' AND legacy_id = 31;"), id);
    EXPECT_EQ(find(PartnerSide::supplier, 31), id);
    EXPECT_EQ(ensure(PartnerSide::supplier, 31), id);
}

// A taken code gets "-C" or "-S" plus the archive id. KH001 is taken by partner 800, so customer 7
// becomes KH001-C7. For customer 9 both KH002 and KH002-C9 are taken, so the suffix is added
// again: KH002-C9-C9.
TEST_F(PartnerTest, TakenCodesGetTheSideSuffix) {
    add_partner(800, 0, 1);
    add_partner(801, 0, 1);
    add_partner(802, 0, 1);
    exec("UPDATE partner SET code = 'KH001' WHERE id = 800;");
    exec("UPDATE partner SET code = 'KH002' WHERE id = 801;");
    exec("UPDATE partner SET code = 'KH002-C9' WHERE id = 802;");
    add_customer(7, "KH001", "甲");
    EXPECT_EQ(ensure(PartnerSide::customer, 7), 7);
    EXPECT_EQ(text("SELECT code FROM partner WHERE id = 7;"), "KH001-C7");
    add_customer(9, "KH002", "丙");
    EXPECT_EQ(ensure(PartnerSide::customer, 9), 9);
    EXPECT_EQ(text("SELECT code FROM partner WHERE id = 9;"), "KH002-C9-C9");
    add_supplier(4, "KH001", "丁");
    const int64_t sid = ensure(PartnerSide::supplier, 4);
    EXPECT_EQ(text("SELECT code FROM partner WHERE id = " + std::to_string(sid) + ";"), "KH001-S4");
    // The map row stores the code after the suffix was added, not the supplier's own.
    EXPECT_EQ(text("SELECT partner_code FROM partner_legacy_map WHERE side = 'supplier' AND legacy_id = 4;"),
              "KH001-S4");
}

TEST_F(PartnerTest, CustomerWhoseIdIsASupplierPartnerGetsNone) {
    // A customer's partner must have the customer's id, and here that id belongs to a partner with
    // only the supplier role. The result is 0 rather than a partner under some other id.
    add_partner(77, 0, 1);
    add_customer(77, "X77", "冲突");
    EXPECT_EQ(ensure(PartnerSide::customer, 77), 0);
}

TEST_F(PartnerTest, MergeChainsAreFollowed) {
    add_customer(1, "A", "甲");
    ensure(PartnerSide::customer, 1);
    add_partner(2, 1, 0);
    add_partner(3, 1, 0);
    // Two links, 1 to 2 and 2 to 3. Starting from the customer, its C: key or its P: key must end
    // at 3, not at the first stop.
    merge(1, 2);
    merge(2, 3);
    EXPECT_EQ(find(PartnerSide::customer, 1), 3);
    EXPECT_EQ(dim("C:1"), "P:3");
    EXPECT_EQ(dim("P:1"), "P:3");
}

TEST_F(PartnerTest, LongChainsStopAfterThirtyTwoLinksAndCyclesEnd) {
    // 41 partners joined by 40 links, more than are followed. From 100, 32 links lead to 132, and
    // that key is returned although the chain goes on to 140.
    for (int64_t id = 100; id <= 140; ++id) add_partner(id, 1, 0);
    for (int64_t id = 100; id < 140; ++id) merge(id, id + 1);
    EXPECT_EQ(dim("P:100"), "P:132");
    // Two partners merged into each other. The answer for each is its own key, and the same holds
    // below for one merged into itself.
    add_partner(200, 1, 0, 201);
    add_partner(201, 1, 0, 200);
    EXPECT_EQ(dim("P:200"), "P:200");
    EXPECT_EQ(dim("P:201"), "P:201");
    add_partner(300, 1, 0, 300);
    EXPECT_EQ(dim("P:300"), "P:300");
}

TEST_F(PartnerTest, DimensionKeyTable) {
    add_partner(7, 1, 0);
    add_customer(12, "K12", "十二");
    add_supplier(3, "S3", "三");
    // Only a P: key with a plain number is rewritten: leading zeros go, and P:404 stays although
    // no such partner exists. C:12 and S:3 have archive rows but no partner yet, so they remain as
    // they are. The prefix is case sensitive, and signs, spaces or letters after it leave the key
    // untouched.
    const struct {
        const char* key;
        const char* expected;
    } cases[] = {
        {"P:007", "P:7"}, {"P:7", "P:7"}, {"P:404", "P:404"}, {"P:abc", "P:abc"}, {"P:", "P:"},
        {"X:1", "X:1"},   {"", ""},       {"C:12", "C:12"},   {"S:3", "S:3"},     {"T:张三", "T:张三"},
        {"p:7", "p:7"},   {"P:-7", "P:-7"}, {"P: 7", "P: 7"},
    };
    for (const auto& c : cases) EXPECT_EQ(dim(c.key), c.expected) << c.key;
}

TEST_F(PartnerTest, NumbersBeyondSixtyFourBitsAreRefusedNotWrapped) {
    std::string message;
    // A number that doesn't fit is an error that quotes the key, whereas a malformed one passes
    // through unchanged. The largest 64-bit value is still accepted.
    EXPECT_EQ(error_code_of([&] { dim("P:99999999999999999999"); }, &message), "INVALID_INPUT");
    EXPECT_NE(message.find("P:99999999999999999999"), std::string::npos);
    EXPECT_EQ(dim("P:9223372036854775807"), "P:9223372036854775807");
}

// Plain TEST without the fixture, since parsing a key needs no database.
TEST(PartnerKeyNumber, DigitsOnlyBodiesWithinSixtyFourBits) {
    const struct {
        const char* key;
        std::optional<int64_t> number;
        // Tells the two reasons for an empty number apart: true when the digits exceed 64 bits,
        // false when the body isn't made of digits alone.
        bool out_of_range;
    } cases[] = {
        {"P:7", 7, false},
        {"C:007", 7, false},
        {"S:0", 0, false},
        {"T:12", 12, false},  // the prefix is not judged here
        {"P:9223372036854775807", INT64_MAX, false},
        {"P:9223372036854775808", std::nullopt, true},
        {"C:99999999999999999999", std::nullopt, true},
        {"P:", std::nullopt, false},
        {"P", std::nullopt, false},
        {"", std::nullopt, false},
        {"P:12a", std::nullopt, false},
        {"P:-7", std::nullopt, false},
        {"P:+7", std::nullopt, false},
        {"P: 7", std::nullopt, false},
        {"P:７", std::nullopt, false},  // full-width digit
    };
    for (const auto& c : cases) {
        // Starts as the opposite of the expected value, so the function has to write the flag in
        // both cases. The last check leaves the argument out, which must not change the number.
        bool out_of_range = !c.out_of_range;
        EXPECT_EQ(partner_key_number(c.key, &out_of_range), c.number) << c.key;
        EXPECT_EQ(out_of_range, c.out_of_range) << c.key;
        EXPECT_EQ(partner_key_number(c.key), c.number) << c.key;
    }
}

TEST_F(PartnerTest, AliasesFollowTheFixedOrder) {
    // 5 is a customer partner; 9 and 7 merged into it, 7 being supplier 3's
    // partner; 11 merged into 9.
    add_customer(5, "C5", "五");
    ensure(PartnerSide::customer, 5);
    add_partner(9, 1, 0);
    add_partner(7, 0, 1);
    add_partner(11, 0, 1);
    // Inserted by hand, because ensure() would draw a generated partner id for supplier 3 and this
    // test needs 7.
    exec("INSERT INTO partner_legacy_map (side, legacy_id, partner_id, created_at) VALUES ('supplier', 3, 7, 'now');");
    merge(9, 5);
    merge(7, 5);
    merge(11, 9);
    // P: keys come first, then C: keys of partners with the customer role, then S: keys from the
    // map. C:9 is listed without a customer row 9, so the role is enough. Partner 7 is only a
    // supplier and adds no C: key; 11 has no map row and adds no S: key.
    const std::vector<std::string> expected{"P:5", "P:7", "P:9", "P:11", "C:5", "C:9", "S:3"};
    EXPECT_EQ(aliases("P:5"), expected);
    EXPECT_EQ(aliases("C:5"), expected);
    // Supplier 3 maps to partner 7, which is merged into 5, so any member of the group leads to
    // the same list. Keys without a partner answer just themselves.
    EXPECT_EQ(aliases("S:3"), expected);
    EXPECT_EQ(aliases("P:11"), expected);
    EXPECT_EQ(aliases("T:某人"), std::vector<std::string>{"T:某人"});
    EXPECT_EQ(aliases("S:404"), std::vector<std::string>{"S:404"});
    EXPECT_EQ(aliases("P:005"), expected);
}

TEST_F(PartnerTest, AliasCyclesAreHarmless) {
    add_partner(40, 1, 0, 41);
    add_partner(41, 1, 0, 40);
    const std::vector<std::string> a = aliases("P:40");
    ASSERT_FALSE(a.empty());
    EXPECT_EQ(a.size(), 4u);  // P:40/41 in some order, then their C: keys
}

TEST_F(PartnerTest, KeyNamesFoldToTheSurvivor) {
    add_customer(12, "K12", "客户十二");
    add_supplier(3, "S3", "供应三");
    EXPECT_EQ(name("C:12"), "客户十二");  // no partner yet: the archive name
    EXPECT_EQ(name("S:3"), "供应三");
    EXPECT_EQ(name("T:张三"), "");
    EXPECT_EQ(name("C:999"), "");
    EXPECT_EQ(name("C:abc"), "");
    ensure(PartnerSide::customer, 12);
    add_partner(40, 1, 0);
    // The customer row still says 客户十二, but once its partner is merged the survivor's name is the
    // one given, for the C: key as well as the P: key.
    merge(12, 40);
    EXPECT_EQ(name("C:12"), "伙伴40");
    EXPECT_EQ(name("P:12"), "伙伴40");
}

TEST_F(PartnerTest, DirectionByPrefixRoleAndEntries) {
    // 1 stands for the receivable side and -1 for the payable side. S: and C: keys are decided by
    // the prefix, and a T: key without entries counts as receivable.
    EXPECT_EQ(direction("S:1"), -1);
    EXPECT_EQ(direction("C:1"), 1);
    EXPECT_EQ(direction("T:随便"), 1);
    add_partner(60, 0, 1);
    add_partner(61, 1, 0);
    // With both roles the entries decide, so the steps below build on each other. No entries give
    // 1, an open -1 entry turns it to -1, and a later open 1 entry wins over it, even when booked
    // under the alias C:62.
    add_partner(62, 1, 1);
    EXPECT_EQ(direction("P:60"), -1);
    EXPECT_EQ(direction("P:61"), 1);
    EXPECT_EQ(direction("P:62"), 1);  // no entries
    add_entry("P:62", -1);
    EXPECT_EQ(direction("P:62"), -1);
    add_entry("P:62", 1, "VOIDED");
    EXPECT_EQ(direction("P:62"), -1);  // voided entries do not count
    add_entry("C:62", 1);
    EXPECT_EQ(direction("P:62"), 1);   // an alias's receivable decides
    EXPECT_EQ(direction("X:9"), 1);
    // A name typed without archive row reads like a partner of both sides.
    add_entry("T:房东", -1);
    EXPECT_EQ(direction("T:房东"), -1);
    add_entry("T:房东", 1, "VOIDED");
    EXPECT_EQ(direction("T:房东"), -1);
    add_entry("T:房东", 1);
    EXPECT_EQ(direction("T:房东"), 1);
}

TEST_F(PartnerTest, KeyForArchive) {
    // Without an archive id the key is "T:" plus the name as typed, spaces included; an empty name
    // gets a placeholder.
    EXPECT_EQ(key_for(PartnerSide::customer, 0, "", false), "T:（未指定）");
    EXPECT_EQ(key_for(PartnerSide::customer, 0, " 张三 ", false), "T: 张三 ");
    add_customer(21, "K21", "二一");
    // The customer exists but has no partner yet. With create = false none is made and the key
    // falls back to the name; with create = true the partner is created and its id is used.
    EXPECT_EQ(key_for(PartnerSide::customer, 21, "二一", false), "T:二一");
    EXPECT_EQ(key_for(PartnerSide::customer, 21, "二一", true), "P:21");
    add_supplier(22, "S22", "二二");
    const std::string skey = key_for(PartnerSide::supplier, 22, "二二", true);
    // The supplier's partner id is generated and can't be written down as a constant, so it is
    // looked up after the call has created it.
    EXPECT_EQ(skey, "P:" + std::to_string(find(PartnerSide::supplier, 22)));
}

} // namespace
} // namespace mirvel::test
