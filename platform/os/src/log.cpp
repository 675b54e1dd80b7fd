// The system log on syslog(3), or on the file that PLIMO_SYSTEM_LOG names.
#include <os/log.h>

#include <fcntl.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

struct os_log_s {
    int unused;
};
// Only the address matters: OS_LOG_DEFAULT points here, and the member is never read.
struct os_log_s _os_log_default = {0};

namespace {

// A type that is not listed, the default one included, becomes a notice.
int priority(os_log_type_t type) {
    switch (type) {
        case OS_LOG_TYPE_INFO:
            return LOG_INFO;
        case OS_LOG_TYPE_DEBUG:
            return LOG_DEBUG;
        case OS_LOG_TYPE_ERROR:
            return LOG_ERR;
        case OS_LOG_TYPE_FAULT:
            return LOG_CRIT;
        default:
            return LOG_NOTICE;
    }
}

const char* level_name(os_log_type_t type) {
    switch (type) {
        case OS_LOG_TYPE_INFO:
            return "Info";
        case OS_LOG_TYPE_DEBUG:
            return "Debug";
        case OS_LOG_TYPE_ERROR:
            return "Error";
        case OS_LOG_TYPE_FAULT:
            return "Fault";
        default:
            return "Default";
    }
}

// One write per line, appended: lines of several processes and threads never interleave.
void append_line(const char* path, os_log_type_t type, const std::string& message) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    tm local{};
    localtime_r(&now.tv_sec, &local);
    char stamp[32];
    strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    char head[128];
    // Whole milliseconds, padded to three digits: 45,000,000 ns prints as ".045".
    snprintf(head, sizeof head, "%s.%03ld %s[%ld] <%s>: ", stamp, now.tv_nsec / 1000000L,
             program_invocation_short_name, static_cast<long>(getpid()), level_name(type));
    std::string line = head + message + "\n";
    // Opened anew for each line and created for the owner alone; when that fails, the line is
    // dropped without a report.
    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    ssize_t ignored = write(fd, line.data(), line.size());
    (void)ignored;
    close(fd);
}

}  // namespace

bool os_log_type_enabled(os_log_t log, os_log_type_t type) {
    return log != nullptr && type != OS_LOG_TYPE_DEBUG;
}

void _os_log_write(os_log_t log, os_log_type_t type, const char* format, ...) {
    // Debug messages end here, before any formatting is paid for.
    if (!format || !os_log_type_enabled(log, type)) return;
    va_list args;
    va_start(args, format);
    va_list again;
    // The measuring pass uses up args, so the pass that writes needs its own copy.
    va_copy(again, args);
    int n = vsnprintf(nullptr, 0, format, args);
    va_end(args);
    // A format that fails gives a negative length and so an empty message, which is still logged.
    std::string message(n > 0 ? static_cast<size_t>(n) : 0, '\0');
    // The length leaves out the terminator, which lands in the string's own final slot, hence the
    // + 1.
    if (n > 0) vsnprintf(message.data(), message.size() + 1, format, again);
    va_end(again);

    // Looked up for each message, so a change takes effect at the next one; an empty value counts
    // as unset.
    const char* file = getenv("PLIMO_SYSTEM_LOG");
    if (file && *file) {
        append_line(file, type, message);
        return;
    }
    static std::once_flag opened;
    std::call_once(opened, [] { openlog(program_invocation_short_name, LOG_PID, LOG_USER); });
    // Passed as an argument, because a percent sign in the finished message would otherwise be
    // read as a format.
    syslog(priority(type), "%s", message.c_str());
}
