// Test streams for the decoder: encoded at test time, cut into units behind 4-byte start codes,
// and decoded by the ffmpeg program into BGRA pictures for comparison.
#pragma once

#include <sys/wait.h>
#include <spawn.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "phonepeer/annexb.h"
#include "phonepeer/encoder.h"

extern char** environ;

namespace zelk_test {

namespace pp = plimo::phonepeer;

struct Stream {
    pp::EncoderSettings settings;
    std::vector<pp::Bytes> units;  // each with its 4-byte start code
    // The index of the unit that completes each picture (its last slice).
    std::vector<std::size_t> picture_ends;
};

inline Stream make_stream(const pp::EncoderSettings& settings, int count,
                          pp::Bytes* annexb = nullptr) {
    Stream s;
    s.settings = settings;
    pp::Bytes bytes = pp::encode_test_stream(settings, count);
    auto units = pp::split_units(bytes);
    for (std::size_t i = 0; i < units.size(); ++i) {
        pp::Bytes unit{0, 0, 0, 1};
        unit.insert(unit.end(), units[i].begin(), units[i].end());
        s.units.push_back(std::move(unit));
        int type = pp::unit_type(units[i]);
        bool vcl = type == pp::kSlice || type == pp::kIdr;
        bool next_continues = i + 1 < units.size() &&
                              (pp::unit_type(units[i + 1]) == pp::kSlice ||
                               pp::unit_type(units[i + 1]) == pp::kIdr) &&
                              !pp::starts_picture(units[i + 1]);
        if (vcl && !next_continues) s.picture_ends.push_back(i);
    }
    if (annexb) *annexb = std::move(bytes);
    return s;
}

// The ffmpeg program's decoding of the stream, converted to BGRA: one tightly packed picture
// (width x 4 bytes per row) each.
inline std::vector<pp::Bytes> ffmpeg_bgra(const pp::Bytes& annexb, int width, int height) {
    auto dir = std::filesystem::temp_directory_path();
    std::string tag =
        std::to_string(getpid()) + "-" + std::to_string(reinterpret_cast<std::uintptr_t>(&annexb));
    auto in = dir / ("zelk-ref-" + tag + ".h264");
    auto out = dir / ("zelk-ref-" + tag + ".bgra");
    std::ofstream(in, std::ios::binary)
        .write(reinterpret_cast<const char*>(annexb.data()),
               static_cast<std::streamsize>(annexb.size()));
    std::vector<std::string> args = {"ffmpeg",   "-nostdin", "-loglevel", "error",     "-y",
                                     "-f",       "h264",     "-i",        in.string(), "-f",
                                     "rawvideo", "-pix_fmt", "bgra",      out.string()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid;
    if (posix_spawnp(&pid, "ffmpeg", nullptr, nullptr, argv.data(), environ) != 0) {
        throw std::runtime_error("cannot run ffmpeg");
    }
    int status = 0;
    waitpid(pid, &status, 0);
    std::ifstream file(out, std::ios::binary);
    pp::Bytes all((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::filesystem::remove(in);
    std::filesystem::remove(out);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("ffmpeg failed");
    const std::size_t size = static_cast<std::size_t>(width) * height * 4;
    std::vector<pp::Bytes> pictures;
    for (std::size_t at = 0; at + size <= all.size(); at += size) {
        pictures.emplace_back(all.begin() + static_cast<std::ptrdiff_t>(at),
                              all.begin() + static_cast<std::ptrdiff_t>(at + size));
    }
    return pictures;
}

// PSNR of the colour channels of a BGRA picture (rows `stride` bytes apart) against a packed
// reference; infinity when identical.
inline double psnr(const std::uint8_t* pixels, std::size_t stride, const pp::Bytes& reference,
                   int width, int height) {
    double squared = 0;
    for (int y = 0; y < height; ++y) {
        const std::uint8_t* a = pixels + stride * static_cast<std::size_t>(y);
        const std::uint8_t* b = reference.data() + static_cast<std::size_t>(y) * width * 4;
        for (int x = 0; x < width * 4; ++x) {
            if (x % 4 == 3) continue;
            double d = double(a[x]) - double(b[x]);
            squared += d * d;
        }
    }
    if (squared == 0) return INFINITY;
    double mse = squared / (3.0 * width * height);
    return 10 * std::log10(255.0 * 255.0 / mse);
}

}  // namespace zelk_test
