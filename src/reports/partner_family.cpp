/*
 * Works out which customer or supplier ids belong together once partners have been merged, by
 * following the merged_into links between partner rows. For one record the path runs from archive
 * id to partner, up to the survivor, down to all its members, and back to archive ids. The
 * supplier folding covers all merges at once, climbing the links in memory instead of querying
 * each step. Chains that circle or end at a missing partner give no family, so such records stay
 * on their own.
 */
#include "reports/partner_family.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "core/db.h"

namespace mirvel {

namespace {

// The partner row an archive id stands for: a customer's carries its id, a
// supplier's is found through the supplier map. 0 when there is none.
int64_t partner_of(sqlite3* conn, FamilySide side, int64_t archive_id) {
    // The customer query returns the id it was given; it is run so that an id without a partner
    // row yields 0.
    CachedStmt s = Db::cached(conn, side == FamilySide::customer
                                        ? "SELECT id FROM partner WHERE id = ?;"
                                        : "SELECT partner_id FROM partner_legacy_map WHERE side = 'supplier' AND "
                                          "legacy_id = ?;");
    s->bind(1, archive_id);
    return s->step() ? s->i64(0) : 0;
}

// The survivor reached from `partner` through merged_into, 0 when the chain
// breaks off or turns in a circle.
int64_t survivor_of(sqlite3* conn, int64_t partner) {
    std::unordered_set<int64_t> seen;
    int64_t at = partner;
    // The insert fails on a partner already visited, which ends a circle: 5 to 8 and back to 5
    // stops there and gives 0.
    while (seen.insert(at).second) {
        CachedStmt s = Db::cached(conn, "SELECT merged_into FROM partner WHERE id = ?;");
        s->bind(1, at);
        if (!s->step()) return 0;
        const int64_t next = s->i64(0);
        if (next == 0) return at;
        at = next;
    }
    return 0;
}

// The survivor and every partner merged into it, directly or further down.
std::vector<int64_t> members_of(sqlite3* conn, int64_t survivor) {
    std::vector<int64_t> family{survivor};
    std::unordered_set<int64_t> seen{survivor};
    // The vector is both the result and the queue, so the loop runs on while it grows. With 7
    // merged into 3 and 9 into 7, it becomes 3, then 3, 7, then 3, 7, 9. It goes by index because
    // push_back may move the elements.
    for (size_t i = 0; i < family.size(); ++i) {
        CachedStmt s = Db::cached(conn, "SELECT id FROM partner WHERE merged_into = ?;");
        s->bind(1, family[i]);
        while (s->step()) {
            if (seen.insert(s->i64(0)).second) family.push_back(s->i64(0));
        }
    }
    return family;
}

// The supplier ids mapped to `partner`, ascending.
std::vector<int64_t> suppliers_of(sqlite3* conn, int64_t partner) {
    std::vector<int64_t> ids;
    CachedStmt s = Db::cached(conn,
                              "SELECT legacy_id FROM partner_legacy_map WHERE side = 'supplier' AND partner_id = ? "
                              "ORDER BY legacy_id;");
    s->bind(1, partner);
    while (s->step()) ids.push_back(s->i64(0));
    return ids;
}

// Customers share their id with the partner row, but a family may also hold partners with no
// customer record; those are kept out of customer filters.
bool is_customer_record(sqlite3* conn, int64_t id) {
    CachedStmt s = Db::cached(conn, "SELECT 1 FROM customer WHERE id = ?;");
    s->bind(1, id);
    return s->step();
}

} // namespace

std::vector<int64_t> partner_family(sqlite3* conn, FamilySide side, int64_t archive_id) {
    std::vector<int64_t> ids{archive_id};
    const int64_t partner = partner_of(conn, side, archive_id);
    const int64_t survivor = partner > 0 ? survivor_of(conn, partner) : 0;
    if (survivor == 0) return ids;
    for (int64_t member : members_of(conn, survivor)) {
        if (side == FamilySide::customer) {
            if (is_customer_record(conn, member)) ids.push_back(member);
        } else {
            for (int64_t id : suppliers_of(conn, member)) ids.push_back(id);
        }
    }
    // The record usually turns up again among its family's members: 7, merged into 3, collects 7,
    // 3, 7 and leaves as 3, 7.
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    return ids;
}

void add_family_filter(sqlite3* conn, SqlWhere& where, std::string_view column, FamilySide side,
                       int64_t archive_id) {
    if (archive_id == 0) return;
    const std::vector<int64_t> ids = partner_family(conn, side, archive_id);
    // The list is never empty, as partner_family starts it with the archive id itself.
    if (ids.size() == 1) {
        where.add(" AND " + std::string(column) + " = ?", {ids.front()});
        return;
    }
    where.add_in(column, ids);
}

std::map<int64_t, FoldedSupplier> folded_suppliers(sqlite3* conn) {
    // Only partners merged into another, and their survivors, fold.
    std::unordered_map<int64_t, int64_t> merged_into;
    {
        Stmt s(conn, "SELECT id, merged_into FROM partner WHERE merged_into > 0;");
        while (s.step()) merged_into.emplace(s.i64(0), s.i64(1));
    }
    std::map<int64_t, std::vector<int64_t>> families;  // survivor -> members merged into it
    for (const auto& [id, into] : merged_into) {
        std::unordered_set<int64_t> seen{id};
        int64_t at = into;
        bool circle = false;
        // Climbs until a partner that has no link of its own. That may be a real survivor or a
        // missing row; the name query below tells them apart.
        for (auto it = merged_into.find(at); it != merged_into.end(); it = merged_into.find(at)) {
            if (!seen.insert(at).second) {
                circle = true;
                break;
            }
            at = it->second;
        }
        if (!circle) families[at].push_back(id);
    }
    std::map<int64_t, FoldedSupplier> out;
    Stmt name(conn, "SELECT name FROM partner WHERE id = ? AND merged_into = 0;");
    for (const auto& [survivor, members] : families) {
        // SQLite refuses new bindings on a statement that has been stepped and not reset.
        name.reset();
        name.bind(1, survivor);
        // A chain that breaks off, or a survivor without a name: nothing folds.
        if (!name.step() || name.view(0).empty()) continue;
        FoldedSupplier row;
        row.name = name.text(0);
        const std::vector<int64_t> own = suppliers_of(conn, survivor);
        std::vector<int64_t> all = own;
        for (int64_t member : members) {
            for (int64_t id : suppliers_of(conn, member)) all.push_back(id);
        }
        if (all.empty()) continue;
        // suppliers_of lists ids in ascending order, so front() is the survivor's smallest. If the
        // survivor has none and its members have 12 and 8, the row shows 8.
        row.id = own.empty() ? *std::min_element(all.begin(), all.end()) : own.front();
        for (int64_t id : all) out[id] = row;
    }
    return out;
}

} // namespace mirvel
