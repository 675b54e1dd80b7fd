// Dispatch sources: the source object that timers and signals fire alike, the one thread that
// waits for the nearest deadline of every timer and hands each tick to its source's queue, and
// the public calls on sources.
#include "Timers.h"

#include "SignalSources.h"

#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>

#include <chrono>
#include <thread>

struct dispatch_source_type_s {
    int kind;
};
// dispatch_source_create tells the types apart by the addresses of these two objects, not by kind.
extern "C" const dispatch_source_type_s _dispatch_source_type_timer = {1};
extern "C" const dispatch_source_type_s _dispatch_source_type_signal = {2};

namespace plimo_dispatch {

// Replaces the whole schedule. The new generation makes a tick already taken off the heap for the
// old schedule return without effect, and a tick remembered during suspension is forgotten. The
// heap is changed after mutex_ is dropped, so the source's lock and the timer thread's lock are
// not held together.
void TimerSource::set_timer(dispatch_time_t start, uint64_t interval_ns) {
    uint64_t now = monotonic_ns();
    uint64_t deadline = start == DISPATCH_TIME_NOW ? now : start;
    bool armed;
    {
        std::lock_guard lock(mutex_);
        interval_ns_ = interval_ns == 0 ? DISPATCH_TIME_FOREVER : interval_ns;
        generation_.fetch_add(1);
        fire_on_resume_ = false;
        armed = !cancelled_ && start != DISPATCH_TIME_FOREVER;
    }
    if (armed) {
        TimerThread::instance().arm(this, deadline);
    } else {
        TimerThread::instance().disarm(this);
    }
}

// The handler sits behind a shared_ptr so that a run in progress keeps its own copy alive while
// this replaces it. Once the cancel delivery is claimed, a new handler is dropped, as nothing
// would release it later.
void TimerSource::set_handler(dispatch_block_t handler) {
    auto h = std::make_shared<dispatch_block_t>(std::move(handler));
    std::lock_guard lock(mutex_);
    if (!cancel_delivered_) handler_.swap(h);
}  // the old handler (h) is released here, outside the lock

void TimerSource::set_cancel_handler(dispatch_block_t handler) {
    auto h = std::make_shared<dispatch_block_t>(std::move(handler));
    std::lock_guard lock(mutex_);
    if (!cancel_delivered_) cancel_handler_.swap(h);
}

// A second call does nothing. If a handler is running or the source is suspended, the delivery is
// left to run_handler or resume_object, which claim it when that state ends.
void TimerSource::cancel() {
    bool deliver = false;
    {
        std::lock_guard lock(mutex_);
        if (cancelled_) return;
        cancelled_ = true;
        generation_.fetch_add(1);
        deliver = take_cancel_delivery();
    }
    TimerThread::instance().disarm(this);
    if (deliver) schedule([this] { deliver_cancel(); });
}

bool TimerSource::cancelled() {
    std::lock_guard lock(mutex_);
    return cancelled_;
}

// Called by the timer thread without its lock. Returns the next deadline, or nothing if the tick
// is stale, the source is cancelled or the timer is one-shot. A suspended source still keeps its
// schedule, and its ticks collapse into one flag.
std::optional<uint64_t> TimerSource::tick(uint64_t deadline, uint64_t generation) {
    bool run = false;
    uint64_t interval;
    {
        std::lock_guard lock(mutex_);
        if (cancelled_ || generation != generation_.load()) return std::nullopt;
        if (suspended_ > 0) {
            fire_on_resume_ = true;
        } else if (running_) {
            fire_again_ = true;  // merged into one more run right after the current one
        } else {
            run = running_ = true;
        }
        interval = interval_ns_;
    }
    if (run) schedule([this] { run_handler(); });
    if (interval == DISPATCH_TIME_FOREVER) return std::nullopt;
    // Absolute schedule: the next deadline is a whole number of intervals after this one, the
    // first still ahead, so a late tick neither drifts the phase nor bursts to catch up.
    uint64_t next = deadline + interval;
    uint64_t now = monotonic_ns();
    // With deadline 1000, interval 100 and now 1350, next starts at 1100, gains (250 / 100 + 1) *
    // 100 = 300 and becomes 1400. If now equals next, one interval is added, so the result is
    // still ahead.
    if (next <= now) next += ((now - next) / interval + 1) * interval;
    return next;
}

// The signal watcher's counterpart of tick: the same merging, but with no generation to check and
// no next deadline.
void TimerSource::fire() {
    bool run = false;
    {
        std::lock_guard lock(mutex_);
        if (cancelled_) return;
        if (suspended_ > 0) {
            fire_on_resume_ = true;
        } else if (running_) {
            fire_again_ = true;
        } else {
            run = running_ = true;
        }
    }
    if (run) schedule([this] { run_handler(); });
}

void TimerSource::suspend_object() {
    std::lock_guard lock(mutex_);
    ++suspended_;
}

// Suspensions nest, so just the last resume acts. At most one of deliver and run is set, because
// the first needs a cancelled source and the second one that is not.
void TimerSource::resume_object() {
    bool run = false, deliver = false;
    {
        std::lock_guard lock(mutex_);
        if (suspended_ == 0) client_crash("over-resume of a source");
        if (--suspended_ > 0) return;
        deliver = take_cancel_delivery();
        if (!cancelled_ && fire_on_resume_ && !running_) {
            fire_on_resume_ = false;
            run = running_ = true;
        }
    }
    if (deliver) schedule([this] { deliver_cancel(); });
    if (run) schedule([this] { run_handler(); });
}

// The caller holds mutex_ and must run deliver_cancel when this returns true. Setting
// cancel_delivered_ in the same locked step as the test keeps the cancel handler to one run,
// whichever of cancel, resume_object or run_handler gets here first.
bool TimerSource::take_cancel_delivery() {
    if (!cancelled_ || cancel_delivered_ || running_ || suspended_ > 0) return false;
    cancel_delivered_ = true;
    return true;
}

// The extra reference keeps the source alive until the step has run, even if the client releases
// its own meanwhile. The release may therefore delete the source on the queue's thread.
void TimerSource::schedule(std::function<void()> step) {
    Access::retain(this);
    queue_->enqueue([this, step = std::move(step)] {
        step();
        Access::release(this);
    });
}

// running_ stays set through the loop, so ticks during a run set fire_again_ instead of queueing
// another step: three ticks in one run give one more run. The handler is called without mutex_,
// which lets it cancel the source or replace its own handler.
void TimerSource::run_handler() {
    for (;;) {
        std::shared_ptr<dispatch_block_t> handler;
        {
            std::lock_guard lock(mutex_);
            if (!cancelled_) handler = handler_;
        }
        if (handler) run_block(*handler, queue_->label().c_str());
        // Dropped before the lock is taken again, so a handler replaced during its own run is
        // destroyed outside the lock.
        handler.reset();
        bool deliver = false;
        {
            std::lock_guard lock(mutex_);
            bool again = fire_again_ && !cancelled_ && suspended_ == 0;
            fire_again_ = false;
            if (!again) {
                running_ = false;
                deliver = take_cancel_delivery();
            }
            if (again) continue;
        }
        // Already on the source's queue, so the cancel handler runs directly.
        if (deliver) deliver_cancel();
        return;
    }
}

void TimerSource::deliver_cancel() {
    std::shared_ptr<dispatch_block_t> handler, cancel_handler;
    {
        std::lock_guard lock(mutex_);
        handler.swap(handler_);
        cancel_handler.swap(cancel_handler_);
    }
    if (cancel_handler) run_block(*cancel_handler, queue_->label().c_str());
    // Both handlers, and whatever they captured, are released here on the source's queue.
}

TimerThread::TimerThread() {
    std::thread([this] { run(); }).detach();
}

// entry_ is guarded by this class's mutex_, not the source's. A source has at most one heap entry,
// and that entry owns one reference. The notify makes run look again, in case the new deadline is
// earlier than the one it waits for.
void TimerThread::arm(TimerSource* source, uint64_t deadline) {
    std::lock_guard lock(mutex_);
    if (source->entry_) {
        heap_.erase(*source->entry_);  // its reference carries over to the new entry
    } else {
        Access::retain(source);
    }
    source->entry_ = heap_.emplace(deadline, source);
    changed_.notify_one();
}

void TimerThread::disarm(TimerSource* source) {
    {
        std::lock_guard lock(mutex_);
        if (!source->entry_) return;
        heap_.erase(*source->entry_);
        source->entry_.reset();
    }
    // Released after unlocking, because this may be the last reference.
    Access::release(source);
}

void TimerThread::run() {
    pthread_setname_np(pthread_self(), "dispatch-timer");
    // Wake-ups as close to the deadline as the kernel allows (the default slack is 50 us).
    prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
    std::unique_lock lock(mutex_);
    for (;;) {
        if (heap_.empty()) {
            changed_.wait(lock);
            continue;
        }
        auto first = heap_.begin();
        uint64_t deadline = first->first;
        if (deadline > monotonic_ns()) {
            // The wait may end early through a notify or a spurious wake-up, so the loop picks the
            // first entry afresh.
            changed_.wait_until(
                lock, std::chrono::steady_clock::time_point(std::chrono::nanoseconds(deadline)));
            continue;
        }
        // The entry's reference now belongs to this thread. It either moves into the next entry or
        // is released below. If set_timer re-arms the source during tick, arm takes a reference of
        // its own, which leaves this one to give up.
        TimerSource* source = first->second;
        heap_.erase(first);
        source->entry_.reset();
        uint64_t generation = source->generation();
        lock.unlock();
        std::optional<uint64_t> next = source->tick(deadline, generation);
        lock.lock();
        // Re-armed or cancelled meanwhile: the newer schedule wins.
        if (next && !source->entry_ && source->generation() == generation) {
            source->entry_ = heap_.emplace(*next, source);
        } else {
            lock.unlock();
            Access::release(source);
            lock.lock();
        }
    }
}

}  // namespace plimo_dispatch

using namespace plimo_dispatch;

extern "C" {

// The source starts suspended, so handler and timer are in place before the resume. A time already
// past fires at once. Cancelling from inside the handler makes run_handler finish with
// deliver_cancel, and the source is deleted once the last scheduled step lets go.
void dispatch_after(dispatch_time_t when, dispatch_queue_t queue, dispatch_block_t block) {
    if (when == DISPATCH_TIME_FOREVER) return;  // never due
    auto* source = new TimerSource(as_queue(queue));
    // The source's own reference is given back by its one run, which also ends it.
    source->set_handler([source, block = std::move(block)] {
        block();
        source->cancel();
        dispatch_release(source);
    });
    source->set_timer(when, DISPATCH_TIME_FOREVER);
    dispatch_resume(source);
}

dispatch_source_t dispatch_source_create(dispatch_source_type_t type, uintptr_t handle, uintptr_t,
                                         dispatch_queue_t queue) {
    if (type == DISPATCH_SOURCE_TYPE_TIMER) return new TimerSource(as_queue(queue));
    if (type == DISPATCH_SOURCE_TYPE_SIGNAL) {
        // Signal numbers start at 1, and SIGKILL and SIGSTOP cannot be caught, so these handles
        // give null before the watcher is touched.
        if (handle == 0 || handle >= NSIG || handle == SIGKILL || handle == SIGSTOP) return nullptr;
        auto* source = new TimerSource(as_queue(queue));
        // The watcher takes its own reference, and the caller keeps the one from construction. A
        // signal that arrives before the first resume is remembered and fires then.
        SignalWatcher::instance().add(static_cast<int>(handle), source);
        return source;
    }
    return nullptr;
}

void dispatch_source_set_timer(dispatch_source_t source, dispatch_time_t start, uint64_t interval,
                               uint64_t) {
    if (source) static_cast<TimerSource*>(source)->set_timer(start, interval);
}

void dispatch_source_set_event_handler(dispatch_source_t source, dispatch_block_t handler) {
    if (source) static_cast<TimerSource*>(source)->set_handler(std::move(handler));
}

void dispatch_source_set_cancel_handler(dispatch_source_t source, dispatch_block_t handler) {
    if (source) static_cast<TimerSource*>(source)->set_cancel_handler(std::move(handler));
}

void dispatch_source_cancel(dispatch_source_t source) {
    if (source) static_cast<TimerSource*>(source)->cancel();
}

}  // extern "C"
