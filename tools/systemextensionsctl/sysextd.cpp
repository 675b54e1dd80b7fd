// Keeps the process of every enabled system extension running; started by the platform layer.
#include <SystemExtensions/SystemExtensionsStore.h>

#include "base/log.h"

#include <exception>

int main() {
    try {
        return sysext_store::supervise();
    } catch (const std::exception& e) {
        log_error("sysextd: ", e.what());
        return 1;
    }
}
