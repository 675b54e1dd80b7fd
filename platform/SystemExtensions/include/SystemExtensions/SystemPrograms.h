// Where the system keeps the programs an application may run by absolute path
// (systemextensionsctl, open): /usr/bin on macOS; on Linux the platform's Helpers folder, beside
// the folder that holds libplatform.
#pragma once

#include <SystemExtensions/SystemExtensionsStore.h>

#include <string>
#include <string_view>

inline std::string SystemProgramPath(std::string_view name) {
    return sysext_store::system_program(name);
}
