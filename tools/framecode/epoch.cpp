/*
 * Turns stream-relative send times into host times by adding a start read from a file and cached
 * under a lock.
 */
#include "framecode/epoch.h"

#include <cstdlib>
#include <fstream>

namespace plimo::framecode {

std::optional<std::uint64_t> read_epoch_file(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    if (!in || !std::getline(in, line) || line.empty()) return std::nullopt;
    char* end = nullptr;
    const unsigned long long value = std::strtoull(line.c_str(), &end, 10);
    // strtoull wraps "-1" to the largest value instead of failing, hence the check of the first
    // character.
    if (end == line.c_str() || *end != '\0' || line.front() == '-') return std::nullopt;
    return static_cast<std::uint64_t>(value);
}

std::unique_ptr<Epoch> Epoch::from_environment() {
    const char* path = std::getenv(kEpochFileVariable);
    if (!path || !*path) return nullptr;
    return std::make_unique<Epoch>(path);
}

std::optional<Stamp> Epoch::host_stamp(const Stamp& stamp) {
    std::lock_guard guard(lock_);
    // An equal number keeps the cached start; after a failed read it is empty, so the next call
    // tries again.
    if (!start_ns_ || !last_number_ || stamp.frame_number < *last_number_)
        start_ns_ = read_epoch_file(path_);
    last_number_ = stamp.frame_number;
    if (!start_ns_) return std::nullopt;
    Stamp host = stamp;
    host.send_time_ns += *start_ns_;
    return host;
}

}  // namespace plimo::framecode
