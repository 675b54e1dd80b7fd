#include "CIPixels.h"

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace ci_pixels {
namespace {

// A quarter turn reads the source down its columns. Working in square tiles keeps the tile's
// source lines and destination lines in cache while both are walked, so each cache line is
// fetched once instead of once per pixel row.
constexpr size_t kTile = 32;

template <typename Element>
void copy_strided(const uint8_t* src, uint8_t* dst, size_t dst_stride, ptrdiff_t step_x,
                  ptrdiff_t step_y, size_t width, size_t height) {
    for (size_t ty = 0; ty < height; ty += kTile) {
        size_t th = std::min(kTile, height - ty);
        for (size_t tx = 0; tx < width; tx += kTile) {
            size_t tw = std::min(kTile, width - tx);
            const uint8_t* row_src =
                src + static_cast<ptrdiff_t>(ty) * step_y + static_cast<ptrdiff_t>(tx) * step_x;
            uint8_t* row_dst = dst + ty * dst_stride + tx * sizeof(Element);
            for (size_t y = 0; y < th; ++y) {
                const uint8_t* s = row_src;
                auto* d = reinterpret_cast<Element*>(row_dst);
                for (size_t x = 0; x < tw; ++x) {
                    std::memcpy(&d[x], s, sizeof(Element));
                    s += step_x;
                }
                row_src += step_y;
                row_dst += dst_stride;
            }
        }
    }
}

#if defined(__SSE2__)
// Quarter turns of 32-bit pixels: each output column is a source row (step_x is a whole source
// row), each output row runs along the source rows. The output is made in strips 16 columns wide:
// 16 source rows are walked from end to end together (streams the prefetchers follow), and every
// step turns a 4 x 16 block in registers and writes 4 whole 64-byte lines of output, so no
// destination line is fetched and written back in pieces.
constexpr size_t kStrip = 16;

inline void store_line(uint8_t* at, __m128i value, bool stream) {
    if (stream) {
        _mm_stream_si128(reinterpret_cast<__m128i*>(at), value);
    } else {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(at), value);
    }
}

// Reversed: the output row runs backwards along the source rows. Then a block is loaded from 3
// pixels back, which reads it in reverse, and its turned rows are stored bottom-up instead of
// being shuffled back. Stream: whole lines are written at once, so they can bypass the cache.
template <bool Reversed, bool Stream>
void quarter_turn_strips(const uint8_t* first, ptrdiff_t step_x, ptrdiff_t step_y, uint8_t* dst,
                         size_t dst_stride, size_t width, size_t height) {
    const size_t y_blocks = height / 4 * 4;
    for (size_t tx = 0; tx + kStrip <= width; tx += kStrip) {
        // Source rows of output columns tx..tx+15, at output row 0.
        const uint8_t* rows[kStrip];
        for (size_t k = 0; k < kStrip; ++k) {
            rows[k] = first + static_cast<ptrdiff_t>(tx + k) * step_x - (Reversed ? 12 : 0);
        }
        for (size_t y = 0; y < y_blocks; y += 4) {
            const ptrdiff_t offset = static_cast<ptrdiff_t>(y) * step_y;
            uint8_t* out = dst + y * dst_stride + tx * 4;
            for (size_t q = 0; q < kStrip / 4; ++q) {
                __m128i r[4];
                for (size_t k = 0; k < 4; ++k) {
                    r[k] =
                        _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[4 * q + k] + offset));
                }
                // r[k][j] is output (tx+4q+k, y+j) (y+3-j if reversed): the row gets r[0..3][j].
                __m128i t0 = _mm_unpacklo_epi32(r[0], r[1]), t1 = _mm_unpacklo_epi32(r[2], r[3]);
                __m128i t2 = _mm_unpackhi_epi32(r[0], r[1]), t3 = _mm_unpackhi_epi32(r[2], r[3]);
                uint8_t* o = out + q * 16;
                const size_t first_row = Reversed ? 3 : 0;
                const ptrdiff_t next_row = Reversed ? -static_cast<ptrdiff_t>(dst_stride)
                                                    : static_cast<ptrdiff_t>(dst_stride);
                uint8_t* line = o + first_row * dst_stride;
                store_line(line, _mm_unpacklo_epi64(t0, t1), Stream);
                store_line(line + next_row, _mm_unpackhi_epi64(t0, t1), Stream);
                store_line(line + 2 * next_row, _mm_unpacklo_epi64(t2, t3), Stream);
                store_line(line + 3 * next_row, _mm_unpackhi_epi64(t2, t3), Stream);
            }
        }
    }
    if (Stream) _mm_sfence();
}

void quarter_turn_u32(const uint8_t* first, ptrdiff_t step_x, ptrdiff_t step_y, uint8_t* dst,
                      size_t dst_stride, size_t width, size_t height) {
    const bool reversed = step_y < 0;
    const bool stream = reinterpret_cast<uintptr_t>(dst) % 16 == 0 && dst_stride % 16 == 0;
    if (reversed) {
        (stream ? quarter_turn_strips<true, true>
                : quarter_turn_strips<true, false>)(first, step_x, step_y, dst, dst_stride, width,
                                                    height);
    } else {
        (stream ? quarter_turn_strips<false, true>
                : quarter_turn_strips<false, false>)(first, step_x, step_y, dst, dst_stride, width,
                                                     height);
    }
    // What the strips left: the last rows of each strip (fewer than 4) and the last columns
    // (fewer than a strip), pixel by pixel.
    auto pixel = [&](size_t x, size_t y) {
        return first + static_cast<ptrdiff_t>(x) * step_x + static_cast<ptrdiff_t>(y) * step_y;
    };
    const size_t strips_end = width / kStrip * kStrip;
    for (size_t y = 0; y < height; ++y) {
        const size_t x_begin = y < height / 4 * 4 ? strips_end : 0;
        for (size_t x = x_begin; x < width; ++x) {
            std::memcpy(dst + y * dst_stride + x * 4, pixel(x, y), 4);
        }
    }
}
#endif

// Rows that stay rows but run backwards (a half turn, a horizontal mirror).
void reversed_rows(const uint8_t* first, ptrdiff_t step_y, uint8_t* dst, size_t dst_stride,
                   size_t element, size_t width, size_t height) {
    for (size_t y = 0; y < height; ++y) {
        const uint8_t* s = first + static_cast<ptrdiff_t>(y) * step_y;
        uint8_t* d = dst + y * dst_stride;
        size_t x = 0;
#if defined(__SSE2__)
        if (element == 4) {
            for (; x + 4 <= width; x += 4) {
                __m128i v = _mm_loadu_si128(
                    reinterpret_cast<const __m128i*>(s - static_cast<ptrdiff_t>(x + 3) * 4));
                _mm_storeu_si128(reinterpret_cast<__m128i*>(d + x * 4),
                                 _mm_shuffle_epi32(v, _MM_SHUFFLE(0, 1, 2, 3)));
            }
        }
#endif
        for (; x < width; ++x) {
            std::memcpy(d + x * element, s - static_cast<ptrdiff_t>(x * element), element);
        }
    }
}

void copy_strided_any(const uint8_t* src, uint8_t* dst, size_t dst_stride, size_t element,
                      ptrdiff_t step_x, ptrdiff_t step_y, size_t width, size_t height) {
    for (size_t y = 0; y < height; ++y) {
        const uint8_t* s = src + static_cast<ptrdiff_t>(y) * step_y;
        uint8_t* d = dst + y * dst_stride;
        for (size_t x = 0; x < width; ++x, s += step_x, d += element) std::memcpy(d, s, element);
    }
}

}  // namespace

void copy_mapped(const uint8_t* src, size_t src_stride, uint8_t* dst, size_t dst_stride,
                 size_t bytes_per_element, const Map& map, size_t x0, size_t y0, size_t width,
                 size_t height) {
    if (width == 0 || height == 0) return;
    const auto element = static_cast<ptrdiff_t>(bytes_per_element);
    const auto stride = static_cast<ptrdiff_t>(src_stride);
    // Where the output rectangle's first pixel comes from, and how the source pointer moves
    // along an output row and down an output column.
    long sx = map.ax * static_cast<long>(x0) + map.bx * static_cast<long>(y0) + map.cx;
    long sy = map.ay * static_cast<long>(x0) + map.by * static_cast<long>(y0) + map.cy;
    const uint8_t* first = src + sy * stride + sx * element;
    ptrdiff_t step_x = map.ax * element + map.ay * stride;
    ptrdiff_t step_y = map.bx * element + map.by * stride;

    if (step_x == element) {  // rows stay rows: one copy per row
        for (size_t y = 0; y < height; ++y) {
            std::memcpy(dst + y * dst_stride, first + static_cast<ptrdiff_t>(y) * step_y,
                        width * bytes_per_element);
        }
        return;
    }
    if (step_x == -element)
        return reversed_rows(first, step_y, dst, dst_stride, bytes_per_element, width, height);
#if defined(__SSE2__)
    if (bytes_per_element == 4) {
        return quarter_turn_u32(first, step_x, step_y, dst, dst_stride, width, height);
    }
#endif
    switch (bytes_per_element) {
        case 1:
            return copy_strided<uint8_t>(first, dst, dst_stride, step_x, step_y, width, height);
        case 2:
            return copy_strided<uint16_t>(first, dst, dst_stride, step_x, step_y, width, height);
        case 4:
            return copy_strided<uint32_t>(first, dst, dst_stride, step_x, step_y, width, height);
        case 8:
            return copy_strided<uint64_t>(first, dst, dst_stride, step_x, step_y, width, height);
        default:
            return copy_strided_any(first, dst, dst_stride, bytes_per_element, step_x, step_y,
                                    width, height);
    }
}

}  // namespace ci_pixels
