#include <dispatch/dispatch.h>
#include <glib.h>
#include <signal.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

uint64_t now_ns() {
    return dispatch_time(DISPATCH_TIME_NOW, 0);
}

// Waits up to `limit` for the condition; answers whether it came true.
template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 5000ms) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

dispatch_queue_t make_serial(const char* label) {
    return dispatch_queue_create_with_target(
        label,
        dispatch_queue_attr_make_with_autorelease_frequency(
            DISPATCH_QUEUE_SERIAL, DISPATCH_AUTORELEASE_FREQUENCY_WORK_ITEM),
        dispatch_get_global_queue(QOS_CLASS_USER_INTERACTIVE, 0));
}

// Counts runs of a handler, how many overlapped, and when each began.
struct Runs {
    std::atomic<int> count{0};
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    std::mutex mutex;
    std::vector<uint64_t> started;  // guarded by mutex

    void enter() {
        if (inside.fetch_add(1) != 0) overlaps++;
        std::lock_guard lock(mutex);
        started.push_back(now_ns());
    }
    void leave() {
        inside.fetch_sub(1);
        count++;
    }
};

// Cancels and releases a timer once its cancel handler has run: only then is no handler run under
// way, so the test's locals may go.
void cancel_and_release(dispatch_source_t timer) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    dispatch_source_set_cancel_handler(timer, [done] { *done = true; });
    dispatch_source_cancel(timer);
    EXPECT_TRUE(eventually([&] { return done->load(); }));
    dispatch_release(timer);
}

dispatch_source_t make_timer(dispatch_queue_t queue, uint64_t interval_ns) {
    dispatch_source_t timer =
        dispatch_source_create(DISPATCH_SOURCE_TYPE_TIMER, 0, DISPATCH_TIMER_STRICT, queue);
    dispatch_source_set_timer(timer, DISPATCH_TIME_NOW, interval_ns, 0);
    return timer;
}

}  // namespace

TEST(DispatchQueue, SerialQueueRunsOneBlockAtATimeInSubmissionOrder) {
    dispatch_queue_t queue = make_serial("test.serial");
    constexpr int kProducers = 4, kEach = 500;
    std::atomic<int> inside{0}, overlaps{0};
    std::vector<std::vector<int>> seen(kProducers);  // only touched by blocks of the queue
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&, p] {
            for (int i = 0; i < kEach; ++i) {
                dispatch_async(queue, [&, p, i] {
                    if (inside.fetch_add(1) != 0) overlaps++;
                    seen[p].push_back(i);
                    inside.fetch_sub(1);
                });
            }
        });
    }
    for (auto& t : producers) t.join();
    dispatch_sync(queue, [] {});  // everything submitted before has run
    EXPECT_EQ(overlaps.load(), 0);
    for (int p = 0; p < kProducers; ++p) {
        ASSERT_EQ(seen[p].size(), size_t(kEach));
        EXPECT_TRUE(std::is_sorted(seen[p].begin(), seen[p].end())) << "producer " << p;
    }
    dispatch_release(queue);
}

TEST(DispatchQueue, SuspendedQueueHoldsItsBlocksUntilResumed) {
    dispatch_queue_t queue = dispatch_queue_create("test.suspend", DISPATCH_QUEUE_SERIAL);
    std::atomic<int> ran{0};
    dispatch_suspend(queue);
    dispatch_async(queue, [&] { ran++; });
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(ran.load(), 0);
    dispatch_resume(queue);
    EXPECT_TRUE(eventually([&] { return ran.load() == 1; }));
    dispatch_release(queue);
}

TEST(DispatchQueue, QueueOutlivesItsLastReleaseUntilItsWorkIsDone) {
    auto alive = std::make_shared<int>(0);
    std::weak_ptr<int> watch = alive;
    std::atomic<bool> ran{false};
    dispatch_queue_t queue = make_serial("test.release");
    dispatch_async(queue, [&ran, alive = std::move(alive)] {
        std::this_thread::sleep_for(20ms);
        ran = true;
    });
    dispatch_release(queue);
    EXPECT_TRUE(eventually([&] { return ran.load() && watch.expired(); }));
}

TEST(DispatchQueue, GlobalQueuesByClassAndUnknownIdentifiers) {
    EXPECT_NE(dispatch_get_global_queue(QOS_CLASS_USER_INTERACTIVE, 0), nullptr);
    EXPECT_EQ(dispatch_get_global_queue(QOS_CLASS_DEFAULT, 0),
              dispatch_get_global_queue(DISPATCH_QUEUE_PRIORITY_DEFAULT, 0));
    EXPECT_EQ(dispatch_get_global_queue(12345, 0), nullptr);
    EXPECT_EQ(dispatch_get_global_queue(QOS_CLASS_DEFAULT, 1), nullptr);
}

TEST(DispatchQueue, ThrowingBlockDoesNotStopTheQueue) {
    dispatch_queue_t queue = make_serial("test.throw");
    std::atomic<bool> after{false};
    dispatch_async(queue, [] { throw std::runtime_error("boom"); });
    dispatch_async(queue, [&] { after = true; });
    EXPECT_TRUE(eventually([&] { return after.load(); }));
    dispatch_release(queue);
}

TEST(DispatchTime, RelativeTimesAndForever) {
    uint64_t before = now_ns();
    uint64_t t = dispatch_time(DISPATCH_TIME_NOW, 5 * NSEC_PER_MSEC);
    EXPECT_GE(t, before + 5 * NSEC_PER_MSEC);
    EXPECT_EQ(dispatch_time(t, -int64_t(NSEC_PER_MSEC)), t - NSEC_PER_MSEC);
    EXPECT_EQ(dispatch_time(DISPATCH_TIME_FOREVER, -1), DISPATCH_TIME_FOREVER);
    EXPECT_LT(dispatch_time(t, INT64_MAX), DISPATCH_TIME_FOREVER);  // saturates, never wraps
    EXPECT_GE(dispatch_time(t, INT64_MAX), t);
    EXPECT_EQ(dispatch_time(1000, INT64_MIN), 1u);  // the past is clamped, not wrapped
}

TEST(DispatchAfter, RunsOnceNotBeforeItsTime) {
    dispatch_queue_t queue = make_serial("test.after");
    std::atomic<int> runs{0};
    std::atomic<uint64_t> ran_at{0};
    uint64_t when = dispatch_time(DISPATCH_TIME_NOW, 30 * NSEC_PER_MSEC);
    dispatch_after(when, queue, [&] {
        ran_at = now_ns();
        runs++;
    });
    EXPECT_TRUE(eventually([&] { return runs.load() == 1; }));
    EXPECT_GE(ran_at.load(), when);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(runs.load(), 1);
    dispatch_release(queue);
}

TEST(DispatchTimer, SourceStartsSuspendedAndTicksAfterResume) {
    dispatch_queue_t queue = make_serial("test.timer.resume");
    dispatch_source_t timer = make_timer(queue, 2 * NSEC_PER_MSEC);
    std::atomic<int> ticks{0};
    dispatch_source_set_event_handler(timer, [&] { ticks++; });
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(ticks.load(), 0);
    dispatch_resume(timer);
    EXPECT_TRUE(eventually([&] { return ticks.load() >= 5; }));
    cancel_and_release(timer);
    dispatch_release(queue);
}

TEST(DispatchTimer, StrictTimerKeepsItsPhaseAndSkipsMissedTicks) {
    // A handler that takes 2.5 periods once: the timer must neither run it twice at once nor burst
    // to catch up; every tick lands on start + k * interval or later, never early.
    constexpr uint64_t kInterval = 20 * NSEC_PER_MSEC;
    dispatch_queue_t queue = make_serial("test.timer.strict");
    dispatch_source_t timer =
        dispatch_source_create(DISPATCH_SOURCE_TYPE_TIMER, 0, DISPATCH_TIMER_STRICT, queue);
    uint64_t start = dispatch_time(DISPATCH_TIME_NOW, 5 * NSEC_PER_MSEC);
    dispatch_source_set_timer(timer, start, kInterval, 0);
    Runs runs;
    dispatch_source_set_event_handler(timer, [&] {
        runs.enter();
        if (runs.count.load() == 3) std::this_thread::sleep_for(50ms);
        runs.leave();
    });
    dispatch_resume(timer);
    EXPECT_TRUE(eventually([&] { return runs.count.load() >= 12; }));
    cancel_and_release(timer);
    dispatch_release(queue);

    std::lock_guard lock(runs.mutex);
    EXPECT_EQ(runs.overlaps.load(), 0);
    ASSERT_GE(runs.started.size(), 12u);
    EXPECT_GE(runs.started[0], start);
    // After the long run one merged tick follows at once; the later ticks sit on the grid again.
    // A timer that lost its phase would put every one of them half a period off; a busy machine
    // only makes the odd tick late.
    size_t on_grid = 0, later = 0;
    for (size_t i = 5; i < runs.started.size(); ++i, ++later)
        on_grid += (runs.started[i] - start) % kInterval < kInterval / 4;
    EXPECT_GE(on_grid * 3, later * 2) << on_grid << " of " << later << " ticks on the grid";
    // No burst: after the catch-up no three ticks fall within one period (a late tick may sit
    // close to the next one, but not two more).
    for (size_t i = 7; i < runs.started.size(); ++i) {
        EXPECT_GT(runs.started[i] - runs.started[i - 2], kInterval)
            << "ticks " << i - 2 << "-" << i;
    }
}

TEST(DispatchTimer, CancelFromInsideTheHandler) {
    dispatch_queue_t queue = make_serial("test.timer.cancel");
    dispatch_source_t timer = make_timer(queue, 1 * NSEC_PER_MSEC);
    std::atomic<int> ticks{0}, cancels{0}, ticks_after_cancel{0};
    dispatch_source_set_event_handler(timer, [&] {
        if (cancels.load() != 0) ticks_after_cancel++;
        if (++ticks == 3) dispatch_source_cancel(timer);
    });
    dispatch_source_set_cancel_handler(timer, [&] { cancels++; });
    dispatch_resume(timer);
    EXPECT_TRUE(eventually([&] { return cancels.load() == 1; }));
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(ticks.load(), 3);
    EXPECT_EQ(cancels.load(), 1);
    EXPECT_EQ(ticks_after_cancel.load(), 0);
    dispatch_release(timer);
    dispatch_release(queue);
}

TEST(DispatchTimer, ReleaseAfterCancelFreesHandlersAndWaitsForARunningHandler) {
    // The handler is mid-run when the owner cancels and releases; it must finish on live memory,
    // and afterwards everything it captured is released.
    dispatch_queue_t queue = make_serial("test.timer.release");
    dispatch_source_t timer = make_timer(queue, 1 * NSEC_PER_MSEC);
    auto captured = std::make_shared<std::atomic<int>>(0);
    std::weak_ptr<std::atomic<int>> watch = captured;
    std::atomic<bool> in_handler{false}, cancel_ran{false};
    dispatch_source_set_event_handler(timer, [&in_handler, captured] {
        in_handler = true;
        std::this_thread::sleep_for(20ms);
        (*captured)++;
    });
    dispatch_source_set_cancel_handler(timer, [&cancel_ran, captured] { cancel_ran = true; });
    captured.reset();
    dispatch_resume(timer);
    ASSERT_TRUE(eventually([&] { return in_handler.load(); }));
    dispatch_source_cancel(timer);
    dispatch_release(timer);
    dispatch_release(queue);
    EXPECT_TRUE(eventually([&] { return cancel_ran.load() && watch.expired(); }));
}

TEST(DispatchTimer, SuspendStopsTicksAndResumeMergesThemIntoOne) {
    dispatch_queue_t queue = make_serial("test.timer.suspend");
    dispatch_source_t timer = make_timer(queue, 2 * NSEC_PER_MSEC);
    std::atomic<int> ticks{0};
    dispatch_source_set_event_handler(timer, [&] { ticks++; });
    dispatch_resume(timer);
    ASSERT_TRUE(eventually([&] { return ticks.load() >= 2; }));
    dispatch_suspend(timer);
    std::this_thread::sleep_for(10ms);  // a tick already handed to the queue may still land
    int held = ticks.load();
    std::this_thread::sleep_for(40ms);
    EXPECT_EQ(ticks.load(), held);
    const auto resumed = std::chrono::steady_clock::now();
    dispatch_resume(timer);
    ASSERT_TRUE(eventually([&] { return ticks.load() > held; }));
    // The twenty missed ticks came as one run: beyond it only the ticks of the time since resume
    // (however late this thread looks) and one on the way.
    const int seen = ticks.load();
    const auto since = std::chrono::steady_clock::now() - resumed;
    EXPECT_LE(seen, held + 2 + static_cast<int>(since / 2ms)) << "after " << since.count() << " ns";
    cancel_and_release(timer);
    dispatch_release(queue);
}

TEST(DispatchTimer, TwoTimersOnTwoQueuesOfOneTargetRunAtTheSameTime) {
    // Serial queues that share a global target must not serialise each other: a handler that
    // blocks on one queue leaves the other timer ticking.
    dispatch_queue_t slow_queue = make_serial("test.timer.slow");
    dispatch_queue_t fast_queue = make_serial("test.timer.fast");
    dispatch_source_t slow = make_timer(slow_queue, 1 * NSEC_PER_MSEC);
    dispatch_source_t fast = make_timer(fast_queue, 1 * NSEC_PER_MSEC);
    std::atomic<bool> release_slow{false};
    std::atomic<int> fast_ticks{0};
    dispatch_source_set_event_handler(slow, [&] {
        while (!release_slow.load()) std::this_thread::sleep_for(1ms);
    });
    dispatch_source_set_event_handler(fast, [&] { fast_ticks++; });
    dispatch_resume(slow);
    dispatch_resume(fast);
    EXPECT_TRUE(eventually([&] { return fast_ticks.load() >= 10; }));
    release_slow = true;
    cancel_and_release(slow);
    cancel_and_release(fast);
    dispatch_release(slow_queue);
    dispatch_release(fast_queue);
}

TEST(DispatchMainQueue, BlocksRunInOrderOnTheThreadThatRunsTheMainLoop) {
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    std::vector<int> order;  // only touched on this (the loop's) thread
    std::atomic<bool> wrong_thread{false};
    const auto loop_thread = std::this_thread::get_id();
    std::thread worker([&] {
        for (int i = 0; i < 100; ++i) {
            dispatch_async(dispatch_get_main_queue(), [&, i] {
                if (std::this_thread::get_id() != loop_thread) wrong_thread = true;
                order.push_back(i);
                if (i == 99) g_main_loop_quit(loop);
            });
        }
    });
    g_main_loop_run(loop);
    worker.join();
    g_main_loop_unref(loop);
    EXPECT_FALSE(wrong_thread.load());
    ASSERT_EQ(order.size(), 100u);
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
}

TEST(DispatchSignal, SignalsRunTheHandlerOnTheMainQueueOncePerBurst) {
    signal(SIGUSR1, SIG_IGN);
    dispatch_source_t source =
        dispatch_source_create(DISPATCH_SOURCE_TYPE_SIGNAL, SIGUSR1, 0, dispatch_get_main_queue());
    ASSERT_NE(source, nullptr);
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    const auto loop_thread = std::this_thread::get_id();
    int runs = 0;  // only touched on the loop's thread
    bool wrong_thread = false;
    dispatch_source_set_event_handler(source, [&] {
        if (std::this_thread::get_id() != loop_thread) wrong_thread = true;
        if (++runs == 2) g_main_loop_quit(loop);
    });
    // Suspended until resumed: a signal now is held, not lost, and not the default action.
    raise(SIGUSR1);
    dispatch_resume(source);
    std::thread sender([] {
        std::this_thread::sleep_for(100ms);
        kill(getpid(), SIGUSR1);
    });
    g_main_loop_run(loop);
    sender.join();
    EXPECT_EQ(runs, 2);
    EXPECT_FALSE(wrong_thread);
    bool cancelled = false;
    dispatch_source_set_cancel_handler(source, [&] { cancelled = true; });
    dispatch_source_cancel(source);
    while (!cancelled) g_main_context_iteration(nullptr, TRUE);
    dispatch_release(source);
    g_main_loop_unref(loop);

    EXPECT_EQ(
        dispatch_source_create(DISPATCH_SOURCE_TYPE_SIGNAL, SIGKILL, 0, dispatch_get_main_queue()),
        nullptr);
    EXPECT_EQ(dispatch_source_create(DISPATCH_SOURCE_TYPE_SIGNAL, 0, 0, dispatch_get_main_queue()),
              nullptr);
}
