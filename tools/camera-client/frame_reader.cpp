// plimo-frame-reader: the receiving end of a video program's raw output, for example
//   gst-launch-1.0 -q pipewiresrc target-object=NODE ! video/x-raw,format=BGRx ! fdsink fd=1 |
//   plimo-frame-reader ...
// Reads pictures of a given size and 32-bit format from standard input and reports what
// plimo-camera-client reports (rate, repeats, drops, latency from the frame codes), with the same
// per-frame log, so the camera can be measured through any program that writes raw video.
#include "base/log.h"
#include "stats.h"

#include <framecode/framecode.h>
#include <zlib.h>

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

namespace {

constexpr const char* kUsage =
    "usage: plimo-frame-reader --width W --height H [options] < raw-pictures\n"
    "  --format F         BGRx (also BGRA, the default) or RGBx (also RGBA)\n"
    "  --frames N         stop after N pictures\n"
    "  --seconds T        stop T seconds after the first picture\n"
    "  --log PATH         write one CSV line per picture (receipt, -, code, size, CRC-32)\n"
    "  --no-crc           skip the checksums (saves time on large pictures)\n";

struct Options {
    int width = 0;
    int height = 0;
    plimo::framecode::PixelFormat format = plimo::framecode::PixelFormat::kBGRA;
    std::optional<long> frames;
    std::optional<double> seconds;
    std::optional<std::string> log;
    bool crc = true;
};

std::optional<Options> parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--no-crc") {
            o.crc = false;
            continue;
        }
        if (i + 1 >= argc) return std::nullopt;
        const std::string v = argv[++i];
        try {
            if (a == "--width") {
                o.width = std::stoi(v);
            } else if (a == "--height") {
                o.height = std::stoi(v);
            } else if (a == "--format") {
                if (v == "BGRx" || v == "BGRA") {
                    o.format = plimo::framecode::PixelFormat::kBGRA;
                } else if (v == "RGBx" || v == "RGBA") {
                    o.format = plimo::framecode::PixelFormat::kRGBA;
                } else {
                    return std::nullopt;
                }
            } else if (a == "--frames") {
                o.frames = std::stol(v);
            } else if (a == "--seconds") {
                o.seconds = std::stod(v);
            } else if (a == "--log") {
                o.log = v;
            } else {
                return std::nullopt;
            }
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }
    if (o.width <= 0 || o.height <= 0 || o.width > 16384 || o.height > 16384) return std::nullopt;
    if ((o.frames && *o.frames <= 0) || (o.seconds && *o.seconds <= 0)) return std::nullopt;
    return o;
}

uint64_t now_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

// Fills the buffer from standard input; false at the end of the input (or an error).
bool read_full(std::vector<uint8_t>& buffer) {
    size_t have = 0;
    while (have < buffer.size()) {
        const ssize_t n = ::read(0, buffer.data() + have, buffer.size() - have);
        if (n == 0) return false;
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        have += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const auto parsed = parse(argc, argv);
    if (!parsed) {
        std::cerr << kUsage;
        return 2;
    }
    const Options& o = *parsed;
    // Ending early closes the pipe, which ends the writing program too.
    std::signal(SIGPIPE, SIG_DFL);
    std::ofstream log;
    if (o.log) {
        log.open(*o.log);
        if (!log) {
            log_error("plimo-frame-reader: cannot write ", *o.log);
            return 2;
        }
        log << "receive_ns,presentation_ns,frame_number,send_ns,width,height,crc32\n";
    }
    const int stride = o.width * 4;
    std::vector<uint8_t> picture(static_cast<size_t>(stride) * static_cast<size_t>(o.height));
    std::vector<camera_client::FrameRecord> records;
    std::optional<uint64_t> first_ns;
    while (read_full(picture)) {
        camera_client::FrameRecord r;
        r.receive_ns = now_ns();
        if (!first_ns) first_ns = r.receive_ns;
        if (const auto reading =
                plimo::framecode::decode(picture.data(), o.width, o.height, stride, o.format)) {
            r.frame_number = reading->stamp.frame_number;
            r.send_ns = reading->stamp.send_time_ns;
        }
        uint32_t crc = 0;
        if (o.crc)
            crc = static_cast<uint32_t>(
                crc32(crc32(0L, Z_NULL, 0), picture.data(), static_cast<uInt>(picture.size())));
        records.push_back(r);
        if (log.is_open()) {
            log << r.receive_ns << ",," << (r.frame_number ? std::to_string(*r.frame_number) : "")
                << ',' << (r.send_ns ? std::to_string(*r.send_ns) : "") << ',' << o.width << ','
                << o.height << ',' << crc << '\n'
                << std::flush;  // readable while this still runs
        }
        if (o.frames && static_cast<long>(records.size()) >= *o.frames) break;
        if (o.seconds && r.receive_ns - *first_ns >= static_cast<uint64_t>(*o.seconds * 1e9)) break;
    }
    log.flush();
    std::cout << camera_client::format_summary(camera_client::summarize(records)) << std::endl;
    return records.empty() ? 1 : 0;
}
