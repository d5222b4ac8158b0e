#include "core/log.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>

namespace mirvel {

namespace {

struct LogState {
    std::string dir;  // empty: standard error
    LogLevel level = LogLevel::INFO;
    int64_t max_bytes = 5242880;
    int max_files = 3;
    bool file_on = false;
};

std::mutex g_log_mutex;
LogState g_state;

std::string format_line(LogLevel level, std::string_view message) {
    auto now = std::chrono::system_clock::now();
    std::time_t secs = std::chrono::system_clock::to_time_t(now);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    if (ms < 0) ms += 1000;
    std::tm tm{};
    localtime_r(&secs, &tm);
    char stamp[32];
    size_t n = std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
    char millis[8];
    std::snprintf(millis, sizeof millis, ".%03d", static_cast<int>(ms));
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
    for (int i = g_state.max_files - 1; i >= 0; --i) {
        auto source = dir / (i == 0 ? std::string("app.log") : "app.log." + std::to_string(i));
        auto target = dir / ("app.log." + std::to_string(i + 1));
        if (!std::filesystem::exists(source, ec)) continue;
        if (std::filesystem::exists(target, ec)) std::filesystem::remove(target, ec);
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
    std::error_code ec;
    if (std::filesystem::exists(file, ec)) {
        auto size = std::filesystem::file_size(file, ec);
        if (!ec && size != 0 &&
            static_cast<int64_t>(size) + static_cast<int64_t>(line.size()) > g_state.max_bytes) {
            rotate_locked(dir);
        }
    }
    // Opened per line, so the file may be moved or deleted from outside.
    std::FILE* f = std::fopen(file.c_str(), "ab");
    if (!f) {
        write_stderr(line);
        return;
    }
    std::fwrite(line.data(), 1, line.size(), f);
    std::fclose(f);
}

} // namespace

std::string log_level_name(LogLevel level) {
    switch (level) {
    case LogLevel::DEBUG: return "DEBUG";
    case LogLevel::INFO: return "INFO";
    case LogLevel::WARN: return "WARN";
    case LogLevel::ERROR: return "ERROR";
    }
    return "INFO";
}

LogLevel parse_log_level(std::string_view text, LogLevel fallback) {
    std::string s(text);
    for (char& c : s) {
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
    g_state = LogState{};
    g_state.level = options.level;
    g_state.max_bytes = options.max_bytes <= 1024 ? 1024 : options.max_bytes;
    g_state.max_files = options.max_files < 1 ? 1 : options.max_files;
    if (!options.dir.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(options.dir, ec);
        if (!ec && std::filesystem::is_directory(options.dir, ec)) {
            g_state.dir = options.dir.native();
            g_state.file_on = true;
        }
    }
    write_locked(format_line(LogLevel::INFO, "日志初始化 level=" + log_level_name(g_state.level) +
                                                 " dir=" + (g_state.file_on ? g_state.dir : "stderr")));
}

void shutdown_logging() {
    std::lock_guard<std::mutex> lock(g_log_mutex);
    if (g_state.file_on) write_locked(format_line(LogLevel::INFO, "日志关闭"));
    g_state = LogState{};
}

void log_message(LogLevel level, std::string_view message) {
    std::lock_guard<std::mutex> lock(g_log_mutex);
    if (static_cast<int>(level) < static_cast<int>(g_state.level)) return;
    try {
        write_locked(format_line(level, message));
    } catch (...) {
        // A logger that throws would turn a log line into a failure.
    }
}

} // namespace mirvel
