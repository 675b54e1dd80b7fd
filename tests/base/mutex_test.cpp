// The annotated mutex and its locks (base/mutex.h) lock and unlock like std::mutex's, and a
// condition wait releases the mutex while it waits. That the annotations are checked is the
// build-tsa tree's business.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "base/mutex.h"

namespace {

// Whether another thread can take `mutex` now (it gives it back at once).
bool free_for_another_thread(base::Mutex& mutex) {
    return std::async(std::launch::async,
                      [&mutex] {
                          if (!mutex.try_lock()) return false;
                          mutex.unlock();
                          return true;
                      })
        .get();
}

struct Shared {
    base::Mutex mutex;
    std::condition_variable changed;
    bool ready GUARDED_BY(mutex) = false;
};

TEST(Mutex, EachLockHoldsItForItsScopeOnly) {
    Shared shared;
    EXPECT_TRUE(free_for_another_thread(shared.mutex));
    {
        base::MutexLock guard(shared.mutex);
        EXPECT_FALSE(free_for_another_thread(shared.mutex));
    }
    EXPECT_TRUE(free_for_another_thread(shared.mutex));
    {
        base::UniqueLock guard(shared.mutex);
        EXPECT_FALSE(free_for_another_thread(shared.mutex));
    }
    EXPECT_TRUE(free_for_another_thread(shared.mutex));
}

TEST(Mutex, AWaitReleasesTheMutexAndHoldsItAgainWhenWoken) {
    Shared shared;
    std::atomic<bool> waiting{false};
    bool woken = false;
    bool held_after_wait = false;
    std::thread waiter([&] {
        base::UniqueLock guard(shared.mutex);
        waiting = true;
        // A wait that kept the mutex would keep the notifier out until this deadline.
        woken = guard.wait_until(shared.changed,
                                 std::chrono::steady_clock::now() + std::chrono::seconds(20),
                                 [&]() REQUIRES(shared.mutex) { return shared.ready; });
        held_after_wait = !free_for_another_thread(shared.mutex);
    });
    while (!waiting) std::this_thread::yield();
    {
        base::MutexLock guard(shared.mutex);  // only while the waiter waits
        shared.ready = true;
    }
    shared.changed.notify_all();
    waiter.join();
    EXPECT_TRUE(woken);
    EXPECT_TRUE(held_after_wait);
}

TEST(Mutex, AWaitGivesUpAtItsDeadlineWithTheMutexHeld) {
    Shared shared;
    base::UniqueLock guard(shared.mutex);
    const auto began = std::chrono::steady_clock::now();
    EXPECT_FALSE(guard.wait_until(shared.changed, began + std::chrono::milliseconds(20),
                                  [&]() REQUIRES(shared.mutex) { return shared.ready; }));
    EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(20));
    EXPECT_FALSE(free_for_another_thread(shared.mutex));
}

}  // namespace
