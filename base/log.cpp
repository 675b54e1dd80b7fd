#include "base/log.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace base {

namespace {

int level_from_environment() {
    const char* debug = std::getenv("DEBUG");
    return static_cast<int>(debug && *debug ? LogLevel::debug : LogLevel::info);
}

// Read by every thread that logs; DEBUG decides until a program configures it (at start-up,
// on its main thread).
std::atomic<int>& threshold() {
    static std::atomic<int> value{level_from_environment()};
    return value;
}

}  // namespace

void configure_logging(LogLevel level) {
    threshold() = static_cast<int>(level);
}

bool log_enabled(LogLevel level) {
    return static_cast<int>(level) >= threshold().load();
}

std::string log_timestamp(long long epoch_ms) {
    std::time_t seconds = static_cast<std::time_t>(epoch_ms / 1000);
    std::tm local{};
    localtime_r(&seconds, &local);
    char text[40];
    std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    std::snprintf(text + n, sizeof text - n, ",%03d", static_cast<int>(epoch_ms % 1000));
    return text;
}

void log_line(LogLevel level, const std::string& message) {
    if (!log_enabled(level)) return;
    auto now = std::chrono::system_clock::now().time_since_epoch();
    std::string line =
        log_timestamp(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
    line += "    ";
    line += message;
    line += '\n';
    // One fwrite per line: stdio locks the stream, so lines of different threads never mix.
    std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace base
