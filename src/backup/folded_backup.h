// A backup file as SQLite reads it, "-wal" included, without opening it
// where it lies: the file and its "-wal" are copied as bytes into a private
// folder (0700) of the data directory and the log is folded into the copy
// there. Opening the backup itself would create "-shm"/"-wal" beside it, and
// a writable close would fold and delete its log. Verification, inspection
// and the copy over the database all read this folded copy.
#pragma once
#include <filesystem>
#include <functional>

namespace mirvel {

class FoldedBackup {
public:
    // Throws AppError: "DISK_FULL" when the copy fails for space,
    // "RESTORE_FAILED" "复制备份失败：…" when it fails otherwise,
    // "BACKUP_INVALID" when a log with content cannot be folded.
    // `after_first_chunk` runs once while the main file is copied.
    FoldedBackup(const std::filesystem::path& source, const std::filesystem::path& data_dir,
                 const std::function<void()>& after_first_chunk = {});
    // Removes the folder and whatever is still in it.
    ~FoldedBackup();
    FoldedBackup(const FoldedBackup&) = delete;
    FoldedBackup& operator=(const FoldedBackup&) = delete;

    // The folded copy; it may be renamed away (the folder still goes).
    const std::filesystem::path& file() const { return file_; }
    // Drops the "-wal"/"-shm" a read-only look at the copy left beside it.
    void remove_companions() const;

private:
    std::filesystem::path dir_;
    std::filesystem::path file_;
};

// Folders of copies that a killed process left in `data_dir`. Only for a
// process holding the instance lock, before anything else can make one.
void remove_folded_leftovers(const std::filesystem::path& data_dir);

} // namespace mirvel
