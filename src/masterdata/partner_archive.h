// How a partner row follows the customer or supplier archive row it stands
// for: renamed with it, and retired with it when no other live archive row
// reaches it any more. Plus the start-up repair of rows that outlived their
// records before this was so. Everything runs on the caller's connection
// inside the caller's write transaction.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "masterdata/partner_records.h"

struct sqlite3;

namespace mirvel {

enum class PartnerRetired {
    role_dropped,  // other live records reach the row: it only lost the role
    deleted,       // no live record reaches it: marked deleted
};

struct PartnerRetirement {
    int64_t partner_id = 0;
    PartnerRetired what = PartnerRetired::deleted;
};

// After the archive row was soft-deleted: its own partner row (merges not
// followed) is marked deleted unless another live customer or supplier
// reaches it, directly or through merged_into; then it stays live and loses
// the deleted record's role unless another live record of that role reaches
// it too. The rows it was merged into, link by link, were reached through it:
// the same rule applies to each. Returns the rows changed.
std::vector<PartnerRetirement> retire_partner_of_archive(sqlite3* conn, PartnerSide side, int64_t archive_id);

// After the archive row was renamed: its own partner row takes the name.
void rename_partner_of_archive(sqlite3* conn, PartnerSide side, int64_t archive_id, std::string_view name);

// Start-up repair: live partner rows of deleted customers and suppliers get
// what retire_partner_of_archive would have done. Running it again changes
// nothing. Returns one line per change, for the log.
std::vector<std::string> repair_partners_of_deleted_archives(sqlite3* conn);

} // namespace mirvel
