// Log lines of the camera service, on the programs' common log.
#include "camera_service/Log.h"

#include <cstdarg>
#include <cstdio>
#include <string>

#include "base/log.h"

namespace plimo_camera_service {

namespace {

// Formats printf-style messages and passes them to the common log; the two public functions differ
// only in level, and a disabled level returns before any formatting.
void vlog(base::LogLevel level, const char* format, va_list args) {
    if (!base::log_enabled(level)) return;
    va_list measure;
    // Measuring uses up an argument list, so it works on a copy.
    va_copy(measure, args);
    const int n = std::vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    if (n < 0) return;
    // One extra byte for the terminator, trimmed afterwards: "abc" takes 4, then 3.
    std::string text(static_cast<size_t>(n) + 1, '\0');
    std::vsnprintf(text.data(), text.size(), format, args);
    text.resize(static_cast<size_t>(n));
    base::log_line(level, text);
}

}  // namespace

void log(const char* format, ...) {
    va_list args;
    va_start(args, format);
    vlog(base::LogLevel::error, format, args);
    va_end(args);
}

void debugLog(const char* format, ...) {
    va_list args;
    va_start(args, format);
    vlog(base::LogLevel::debug, format, args);
    va_end(args);
}

}  // namespace plimo_camera_service
