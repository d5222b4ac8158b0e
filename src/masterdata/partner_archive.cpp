#include "masterdata/partner_archive.h"

#include <unordered_set>

#include "core/context.h"
#include "core/db.h"

namespace mirvel {

namespace {

// The partner row the archive row stands for itself: a customer's carries
// its id and the customer role, a supplier's is named by its map row. 0 when
// there is none.
int64_t own_partner(sqlite3* conn, PartnerSide side, int64_t archive_id) {
    CachedStmt s = Db::cached(
        conn, side == PartnerSide::customer
                  ? "SELECT id FROM partner WHERE id = ? AND is_customer = 1;"
                  : "SELECT m.partner_id FROM partner_legacy_map m JOIN partner p ON p.id = m.partner_id "
                    "WHERE m.side = 'supplier' AND m.legacy_id = ?;");
    s->bind(1, archive_id);
    return s->step() ? s->i64(0) : 0;
}

// Which kinds of live archive rows reach partner `id`: their own partner row
// is `id` or was merged, link by link, into it. UNION keeps a cycle finite.
struct LiveReach {
    bool customer = false;
    bool supplier = false;
};

LiveReach live_reach(sqlite3* conn, int64_t id) {
    CachedStmt s = Db::cached(
        conn,
        "WITH RECURSIVE family(id) AS (SELECT ? UNION SELECT p.id FROM partner p JOIN family f ON p.merged_into = f.id) "
        "SELECT EXISTS (SELECT 1 FROM customer c JOIN partner p ON p.id = c.id AND p.is_customer = 1 "
        "WHERE c.is_deleted = 0 AND c.id IN (SELECT id FROM family)), "
        "EXISTS (SELECT 1 FROM partner_legacy_map m JOIN supplier s ON s.id = m.legacy_id "
        "WHERE m.side = 'supplier' AND s.is_deleted = 0 AND m.partner_id IN (SELECT id FROM family));");
    s->bind(1, id);
    LiveReach r;
    if (s->step()) r = {s->i64(0) != 0, s->i64(1) != 0};
    return r;
}

} // namespace

std::vector<PartnerRetirement> retire_partner_of_archive(sqlite3* conn, PartnerSide side, int64_t archive_id) {
    std::vector<PartnerRetirement> changed;
    const AuditStamp stamp = audit_stamp();
    std::unordered_set<int64_t> seen;
    // The own row first, then each row it was merged into; a cycle ends
    // where it began.
    for (int64_t id = own_partner(conn, side, archive_id); id > 0 && seen.insert(id).second;) {
        bool is_customer = false, is_supplier = false, is_deleted = false;
        int64_t next = 0;
        {
            CachedStmt s = Db::cached(
                conn, "SELECT is_customer, is_supplier, is_deleted, merged_into FROM partner WHERE id = ?;");
            s->bind(1, id);
            if (!s->step()) break;
            is_customer = s->i64(0) != 0;
            is_supplier = s->i64(1) != 0;
            is_deleted = s->i64(2) != 0;
            next = s->i64(3);
        }
        if (!is_deleted) {
            const LiveReach reach = live_reach(conn, id);
            if (!reach.customer && !reach.supplier) {
                CachedStmt u = Db::cached(
                    conn, "UPDATE partner SET is_deleted = 1, updated_at = ?, updated_by = ? WHERE id = ?;");
                u->bind(1, stamp.at).bind(2, stamp.user).bind(3, id);
                u->run();
                changed.push_back({id, PartnerRetired::deleted});
            } else {
                bool customer = side == PartnerSide::customer ? is_customer && reach.customer : is_customer;
                bool supplier = side == PartnerSide::supplier ? is_supplier && reach.supplier : is_supplier;
                // A row keeps at least one role: those of the records that
                // still reach it.
                if (!customer && !supplier) {
                    customer = reach.customer;
                    supplier = reach.supplier;
                }
                if (customer != is_customer || supplier != is_supplier) {
                    CachedStmt u = Db::cached(conn,
                                              "UPDATE partner SET is_customer = ?, is_supplier = ?, updated_at = ?, "
                                              "updated_by = ? WHERE id = ?;");
                    u->bind(1, int64_t{customer ? 1 : 0}).bind(2, int64_t{supplier ? 1 : 0});
                    u->bind(3, stamp.at).bind(4, stamp.user).bind(5, id);
                    u->run();
                    changed.push_back({id, PartnerRetired::role_dropped});
                }
            }
        }
        id = next;
    }
    return changed;
}

void rename_partner_of_archive(sqlite3* conn, PartnerSide side, int64_t archive_id, std::string_view name) {
    const int64_t id = own_partner(conn, side, archive_id);
    if (id <= 0) return;
    const AuditStamp stamp = audit_stamp();
    CachedStmt u =
        Db::cached(conn, "UPDATE partner SET name = ?, updated_at = ?, updated_by = ? WHERE id = ? AND name <> ?;");
    u->bind(1, name).bind(2, stamp.at).bind(3, stamp.user).bind(4, id).bind(5, name);
    u->run();
}

std::vector<std::string> repair_partners_of_deleted_archives(sqlite3* conn) {
    struct Candidate {
        PartnerSide side;
        int64_t archive_id;
    };
    std::vector<Candidate> candidates;
    {
        // A supplier's row that already lost the supplier role is done with;
        // so is a customer's, which no longer carries its customer's role.
        Stmt s(conn,
               "SELECT 0, c.id FROM customer c JOIN partner p ON p.id = c.id AND p.is_customer = 1 "
               "WHERE c.is_deleted = 1 AND p.is_deleted = 0 "
               "UNION ALL SELECT 1, s.id FROM supplier s JOIN partner_legacy_map m ON m.side = 'supplier' "
               "AND m.legacy_id = s.id JOIN partner p ON p.id = m.partner_id "
               "WHERE s.is_deleted = 1 AND p.is_deleted = 0 AND p.is_supplier = 1 ORDER BY 1, 2;");
        while (s.step()) {
            candidates.push_back({s.i64(0) == 0 ? PartnerSide::customer : PartnerSide::supplier, s.i64(1)});
        }
    }
    std::vector<std::string> changes;
    for (const Candidate& c : candidates) {
        const bool customer = c.side == PartnerSide::customer;
        for (const PartnerRetirement& r : retire_partner_of_archive(conn, c.side, c.archive_id)) {
            changes.push_back(std::string(customer ? "已删除客户 #" : "已删除供应商 #") +
                              std::to_string(c.archive_id) + "：往来单位 #" + std::to_string(r.partner_id) +
                              (r.what == PartnerRetired::deleted ? " 标记为删除"
                               : customer                         ? " 去掉客户身份"
                                                                  : " 去掉供应商身份"));
        }
    }
    return changes;
}

} // namespace mirvel
