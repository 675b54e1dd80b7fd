// Send times of a stream encoded ahead of time. Such a stream cannot carry the moment each picture
// leaves the phone, so its frame codes carry the time since the stream's start (picture n at n
// frame periods), and the phone peer replaying it writes when each connection's stream started
// (CLOCK_MONOTONIC ns, one decimal line) into a file. A reader of the codes adds that start.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "framecode/framecode.h"

namespace plimo::framecode {

// The environment variable that names the file, for readers started by a benchmark.
constexpr const char* kEpochFileVariable = "PLIMO_PHONE_EPOCH_FILE";

// The start written in the file: nothing when it cannot be read or holds no number.
std::optional<std::uint64_t> read_epoch_file(const std::string& path);

// Turns the codes' stream times into host times. Safe to share between threads.
class Epoch {
  public:
    explicit Epoch(std::string path) : path_(std::move(path)) {}

    // The file named by kEpochFileVariable; nothing when it is unset (the codes carry host times).
    static std::unique_ptr<Epoch> from_environment();

    // The stamp with the start of its connection added to its send time. The file is read for the
    // first picture and again whenever the frame numbers start again (the phone numbers each
    // connection's pictures from 0), not for every picture. Nothing when the file holds no start.
    std::optional<Stamp> host_stamp(const Stamp& stamp);

  private:
    const std::string path_;
    std::mutex lock_;
    std::optional<std::uint64_t> start_ns_;     // guarded by lock_
    std::optional<std::uint32_t> last_number_;  // guarded by lock_
};

}  // namespace plimo::framecode
