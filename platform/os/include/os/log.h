// os_log: the system log. On Linux the lines go to syslog(3), under the program's name and process
// id, at the matching priority (default: notice, info, debug, error: err, fault: crit); when
// PLIMO_SYSTEM_LOG names a file, they are appended there instead, one line each, so that tests
// can read them. Simplified: only the default log (no os_log_create), printf formats without
// privacy annotations, and the debug level is not enabled, as on a Mac without a logging profile.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct os_log_s* os_log_t;
extern struct os_log_s _os_log_default;
#define OS_LOG_DEFAULT (&_os_log_default)

typedef uint8_t os_log_type_t;
enum {
    OS_LOG_TYPE_DEFAULT = 0x00,
    OS_LOG_TYPE_INFO = 0x01,
    OS_LOG_TYPE_DEBUG = 0x02,
    OS_LOG_TYPE_ERROR = 0x10,
    OS_LOG_TYPE_FAULT = 0x11,
};

bool os_log_type_enabled(os_log_t log, os_log_type_t type);

// What the macros below expand to; not for direct use.
void _os_log_write(os_log_t log, os_log_type_t type, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

#define os_log_with_type(log, type, format, ...) \
    _os_log_write((log), (type), format __VA_OPT__(, ) __VA_ARGS__)
#define os_log_error(log, format, ...) \
    os_log_with_type((log), OS_LOG_TYPE_ERROR, format __VA_OPT__(, ) __VA_ARGS__)

#ifdef __cplusplus
}
#endif
