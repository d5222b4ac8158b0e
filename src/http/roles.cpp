/*
 * Answers permission questions from a map of role codes to permission sets, without touching the
 * database. load_role_permissions must have run first; before that every role is unknown and is
 * refused. The lookups share grants_of, which tells an unknown role by nullptr.
 */
#include "http/roles.h"

#include <algorithm>
#include <map>
#include <memory>
#include <set>

#include "core/db.h"

namespace mirvel {

namespace {

using Grants = std::set<std::string, std::less<>>;
using PermissionMap = std::map<std::string, Grants, std::less<>>;

// Written once on the main thread before any worker exists, then only read.
PermissionMap& cache() {
    static PermissionMap map;
    return map;
}

// Points into the cache, so the result must not be kept across a later load_role_permissions,
// which destroys the old sets.
const Grants* grants_of(std::string_view role) {
    const auto& map = cache();
    auto it = map.find(role);
    return it == map.end() ? nullptr : &it->second;
}

} // namespace

void load_role_permissions(const Db& db) {
    // Filled apart from the cache, so an exception while reading leaves the cache as it was.
    PermissionMap fresh;
    db.read([&](sqlite3* conn) {
        Stmt s(conn,
               "SELECT r.code, p.permission FROM app_role r JOIN app_role_permission p ON p.role_id = r.id;");
        while (s.step()) fresh[s.text(0)].insert(s.text(1));
    });
    cache().swap(fresh);
}

bool role_has_permission(std::string_view role, std::string_view permission) {
    const auto* grants = grants_of(role);
    if (!grants) return false;
    if (grants->count("*")) return true;
    return grants->find(permission) != grants->end();
}

std::vector<std::string> role_permissions(std::string_view role) {
    const auto* grants = grants_of(role);
    if (!grants) return {};
    // The set already iterates in byte order.
    return {grants->begin(), grants->end()};
}

bool role_exists(std::string_view role) { return grants_of(role) != nullptr; }

} // namespace mirvel
