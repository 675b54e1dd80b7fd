// The pixel kernel behind CIContext: copies a rectangle of a turned (or mirrored) picture out of
// its source rows. Internal to the platform library.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ci_pixels {

// Which source pixel feeds output pixel (x, y): (ax*x + bx*y + cx, ay*x + by*y + cy).
struct Map {
    long ax, bx, cx, ay, by, cy;
};

// The kernels for 32-bit pixels, from plain C++ to the widest vectors. Every one writes the same
// bytes; they differ only in speed.
enum class Isa { scalar, sse2, avx2 };

// The widest the processor runs and this build has: what copy_mapped uses.
Isa fastest_isa();

// Writes the output rectangle [x0, x0+width) x [y0, y0+height) to dst (its first pixel at dst),
// reading each pixel through the map from src. Every mapped source pixel must lie inside the
// source; bytes_per_element may be anything, 1, 2, 4 and 8 take fast paths.
void copy_mapped(const uint8_t* src, size_t src_stride, uint8_t* dst, size_t dst_stride,
                 size_t bytes_per_element, const Map& map, size_t x0, size_t y0, size_t width,
                 size_t height);

// The same with the kernels of `isa`, or of fastest_isa() where the processor lacks it: for tests
// and benchmarks that compare them.
void copy_mapped(const uint8_t* src, size_t src_stride, uint8_t* dst, size_t dst_stride,
                 size_t bytes_per_element, const Map& map, size_t x0, size_t y0, size_t width,
                 size_t height, Isa isa);

}  // namespace ci_pixels
