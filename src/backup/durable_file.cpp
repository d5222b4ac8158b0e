/*
 * Writes bytes into a freshly created file and fsyncs it before a checked close, so a normal
 * return means each of those steps succeeded. The old target is unlinked first and a throw leaves
 * the partial new one behind, so callers pass a temporary name, clean it up on failure, and do the
 * rename and sync_directory themselves.
 */
#include "backup/durable_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

namespace mirvel {

namespace {

constexpr size_t kChunk = 1 << 20;

[[noreturn]] void fail(int err) { throw std::system_error(err, std::generic_category()); }

// Closes on every road out; close errors of a written file are reported by
// the explicit close below.
struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    void close_checked() {
        // Cleared before closing so that the destructor, which also runs when fail throws, cannot
        // close a number that may already be reused.
        const int f = fd;
        fd = -1;
        if (::close(f) != 0 && errno != EINTR) fail(errno);
    }
};

int open_new(const std::filesystem::path& to) {
    ::unlink(to.c_str());  // a leftover of an earlier run; O_EXCL refuses anything else
    int fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) fail(errno);
    return fd;
}

// write may take fewer bytes than asked: if 300 of 1000 go out, the next round starts at data +
// 300 with 700 left.
void write_all(int fd, const char* data, size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail(errno);
        }
        // A zero return sets no errno and would loop forever, hence the fixed EIO.
        if (n == 0) fail(EIO);
        data += n;
        size -= static_cast<size_t>(n);
    }
}

} // namespace

int64_t copy_file_synced(const std::filesystem::path& from, const std::filesystem::path& to,
                         const std::function<void()>& after_first_chunk) {
    Fd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.fd < 0) fail(errno);
    Fd out(open_new(to));
    std::vector<char> buffer(kChunk);
    int64_t total = 0;
    bool first = true;
    for (;;) {
        const ssize_t n = ::read(in.fd, buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            fail(errno);
        }
        if (n == 0) break;
        write_all(out.fd, buffer.data(), static_cast<size_t>(n));
        total += n;
        // Runs after the chunk is written but before any fsync; an empty source never gets here.
        if (first && after_first_chunk) after_first_chunk();
        first = false;
    }
    if (::fsync(out.fd) != 0) fail(errno);
    out.close_checked();
    return total;
}

void write_file_synced(const std::filesystem::path& to, const std::string& text) {
    Fd out(open_new(to));
    write_all(out.fd, text.data(), text.size());
    if (::fsync(out.fd) != 0) fail(errno);
    out.close_checked();
}

void sync_directory(const std::filesystem::path& dir) {
    // parent_path() of a bare file name is empty, which means the current directory.
    const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

} // namespace mirvel
