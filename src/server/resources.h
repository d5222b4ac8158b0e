// The front end's files, compiled into the executable by the build
// (cmake/embed_web.cmake) as a constant table sorted by path.
#pragma once
#include <cstddef>
#include <string_view>

namespace mirvel::resources {

// Views into constant storage, valid for the whole process.
struct Resource {
    std::string_view path;  // request path, beginning with "/"
    std::string_view mime;  // Content-Type to answer with
    std::string_view data;  // the file's bytes
};

// Exact, case-sensitive lookup of the whole path; no normalisation. Leaves
// `out` untouched on a miss. Allocates nothing.
bool find(std::string_view path, Resource& out);
std::size_t count();

// The generated table (sorted by path in byte order) and its length.
extern const Resource kResources[];
extern const std::size_t kResourceCount;

} // namespace mirvel::resources
