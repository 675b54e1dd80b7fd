// Frame code: a frame number and a send time drawn into a picture as a grid of large black and
// white cells, readable back from the decoded pixels after lossy encoding and after the picture
// has been turned by a multiple of 90 degrees. A red corner square marks the upright top left.
#pragma once

#include <cstdint>
#include <optional>

namespace plimo::framecode {

enum class PixelFormat {
    kGray8,    // one 8-bit luma plane
    kYUV420P,  // 8-bit planar Y, U, V with 2x2 subsampled chroma (BT.601, limited range)
    kBGRA,     // 32 bits per pixel, bytes B, G, R, A in memory
    kRGBA,     // 32 bits per pixel, bytes R, G, B, A in memory
};

struct Stamp {
    std::uint32_t frame_number = 0;
    std::uint64_t send_time_ns = 0;  // host time (CLOCK_MONOTONIC) in nanoseconds
    bool operator==(const Stamp&) const = default;
};

// A picture to draw into. planes[1] and planes[2] are used only by kYUV420P.
struct Picture {
    PixelFormat format = PixelFormat::kYUV420P;
    int width = 0;
    int height = 0;
    std::uint8_t* planes[3] = {nullptr, nullptr, nullptr};
    int strides[3] = {0, 0, 0};
};

struct Reading {
    Stamp stamp;
    // Clockwise degrees (0, 90, 180 or 270) by which the picture as given is turned from the
    // upright picture the code was drawn into: turning it back by 360 - rotation makes it upright.
    int rotation = 0;
};

// The smallest width and height a picture needs for the code to fit.
constexpr int kMinimumSide = 96;

// Draws the code of `stamp` into the middle of the picture. False (nothing drawn) when the
// picture is smaller than kMinimumSide on a side or the format lacks its planes.
bool draw_code(const Picture& picture, const Stamp& stamp);

// Draws the orientation mark, a red square in the top left corner.
bool draw_orientation_mark(const Picture& picture);

// Both of the above.
bool encode(const Picture& picture, const Stamp& stamp);

// Reads the code back from pixels in any of the four orientations. For kYUV420P, `pixels` and
// `stride` are those of the Y plane. Nothing when no orientation yields a valid code.
std::optional<Reading> decode(const std::uint8_t* pixels, int width, int height, int stride,
                              PixelFormat format);

}  // namespace plimo::framecode
