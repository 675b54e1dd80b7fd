#include <CoreImage/CIContext.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include <libyuv/convert_argb.h>
#include <libyuv/rotate.h>

#include "CIPixels.h"

namespace {

constexpr OSType kBGRA = 0x42475241, k420v = 0x34323076, k420f = 0x34323066;

// The conversion of a 4:2:0 surface's colours: BT.601, as a decoder signals when the stream says
// nothing else, in video range ('420v') or full range ('420f'). libyuv's "ARGB" is B, G, R, A in
// memory.
const libyuv::YuvConstants* yuv_matrix(OSType format) {
    if (format == k420v) return &libyuv::kYuvI601Constants;
    if (format == k420f) return &libyuv::kYuvJPEGConstants;
    return nullptr;
}

// The turn of a transform without a mirror, as libyuv names it (clockwise).
bool rotation_mode(const CIImage::Transform& t, libyuv::RotationMode* mode) {
    if (t.m00 == 1 && t.m11 == 1) return *mode = libyuv::kRotate0, true;
    if (t.m00 == -1 && t.m11 == -1) return *mode = libyuv::kRotate180, true;
    if (t.m00 == 0 && t.m01 == -1 && t.m10 == 1) return *mode = libyuv::kRotate90, true;
    if (t.m00 == 0 && t.m01 == 1 && t.m10 == -1) return *mode = libyuv::kRotate270, true;
    return false;
}

// A 4:2:0 source's pixels, whole and turned, straight into BGRA rows: the turn moves the planes
// (a third of the bytes of BGRA) and the conversion writes each output pixel once.
bool convert_turned(IOSurfaceRef source, const libyuv::YuvConstants* matrix,
                    libyuv::RotationMode mode, uint8_t* dst, size_t dst_stride) {
    const auto* y = static_cast<const uint8_t*>(IOSurfaceGetBaseAddressOfPlane(source, 0));
    const auto* uv = static_cast<const uint8_t*>(IOSurfaceGetBaseAddressOfPlane(source, 1));
    const int ys = int(IOSurfaceGetBytesPerRowOfPlane(source, 0));
    const int uvs = int(IOSurfaceGetBytesPerRowOfPlane(source, 1));
    const int w = int(IOSurfaceGetWidth(source)), h = int(IOSurfaceGetHeight(source));
    if (mode == libyuv::kRotate0)
        return libyuv::NV12ToARGBMatrix(y, ys, uv, uvs, dst, int(dst_stride), matrix, w, h) == 0;
    const bool quarter = mode == libyuv::kRotate90 || mode == libyuv::kRotate270;
    const int ow = quarter ? h : w, oh = quarter ? w : h;
    const int cw = (ow + 1) / 2, ch = (oh + 1) / 2;
    // The render queue turns one picture at a time; its planes are kept for the next one.
    thread_local std::vector<uint8_t> planes;
    planes.resize(size_t(ow) * oh + 2 * size_t(cw) * ch);
    uint8_t* ty = planes.data();
    uint8_t* tu = ty + size_t(ow) * oh;
    uint8_t* tv = tu + size_t(cw) * ch;
    return libyuv::NV12ToI420Rotate(y, ys, uv, uvs, ty, ow, tu, cw, tv, cw, w, h, mode) == 0 &&
           libyuv::I420ToARGBMatrix(ty, ow, tu, cw, tv, cw, dst, int(dst_stride), matrix, ow, oh) ==
               0;
}

// The source pixel for each output pixel, from the image's forward turn. The turn is orthogonal,
// so its inverse is its transpose; centred coordinates are doubled to stay whole numbers.
ci_pixels::Map inverse_map(const CIImage::Transform& t, long in_w, long in_h, long out_w,
                           long out_h) {
    long t00 = t.m00, t01 = t.m10, t10 = t.m01, t11 = t.m11;
    return {t00, t01, (t00 * (1 - out_w) + t01 * (1 - out_h) + in_w - 1) / 2,
            t10, t11, (t10 * (1 - out_w) + t11 * (1 - out_h) + in_h - 1) / 2};
}

}  // namespace

bool CIContext::render(const std::shared_ptr<CIImage>& image, IOSurfaceRef surface, CGRect bounds,
                       CGColorSpaceRef) const {
    if (!image || !surface) return false;
    IOSurfaceRef source = image->surface();
    const OSType source_format = IOSurfaceGetPixelFormat(source);
    const libyuv::YuvConstants* matrix = yuv_matrix(source_format);
    // A 4:2:0 source renders into BGRA, converted on the way; other sources into their own format.
    const size_t element = matrix ? 4 : IOSurfaceGetBytesPerElement(source);
    if ((matrix ? kBGRA : source_format) != IOSurfaceGetPixelFormat(surface) ||
        element != IOSurfaceGetBytesPerElement(surface)) {
        std::fprintf(stderr,
                     "CIContext: cannot render a %zu-byte image into a surface of another "
                     "pixel format\n",
                     element);
        return false;
    }
    const long in_w = static_cast<long>(IOSurfaceGetWidth(source));
    const long in_h = static_cast<long>(IOSurfaceGetHeight(source));
    const CGRect extent = image->extent();
    const long out_w = static_cast<long>(extent.size.width);
    const long out_h = static_cast<long>(extent.size.height);

    // Bounds, rounded outwards, turned from y-up into rows counted from the image's top.
    const long left = static_cast<long>(std::floor(bounds.origin.x));
    const long bottom = static_cast<long>(std::floor(bounds.origin.y));
    const long right = static_cast<long>(std::ceil(bounds.origin.x + bounds.size.width));
    const long top_y = static_cast<long>(std::ceil(bounds.origin.y + bounds.size.height));
    const long top = out_h - top_y;
    const long width = std::min(right - left, static_cast<long>(IOSurfaceGetWidth(surface)));
    const long height = std::min(top_y - bottom, static_cast<long>(IOSurfaceGetHeight(surface)));
    if (width <= 0 || height <= 0) return true;  // nothing to draw

    // The part of the destination that the image covers.
    const long x0 = std::max(left, 0L), x1 = std::min(left + width, out_w);
    const long y0 = std::max(top, 0L), y1 = std::min(top + height, out_h);

    IOSurfaceLock(source, kIOSurfaceLockReadOnly, nullptr);
    if (surface != source) IOSurfaceLock(surface, 0, nullptr);
    const auto* src = static_cast<const uint8_t*>(IOSurfaceGetBaseAddress(source));
    auto* dst = static_cast<uint8_t*>(IOSurfaceGetBaseAddress(surface));
    size_t src_stride = IOSurfaceGetBytesPerRow(source);
    const size_t dst_stride = IOSurfaceGetBytesPerRow(surface);

    libyuv::RotationMode mode;
    if (matrix && left == 0 && top == 0 && width == out_w && height == out_h && in_w % 2 == 0 &&
        in_h % 2 == 0 && rotation_mode(image->transform(), &mode)) {
        // The whole picture, turned without a mirror: converted and turned in one go. (At an odd
        // width or height the turned chroma would pair with the luma one sample off; H.264's
        // 4:2:0 pictures have even sizes.)
        const bool done = convert_turned(source, matrix, mode, dst, dst_stride);
        IOSurfaceUnlock(surface, 0, nullptr);
        IOSurfaceUnlock(source, kIOSurfaceLockReadOnly, nullptr);
        return done;
    }
    // Rendering a surface into itself reads from a snapshot, never from pixels already written;
    // any other part of a 4:2:0 picture is taken from its BGRA conversion.
    std::vector<uint8_t> snapshot;
    if (matrix) {
        src_stride = static_cast<size_t>(in_w) * 4;
        snapshot.resize(src_stride * static_cast<size_t>(in_h));
        convert_turned(source, matrix, libyuv::kRotate0, snapshot.data(), src_stride);
        src = snapshot.data();
    } else if (surface == source) {
        snapshot.assign(src, src + src_stride * static_cast<size_t>(in_h));
        src = snapshot.data();
    }
    if (x0 > left || y0 > top || x1 < left + width || y1 < top + height) {
        for (long y = 0; y < height; ++y) {  // outside the image: clear
            std::memset(dst + static_cast<size_t>(y) * dst_stride, 0,
                        static_cast<size_t>(width) * element);
        }
    }
    if (x0 < x1 && y0 < y1) {
        uint8_t* first = dst + static_cast<size_t>(y0 - top) * dst_stride +
                         static_cast<size_t>(x0 - left) * element;
        ci_pixels::copy_mapped(src, src_stride, first, dst_stride, element,
                               inverse_map(image->transform(), in_w, in_h, out_w, out_h),
                               static_cast<size_t>(x0), static_cast<size_t>(y0),
                               static_cast<size_t>(x1 - x0), static_cast<size_t>(y1 - y0));
    }
    if (surface != source) IOSurfaceUnlock(surface, 0, nullptr);
    IOSurfaceUnlock(source, kIOSurfaceLockReadOnly, nullptr);
    return true;
}
