/*
 * Turns the list of received frames into counts, rate and latencies, and holds the command-line
 * and clock helpers that the measuring tools share. A tool fills its Measuring through
 * parse_command_line, stamps each frame with now_ns, and at the end passes its records, in order
 * of receipt, to summarize and the result to format_summary. Nothing is kept between calls, so
 * summarize works from the whole list at once.
 */
#include "stats.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <stdexcept>

namespace camera_client {

// Takes the values by copy, so sorting leaves the caller's list in its order.
std::optional<double> quantile(std::vector<double> values, double q) {
    if (values.empty()) return std::nullopt;
    std::sort(values.begin(), values.end());
    // For ten values and q = 0.95 the rank is ceil(9.5) = 10, which is index 9, the largest. For
    // five values and q = 0.5 it is 3, index 2. The result is always one of the values, never an
    // average.
    const double rank = std::ceil(q * static_cast<double>(values.size()));
    const size_t index = rank < 1 ? 0 : std::min(values.size() - 1, static_cast<size_t>(rank) - 1);
    return values[index];
}

Summary summarize(const std::vector<FrameRecord>& frames) {
    Summary s;
    s.frames = frames.size();
    if (frames.empty()) return s;
    // A single frame gives 0 seconds, and fps then stays 0 instead of dividing by zero. 61 frames
    // over 2 s give 30.
    s.seconds = static_cast<double>(frames.back().receive_ns - frames.front().receive_ns) / 1e9;
    // N receipts span N-1 intervals.
    if (frames.size() > 1 && s.seconds > 0)
        s.fps = static_cast<double>(frames.size() - 1) / s.seconds;

    std::optional<uint32_t> last_number;
    std::optional<int64_t> last_pts;
    std::vector<double> latencies;
    for (const auto& f : frames) {
        if (f.presentation_ns) {
            if (last_pts && *f.presentation_ns <= *last_pts) ++s.timestamps_not_increasing;
            last_pts = f.presentation_ns;
        }
        // A frame without a code leaves last_number alone, so the next coded frame is compared
        // with the last coded one.
        if (!f.frame_number) continue;
        ++s.coded;
        const uint32_t n = *f.frame_number;
        if (last_number && n == *last_number) {
            // Skips the latency too: a repeat would measure how long the picture was held.
            ++s.repeated;
            continue;
        }
        if (last_number && n < *last_number) {
            ++s.out_of_order;
        } else {
            // Numbers 5, 5, 8, 7 give distinct 2, repeated 1, dropped 2 (6 and 7) and out_of_order
            // 1.
            if (last_number) s.dropped += n - *last_number - 1;
            ++s.distinct;
            // The times are unsigned, so a send time after the receipt would wrap to a huge
            // latency; such a frame is left out.
            if (f.send_ns && f.receive_ns >= *f.send_ns)
                latencies.push_back(static_cast<double>(f.receive_ns - *f.send_ns) / 1e6);
        }
        last_number = n;
    }
    s.latency_median_ms = quantile(latencies, 0.5);
    s.latency_p95_ms = quantile(latencies, 0.95);
    if (!latencies.empty())
        s.latency_max_ms = *std::max_element(latencies.begin(), latencies.end());
    return s;
}

std::string format_summary(const Summary& s) {
    auto opt = [](const std::optional<double>& v) {
        if (!v) return std::string("none");
        char b[32];
        std::snprintf(b, sizeof b, "%.2f", *v);
        return std::string(b);
    };
    char line[512];
    std::snprintf(
        line, sizeof line,
        "frames=%zu seconds=%.3f fps=%.2f coded=%zu distinct=%zu repeated=%zu dropped=%zu "
        "out_of_order=%zu timestamps_not_increasing=%zu",
        s.frames, s.seconds, s.fps, s.coded, s.distinct, s.repeated, s.dropped, s.out_of_order,
        s.timestamps_not_increasing);
    return std::string(line) + " latency_median_ms=" + opt(s.latency_median_ms) +
           " latency_p95_ms=" + opt(s.latency_p95_ms) + " latency_max_ms=" + opt(s.latency_max_ms);
}

bool parse_command_line(
    int argc, char** argv, const std::vector<std::string>& switches, Measuring& measuring,
    const std::function<bool(const std::string& flag, const std::string& value)>& take) {
    for (int i = 1; i < argc; ++i) {
        const std::string flag = argv[i];
        try {
            if (flag == "--no-crc") {
                measuring.crc = false;
                continue;
            }
            // Tested before a value is read, so a switch does not swallow the argument after it.
            if (std::find(switches.begin(), switches.end(), flag) != switches.end()) {
                if (!take(flag, "")) return false;
                continue;
            }
            if (i + 1 >= argc) return false;
            const std::string value = argv[++i];
            if (flag == "--frames") {
                // std::stol stops at the first character it cannot use: "10x" reads as 10 with end
                // = 2, and the length 3 exposes the rest.
                std::size_t end = 0;
                measuring.frames = std::stol(value, &end);
                if (end != value.size()) return false;
            } else if (flag == "--seconds") {
                std::size_t end = 0;
                measuring.seconds = std::stod(value, &end);
                if (end != value.size()) return false;
            } else if (flag == "--log") {
                measuring.log = value;
            } else if (!take(flag, value)) {
                return false;
            }
        } catch (const std::logic_error&) {  // std::stol and friends: not a number, out of range
            return false;
        }
    }
    // Limits that were not given pass. The negated comparison also refuses NaN for the seconds.
    return !(measuring.frames && *measuring.frames <= 0) &&
           !(measuring.seconds && !(*measuring.seconds > 0));
}

uint64_t now_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Widened to 64 bits before multiplying: 3 s and 5 ns become 3000000005.
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

}  // namespace camera_client
