// Dispatch sources (internal to the platform layer): the source object, which timers and signals
// fire alike, and the one thread that serves every timer.
#pragma once

#include "Queues.h"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#pragma GCC visibility push(hidden)

namespace plimo_dispatch {

class TimerSource;

// The one thread that watches every timer's next deadline. Waits on absolute CLOCK_MONOTONIC
// deadlines (std::chrono::steady_clock is CLOCK_MONOTONIC) and only hands ticks to the sources'
// queues, so a slow handler never delays another timer. Never destroyed.
class TimerThread {
  public:
    using Heap = std::multimap<uint64_t, TimerSource*>;

    static TimerThread& instance() {
        static TimerThread* const thread = new TimerThread;
        return *thread;
    }

    // (Re)schedules the source's next tick; the heap holds one reference on each source in it.
    void arm(TimerSource* source, uint64_t deadline);
    void disarm(TimerSource* source);

  private:
    TimerThread();
    void run();

    std::mutex mutex_;  // guards heap_ and every source's entry_ (timer thread and callers)
    std::condition_variable changed_;
    Heap heap_;
};

// A timer or signal source: its handlers, suspension and cancellation; ticks and signals fire it
// alike.
class TimerSource final : public dispatch_source_s {
  public:
    explicit TimerSource(Queue* queue) : queue_(queue) { Access::retain(queue_); }
    ~TimerSource() override { Access::release(queue_); }

    void set_timer(dispatch_time_t start, uint64_t interval_ns);
    void set_handler(dispatch_block_t handler);
    void set_cancel_handler(dispatch_block_t handler);
    void cancel();
    bool cancelled();

    // From the timer thread at a deadline of the given schedule. Answers the next deadline, or
    // nothing when the schedule is over or was replaced.
    std::optional<uint64_t> tick(uint64_t deadline, uint64_t generation);

    // An event of a source that no timer drives (a signal): one handler run, merged as ticks are.
    void fire();

    uint64_t generation() const { return generation_.load(); }

    // Guarded by the timer thread's mutex: where this source sits in its heap, if anywhere.
    std::optional<TimerThread::Heap::iterator> entry_;

  private:
    void suspend_object() override;
    void resume_object() override;

    // Under mutex_: whether the cancel handler is due now (cancelled, resumed, no run under way).
    bool take_cancel_delivery();

    // Runs the step on the source's queue, keeping the source alive until it is done.
    void schedule(std::function<void()> step);

    void run_handler();
    void deliver_cancel();

    Queue* const queue_;
    std::mutex mutex_;  // guards everything below (callers, the timer thread and the queue)
    std::atomic<uint64_t> generation_{0};  // bumped by each set_timer and by cancel
    uint64_t interval_ns_ = DISPATCH_TIME_FOREVER;
    int suspended_ = 1;
    bool cancelled_ = false;
    bool cancel_delivered_ = false;
    bool running_ = false;  // a handler run is scheduled or under way
    bool fire_again_ = false;
    bool fire_on_resume_ = false;
    std::shared_ptr<dispatch_block_t> handler_, cancel_handler_;
};

}  // namespace plimo_dispatch

#pragma GCC visibility pop
