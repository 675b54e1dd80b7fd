// Keeps the process of every enabled system extension running; started by the platform layer.
#include <SystemExtensions/SystemExtensionsStore.h>

#include <cstdio>
#include <exception>

int main() {
    try {
        return sysext_store::supervise();
    } catch (const std::exception& e) {
        fprintf(stderr, "sysextd: %s\n", e.what());
        return 1;
    }
}
