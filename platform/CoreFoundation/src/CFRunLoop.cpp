// Run loops on GLib main contexts.
#include <CoreFoundation/CFRunLoop.h>
#include <CoreFoundation/CFRuntime.h>
#include <CoreFoundation/CFString.h>

#include <glib.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>

namespace {

CFTypeID run_loop_type_id() {
    static const CFTypeID id = _CFRuntimeRegisterClass("CFRunLoop");
    return id;
}

bool on_main_thread() {
    return syscall(SYS_gettid) == getpid();
}

}  // namespace

struct __CFRunLoop : __CFRuntimeBase {
    explicit __CFRunLoop(GMainContext* c) : __CFRuntimeBase(run_loop_type_id()), context(c) {}
    ~__CFRunLoop() override { g_main_context_unref(context); }
    std::string cf_describe() const override {
        return context == g_main_context_default() ? "main" : "thread";
    }

    GMainContext* const context;
    // Set by CFRunLoopStop from any thread, taken by the running loop.
    std::atomic<bool> stop_requested{false};
};

const CFRunLoopMode kCFRunLoopDefaultMode = CFSTR("kCFRunLoopDefaultMode");
const CFRunLoopMode kCFRunLoopCommonModes = CFSTR("kCFRunLoopCommonModes");

CFRunLoopRef CFRunLoopGetMain(void) {
    static __CFRunLoop* main_loop = [] {
        auto* loop = new __CFRunLoop(g_main_context_ref(g_main_context_default()));
        loop->cf_make_constant();
        return loop;
    }();
    return main_loop;
}

CFRunLoopRef CFRunLoopGetCurrent(void) {
    if (on_main_thread()) return CFRunLoopGetMain();
    // One per thread, released when the thread ends; whoever keeps it beyond that retains it.
    struct Owner {
        __CFRunLoop* loop = new __CFRunLoop(g_main_context_new());
        ~Owner() { CFRelease(loop); }
    };
    thread_local Owner owner;
    return owner.loop;
}

namespace {

// Runs rl's context on this thread until stopped, out of time or (optionally) one event handled.
CFRunLoopRunResult run(__CFRunLoop* rl, double seconds, bool return_after_source) {
    GMainContext* context = rl->context;
    if (!g_main_context_acquire(context)) {
        _CFRuntimeFatal("CFRunLoopRun", "the run loop is already running on another thread");
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    CFRunLoopRunResult result = kCFRunLoopRunTimedOut;
    // Each wait lasts until an event, a stop (CFRunLoopStop wakes the context) or the deadline:
    // an idle loop, such as the camera extension's main thread, does not wake for nothing.
    for (;;) {
        if (rl->stop_requested.exchange(false)) {
            result = kCFRunLoopRunStopped;
            break;
        }
        auto left = deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) break;
        auto wait_ms = std::chrono::duration_cast<std::chrono::milliseconds>(left).count();
        constexpr long long longest_wait_ms = 3600 * 1000;  // within what a guint timeout holds
        guint timeout =
            static_cast<guint>(wait_ms < 1 ? 1 : std::min<long long>(wait_ms, longest_wait_ms));
        GSource* tick = g_timeout_source_new(timeout);
        g_source_set_callback(
            tick, [](gpointer) -> gboolean { return G_SOURCE_REMOVE; }, nullptr, nullptr);
        g_source_attach(tick, context);
        bool handled = g_main_context_iteration(context, TRUE);
        bool tick_fired = g_source_is_destroyed(tick);
        g_source_destroy(tick);
        g_source_unref(tick);
        if (return_after_source && handled && !tick_fired) {
            result = kCFRunLoopRunHandledSource;
            break;
        }
    }
    g_main_context_release(context);
    return result;
}

}  // namespace

void CFRunLoopRun(void) {
    auto* rl = static_cast<__CFRunLoop*>(CFRunLoopGetCurrent());
    while (run(rl, 1.0e10, false) != kCFRunLoopRunStopped) {
    }
}

CFRunLoopRunResult CFRunLoopRunInMode(CFRunLoopMode, CFTimeInterval seconds,
                                      Boolean returnAfterSourceHandled) {
    auto* rl = static_cast<__CFRunLoop*>(CFRunLoopGetCurrent());
    return run(rl, seconds < 0 ? 0 : seconds, returnAfterSourceHandled);
}

void CFRunLoopStop(CFRunLoopRef rl) {
    auto* loop = _CFRuntimeCast<__CFRunLoop>(rl, run_loop_type_id(), "CFRunLoopStop");
    loop->stop_requested.store(true);
    g_main_context_wakeup(loop->context);
}
