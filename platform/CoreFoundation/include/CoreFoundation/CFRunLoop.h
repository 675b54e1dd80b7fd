// CFRunLoop: a thread's event loop. On Linux the main thread's run loop is GLib's default main
// context (the one the main dispatch queue and the toolkit use); another thread's run loop is a
// GLib context of its own. Only running and stopping are offered: no sources, timers or observers
// (work reaches a run loop through dispatch). Modes are accepted and not distinguished.
#pragma once

#include <CoreFoundation/CFBase.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct __CFRunLoop* CFRunLoopRef;
typedef CFStringRef CFRunLoopMode;
typedef double CFTimeInterval;

extern const CFRunLoopMode kCFRunLoopDefaultMode;
extern const CFRunLoopMode kCFRunLoopCommonModes;

typedef int32_t CFRunLoopRunResult;
enum {
    kCFRunLoopRunFinished = 1,
    kCFRunLoopRunStopped = 2,
    kCFRunLoopRunTimedOut = 3,
    kCFRunLoopRunHandledSource = 4,
};

// "Get" rule. The main run loop lives as long as the process; another thread's lives as long as
// that thread, so code that keeps it to stop it later retains it.
CFRunLoopRef CFRunLoopGetCurrent(void);
CFRunLoopRef CFRunLoopGetMain(void);
// Runs the current thread's run loop until CFRunLoopStop.
void CFRunLoopRun(void);
// Runs for at most `seconds`; with returnAfterSourceHandled, returns after the first event
// handled. Answers why it returned.
CFRunLoopRunResult CFRunLoopRunInMode(CFRunLoopMode mode, CFTimeInterval seconds,
                                      Boolean returnAfterSourceHandled);
// Makes the innermost running CFRunLoopRun of rl return; any thread may call it. A stop with no
// run in progress makes the next run return at once, as on the platform.
void CFRunLoopStop(CFRunLoopRef rl);

#ifdef __cplusplus
}
#endif
