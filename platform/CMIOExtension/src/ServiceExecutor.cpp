// The camera service's executors: a serial thread of its own, or the provider's client queue.
#include "ServiceExecutor.h"

#include <utility>

namespace plimo_camera_service {

ThreadExecutor::ThreadExecutor() : thread_([this] { run(); }) {}

void ThreadExecutor::post(std::function<void()> task) {
    {
        std::lock_guard lock(mutex_);
        if (finishing_) return;
        tasks_.push_back(std::move(task));
    }
    // Outside the lock: woken under it, the executor would only block on it again.
    cv_.notify_one();
}

void ThreadExecutor::finish() {
    {
        std::lock_guard lock(mutex_);
        finishing_ = true;
        cv_.notify_one();
    }
    if (thread_.joinable()) thread_.join();
}

void ThreadExecutor::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        cv_.wait(lock, [this] { return finishing_ || !tasks_.empty(); });
        if (tasks_.empty()) return;
        auto task = std::move(tasks_.front());
        tasks_.pop_front();
        lock.unlock();
        task();
        lock.lock();
    }
}

QueueExecutor::~QueueExecutor() {
    finish();
    dispatch_release(queue_);
}

void QueueExecutor::post(std::function<void()> task) {
    {
        std::lock_guard lock(mutex_);
        if (finishing_) return;
        ++pending_;
    }
    dispatch_async(queue_, [this, task = std::move(task)] {
        task();
        std::lock_guard lock(mutex_);
        if (--pending_ == 0) cv_.notify_all();
    });
}

void QueueExecutor::finish() {
    std::unique_lock lock(mutex_);
    finishing_ = true;
    cv_.wait(lock, [this] { return pending_ == 0; });
}

}  // namespace plimo_camera_service
