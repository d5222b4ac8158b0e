/*
 * Reads the id out of a partner key, walks the merge chain to its end and answers from the row
 * found there. partner_dimension_key is the hub: names, labels and aliases go through it first,
 * and so does a direction that the key's prefix doesn't settle. A key that reaches no partner row
 * falls back to its own archive table or its own text. The way back, from the surviving partner to
 * the keys that lead to it, lets a query over stored rows match old keys as they are. No state is
 * kept between calls.
 */
#include "masterdata/partner_keys.h"

#include <charconv>
#include <optional>
#include <unordered_set>

#include "core/db.h"
#include "core/error.h"
#include "core/sql_where.h"

namespace mirvel {

namespace {

// Works for two-character prefixes only, as it compares just the first two characters. A key
// shorter than that is no error: substr gives what there is and the comparison fails.
bool has_prefix(std::string_view key, std::string_view prefix) { return key.substr(0, 2) == prefix; }

// partner_key_number, but a body of digits too long for 64 bits is refused
// rather than taken for "no number": no stored key can hold such an id.
std::optional<int64_t> numeric_body(std::string_view key) {
    bool out_of_range = false;
    const std::optional<int64_t> value = partner_key_number(key, &out_of_range);
    if (out_of_range) throw AppError("INVALID_INPUT", "往来单位标识中的编号超出范围: " + std::string(key));
    return value;
}

// Rows marked deleted count as well, so a key stored before its partner was retired still folds.
bool partner_exists(sqlite3* conn, int64_t id) {
    CachedStmt s_handle = Db::cached(conn, "SELECT 1 FROM partner WHERE id = ?;");
    Stmt& s = *s_handle;
    s.bind(1, id);
    return s.step();
}

std::string p_key(int64_t id) { return "P:" + std::to_string(id); }

} // namespace

std::optional<int64_t> partner_key_number(std::string_view key, bool* out_of_range) {
    if (out_of_range) *out_of_range = false;
    if (key.size() < 3) return std::nullopt;
    const std::string_view body = key.substr(2);
    // Checked before from_chars, which would accept a leading minus: "P:-5" has no number here.
    for (char c : body) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    int64_t value = 0;
    const auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value);
    // With nothing but digits in the body, overflow is the one way to fail: 9223372036854775807
    // still parses, one more sets the flag.
    if (ec != std::errc() || end != body.data() + body.size()) {
        if (out_of_range) *out_of_range = true;
        return std::nullopt;
    }
    return value;
}

std::string partner_key_for_archive(sqlite3* conn, PartnerSide side, int64_t archive_id, std::string_view name,
                                    bool create) {
    // An archive row that yields no partner isn't an error: the key then falls back to the typed
    // name. Customer 12 whose partner row 12 was merged into 40 gives "P:40"; if no row stands for
    // it, the name "Li" gives "T:Li".
    if (archive_id > 0) {
        const int64_t partner = create ? ensure_partner_for_archive(conn, side, archive_id)
                                       : find_partner_for_archive(conn, side, archive_id);
        if (partner > 0) return p_key(partner);
    }
    if (name.empty()) return std::string(kUnnamedPartnerKey);
    return "T:" + std::string(name);
}

std::string partner_dimension_key(sqlite3* conn, std::string_view key) {
    const bool is_p = has_prefix(key, "P:");
    const bool is_c = has_prefix(key, "C:");
    const bool is_s = has_prefix(key, "S:");
    // "T:" keys and unknown prefixes leave before any parsing, so a typed name made of many digits
    // can't raise the range error.
    if (!is_p && !is_c && !is_s) return std::string(key);
    const std::optional<int64_t> number = numeric_body(key);
    if (!number) return std::string(key);
    if (is_p) {
        // follow_merged hands back an id without a row as it came, so without this test "P:007"
        // would turn into "P:7" although no such partner exists.
        if (!partner_exists(conn, *number)) return std::string(key);
        return p_key(follow_merged(conn, *number));
    }
    const int64_t partner =
        find_partner_for_archive(conn, is_c ? PartnerSide::customer : PartnerSide::supplier, *number);
    return partner > 0 ? p_key(partner) : std::string(key);
}

// Climbs to the surviving partner first and then walks down, so any member of a merged family
// gives the same list. With 12 and 15 merged into 40, customer role on row 12 and supplier 7
// mapped to 15, the key "P:12" gives "P:40", "P:12", "P:15", "C:12", "S:7".
std::vector<std::string> partner_key_aliases(sqlite3* conn, std::string_view key) {
    const std::string canonical = partner_dimension_key(conn, key);
    const std::optional<int64_t> root = has_prefix(canonical, "P:") ? numeric_body(canonical) : std::nullopt;
    if (!root) return {std::string(key)};

    // Breadth-first over merged_into; the seen set makes a cycle harmless.
    std::vector<int64_t> family{*root};
    std::unordered_set<int64_t> seen{*root};
    for (size_t i = 0; i < family.size(); ++i) {
        CachedStmt s_handle = Db::cached(conn, "SELECT id FROM partner WHERE merged_into = ? ORDER BY id;");
        Stmt& s = *s_handle;
        s.bind(1, family[i]);
        while (s.step()) {
            const int64_t child = s.i64(0);
            if (seen.insert(child).second) family.push_back(child);
        }
    }

    // One pass per prefix keeps the promised order; a single loop would mix the kinds. The
    // canonical key comes first because the family starts with the root.
    std::vector<std::string> aliases;
    for (int64_t id : family) aliases.push_back(p_key(id));
    // A customer's own partner row has the customer's id, so the flag is enough to form the key.
    // Suppliers have ids of their own and need the map below, where several may point to one
    // partner.
    for (int64_t id : family) {
        CachedStmt s_handle = Db::cached(conn, "SELECT 1 FROM partner WHERE id = ? AND is_customer = 1;");
        Stmt& s = *s_handle;
        s.bind(1, id);
        if (s.step()) aliases.push_back("C:" + std::to_string(id));
    }
    for (int64_t id : family) {
        CachedStmt s_handle = Db::cached(conn,
               "SELECT legacy_id FROM partner_legacy_map WHERE side = 'supplier' AND partner_id = ? ORDER BY "
               "legacy_id;");
        Stmt& s = *s_handle;
        s.bind(1, id);
        while (s.step()) aliases.push_back("S:" + std::to_string(s.i64(0)));
    }
    return aliases;
}

std::string partner_key_name(sqlite3* conn, std::string_view key) {
    const std::string canonical = partner_dimension_key(conn, key);
    if (has_prefix(canonical, "P:")) {
        if (const std::optional<int64_t> id = numeric_body(canonical)) {
            CachedStmt s_handle = Db::cached(conn, "SELECT name FROM partner WHERE id = ?;");
            Stmt& s = *s_handle;
            s.bind(1, *id);
            if (s.step()) return s.text(0);
        }
    }
    // Reached when the key led to no partner row. The archive table of the original key is asked
    // instead, so "C:12" without a partner row still shows the name of customer 12, deleted or
    // not.
    const char* sql = nullptr;
    if (has_prefix(key, "C:")) {
        sql = "SELECT name FROM customer WHERE id = ?;";
    } else if (has_prefix(key, "S:")) {
        sql = "SELECT name FROM supplier WHERE id = ?;";
    } else if (has_prefix(key, "P:")) {
        sql = "SELECT name FROM partner WHERE id = ?;";
    } else {
        return {};
    }
    const std::optional<int64_t> id = numeric_body(key);
    if (!id) return {};
    CachedStmt s_handle = Db::cached(conn, sql);
    Stmt& s = *s_handle;
    s.bind(1, *id);
    return s.step() ? s.text(0) : std::string();
}

// The prefix wins over the partner's roles: "S:7" is a payable even when its partner is a customer
// too, and no query is needed for it.
int partner_key_direction(sqlite3* conn, std::string_view key) {
    if (has_prefix(key, "S:")) return -1;
    if (has_prefix(key, "C:")) return 1;

    const std::string canonical = partner_dimension_key(conn, key);
    if (has_prefix(canonical, "P:")) {
        if (const std::optional<int64_t> id = numeric_body(canonical)) {
            CachedStmt s_handle = Db::cached(conn, "SELECT is_customer, is_supplier FROM partner WHERE id = ?;");
            Stmt& s = *s_handle;
            s.bind(1, *id);
            if (s.step()) {
                const bool customer = s.i64(0) != 0;
                const bool supplier = s.i64(1) != 0;
                // Decides only when exactly one role is set; both or neither go on to the entries.
                if (customer != supplier) return supplier ? -1 : 1;
            }
        }
    }

    // Both roles or none, or a name typed without archive row ("T:", whose
    // only alias is itself): let the live entries decide.
    SqlWhere where(" WHERE status <> 'VOIDED'");
    where.add_in("partner_key", partner_key_aliases(conn, key));  // never empty
    CachedStmt s_handle = Db::cached(conn,
           "SELECT COALESCE(SUM(CASE WHEN direction = 1 THEN 1 ELSE 0 END), 0), COALESCE(SUM(CASE WHEN direction = "
           "-1 THEN 1 ELSE 0 END), 0) FROM ar_ap_entry" +
               where.sql() + ";");
    Stmt& s = *s_handle;
    where.bind_to(s);
    // A sum without GROUP BY gives one row even when no entry matches, and COALESCE turns its
    // NULLs into 0.
    s.step();
    const int64_t receivables = s.i64(0);
    const int64_t payables = s.i64(1);
    // No receivables and 3 payables give -1; 1 and 3 give 1, and so does a partner without
    // entries.
    return receivables == 0 && payables > 0 ? -1 : 1;
}

std::string unnamed_partner_text(int direction) { return direction == -1 ? "未指定供应商" : "未指定客户"; }

std::string partner_label_text(const std::string& name, const std::string& code) {
    return code.empty() ? name : name + "（" + code + "）";
}

PartnerLabel partner_label(sqlite3* conn, std::string_view key, int direction) {
    PartnerLabel out;
    // Handled before any lookup, since a typed name has no row. A bare "T:" is treated like the
    // unnamed key, so the label is never blank here.
    if (has_prefix(key, "T:")) {
        out.name = key == kUnnamedPartnerKey || key.size() == 2 ? unnamed_partner_text(direction)
                                                                  : std::string(key.substr(2));
        return out;
    }
    const std::string canonical = partner_dimension_key(conn, key);
    const char* sql = nullptr;
    // The id and the table must come from the same key. "S:7" folded to "P:900" reads partner 900;
    // unfolded it reads supplier 7, so `numbered` changes together with `sql`.
    std::string_view numbered = canonical;
    if (has_prefix(canonical, "P:")) {
        sql = "SELECT name, code FROM partner WHERE id = ?;";
    } else if (has_prefix(key, "C:")) {
        sql = "SELECT name, code FROM customer WHERE id = ?;";
        numbered = key;
    } else if (has_prefix(key, "S:")) {
        sql = "SELECT name, code FROM supplier WHERE id = ?;";
        numbered = key;
    } else {
        return out;
    }
    // Numbers out of range were already refused by partner_dimension_key, so nullopt means a body
    // that isn't a number, as in "C:abc", and the label stays empty.
    const std::optional<int64_t> id = partner_key_number(numbered);
    if (!id) return out;
    CachedStmt s_handle = Db::cached(conn, sql);
    Stmt& s = *s_handle;
    s.bind(1, *id);
    if (s.step()) {
        out.name = s.text(0);
        out.code = s.text(1);
    }
    return out;
}

} // namespace mirvel
