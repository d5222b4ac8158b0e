/*
 * Finds an embedded file by binary search, which relies on the table being sorted by path in byte
 * order.
 */
#include "server/resources.h"

#include <algorithm>

namespace mirvel::resources {

bool find(std::string_view path, Resource& out) {
    const Resource* begin = kResources;
    const Resource* end = kResources + kResourceCount;
    const Resource* it =
        std::lower_bound(begin, end, path, [](const Resource& r, std::string_view p) { return r.path < p; });
    // lower_bound stops at the first path not less than the wanted one, which may be another path
    // or the end.
    if (it == end || it->path != path) return false;
    out = *it;
    return true;
}

std::size_t count() { return kResourceCount; }

} // namespace mirvel::resources
