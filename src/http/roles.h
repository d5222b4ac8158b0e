// Roles and their permissions: a process-wide cache loaded once at start-up,
// before the HTTP server exists, and only read afterwards (no lock needed).
// The one-character permission "*" grants every name.
#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace mirvel {

class Db;

// Replaces the cache with every grant in the database; on failure the old
// cache stays and the error propagates.
void load_role_permissions(const Db& db);
bool role_has_permission(std::string_view role, std::string_view permission);
// Sorted by byte order; empty for an unknown role.
std::vector<std::string> role_permissions(std::string_view role);
// A role exists only when it has at least one grant.
bool role_exists(std::string_view role);

} // namespace mirvel
