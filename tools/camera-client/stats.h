// What a video application can tell about the frames it received: rate, repeats, gaps in the
// producer's frame numbers, latency from the producer's send time, and time-stamp order.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace camera_client {

struct FrameRecord {
    uint64_t receive_ns = 0;                 // host time at receipt
    std::optional<int64_t> presentation_ns;  // the buffer's presentation time stamp
    std::optional<uint32_t> frame_number;    // read from the picture, when it carries a code
    std::optional<uint64_t> send_ns;         // the producer's send time, from the same code
};

struct Summary {
    size_t frames = 0;
    double seconds = 0;                       // first to last receipt
    double fps = 0;                           // frames per second over that span
    size_t coded = 0;                         // frames whose code was readable
    size_t distinct = 0;                      // distinct frame numbers seen
    size_t repeated = 0;                      // frames equal in number to the one before
    size_t dropped = 0;                       // numbers skipped between consecutive distinct frames
    size_t out_of_order = 0;                  // frames whose number went backwards
    size_t timestamps_not_increasing = 0;     // presentation time stamps not above the previous one
    std::optional<double> latency_median_ms;  // receipt minus send time, first receipt of a number
    std::optional<double> latency_p95_ms;
    std::optional<double> latency_max_ms;
};

Summary summarize(const std::vector<FrameRecord>& frames);

// One line of key=value pairs.
std::string format_summary(const Summary& s);

// The q-quantile (0..1) of the values, by nearest rank; nothing for an empty list.
std::optional<double> quantile(std::vector<double> values, double q);

// What every measuring tool is told about its run: when to stop and what to log.
struct Measuring {
    std::optional<long> frames;      // stop after this many
    std::optional<double> seconds;   // stop this long after the first
    std::optional<std::string> log;  // one CSV line per frame (kLogHeader)
    bool crc = true;                 // checksum each logged frame
};

constexpr const char* kLogHeader =
    "receive_ns,presentation_ns,frame_number,send_ns,width,height,crc32\n";

// Reads a command line: --frames N, --seconds T, --log PATH and --no-crc go into `measuring`; a
// flag among `switches` stands alone; any other flag takes the next argument as its value, and
// `take(flag, value)` (value empty for a switch) answers whether the tool knows it. False for an
// unknown flag, a missing value, a number that does not read (`take` may throw
// std::logic_error for one) or frames or seconds that are not positive.
bool parse_command_line(
    int argc, char** argv, const std::vector<std::string>& switches, Measuring& measuring,
    const std::function<bool(const std::string& flag, const std::string& value)>& take);

// Monotonic time in nanoseconds: what receipt times and latencies are measured in.
uint64_t now_ns();

}  // namespace camera_client
