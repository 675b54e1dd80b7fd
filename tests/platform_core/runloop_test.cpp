#include <CoreFoundation/CoreFoundation.h>
#include <dispatch/dispatch.h>
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <chrono>
#include <thread>

namespace {

// The main run loop is the one the main dispatch queue drains on.
TEST(RunLoop, RunsMainQueueWorkUntilStopped) {
    ASSERT_EQ(CFRunLoopGetCurrent(), CFRunLoopGetMain());
    int ran = 0;
    dispatch_async(dispatch_get_main_queue(), [&ran] {
        ++ran;
        CFRunLoopStop(CFRunLoopGetCurrent());
    });
    CFRunLoopRun();
    EXPECT_EQ(ran, 1);
}

TEST(RunLoop, StopFromAnotherThreadAndTimeouts) {
    std::thread stopper([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        CFRunLoopStop(CFRunLoopGetMain());
    });
    auto start = std::chrono::steady_clock::now();
    CFRunLoopRun();
    stopper.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));

    start = std::chrono::steady_clock::now();
    EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0.03, false), kCFRunLoopRunTimedOut);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(30));

    // A stop that arrives before the run is not lost.
    CFRunLoopStop(CFRunLoopGetMain());
    EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 10, false), kCFRunLoopRunStopped);

    // Another thread has a run loop of its own.
    CFRunLoopRef other = nullptr;
    std::thread worker([&other] {
        other = static_cast<CFRunLoopRef>(const_cast<void*>(CFRetain(CFRunLoopGetCurrent())));
        EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0.01, false), kCFRunLoopRunTimedOut);
    });
    worker.join();
    EXPECT_NE(other, CFRunLoopGetMain());
    CFRelease(other);
}

// An idle run loop sleeps until the deadline: it does not wake periodically to look for a stop.
TEST(RunLoop, AnIdleLoopDoesNotWakeForNothing) {
    auto switches = [] {
        rusage usage{};
        getrusage(RUSAGE_THREAD, &usage);
        return usage.ru_nvcsw;
    };
    const long before = switches();
    EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0.4, false), kCFRunLoopRunTimedOut);
    EXPECT_LE(switches() - before, 3) << "a loop that polled every 50 ms would sleep about 8 times";
}

}  // namespace
