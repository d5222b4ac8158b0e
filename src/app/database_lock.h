// The database lock "database.lock" in the data directory. Every process
// that opens app.db holds it shared from before the open until its Db has
// closed; a restore holds it exclusive while it replaces the files, so no
// process ever has the database open while it changes underneath.
// The one-shots skip the instance lock, which is why this second lock exists.
#pragma once
#include <chrono>
#include <filesystem>

namespace mirvel {

class DatabaseLock {
public:
    enum class Mode { shared, exclusive };

    DatabaseLock() = default;
    ~DatabaseLock() { release(); }
    DatabaseLock(const DatabaseLock&) = delete;
    DatabaseLock& operator=(const DatabaseLock&) = delete;

    // Takes the lock, trying again until `wait` has passed; false when it is
    // still held the other way. AppError "LOCK_FAILED" when the file cannot
    // be opened or locked for another reason.
    bool acquire(const std::filesystem::path& data_dir, Mode mode, std::chrono::milliseconds wait);
    // Exclusive to shared on the same descriptor, after a restore and before
    // this process opens the database.
    void make_shared();
    void release();

    bool held() const { return fd_ != -1; }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
    int fd_ = -1;
};

} // namespace mirvel
