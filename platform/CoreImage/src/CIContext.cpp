#include <CoreImage/CIContext.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "CIPixels.h"

namespace {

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
    const size_t element = IOSurfaceGetBytesPerElement(source);
    if (IOSurfaceGetPixelFormat(source) != IOSurfaceGetPixelFormat(surface) ||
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
    const size_t src_stride = IOSurfaceGetBytesPerRow(source);
    const size_t dst_stride = IOSurfaceGetBytesPerRow(surface);

    // Rendering a surface into itself reads from a snapshot, never from pixels already written.
    std::vector<uint8_t> snapshot;
    if (surface == source) {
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
