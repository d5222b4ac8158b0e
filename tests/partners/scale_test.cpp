// A merge and its undo over a partner with a long history: the merge touches
// only its partner rows, the log and the audit, the undo gives back exactly
// the state before, and the blocker counts search only above the marks.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "partner_fixture.h"
#include "partners/partner_merge.h"

namespace mirvel::test {
namespace {

constexpr int64_t kEntries = 100000;

std::string str(int64_t v) { return std::to_string(v); }

class ScaleTest : public PartnerApi {
protected:
    // 100,000 entries under the source's keys and 10,000 of another
    // partner; every other source entry settled in full by a settlement of
    // its own under the entry's key.
    void load_history(const std::vector<std::pair<std::string, int64_t>>& keys, const std::string& other_key) {
        db().write([&](sqlite3* conn) {
            Stmt e(conn, "INSERT INTO ar_ap_entry (id, doc_id, doc_no, doc_type, direction, partner_id, partner_name, "
                         "partner_key, biz_date, amount_cents, settled_cents, status, created_at) VALUES (?, ?, ?, "
                         "'SAL_OUT', ?, ?, '来源', ?, '2026-01-01', ?, ?, ?, 'now');");
            Stmt st(conn, "INSERT INTO settlement (id, settle_no, direction, partner_key, partner_name, amount_cents, "
                          "settled_on, created_at) VALUES (?, ?, ?, ?, '来源', ?, '2026-01-02', 'now');");
            Stmt al(conn, "INSERT INTO settlement_allocation (id, settlement_id, entry_id, amount_cents, created_at) "
                          "VALUES (?, ?, ?, ?, 'now');");
            int64_t settlement = 0;
            for (int64_t i = 1; i <= kEntries + kEntries / 10; ++i) {
                const bool other = i % 11 == 0;
                const auto& [key, archive_id] = other ? std::pair<std::string, int64_t>{other_key, 0} : keys[i % keys.size()];
                const int direction = key.compare(0, 2, "S:") == 0 ? -1 : 1;
                const int64_t amount = direction * (1000 + i % 7);
                const bool settled = !other && i % 2 == 0;
                e.bind(1, i).bind(2, i).bind(3, "D" + str(i)).bind(4, direction).bind(5, archive_id).bind(6, key);
                e.bind(7, amount).bind(8, settled ? amount : 0).bind(9, settled ? "SETTLED" : "OPEN");
                e.run();
                sqlite3_reset(e.handle());
                if (!settled) continue;
                ++settlement;
                st.bind(1, settlement).bind(2, "S" + str(settlement)).bind(3, direction).bind(4, key).bind(5, amount);
                st.run();
                sqlite3_reset(st.handle());
                al.bind(1, settlement).bind(2, settlement).bind(3, i).bind(4, amount);
                al.run();
                sqlite3_reset(al.handle());
            }
        });
    }

    std::string business_state() {
        return dump_rows(db(), {"SELECT id, code, name, is_customer, is_supplier, merged_into, origin, status, "
                                "is_deleted, credit_limit_cents FROM partner ORDER BY id;",
                                "SELECT * FROM partner_legacy_map ORDER BY side, legacy_id;",
                                "SELECT * FROM ar_ap_entry ORDER BY id;", "SELECT * FROM settlement ORDER BY id;",
                                "SELECT * FROM settlement_allocation ORDER BY id;"});
    }

    // What the finance lists answer for a key: ids and outstanding amounts.
    std::string lists(const std::vector<std::string>& keys) {
        std::string out;
        for (const std::string& key : keys) {
            out += key + ":";
            int64_t sum = 0;
            const std::vector<ArApRow> rows = services().finance.entries(0, key, "");
            for (const ArApRow& r : rows) sum += r.id * 7 + r.outstanding_cents;
            out += str(static_cast<int64_t>(rows.size())) + "/" + str(sum) + ";";
            out += str(static_cast<int64_t>(services().settlement.list(0, key).size())) + "\n";
        }
        return out;
    }

    int64_t total_changes() {
        int64_t n = 0;
        db().write([&](sqlite3* conn) { n = sqlite3_total_changes64(conn); });
        return n;
    }
};

TEST_F(ScaleTest, UndoGivesBackEveryTableExactly) {
    const int64_t target = customer("KH-T", "目标");
    const int64_t source = customer("KH-S", "来源");
    const int64_t sup = supplier("GYS-S", "来源");
    const int64_t sup_partner = supplier_partner(sup);
    load_history({{"P:" + str(source), source}, {"C:" + str(source), source}, {"S:" + str(sup), sup}},
                 "C:" + str(target));
    const std::vector<std::string> keys{"P:" + str(source), "C:" + str(source), "S:" + str(sup),
                                        "P:" + str(target), "P:" + str(sup_partner)};
    const std::string before = business_state();
    const std::string lists_before = lists(keys);

    const int64_t changes_before = total_changes();
    const int64_t log = merged(target, json::array({source, sup_partner}));
    ASSERT_GT(log, 0);
    // Two source rows, the target, the log row and the audit row, and the
    // versions of the three records filed under them.
    EXPECT_EQ(total_changes() - changes_before, 2 + 1 + 2 + 3);
    EXPECT_EQ(scalar("SELECT ledger_mark FROM partner_merge_log WHERE id = ?;", log), kEntries + kEntries / 10);
    EXPECT_EQ(services().finance.entries(0, "P:" + str(target), "").size(),
              static_cast<size_t>(kEntries + kEntries / 10));
    EXPECT_EQ(log_row(log).at("can_undo"), true);

    ASSERT_EQ(undo(log).status, 200);
    EXPECT_EQ(business_state(), before);
    EXPECT_EQ(lists(keys), lists_before);
}

std::vector<std::string> plan(const Db& db, const std::string& sql) {
    std::vector<std::string> details;
    db.read([&](sqlite3* conn) {
        Stmt s(conn, "EXPLAIN QUERY PLAN " + sql);
        while (s.step()) details.push_back(s.text(3));
    });
    return details;
}

// Both scans walk the primary key from the mark up, never an index over the
// sources' keys (whose rows from before the merge may be many).
TEST_F(ScaleTest, BlockerScansSearchAboveTheMark) {
    load_history({{"P:1", 1}, {"S:2", 2}}, "C:3");
    exec("ANALYZE;");
    const std::pair<const char*, std::vector<std::string>> cases[] = {
        {blocker_ledger_scan_sql(), {"SEARCH ar_ap_entry USING INTEGER PRIMARY KEY (rowid>?)"}},
        {blocker_settlement_scan_sql(),
         {"SEARCH s USING INTEGER PRIMARY KEY (rowid>?)",
          "SEARCH a USING COVERING INDEX uk_settlement_alloc (settlement_id=?)",
          "SEARCH e USING INTEGER PRIMARY KEY (rowid=?)"}},
    };
    for (const auto& [sql, want] : cases) {
        const std::vector<std::string> got = plan(db(), sql);
        ASSERT_EQ(got.size(), want.size()) << sql;
        // Newer SQLite versions note " LEFT-JOIN" after a search.
        for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(got[i].rfind(want[i], 0), 0u) << got[i];
    }
}

} // namespace
} // namespace mirvel::test
