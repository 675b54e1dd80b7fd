// Dispatch on Linux: thread pools for the global queues, serial queues that drain on their target,
// the main queue on GLib's default main context, and one timer thread for every timer source.
#include <dispatch/dispatch.h>

#include <fcntl.h>
#include <glib.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>
#include <sys/prctl.h>
#include <time.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

struct dispatch_source_type_s {
    int kind;
};
extern "C" const dispatch_source_type_s _dispatch_source_type_timer = {1};
extern "C" const dispatch_source_type_s _dispatch_source_type_signal = {2};

struct dispatch_queue_attr_s {
    dispatch_autorelease_frequency_t frequency;
};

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

namespace {

using Access = dispatch_object_access;

[[noreturn]] void client_crash(const char* message) {
    std::fprintf(stderr, "dispatch: BUG IN CLIENT: %s\n", message);
    std::abort();
}

uint64_t monotonic_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * NSEC_PER_SEC + static_cast<uint64_t>(ts.tv_nsec);
}

// A block that throws must not take a pool thread or a queue down with it: report and go on.
void run_block(const dispatch_block_t& block, const char* where) {
    try {
        if (block) block();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "dispatch: a block on %s threw: %s\n", where, e.what());
    } catch (...) {
        std::fprintf(stderr, "dispatch: a block on %s threw a non-standard exception\n", where);
    }
}

// Threads of one global queue. Grows a thread whenever work arrives and no thread is idle (so a
// blocked block cannot starve the others), up to a cap. Never destroyed: its detached threads may
// still wait on it while the process exits.
class Pool {
  public:
    explicit Pool(std::string name) : name_(std::move(name)) {}

    void submit(dispatch_block_t block) {
        bool spawn = false;
        {
            std::lock_guard lock(mutex_);
            work_.push_back(std::move(block));
            if (idle_ == 0 && threads_ < kMaxThreads) {
                ++threads_;
                spawn = true;
            }
        }
        if (spawn) {
            std::thread([this] { work(); }).detach();
        } else {
            available_.notify_one();
        }
    }

  private:
    static constexpr int kMaxThreads = 64;

    void work() {
        pthread_setname_np(pthread_self(), name_.substr(0, 15).c_str());
        std::unique_lock lock(mutex_);
        for (;;) {
            while (work_.empty()) {
                ++idle_;
                available_.wait(lock);
                --idle_;
            }
            dispatch_block_t block = std::move(work_.front());
            work_.pop_front();
            lock.unlock();
            run_block(block, name_.c_str());
            block = nullptr;  // what the block holds is released before the thread waits again
            lock.lock();
        }
    }

    const std::string name_;
    std::mutex mutex_;  // guards work_, idle_, threads_ (pool threads and submitters)
    std::condition_variable available_;
    std::deque<dispatch_block_t> work_;
    int idle_ = 0;
    int threads_ = 0;
};

class Queue : public dispatch_queue_s {
  public:
    explicit Queue(std::string label) : label_(std::move(label)) {}
    const std::string& label() const { return label_; }
    // Queues the block; it runs on this queue's threads in the queue's order.
    virtual void enqueue(dispatch_block_t block) = 0;

  protected:
    const std::string label_;
};

class GlobalQueue final : public Queue {
  public:
    explicit GlobalQueue(std::string label) : Queue(label), pool_(std::move(label)) {
        Access::make_immortal(this);
    }
    void enqueue(dispatch_block_t block) override { pool_.submit(std::move(block)); }

  private:
    void suspend_object() override {}  // global queues cannot be suspended
    void resume_object() override {}
    Pool pool_;
};

// One block at a time, in order. A drain, scheduled on the target while blocks wait, runs a batch
// and schedules itself again, so one busy queue does not hold a pool thread forever.
class SerialQueue : public Queue {
  public:
    SerialQueue(std::string label, Queue* target) : Queue(std::move(label)), target_(target) {
        if (target_) Access::retain(target_);
    }
    ~SerialQueue() override {
        if (target_) Access::release(target_);
    }

    void enqueue(dispatch_block_t block) override {
        bool schedule = false;
        {
            std::lock_guard lock(mutex_);
            work_.push_back(std::move(block));
            if (!draining_ && suspended_ == 0) schedule = draining_ = true;
        }
        if (schedule) schedule_drain();
    }

  protected:
    void drain() {
        constexpr int kBatch = 32;
        for (int done = 0;; ++done) {
            dispatch_block_t block;
            {
                std::lock_guard lock(mutex_);
                if (work_.empty() || suspended_ > 0) {
                    draining_ = false;
                    return;
                }
                if (done == kBatch) break;
                block = std::move(work_.front());
                work_.pop_front();
            }
            run_block(block, label_.c_str());
        }
        schedule_drain();  // draining_ stays set: this queue is still owned by its drain
    }

    virtual void schedule_drain() {
        Access::retain(this);
        target_->enqueue([this] {
            drain();
            Access::release(this);
        });
    }

  private:
    void suspend_object() override {
        std::lock_guard lock(mutex_);
        ++suspended_;
    }
    void resume_object() override {
        bool schedule = false;
        {
            std::lock_guard lock(mutex_);
            if (suspended_ == 0) client_crash("over-resume of a queue");
            if (--suspended_ == 0 && !work_.empty() && !draining_) schedule = draining_ = true;
        }
        if (schedule) schedule_drain();
    }

    Queue* const target_;
    std::mutex mutex_;  // guards work_, draining_, suspended_ (submitters and the drain)
    std::deque<dispatch_block_t> work_;
    bool draining_ = false;  // a drain is scheduled or running
    int suspended_ = 0;
};

// The main queue: drains from an idle source of GLib's default main context, i.e. on whatever
// thread runs the main loop (the UI thread).
class MainQueue final : public SerialQueue {
  public:
    MainQueue() : SerialQueue("com.apple.main-thread", nullptr) { Access::make_immortal(this); }

  private:
    void schedule_drain() override {
        g_idle_add_full(
            G_PRIORITY_DEFAULT,
            [](gpointer) -> gboolean {
                // Reached through the function-local static rather than the callback's data:
                // GLib's own locking is invisible to ThreadSanitizer, the static's guard is not.
                static_cast<MainQueue*>(dispatch_get_main_queue())->drain();
                return G_SOURCE_REMOVE;
            },
            nullptr, nullptr);
    }
};

int pool_index(intptr_t identifier) {
    switch (identifier) {
        case QOS_CLASS_USER_INTERACTIVE:
            return 0;
        case QOS_CLASS_USER_INITIATED:
        case DISPATCH_QUEUE_PRIORITY_HIGH:
            return 1;
        case QOS_CLASS_DEFAULT:
        case DISPATCH_QUEUE_PRIORITY_DEFAULT:
            return 2;  // also QOS_CLASS_UNSPECIFIED
        case QOS_CLASS_UTILITY:
        case DISPATCH_QUEUE_PRIORITY_LOW:
            return 3;
        case QOS_CLASS_BACKGROUND:
        case DISPATCH_QUEUE_PRIORITY_BACKGROUND:
            return 4;
        default:
            return -1;
    }
}

GlobalQueue* global_queue(int index) {
    static GlobalQueue* const queues[] = {
        new GlobalQueue("com.apple.root.user-interactive-qos"),
        new GlobalQueue("com.apple.root.user-initiated-qos"),
        new GlobalQueue("com.apple.root.default-qos"),
        new GlobalQueue("com.apple.root.utility-qos"),
        new GlobalQueue("com.apple.root.background-qos"),
    };
    return queues[index];
}

Queue* as_queue(dispatch_queue_t queue) {
    return queue ? static_cast<Queue*>(queue) : global_queue(pool_index(QOS_CLASS_DEFAULT));
}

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
    TimerThread() {
        std::thread([this] { run(); }).detach();
    }
    void run();

    std::mutex mutex_;  // guards heap_ and every source's entry_ (timer thread and callers)
    std::condition_variable changed_;
    Heap heap_;
};

class TimerSource final : public dispatch_source_s {
  public:
    explicit TimerSource(Queue* queue) : queue_(queue) { Access::retain(queue_); }
    ~TimerSource() override { Access::release(queue_); }

    void set_timer(dispatch_time_t start, uint64_t interval_ns) {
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

    void set_handler(dispatch_block_t handler) {
        auto h = std::make_shared<dispatch_block_t>(std::move(handler));
        std::lock_guard lock(mutex_);
        if (!cancel_delivered_) handler_.swap(h);
    }  // the old handler (h) is released here, outside the lock

    void set_cancel_handler(dispatch_block_t handler) {
        auto h = std::make_shared<dispatch_block_t>(std::move(handler));
        std::lock_guard lock(mutex_);
        if (!cancel_delivered_) cancel_handler_.swap(h);
    }

    void cancel() {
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

    bool cancelled() {
        std::lock_guard lock(mutex_);
        return cancelled_;
    }

    // From the timer thread at a deadline of the given schedule. Answers the next deadline, or
    // nothing when the schedule is over or was replaced.
    std::optional<uint64_t> tick(uint64_t deadline, uint64_t generation) {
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
        if (next <= now) next += ((now - next) / interval + 1) * interval;
        return next;
    }

    // An event of a source that no timer drives (a signal): one handler run, merged as ticks are.
    void fire() {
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

    uint64_t generation() const { return generation_.load(); }

    // Guarded by the timer thread's mutex: where this source sits in its heap, if anywhere.
    std::optional<TimerThread::Heap::iterator> entry_;

  private:
    void suspend_object() override {
        std::lock_guard lock(mutex_);
        ++suspended_;
    }

    void resume_object() override {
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

    // Under mutex_: whether the cancel handler is due now (cancelled, resumed, no run under way).
    bool take_cancel_delivery() {
        if (!cancelled_ || cancel_delivered_ || running_ || suspended_ > 0) return false;
        cancel_delivered_ = true;
        return true;
    }

    // Runs the step on the source's queue, keeping the source alive until it is done.
    void schedule(std::function<void()> step) {
        Access::retain(this);
        queue_->enqueue([this, step = std::move(step)] {
            step();
            Access::release(this);
        });
    }

    void run_handler() {
        for (;;) {
            std::shared_ptr<dispatch_block_t> handler;
            {
                std::lock_guard lock(mutex_);
                if (!cancelled_) handler = handler_;
            }
            if (handler) run_block(*handler, queue_->label().c_str());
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
            if (deliver) deliver_cancel();
            return;
        }
    }

    void deliver_cancel() {
        std::shared_ptr<dispatch_block_t> handler, cancel_handler;
        {
            std::lock_guard lock(mutex_);
            handler.swap(handler_);
            cancel_handler.swap(cancel_handler_);
        }
        if (cancel_handler) run_block(*cancel_handler, queue_->label().c_str());
        // Both handlers, and whatever they captured, are released here on the source's queue.
    }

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
            changed_.wait_until(
                lock, std::chrono::steady_clock::time_point(std::chrono::nanoseconds(deadline)));
            continue;
        }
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

// Signal sources. The signal's handler only writes the signal's number into a pipe (all a handler
// may safely do); one thread reads the pipe and fires the sources of that signal on their queues.
// As on the platform, a source sees its signal whatever the signal's disposition was before.
class SignalWatcher {
  public:
    static SignalWatcher& instance() {
        static SignalWatcher* const watcher = new SignalWatcher;
        return *watcher;
    }

    // Holds one reference on the source until it is cancelled.
    void add(int signal_number, TimerSource* source) {
        Access::retain(source);
        std::lock_guard lock(mutex_);
        sources_.emplace(signal_number, source);
        struct sigaction action {};
        action.sa_handler = &SignalWatcher::on_signal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        sigaction(signal_number, &action, nullptr);
    }

  private:
    SignalWatcher() {
        if (pipe(pipe_) != 0) client_crash("no pipe for signal sources");
        for (int fd : pipe_) fcntl_cloexec(fd);
        std::thread([this] { run(); }).detach();
    }

    static void fcntl_cloexec(int fd);

    static void on_signal(int signal_number) {
        int saved = errno;
        unsigned char number = static_cast<unsigned char>(signal_number);
        ssize_t ignored = write(instance().pipe_[1], &number, 1);
        (void)ignored;
        errno = saved;
    }

    void run() {
        pthread_setname_np(pthread_self(), "dispatch-signal");
        for (;;) {
            unsigned char number;
            ssize_t n = read(pipe_[0], &number, 1);
            if (n != 1) {
                if (n < 0 && errno == EINTR) continue;
                return;
            }
            std::vector<TimerSource*> cancelled, firing;
            {
                std::lock_guard lock(mutex_);
                auto [first, last] = sources_.equal_range(number);
                for (auto it = first; it != last;) {
                    if (it->second->cancelled()) {
                        cancelled.push_back(it->second);
                        it = sources_.erase(it);
                    } else {
                        firing.push_back(it->second);
                        Access::retain(it->second);
                        ++it;
                    }
                }
            }
            for (TimerSource* source : firing) {
                source->fire();
                Access::release(source);
            }
            for (TimerSource* source : cancelled) Access::release(source);
        }
    }

    int pipe_[2] = {-1, -1};
    std::mutex mutex_;  // guards sources_ (callers and the watcher thread)
    std::multimap<int, TimerSource*> sources_;
};

void SignalWatcher::fcntl_cloexec(int fd) {
    int flags = fcntl(fd, F_GETFD);
    if (flags >= 0) fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

}  // namespace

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

dispatch_queue_attr_t dispatch_queue_attr_make_with_autorelease_frequency(
    dispatch_queue_attr_t, dispatch_autorelease_frequency_t frequency) {
    static dispatch_queue_attr_s attrs[] = {{DISPATCH_AUTORELEASE_FREQUENCY_INHERIT},
                                            {DISPATCH_AUTORELEASE_FREQUENCY_WORK_ITEM},
                                            {DISPATCH_AUTORELEASE_FREQUENCY_NEVER}};
    return frequency <= DISPATCH_AUTORELEASE_FREQUENCY_NEVER ? &attrs[frequency] : nullptr;
}

dispatch_queue_t dispatch_queue_create(const char* label, dispatch_queue_attr_t attr) {
    return dispatch_queue_create_with_target(label, attr, DISPATCH_TARGET_QUEUE_DEFAULT);
}

dispatch_queue_t dispatch_queue_create_with_target(const char* label, dispatch_queue_attr_t,
                                                   dispatch_queue_t target) {
    return new SerialQueue(label ? label : "", as_queue(target));
}

const char* dispatch_queue_get_label(dispatch_queue_t queue) {
    return as_queue(queue)->label().c_str();
}

dispatch_queue_t dispatch_get_global_queue(intptr_t identifier, uintptr_t flags) {
    int index = pool_index(identifier);
    if (flags != 0 || index < 0) return nullptr;
    return global_queue(index);
}

dispatch_queue_t dispatch_get_main_queue(void) {
    static MainQueue* const queue = new MainQueue;
    return queue;
}

void dispatch_async(dispatch_queue_t queue, dispatch_block_t block) {
    as_queue(queue)->enqueue(std::move(block));
}

void dispatch_sync(dispatch_queue_t queue, dispatch_block_t block) {
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    as_queue(queue)->enqueue([&] {
        run_block(block, as_queue(queue)->label().c_str());
        std::lock_guard lock(mutex);
        done = true;
        finished.notify_one();
    });
    std::unique_lock lock(mutex);
    finished.wait(lock, [&] { return done; });
}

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
        if (handle == 0 || handle >= NSIG || handle == SIGKILL || handle == SIGSTOP) return nullptr;
        auto* source = new TimerSource(as_queue(queue));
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

long dispatch_source_testcancel(dispatch_source_t source) {
    return source && static_cast<TimerSource*>(source)->cancelled() ? 1 : 0;
}

}  // extern "C"
