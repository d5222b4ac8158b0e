// The process-wide logger: one call, log_message, used by every subsystem.
// Lines go to app.log in the configured directory (rotated by size) or to
// standard error before init_logging, after shutdown_logging, or when the
// directory cannot be used. No logging call ever reports a failure.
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
    int64_t max_bytes = 5242880;  // app.log rotates before it would pass this; floor 1024
    int max_files = 3;            // rotated files kept beside app.log; floor 1
};

std::string log_level_name(LogLevel level);
// Case-insensitive; "warning" counts as WARN; anything else gives the fallback.
LogLevel parse_log_level(std::string_view text, LogLevel fallback);
// (Re)configures the logger and writes its start line whatever the level.
void init_logging(const LogOptions& options);
// Writes the closing line (file logging only) and returns to standard error.
void shutdown_logging();
void log_message(LogLevel level, std::string_view message);

} // namespace mirvel
