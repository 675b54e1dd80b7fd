// Where the camera service calls the extension's sources and the consume completions (internal to
// the platform layer): one at a time and in order, on the provider's client queue or, when the
// provider has none, on a serial thread of the service's own.
#pragma once

#include <dispatch/dispatch.h>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

// Not exported: only the service's own files use what follows.
#pragma GCC visibility push(hidden)

namespace plimo_camera_service {

class Executor {
  public:
    virtual ~Executor() = default;
    virtual void post(std::function<void()> task) = 0;
    // Runs what was posted, then ends; later posts are dropped.
    virtual void finish() = 0;
};

// A serial thread of our own.
class ThreadExecutor final : public Executor {
  public:
    ThreadExecutor();
    ~ThreadExecutor() override { finish(); }

    void post(std::function<void()> task) override;
    void finish() override;

  private:
    void run();

    // Guards tasks_ and finishing_ (posting threads and the executor's thread).
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> tasks_;
    bool finishing_ = false;
    std::thread thread_;
};

// The provider's client queue.
class QueueExecutor final : public Executor {
  public:
    explicit QueueExecutor(dispatch_queue_t queue) : queue_(queue) { dispatch_retain(queue_); }
    ~QueueExecutor() override;

    void post(std::function<void()> task) override;
    void finish() override;

  private:
    dispatch_queue_t queue_;
    // Guards pending_ and finishing_ (posting threads and the queue's blocks).
    std::mutex mutex_;
    std::condition_variable cv_;
    size_t pending_ = 0;
    bool finishing_ = false;
};

}  // namespace plimo_camera_service

#pragma GCC visibility pop
