// Merge, undo and their blocker, the partner list and the merge log. Every
// operation is one Db::read or Db::write; the statements are fixed texts with
// bound values (IN lists get one "?" per value).
#include "partners/partner_merge.h"

#include <algorithm>
#include <cstdlib>
#include <cerrno>
#include <map>
#include <optional>
#include <set>

#include <nlohmann/json.hpp>

#include "core/context.h"
#include "core/db.h"
#include "core/error.h"
#include "masterdata/partner_keys.h"
#include "masterdata/partner_records.h"

namespace mirvel {

namespace {

using ordered_json = nlohmann::ordered_json;

constexpr int32_t kDefaultLogLimit = 50;
constexpr int32_t kMaxLogLimit = 200;
constexpr const char* kUndoneReason = "已撤销";

constexpr const char* kLogColumns =
    "id, target_partner_id, target_code, target_name, target_is_customer, target_is_supplier, target_snapshot, "
    "source_ids, sources_snapshot, moved_maps, source_keys, ledger_mark, settlement_mark, actor, created_at, "
    "can_undo, undo_reason, undone_at, undone_by";

// Compact, control bytes escaped, invalid UTF-8 replaced: every stored
// record parses again.
std::string dump(const ordered_json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool load_partner(sqlite3* conn, int64_t id, PartnerRow& row) {
    Stmt s(conn,
           "SELECT id, code, name, is_customer, is_supplier, merged_into, origin, status, is_deleted FROM partner "
           "WHERE id = ?;");
    s.bind(1, id);
    if (!s.step()) return false;
    row.id = s.i64(0);
    row.code = s.text(1);
    row.name = s.text(2);
    row.is_customer = s.i64(3);
    row.is_supplier = s.i64(4);
    row.merged_into = s.i64(5);
    row.origin = s.text(6);
    row.status = s.i64(7);
    row.is_deleted = s.i64(8);
    return true;
}

ordered_json snapshot(const PartnerRow& p) {
    ordered_json j = ordered_json::object();
    j["id"] = p.id;
    j["code"] = p.code;
    j["name"] = p.name;
    j["is_customer"] = p.is_customer;
    j["is_supplier"] = p.is_supplier;
    j["merged_into"] = p.merged_into;
    j["origin"] = p.origin;
    j["status"] = p.status;
    j["is_deleted"] = p.is_deleted;
    return j;
}

// Only the fixed names "ar_ap_entry", "settlement" and "partner_merge_log".
int64_t max_id(sqlite3* conn, const char* table) {
    Stmt s(conn, std::string("SELECT COALESCE(MAX(id), 0) FROM ") + table + ";");
    return s.step() ? s.i64(0) : 0;
}

std::string join_ids(const std::vector<int64_t>& ids) {
    std::string out;
    for (size_t i = 0; i < ids.size(); ++i) {
        if (i > 0) out += ',';
        out += std::to_string(ids[i]);
    }
    return out;
}

// Pieces that do not start with a number (after blanks) or leave 64 bits
// are skipped, as are empty pieces.
std::vector<int64_t> split_ids(const std::string& text) {
    std::vector<int64_t> ids;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find(',', start);
        if (end == std::string::npos) end = text.size();
        const std::string piece = text.substr(start, end - start);
        if (!piece.empty()) {
            errno = 0;
            char* stop = nullptr;
            const long long v = std::strtoll(piece.c_str(), &stop, 10);
            if (stop != piece.c_str() && errno != ERANGE) ids.push_back(v);
        }
        start = end + 1;
    }
    return ids;
}

std::string audit_detail(int64_t log_id, int64_t target_id, const std::vector<int64_t>& source_ids) {
    ordered_json j = ordered_json::object();
    j["log_id"] = log_id;
    j["target_id"] = target_id;
    j["source_ids"] = source_ids;
    return dump(j);
}

void read_log(const Stmt& s, PartnerMergeLogRow& r) {
    r.id = s.i64(0);
    r.target_id = s.i64(1);
    r.target_code = s.text(2);
    r.target_name = s.text(3);
    r.target_is_customer = s.i64(4);
    r.target_is_supplier = s.i64(5);
    r.target_snapshot = s.text(6);
    r.source_ids = s.text(7);
    r.sources_snapshot = s.text(8);
    r.moved_maps = s.text(9);
    r.source_keys = s.text(10);
    r.ledger_mark = s.i64(11);
    r.settlement_mark = s.i64(12);
    r.actor = s.text(13);
    r.created_at = s.text(14);
    r.can_undo = s.i64(15) != 0;
    r.undo_reason = s.text(16);
    r.undone_at = s.text(17);
    r.undone_by = s.text(18);
}

bool load_log(sqlite3* conn, int64_t log_id, PartnerMergeLogRow& row) {
    Stmt s(conn, std::string("SELECT ") + kLogColumns + " FROM partner_merge_log WHERE id = ?;");
    s.bind(1, log_id);
    if (!s.step()) return false;
    read_log(s, row);
    return true;
}

// The double-quoted strings of a text, for source_keys that the JSON reader
// refuses: a backslash before t, r or n gives that control character, before
// anything else that character itself.
std::vector<std::string> quoted_strings(const std::string& text) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i < text.size()) {
        if (text[i] != '"') {
            ++i;
            continue;
        }
        std::string value;
        ++i;
        bool closed = false;
        while (i < text.size()) {
            const char c = text[i++];
            if (c == '"') {
                closed = true;
                break;
            }
            if (c == '\\' && i < text.size()) {
                const char e = text[i++];
                value += e == 't' ? '\t' : e == 'r' ? '\r' : e == 'n' ? '\n' : e;
                continue;
            }
            value += c;
        }
        if (closed) out.push_back(std::move(value));
    }
    return out;
}

std::vector<std::string> read_source_keys(const std::string& text) {
    const nlohmann::json parsed = nlohmann::json::parse(text, nullptr, false);
    if (parsed.is_discarded()) return quoted_strings(text);
    std::vector<std::string> keys;
    if (!parsed.is_array()) return keys;
    for (const nlohmann::json& k : parsed) {
        if (k.is_string()) keys.push_back(k.get<std::string>());
    }
    return keys;
}

// The archive ids a source's keys name: customers by "C:", suppliers by "S:".
std::vector<int64_t> archive_ids(const std::vector<std::string>& keys, std::string_view prefix) {
    std::vector<int64_t> ids;
    for (const std::string& k : keys) {
        if (k.compare(0, 2, prefix) != 0) continue;
        if (const std::optional<int64_t> id = partner_key_number(k)) ids.push_back(*id);
    }
    return ids;
}

// What the new-business rule looks for on behalf of one log row: its marks,
// the sources' keys and the archive ids those keys name.
struct Scope {
    int64_t ledger_mark = 0;
    int64_t settlement_mark = 0;
    std::vector<std::string> keys;
    std::vector<int64_t> customers;
    std::vector<int64_t> suppliers;
};

struct NewBusiness {
    int64_t ledger = 0;
    int64_t settlements = 0;
};

// Which scopes a ledger row belongs to: by its key, or by the archive row
// it was written for (a customer on the receivable side, a supplier on the
// payable side), whatever key that row carries.
class ScopeIndex {
public:
    explicit ScopeIndex(const std::vector<Scope>& scopes) {
        for (size_t i = 0; i < scopes.size(); ++i) {
            for (const std::string& k : scopes[i].keys) by_key_[k].push_back(i);
            for (int64_t id : scopes[i].customers) by_customer_[id].push_back(i);
            for (int64_t id : scopes[i].suppliers) by_supplier_[id].push_back(i);
        }
    }
    template <typename Fn>
    void by_key(const std::string& key, Fn&& fn) const {
        if (auto it = by_key_.find(key); it != by_key_.end()) {
            for (size_t i : it->second) fn(i);
        }
    }
    template <typename Fn>
    void by_archive(int64_t direction, int64_t archive_id, Fn&& fn) const {
        if (direction != 1 && direction != -1) return;
        const auto& map = direction == 1 ? by_customer_ : by_supplier_;
        if (auto it = map.find(archive_id); it != map.end()) {
            for (size_t i : it->second) fn(i);
        }
    }

private:
    std::map<std::string, std::vector<size_t>> by_key_;
    std::map<int64_t, std::vector<size_t>> by_customer_;
    std::map<int64_t, std::vector<size_t>> by_supplier_;
};

// Counts, for every scope, the ledger rows and the settlements written
// after its marks that are business of its sources. One pass over each
// table from the lowest mark up, however many scopes: the cost is what was
// written since the oldest merge asked about, never the sources' history.
std::vector<NewBusiness> count_new_business(sqlite3* conn, const std::vector<Scope>& scopes) {
    std::vector<NewBusiness> counts(scopes.size());
    if (scopes.empty()) return counts;
    const ScopeIndex index(scopes);
    std::vector<int64_t> counted(scopes.size(), -1);  // the row or settlement last counted, per scope

    int64_t from = scopes.front().ledger_mark;
    for (const Scope& sc : scopes) from = std::min(from, sc.ledger_mark);
    {
        Stmt s(conn, blocker_ledger_scan_sql());
        s.bind(1, from);
        while (s.step()) {
            const int64_t id = s.i64(0);
            auto hit = [&](size_t i) {
                if (id <= scopes[i].ledger_mark || counted[i] == id) return;
                counted[i] = id;
                ++counts[i].ledger;
            };
            index.by_key(s.text(1), hit);
            index.by_archive(s.i64(3), s.i64(2), hit);
        }
    }

    std::fill(counted.begin(), counted.end(), -1);
    from = scopes.front().settlement_mark;
    for (const Scope& sc : scopes) from = std::min(from, sc.settlement_mark);
    Stmt s(conn, blocker_settlement_scan_sql());
    s.bind(1, from);
    while (s.step()) {
        const int64_t id = s.i64(0);
        auto hit = [&](size_t i) {
            if (id <= scopes[i].settlement_mark || counted[i] == id) return;
            counted[i] = id;
            ++counts[i].settlements;
        };
        index.by_key(s.text(1), hit);
        if (s.is_null(2)) continue;  // no allocation, or its entry is gone
        index.by_key(s.text(3), hit);
        index.by_archive(s.i64(5), s.i64(4), hit);
    }
    return counts;
}

std::string new_business_text(const NewBusiness& n) {
    if (n.ledger == 0 && n.settlements == 0) return {};
    return "合并后已有新业务写入被合并单位（台账 " + std::to_string(n.ledger) + " 条、收付款 " +
           std::to_string(n.settlements) + " 条），撤销会割裂新单据";
}

// The rules that need no counting, in order: undone already, the target
// gone or merged on, no sources, a source gone or no longer merged into the
// target.
std::string state_blocker(sqlite3* conn, const PartnerMergeLogRow& log) {
    if (!log.undone_at.empty()) return "该合并已于 " + log.undone_at + " 撤销，不能重复撤销";
    PartnerRow target;
    if (!load_partner(conn, log.target_id, target) || target.is_deleted != 0) return "保留档案已不存在，无法完整还原";
    if (target.merged_into != 0) return "保留档案已被后续合并到其他单位，请先撤销后续合并";
    const std::vector<int64_t> sources = split_ids(log.source_ids);
    if (sources.empty()) return "合并日志缺少被合并档案，无法撤销";
    for (int64_t id : sources) {
        PartnerRow source;
        if (!load_partner(conn, id, source) || source.is_deleted != 0) {
            return "被合并档案 #" + std::to_string(id) + " 已不存在，无法完整还原";
        }
        if (source.merged_into != log.target_id) {
            return "被合并档案 #" + std::to_string(id) + " 的合并状态已变化，请先处理后续合并";
        }
    }
    return {};
}

Scope scope_of(const PartnerMergeLogRow& log) {
    Scope sc;
    sc.ledger_mark = log.ledger_mark;
    sc.settlement_mark = log.settlement_mark;
    sc.keys = read_source_keys(log.source_keys);
    sc.customers = archive_ids(sc.keys, "C:");
    sc.suppliers = archive_ids(sc.keys, "S:");
    return sc;
}

// The blocker of each row, empty where the undo may run; the new business
// of all of them is counted in one pass. Rows whose sources have no keys
// have nothing to count.
std::vector<std::string> blockers_of(sqlite3* conn, const std::vector<const PartnerMergeLogRow*>& logs) {
    std::vector<std::string> blockers(logs.size());
    std::vector<Scope> scopes;
    std::vector<size_t> scoped;  // position in `logs` of each scope
    for (size_t i = 0; i < logs.size(); ++i) {
        blockers[i] = state_blocker(conn, *logs[i]);
        if (!blockers[i].empty()) continue;
        Scope sc = scope_of(*logs[i]);
        if (sc.keys.empty()) continue;
        scopes.push_back(std::move(sc));
        scoped.push_back(i);
    }
    const std::vector<NewBusiness> counts = count_new_business(conn, scopes);
    for (size_t k = 0; k < scoped.size(); ++k) blockers[scoped[k]] = new_business_text(counts[k]);
    return blockers;
}

std::string blocker_of(sqlite3* conn, const PartnerMergeLogRow& log) { return blockers_of(conn, {&log}).front(); }

// The sources' ledger keys: each source's own "P:", "C:" (customer role) and
// "S:" keys, and those of partners merged into a source before, whose new
// business is keyed to the survivor as well. Sorted, without repeats.
std::vector<std::string> collect_source_keys(sqlite3* conn, const std::vector<int64_t>& sources) {
    std::set<std::string> keys;
    for (int64_t id : sources) {
        for (std::string& k : partner_key_aliases(conn, "P:" + std::to_string(id))) keys.insert(std::move(k));
    }
    return {keys.begin(), keys.end()};
}

ordered_json moved_maps_of(sqlite3* conn, const std::vector<int64_t>& sources) {
    ordered_json maps = ordered_json::array();
    for (int64_t id : sources) {
        Stmt s(conn,
               "SELECT side, legacy_id, partner_id, legacy_code, partner_code FROM partner_legacy_map WHERE "
               "partner_id = ? ORDER BY side, legacy_id;");
        s.bind(1, id);
        while (s.step()) {
            ordered_json m = ordered_json::object();
            m["side"] = s.text(0);
            m["legacy_id"] = s.i64(1);
            m["partner_id"] = s.i64(2);
            m["legacy_code"] = s.text(3);
            m["partner_code"] = s.text(4);
            maps.push_back(std::move(m));
        }
    }
    return maps;
}

int32_t clamp_limit(int32_t limit) {
    if (limit < 1) return kDefaultLogLimit;
    return std::min(limit, kMaxLogLimit);
}

std::vector<PartnerMergeLogRow> read_logs(sqlite3* conn, int32_t limit) {
    std::vector<PartnerMergeLogRow> rows;
    Stmt s(conn, std::string("SELECT ") + kLogColumns + " FROM partner_merge_log ORDER BY id DESC LIMIT ?;");
    s.bind(1, static_cast<int64_t>(clamp_limit(limit)));
    while (s.step()) {
        PartnerMergeLogRow r;
        read_log(s, r);
        rows.push_back(std::move(r));
    }
    return rows;
}

} // namespace

const char* blocker_ledger_scan_sql() {
    // Whatever the keys, the scan is the primary-key range above the mark:
    // the rows written since the merge, however long the sources' history.
    return "SELECT id, partner_key, partner_id, direction FROM ar_ap_entry WHERE id > ? ORDER BY id;";
}

const char* blocker_settlement_scan_sql() {
    // One row per allocation (one row for a settlement without any): a
    // settlement is a source's business by its own key or by an entry of a
    // source that it settles, whatever key the settlement carries.
    return "SELECT s.id, s.partner_key, e.id, e.partner_key, e.partner_id, e.direction FROM settlement s "
           "LEFT JOIN settlement_allocation a ON a.settlement_id = s.id LEFT JOIN ar_ap_entry e ON e.id = a.entry_id "
           "WHERE s.id > ? ORDER BY s.id;";
}

PartnerMergeOutcome partner_merge(Db& db, int64_t target_id, const std::vector<int64_t>& source_ids,
                                  const std::string& actor) {
    PartnerMergeOutcome outcome;
    db.write([&](sqlite3* conn) {
        PartnerRow target;
        if (!load_partner(conn, target_id, target) || target.is_deleted != 0) {
            throw AppError("NOT_FOUND", "保留档案不存在");
        }
        if (target.merged_into != 0) throw AppError("INVALID_INPUT", "保留档案已被合并，不能作为目标");

        std::vector<int64_t> sources;
        for (int64_t id : source_ids) {
            if (id < 1 || id == target_id) continue;
            if (std::find(sources.begin(), sources.end(), id) != sources.end()) continue;
            sources.push_back(id);
        }
        if (sources.empty()) {
            throw AppError("INVALID_INPUT", "请选择至少一个要合并的档案，且不能与保留档案相同");
        }

        ordered_json sources_snapshot = ordered_json::array();
        int64_t is_customer = target.is_customer != 0 ? 1 : 0;
        int64_t is_supplier = target.is_supplier != 0 ? 1 : 0;
        for (int64_t id : sources) {
            PartnerRow source;
            if (!load_partner(conn, id, source) || source.is_deleted != 0) {
                throw AppError("NOT_FOUND", "被合并档案 #" + std::to_string(id) + " 不存在");
            }
            if (source.merged_into != 0) {
                throw AppError("INVALID_INPUT", "档案「" + source.name + "」已被合并，不能重复合并");
            }
            sources_snapshot.push_back(snapshot(source));
            if (source.is_customer != 0) is_customer = 1;
            if (source.is_supplier != 0) is_supplier = 1;
        }

        const std::vector<std::string> keys = collect_source_keys(conn, sources);
        const ordered_json maps = moved_maps_of(conn, sources);
        const int64_t ledger_mark = max_id(conn, "ar_ap_entry");
        const int64_t settlement_mark = max_id(conn, "settlement");
        const std::string now = now_text();
        const int64_t log_id = max_id(conn, "partner_merge_log") + 1;

        Stmt insert(conn,
                    "INSERT INTO partner_merge_log (id, target_partner_id, target_code, target_name, "
                    "target_is_customer, target_is_supplier, target_snapshot, source_ids, sources_snapshot, "
                    "moved_maps, source_keys, ledger_mark, settlement_mark, actor, created_at, can_undo, "
                    "undo_reason, undone_at, undone_by) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
                    "'', '', '');");
        insert.bind(1, log_id).bind(2, target.id).bind(3, target.code).bind(4, target.name);
        insert.bind(5, int64_t{target.is_customer != 0 ? 1 : 0}).bind(6, int64_t{target.is_supplier != 0 ? 1 : 0});
        insert.bind(7, dump(snapshot(target))).bind(8, join_ids(sources)).bind(9, dump(sources_snapshot));
        insert.bind(10, dump(maps)).bind(11, dump(ordered_json(keys))).bind(12, ledger_mark);
        insert.bind(13, settlement_mark).bind(14, actor).bind(15, now).bind(16, int64_t{1});
        insert.run();

        std::vector<int64_t> touched = sources;
        touched.push_back(target.id);
        raise_archive_versions(conn, touched);
        for (int64_t id : sources) {
            Stmt s(conn, "UPDATE partner SET merged_into = ?, updated_at = ?, updated_by = ? WHERE id = ? AND merged_into = 0;");
            s.bind(1, target.id).bind(2, now).bind(3, actor).bind(4, id);
            s.run();
        }
        Stmt roles(conn, "UPDATE partner SET is_customer = ?, is_supplier = ?, updated_at = ?, updated_by = ? WHERE id = ?;");
        roles.bind(1, is_customer).bind(2, is_supplier).bind(3, now).bind(4, actor).bind(5, target.id);
        roles.run();

        audit_write_as(conn, actor, "partner_merge", "partner", target.id, target.code,
                       audit_detail(log_id, target.id, sources));
        outcome = {log_id, target.id, target.code, target.name, sources};
    });
    return outcome;
}

PartnerMergeOutcome partner_merge_undo(Db& db, int64_t log_id, const std::string& actor) {
    PartnerMergeOutcome outcome;
    db.write([&](sqlite3* conn) {
        PartnerMergeLogRow log;
        if (!load_log(conn, log_id, log)) throw AppError("NOT_FOUND", "合并日志不存在");
        const std::string blocker = blocker_of(conn, log);
        if (!blocker.empty()) throw AppError("MERGE_UNDO_BLOCKED", blocker);

        const std::string now = now_text();
        const std::vector<int64_t> sources = split_ids(log.source_ids);
        std::vector<int64_t> touched = sources;
        touched.push_back(log.target_id);
        raise_archive_versions(conn, touched);
        for (int64_t id : sources) {
            Stmt s(conn, "UPDATE partner SET merged_into = 0, updated_at = ?, updated_by = ? WHERE id = ? AND merged_into = ?;");
            s.bind(1, now).bind(2, actor).bind(3, id).bind(4, log.target_id);
            s.run();
        }
        Stmt roles(conn, "UPDATE partner SET is_customer = ?, is_supplier = ?, updated_at = ?, updated_by = ? WHERE id = ?;");
        roles.bind(1, log.target_is_customer).bind(2, log.target_is_supplier).bind(3, now).bind(4, actor);
        roles.bind(5, log.target_id);
        roles.run();
        Stmt mark(conn, "UPDATE partner_merge_log SET can_undo = 0, undo_reason = ?, undone_at = ?, undone_by = ? WHERE id = ?;");
        mark.bind(1, kUndoneReason).bind(2, now).bind(3, actor).bind(4, log.id);
        mark.run();

        audit_write_as(conn, actor, "partner_merge_undo", "partner", log.target_id, log.target_code,
                       audit_detail(log.id, log.target_id, sources));
        outcome = {log.id, log.target_id, log.target_code, log.target_name, sources};
    });
    return outcome;
}

std::string partner_merge_undo_blocker(const Db& db, int64_t log_id) {
    std::string blocker;
    db.read([&](sqlite3* conn) {
        PartnerMergeLogRow log;
        blocker = load_log(conn, log_id, log) ? blocker_of(conn, log) : std::string("合并日志不存在");
    });
    return blocker;
}

std::vector<PartnerRow> partner_rows(const Db& db) {
    std::vector<PartnerRow> rows;
    db.read([&](sqlite3* conn) {
        Stmt s(conn,
               "SELECT id, code, name, is_customer, is_supplier, merged_into, origin, status, is_deleted FROM partner "
               "WHERE is_deleted = 0 ORDER BY code;");
        while (s.step()) {
            PartnerRow r;
            r.id = s.i64(0);
            r.code = s.text(1);
            r.name = s.text(2);
            r.is_customer = s.i64(3);
            r.is_supplier = s.i64(4);
            r.merged_into = s.i64(5);
            r.origin = s.text(6);
            r.status = s.i64(7);
            r.is_deleted = s.i64(8);
            rows.push_back(std::move(r));
        }
        // One pass over the supplier map rather than a query per partner.
        std::map<int64_t, std::vector<int64_t>> suppliers;
        Stmt m(conn, "SELECT partner_id, legacy_id FROM partner_legacy_map WHERE side = 'supplier' ORDER BY partner_id, legacy_id;");
        while (m.step()) suppliers[m.i64(0)].push_back(m.i64(1));
        for (PartnerRow& r : rows) {
            if (auto it = suppliers.find(r.id); it != suppliers.end()) r.supplier_ids = std::move(it->second);
        }
    });
    return rows;
}

std::vector<PartnerMergeLogRow> partner_merge_logs(const Db& db, int32_t limit) {
    std::vector<PartnerMergeLogRow> rows;
    db.read([&](sqlite3* conn) { rows = read_logs(conn, limit); });
    return rows;
}

std::vector<PartnerMergeLogRow> partner_merge_logs_live(const Db& db, int32_t limit) {
    std::vector<PartnerMergeLogRow> rows;
    db.read([&](sqlite3* conn) {
        rows = read_logs(conn, limit);
        std::vector<const PartnerMergeLogRow*> undoable;
        std::vector<size_t> at;
        for (size_t i = 0; i < rows.size(); ++i) {
            if (!rows[i].can_undo) continue;
            undoable.push_back(&rows[i]);
            at.push_back(i);
        }
        const std::vector<std::string> blockers = blockers_of(conn, undoable);
        for (size_t k = 0; k < at.size(); ++k) {
            if (blockers[k].empty()) continue;
            rows[at[k]].can_undo = false;
            rows[at[k]].undo_reason = blockers[k];
        }
    });
    return rows;
}

} // namespace mirvel
