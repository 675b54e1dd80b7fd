// Plimo's log: one line per message on standard error, "YYYY-MM-DD HH:MM:SS,mmm" in local time,
// four spaces, the message. Debug lines are written only when debug logging is on.
#pragma once

#include <sstream>
#include <string>
#include <utility>

enum class LogLevel { debug = 10, info = 20, error = 40 };

// The threshold; info until configured. Safe to call from any thread.
void configure_logging(LogLevel threshold);
bool log_enabled(LogLevel level);

// Writes one whole line (the timestamp, four spaces, `message`), never interleaved with another.
void log_line(LogLevel level, const std::string& message);

// The timestamp as the log writes it, for a given time since the epoch in milliseconds.
std::string log_timestamp(long long epoch_ms);

template <typename... Args>
void log_at(LogLevel level, Args&&... args) {
    if (!log_enabled(level)) return;
    std::ostringstream out;
    (out << ... << std::forward<Args>(args));
    log_line(level, out.str());
}
template <typename... Args>
void log_debug(Args&&... args) {
    log_at(LogLevel::debug, std::forward<Args>(args)...);
}
template <typename... Args>
void log_info(Args&&... args) {
    log_at(LogLevel::info, std::forward<Args>(args)...);
}
template <typename... Args>
void log_error(Args&&... args) {
    log_at(LogLevel::error, std::forward<Args>(args)...);
}
