// Repeating toolkit timers.
#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <source_location>
#include <type_traits>
#include <utility>

#include "toolkit/handler.h"

namespace toolkit {

// Where a timer was scheduled. clang before 15 has no std::source_location with libstdc++ (it lacks
// the builtin that libstdc++ needs), and the build that checks the lock annotations uses the
// system's clang: there the same three facts come from the builtins that every compiler has.
#if defined(__cpp_lib_source_location)
using SourceLocation = std::source_location;
#else
class SourceLocation {
  public:
    static constexpr SourceLocation current(const char* file = __builtin_FILE(),
                                            const char* function = __builtin_FUNCTION(),
                                            unsigned line = __builtin_LINE()) noexcept {
        return SourceLocation(file, function, line);
    }
    constexpr const char* file_name() const noexcept { return file_; }
    constexpr const char* function_name() const noexcept { return function_; }
    constexpr unsigned line() const noexcept { return line_; }

  private:
    constexpr SourceLocation(const char* file, const char* function, unsigned line)
        : file_(file), function_(function), line_(line) {}
    const char* file_;
    const char* function_;
    unsigned line_;
};
#endif

// A timer function or handler may end its own timer quietly by throwing this, as the terminal's
// interrupt key does when it arrives while a timer function runs (see Timer).
struct Interrupted : std::exception {
    const char* what() const noexcept override { return "interrupted"; }
};

// Holds any number of independent repeating toolkit timers. A timer function answering a true
// value runs again after the same interval; a false one (0, false, or nothing) stops it for good.
// A function that throws is reported on standard error (what failed and where the timer was
// scheduled) and keeps running. A function that throws Interrupted, or during which the terminal's
// interrupt key (SIGINT) arrives, stops that timer only, quietly; SIGINT outside timer functions
// keeps its usual effect. A program that has its own SIGINT handler when the first timer is
// scheduled keeps it: then SIGINT does only what that handler does.
class Timer {
  public:
    Timer() = default;
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;

    // The interval is `seconds` × 1000 truncated toward zero to whole milliseconds;
    // std::invalid_argument for a negative, non-finite or too large interval.
    template <class F>
    void after(double seconds, F f, SourceLocation where = SourceLocation::current()) {
        if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
            schedule(
                seconds,
                [f = std::move(f)]() mutable {
                    f();
                    return false;
                },
                where);
        } else {
            schedule(
                seconds, [f = std::move(f)]() mutable { return static_cast<bool>(f()); }, where);
        }
    }

    size_t registrations() const { return callbacks_.size(); }

    // The interval in milliseconds for a delay in seconds (see after()).
    static int interval_ms(double seconds);

  private:
    void schedule(double seconds, std::function<bool()> f, const SourceLocation& where);
    detail::Callbacks callbacks_;
};

}  // namespace toolkit
