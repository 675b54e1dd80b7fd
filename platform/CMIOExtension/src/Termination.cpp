#include "Termination.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <thread>

namespace plimo_camera_service {

namespace {

// The signal handler only writes a byte here (async-signal-safe); the cleanup thread reads it.
int wake[2] = {-1, -1};

void onTerminate(int) {
    int saved = errno;
    char byte = 1;
    ssize_t ignored = ::write(wake[1], &byte, 1);
    (void)ignored;
    errno = saved;
}

}  // namespace

void cleanUpOnTermination(void (*cleanup)()) {
    static std::once_flag once;
    std::call_once(once, [cleanup] {
        struct sigaction current {};
        if (::sigaction(SIGTERM, nullptr, &current) != 0 || (current.sa_flags & SA_SIGINFO) ||
            current.sa_handler != SIG_DFL)
            return;
        if (::pipe2(wake, O_CLOEXEC) != 0) return;
        ::fcntl(wake[1], F_SETFL, O_NONBLOCK);  // a second signal never blocks in the handler
        std::thread([cleanup] {
            char byte;
            while (::read(wake[0], &byte, 1) < 0 && errno == EINTR) {
            }
            cleanup();
            // End as the signal would have ended us, so whoever waits for us sees SIGTERM.
            ::signal(SIGTERM, SIG_DFL);
            sigset_t term;
            sigemptyset(&term);
            sigaddset(&term, SIGTERM);
            ::pthread_sigmask(SIG_UNBLOCK, &term, nullptr);
            ::raise(SIGTERM);
        }).detach();
        struct sigaction action {};
        action.sa_handler = onTerminate;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        ::sigaction(SIGTERM, &action, nullptr);
    });
}

}  // namespace plimo_camera_service
