/*
 * Places a picture of 4-byte pixels in a target of fixed size. When the sizes agree, fitPicture()
 * copies row by row. Otherwise it takes the rectangle to fill from fitRect() and the source
 * position of its columns and rows from samplePositions(), then blends four neighbouring source
 * pixels into each target pixel. The position tables are built before the pixel loops, so no
 * division is left inside them. Nothing is kept between calls.
 */
#include "PipeWirePicture.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace plimo_camera_service {

FitRect fitRect(int src_width, int src_height, int dst_width, int dst_height) {
    if (src_width <= 0 || src_height <= 0 || dst_width <= 0 || dst_height <= 0) return {};
    FitRect r;
    // Compare src_w/src_h with dst_w/dst_h without rounding: the wider side decides.
    if (static_cast<int64_t>(src_width) * dst_height >=
        static_cast<int64_t>(dst_width) * src_height) {
        // 1920x800 into 1280x720: 1382400 >= 1024000, so the width is 1280, the height 800 * 1280
        // / 1920 = 533 and y becomes 93.
        r.width = dst_width;
        r.height = static_cast<int>(static_cast<int64_t>(src_height) * dst_width / src_width);
    } else {
        // 640x480 into 1280x720: the height is 720, the width 640 * 720 / 480 = 960 and x becomes
        // 160.
        r.height = dst_height;
        r.width = static_cast<int>(static_cast<int64_t>(src_width) * dst_height / src_height);
    }
    // A very flat or narrow picture can round down to 0, as 10000x1 into 100x100 does; it still
    // gets one row or column.
    r.width = std::max(1, r.width);
    r.height = std::max(1, r.height);
    r.x = (dst_width - r.width) / 2;
    r.y = (dst_height - r.height) / 2;
    return r;
}

namespace {

void copyRow(const uint8_t* src, uint8_t* dst, int width, bool swap) {
    if (!swap) {
        std::memcpy(dst, src, static_cast<size_t>(width) * 4);
        return;
    }
    for (int x = 0; x < width; ++x) {
        dst[4 * x + 0] = src[4 * x + 2];
        dst[4 * x + 1] = src[4 * x + 1];
        dst[4 * x + 2] = src[4 * x + 0];
        dst[4 * x + 3] = src[4 * x + 3];
    }
}

void fillBlack(uint8_t* row, int from, int to) {
    for (int x = from; x < to; ++x) {
        row[4 * x + 0] = 0;
        row[4 * x + 1] = 0;
        row[4 * x + 2] = 0;
        row[4 * x + 3] = 255;
    }
}

// Source coordinate of each target column or row in 16.16 fixed point, sampling pixel centres,
// clamped so that the right or lower neighbour always exists.
std::vector<uint32_t> samplePositions(int src_size, int dst_size) {
    std::vector<uint32_t> pos(static_cast<size_t>(dst_size));
    const int64_t max = static_cast<int64_t>(src_size - 1) << 16;
    for (int i = 0; i < dst_size; ++i) {
        // Shrinking 4 to 2 gives positions 0.5 and 2.5. Enlarging 2 to 4 starts at -0.25, clamped
        // to 0, and ends at 1.25, clamped to 1. The 64-bit product keeps the shift from
        // overflowing an int.
        int64_t p =
            ((2 * static_cast<int64_t>(i) + 1) * src_size << 16) / (2 * dst_size) - (1 << 15);
        pos[static_cast<size_t>(i)] = static_cast<uint32_t>(std::clamp<int64_t>(p, 0, max));
    }
    return pos;
}

}  // namespace

bool fitPicture(const PictureView& src, const PictureTarget& dst) {
    if (!src.pixels || !dst.pixels || src.width <= 0 || src.height <= 0 || dst.width <= 0 ||
        dst.height <= 0)
        return false;
    const bool swap = src.order != dst.order;
    if (src.width == dst.width && src.height == dst.height) {
        for (int y = 0; y < dst.height; ++y)
            copyRow(src.pixels + static_cast<size_t>(y) * src.stride,
                    dst.pixels + static_cast<size_t>(y) * dst.stride, dst.width, swap);
        return true;
    }
    const FitRect r = fitRect(src.width, src.height, dst.width, dst.height);
    const auto xs = samplePositions(src.width, r.width);
    const auto ys = samplePositions(src.height, r.height);
    const int c0 = swap ? 2 : 0;  // target channel 0 comes from source channel c0
    for (int y = 0; y < dst.height; ++y) {
        uint8_t* row = dst.pixels + static_cast<size_t>(y) * dst.stride;
        if (y < r.y || y >= r.y + r.height) {
            fillBlack(row, 0, dst.width);
            continue;
        }
        fillBlack(row, 0, r.x);
        fillBlack(row, r.x + r.width, dst.width);
        const uint32_t sy = ys[static_cast<size_t>(y - r.y)];
        const int y0 = static_cast<int>(sy >> 16);
        // On the last source row there is no row below, so the row is blended with itself.
        const int y1 = std::min(y0 + 1, src.height - 1);
        // The top 8 bits of the fraction serve as a weight from 0 to 255 out of 256.
        const uint32_t fy = (sy >> 8) & 0xff;
        const uint8_t* top = src.pixels + static_cast<size_t>(y0) * src.stride;
        const uint8_t* bottom = src.pixels + static_cast<size_t>(y1) * src.stride;
        uint8_t* out = row + static_cast<size_t>(r.x) * 4;
        for (int x = 0; x < r.width; ++x) {
            const uint32_t sx = xs[static_cast<size_t>(x)];
            const int x0 = static_cast<int>(sx >> 16);
            const int x1 = std::min(x0 + 1, src.width - 1);
            const uint32_t fx = (sx >> 8) & 0xff;
            for (int c = 0; c < 4; ++c) {
                // With a swap, target channels 0 and 2 read source channels 2 and 0; channels 1
                // and 3 keep their place.
                const int sc = (c == 0) ? c0 : (c == 2) ? 2 - c0 : c;
                const uint32_t a = top[4 * x0 + sc], b = top[4 * x1 + sc];
                const uint32_t d = bottom[4 * x0 + sc], e = bottom[4 * x1 + sc];
                // The two blends scale a value by 256 * 256. The largest sum is 255 * 65536 +
                // 32768, which fits 32 bits and shifts back to 255; the added half rounds to
                // nearest.
                const uint32_t upper = a * (256 - fx) + b * fx;
                const uint32_t lower = d * (256 - fx) + e * fx;
                out[4 * x + c] =
                    static_cast<uint8_t>((upper * (256 - fy) + lower * fy + (1u << 15)) >> 16);
            }
        }
    }
    return true;
}

}  // namespace plimo_camera_service
