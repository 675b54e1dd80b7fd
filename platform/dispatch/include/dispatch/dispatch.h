// Dispatch (Grand Central Dispatch) for Linux: counted queue and source objects, serial queues that
// drain on a target, global concurrent queues backed by thread pools, the main queue served by the
// GLib main loop (the UI thread), and timer sources on absolute CLOCK_MONOTONIC deadlines.
// Simplifies: blocks are std::function; only serial queues can be created; quality-of-service
// classes pick separate pools but no thread priority; autorelease frequency is accepted and has no
// effect (there is no autorelease pool); leeway is ignored (every timer is as exact as the
// scheduler allows, strict or not); a timer interval of 0 fires once, like DISPATCH_TIME_FOREVER.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

// A block: a unit of work handed to a queue.
using dispatch_block_t = std::function<void()>;

// Object hierarchy as libdispatch declares it for C++: every queue and source is a dispatch object,
// so dispatch_retain, dispatch_release, dispatch_suspend and dispatch_resume take either.
struct dispatch_object_s {
    dispatch_object_s(const dispatch_object_s&) = delete;
    dispatch_object_s& operator=(const dispatch_object_s&) = delete;

  protected:
    dispatch_object_s() = default;
    virtual ~dispatch_object_s() = default;

  private:
    // The library's own access to the hooks below.
    friend struct dispatch_object_access;
    virtual void suspend_object() = 0;
    virtual void resume_object() = 0;
    // Counted references; objects made by the system (global and main queues) are never freed.
    std::atomic<long> refcount_{1};
    bool immortal_ = false;
};

struct dispatch_queue_s : dispatch_object_s {
  protected:
    dispatch_queue_s() = default;
};

struct dispatch_source_s : dispatch_object_s {
  protected:
    dispatch_source_s() = default;
};

using dispatch_object_t = dispatch_object_s*;
using dispatch_queue_t = dispatch_queue_s*;
using dispatch_source_t = dispatch_source_s*;
using dispatch_queue_attr_t = struct dispatch_queue_attr_s*;
using dispatch_source_type_t = const struct dispatch_source_type_s*;
using dispatch_time_t = uint64_t;

// Quality-of-service classes (values as the platform's sys/qos.h).
typedef enum : unsigned int {
    QOS_CLASS_USER_INTERACTIVE = 0x21,
    QOS_CLASS_USER_INITIATED = 0x19,
    QOS_CLASS_DEFAULT = 0x15,
    QOS_CLASS_UTILITY = 0x11,
    QOS_CLASS_BACKGROUND = 0x09,
    QOS_CLASS_UNSPECIFIED = 0x00,
} qos_class_t;

#define DISPATCH_QUEUE_PRIORITY_HIGH 2
#define DISPATCH_QUEUE_PRIORITY_DEFAULT 0
#define DISPATCH_QUEUE_PRIORITY_LOW (-2)
#define DISPATCH_QUEUE_PRIORITY_BACKGROUND INT16_MIN

typedef enum : unsigned long {
    DISPATCH_AUTORELEASE_FREQUENCY_INHERIT = 0,
    DISPATCH_AUTORELEASE_FREQUENCY_WORK_ITEM = 1,
    DISPATCH_AUTORELEASE_FREQUENCY_NEVER = 2,
} dispatch_autorelease_frequency_t;

#define DISPATCH_QUEUE_SERIAL (static_cast<dispatch_queue_attr_t>(nullptr))
#define DISPATCH_TARGET_QUEUE_DEFAULT (static_cast<dispatch_queue_t>(nullptr))

#define DISPATCH_TIME_NOW (0ull)
#define DISPATCH_TIME_FOREVER (~0ull)
#define NSEC_PER_SEC 1000000000ull
#define NSEC_PER_MSEC 1000000ull
#define USEC_PER_SEC 1000000ull
#define NSEC_PER_USEC 1000ull

#define DISPATCH_TIMER_STRICT 0x1ul

extern "C" {

extern const struct dispatch_source_type_s _dispatch_source_type_timer;
#define DISPATCH_SOURCE_TYPE_TIMER (&_dispatch_source_type_timer)
// Signal sources: `handle` is the signal number; the event handler runs on the source's queue
// after the signal arrives (several arrivals before it runs merge into one run). As on the
// platform, set the signal's disposition to SIG_IGN first, so the default action does not end
// the process; creating the source then takes the signal over.
extern const struct dispatch_source_type_s _dispatch_source_type_signal;
#define DISPATCH_SOURCE_TYPE_SIGNAL (&_dispatch_source_type_signal)

// Counted references. The global and main queues ignore both.
void dispatch_retain(dispatch_object_t object);
void dispatch_release(dispatch_object_t object);
// Queues start running, sources start suspended (one suspension that dispatch_resume lifts).
// Resuming an object that is not suspended is a programming error and ends the process, as on the
// platform.
void dispatch_suspend(dispatch_object_t object);
void dispatch_resume(dispatch_object_t object);

// A monotonic time: `when` (DISPATCH_TIME_NOW = now) plus delta nanoseconds; FOREVER stays FOREVER.
dispatch_time_t dispatch_time(dispatch_time_t when, int64_t delta);

// Queues. A serial queue runs one block at a time, in submission order, on a thread of its target
// (default: the default-QoS global queue). Labels are copied.
dispatch_queue_attr_t dispatch_queue_attr_make_with_autorelease_frequency(
    dispatch_queue_attr_t attr, dispatch_autorelease_frequency_t frequency);
dispatch_queue_t dispatch_queue_create(const char* label, dispatch_queue_attr_t attr);
dispatch_queue_t dispatch_queue_create_with_target(const char* label, dispatch_queue_attr_t attr,
                                                   dispatch_queue_t target);
// `identifier` is a QoS class or a DISPATCH_QUEUE_PRIORITY_* value; flags must be 0 (else null).
dispatch_queue_t dispatch_get_global_queue(intptr_t identifier, uintptr_t flags);
// The main queue: its blocks run one at a time on the thread that runs GLib's default main context.
dispatch_queue_t dispatch_get_main_queue(void);

void dispatch_async(dispatch_queue_t queue, dispatch_block_t block);
// Runs the block on the queue and waits for it. Called from the queue it targets, it deadlocks,
// as on the platform.
void dispatch_sync(dispatch_queue_t queue, dispatch_block_t block);
void dispatch_after(dispatch_time_t when, dispatch_queue_t queue, dispatch_block_t block);

// Timer sources (and signal sources, above): the event handler runs on the source's queue at start,
// start + interval, ...; never twice at once (ticks that come while it still runs, or while the
// source is suspended, merge into one run); missed ticks are skipped, the schedule keeps its phase.
dispatch_source_t dispatch_source_create(dispatch_source_type_t type, uintptr_t handle,
                                         uintptr_t mask, dispatch_queue_t queue);
void dispatch_source_set_timer(dispatch_source_t source, dispatch_time_t start, uint64_t interval,
                               uint64_t leeway);
void dispatch_source_set_event_handler(dispatch_source_t source, dispatch_block_t handler);
// Runs once on the source's queue after cancellation, when no event handler run is in progress;
// then both handlers (and what they hold) are released.
void dispatch_source_set_cancel_handler(dispatch_source_t source, dispatch_block_t handler);
// Stops further event handler runs; a run already under way finishes. Safe from inside a handler.
void dispatch_source_cancel(dispatch_source_t source);

}  // extern "C"
