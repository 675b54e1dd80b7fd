// What the parts of dispatch share (internal to the platform layer): the library's access to the
// objects' hooks and counts, and the few helpers every part uses.
#pragma once

#include <dispatch/dispatch.h>

#include <cstdint>

struct dispatch_object_access {
    static void suspend(dispatch_object_t object) { object->suspend_object(); }
    static void resume(dispatch_object_t object) { object->resume_object(); }
    static void make_immortal(dispatch_object_t object) { object->immortal_ = true; }
    static void retain(dispatch_object_t object) {
        if (!object->immortal_) object->refcount_.fetch_add(1, std::memory_order_relaxed);
    }
    static void release(dispatch_object_t object) {
        if (object->immortal_) return;
        if (object->refcount_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete object;
    }
};

// Not exported: only this framework's own files use what follows.
#pragma GCC visibility push(hidden)

namespace plimo_dispatch {

using Access = dispatch_object_access;

[[noreturn]] void client_crash(const char* message);

uint64_t monotonic_ns();

// A block that throws must not take a pool thread or a queue down with it: report and go on.
void run_block(const dispatch_block_t& block, const char* where);

}  // namespace plimo_dispatch

#pragma GCC visibility pop
