// The built-in roles' grants as the migrations leave them, and the cache.
#include <gtest/gtest.h>

#include "core/db.h"
#include "core/migrations.h"
#include "http/roles.h"
#include "support/paths.h"

namespace mirvel {
namespace {

// Checks the role grants against a freshly migrated database. The lookup functions take a role
// name and no database, so they answer from what the last load_role_permissions call put in the
// cache. The constructor therefore migrates and loads for each test, and a test that writes grants
// of its own must load again before it can see them.
class Roles : public ::testing::Test {
protected:
    Roles() : db_(test::temp_dir("roles") / "app.db", 2) {
        // The grants come from the migrations, so this runs first: a load before it would find
        // none to cache.
        migrate(db_);
        load_role_permissions(db_);
    }
    Db db_;
};

// Kept in byte order, because the test compares it as it stands with the list the cache returns.
const std::vector<std::string> kViewer = {
    "customer.read", "document.read", "employee.read", "finance.read", "item.read",      "print.template.read",
    "setting.read",  "stock.read",    "supplier.read", "unit.read",    "warehouse.read",
};

const std::vector<std::string> kOperator = {
    "customer.read",       "customer.write",  "document.read",  "document.write",  "employee.read",
    "employee.write",      "finance.read",    "finance.write",  "item.read",       "item.write",
    "opening.write",       "print.template.read", "print.template.write", "setting.read", "setting.write",
    "stock.read",          "supplier.read",   "supplier.write", "unit.read",       "unit.write",
    "warehouse.read",      "warehouse.write",
};

TEST_F(Roles, BuiltInGrantLists) {
    EXPECT_EQ(role_permissions("admin"), std::vector<std::string>{"*"});
    EXPECT_EQ(role_permissions("viewer"), kViewer);
    // A copy is sorted before the comparison, so an entry added to kOperator may go anywhere in
    // that list.
    std::vector<std::string> op = kOperator;
    std::sort(op.begin(), op.end());
    EXPECT_EQ(role_permissions("operator"), op);
    EXPECT_EQ(role_permissions("operator").size(), 22u);
    EXPECT_TRUE(role_permissions("nobody").empty());
    EXPECT_TRUE(role_permissions("").empty());
}

struct PermissionCase {
    const char* role;
    const char* permission;
    bool granted;
};

TEST_F(Roles, PermissionChecks) {
    // The "*" of admin covers even unknown and empty permissions. Names match by exact case, and
    // neither a pattern ("print.template.*") nor a prefix ("document") in the question matches the
    // grants that viewer holds.
    const PermissionCase cases[] = {
        {"admin", "user.write", true},        {"admin", "no.such.permission", true},
        {"admin", "", true},                  {"Admin", "item.read", false},
        {"operator", "document.write", true}, {"operator", "setting.write", true},
        {"operator", "user.read", false},     {"operator", "audit.read", false},
        {"operator", "cost.adjust", false},   {"operator", "Document.write", false},
        {"viewer", "document.read", true},    {"viewer", "document.write", false},
        {"viewer", "print.template.read", true}, {"viewer", "print.template.*", false},
        {"viewer", "document", false},        {"", "item.read", false},
        {"ghost", "item.read", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.role) + " / " + c.permission);
        EXPECT_EQ(role_has_permission(c.role, c.permission), c.granted);
    }
}

TEST_F(Roles, ARoleWithoutGrantsDoesNotExistAndNewGrantsWaitForAReload) {
    EXPECT_TRUE(role_exists("admin"));
    EXPECT_TRUE(role_exists("viewer"));
    EXPECT_FALSE(role_exists("Viewer"));
    EXPECT_FALSE(role_exists(""));
    db_.write([](sqlite3* c) {
        Stmt(c, "INSERT INTO app_role (id, code, name, is_builtin, created_at, updated_at) "
                "VALUES (9, 'clerk', '文员', 0, '', '');")
            .run();
    });
    // Loaded with the role's row in place but no grant for it: the role still does not exist, so
    // existence follows from the grants and not from app_role.
    load_role_permissions(db_);
    EXPECT_FALSE(role_exists("clerk"));
    db_.write([](sqlite3* c) {
        Stmt(c, "INSERT INTO app_role_permission (role_id, permission) VALUES (9, 'item.read');").run();
    });
    // The grant is in the database by now, but the cache is still that of the previous load.
    EXPECT_FALSE(role_has_permission("clerk", "item.read"));
    load_role_permissions(db_);
    EXPECT_TRUE(role_exists("clerk"));
    EXPECT_TRUE(role_has_permission("clerk", "item.read"));
}

} // namespace
} // namespace mirvel
