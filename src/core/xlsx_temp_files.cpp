// The XLSX writers' temporary files: the directory they live in (set by the
// program, or a private per-user one under the system's temp folder), how
// one is created, and the sweep of those a crash left behind. Split from
// xlsx_writer.cpp.
#include "core/xlsx_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>
#include <system_error>

#include "core/ids.h"
#include "core/xlsx_parts.h"

namespace mirvel {

namespace {

std::mutex g_dir_mutex;
std::filesystem::path g_dir;  // empty: the per-user default

} // namespace

namespace xlsx_parts {

bool temp_dir_is_default() {
    std::lock_guard<std::mutex> lock(g_dir_mutex);
    return g_dir.empty();
}

// The default directory lives in a shared place, so it must be ours alone:
// a real directory (not a link), owned by this user, closed to others.
bool ensure_private_dir(const std::filesystem::path& dir, bool strict) {
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        if (strict) return false;
        std::error_code ec;
        std::filesystem::create_directories(dir, ec);
        if (ec) return false;
    }
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) return false;
    if (!strict) return S_ISDIR(st.st_mode) || (S_ISLNK(st.st_mode) && std::filesystem::is_directory(dir));
    return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

// Creates "mirvel-xlsx-<16 hex><suffix>" in dir, private and new. Returns the
// descriptor, or -1 with `path` empty.
int create_temp_file(const std::filesystem::path& dir, const char* suffix, std::string& path) {
    path.clear();
    for (int attempt = 0; attempt < 8; ++attempt) {
        std::string candidate;
        try {
            candidate = (dir / ("mirvel-xlsx-" + random_hex(8) + suffix)).string();
        } catch (...) {
            return -1;
        }
        int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            path = candidate;
            return fd;
        }
        if (errno != EEXIST && errno != EINTR) return -1;
    }
    return -1;
}

} // namespace xlsx_parts

using namespace xlsx_parts;

// ---- temporary directory ---------------------------------------------------

void set_xlsx_temp_dir(const std::filesystem::path& dir) {
    std::lock_guard<std::mutex> lock(g_dir_mutex);
    g_dir = dir;
}

std::filesystem::path xlsx_temp_dir() {
    {
        std::lock_guard<std::mutex> lock(g_dir_mutex);
        if (!g_dir.empty()) return g_dir;
    }
    std::error_code ec;
    auto base = std::filesystem::temp_directory_path(ec);
    if (ec) base = "/tmp";
    return base / ("mirvel-xlsx-" + std::to_string(::geteuid()));
}

int create_xlsx_temp_file(const char* suffix, std::string& path) {
    path.clear();
    const bool strict = temp_dir_is_default();
    std::filesystem::path dir;
    try {
        dir = xlsx_temp_dir();
    } catch (...) {
        return -1;
    }
    if (!ensure_private_dir(dir, strict)) return -1;
    return create_temp_file(dir, suffix, path);
}

int remove_stale_xlsx_temp_files(std::chrono::seconds max_age) {
    int removed = 0;
    std::error_code ec;
    const std::filesystem::path dir = xlsx_temp_dir();
    const auto cutoff = std::filesystem::file_time_type::clock::now() - max_age;
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.rfind("mirvel-xlsx-", 0) != 0) continue;
        std::error_code entry_ec;
        if (!it->is_regular_file(entry_ec) || entry_ec) continue;
        const auto changed = it->last_write_time(entry_ec);
        if (entry_ec || changed >= cutoff) continue;
        if (std::filesystem::remove(it->path(), entry_ec) && !entry_ec) ++removed;
    }
    return removed;
}

} // namespace mirvel
