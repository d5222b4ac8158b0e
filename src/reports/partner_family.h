// What a report filter by one customer or supplier selects: the whole merge
// family the record belongs to, as the summaries group it. Read on the
// caller's connection, so the family and the rows come from one snapshot.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/sql_where.h"

struct sqlite3;

namespace mirvel {

enum class FamilySide { customer, supplier };

// The archive ids (customer ids, or the supplier ids documents carry) of
// the family of `archive_id`: the record itself, those merged into its
// partner, and for a merged-away record its family's survivor and the rest
// of the family. Ascending; just the id itself when its partner row is
// missing or its merge chain never reaches a survivor.
std::vector<int64_t> partner_family(sqlite3* conn, FamilySide side, int64_t archive_id);

// Adds the family of `archive_id` on `column` to `where`: " AND <column> = ?"
// for a family of one, " AND <column> IN (?, ...)" otherwise. Nothing for 0.
void add_family_filter(sqlite3* conn, SqlWhere& where, std::string_view column, FamilySide side,
                       int64_t archive_id);

// How the purchase summary folds suppliers: every supplier id of a merged
// family (one with more than one member) with the id and name its row
// shows, the survivor's. Suppliers outside merges are absent.
struct FoldedSupplier {
    int64_t id = 0;    // the survivor's own supplier id, else the family's smallest
    std::string name;  // the survivor partner's name
};
std::map<int64_t, FoldedSupplier> folded_suppliers(sqlite3* conn);

} // namespace mirvel
