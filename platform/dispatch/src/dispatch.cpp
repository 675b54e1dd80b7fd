// Dispatch on Linux: thread pools for the global queues, serial queues that drain on their target
// and the main queue on GLib's default main context (Queues.cpp); one timer thread that serves
// every timer source (Timers.cpp); one thread that reads the signals of every signal source
// (SignalSources.cpp). Here: what every object and every part shares.
#include "DispatchObject.h"

#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <exception>

namespace plimo_dispatch {

[[noreturn]] void client_crash(const char* message) {
    std::fprintf(stderr, "dispatch: BUG IN CLIENT: %s\n", message);
    std::abort();
}

uint64_t monotonic_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * NSEC_PER_SEC + static_cast<uint64_t>(ts.tv_nsec);
}

void run_block(const dispatch_block_t& block, const char* where) {
    try {
        if (block) block();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "dispatch: a block on %s threw: %s\n", where, e.what());
    } catch (...) {
        std::fprintf(stderr, "dispatch: a block on %s threw a non-standard exception\n", where);
    }
}

}  // namespace plimo_dispatch

using namespace plimo_dispatch;

extern "C" {

void dispatch_retain(dispatch_object_t object) {
    if (object) Access::retain(object);
}

void dispatch_release(dispatch_object_t object) {
    if (object) Access::release(object);
}

void dispatch_suspend(dispatch_object_t object) {
    if (object) Access::suspend(object);
}

void dispatch_resume(dispatch_object_t object) {
    if (object) Access::resume(object);
}

dispatch_time_t dispatch_time(dispatch_time_t when, int64_t delta) {
    if (when == DISPATCH_TIME_FOREVER) return DISPATCH_TIME_FOREVER;
    uint64_t base = when == DISPATCH_TIME_NOW ? monotonic_ns() : when;
    if (delta >= 0) {
        uint64_t d = static_cast<uint64_t>(delta);
        return base >= DISPATCH_TIME_FOREVER - d ? DISPATCH_TIME_FOREVER - 1 : base + d;
    }
    uint64_t d = static_cast<uint64_t>(-(delta + 1)) + 1;
    return base > d ? base - d : 1;  // a time in the past: due at once
}

}  // extern "C"
