// The log of every Plimo program: one line per message on standard error, "YYYY-MM-DD
// HH:MM:SS,mmm" in local time, four spaces, the message. Three levels; debug lines are written
// only when debug logging is on: from the start when the DEBUG variable is set to a non-empty
// value, or once a program configures it.
#pragma once

#include <sstream>
#include <string>
#include <utility>

namespace base {

enum class LogLevel { debug = 10, info = 20, error = 40 };

// The threshold. Safe to call from any thread.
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

}  // namespace base

// Logging reads as plain words at every call site.
using base::configure_logging;
using base::log_debug;
using base::log_error;
using base::log_info;
using base::LogLevel;
