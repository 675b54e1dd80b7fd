#include "CIPixels.h"

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#define CI_PIXELS_SSE2 1
#include <emmintrin.h>
#endif
// AVX2 is compiled in with a target attribute and used only where the processor has it, so the
// build runs on any x86-64.
#if defined(__x86_64__) && defined(__GNUC__)
#define CI_PIXELS_AVX2 1
#include <immintrin.h>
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

// Rows that stay rows but run backwards (a half turn, a horizontal mirror).
template <typename Element>
void reversed_rows(const uint8_t* first, ptrdiff_t step_y, uint8_t* dst, size_t dst_stride,
                   size_t width, size_t height) {
    constexpr auto element = static_cast<ptrdiff_t>(sizeof(Element));
    for (size_t y = 0; y < height; ++y) {
        const uint8_t* s = first + static_cast<ptrdiff_t>(y) * step_y;
        uint8_t* d = dst + y * dst_stride;
        for (size_t x = 0; x < width; ++x, s -= element, d += element) {
            std::memcpy(d, s, sizeof(Element));
        }
    }
}

void reversed_rows_any(const uint8_t* first, ptrdiff_t step_y, uint8_t* dst, size_t dst_stride,
                       size_t element, size_t width, size_t height) {
    for (size_t y = 0; y < height; ++y) {
        const uint8_t* s = first + static_cast<ptrdiff_t>(y) * step_y;
        uint8_t* d = dst + y * dst_stride;
        for (size_t x = 0; x < width; ++x) {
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

// ---- Vector kernels for 32-bit pixels. Each instruction set gives two operations on kLanes
// pixels, and the kernels are written once over them. The operations take and give only
// pointers, never vectors: where the optimiser does not inline them (debug builds), a call between
// code built for different instruction sets passes vectors differently, which would corrupt them.

#if defined(CI_PIXELS_SSE2)
struct Sse2 {
    using Vec = __m128i;
    static constexpr size_t kLanes = 4;

    // The 4 pixels from `from` on, last first, to `to`.
    static void reverse(const uint8_t* from, uint8_t* to) {
        Vec v = _mm_loadu_si128(reinterpret_cast<const Vec*>(from));
        _mm_storeu_si128(reinterpret_cast<Vec*>(to), _mm_shuffle_epi32(v, _MM_SHUFFLE(0, 1, 2, 3)));
    }

    // Reads 4 pixels from each of 4 rows (row, row + row_step, ...) and writes pixel m of every
    // row, in row order, to line + m * line_step.
    template <bool Stream>
    static void turn(const uint8_t* row, ptrdiff_t row_step, uint8_t* line, ptrdiff_t line_step) {
        Vec r[4];
#pragma GCC unroll 4
        for (int k = 0; k < 4; ++k, row += row_step) {
            r[k] = _mm_loadu_si128(reinterpret_cast<const Vec*>(row));
        }
        Vec t0 = _mm_unpacklo_epi32(r[0], r[1]), t1 = _mm_unpacklo_epi32(r[2], r[3]);
        Vec t2 = _mm_unpackhi_epi32(r[0], r[1]), t3 = _mm_unpackhi_epi32(r[2], r[3]);
        const Vec out[4] = {_mm_unpacklo_epi64(t0, t1), _mm_unpackhi_epi64(t0, t1),
                            _mm_unpacklo_epi64(t2, t3), _mm_unpackhi_epi64(t2, t3)};
#pragma GCC unroll 4
        for (int m = 0; m < 4; ++m, line += line_step) {
            if (Stream) {
                _mm_stream_si128(reinterpret_cast<Vec*>(line), out[m]);
            } else {
                _mm_storeu_si128(reinterpret_cast<Vec*>(line), out[m]);
            }
        }
    }

    static void fence() {
        _mm_sfence();
    }
};
#endif

#if defined(CI_PIXELS_AVX2)
#define CI_PIXELS_TARGET_AVX2 __attribute__((target("avx2")))
struct Avx2 {
    using Vec = __m256i;
    static constexpr size_t kLanes = 8;

    CI_PIXELS_TARGET_AVX2 static void reverse(const uint8_t* from, uint8_t* to) {
        Vec v = _mm256_loadu_si256(reinterpret_cast<const Vec*>(from));
        v = _mm256_permutevar8x32_epi32(v, _mm256_setr_epi32(7, 6, 5, 4, 3, 2, 1, 0));
        _mm256_storeu_si256(reinterpret_cast<Vec*>(to), v);
    }

    // As Sse2::turn with 8 x 8: 4 x 4 transposes in both 128-bit halves, then the halves
    // exchanged.
    template <bool Stream>
    CI_PIXELS_TARGET_AVX2 static void turn(const uint8_t* row, ptrdiff_t row_step, uint8_t* line,
                                           ptrdiff_t line_step) {
        Vec r[8], t[8], u[8];
#pragma GCC unroll 8
        for (int k = 0; k < 8; ++k, row += row_step) {
            r[k] = _mm256_loadu_si256(reinterpret_cast<const Vec*>(row));
        }
#pragma GCC unroll 4
        for (int i = 0; i < 4; ++i) {
            t[2 * i] = _mm256_unpacklo_epi32(r[2 * i], r[2 * i + 1]);
            t[2 * i + 1] = _mm256_unpackhi_epi32(r[2 * i], r[2 * i + 1]);
        }
#pragma GCC unroll 2
        for (int i = 0; i < 2; ++i) {
            u[4 * i + 0] = _mm256_unpacklo_epi64(t[4 * i], t[4 * i + 2]);
            u[4 * i + 1] = _mm256_unpackhi_epi64(t[4 * i], t[4 * i + 2]);
            u[4 * i + 2] = _mm256_unpacklo_epi64(t[4 * i + 1], t[4 * i + 3]);
            u[4 * i + 3] = _mm256_unpackhi_epi64(t[4 * i + 1], t[4 * i + 3]);
        }
#pragma GCC unroll 4
        for (int j = 0; j < 4; ++j) {
            r[j] = _mm256_permute2x128_si256(u[j], u[4 + j], 0x20);
            r[4 + j] = _mm256_permute2x128_si256(u[j], u[4 + j], 0x31);
        }
#pragma GCC unroll 8
        for (int m = 0; m < 8; ++m, line += line_step) {
            if (Stream) {
                _mm256_stream_si256(reinterpret_cast<Vec*>(line), r[m]);
            } else {
                _mm256_storeu_si256(reinterpret_cast<Vec*>(line), r[m]);
            }
        }
    }

    static void fence() {
        _mm_sfence();
    }
};
#endif

// Rows that run backwards, kLanes pixels at a time.
template <typename Ops>
void reversed_rows_u32(const uint8_t* first, ptrdiff_t step_y, uint8_t* dst, size_t dst_stride,
                       size_t width, size_t height) {
    constexpr size_t n = Ops::kLanes;
    for (size_t y = 0; y < height; ++y) {
        const uint8_t* s = first + static_cast<ptrdiff_t>(y) * step_y;
        uint8_t* d = dst + y * dst_stride;
        size_t x = 0;
#pragma GCC unroll 4
        for (; x + n <= width; x += n) {
            Ops::reverse(s - static_cast<ptrdiff_t>((x + n - 1) * 4), d + x * 4);
        }
        for (; x < width; ++x) std::memcpy(d + x * 4, s - static_cast<ptrdiff_t>(x * 4), 4);
    }
}

// Quarter turns of 32-bit pixels: output column x is the source row at first + x * step_x, read
// along it with step_y = 4 (or -4: reversed, the output runs backwards along the source rows).
//
// The output is made in bands of 16 rows, left to right, in blocks of 16 x 16 pixels: a block
// reads one 64-byte line from each of 16 source rows and writes one whole 64-byte line to each of
// its 16 output rows, so every line is fetched and written once. Bands rather than columns of
// blocks because the stores are the hard part: walking down the output keeps 16 rows far apart
// in flight and measured 2-3x slower than writing 16 rows front to back. The source lines a
// band needs next lie in 16 different rows, which the hardware prefetcher does not foresee:
// they are asked for two blocks ahead. Stream: whole output lines bypass the cache, which here
// is faster than fetching each destination line before overwriting it.
constexpr size_t kBlock = 16;
constexpr size_t kPrefetchBlocks = 2;

// Hides where a pointer came from. Otherwise GCC derives every source row and output row of a
// block (32 pointers) from the one before across blocks, and the registers they need spill to
// the stack on every access: measured 15-30% slower.
template <typename T>
inline void opaque(T*& pointer) {
#if defined(__GNUC__)
    __asm__("" : "+r"(pointer));
#endif
}

template <typename Ops, bool Reversed, bool Stream>
void quarter_turn_bands(const uint8_t* first, ptrdiff_t step_x, ptrdiff_t step_y, uint8_t* dst,
                        size_t dst_stride, size_t width, size_t height) {
    constexpr size_t n = Ops::kLanes;
    const size_t x_end = width / kBlock * kBlock, y_end = height / kBlock * kBlock;
    const auto row_step = [&](size_t rows) { return static_cast<ptrdiff_t>(rows) * step_x; };
    const ptrdiff_t line_step =
        Reversed ? -static_cast<ptrdiff_t>(dst_stride) : static_cast<ptrdiff_t>(dst_stride);
    for (size_t y = 0; y < y_end; y += kBlock) {
        // The lowest address of the 16 pixels each source row gives the band: output row y's,
        // or row y + 15's when reversed.
        const uint8_t* band =
            first + static_cast<ptrdiff_t>(Reversed ? y + kBlock - 1 : y) * step_y;
        uint8_t* out = dst + y * dst_stride;
        for (size_t x = 0; x < x_end; x += kBlock) {
            const uint8_t* rows = band + row_step(x);
            if (x + kPrefetchBlocks * kBlock < x_end) {
                const uint8_t* ahead = rows + row_step(kPrefetchBlocks * kBlock);
                opaque(ahead);
#pragma GCC unroll 16
                for (size_t k = 0; k < kBlock; ++k, ahead += step_x) __builtin_prefetch(ahead);
            }
            // Transposes of n x n: h picks n output rows (n pixels along the source rows), g picks
            // n output columns (n source rows). The g loop finishes n output lines in turn.
#pragma GCC unroll 4
            for (size_t h = 0; h < kBlock / n; ++h) {
                const uint8_t* row = rows + (Reversed ? kBlock / n - 1 - h : h) * n * 4;
                opaque(row);
#pragma GCC unroll 4
                for (size_t g = 0; g < kBlock / n; ++g, row += row_step(n)) {
                    // Output row h * n + m gets pixel m; reversed, counted from the bottom.
                    uint8_t* line =
                        out + (h * n + (Reversed ? n - 1 : 0)) * dst_stride + (x + g * n) * 4;
                    opaque(line);
                    Ops::template turn<Stream>(row, step_x, line, line_step);
                }
            }
        }
    }
    if (Stream) Ops::fence();
}

template <typename Ops>
void quarter_turn_vectors(const uint8_t* first, ptrdiff_t step_x, ptrdiff_t step_y, uint8_t* dst,
                          size_t dst_stride, size_t width, size_t height) {
    constexpr size_t align = sizeof(typename Ops::Vec);
    const bool stream = reinterpret_cast<uintptr_t>(dst) % align == 0 && dst_stride % align == 0;
    // Direct calls, not a chosen function pointer, so that flatten can inline them.
    const bool reversed = step_y < 0;
    if (reversed && stream) {
        quarter_turn_bands<Ops, true, true>(first, step_x, step_y, dst, dst_stride, width, height);
    } else if (reversed) {
        quarter_turn_bands<Ops, true, false>(first, step_x, step_y, dst, dst_stride, width, height);
    } else if (stream) {
        quarter_turn_bands<Ops, false, true>(first, step_x, step_y, dst, dst_stride, width, height);
    } else {
        quarter_turn_bands<Ops, false, false>(first, step_x, step_y, dst, dst_stride, width,
                                              height);
    }
}

// The AVX2 kernels as whole functions compiled for AVX2: flatten inlines the shared templates and
// the AVX2 operations into them (a plain inline call into code without the target attribute is
// refused), so that nothing of the kernel is a call when optimised.
#if defined(CI_PIXELS_AVX2)
__attribute__((target("avx2"), flatten)) void quarter_turn_avx2(const uint8_t* first,
                                                                ptrdiff_t step_x, ptrdiff_t step_y,
                                                                uint8_t* dst, size_t dst_stride,
                                                                size_t width, size_t height) {
    quarter_turn_vectors<Avx2>(first, step_x, step_y, dst, dst_stride, width, height);
}

__attribute__((target("avx2"), flatten)) void reversed_rows_avx2(const uint8_t* first,
                                                                 ptrdiff_t step_y, uint8_t* dst,
                                                                 size_t dst_stride, size_t width,
                                                                 size_t height) {
    reversed_rows_u32<Avx2>(first, step_y, dst, dst_stride, width, height);
}
#endif

// A quarter turn of 32-bit pixels with the vectors of `isa`; what the 16 x 16 blocks leave (the
// last columns and rows, fewer than 16) goes through the tiles.
void quarter_turn_u32(const uint8_t* first, ptrdiff_t step_x, ptrdiff_t step_y, uint8_t* dst,
                      size_t dst_stride, size_t width, size_t height, Isa isa) {
    switch (isa) {
#if defined(CI_PIXELS_AVX2)
        case Isa::avx2:
            quarter_turn_avx2(first, step_x, step_y, dst, dst_stride, width, height);
            break;
#endif
#if defined(CI_PIXELS_SSE2)
        case Isa::sse2:
            quarter_turn_vectors<Sse2>(first, step_x, step_y, dst, dst_stride, width, height);
            break;
#endif
        default:
            return copy_strided<uint32_t>(first, dst, dst_stride, step_x, step_y, width, height);
    }
    const size_t x_end = width / kBlock * kBlock, y_end = height / kBlock * kBlock;
    const auto at = [&](size_t x, size_t y) {
        return first + static_cast<ptrdiff_t>(x) * step_x + static_cast<ptrdiff_t>(y) * step_y;
    };
    if (x_end < width) {
        copy_strided<uint32_t>(at(x_end, 0), dst + x_end * 4, dst_stride, step_x, step_y,
                               width - x_end, y_end);
    }
    if (y_end < height) {
        copy_strided<uint32_t>(at(0, y_end), dst + y_end * dst_stride, dst_stride, step_x, step_y,
                               width, height - y_end);
    }
}

void reversed_rows_of(const uint8_t* first, ptrdiff_t step_y, uint8_t* dst, size_t dst_stride,
                      size_t element, size_t width, size_t height, Isa isa) {
    if (element == 4) {
        switch (isa) {
#if defined(CI_PIXELS_AVX2)
            case Isa::avx2:
                return reversed_rows_avx2(first, step_y, dst, dst_stride, width, height);
#endif
#if defined(CI_PIXELS_SSE2)
            case Isa::sse2:
                return reversed_rows_u32<Sse2>(first, step_y, dst, dst_stride, width, height);
#endif
            default:
                break;
        }
    }
    switch (element) {
        case 1:
            return reversed_rows<uint8_t>(first, step_y, dst, dst_stride, width, height);
        case 2:
            return reversed_rows<uint16_t>(first, step_y, dst, dst_stride, width, height);
        case 4:
            return reversed_rows<uint32_t>(first, step_y, dst, dst_stride, width, height);
        case 8:
            return reversed_rows<uint64_t>(first, step_y, dst, dst_stride, width, height);
        default:
            return reversed_rows_any(first, step_y, dst, dst_stride, element, width, height);
    }
}

Isa detect_isa() {
#if defined(CI_PIXELS_AVX2)
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2")) return Isa::avx2;
#endif
#if defined(CI_PIXELS_SSE2)
    return Isa::sse2;
#else
    return Isa::scalar;
#endif
}

}  // namespace

Isa fastest_isa() {
    static const Isa isa = detect_isa();
    return isa;
}

void copy_mapped(const uint8_t* src, size_t src_stride, uint8_t* dst, size_t dst_stride,
                 size_t bytes_per_element, const Map& map, size_t x0, size_t y0, size_t width,
                 size_t height) {
    copy_mapped(src, src_stride, dst, dst_stride, bytes_per_element, map, x0, y0, width, height,
                fastest_isa());
}

void copy_mapped(const uint8_t* src, size_t src_stride, uint8_t* dst, size_t dst_stride,
                 size_t bytes_per_element, const Map& map, size_t x0, size_t y0, size_t width,
                 size_t height, Isa isa) {
    if (width == 0 || height == 0) return;
    isa = std::min(isa, fastest_isa());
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
    if (step_x == -element) {
        return reversed_rows_of(first, step_y, dst, dst_stride, bytes_per_element, width, height,
                                isa);
    }
    // A quarter turn: output rows run along source rows, one pixel at a time.
    if (bytes_per_element == 4 && (step_y == 4 || step_y == -4)) {
        return quarter_turn_u32(first, step_x, step_y, dst, dst_stride, width, height, isa);
    }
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
