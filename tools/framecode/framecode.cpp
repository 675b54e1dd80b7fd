/*
 * Draws a stamp as a centred grid of black and white cells and reads it back by sampling. Drawing
 * turns the stamp into bits and fills one square per bit. Reading tries four rotations, averages
 * the luma around each expected cell centre, thresholds the levels and accepts the first rotation
 * whose sync bits and checksum hold. Both directions compute cell size and grid origin with the
 * same formulas, so a change to one side must be made on the other.
 */
#include "framecode/framecode.h"

#include <algorithm>
#include <array>

namespace plimo::framecode {
namespace {

// The grid: 16 columns by 8 rows of cells, row by row, most significant bit first:
// 16 sync bits, the 32-bit frame number, the 64-bit send time, a CRC-16 of the 12 data bytes.
constexpr int kColumns = 16;
constexpr int kRows = 8;
constexpr int kBits = kColumns * kRows;
constexpr std::uint16_t kSync = 0xE4B1;  // no rotation of the grid reproduces it

using Bits = std::array<bool, kBits>;

// The shorter side decides, so a turned picture gives the same size and decode() can compute it
// before knowing the rotation. At 640x480 a cell is 480 / 24 = 20 pixels and the grid 320x160; at
// 96x96 the cell is 4 and the grid 64x32.
int cell_size(int width, int height) {
    return std::max(4, std::min(width, height) / 24);
}

bool fits(int width, int height) {
    return width >= kMinimumSide && height >= kMinimumSide;
}

std::uint16_t crc16(const std::uint8_t* data, int size) {
    std::uint16_t crc = 0xFFFF;  // CRC-16/CCITT-FALSE
    for (int i = 0; i < size; ++i) {
        crc ^= static_cast<std::uint16_t>(data[i] << 8);
        for (int b = 0; b < 8; ++b) {
            crc = (crc & 0x8000) ? static_cast<std::uint16_t>((crc << 1) ^ 0x1021)
                                 : static_cast<std::uint16_t>(crc << 1);
        }
    }
    return crc;
}

// Shifts rather than a memory copy fix the order as big-endian, so writer and reader checksum the
// same bytes on any host.
std::array<std::uint8_t, 12> data_bytes(const Stamp& stamp) {
    std::array<std::uint8_t, 12> bytes{};
    for (int i = 0; i < 4; ++i)
        bytes[i] = static_cast<std::uint8_t>(stamp.frame_number >> (24 - 8 * i));
    for (int i = 0; i < 8; ++i)
        bytes[4 + i] = static_cast<std::uint8_t>(stamp.send_time_ns >> (56 - 8 * i));
    return bytes;
}

Bits to_bits(const Stamp& stamp) {
    Bits bits{};
    // Bit i of a field is bit count - 1 - i of its value; get() in from_bits() undoes this by
    // shifting left.
    auto put = [&bits](int at, std::uint64_t value, int count) {
        for (int i = 0; i < count; ++i) bits[at + i] = (value >> (count - 1 - i)) & 1;
    };
    auto bytes = data_bytes(stamp);
    put(0, kSync, 16);
    put(16, stamp.frame_number, 32);
    put(48, stamp.send_time_ns, 64);
    put(112, crc16(bytes.data(), 12), 16);
    return bits;
}

std::optional<Stamp> from_bits(const Bits& bits) {
    auto get = [&bits](int at, int count) {
        std::uint64_t value = 0;
        for (int i = 0; i < count; ++i) value = (value << 1) | (bits[at + i] ? 1 : 0);
        return value;
    };
    if (get(0, 16) != kSync) return std::nullopt;
    Stamp stamp;
    stamp.frame_number = static_cast<std::uint32_t>(get(16, 32));
    stamp.send_time_ns = get(48, 64);
    // The checksum is recomputed from the decoded fields, so a single misread cell drops the
    // reading instead of returning a wrong number.
    auto bytes = data_bytes(stamp);
    if (get(112, 16) != crc16(bytes.data(), 12)) return std::nullopt;
    return stamp;
}

bool has_planes(const Picture& p) {
    if (!p.planes[0] || p.strides[0] <= 0) return false;
    if (p.format == PixelFormat::kYUV420P) {
        return p.planes[1] && p.planes[2] && p.strides[1] > 0 && p.strides[2] > 0;
    }
    return true;
}

struct Colour {
    std::uint8_t r, g, b;
};

// BT.601 limited range, as x264 and swscale assume by default.
void to_yuv(Colour c, std::uint8_t& y, std::uint8_t& u, std::uint8_t& v) {
    // Fixed point with 8 fractional bits; the 128 inside rounds. White gives 16 + (56228 >> 8) =
    // 235 and black 16, both with neutral chroma of 128.
    y = static_cast<std::uint8_t>(16 + ((66 * c.r + 129 * c.g + 25 * c.b + 128) >> 8));
    u = static_cast<std::uint8_t>(128 + ((-38 * c.r - 74 * c.g + 112 * c.b + 128) >> 8));
    v = static_cast<std::uint8_t>(128 + ((112 * c.r - 94 * c.g - 18 * c.b + 128) >> 8));
}

// Fills the rectangle [x0, x1) x [y0, y1), clipped to the picture.
void fill(const Picture& p, int x0, int y0, int x1, int y1, Colour c) {
    x0 = std::max(x0, 0);
    y0 = std::max(y0, 0);
    x1 = std::min(x1, p.width);
    y1 = std::min(y1, p.height);
    if (x0 >= x1 || y0 >= y1) return;
    switch (p.format) {
        case PixelFormat::kGray8:
        case PixelFormat::kYUV420P: {
            std::uint8_t y, u, v;
            to_yuv(c, y, u, v);
            for (int row = y0; row < y1; ++row) {
                std::fill_n(p.planes[0] + static_cast<std::ptrdiff_t>(row) * p.strides[0] + x0,
                            x1 - x0, y);
            }
            if (p.format == PixelFormat::kGray8) break;
            // Chroma samples whose 2x2 block overlaps the rectangle.
            for (int row = y0 / 2; row < (y1 + 1) / 2; ++row) {
                // Starts round down and ends round up: luma columns 3 to 5 (x0 = 3, x1 = 6) fill
                // chroma columns 1 and 2.
                std::fill_n(p.planes[1] + static_cast<std::ptrdiff_t>(row) * p.strides[1] + x0 / 2,
                            (x1 + 1) / 2 - x0 / 2, u);
                std::fill_n(p.planes[2] + static_cast<std::ptrdiff_t>(row) * p.strides[2] + x0 / 2,
                            (x1 + 1) / 2 - x0 / 2, v);
            }
            break;
        }
        case PixelFormat::kBGRA:
        case PixelFormat::kRGBA: {
            bool bgra = p.format == PixelFormat::kBGRA;
            std::uint8_t px[4] = {bgra ? c.b : c.r, c.g, bgra ? c.r : c.b, 255};
            for (int row = y0; row < y1; ++row) {
                std::uint8_t* out =
                    p.planes[0] + static_cast<std::ptrdiff_t>(row) * p.strides[0] + 4 * x0;
                for (int x = x0; x < x1; ++x, out += 4) std::copy_n(px, 4, out);
            }
            break;
        }
    }
}

// The weights sum to 256, so white stays 255 after the shift. Gray and planar pictures give their
// luma byte unchanged, whatever its range.
int luma(const std::uint8_t* px, PixelFormat format) {
    switch (format) {
        case PixelFormat::kBGRA:
            return (29 * px[0] + 150 * px[1] + 77 * px[2]) >> 8;
        case PixelFormat::kRGBA:
            return (77 * px[0] + 150 * px[1] + 29 * px[2]) >> 8;
        default:
            return px[0];
    }
}

}  // namespace

bool draw_code(const Picture& picture, const Stamp& stamp) {
    if (!fits(picture.width, picture.height) || !has_planes(picture)) return false;
    const int c = cell_size(picture.width, picture.height);
    const int x0 = (picture.width - kColumns * c) / 2;
    const int y0 = (picture.height - kRows * c) / 2;
    const Bits bits = to_bits(stamp);
    for (int i = 0; i < kBits; ++i) {
        int col = i % kColumns, row = i / kColumns;
        Colour colour = bits[i] ? Colour{255, 255, 255} : Colour{0, 0, 0};
        fill(picture, x0 + col * c, y0 + row * c, x0 + (col + 1) * c, y0 + (row + 1) * c, colour);
    }
    return true;
}

bool draw_orientation_mark(const Picture& picture) {
    if (!fits(picture.width, picture.height) || !has_planes(picture)) return false;
    const int c = cell_size(picture.width, picture.height);
    // The square ends at most 3.5 cells from the edges. Each side holds at least 24 cells, so the
    // 16-cell-wide grid starts at least 4 cells in and the two never overlap.
    fill(picture, c / 2, c / 2, c / 2 + 3 * c, c / 2 + 3 * c, Colour{230, 20, 20});
    return true;
}

bool encode(const Picture& picture, const Stamp& stamp) {
    return draw_code(picture, stamp) && draw_orientation_mark(picture);
}

std::optional<Reading> decode(const std::uint8_t* pixels, int width, int height, int stride,
                              PixelFormat format) {
    const int bytes_per_pixel =
        (format == PixelFormat::kBGRA || format == PixelFormat::kRGBA) ? 4 : 1;
    if (!pixels || !fits(width, height) || stride < width * bytes_per_pixel) return std::nullopt;
    const int c = cell_size(width, height);
    // Only the middle of a cell is averaged, away from edges that lossy coding blurs: a 20-pixel
    // cell gives half = 5, a window of 10x10 pixels.
    const int half = std::max(1, c / 4);

    for (int rotation : {0, 90, 180, 270}) {
        // Size of the upright picture, and where its grid lay in it.
        const bool turned = rotation == 90 || rotation == 270;
        const int uw = turned ? height : width;
        const int uh = turned ? width : height;
        // The division is done in integers, as in draw_code(), so an odd remainder rounds the same
        // way before the conversion to double.
        const double gx = (uw - kColumns * c) / 2;
        const double gy = (uh - kRows * c) / 2;

        std::array<int, kBits> level{};
        for (int i = 0; i < kBits; ++i) {
            double ux = gx + (i % kColumns + 0.5) * c, uy = gy + (i / kColumns + 0.5) * c;
            double x = ux, y = uy;  // the cell's centre in the picture as given
            // Maps upright coordinates to the given picture. For a 640x480 picture turned by 90,
            // the upright one is 480x640 and its first cell is centred at (90, 250); that lands at
            // x = 640 - 250 = 390, y = 90.
            switch (rotation) {
                case 90:
                    x = uh - uy;
                    y = ux;
                    break;
                case 180:
                    x = uw - ux;
                    y = uh - uy;
                    break;
                case 270:
                    x = uy;
                    y = uw - ux;
                    break;
            }
            int cx = static_cast<int>(x), cy = static_cast<int>(y);
            long sum = 0, count = 0;
            for (int py = std::max(0, cy - half); py < std::min(height, cy + half); ++py) {
                const std::uint8_t* row = pixels + static_cast<std::ptrdiff_t>(py) * stride;
                for (int px = std::max(0, cx - half); px < std::min(width, cx + half); ++px) {
                    sum += luma(row + px * bytes_per_pixel, format);
                    ++count;
                }
            }
            level[i] = count ? static_cast<int>(sum / count) : 0;
        }
        auto [lo, hi] = std::minmax_element(level.begin(), level.end());
        if (*hi - *lo < 64) continue;  // no contrast: no code here
        // The midpoint follows the picture's own range: levels of 16 and 235 give 125, and a level
        // equal to the threshold reads as black.
        const int threshold = (*hi + *lo) / 2;
        Bits bits{};
        for (int i = 0; i < kBits; ++i) bits[i] = level[i] > threshold;
        // Contrast alone does not prove the rotation: at 180 degrees nearly the same spots are
        // sampled in reverse order, and the sync bits and CRC tell them apart.
        if (auto stamp = from_bits(bits)) return Reading{*stamp, rotation};
    }
    return std::nullopt;
}

}  // namespace plimo::framecode
