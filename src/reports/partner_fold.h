// How the reports that group by partner (the dashboard's debtors, the
// ageing) fold the keys of merged partners into the surviving one, in SQL,
// while they read: one copy of the fragment for both.
#pragma once
#include <string>
#include <string_view>
#include <unordered_map>

struct sqlite3;

namespace mirvel {

// "WITH RECURSIVE" and two tables, to be followed by further tables or the
// query:
//   merge_chain(src_id, root_id): every partner reached from an unmerged
//     partner through merged_into links, with that root (a partner whose
//     chain never ends at an unmerged one is absent);
//   key_dim(key, dim): "P:<id>" of each chain member, "C:<customer id>" and
//     "S:<legacy supplier id>" (supplier side of partner_legacy_map), each
//     to "P:<root>"; a customer or mapped partner outside every chain keeps
//     its own id. A key the map lacks ("T:" keys among them) stays as it is.
inline constexpr const char* kPartnerFoldCte =
    "WITH RECURSIVE merge_chain(src_id, root_id) AS ("
    "SELECT id, id FROM partner WHERE merged_into = 0 "
    "UNION SELECT p.id, m.root_id FROM partner p JOIN merge_chain m ON p.merged_into = m.src_id), "
    "key_dim(key, dim) AS ("
    "SELECT 'P:' || src_id, 'P:' || root_id FROM merge_chain "
    "UNION ALL SELECT 'C:' || c.id, 'P:' || COALESCE(m.root_id, c.id) FROM customer c "
    "LEFT JOIN merge_chain m ON m.src_id = c.id "
    "UNION ALL SELECT 'S:' || x.legacy_id, 'P:' || COALESCE(m.root_id, x.partner_id) FROM partner_legacy_map x "
    "LEFT JOIN merge_chain m ON m.src_id = x.partner_id WHERE x.side = 'supplier')";

// Every key of key_dim with the folded key it stands for, read once: a
// report folds its few sums per stored key through it in memory instead of
// joining key_dim, which SQLite walks whole for each row.
std::unordered_map<std::string, std::string> partner_key_dims(sqlite3* conn);

// SQL for the partner id a folded key names: the number after "P:" when the
// rest is all digits, else 0.
inline std::string partner_id_sql(std::string_view key_column) {
    const std::string k(key_column);
    return "(CASE WHEN substr(" + k + ", 1, 2) = 'P:' AND length(" + k + ") > 2 AND substr(" + k +
           ", 3) NOT GLOB '*[^0-9]*' THEN CAST(substr(" + k + ", 3) AS INTEGER) ELSE 0 END)";
}

} // namespace mirvel
