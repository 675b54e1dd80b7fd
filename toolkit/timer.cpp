#include "toolkit/timer.h"

#include <atomic>
#include <cmath>
#include <csignal>
#include <mutex>
#include <stdexcept>
#include <string>

#include "toolkit/library.h"
#include "toolkit/values.h"

namespace toolkit {

namespace {

// Timer functions running now (UI thread writes; the signal handler reads).
std::atomic<int> timer_depth{0};
// The interrupt key arrived while a timer function ran (the signal handler writes; the UI thread
// takes it after the function).
std::atomic<bool> interrupt_pending{false};
struct sigaction previous_sigint;
std::once_flag sigint_installed;

extern "C" void on_sigint(int) {
    if (timer_depth.load() > 0) {
        interrupt_pending.store(true);
        return;
    }
    // Outside timer functions the interrupt key does what it did before.
    sigaction(SIGINT, &previous_sigint, nullptr);
    raise(SIGINT);
}

void install_sigint() {
    struct sigaction current {};
    // Only over the default action: a program that handles SIGINT itself (an ordered quit, say)
    // keeps its handler, whatever runs when the signal comes.
    if (sigaction(SIGINT, nullptr, &current) != 0 || (current.sa_flags & SA_SIGINFO) ||
        current.sa_handler != SIG_DFL)
        return;
    previous_sigint = current;
    struct sigaction ours {};
    ours.sa_handler = on_sigint;
    sigemptyset(&ours.sa_mask);
    ours.sa_flags = SA_RESTART;
    sigaction(SIGINT, &ours, nullptr);
}

int run_timer_function(std::function<bool()>& f, const std::string& what) {
    int answer;
    timer_depth.fetch_add(1);
    try {
        answer = f() ? 1 : 0;
    } catch (const Interrupted&) {
        answer = 0;
    } catch (...) {
        detail::report_failure(what);
        answer = 1;
    }
    timer_depth.fetch_sub(1);
    if (interrupt_pending.exchange(false)) answer = 0;
    return answer;
}

}  // namespace

int Timer::interval_ms(double seconds) {
    if (!std::isfinite(seconds) || seconds < 0) {
        throw std::invalid_argument("A timer interval must be a finite number of seconds >= 0");
    }
    return detail::truncate_to_int(seconds * 1000, "The timer interval in milliseconds");
}

void Timer::schedule(double seconds, std::function<bool()> f, const SourceLocation& where) {
    int ms = interval_ms(seconds);
    std::call_once(sigint_installed, install_sigint);
    std::string what = std::string("timer function scheduled at ") + where.file_name() + ":" +
                       std::to_string(where.line()) + " (" + where.function_name() + ")";
    auto* callback = callbacks_.add(
        [f = std::move(f), what]() mutable { return run_timer_function(f, what); }, what, 1);
    api().uiTimer(ms, detail::trampoline, callback);
}

}  // namespace toolkit
