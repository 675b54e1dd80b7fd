// Dispatch signal sources (internal to the platform layer). The signal's handler only writes the
// signal's number into a pipe (all a handler may safely do); one thread reads the pipe and fires
// the sources of that signal on their queues. As on the platform, a source sees its signal
// whatever the signal's disposition was before.
#pragma once

#include "Timers.h"

#include <map>
#include <mutex>

#pragma GCC visibility push(hidden)

namespace plimo_dispatch {

class SignalWatcher {
  public:
    static SignalWatcher& instance() {
        static SignalWatcher* const watcher = new SignalWatcher;
        return *watcher;
    }

    // Holds one reference on the source until it is cancelled.
    void add(int signal_number, TimerSource* source);

  private:
    SignalWatcher();

    static void fcntl_cloexec(int fd);
    static void on_signal(int signal_number);
    void run();

    int pipe_[2] = {-1, -1};
    std::mutex mutex_;  // guards sources_ (callers and the watcher thread)
    std::multimap<int, TimerSource*> sources_;
};

}  // namespace plimo_dispatch

#pragma GCC visibility pop
