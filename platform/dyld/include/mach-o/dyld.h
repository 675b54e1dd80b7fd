// The dynamic loader's answer to "which program is this": the path of the running executable.
// Mirrors _NSGetExecutablePath: 0 and the path (NUL-terminated) in `buf` when it fits in
// *bufsize bytes; else -1 with *bufsize set to the size needed. On Linux the path is the kernel's
// (/proc/self/exe), so symbolic links are already resolved.
#pragma once

#include <cstdint>

extern "C" int _NSGetExecutablePath(char* buf, uint32_t* bufsize);
