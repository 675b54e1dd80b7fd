// A mutex and its locks that clang's thread-safety analysis understands
// (base/thread_annotations.h): std::mutex with the attributes that libstdc++ leaves out, nothing
// more.
//
//   base::Mutex lock_;
//   int count_ GUARDED_BY(lock_) = 0;
//   ...
//   base::MutexLock guard(lock_);  // held to the end of the scope
//   ++count_;
//
// Condition waits go through base::UniqueLock, which holds the std::unique_lock that
// std::condition_variable needs. The analysis does not see into the wait, so a predicate that
// reads guarded members says that it runs with the lock held:
//
//   base::UniqueLock guard(lock_);
//   guard.wait(wake_, [this]() REQUIRES(lock_) { return count_ > 0; });
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>

#include "base/thread_annotations.h"

namespace base {

class CAPABILITY("mutex") Mutex {
  public:
    Mutex() = default;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void lock() ACQUIRE() { mutex_.lock(); }
    void unlock() RELEASE() { mutex_.unlock(); }
    bool try_lock() TRY_ACQUIRE(true) { return mutex_.try_lock(); }

    // The mutex underneath, for code that needs a std::mutex (UniqueLock's condition waits).
    // Whatever locks it through this is invisible to the analysis.
    std::mutex& native() { return mutex_; }

  private:
    std::mutex mutex_;
};

// Holds a Mutex from construction to the end of the scope.
class SCOPED_CAPABILITY MutexLock {
  public:
    explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
    ~MutexLock() RELEASE() { mutex_.unlock(); }
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

  private:
    Mutex& mutex_;
};

// Holds a Mutex for the scope like MutexLock, and can wait on a std::condition_variable: the
// wait releases the mutex and holds it again before it returns, as std::unique_lock's does.
class SCOPED_CAPABILITY UniqueLock {
  public:
    explicit UniqueLock(Mutex& mutex) ACQUIRE(mutex) : lock_(mutex.native()) {}
    ~UniqueLock() RELEASE() {}
    UniqueLock(const UniqueLock&) = delete;
    UniqueLock& operator=(const UniqueLock&) = delete;

    // Waits until `ready()` answers true; it is called with the mutex held (annotate it
    // REQUIRES(the mutex) when it reads guarded members).
    template <typename Predicate>
    void wait(std::condition_variable& condition, Predicate ready) {
        condition.wait(lock_, std::move(ready));
    }
    // The same, giving up at `deadline`: answers ready()'s last answer.
    template <typename Clock, typename Duration, typename Predicate>
    bool wait_until(std::condition_variable& condition,
                    const std::chrono::time_point<Clock, Duration>& deadline, Predicate ready) {
        return condition.wait_until(lock_, deadline, std::move(ready));
    }

  private:
    std::unique_lock<std::mutex> lock_;
};

}  // namespace base
