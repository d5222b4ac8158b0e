#include "core/log.h"

#include <iostream>
#include <mutex>

namespace mirvel {

namespace {
std::mutex g_log_mutex;
LogLevel g_level = LogLevel::INFO;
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

LogLevel parse_log_level(std::string_view, LogLevel fallback) { return fallback; }
void init_logging(const LogOptions& options) { g_level = options.level; }
void shutdown_logging() {}

void log_message(LogLevel level, std::string_view message) {
    if (static_cast<int>(level) < static_cast<int>(g_level)) return;
    std::lock_guard<std::mutex> lock(g_log_mutex);
    std::cerr << "[" << log_level_name(level) << "] " << message << "\n";
}

} // namespace mirvel
