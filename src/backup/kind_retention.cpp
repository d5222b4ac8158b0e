// Retention of the backups of one kind (the imports' "pre-import-<kind>" and
// "pre-opening-<kind>"): the newest few stay, older ones go, but never the
// one a staged restore is about to put in place.
#include <algorithm>
#include <string_view>
#include <system_error>
#include <vector>

#include "backup/backup.h"
#include "backup/restore.h"
#include "core/db.h"
#include "core/log.h"

namespace mirvel {

namespace {

namespace fs = std::filesystem;

bool digits_only(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

struct KindFile {
    fs::path path;
    std::string stamp;  // YYYYMMDD-HHMMSS
    long suffix = 0;    // the collision number, 0 for none
};

// "app-<stamp>-<kind>.db" or "app-<stamp>-<kind>-<n>.db", nothing else: a
// longer kind that merely begins with this one is not of this kind.
bool parse_kind_name(const fs::path& file, const std::string& kind, KindFile& out) {
    const std::string name = file.filename().string();
    if (name.size() < 7 || name.compare(0, 4, "app-") != 0 || file.extension() != ".db") return false;
    const std::string_view r = std::string_view(name).substr(4, name.size() - 7);
    if (r.size() < 16 + kind.size() || r[8] != '-' || r[15] != '-') return false;
    if (!digits_only(r.substr(0, 8)) || !digits_only(r.substr(9, 6))) return false;
    if (r.substr(16, kind.size()) != kind) return false;
    const std::string_view rest = r.substr(16 + kind.size());
    long suffix = 0;
    if (!rest.empty()) {
        if (rest[0] != '-' || rest.size() > 10 || !digits_only(rest.substr(1))) return false;
        suffix = std::stol(std::string(rest.substr(1)));
    }
    out = KindFile{file, std::string(r.substr(0, 15)), suffix};
    return true;
}

bool names_same_file(const fs::path& a, const fs::path& b) {
    std::error_code ec;
    if (fs::equivalent(a, b, ec) && !ec) return true;
    return fs::absolute(a, ec).lexically_normal() == fs::absolute(b, ec).lexically_normal();
}

} // namespace

int64_t apply_kind_retention(const fs::path& dir, const std::string& kind, int keep, const fs::path& data_dir) {
    std::vector<KindFile> files;
    std::error_code ec;
    fs::directory_iterator it(dir, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        std::error_code fec;
        if (!it->is_regular_file(fec)) continue;
        KindFile f;
        if (parse_kind_name(it->path(), kind, f)) files.push_back(std::move(f));
    }
    std::sort(files.begin(), files.end(), [](const KindFile& a, const KindFile& b) {
        if (a.stamp != b.stamp) return a.stamp > b.stamp;
        return a.suffix > b.suffix;
    });
    const std::optional<fs::path> pending = pending_restore_source(data_dir);
    int64_t removed = 0;
    for (size_t i = static_cast<size_t>(std::max(keep, 0)); i < files.size(); ++i) {
        if (pending && names_same_file(files[i].path, *pending)) continue;
        std::error_code rec;
        if (fs::remove(files[i].path, rec)) {
            ++removed;
        } else if (rec) {
            log_message(LogLevel::WARN, "清理旧备份失败：" + path_to_utf8(files[i].path) + "：" + rec.message());
        }
    }
    return removed;
}

} // namespace mirvel
