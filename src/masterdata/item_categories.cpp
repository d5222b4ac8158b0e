/*
 * Keeps the category tree in item_category and turns it into ordered lists, subtree id sets and
 * full names. The service methods open the transaction and hand its connection to helpers, which
 * refuse work by throwing AppError. Create and update trim and check the name, look for a sibling
 * of the same name, store the row, then compare full names over the live tree before the audit row
 * is written. Paths tie the parts together: moves and subtree reads match on a path prefix, and
 * sorting by the ids in the path gives the parent-first order that category_full_names relies on.
 */
#include "masterdata/item_categories.h"

#include <algorithm>
#include <string_view>
#include <unordered_map>

#include "core/context.h"
#include "core/db.h"
#include "core/error.h"
#include "core/ids.h"
#include "core/record_ops.h"
#include "core/text_rules.h"

namespace mirvel {

namespace {

// Counted in UTF-8 characters after trimming, not in bytes.
constexpr size_t kMaxNameChars = 50;

// The C library's white space in its default locale; nothing beyond ASCII.
bool is_c_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Counts the bytes that start a character: continuation bytes have the form 10xxxxxx and are
// skipped. "水果" is six bytes and counts as 2.
size_t utf8_chars(const std::string& text) {
    size_t n = 0;
    for (unsigned char c : text) {
        if ((c & 0xC0) != 0x80) ++n;
    }
    return n;
}

// Returns the trimmed name, which callers must use for every later check and for storage;
// otherwise " 水果" and "水果" would pass as different siblings.
std::string validated_name(const std::string& name) {
    size_t begin = 0;
    size_t end = name.size();
    while (begin < end && is_c_space(name[begin])) ++begin;
    while (end > begin && is_c_space(name[end - 1])) --end;
    // For a name of white space alone, begin has reached end, so this yields an empty string and
    // the next check refuses it.
    std::string trimmed = name.substr(begin, end - begin);
    if (trimmed.empty()) throw AppError("INVALID_INPUT", "分类名称不能为空");
    if (utf8_chars(trimmed) > kMaxNameChars) throw AppError("INVALID_INPUT", "分类名称最多 50 个字符");
    // Full paths join names with "/": a name holding one would read as two
    // levels in the item sheets.
    if (trimmed.find('/') != std::string::npos) throw AppError("INVALID_INPUT", "分类名称不能包含「/」");
    return trimmed;
}

// Control characters are refused in a new or changed name; the length has
// its own, shorter limit above.
void check_name_characters(const std::string& name, const std::string* stored) {
    check_changed_text(name, stored, "分类名称", TextRule::name);
}

// Doubles as an existence check: a missing or soft-deleted row throws NOT_FOUND, so callers go on
// with a live one. No item is read, so item_count stays 0.
ItemCategoryRow load(sqlite3* conn, int64_t id) {
    Stmt s(conn, "SELECT id, parent_id, name, path, sort_order, status, version FROM item_category WHERE id = ? AND is_deleted = 0;");
    s.bind(1, id);
    if (!s.step()) throw AppError("NOT_FOUND", "商品分类不存在或已删除");
    ItemCategoryRow row;
    row.id = s.i64(0);
    row.parent_id = s.i64(1);
    row.name = s.text(2);
    row.path = s.text(3);
    row.sort_order = s.i64(4);
    row.status = s.i64(5) != 0;
    row.version = s.i64(6);
    row.depth = category_depth(row.path);
    return row;
}

// Soft-deleted siblings do not block a name. Update passes the row's own id as exclude_id so that
// keeping its name is no clash; create passes 0, which excludes nothing because 0 stands for the
// top level and is no category's id.
void ensure_sibling_unique(sqlite3* conn, int64_t parent_id, const std::string& name, int64_t exclude_id) {
    Stmt s(conn,
           "SELECT 1 FROM item_category WHERE parent_id = ? AND name = ? AND is_deleted = 0 AND id <> ? LIMIT 1;");
    s.bind(1, parent_id).bind(2, name).bind(3, exclude_id);
    if (s.step()) throw AppError("DUPLICATE_NAME", "同一级下已存在分类「" + name + "」");
}

// The prefix to which a child appends its own id and a slash: "/" for the top level gives "/7/",
// and "/7/" gives "/7/9/". A missing or deleted parent throws NOT_FOUND through load.
std::string parent_path(sqlite3* conn, int64_t parent_id) {
    if (parent_id == 0) return "/";
    return load(conn, parent_id).path;
}

// The numbers between the slashes, in order; empty segments are skipped.
std::vector<int64_t> path_key(const std::string& path) {
    std::vector<int64_t> key;
    int64_t value = 0;
    bool in_number = false;
    for (char c : path) {
        if (c == '/') {
            // A number is stored when the slash after it is reached, so "/7/12/" gives {7, 12};
            // digits without a closing slash would be left out.
            if (in_number) key.push_back(value);
            value = 0;
            in_number = false;
        } else if (c >= '0' && c <= '9') {
            value = value * 10 + (c - '0');
            in_number = true;
        }
    }
    return key;
}

// Builds the row from values the caller already has, without a query. item_count and version keep
// their default 0 until the caller sets them.
ItemCategoryRow written_row(int64_t id, int64_t parent_id, const std::string& name, const std::string& path,
                            int64_t sort_order, bool status) {
    ItemCategoryRow row;
    row.id = id;
    row.parent_id = parent_id;
    row.name = name;
    row.path = path;
    row.sort_order = sort_order;
    row.status = status;
    row.depth = category_depth(path);
    return row;
}


std::vector<ItemCategoryRow> live_categories(sqlite3* conn, bool count_items) {
    std::vector<ItemCategoryRow> rows;
    // Both statements return the same eight columns in the same order, so one loop reads either;
    // the second puts a constant 0 where the item count would be.
    Stmt s(conn, count_items ? "SELECT c.id, c.parent_id, c.name, c.path, c.sort_order, c.status, (SELECT "
                               "COUNT(*) FROM item i WHERE i.category_id = c.id AND i.is_deleted = 0), c.version "
                               "FROM item_category c WHERE c.is_deleted = 0;"
                             : "SELECT c.id, c.parent_id, c.name, c.path, c.sort_order, c.status, 0, c.version FROM "
                               "item_category c WHERE c.is_deleted = 0;");
    while (s.step()) {
        ItemCategoryRow row = written_row(s.i64(0), s.i64(1), s.text(2), s.text(3), s.i64(4), s.i64(5) != 0);
        row.item_count = s.i64(6);
        row.version = s.i64(7);
        rows.push_back(std::move(row));
    }
    // Each key is worked out once and carries the index of its row. Comparing numbers matters: as
    // text "/7/12/" would sort before "/7/9/", while {7, 9} sorts before {7, 12}.
    std::vector<std::pair<std::vector<int64_t>, size_t>> keys;
    keys.reserve(rows.size());
    for (size_t i = 0; i < rows.size(); ++i) keys.emplace_back(path_key(rows[i].path), i);
    // Lexicographic order of the id lists: a parent's key is a prefix of its
    // children's, so it comes first and its subtree follows it directly.
    std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<ItemCategoryRow> ordered;
    ordered.reserve(rows.size());
    // Each index occurs once in keys, so moving a row out does not disturb a later one.
    for (const auto& entry : keys) ordered.push_back(std::move(rows[entry.second]));
    return ordered;
}

// After a write: the category at `path` and its live descendants must each
// have a full path ("水果/柑橘") no other live category has, or the item
// sheets could not tell them apart. Names without "/" and unique siblings
// already make this so; rows stored before names refused "/" may not.
void ensure_full_paths_unique(sqlite3* conn, const std::string& path) {
    const std::vector<ItemCategoryRow> rows = live_categories(conn, false);
    const std::vector<std::string> names = category_full_names(rows);
    // The keys are views into the strings in names, so names must stay unchanged for as long as
    // this map is used.
    std::unordered_map<std::string_view, int> uses;
    for (const std::string& name : names) ++uses[name];
    for (size_t i = 0; i < rows.size(); ++i) {
        // Uses are counted over the whole live tree, but only the written category and its
        // descendants are judged, so an old clash elsewhere does not block this write.
        if (rows[i].path.compare(0, path.size(), path) != 0) continue;
        if (uses[names[i]] > 1) throw AppError("DUPLICATE_NAME", "分类路径「" + names[i] + "」已被其他分类使用");
    }
}

} // namespace

// "/7/" has two slashes and gives 1; "/7/9/12/" has four and gives 3. The lower bound also covers
// an empty path.
int32_t category_depth(const std::string& path) {
    const auto slashes = std::count(path.begin(), path.end(), '/');
    return slashes < 3 ? 1 : static_cast<int32_t>(slashes - 1);
}

std::vector<ItemCategoryRow> live_item_categories(sqlite3* conn) { return live_categories(conn, false); }

std::vector<ItemCategoryRow> ItemCategoryService::list(bool count_items) const {
    std::vector<ItemCategoryRow> rows;
    db_.read([&](sqlite3* conn) { rows = live_categories(conn, count_items); });
    return rows;
}

ItemCategoryRow ItemCategoryService::create(int64_t parent_id, const std::string& name, int64_t sort_order,
                                            bool status) {
    const std::string clean = validated_name(name);
    ItemCategoryRow result;
    check_name_characters(clean, nullptr);
    db_.write([&](sqlite3* conn) {
        // Called only for its NOT_FOUND, so that an unknown parent is reported before the sibling
        // check runs.
        if (parent_id != 0) load(conn, parent_id);
        ensure_sibling_unique(conn, parent_id, clean, 0);
        const int64_t id = next_id();
        // The path ends with the row's own id, so the id has to be drawn before the insert.
        const std::string path = parent_path(conn, parent_id) + std::to_string(id) + "/";
        const AuditStamp stamp = audit_stamp();
        Stmt s(conn,
               "INSERT INTO item_category (id, parent_id, name, path, sort_order, status, is_deleted, created_at, "
               "created_by, updated_at, updated_by) VALUES (?, ?, ?, ?, ?, ?, 0, ?, ?, ?, ?);");
        s.bind(1, id).bind(2, parent_id).bind(3, clean).bind(4, path).bind(5, sort_order);
        s.bind(6, int64_t{status ? 1 : 0}).bind(7, stamp.at).bind(8, stamp.user).bind(9, stamp.at);
        s.bind(10, stamp.user);
        s.run();
        // Must follow the insert, because the check reads the tree back from the table and has to
        // find the new row there.
        ensure_full_paths_unique(conn, path);
        audit_write(conn, "create", "item_category", id, clean, "");
        result = written_row(id, parent_id, clean, path, sort_order, status);
    });
    return result;
}

ItemCategoryRow ItemCategoryService::update(int64_t id, int64_t parent_id, const std::string& name,
                                            int64_t sort_order, bool status, std::optional<int64_t> expected_version) {
    const std::string clean = validated_name(name);
    ItemCategoryRow result;
    db_.write([&](sqlite3* conn) {
        // Comes before the row is read or changed, so a stale expected_version stops the update
        // before its first write.
        ensure_version(conn, "item_category", id, expected_version);
        const ItemCategoryRow current = load(conn, id);
        check_name_characters(clean, &current.name);
        // Looks under the new parent, so a move is refused when the target level already has this
        // name.
        ensure_sibling_unique(conn, parent_id, clean, id);
        std::string path = current.path;
        if (parent_id != current.parent_id) {
            if (parent_id != 0) {
                const ItemCategoryRow parent = load(conn, parent_id);
                // True when the new parent is the category itself or lies below it: "/7/9/" begins
                // with "/7/". The closing slash keeps "/70/" from matching. Without this refusal
                // the moved subtree would be cut off from the top level.
                if (parent.path.compare(0, current.path.size(), current.path) == 0) {
                    throw AppError("INVALID_INPUT", "不能把分类移动到自己的下级");
                }
            }
            path = parent_path(conn, parent_id) + std::to_string(id) + "/";
            // The old path is digits and slashes only, so it holds no LIKE
            // wildcard; deleted descendants move along too.
            Stmt move(conn, "UPDATE item_category SET path = ? || substr(path, ?) WHERE path LIKE ? AND id <> ?;");
            // SQLite's substr counts from 1, so size + 1 is the first character after the old
            // prefix. Moving "/7/9/" to "/3/9/" turns "/7/9/12/" into "/3/9/" plus "12/". The
            // category itself is left out here because the update below writes its path together
            // with its other columns.
            move.bind(1, path).bind(2, static_cast<int64_t>(current.path.size()) + 1);
            move.bind(3, current.path + "%").bind(4, id);
            move.run();
        }
        const AuditStamp stamp = audit_stamp();
        Stmt s(conn,
               "UPDATE item_category SET parent_id = ?, name = ?, path = ?, sort_order = ?, status = ?, updated_at = "
               "?, updated_by = ? WHERE id = ? AND is_deleted = 0;");
        s.bind(1, parent_id).bind(2, clean).bind(3, path).bind(4, sort_order);
        s.bind(5, int64_t{status ? 1 : 0}).bind(6, stamp.at).bind(7, stamp.user).bind(8, id);
        s.run();
        // A change of sort order or status alone cannot alter a full name, so the read of the
        // whole tree is skipped then.
        if (clean != current.name || path != current.path) ensure_full_paths_unique(conn, path);
        audit_write(conn, "update", "item_category", id, clean, "");
        result = written_row(id, parent_id, clean, path, sort_order, status);
        // Read after the update so that the caller gets the version of the row as now stored.
        result.version = row_version(conn, "item_category", id);
    });
    return result;
}

void ItemCategoryService::remove(int64_t id) {
    db_.write([&](sqlite3* conn) {
        // Refuses a missing or already deleted category, and keeps the name for the audit row.
        const ItemCategoryRow current = load(conn, id);
        {
            Stmt s(conn, "SELECT COUNT(*) FROM item_category WHERE parent_id = ? AND is_deleted = 0;");
            s.bind(1, id);
            // COUNT without GROUP BY gives exactly one row, even when nothing matches, so the
            // result of step needs no test.
            s.step();
            if (s.i64(0) > 0) throw AppError("CATEGORY_HAS_CHILDREN", "该分类下还有子分类，请先处理子分类");
        }
        {
            Stmt s(conn, "SELECT COUNT(*) FROM item WHERE category_id = ? AND is_deleted = 0;");
            s.bind(1, id);
            s.step();
            if (s.i64(0) > 0) throw AppError("CATEGORY_HAS_ITEMS", "该分类下还有商品，请先移走商品");
        }
        soft_delete(conn, "item_category", id);
        audit_write(conn, "delete", "item_category", id, current.name, "");
    });
}

// Ids come in no set order, and the category's own id is among them because its path matches its
// own prefix. An empty result therefore means that there is no such live category, not that it
// lacks children.
std::vector<int64_t> category_subtree_ids(sqlite3* conn, int64_t id) {
    std::vector<int64_t> ids;
    if (id == 0) return ids;
    std::string path;
    {
        Stmt s(conn, "SELECT path FROM item_category WHERE id = ? AND is_deleted = 0;");
        s.bind(1, id);
        if (!s.step()) return ids;
        path = s.text(0);
    }
    Stmt s(conn, "SELECT id FROM item_category WHERE path LIKE ? AND is_deleted = 0;");
    s.bind(1, path + "%");
    while (s.step()) ids.push_back(s.i64(0));
    return ids;
}

std::vector<int64_t> ItemCategoryService::subtree_ids(int64_t id) const {
    std::vector<int64_t> ids;
    db_.read([&](sqlite3* conn) { ids = category_subtree_ids(conn, id); });
    return ids;
}

std::vector<std::string> category_full_names(const std::vector<ItemCategoryRow>& rows) {
    std::vector<std::string> names(rows.size());
    std::unordered_map<std::string, size_t> first_with_path;
    // emplace keeps the first row for a repeated path, which is the earliest place a parent can
    // have in the list.
    for (size_t i = 0; i < rows.size(); ++i) first_with_path.emplace(rows[i].path, i);
    for (size_t i = 0; i < rows.size(); ++i) {
        const ItemCategoryRow& row = rows[i];
        names[i] = row.name;
        // Guards the size() - 2 below, which would wrap round for a shorter path.
        if (row.path.size() < 2) continue;
        // The search starts before the closing slash: in "/7/9/" it finds index 2, and the
        // parent's path is "/7/". In "/7/" it finds index 0, which marks a top-level row.
        const size_t slash = row.path.rfind('/', row.path.size() - 2);
        if (slash == std::string::npos || slash == 0) continue;
        const auto parent = first_with_path.find(row.path.substr(0, slash + 1));
        // One pass is enough because an earlier parent already has its full name. A parent that
        // comes later in the list counts as absent, since its name would not be built yet.
        if (parent != first_with_path.end() && parent->second < i) names[i] = names[parent->second] + "/" + row.name;
    }
    return names;
}

} // namespace mirvel
