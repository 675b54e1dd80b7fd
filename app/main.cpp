// Plimo's entry point: the application object does the start-up, the toolkit's event loop runs
// until a shutdown path ends it.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>

#include "base/log.h"
#include "plimo.h"

int main() {
    std::unique_ptr<Plimo> plimo;
    try {
        plimo = std::make_unique<Plimo>();
    } catch (const std::exception& error) {
        log_error("Plimo cannot start: ", error.what());
        return 1;
    }
    plimo->start();
    plimo->run();
    // Cleanup has set stop: both camera threads end within about a second.
    plimo->join_camera();
    // The window is gone (cleanup); releasing the object uninitialises the toolkit.
    plimo.reset();
    // The connector and reader threads are not waited for: end here, without running the
    // destructors of statics they might still read.
    std::fflush(nullptr);
    std::_Exit(0);
}
