// Partner rows that stand for customer and supplier archive rows: lookup,
// creation on demand and following merges to the surviving partner.
// Everything runs on the caller's connection inside the caller's transaction;
// nothing here opens a transaction or writes an audit row.
#pragma once
#include <cstdint>
#include <vector>

struct sqlite3;

namespace mirvel {

// Which archive table a partner row was made from.
enum class PartnerSide { customer = 0, supplier = 1 };

// Follows merged_into from a partner id towards the surviving partner, at most
// 32 links (a cycle stops wherever the walk has got to). Ids <= 0 come back
// unchanged, as does an id without partner row.
int64_t follow_merged(sqlite3* conn, int64_t partner_id);

// Surviving partner id of the archive row (merges followed, at most 32
// links), 0 when the archive id is <= 0 or no partner row stands for it.
// Reads only.
int64_t find_partner_for_archive(sqlite3* conn, PartnerSide side, int64_t archive_id);

// As find_partner_for_archive, but creates the partner row (and a supplier's
// map row) from the archive row when it is missing. 0 when the archive row
// does not exist or three creation attempts failed. Call inside Db::write.
int64_t ensure_partner_for_archive(sqlite3* conn, PartnerSide side, int64_t archive_id);

// Raises by one the version of every live customer and supplier whose own
// partner row is among `partner_ids`: merging or unmerging those rows changes
// what the records' edit pages show (the limit of the surviving partner), so
// an edit begun before it is stale.
void raise_archive_versions(sqlite3* conn, const std::vector<int64_t>& partner_ids);

} // namespace mirvel
