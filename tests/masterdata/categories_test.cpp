// The item category tree: names, tree order, moves and deletes.
#include <gtest/gtest.h>

#include <algorithm>

#include "db_fixture.h"
#include "masterdata/item_categories.h"

namespace mirvel::test {
namespace {

// Drives ItemCategoryService over a migrated database and compares error codes, messages and
// stored rows. Parent 0 stands for the top level, and the path column is a chain of ids from the
// top down to the row itself, such as "/7/9/", so a move has to rewrite the paths of a whole
// subtree. Most rows are made through the service; plain SQL is used for items and for rows the
// service would refuse. Refused calls are followed in several tests by a look at the stored row,
// to show that it did not change.
class CategoryTest : public MigratedDb {
protected:
    // Each call builds a new service object, so what one step leaves for the next is what the
    // database holds.
    ItemCategoryService svc() { return ItemCategoryService(db()); }
    ItemCategoryRow add(int64_t parent, const std::string& name, int64_t sort = 0) {
        return svc().create(parent, name, sort, true);
    }
    std::vector<std::string> listed_names() {
        std::vector<std::string> names;
        for (const auto& row : svc().list()) names.push_back(row.name);
        return names;
    }
    std::string path_of(int64_t id) {
        return text("SELECT path FROM item_category WHERE id = " + std::to_string(id) + ";");
    }
    // The counter keeps ids and codes distinct: the first item is 90001 with code IT1, the next
    // 90002 with IT2.
    void add_item(int64_t category, int deleted = 0) {
        static int n = 0;
        ++n;
        exec("INSERT INTO item (id, code, name, category_id, is_deleted, created_at, updated_at) VALUES (" +
             std::to_string(90000 + n) + ", 'IT" + std::to_string(n) + "', 'x', " + std::to_string(category) + ", " +
             std::to_string(deleted) + ", 'now', 'now');");
    }
};

TEST_F(CategoryTest, NameRules) {
    // The character repeated below takes three bytes in UTF-8, so the accepted name of 50 is 150
    // bytes long and the refused one of 51 is 153: the limit counts characters, not bytes.
    struct Case {
        std::string name;
        const char* code;
        const char* message;
    } cases[] = {
        {"  ", "INVALID_INPUT", "分类名称不能为空"},
        {"\t\v\f\r\n", "INVALID_INPUT", "分类名称不能为空"},
        {"", "INVALID_INPUT", "分类名称不能为空"},
        {[] { std::string s; for (int i = 0; i < 51; ++i) s += "类"; return s; }(), "INVALID_INPUT",
         "分类名称最多 50 个字符"},
        {[] { std::string s; for (int i = 0; i < 50; ++i) s += "类"; return s; }(), "", ""},
        {"\xE3\x80\x80全角\xE3\x80\x80", "", ""},  // the ideographic space is no white space here
        {"水果/柑橘", "INVALID_INPUT", "分类名称不能包含「/」"},
        {"/", "INVALID_INPUT", "分类名称不能包含「/」"},
    };
    // Accepted names stay in the database at the top level while the loop goes on, so a new
    // accepted case needs a name that no other case uses.
    for (const Case& c : cases) {
        std::string message;
        EXPECT_EQ(error_code_of([&] { add(0, c.name); }, &message), c.code) << c.name;
        if (*c.code) {
            EXPECT_EQ(message, c.message);
        }
    }
    const ItemCategoryRow trimmed = add(0, "  饮料 \t");
    EXPECT_EQ(trimmed.name, "饮料");
    std::string message;
    // The first name was stored trimmed, so the bare name now meets an equal sibling.
    EXPECT_EQ(error_code_of([&] { add(0, "饮料"); }, &message), "DUPLICATE_NAME");
    EXPECT_EQ(message, "同一级下已存在分类「饮料」");
}

// A full path here is the names joined by "/", unlike the path column, which holds ids. A
// top-level row whose name contains "/" can therefore read the same as a child under a parent,
// although the two are not siblings and the sibling rule would let both exist.
TEST_F(CategoryTest, FullPathsStayUnique) {
    // A top-level row named with a "/" from before names refused it.
    exec("INSERT INTO item_category (id, parent_id, name, path, sort_order, status, is_deleted, created_at, "
         "updated_at) VALUES (500, 0, '水果/柑橘', '/500/', 0, 1, 0, 'now', 'now');");
    const ItemCategoryRow goods = add(0, "果品");
    const ItemCategoryRow citrus = add(goods.id, "柑橘");
    const std::string taken = "分类路径「水果/柑橘」已被其他分类使用";
    std::string message;

    // Renaming the parent would give its child the legacy row's full path.
    EXPECT_EQ(error_code_of([&] { svc().update(goods.id, 0, "水果", 0, true); }, &message), "DUPLICATE_NAME");
    EXPECT_EQ(message, taken);
    // The refused rename must leave the parent's name as it was, since the next steps rely on that
    // child's full path still being free of the clash.
    EXPECT_EQ(text("SELECT name FROM item_category WHERE id = " + std::to_string(goods.id) + ";"), "果品");

    // The parent's own full path is free, so it can be created; only a child with the clashing
    // name is refused.
    const ItemCategoryRow fruit = add(0, "水果");
    EXPECT_EQ(error_code_of([&] { add(fruit.id, "柑橘"); }, &message), "DUPLICATE_NAME");
    EXPECT_EQ(message, taken);
    EXPECT_EQ(error_code_of([&] { svc().update(citrus.id, fruit.id, "柑橘", 0, true); }, &message), "DUPLICATE_NAME");
    EXPECT_EQ(message, taken);
    // The refused move left the child under its old parent.
    EXPECT_EQ(path_of(citrus.id), "/" + std::to_string(goods.id) + "/" + std::to_string(citrus.id) + "/");
    // The same move passes once the name changes with it, because the new full path belongs to no
    // other row.
    EXPECT_EQ(svc().update(citrus.id, fruit.id, "橘", 0, true).path,
              "/" + std::to_string(fruit.id) + "/" + std::to_string(citrus.id) + "/");

    // The legacy row keeps its other fields editable only once renamed.
    EXPECT_EQ(error_code_of([&] { svc().update(500, 0, "水果/柑橘", 3, true); }, &message), "INVALID_INPUT");
    EXPECT_EQ(message, "分类名称不能包含「/」");
    EXPECT_EQ(svc().update(500, 0, "柑橘类", 3, true).name, "柑橘类");
    // This name was refused under the same parent above; renaming the legacy row has freed the
    // full path.
    EXPECT_EQ(add(fruit.id, "柑橘").name, "柑橘");

    // Rows that already share a full path: edits that keep names and places pass.
    exec("INSERT INTO item_category (id, parent_id, name, path, sort_order, status, is_deleted, created_at, "
         "updated_at) VALUES (600, 0, '旧/类', '/600/', 0, 1, 0, 'now', 'now'), "
         "(601, 0, '旧', '/601/', 0, 1, 0, 'now', 'now'), (602, 601, '类', '/601/602/', 0, 1, 0, 'now', 'now');");
    // Row 600 and row 602 under 601 already read alike. Updating the parent 601 must not trip over
    // its child's clash as long as neither name nor place changes.
    EXPECT_EQ(svc().update(601, 0, "旧", 9, false).sort_order, 9);
    EXPECT_EQ(error_code_of([&] { svc().update(602, 601, "类", 1, true); }), "");
}

TEST_F(CategoryTest, SiblingNamesAndReuseAfterDelete) {
    const ItemCategoryRow a = add(0, "A");
    const ItemCategoryRow b = add(0, "B");
    add(a.id, "X");
    // Names are unique per parent, so the same name under B passes while a second one under A does
    // not.
    EXPECT_EQ(error_code_of([&] { add(b.id, "X"); }), "");
    EXPECT_EQ(error_code_of([&] { add(a.id, "X"); }), "DUPLICATE_NAME");
    const ItemCategoryRow gone = add(0, "Gone");
    // Removing a category frees its name among its siblings.
    svc().remove(gone.id);
    EXPECT_EQ(error_code_of([&] { add(0, "Gone"); }), "");
}

TEST_F(CategoryTest, TreeOrderIgnoresSortOrder) {
    const ItemCategoryRow a = add(0, "A", 9);
    const ItemCategoryRow b = add(0, "B", 1);
    add(b.id, "B1");
    add(a.id, "A1");
    const ItemCategoryRow a2 = add(a.id, "A2", -5);
    add(a2.id, "A2x");
    // Sorting by sort_order would put B (1) before A (9) and A2 (-5) before A1. The expected list
    // has each parent directly followed by its whole subtree.
    EXPECT_EQ(listed_names(), (std::vector<std::string>{"A", "A1", "A2", "A2x", "B", "B1"}));
    const auto rows = svc().list();
    // Depth counts from 1 at the top level; row 3 is A2x, two levels further down.
    EXPECT_EQ(rows[0].depth, 1);
    EXPECT_EQ(rows[3].depth, 3);
    EXPECT_EQ(rows[3].path, "/" + std::to_string(a.id) + "/" + std::to_string(a2.id) + "/" + std::to_string(rows[3].id) + "/");
}

TEST_F(CategoryTest, ItemCountsAreDirectOnly) {
    const ItemCategoryRow top = add(0, "T");
    const ItemCategoryRow child = add(top.id, "C");
    add_item(child.id);
    add_item(child.id);
    add_item(child.id, 1);
    // The child has three items, one of them deleted, so it counts 2. Its parent shows 0, because
    // counts are not added up the tree.
    for (const auto& row : svc().list()) EXPECT_EQ(row.item_count, row.id == child.id ? 2 : 0) << row.name;
}

TEST_F(CategoryTest, MovingASubtreeRewritesEveryPathDeletedOnesToo) {
    const ItemCategoryRow seven = add(0, "7");
    const ItemCategoryRow nine = add(seven.id, "9");
    const ItemCategoryRow twelve = add(nine.id, "12");
    const ItemCategoryRow dead = add(nine.id, "dead");
    // Deleted before the move, while still under the subtree's root, so that its row has a path to
    // rewrite.
    svc().remove(dead.id);
    // The names are mere labels; the paths are built from the ids the database gave. The name is
    // passed unchanged, so this update is a move only.
    const ItemCategoryRow moved = svc().update(nine.id, 0, "9", 0, true);
    EXPECT_EQ(moved.path, "/" + std::to_string(nine.id) + "/");
    EXPECT_EQ(moved.depth, 1);
    EXPECT_EQ(path_of(twelve.id), "/" + std::to_string(nine.id) + "/" + std::to_string(twelve.id) + "/");
    EXPECT_EQ(path_of(dead.id), "/" + std::to_string(nine.id) + "/" + std::to_string(dead.id) + "/");
    // The former parent is outside the moved subtree and keeps its path.
    EXPECT_EQ(path_of(seven.id), "/" + std::to_string(seven.id) + "/");
    // Under its current parent again: only name, order and status change.
    const ItemCategoryRow renamed = svc().update(twelve.id, nine.id, "十二", 3, false);
    EXPECT_EQ(renamed.path, path_of(twelve.id));
    EXPECT_FALSE(renamed.status);
}

TEST_F(CategoryTest, MoveRefusals) {
    const ItemCategoryRow top = add(0, "T");
    const ItemCategoryRow child = add(top.id, "C");
    const ItemCategoryRow grand = add(child.id, "G");
    std::string message;
    // The category itself, its child and its grandchild are all refused as new parents, since each
    // would close a loop and cut the subtree off from the top level.
    for (int64_t target : {top.id, child.id, grand.id}) {
        EXPECT_EQ(error_code_of([&] { svc().update(top.id, target, "T", 0, true); }, &message), "INVALID_INPUT");
        EXPECT_EQ(message, "不能把分类移动到自己的下级");
    }
    EXPECT_EQ(path_of(grand.id), "/" + std::to_string(top.id) + "/" + std::to_string(child.id) + "/" +
                                     std::to_string(grand.id) + "/");
    // An unknown target parent and an unknown category give the same code.
    EXPECT_EQ(error_code_of([&] { svc().update(child.id, 424242, "C", 0, true); }, &message), "NOT_FOUND");
    EXPECT_EQ(message, "商品分类不存在或已删除");
    EXPECT_EQ(error_code_of([&] { svc().update(424242, 0, "C", 0, true); }), "NOT_FOUND");
    EXPECT_EQ(error_code_of([&] { add(424242, "orphan"); }), "NOT_FOUND");
}

TEST_F(CategoryTest, DeleteRules) {
    const ItemCategoryRow top = add(0, "T");
    const ItemCategoryRow child = add(top.id, "C");
    std::string message;
    EXPECT_EQ(error_code_of([&] { svc().remove(top.id); }, &message), "CATEGORY_HAS_CHILDREN");
    EXPECT_EQ(message, "该分类下还有子分类，请先处理子分类");
    add_item(child.id);
    EXPECT_EQ(error_code_of([&] { svc().remove(child.id); }, &message), "CATEGORY_HAS_ITEMS");
    EXPECT_EQ(message, "该分类下还有商品，请先移走商品");
    // Only live items block a delete, so marking them deleted by SQL is enough.
    exec("UPDATE item SET is_deleted = 1 WHERE category_id = " + std::to_string(child.id) + ";");
    svc().remove(child.id);
    // The parent can go only after its child: removal runs from the leaves up.
    svc().remove(top.id);
    EXPECT_TRUE(svc().list().empty());
    EXPECT_EQ(error_code_of([&] { svc().remove(top.id); }), "NOT_FOUND");
    // The two entries are the successful removals of child and parent; the refused attempts and
    // the repeated removal wrote none.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM audit_log WHERE entity = 'item_category' AND action = 'delete';"), 2);
}

TEST_F(CategoryTest, SubtreeIds) {
    const ItemCategoryRow seven = add(0, "7");
    const ItemCategoryRow nine = add(seven.id, "9");
    const ItemCategoryRow twelve = add(nine.id, "12");
    const ItemCategoryRow other = add(0, "other");
    std::vector<int64_t> ids = svc().subtree_ids(seven.id);
    // Both lists are sorted, so the test fixes which ids come back and not their order.
    std::sort(ids.begin(), ids.end());
    std::vector<int64_t> expected{seven.id, nine.id, twelve.id};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(ids, expected);
    // 0 does not mean the whole tree here; it gives an empty result, as a deleted category does
    // below.
    EXPECT_TRUE(svc().subtree_ids(0).empty());
    svc().remove(other.id);
    EXPECT_TRUE(svc().subtree_ids(other.id).empty());
}

} // namespace
} // namespace mirvel::test
