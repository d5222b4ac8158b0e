// Merging partners and undoing a merge, with the merge log; the partner list
// the merge panel picks from. A merge rewrites no ledger, settlement or
// document row: it marks the sources merged into the target (every reader of
// partner keys follows merged_into) and gives the target the sources' roles.
//
// Invariants kept here:
//   1. a merge or an undo is one write transaction that changes only the
//      partner rows of its target and sources, one log row and one audit row;
//   2. neither reads the sources' history: the undo blocker counts only rows
//      above the marks the merge recorded (ids from next_id grow with time);
//   3. an undo runs only while no business written since the merge depends on
//      the merged state (new ledger rows or settlements of a source, under its
//      own keys or under the target's key for one of its archive rows).
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;

namespace mirvel {

class Db;

struct PartnerRow {
    int64_t id = 0;
    std::string code;
    std::string name;
    int64_t is_customer = 0;
    int64_t is_supplier = 0;
    int64_t merged_into = 0;  // 0 while live
    std::string origin;       // "MANUAL", "AUTO_ARCHIVE", ...
    int64_t status = 1;
    int64_t is_deleted = 0;
    std::vector<int64_t> supplier_ids;  // supplier archive ids mapped here; partner_rows only
};

// Result of a merge and of an undo. For an undo, code and name are those
// recorded at merge time.
struct PartnerMergeOutcome {
    int64_t log_id = 0;
    int64_t target_id = 0;
    std::string target_code;
    std::string target_name;
    std::vector<int64_t> source_ids;
};

// One row of partner_merge_log as stored.
struct PartnerMergeLogRow {
    int64_t id = 0;
    int64_t target_id = 0;
    std::string target_code;
    std::string target_name;
    int64_t target_is_customer = 0;  // roles before the merge
    int64_t target_is_supplier = 0;
    std::string target_snapshot;     // JSON object
    std::string source_ids;          // "12,15"
    std::string sources_snapshot;    // JSON array
    std::string moved_maps;          // JSON array of the sources' legacy map rows
    std::string source_keys;         // JSON array of the sources' ledger keys
    int64_t ledger_mark = 0;         // largest ar_ap_entry id at merge time
    int64_t settlement_mark = 0;     // largest settlement id at merge time
    std::string actor;
    std::string created_at;
    bool can_undo = true;
    std::string undo_reason;
    std::string undone_at;
    std::string undone_by;
};

// Refusals (nothing changes): NOT_FOUND "保留档案不存在", INVALID_INPUT
// "保留档案已被合并，不能作为目标", INVALID_INPUT "请选择至少一个要合并的档案，且不能
// 与保留档案相同" (ids <= 0, repeats and the target are dropped silently),
// NOT_FOUND "被合并档案 #<id> 不存在", INVALID_INPUT "档案「<name>」已被合并，不能重复合并".
PartnerMergeOutcome partner_merge(Db& db, int64_t target_id, const std::vector<int64_t>& source_ids,
                                  const std::string& actor);

// NOT_FOUND "合并日志不存在", or MERGE_UNDO_BLOCKED with the blocker text.
PartnerMergeOutcome partner_merge_undo(Db& db, int64_t log_id, const std::string& actor);

// Why the merge cannot be undone now; empty when it can. "合并日志不存在" as
// text for a missing log row.
std::string partner_merge_undo_blocker(const Db& db, int64_t log_id);

// Partners not soft-deleted, by code (byte order), merged and disabled ones
// included, each with its supplier_ids.
std::vector<PartnerRow> partner_rows(const Db& db);

// Log rows newest first. A limit below 1 means 50, above 200 means 200.
std::vector<PartnerMergeLogRow> partner_merge_logs(const Db& db, int32_t limit);

// As partner_merge_logs, with every row that is still undoable by its stored
// state checked against the blockers in the same read (the new business of
// all rows counted in one pass): a blocked row comes back with can_undo
// false and the blocker as undo_reason. The stored rows are not changed.
std::vector<PartnerMergeLogRow> partner_merge_logs_live(const Db& db, int32_t limit);

// The two statements the new-business blocker steps through, exposed so a
// test can read their query plans; each takes the lowest mark asked about.
const char* blocker_ledger_scan_sql();
const char* blocker_settlement_scan_sql();

} // namespace mirvel
