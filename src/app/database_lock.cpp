/*
 * Holds an flock on an open descriptor for as long as the lock is wanted. The descriptor field is
 * set only once the lock is won, so -1 means not held; releasing leaves the file in place.
 */
#include "app/database_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "core/error.h"

namespace mirvel {

namespace {

constexpr auto kRetryEvery = std::chrono::milliseconds(50);

[[noreturn]] void lock_failed(const std::filesystem::path& path, int err) {
    throw AppError("LOCK_FAILED", "无法锁定数据库锁文件：" + path.native() + "：" + std::strerror(err));
}

} // namespace

bool DatabaseLock::acquire(const std::filesystem::path& data_dir, Mode mode, std::chrono::milliseconds wait) {
    // A lock held from an earlier call would otherwise leak its descriptor and could block this
    // new one.
    release();
    path_ = data_dir / "database.lock";
    // Close-on-exec: a child process must not keep the lock alive.
    int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) lock_failed(path_, errno);
    // Non-blocking, so the loop can keep to its deadline; a wait of zero still tries once.
    const int op = (mode == Mode::exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB;
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        if (::flock(fd, op) == 0) {
            fd_ = fd;
            return true;
        }
        // Saved at once, because close may overwrite errno.
        const int err = errno;
        if (err == EINTR) continue;
        if (err != EWOULDBLOCK) {
            ::close(fd);
            lock_failed(path_, err);
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            ::close(fd);
            return false;
        }
        std::this_thread::sleep_for(kRetryEvery);
    }
}

void DatabaseLock::make_shared() {
    if (fd_ == -1) return;
    // Only the instance-lock holder ever wants it exclusive, so nobody can
    // slip in between while flock converts the lock.
    while (::flock(fd_, LOCK_SH) != 0) {
        if (errno != EINTR) lock_failed(path_, errno);
    }
}

void DatabaseLock::release() {
    if (fd_ == -1) return;
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
    // Makes a second release, such as the destructor's, do nothing.
    fd_ = -1;
}

} // namespace mirvel
