// The item category tree: one row per category with a materialised path
// ("/7/9/12/": ids from the top level down to the category itself), so a
// subtree is every row whose path begins with the category's path. Lists come
// in depth-first tree order with siblings by id (creation order).
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct sqlite3;

namespace mirvel {

class Db;

struct ItemCategoryRow {
    int64_t id = 0;
    int64_t parent_id = 0;   // 0 at the top level
    std::string name;
    std::string path;
    int64_t sort_order = 0;  // stored and edited; takes no part in the order
    bool status = true;      // enabled
    int32_t depth = 1;       // 1 at the top level
    int64_t item_count = 0;  // live items filed directly here (not below)
    int64_t version = 0;     // raised by one with every change of the stored row
};

// Depth of a path: its "/" count minus 1, at least 1.
int32_t category_depth(const std::string& path);

// Full names from the top-level ancestor down, joined by "/" ("水果/柑橘"),
// one per row of a list in tree order (a parent before its children); a row
// whose parent is not in the list keeps its own name.
std::vector<std::string> category_full_names(const std::vector<ItemCategoryRow>& rows);

class ItemCategoryService {
public:
    explicit ItemCategoryService(Db& db) : db_(db) {}

    // `count_items` false leaves item_count 0 and reads no item.
    std::vector<ItemCategoryRow> list(bool count_items = true) const;
    ItemCategoryRow create(int64_t parent_id, const std::string& name, int64_t sort_order, bool status);
    // Moving under a new parent rewrites the paths of the whole subtree,
    // deleted rows included, in the same transaction. `expected_version`,
    // when given, must be the stored row's: VERSION_CONFLICT.
    ItemCategoryRow update(int64_t id, int64_t parent_id, const std::string& name, int64_t sort_order,
                           bool status, std::optional<int64_t> expected_version = std::nullopt);
    // Only an empty category (no live children, no live items) is deleted.
    void remove(int64_t id);
    // The live category and its live descendants; empty for 0 or a missing id.
    std::vector<int64_t> subtree_ids(int64_t id) const;

private:
    Db& db_;
};

// ItemCategoryService::list(false) read on `conn`, inside the caller's
// transaction.
std::vector<ItemCategoryRow> live_item_categories(sqlite3* conn);

// ItemCategoryService::subtree_ids read on `conn`, inside the caller's
// transaction.
std::vector<int64_t> category_subtree_ids(sqlite3* conn, int64_t id);

} // namespace mirvel
