/*
 * Formats each log line on the calling thread, then appends it under one mutex to an open app.log,
 * or sends it to standard error when no file can be used. Before each write the open file is
 * compared with what its path names and with the size limit, which may lead to a reopen or a
 * rotation. The settings and the open file are shared state that changes under the mutex; the
 * level also has an atomic copy, so that a line below it costs no lock. init_logging and
 * shutdown_logging replace the whole state, each writing its own line at the point where the right
 * destination is in force.
 */
#include "core/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>

namespace mirvel {

namespace {

// The settings in force, guarded by g_log_mutex. Assigning a fresh LogState returns the logger to
// standard error at INFO.
struct LogState {
    std::string dir;  // empty: standard error
    LogLevel level = LogLevel::INFO;
    int64_t max_bytes = 5242880;
    int max_files = 3;
    // Set just when the directory exists or could be created; a directory that failed leaves it
    // false, and the lines go to standard error.
    bool file_on = false;
};

// app.log stays open between lines (appending); it is opened again when it
// was deleted, when its path names another file (moved away from outside;
// looked at once a second) and after a rotation.
struct OpenLog {
    int fd = -1;
    dev_t dev = 0;
    ino_t ino = 0;
    // When the path was last compared with the open file; steady, so that a change of the wall
    // clock neither delays nor hurries the next look.
    std::chrono::steady_clock::time_point checked;
};

constexpr std::chrono::seconds kPathCheckInterval{1};

// Guards g_state and g_file. The functions ending in _locked expect it to be held already, and it
// is not recursive: calling log_message from one of them would lock it twice.
std::mutex g_log_mutex;
LogState g_state;
OpenLog g_file;
// g_state.level, readable without the lock.
std::atomic<int> g_level{static_cast<int>(LogLevel::INFO)};

void close_file_locked() {
    if (g_file.fd >= 0) ::close(g_file.fd);
    // The reset puts fd back to -1, so closing again does nothing and a descriptor number the
    // system has since reused is never closed by mistake.
    g_file = OpenLog{};
}

bool open_file_locked(const std::filesystem::path& file) {
    close_file_locked();
    // O_APPEND puts each write at the current end of the file, even if another process writes to
    // it as well; O_CLOEXEC keeps the descriptor out of programs this process starts.
    const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        ::close(fd);
        return false;
    }
    g_file.fd = fd;
    g_file.dev = st.st_dev;
    g_file.ino = st.st_ino;
    g_file.checked = std::chrono::steady_clock::now();
    return true;
}

// The open file is still what `file` names.
bool still_current_locked(const std::filesystem::path& file, const struct stat& open_st) {
    // The link count comes from the caller's fstat, so a deletion is noticed at the next line,
    // without waiting for the path check.
    if (open_st.st_nlink == 0) return false;  // deleted
    const auto now = std::chrono::steady_clock::now();
    if (now - g_file.checked < kPathCheckInterval) return true;
    // Stamped before the look at the path, so a burst of lines costs one stat a second; a file
    // moved away may still receive lines for up to that second.
    g_file.checked = now;
    struct stat path_st {};
    if (::stat(file.c_str(), &path_st) != 0) return false;
    // Inode numbers are unique only within one device, so both must match.
    return path_st.st_dev == open_st.st_dev && path_st.st_ino == open_st.st_ino;
}

// Repeats until all the bytes are taken, since write may accept just a part. False means an error
// other than an interruption, and the start of the data may already be in the file.
bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

std::string format_line(LogLevel level, std::string_view message) {
    auto now = std::chrono::system_clock::now();
    std::time_t secs = std::chrono::system_clock::to_time_t(now);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    // For a clock before 1970 the remainder is negative; -250 becomes 750, which keeps the field
    // at three digits.
    if (ms < 0) ms += 1000;
    std::tm tm{};
    // The reentrant form, because lines are formatted outside the lock and threads may be here at
    // the same time.
    localtime_r(&secs, &tm);
    char stamp[32];
    size_t n = std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
    char millis[8];
    std::snprintf(millis, sizeof millis, ".%03d", static_cast<int>(ms));
    // A hash of the thread id folded into 0 to 65535, to tell threads apart in the log. It is not
    // the system's thread number, and two threads may share a value.
    const size_t tid = std::hash<std::thread::id>{}(std::this_thread::get_id()) % 65536;

    std::string line(stamp, n);
    line += millis;
    line += " [";
    line += log_level_name(level);
    line += "] [tid:";
    line += std::to_string(tid);
    line += "] ";
    line.append(message.data(), message.size());
    line += '\n';
    return line;
}

void write_stderr(const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

void rotate_locked(const std::filesystem::path& dir) {
    std::error_code ec;
    // Goes from the oldest file to the newest, so each name is free before the next file takes it.
    // With max_files 3, app.log.2 replaces app.log.3, app.log.1 becomes app.log.2, and app.log
    // becomes app.log.1. The opposite order would overwrite files not yet moved.
    for (int i = g_state.max_files - 1; i >= 0; --i) {
        auto source = dir / (i == 0 ? std::string("app.log") : "app.log." + std::to_string(i));
        auto target = dir / ("app.log." + std::to_string(i + 1));
        if (!std::filesystem::exists(source, ec)) continue;
        if (std::filesystem::exists(target, ec)) std::filesystem::remove(target, ec);
        // Errors go into ec and are not acted on: if app.log could not be moved, the caller opens
        // it again and goes on appending to it.
        std::filesystem::rename(source, target, ec);
    }
}

// Called with g_log_mutex held.
void write_locked(const std::string& line) {
    if (!g_state.file_on || g_state.dir.empty()) {
        write_stderr(line);
        return;
    }
    const std::filesystem::path dir(g_state.dir);
    const std::filesystem::path file = dir / "app.log";
    struct stat st {};
    // This fstat also fills st with the size that the rotation test below uses, so it runs for
    // each line on an open file.
    if (g_file.fd >= 0 && (::fstat(g_file.fd, &st) != 0 || !still_current_locked(file, st))) close_file_locked();
    if (g_file.fd < 0) {
        // A newly opened file needs its own fstat: st is still empty or describes the file just
        // closed, and an app.log left from an earlier run may already be near the limit.
        if (!open_file_locked(file) || ::fstat(g_file.fd, &st) != 0) {
            close_file_locked();
            write_stderr(line);
            return;
        }
    }
    // An empty file is never rotated, so a line longer than the whole limit is still written,
    // alone at the start of a file. With a limit of 1024 and 1000 bytes present, a line of 24
    // bytes fits and one of 25 rotates first.
    if (st.st_size != 0 && static_cast<int64_t>(st.st_size) + static_cast<int64_t>(line.size()) > g_state.max_bytes) {
        // Closed before the renames: the descriptor follows the file, not the name, and would go
        // on writing to app.log.1.
        close_file_locked();
        rotate_locked(dir);
        if (!open_file_locked(file)) {
            write_stderr(line);
            return;
        }
    }
    // On failure the whole line goes to standard error, even if its start reached the file;
    // closing makes the next line try a fresh open.
    if (!write_all(g_file.fd, line)) {
        close_file_locked();
        write_stderr(line);
    }
}

} // namespace

std::string log_level_name(LogLevel level) {
    switch (level) {
    case LogLevel::DEBUG: return "DEBUG";
    case LogLevel::INFO: return "INFO";
    case LogLevel::WARN: return "WARN";
    case LogLevel::ERROR: return "ERROR";
    }
    // Reached just for a number cast to LogLevel that is none of its values.
    return "INFO";
}

LogLevel parse_log_level(std::string_view text, LogLevel fallback) {
    std::string s(text);
    for (char& c : s) {
        // Lowers ASCII letters by hand, so the result does not depend on the process locale.
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (s == "debug") return LogLevel::DEBUG;
    if (s == "info") return LogLevel::INFO;
    if (s == "warn" || s == "warning") return LogLevel::WARN;
    if (s == "error") return LogLevel::ERROR;
    return fallback;
}

void init_logging(const LogOptions& options) {
    std::lock_guard<std::mutex> lock(g_log_mutex);
    // A file open from an earlier configuration is closed first; the next write would otherwise
    // test it against the new directory's path.
    close_file_locked();
    g_state = LogState{};
    g_state.level = options.level;
    // Kept equal to g_state.level at each change; log_message tests this copy first, and a stale
    // value would drop lines or format them for nothing.
    g_level.store(static_cast<int>(options.level));
    g_state.max_bytes = options.max_bytes <= 1024 ? 1024 : options.max_bytes;
    g_state.max_files = options.max_files < 1 ? 1 : options.max_files;
    if (!options.dir.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(options.dir, ec);
        // Both steps report through ec instead of throwing. If either fails, dir stays empty and
        // file_on stays false, so the start line below already goes to standard error.
        if (!ec && std::filesystem::is_directory(options.dir, ec)) {
            g_state.dir = options.dir.native();
            g_state.file_on = true;
        }
    }
    // Calls write_locked directly: log_message would lock the held mutex again, and would drop
    // this INFO line when the level is WARN or ERROR.
    write_locked(format_line(LogLevel::INFO, "日志初始化 level=" + log_level_name(g_state.level) +
                                                 " dir=" + (g_state.file_on ? g_state.dir : "stderr")));
}

void shutdown_logging() {
    std::lock_guard<std::mutex> lock(g_log_mutex);
    // Written before the state is reset, while dir and file_on still lead to app.log. It skips the
    // level test, as the start line does.
    if (g_state.file_on) write_locked(format_line(LogLevel::INFO, "日志关闭"));
    close_file_locked();
    g_state = LogState{};
    g_level.store(static_cast<int>(g_state.level));
}

void log_message(LogLevel level, std::string_view message) {
    // A first test without the lock, so that a line below the level costs neither formatting nor
    // waiting.
    if (static_cast<int>(level) < g_level.load(std::memory_order_relaxed)) return;
    try {
        // The line is formatted before the lock: only the write is serialised.
        const std::string line = format_line(level, message);
        std::lock_guard<std::mutex> lock(g_log_mutex);
        // Tested again under the lock, because init_logging or shutdown_logging may have changed
        // the level while the line was being formatted.
        if (static_cast<int>(level) < static_cast<int>(g_state.level)) return;
        write_locked(line);
    } catch (...) {
        // A logger that throws would turn a log line into a failure.
    }
}

} // namespace mirvel
