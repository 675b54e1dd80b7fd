// The handler mechanism, written once for every handler of every class (on_should_quit,
// on_clicked, on_changed, on_closing, on_resize).
//
// A handler has three parts: the class's own, a virtual method that a subclass redefines; the
// replacement an owner sets on one object (Handler, behind set_on_<name>(f)); and the registration
// the toolkit calls, through trampoline. The toolkit always runs the current one: the replacement
// when the object holds one, else the virtual method.
//
// Registrations outlive their objects: dropped with the object, they are emptied and kept, since
// the toolkit may still hold their addresses; a late call from the toolkit then runs nothing.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace toolkit::detail {

// One registration handed to the toolkit: its address is the toolkit's user data.
struct Callback {
    std::function<int()> run;  // empty once the owner is gone: the toolkit's call then runs nothing
    int when_failed = 0;       // the answer given back when run throws
    std::string what;          // names the handler in failure reports
};

// The registrations an object made; each stays for the object's whole life. When the object goes,
// they are emptied and kept, since the toolkit may still hold their addresses.
class Callbacks {
  public:
    Callbacks() = default;
    Callbacks(const Callbacks&) = delete;
    Callbacks& operator=(const Callbacks&) = delete;
    ~Callbacks();
    Callback* add(std::function<int()> run, std::string what, int when_failed = 0);
    // A function that answers nothing answers 0 to the toolkit.
    template <class F>
    requires std::is_void_v<std::invoke_result_t<F&>> Callback* add(F run, std::string what) {
        return add(
            [run = std::move(run)]() mutable {
                run();
                return 0;
            },
            std::move(what));
    }
    size_t size() const { return list_.size(); }

  private:
    std::vector<std::unique_ptr<Callback>> list_;
};

// Writes one failure report line about the exception being handled to standard error.
void report_failure(const std::string& what);

// What every toolkit callback does with its user data: run the registration's current function; a
// failure is reported and answered with the registration's fallback, never thrown through the
// toolkit.
int run_callback(void* data);

// The C function handed to the toolkit along with a registration. Its signature is deduced from
// the registration call it is passed to, so one template serves every kind of sender: the user
// data comes last, and the arguments before it are not needed.
template <class R, class... Args>
R trampoline(Args... args) {
    using Data = std::tuple_element_t<sizeof...(Args) - 1, std::tuple<Args...>>;
    static_assert(std::is_same_v<Data, void*>, "the toolkit passes the user data last");
    void* data = std::get<sizeof...(Args) - 1>(std::tuple<Args...>(args...));
    if constexpr (std::is_void_v<R>) {
        run_callback(data);
    } else {
        return run_callback(data);
    }
}

// One handler's replacement on one object.
template <class R>
class Handler {
  public:
    // An empty f changes nothing; answers whether f became the replacement.
    bool replace(std::function<R()> f) {
        if (!f) return false;
        replacement_ = std::move(f);
        return true;
    }
    // Runs the replacement when there is one, else `own` (which calls the class's virtual method).
    template <class Own>
    R run(Own&& own) const {
        return replacement_ ? replacement_() : own();
    }

  private:
    std::function<R()> replacement_;
};

}  // namespace toolkit::detail
