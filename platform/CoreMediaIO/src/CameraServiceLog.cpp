// Log lines of the camera service.
#include "CameraServiceLog.h"

#include <sys/time.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace plimo_camera_service {

namespace {

// Formats printf-style messages into timestamped lines on stderr. Both public functions hand their
// arguments to this one; the debug variant first checks the environment and otherwise prints
// nothing.
void vlog(const char* format, va_list args) {
    timeval tv;
    ::gettimeofday(&tv, nullptr);
    tm local;
    ::localtime_r(&tv.tv_sec, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    // Longer messages are cut to 511 characters plus the terminator.
    char text[512];
    std::vsnprintf(text, sizeof text, format, args);
    // One write per line, so lines of several threads do not interleave.
    std::fprintf(stderr, "%s,%03ld    %s\n", stamp, static_cast<long>(tv.tv_usec / 1000), text);
}

bool debugEnabled() {
    // Evaluated once, on the first call, so later changes to the environment have no effect. Any
    // non-empty value counts, even "0".
    static const bool enabled = [] {
        const char* v = std::getenv("DEBUG");
        return v && *v;
    }();
    return enabled;
}

}  // namespace

void log(const char* format, ...) {
    va_list args;
    va_start(args, format);
    vlog(format, args);
    va_end(args);
}

void debugLog(const char* format, ...) {
    if (!debugEnabled())
        return;
    va_list args;
    va_start(args, format);
    vlog(format, args);
    va_end(args);
}

}  // namespace plimo_camera_service
