/*
 * Strips group and other permissions in two ways: through the process umask for files yet to be
 * created, and through chmod for those already on disk. The second reports each change with its
 * old and new mode, and treats errors as nothing to do rather than throwing them.
 */
#include "core/private_files.h"

#include <sys/stat.h>

#include <cstdio>
#include <system_error>

namespace mirvel {

namespace {

constexpr mode_t kOthers = S_IRWXG | S_IRWXO;

// `follow`: stat rather than lstat, for the directory itself.
void narrow(const std::filesystem::path& path, bool follow, std::vector<TightenedPath>& changed) {
    struct stat st {};
    if ((follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) return;
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return;
    // Keeps setuid, setgid and sticky along with the permission bits, so 02755 becomes 02700 and
    // 0644 becomes 0600.
    const mode_t from = st.st_mode & 07777;
    if ((from & kOthers) == 0) return;
    const mode_t to = from & ~kOthers;
    if (::chmod(path.c_str(), to) == 0) changed.push_back({path, from, to});
}

} // namespace

void keep_new_files_private() {
    // umask can be read only by setting it, so the strict mask goes in first and the old bits are
    // added back: 0022 ends as 0077.
    const mode_t current = ::umask(kOthers);
    ::umask(current | kOthers);
}

std::vector<TightenedPath> make_private(const std::filesystem::path& dir, std::string_view prefix) {
    std::vector<TightenedPath> changed;
    std::error_code ec;
    if (dir.empty() || !std::filesystem::is_directory(dir, ec)) return changed;
    narrow(dir, true, changed);
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->path().filename().native().starts_with(prefix)) narrow(it->path(), false, changed);
    }
    return changed;
}

std::string mode_text(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

} // namespace mirvel
