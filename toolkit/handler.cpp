/*
 * Runs the functions registered with the toolkit and keeps their exceptions out of its C code:
 * run_callback calls the registration's function and, when that throws, writes one timestamped
 * line to standard error and answers the fallback. When an owner goes, its registrations move,
 * emptied, to a list that is never freed.
 */
#include "toolkit/handler.h"

#include <cxxabi.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <typeinfo>

namespace toolkit::detail {

namespace {
// Registrations of objects that are gone; the toolkit may still hold their addresses. UI thread.
std::vector<std::unique_ptr<Callback>>& orphans() {
    static auto* list = new std::vector<std::unique_ptr<Callback>>;  // outlives every object
    return *list;
}

std::string exception_type_name() {
    const std::type_info* type = abi::__cxa_current_exception_type();
    if (!type) return "unknown exception";
    int status = 0;
    // The demangled name is allocated with malloc, hence the free below, which accepts null when
    // demangling failed.
    char* name = abi::__cxa_demangle(type->name(), nullptr, nullptr, &status);
    std::string text = (status == 0 && name) ? name : type->name();
    std::free(name);
    return text;
}

std::string timestamp() {
    auto now = std::chrono::system_clock::now();
    std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    // The part within the current second: 1700000000007 ms gives 7, printed as ",007".
    auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() %
        1000;
    std::tm local{};
    localtime_r(&seconds, &local);
    char text[40];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    char full[48];
    std::snprintf(full, sizeof full, "%s,%03d", text, static_cast<int>(ms));
    return full;
}
}  // namespace

void report_failure(const std::string& what) {
    std::string message;
    try {
        // Rethrows the current exception to sort it by type. Call this only from a catch block:
        // with no exception in flight, throw ends the program.
        throw;
    } catch (const std::exception& e) {
        message = exception_type_name() + ": " + e.what();
    } catch (...) {
        message = exception_type_name();
    }
    std::string line = timestamp() + "    Exception in " + what + ": " + message + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

Callbacks::~Callbacks() {
    for (auto& callback : list_) {
        callback->run = nullptr;
        // Moving the unique_ptr leaves the Callback at the address the toolkit was given.
        orphans().push_back(std::move(callback));
    }
}

Callback* Callbacks::add(std::function<int()> run, std::string what, int when_failed) {
    list_.push_back(
        std::make_unique<Callback>(Callback{std::move(run), when_failed, std::move(what)}));
    // Stays valid as list_ grows, since each Callback has its own allocation.
    return list_.back().get();
}

int run_callback(void* data) {
    auto* callback = static_cast<Callback*>(data);
    if (!callback->run) return 0;  // the owner is gone
    try {
        return callback->run();
    } catch (...) {
        report_failure(callback->what);
        return callback->when_failed;
    }
}

}  // namespace toolkit::detail
