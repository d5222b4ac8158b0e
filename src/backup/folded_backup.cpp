// See folded_backup.h.
#include "backup/folded_backup.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>

#include "backup/durable_file.h"
#include "core/db.h"
#include "core/disk_full.h"
#include "core/error.h"

namespace mirvel {

namespace {

namespace fs = std::filesystem;

constexpr const char* kFolderPrefix = ".restore-work-";

fs::path with_suffix(const fs::path& p, const char* suffix) {
    fs::path out = p;
    out += suffix;
    return out;
}

bool has_content(const fs::path& p) {
    std::error_code ec;
    const auto size = fs::file_size(p, ec);
    return !ec && size > 0;
}

[[noreturn]] void copy_failed(const std::system_error& e) {
    if (is_disk_full_errno(e.code().value())) throw disk_full_error();
    throw AppError("RESTORE_FAILED", "复制备份失败：" + e.code().message());
}

fs::path make_private_folder(const fs::path& data_dir) {
    std::string pattern = path_to_utf8(data_dir / (std::string(kFolderPrefix) + "XXXXXX"));
    // mkdtemp makes the folder 0700.
    if (::mkdtemp(pattern.data()) == nullptr) {
        const int err = errno;
        if (is_disk_full_errno(err)) throw disk_full_error();
        throw AppError("RESTORE_FAILED", "无法创建临时目录：" + std::string(std::strerror(err)));
    }
    return fs::path(pattern);
}

// Folds the copied log into the copy. A log left with content means rows
// the copy alone would not hold: refused. Without a log there is nothing to
// lose, and a damaged file is judged by the verification that follows.
void fold(const fs::path& file) {
    const fs::path wal = with_suffix(file, "-wal");
    const bool had_log = has_content(wal);
    sqlite3* conn = nullptr;
    int rc = sqlite3_open_v2(path_to_utf8(file).c_str(), &conn, SQLITE_OPEN_READWRITE, nullptr);
    std::string reason;
    int system_errno = 0;
    if (rc == SQLITE_OK) {
        // A connection opens the log on its first read; before that a
        // checkpoint has nothing to copy.
        rc = sqlite3_exec(conn, "SELECT COUNT(*) FROM sqlite_master;", nullptr, nullptr, nullptr);
        if (rc == SQLITE_OK) rc = sqlite3_wal_checkpoint_v2(conn, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
    }
    if (rc != SQLITE_OK) {
        reason = conn ? sqlite_message(conn) : std::string("无法打开");
        system_errno = conn ? sqlite3_system_errno(conn) : 0;
        rc = conn ? sqlite3_extended_errcode(conn) : rc;
    }
    sqlite3_close(conn);
    if (!had_log || !has_content(wal)) return;
    if ((rc & 0xff) == SQLITE_FULL || is_disk_full_errno(system_errno)) throw disk_full_error();
    throw AppError("BACKUP_INVALID", "备份的预写日志无法并入：" + (reason.empty() ? std::string("仍有内容") : reason));
}

// The checkpoint wrote into the copy; it is renamed over the database later.
void sync_file(const fs::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

} // namespace

FoldedBackup::FoldedBackup(const fs::path& source, const fs::path& data_dir,
                           const std::function<void()>& after_first_chunk) {
    dir_ = make_private_folder(data_dir);
    file_ = dir_ / "backup.db";
    try {
        try {
            copy_file_synced(source, file_, after_first_chunk);
            const fs::path wal = with_suffix(source, "-wal");
            std::error_code ec;
            if (fs::is_regular_file(wal, ec)) copy_file_synced(wal, with_suffix(file_, "-wal"));
        } catch (const std::system_error& e) {
            copy_failed(e);
        }
        fold(file_);
        sync_file(file_);
        remove_companions();
    } catch (...) {
        std::error_code ec;
        fs::remove_all(dir_, ec);
        throw;
    }
}

FoldedBackup::~FoldedBackup() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
}

void FoldedBackup::remove_companions() const {
    for (const char* suffix : {"-wal", "-shm"}) {
        std::error_code ec;
        fs::remove(with_suffix(file_, suffix), ec);
    }
}

void remove_folded_leftovers(const fs::path& data_dir) {
    std::error_code ec;
    for (fs::directory_iterator it(data_dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        std::error_code dec;
        if (name.rfind(kFolderPrefix, 0) == 0 && it->is_directory(dec)) fs::remove_all(it->path(), dec);
    }
}

} // namespace mirvel
