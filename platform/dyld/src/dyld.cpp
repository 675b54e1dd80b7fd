/*
 * Reads the kernel's link into a local buffer first, so the caller's buffer is written only when
 * the whole path and its terminator fit.
 */
#include <mach-o/dyld.h>

#include <unistd.h>

#include <climits>
#include <cstring>

extern "C" int _NSGetExecutablePath(char* buf, uint32_t* bufsize) {
    if (!bufsize) return -1;
    char path[PATH_MAX + 1];
    ssize_t length = readlink("/proc/self/exe", path, PATH_MAX);
    if (length < 0) return -1;
    // readlink adds no terminator; the array's spare byte holds it.
    path[length] = '\0';
    const uint32_t needed = static_cast<uint32_t>(length) + 1;
    if (!buf || *bufsize < needed) {
        *bufsize = needed;
        return -1;
    }
    std::memcpy(buf, path, needed);
    return 0;
}
