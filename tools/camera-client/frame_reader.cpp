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
    "  --format F         BGRx (also BGRA, the default), RGBx (also RGBA), I420, NV12 or YUY2\n"
    "  --frames N         stop after N pictures\n"
    "  --seconds T        stop T seconds after the first picture\n"
    "  --log PATH         write one CSV line per picture (receipt, -, code, size, CRC-32)\n"
    "  --no-crc           skip the checksums (saves time on large pictures)\n";

// How the pictures are laid out: 32-bit pixels, or YUV with tightly packed planes (the frame code
// is read from the luma).
enum class Layout { kPacked32, kPlanar420, kYUY2 };

struct Options {
    int width = 0;
    int height = 0;
    plimo::framecode::PixelFormat format = plimo::framecode::PixelFormat::kBGRA;
    Layout layout = Layout::kPacked32;
    camera_client::Measuring measuring;
};

std::optional<Options> parse(int argc, char** argv) {
    Options o;
    const bool read = camera_client::parse_command_line(
        argc, argv, {}, o.measuring, [&](const std::string& flag, const std::string& value) {
            if (flag == "--width") {
                o.width = std::stoi(value);
            } else if (flag == "--height") {
                o.height = std::stoi(value);
            } else if (flag == "--format" && (value == "BGRx" || value == "BGRA")) {
                o.format = plimo::framecode::PixelFormat::kBGRA;
            } else if (flag == "--format" && (value == "RGBx" || value == "RGBA")) {
                o.format = plimo::framecode::PixelFormat::kRGBA;
            } else if (flag == "--format" && (value == "I420" || value == "NV12")) {
                o.format = plimo::framecode::PixelFormat::kGray8;
                o.layout = Layout::kPlanar420;
            } else if (flag == "--format" && value == "YUY2") {
                o.format = plimo::framecode::PixelFormat::kGray8;
                o.layout = Layout::kYUY2;
            } else {
                return false;
            }
            return true;
        });
    if (!read || o.width <= 0 || o.height <= 0 || o.width > 16384 || o.height > 16384)
        return std::nullopt;
    return o;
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
    if (o.measuring.log) {
        log.open(*o.measuring.log);
        if (!log) {
            log_error("plimo-frame-reader: cannot write ", *o.measuring.log);
            return 2;
        }
        log << camera_client::kLogHeader;
    }
    const size_t w = static_cast<size_t>(o.width), h = static_cast<size_t>(o.height);
    const size_t cw = (w + 1) / 2, ch = (h + 1) / 2;
    int stride = o.width * 4;
    size_t size = w * 4 * h;
    if (o.layout == Layout::kPlanar420) {
        stride = o.width;
        size = w * h + 2 * cw * ch;
    } else if (o.layout == Layout::kYUY2) {
        stride = o.width;  // of the luma taken out below
        size = 4 * cw * h;
    }
    std::vector<uint8_t> picture(size);
    std::vector<uint8_t> luma(o.layout == Layout::kYUY2 ? w * h : 0);
    std::vector<camera_client::FrameRecord> records;
    std::optional<uint64_t> first_ns;
    while (read_full(picture)) {
        camera_client::FrameRecord r;
        r.receive_ns = camera_client::now_ns();
        if (!first_ns) first_ns = r.receive_ns;
        if (o.layout == Layout::kYUY2) {
            for (size_t y = 0; y < h; ++y)
                for (size_t x = 0; x < w; ++x) luma[y * w + x] = picture[y * 4 * cw + 2 * x];
        }
        const uint8_t* code_pixels = o.layout == Layout::kYUY2 ? luma.data() : picture.data();
        if (const auto reading =
                plimo::framecode::decode(code_pixels, o.width, o.height, stride, o.format)) {
            r.frame_number = reading->stamp.frame_number;
            r.send_ns = reading->stamp.send_time_ns;
        }
        uint32_t crc = 0;
        if (o.measuring.crc)
            crc = static_cast<uint32_t>(
                crc32(crc32(0L, Z_NULL, 0), picture.data(), static_cast<uInt>(picture.size())));
        records.push_back(r);
        if (log.is_open()) {
            log << r.receive_ns << ",," << (r.frame_number ? std::to_string(*r.frame_number) : "")
                << ',' << (r.send_ns ? std::to_string(*r.send_ns) : "") << ',' << o.width << ','
                << o.height << ',' << crc << '\n'
                << std::flush;  // readable while this still runs
        }
        if (o.measuring.frames && static_cast<long>(records.size()) >= *o.measuring.frames) break;
        if (o.measuring.seconds &&
            r.receive_ns - *first_ns >= static_cast<uint64_t>(*o.measuring.seconds * 1e9))
            break;
    }
    log.flush();
    std::cout << camera_client::format_summary(camera_client::summarize(records)) << std::endl;
    return records.empty() ? 1 : 0;
}
