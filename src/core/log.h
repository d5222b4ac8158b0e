// The process-wide logger: one call, log_message, used by every subsystem.
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace mirvel {

enum class LogLevel { DEBUG = 0, INFO = 1, WARN = 2, ERROR = 3 };

struct LogOptions {
    std::filesystem::path dir;  // empty: standard error
    LogLevel level = LogLevel::INFO;
    int64_t max_bytes = 5242880;
    int max_files = 3;
};

std::string log_level_name(LogLevel level);
LogLevel parse_log_level(std::string_view text, LogLevel fallback);
void init_logging(const LogOptions& options);
void shutdown_logging();
void log_message(LogLevel level, std::string_view message);

} // namespace mirvel
