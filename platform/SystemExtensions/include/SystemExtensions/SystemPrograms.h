// Where the system keeps the programs an application may run by absolute path
// (systemextensionsctl, open): /usr/bin on macOS; on Linux the platform's Helpers folder, beside
// the folder that holds libplatform.
#pragma once

#include <SystemExtensions/SystemExtensionsStore.h>

#include <exception>
#include <string>
#include <string_view>

inline std::string SystemProgramPath(std::string_view name) {
    return sysext_store::system_program(name);
}

// The file that `systemextensionsctl list` reads the inventory from (/Library/SystemExtensions/
// db.plist on macOS), or empty when there is none to watch; the listing changes only with it.
inline std::string SystemExtensionsInventoryPath() {
    try {
        return sysext_store::inventory_path();
    } catch (const std::exception&) {
        return {};  // no state folder: nothing to watch, every read lists
    }
}
