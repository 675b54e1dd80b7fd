// Dispatch signal sources: the signal's handler writes to a pipe, one thread reads it.
#include "SignalSources.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <vector>

namespace plimo_dispatch {

// The map's reference is taken first, and the source is in the map before the handler is
// installed, so the first signal to reach the handler already finds it.
void SignalWatcher::add(int signal_number, TimerSource* source) {
    Access::retain(source);
    std::lock_guard lock(mutex_);
    sources_.emplace(signal_number, source);
    struct sigaction action {};
    action.sa_handler = &SignalWatcher::on_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(signal_number, &action, nullptr);
}

SignalWatcher::SignalWatcher() {
    if (pipe(pipe_) != 0) client_crash("no pipe for signal sources");
    for (int fd : pipe_) fcntl_cloexec(fd);
    std::thread([this] { run(); }).detach();
}

void SignalWatcher::fcntl_cloexec(int fd) {
    int flags = fcntl(fd, F_GETFD);
    if (flags >= 0) fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

// Runs in signal context, so it just passes the number on as one byte. errno is put back because
// write may change it under the interrupted code.
void SignalWatcher::on_signal(int signal_number) {
    int saved = errno;
    unsigned char number = static_cast<unsigned char>(signal_number);
    ssize_t ignored = write(instance().pipe_[1], &number, 1);
    (void)ignored;
    errno = saved;
}

void SignalWatcher::run() {
    pthread_setname_np(pthread_self(), "dispatch-signal");
    for (;;) {
        unsigned char number;
        ssize_t n = read(pipe_[0], &number, 1);
        if (n != 1) {
            if (n < 0 && errno == EINTR) continue;
            return;
        }
        // A cancelled source is unlinked here when its signal next arrives, not in cancel. Firing
        // and releasing wait until mutex_ is dropped, since a release may delete the source and
        // whatever its handlers hold. With two sources on signal 15, one of them cancelled, a byte
        // of 15 fires one and unlinks the other.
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

}  // namespace plimo_dispatch
