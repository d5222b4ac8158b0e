// The request context outside requests and the audit log core: writing in
// the caller's transaction, text cleaning, filters and paging.
#include <gtest/gtest.h>

#include <thread>

#include "core/context.h"
#include "core/db.h"
#include "core/migrations.h"
#include "support/paths.h"

namespace mirvel {
namespace {

// Gives each test its own freshly migrated database, so the row counts and ids below start from an
// empty audit log.
class AuditLog : public ::testing::Test {
protected:
    AuditLog() : db_(test::temp_dir("audit") / "app.db", 2) { migrate(db_); }

    // Inserts with plain SQL instead of audit_write, because the tests need to choose the
    // timestamp themselves. The fixed client address is what the "ip" filter case later expects on
    // every row.
    void add(const std::string& at, const std::string& entity, int64_t entity_id, const std::string& actor) {
        db_.write([&](sqlite3* c) {
            Stmt(c, "INSERT INTO audit_log (at, actor, action, entity, entity_id, entity_no, detail, client_ip, "
                    "request_id) VALUES (?, ?, 'update', ?, ?, '', '', '10.0.0.1', '');")
                .bind(1, at).bind(2, actor).bind(3, entity).bind(4, entity_id).run();
        });
    }
    // Counts with its own SQL, so the result does not depend on the query functions under test.
    int64_t count_all() {
        int64_t n = 0;
        db_.read([&](sqlite3* c) {
            Stmt s(c, "SELECT COUNT(*) FROM audit_log;");
            if (s.step()) n = s.i64(0);
        });
        return n;
    }
    Db db_;
};

TEST(RequestContext, OutsideRequestsIsTheSystemAdministrator) {
    // A new thread begins with the default context whatever earlier tests did on the main one, and
    // the name cleared below disappears with it.
    std::thread([] {
        EXPECT_EQ(current_user(), "system");
        EXPECT_EQ(current_context().role, "admin");
        EXPECT_EQ(audit_stamp().user, "system");
        // An empty name is returned as it is by current_user, while audit_stamp falls back to
        // "system".
        current_context().username.clear();
        EXPECT_EQ(current_user(), "");
        EXPECT_EQ(audit_stamp().user, "system");
    }).join();
}

TEST_F(AuditLog, RowsCarryTheContextAndRollBackWithTheirTransaction) {
    std::thread([&] {
        RequestContext ctx;
        ctx.username = "";
        ctx.client_ip = "192.168.1.9";
        ctx.audit_request_id = "req-42";
        current_context() = ctx;
        // The empty username set above is stored as an empty actor; audit_write does not apply the
        // fallback that audit_stamp has.
        db_.write([](sqlite3* c) { audit_write(c, "approve", "document", 7, "XS-1", ""); });
        // The entry is written before the throw, so it can vanish only by being rolled back with
        // the caller's transaction. The single row expected afterwards must therefore be document
        // 7.
        EXPECT_THROW(db_.write([](sqlite3* c) {
            audit_write(c, "approve", "document", 8, "XS-2", "");
            throw std::runtime_error("later failure");
        }),
                     std::runtime_error);
    }).join();
    auto rows = audit_recent(db_, 10);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].actor, "");
    EXPECT_EQ(rows[0].entity_id, 7);
    EXPECT_EQ(rows[0].detail, "");
    EXPECT_EQ(rows[0].client_ip, "192.168.1.9");
    EXPECT_EQ(rows[0].request_id, "req-42");
}

TEST_F(AuditLog, StoredTextsAreCleaned) {
    db_.write([](sqlite3* c) {
        // The length is passed explicitly because a plain literal would end at the zero byte. That
        // byte, like the newline, is stored as a blank, and the invalid \xff becomes U+FFFD.
        audit_write_as(c, "bad\xff", "update", "item", 1, "A\nB", std::string("x\0y", 3));
    });
    auto rows = audit_recent(db_, 1);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].actor, "bad\xEF\xBF\xBD");
    EXPECT_EQ(rows[0].entity_no, "A B");
    EXPECT_EQ(rows[0].detail, "x y");
}

// The limit counts bytes of UTF-8, and zero means no limit.
struct CleanCase {
    std::string in;
    size_t max;
    std::string out;
};

TEST(CleanAuditText, Table) {
    // Each ASCII control byte becomes one blank, so \r\n gives two, while the two-byte C1 control
    // gives one. Malformed input yields one U+FFFD per byte. Cutting never splits a character, and
    // the ellipsis comes on top of the limit: "青柚青" is 9 bytes, so a limit of 7 keeps 6, a limit
    // of 5 keeps 3, and "青" with a limit of 2 keeps nothing but the ellipsis.
    const CleanCase cases[] = {
        {"plain", 0, "plain"},
        {"青柚", 0, "青柚"},
        {"a\tb\r\nc\x7f", 0, "a b  c "},
        {"\xC2\x85", 0, " "},                       // C1 control
        {"\xC0\xAF", 0, "\xEF\xBF\xBD\xEF\xBF\xBD"},  // overlong
        {"\xED\xA0\x80", 0, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
        {"\xE9\x9D", 0, "\xEF\xBF\xBD\xEF\xBF\xBD"},  // truncated
        {"abcdef", 6, "abcdef"},
        {"abcdef", 4, "abcd…"},
        {"青柚青", 7, "青柚…"},
        {"青柚青", 5, "青…"},
        {"青", 2, "…"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(clean_audit_text(c.in, c.max), c.out);
    }
}

// The first pair is what the caller asks for, the second what the query reports having used.
struct PageCase {
    int32_t page, page_size;
    int32_t used_page, used_size;
    size_t rows;
};

TEST_F(AuditLog, PagingLimits) {
    // With 230 rows, page 2 of 200 holds 30 and page 5 of 50 holds 230 - 200 = 30. Pages below 1
    // become 1, sizes below 1 become 50 and sizes above 200 become 200. A page past the end is not
    // pulled back: page 9 stays 9, has no rows and still reports the full total.
    for (int i = 0; i < 230; ++i) add("2026-03-01 10:00:00", "item", i + 1, "u");
    const PageCase cases[] = {
        {0, 0, 1, 50, 50},     {-3, -1, 1, 50, 50}, {2, 200, 2, 200, 30}, {1, 201, 1, 200, 200},
        {1, 500, 1, 200, 200}, {5, 50, 5, 50, 30},  {9, 50, 9, 50, 0},    {1, 1, 1, 1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.page) + "/" + std::to_string(c.page_size));
        AuditFilter f;
        f.page = c.page;
        f.page_size = c.page_size;
        AuditPage p = audit_query(db_, f);
        EXPECT_EQ(p.page, c.used_page);
        EXPECT_EQ(p.page_size, c.used_size);
        EXPECT_EQ(p.total, 230);
        EXPECT_EQ(p.rows.size(), c.rows);
    }
    AuditFilter f;
    auto first = audit_query(db_, f).rows;
    ASSERT_FALSE(first.empty());
    // All rows share one timestamp, so this also requires ties to put the later insert first.
    EXPECT_EQ(first[0].entity_id, 230);  // newest first
}

struct FilterCase {
    const char* name;
    std::function<void(AuditFilter&)> set;
    int64_t total;
};

// The four rows sit on both edges of 1 March, which shows that date_from and date_to each include
// their whole day: the day alone matches 00:00:00 and 23:59:59. Ids of zero or less mean no
// filter, actors match case-sensitively, and a text that is no date finds nothing instead of
// raising an error.
TEST_F(AuditLog, Filters) {
    add("2026-02-28 23:59:59", "item", 1, "alice");
    add("2026-03-01 00:00:00", "item", 2, "bob");
    add("2026-03-01 23:59:59", "customer", 2, "alice");
    add("2026-03-02 00:00:00", "item", 3, "Alice");
    const FilterCase cases[] = {
        {"none", [](AuditFilter&) {}, 4},
        {"from", [](AuditFilter& f) { f.date_from = "2026-03-01"; }, 3},
        {"to", [](AuditFilter& f) { f.date_to = "2026-03-01"; }, 3},
        {"one day", [](AuditFilter& f) { f.date_from = f.date_to = "2026-03-01"; }, 2},
        {"entity", [](AuditFilter& f) { f.entity = "item"; }, 3},
        {"entity id", [](AuditFilter& f) { f.entity_id = 2; }, 2},
        {"entity id 0", [](AuditFilter& f) { f.entity_id = 0; }, 4},
        {"entity id -1", [](AuditFilter& f) { f.entity_id = -1; }, 4},
        {"actor exact", [](AuditFilter& f) { f.actor = "alice"; }, 2},
        {"ip", [](AuditFilter& f) { f.client_ip = "10.0.0.1"; }, 4},
        {"request id", [](AuditFilter& f) { f.request_id = "x"; }, 0},
        {"odd date", [](AuditFilter& f) { f.date_from = "March"; }, 0},
        {"quote", [](AuditFilter& f) { f.actor = "' OR 1=1 --"; }, 0},
        {"combined",
         [](AuditFilter& f) {
             f.entity = "item";
             f.actor = "alice";
         },
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AuditFilter f;
        c.set(f);
        // The paged query and the full listing must apply a filter alike, so both are held to the
        // same total.
        EXPECT_EQ(audit_query(db_, f).total, c.total);
        EXPECT_EQ(static_cast<int64_t>(audit_all(db_, f).size()), c.total);
    }
    EXPECT_EQ(audit_recent(db_, 2).size(), 2u);
    EXPECT_EQ(audit_recent(db_, 2)[0].entity_id, 3);
    // Reading the log must not add entries to it; the four inserted rows are still all there is.
    EXPECT_EQ(count_all(), 4);
}

} // namespace
} // namespace mirvel
