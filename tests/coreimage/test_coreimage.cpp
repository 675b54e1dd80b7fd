/*
 * Each source pixel is filled with a value that encodes its own coordinates, so after a turn or a
 * render the tests can tell from an output pixel where it was read. Most tests wrap a surface in a
 * CIImage, apply an orientation, render through a CIContext into a second surface and compare the
 * result with the source coordinates given by kOrientations. The kernel tests near the end skip
 * surfaces and call ci_pixels::copy_mapped on plain memory, judged by that same table. Row padding
 * is filled with a marker beforehand, so that a write past the pixels shows up as a mismatch.
 */
#include <CoreImage/CoreImage.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "CIPixels.h"
#include "cf/surface.h"

namespace {

constexpr OSType kBGRA = 0x42475241;  // 'BGRA'
constexpr OSType kRGBA = 0x52474241;  // 'RGBA'
// Also stands in output pixels before a render. A tag at the sizes used here has a zero top byte,
// so a pixel that was never written cannot pass for a tagged one.
constexpr uint8_t kPadding = 0xEE;

// Holds one reference on a surface.
struct Surface {
    IOSurfaceRef ref = nullptr;
    explicit Surface(IOSurfaceRef r) : ref(r) {}
    // A copy would hold the same pointer without a reference of its own, and the two destructors
    // would release it twice.
    Surface(const Surface&) = delete;
    ~Surface() {
        // CFRelease must not be given null, which ref is when the surface could not be made.
        if (ref) CFRelease(ref);
    }
};

// The caller owns the returned reference, because release() gives it up from the wrapper; the
// tests hand it to a Surface at once. With bytes_per_row left at 0 the actual row length has to be
// read back from the surface, as row() does.
IOSurfaceRef make_surface(size_t width, size_t height, size_t bytes_per_row = 0,
                          OSType format = kBGRA, size_t bytes_per_element = 4) {
    return cf::create_surface({static_cast<long long>(width), static_cast<long long>(height),
                               format, bytes_per_element, bytes_per_row})
        .release();
}

// The step from row to row is taken in bytes, since a row may be longer than width * 4. Only the
// result is a pixel pointer, so indexing it moves four bytes at a time.
uint32_t* row(IOSurfaceRef s, size_t y) {
    return reinterpret_cast<uint32_t*>(static_cast<uint8_t*>(IOSurfaceGetBaseAddress(s)) +
                                       y * IOSurfaceGetBytesPerRow(s));
}

// Each pixel names where it came from; the padding at each row's end is a marker.
uint32_t tag(size_t x, size_t y) {
    // The y part sits in the high 16 bits and the x part in the low ones: tag(2, 1) is 0x00020003.
    // Adding 1 to both keeps a tag from ever being 0, which is what a cleared pixel reads as. Code
    // that decodes a tag must subtract the 1 again.
    return static_cast<uint32_t>((y + 1) << 16 | (x + 1));
}

void fill_tagged(IOSurfaceRef s) {
    // The marker goes over whole rows first and the tags then replace it in the pixels, so only
    // the padding keeps it.
    std::memset(IOSurfaceGetBaseAddress(s), kPadding,
                IOSurfaceGetBytesPerRow(s) * IOSurfaceGetHeight(s));
    for (size_t y = 0; y < IOSurfaceGetHeight(s); ++y) {
        for (size_t x = 0; x < IOSurfaceGetWidth(s); ++x) row(s, y)[x] = tag(x, y);
    }
}

// What the application does for a turn: a new surface with the aligned row length, rendered.
IOSurfaceRef render_turned(IOSurfaceRef input, int orientation) {
    // The null colour space asks for no colour matching, which would alter the tags on their way
    // through.
    auto image = CIImage::imageWithIOSurface(input, {{kCIImageColorSpace, kCFNull}});
    auto turned = image->imageByApplyingOrientation(orientation);
    // The output size comes from the turned image and not from the input, as orientations 5 to 8
    // exchange width and height.
    CGRect extent = turned->extent();
    auto w = static_cast<size_t>(extent.size.width), h = static_cast<size_t>(extent.size.height);
    IOSurfaceRef out = make_surface(w, h, IOSurfaceAlignProperty(kIOSurfaceBytesPerRow, w * 4));
    // The whole allocation is marked, pixels included. Had the render written nothing, the
    // callers' comparisons would find the marker where they expect picture data.
    std::memset(IOSurfaceGetBaseAddress(out), kPadding, IOSurfaceGetAllocSize(out));
    CIContext::contextWithOptions({})->render(turned, out, CGRectMake(0, 0, double(w), double(h)),
                                              nullptr);
    // Ownership of the new surface passes to the caller; the input keeps its own references.
    return out;
}

using SourceOf = std::function<uint32_t(size_t x, size_t y, size_t w, size_t h)>;

// The source pixel a viewer shows at (x, y) of the turned picture, for an input of w x h.
struct Orientation {
    // The entries must stay in the order 1 to 8, because wrong_bytes and describe look them up as
    // kOrientations[exif - 1].
    int exif;
    const char* name;
    // True when the output is h x w instead of w x h.
    bool swaps;
    // Takes x and y in the output but w and h of the input. For orientation 6 on a 3 x 2 input,
    // output (0, 0) gives tag(0, 2 - 1 - 0) = tag(0, 1), so the bottom-left source pixel lands at
    // the top left.
    SourceOf source;
} const kOrientations[] = {
    {1, "Up", false, [](size_t x, size_t y, size_t, size_t) { return tag(x, y); }},
    {2, "UpMirrored", false,
     [](size_t x, size_t y, size_t w, size_t) { return tag(w - 1 - x, y); }},
    {3, "Down", false,
     [](size_t x, size_t y, size_t w, size_t h) { return tag(w - 1 - x, h - 1 - y); }},
    {4, "DownMirrored", false,
     [](size_t x, size_t y, size_t, size_t h) { return tag(x, h - 1 - y); }},
    {5, "LeftMirrored", true, [](size_t x, size_t y, size_t, size_t) { return tag(y, x); }},
    {6, "Right", true, [](size_t x, size_t y, size_t, size_t h) { return tag(y, h - 1 - x); }},
    {7, "RightMirrored", true,
     [](size_t x, size_t y, size_t w, size_t h) { return tag(w - 1 - y, h - 1 - x); }},
    {8, "Left", true, [](size_t x, size_t y, size_t w, size_t) { return tag(w - 1 - y, x); }},
};

}  // namespace

// The expected corners are spelled out here without using kOrientations, so this test also guards
// against a mistake in that table, on which the later tests rely.
TEST(CoreImageOrientation, QuarterAndHalfTurnsMoveTheCornersClockwise) {
    // A 3 x 2 picture; letters name the corners: a b / c d (top-left, top-right, bottom-...).
    Surface in(make_surface(3, 2));
    fill_tagged(in.ref);
    const uint32_t a = tag(0, 0), b = tag(2, 0), c = tag(0, 1), d = tag(2, 1);
    struct Case {
        int exif;
        size_t w, h;
        uint32_t top_left, top_right, bottom_left, bottom_right;
    } cases[] = {
        {kCGImagePropertyOrientationRight, 2, 3, c, a, d, b},  // 90 degrees clockwise
        {kCGImagePropertyOrientationDown, 3, 2, d, c, b, a},   // 180 degrees
        {kCGImagePropertyOrientationLeft, 2, 3, b, d, a, c},   // 270 clockwise = 90 anticlockwise
    };
    for (const auto& k : cases) {
        Surface out(render_turned(in.ref, k.exif));
        // The size has to be right before the corners are read, since k.w and k.h index into the
        // output; hence ASSERT here and EXPECT below.
        ASSERT_EQ(IOSurfaceGetWidth(out.ref), k.w) << k.exif;
        ASSERT_EQ(IOSurfaceGetHeight(out.ref), k.h) << k.exif;
        EXPECT_EQ(row(out.ref, 0)[0], k.top_left) << k.exif;
        EXPECT_EQ(row(out.ref, 0)[k.w - 1], k.top_right) << k.exif;
        EXPECT_EQ(row(out.ref, k.h - 1)[0], k.bottom_left) << k.exif;
        EXPECT_EQ(row(out.ref, k.h - 1)[k.w - 1], k.bottom_right) << k.exif;
    }
}

TEST(CoreImageOrientation, EveryPixelOfEveryOrientationAtOddSizesAndPaddedRows) {
    // Sizes around the renderer's tile edge and degenerate strips; the input's rows are padded
    // well past the aligned length, and the output's padding must stay untouched.
    const std::pair<size_t, size_t> sizes[] = {{1, 1},   {1, 7},   {7, 1},
                                               {37, 23}, {33, 65}, {64, 32}};
    for (auto [w, h] : sizes) {
        Surface in(make_surface(w, h, IOSurfaceAlignProperty(kIOSurfaceBytesPerRow, w * 4) + 128));
        ASSERT_TRUE(in.ref);
        fill_tagged(in.ref);
        for (const auto& o : kOrientations) {
            Surface out(render_turned(in.ref, o.exif));
            size_t ow = o.swaps ? h : w, oh = o.swaps ? w : h;
            ASSERT_EQ(IOSurfaceGetWidth(out.ref), ow) << o.name;
            ASSERT_EQ(IOSurfaceGetHeight(out.ref), oh) << o.name;
            // Mismatches are counted and reported once per orientation and size, instead of one
            // failure for each pixel.
            size_t bad = 0;
            for (size_t y = 0; y < oh; ++y) {
                for (size_t x = 0; x < ow; ++x) bad += row(out.ref, y)[x] != o.source(x, y, w, h);
                // Points at the first byte after the last pixel of the row. From there to the row
                // length is padding, which the render must not touch.
                const auto* pad = reinterpret_cast<const uint8_t*>(row(out.ref, y) + ow);
                for (size_t i = 0; i < IOSurfaceGetBytesPerRow(out.ref) - ow * 4; ++i) {
                    bad += pad[i] != kPadding;
                }
            }
            EXPECT_EQ(bad, 0u) << o.name << " at " << w << "x" << h;
        }
    }
}

TEST(CoreImageOrientation, OrientationsCompose) {
    Surface in(make_surface(5, 3));
    fill_tagged(in.ref);
    auto image = CIImage::imageWithIOSurface(in.ref);
    auto twice = image->imageByApplyingOrientation(kCGImagePropertyOrientationRight)
                     ->imageByApplyingOrientation(kCGImagePropertyOrientationRight);
    auto back = image->imageByApplyingOrientation(kCGImagePropertyOrientationRight)
                    ->imageByApplyingOrientation(kCGImagePropertyOrientationLeft);
    // The turned extent starts at the origin again, with 5 x 3 become 3 x 5.
    EXPECT_EQ(image->imageByApplyingOrientation(kCGImagePropertyOrientationRight)->extent(),
              CGRectMake(0, 0, 3, 5));
    // An orientation outside 1 to 8 leaves the extent as it was.
    EXPECT_EQ(image->imageByApplyingOrientation(99)->extent(), CGRectMake(0, 0, 5, 3));

    Surface out_twice(make_surface(5, 3)), out_back(make_surface(5, 3));
    auto context = CIContext::context();
    ASSERT_TRUE(context->render(twice, out_twice.ref, twice->extent(), nullptr));
    ASSERT_TRUE(context->render(back, out_back.ref, back->extent(), nullptr));
    for (size_t y = 0; y < 3; ++y) {
        for (size_t x = 0; x < 5; ++x) {
            // Two clockwise quarter turns make a half turn, so output (0, 0) holds source (4, 2).
            // A quarter turn and its opposite, checked on the next line, give the picture back
            // unchanged.
            EXPECT_EQ(row(out_twice.ref, y)[x], tag(4 - x, 2 - y));
            EXPECT_EQ(row(out_back.ref, y)[x], tag(x, y));
        }
    }
}

TEST(CoreImageRender, BoundsAreInImageSpaceWithYUpAndClearOutsideTheImage) {
    Surface in(make_surface(4, 4));
    fill_tagged(in.ref);
    auto image = CIImage::imageWithIOSurface(in.ref);
    auto context = CIContext::context();

    // The bottom-left 2 x 2 quarter of the picture (y up) is rows 2..3, columns 0..1.
    Surface quarter(make_surface(2, 2));
    ASSERT_TRUE(context->render(image, quarter.ref, CGRectMake(0, 0, 2, 2), nullptr));
    // Surface rows run downwards while image y runs upwards. The bounds cover y 0 to 2, which are
    // picture rows 3 and 2, and the higher of them, row 2, becomes output row 0.
    EXPECT_EQ(row(quarter.ref, 0)[0], tag(0, 2));
    EXPECT_EQ(row(quarter.ref, 1)[1], tag(1, 3));

    // Bounds reaching one pixel past the left and the top: that column and row come out clear.
    Surface wide(make_surface(5, 5));
    // Tags are never 0, so zeros found afterwards must have been written by the render and not
    // left from before.
    fill_tagged(wide.ref);
    ASSERT_TRUE(context->render(image, wide.ref, CGRectMake(-1, 0, 5, 5), nullptr));
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(row(wide.ref, 0)[i], 0u) << i;
        EXPECT_EQ(row(wide.ref, i)[0], 0u) << i;
    }
    // Bounds starting at x = -1 shift the picture one column right, and a top at y = 5 above a
    // picture of height 4 shifts it one row down. Source (0, 0) therefore lands at (1, 1).
    EXPECT_EQ(row(wide.ref, 1)[1], tag(0, 0));
    EXPECT_EQ(row(wide.ref, 4)[4], tag(3, 3));
}

TEST(CoreImageRender, RefusesAnotherPixelFormatAndLeavesTheSurfaceAlone) {
    Surface in(make_surface(4, 4));
    fill_tagged(in.ref);
    Surface rgba(make_surface(4, 4, 0, kRGBA));
    // This surface carries the BGRA format code but has two bytes per element, so a check of the
    // code alone would let it through.
    Surface gray(make_surface(4, 4, 0, kBGRA, 2));
    fill_tagged(rgba.ref);
    auto image = CIImage::imageWithIOSurface(in.ref);
    EXPECT_FALSE(CIContext::context()->render(image, rgba.ref, image->extent(), nullptr));
    EXPECT_FALSE(CIContext::context()->render(image, gray.ref, image->extent(), nullptr));
    EXPECT_FALSE(CIContext::context()->render(nullptr, rgba.ref, image->extent(), nullptr));
    // The last pixel still has its tag after two refused renders, so neither wrote the surface
    // through to its end.
    EXPECT_EQ(row(rgba.ref, 3)[3], tag(3, 3));
    EXPECT_EQ(CIImage::imageWithIOSurface(nullptr), nullptr);
}

// A 4:2:0 picture ('420v', '420f', as a decoder hands it) renders into BGRA converted with BT.601
// colours, in every orientation (whole pictures turn and convert in one go, mirrored ones and
// parts of pictures through a converted copy), at even and odd sizes. The reference is the
// standard's formula in floating point, each luma sample with the chroma of its 2x2 block.
TEST(CoreImageRender, FourTwoZeroPicturesRenderIntoBgraConvertedAndTurned) {
    struct Range {
        OSType format;
        // In video range 16 becomes 0 and 235 becomes (235 - 16) * 255 / 219 = 255; full range
        // needs no offset or scaling.
        double y0, y_scale, c_scale;  // Y' = (Y - y0) * y_scale, Cb/Cr = (C - 128) * c_scale
    } const ranges[] = {{0x34323076, 16, 255.0 / 219, 255.0 / 224}, {0x34323066, 0, 1, 1}};
    // Gives values from 16 to 215, which lie within the luma span of both ranges.
    const auto luma = [](size_t x, size_t y) { return uint8_t(16 + (x * 7 + y * 13) % 200); };
    // Chroma stays between 108 and 147, close to the neutral 128, so colours are modest but still
    // differ from block to block.
    const auto cb = [](size_t x, size_t y) { return uint8_t(108 + (x * 5 + y * 3) % 40); };
    const auto cr = [](size_t x, size_t y) { return uint8_t(108 + (x * 3 + y * 11) % 40); };
    for (const Range& r : ranges) {
        for (auto [w, h] : {std::pair<size_t, size_t>{64, 48}, {37, 23}}) {
            Surface in(make_surface(w, h, 0, r.format, 1));
            ASSERT_TRUE(in.ref);
            auto* y_plane = static_cast<uint8_t*>(IOSurfaceGetBaseAddressOfPlane(in.ref, 0));
            auto* c_plane = static_cast<uint8_t*>(IOSurfaceGetBaseAddressOfPlane(in.ref, 1));
            // Each plane has its own row length, so neither may be worked out from the width or
            // taken from the other plane.
            const size_t ys = IOSurfaceGetBytesPerRowOfPlane(in.ref, 0);
            const size_t cs = IOSurfaceGetBytesPerRowOfPlane(in.ref, 1);
            for (size_t y = 0; y < h; ++y)
                for (size_t x = 0; x < w; ++x) y_plane[y * ys + x] = luma(x, y);
            // Halves are rounded up so that an odd last column or row has chroma too: 37 x 23
            // pixels need 19 x 12 samples.
            for (size_t y = 0; y < (h + 1) / 2; ++y)
                for (size_t x = 0; x < (w + 1) / 2; ++x) {
                    // The second plane interleaves the two, Cb first, so a sample takes two bytes.
                    c_plane[y * cs + 2 * x] = cb(x, y);
                    c_plane[y * cs + 2 * x + 1] = cr(x, y);
                }
            // The expected B, G, R of source pixel (x, y).
            const auto expected = [&](size_t x, size_t y) {
                // For source pixel (0, 0) in video range, luma 16 gives l = 0 and both chroma
                // values of 108 give about -22.8. That makes B about -40, G about 24 and R about
                // -32, so the comparison has to clamp to 0..255 first.
                const double l = (luma(x, y) - r.y0) * r.y_scale;
                const double u = (cb(x / 2, y / 2) - 128) * r.c_scale;
                const double v = (cr(x / 2, y / 2) - 128) * r.c_scale;
                return std::array<double, 3>{l + 1.772 * u, l - 0.344136 * u - 0.714136 * v,
                                             l + 1.402 * v};
            };
            for (const auto& o : kOrientations) {
                SCOPED_TRACE(std::string(o.name) + " at " + std::to_string(w) + "x" +
                             std::to_string(h) + (r.y0 ? " video range" : " full range"));
                Surface out(render_turned(in.ref, o.exif));
                const size_t ow = o.swaps ? h : w, oh = o.swaps ? w : h;
                ASSERT_EQ(IOSurfaceGetWidth(out.ref), ow);
                ASSERT_EQ(IOSurfaceGetHeight(out.ref), oh);
                size_t bad = 0;
                for (size_t y = 0; y < oh; ++y)
                    for (size_t x = 0; x < ow; ++x) {
                        const uint32_t from = o.source(x, y, w, h);  // tag of the source pixel
                        // Undoes tag() to get the source coordinates back: the low half is x + 1
                        // and the high half y + 1.
                        const auto want = expected((from & 0xFFFF) - 1, (from >> 16) - 1);
                        const auto* px = reinterpret_cast<const uint8_t*>(&row(out.ref, y)[x]);
                        // BGRA bytes lie in memory in the order B, G, R, A, matching the order of
                        // expected(). A difference of up to 3 levels from the floating-point value
                        // is accepted.
                        for (int c = 0; c < 3; ++c)
                            bad += std::abs(px[c] - std::clamp(want[c], 0.0, 255.0)) > 3;
                        // The source has no alpha, so every converted pixel must come out opaque.
                        bad += px[3] != 255;
                    }
                EXPECT_EQ(bad, 0u);
            }
            // A part of the picture: its top-left 8x6 (in Core Image space, y up).
            Surface part(make_surface(8, 6));
            auto image = CIImage::imageWithIOSurface(in.ref);
            // With y up, the top six rows begin at h - 6, for example at 42 in a picture 48 high.
            // Output pixel (x, y) is then source pixel (x, y), without any offset.
            ASSERT_TRUE(CIContext::context()->render(image, part.ref,
                                                     CGRectMake(0, double(h) - 6, 8, 6), nullptr));
            // Looks at the last pixel of the part, (7, 5), where a wrong origin or row step would
            // show.
            const auto* px = reinterpret_cast<const uint8_t*>(&row(part.ref, 5)[7]);
            EXPECT_NEAR(px[2], std::clamp(expected(7, 5)[2], 0.0, 255.0), 3);
            // Only into BGRA.
            Surface rgba(make_surface(w, h, 0, kRGBA));
            EXPECT_FALSE(CIContext::context()->render(image, rgba.ref, image->extent(), nullptr));
        }
    }
}

TEST(CoreImageRender, RenderingASurfaceIntoItselfReadsTheOriginal) {
    Surface s(make_surface(3, 3));
    fill_tagged(s.ref);
    auto turned = CIImage::imageWithIOSurface(s.ref)->imageByApplyingOrientation(
        kCGImagePropertyOrientationDown);
    // Source and destination are the same memory. Output (0, 0) needs source (2, 2) and output (2,
    // 2) needs source (0, 0), so writing straight over the surface would destroy pixels that are
    // still to be read.
    ASSERT_TRUE(CIContext::context()->render(turned, s.ref, turned->extent(), nullptr));
    for (size_t y = 0; y < 3; ++y) {
        for (size_t x = 0; x < 3; ++x) EXPECT_EQ(row(s.ref, y)[x], tag(2 - x, 2 - y));
    }
}

TEST(CoreImageImage, HoldsItsSurfaceOnlyWhileItLives) {
    Surface s(make_surface(8, 8));
    // The count is taken as a baseline, so the test depends only on how it changes.
    CFIndex before = CFGetRetainCount(s.ref);
    {
        auto image = CIImage::imageWithIOSurface(s.ref);
        auto turned = image->imageByApplyingOrientation(kCGImagePropertyOrientationLeft);
        // One reference for each of the two images: the turned image holds the surface itself and
        // does not lean on the image it was made from.
        EXPECT_EQ(CFGetRetainCount(s.ref), before + 2);
        // Applying an orientation makes no new pixels; both images refer to one surface.
        EXPECT_EQ(turned->surface(), s.ref);
    }
    EXPECT_EQ(CFGetRetainCount(s.ref), before);
}

namespace {

// The pixel kernels on plain memory: every source byte tells its pixel and place apart, rows are
// padded, and the destination is pre-filled so that bytes written outside the rectangle show.
uint8_t source_byte(size_t x, size_t y, size_t i) {
    // Adding 1 keeps column 0 and row 0 from turning their product into zero. The byte index then
    // picks a byte of the mixed value and is xored in, so bytes swapped within a pixel are noticed
    // as well as pixels in the wrong place.
    uint64_t v = (x + 1) * 0x9E3779B97F4A7C15ull ^ (y + 1) * 0xC2B2AE3D27D4EB4Full;
    return static_cast<uint8_t>(v >> (8 * (i % 8)) ^ i);
}

struct Layout {
    size_t offset;  // from a 64-byte boundary
    size_t extra;   // bytes per row past the pixels
};

struct Plain {
    std::vector<uint8_t> memory;
    // Points into memory, so it is valid only as long as that vector keeps its buffer. A copied
    // Plain would still point into the original.
    uint8_t* base;
    size_t stride;
    Plain(size_t width, size_t height, size_t element, Layout layout, uint8_t fill) {
        stride = width * element + layout.extra;
        // The spare 64 + offset bytes make room for moving base up to a 64-byte boundary, at most
        // 63 bytes, and then on by the offset.
        memory.assign(stride * height + 64 + layout.offset, fill);
        auto at = reinterpret_cast<uintptr_t>(memory.data());
        // An address 16 past a boundary moves on by 48. The outer % 64 turns a step of 64 into 0
        // when the address is already aligned.
        base = memory.data() + (64 - at % 64) % 64 + layout.offset;
    }
};

// The map of each orientation for a w x h source, as the viewer sees it (kOrientations above).
ci_pixels::Map map_of(int exif, long w, long h) {
    // The six numbers are two rows of a linear map: source x = a * x + b * y + c, then source y =
    // d * x + e * y + f in the same way. Case 6 reads as source x = y and source y = h - 1 - x,
    // which agrees with its entry in kOrientations.
    switch (exif) {
        case 2:
            return {-1, 0, w - 1, 0, 1, 0};
        case 3:
            return {-1, 0, w - 1, 0, -1, h - 1};
        case 4:
            return {1, 0, 0, 0, -1, h - 1};
        case 5:
            return {0, 1, 0, 1, 0, 0};
        case 6:
            return {0, 1, 0, -1, 0, h - 1};
        case 7:
            return {0, -1, w - 1, -1, 0, h - 1};
        case 8:
            return {0, -1, w - 1, 1, 0, 0};
        // Covers orientation 1 and anything unknown: each pixel stays where it is.
        default:
            return {1, 0, 0, 0, 1, 0};
    }
}

struct KernelCase {
    size_t w, h, element;  // the source
    int exif;
    Layout dst;
    // Counted in the turned picture, so for the swapping orientations x0 + width may go up to h
    // and y0 + height up to w.
    size_t x0, y0, width, height;  // the output rectangle
};

std::vector<uint8_t> run_kernel(const KernelCase& k, ci_pixels::Isa isa) {
    // Source rows get padding too, 20 bytes for 4-byte pixels, left at 0. A kernel that took the
    // row length to be width * element would pick up wrong bytes from the second row on.
    Plain src(k.w, k.h, k.element, {0, 3 * k.element + 8}, 0);
    for (size_t y = 0; y < k.h; ++y) {
        for (size_t x = 0; x < k.w; ++x) {
            for (size_t i = 0; i < k.element; ++i) {
                src.base[y * src.stride + x * k.element + i] = source_byte(x, y, i);
            }
        }
    }
    Plain dst(k.width, k.height, k.element, k.dst, kPadding);
    // The destination holds just the rectangle: its first pixel is output pixel (x0, y0), not (0,
    // 0).
    ci_pixels::copy_mapped(src.base, src.stride, dst.base, dst.stride, k.element,
                           map_of(k.exif, long(k.w), long(k.h)), k.x0, k.y0, k.width, k.height,
                           isa);
    // The rows are returned with their padding, so two runs of the same case can be compared byte
    // for byte, stray writes included.
    return {dst.base, dst.base + dst.stride * k.height};
}

// Pixels of the output that differ from the source pixel the orientation puts there, and
// padding bytes that changed.
size_t wrong_bytes(const KernelCase& k, const std::vector<uint8_t>& rows) {
    // Has to match the stride that Plain works out for the destination in run_kernel, or the rows
    // would be read at the wrong places.
    const size_t stride = k.width * k.element + k.dst.extra;
    const auto& o = kOrientations[k.exif - 1];
    size_t bad = 0;
    for (size_t y = 0; y < k.height; ++y) {
        for (size_t x = 0; x < k.width; ++x) {
            uint32_t t = o.source(k.x0 + x, k.y0 + y, k.w, k.h);  // tag(sx, sy)
            size_t sx = (t & 0xFFFF) - 1, sy = (t >> 16) - 1;
            for (size_t i = 0; i < k.element; ++i) {
                bad += rows[y * stride + x * k.element + i] != source_byte(sx, sy, i);
            }
        }
        for (size_t i = k.width * k.element; i < stride; ++i) {
            bad += rows[y * stride + i] != kPadding;
        }
    }
    return bad;
}

std::string describe(const KernelCase& k) {
    // The parentheses make a std::string first; the name is a plain character pointer and could
    // not be added to a literal.
    return kOrientations[k.exif - 1].name + (" of " + std::to_string(k.w)) + "x" +
           std::to_string(k.h) + " element " + std::to_string(k.element) + ", output " +
           std::to_string(k.width) + "x" + std::to_string(k.height) + " at " +
           std::to_string(k.x0) + "," + std::to_string(k.y0) + ", destination offset " +
           std::to_string(k.dst.offset) + " row extra " + std::to_string(k.dst.extra);
}

}  // namespace

TEST(CoreImageKernels, EveryKernelSetWritesTheBytesThePlainOneWrites) {
    // Sizes below, at and past the vector widths (4, 8) and the 16-pixel blocks, tiny strips and
    // a few bands' worth; destinations aligned for whole-line stores and not; whole outputs and
    // inner rectangles.
    const std::pair<size_t, size_t> sizes[] = {{1, 1},   {2, 3},   {5, 4},    {7, 1},   {1, 9},
                                               {15, 17}, {16, 16}, {17, 15},  {24, 40}, {31, 33},
                                               {33, 8},  {48, 47}, {67, 130}, {130, 67}};
    // In the first layout the destination starts on a 64-byte boundary, and rows of 16 or 48
    // pixels stay on one, as 16 * 4 + 64 = 128. The second starts 4 bytes off it.
    const Layout layouts[] = {{0, 64}, {4, 12}};
    std::vector<ci_pixels::Isa> vector_sets;
    for (auto isa : {ci_pixels::Isa::sse2, ci_pixels::Isa::avx2}) {
        // Sets above the fastest one for this machine are left out, since running them could hit
        // instructions the processor lacks. This relies on the Isa values being ordered from
        // slowest to fastest.
        if (isa <= ci_pixels::fastest_isa()) vector_sets.push_back(isa);
    }
    for (auto [w, h] : sizes) {
        for (const auto& o : kOrientations) {
            const size_t ow = o.swaps ? h : w, oh = o.swaps ? w : h;
            for (const auto& layout : layouts) {
                for (bool inner : {false, true}) {
                    // The inner rectangle is two columns and three rows smaller than the output,
                    // so anything below 3 x 4 would leave it empty or make the unsigned
                    // subtraction wrap.
                    if (inner && (ow < 3 || oh < 4)) continue;
                    KernelCase k{w, h, 4, o.exif, layout, 0, 0, ow, oh};
                    // Starts at (1, 2) and stops one column and one row short of the far edges. An
                    // output of 5 x 4 leaves a rectangle of 3 x 1.
                    if (inner) k = {w, h, 4, o.exif, layout, 1, 2, ow - 2, oh - 3};
                    const auto plain = run_kernel(k, ci_pixels::Isa::scalar);
                    // The scalar result is first checked against the orientation table; only then
                    // does it serve as the reference for the vector sets.
                    ASSERT_EQ(wrong_bytes(k, plain), 0u) << "scalar: " << describe(k);
                    for (auto isa : vector_sets) {
                        // Comparing inside EXPECT_TRUE keeps a failure from printing both byte
                        // vectors; describe() names the case instead.
                        EXPECT_TRUE(run_kernel(k, isa) == plain)
                            << "kernel set " << int(isa) << ": " << describe(k);
                    }
                }
            }
        }
    }
}

// Covers pixel sizes other than the 4 bytes used above, including 3, which is no power of two.
TEST(CoreImageKernels, PixelsOfAnySizeTurn) {
    for (size_t element : {1u, 2u, 3u, 8u}) {
        for (const auto& o : kOrientations) {
            const size_t ow = o.swaps ? 11 : 19, oh = o.swaps ? 19 : 11;
            // Five extra bytes make strides that need not be a multiple of the pixel size: 19
            // pixels of 2 bytes give 43. A kernel must therefore step through rows in bytes.
            KernelCase k{19, 11, element, o.exif, {0, 5}, 0, 0, ow, oh};
            EXPECT_EQ(wrong_bytes(k, run_kernel(k, ci_pixels::fastest_isa())), 0u) << describe(k);
        }
    }
}
