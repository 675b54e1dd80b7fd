// Dispatch queues: thread pools for the global queues, serial queues that drain on their target,
// the main queue on GLib's default main context.
#include "Queues.h"

#include <glib.h>
#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

struct dispatch_queue_attr_s {
    dispatch_autorelease_frequency_t frequency;
};

namespace plimo_dispatch {

namespace {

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

}  // namespace

Queue* as_queue(dispatch_queue_t queue) {
    return queue ? static_cast<Queue*>(queue) : global_queue(pool_index(QOS_CLASS_DEFAULT));
}

}  // namespace plimo_dispatch

using namespace plimo_dispatch;

extern "C" {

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

}  // extern "C"
