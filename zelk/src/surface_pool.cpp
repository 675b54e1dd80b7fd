#include "surface_pool.h"

#include <algorithm>

namespace zelk {
namespace {

// Free surfaces kept beyond the one handed out; more than the preview, the current picture and
// the virtual camera's queue hold at once in steady state, so the pool stops allocating. Large
// pictures keep fewer: a burst of holding (a busy machine) would otherwise leave hundreds of
// megabytes of spares behind at 3840x2160.
constexpr std::size_t kSpareSurfaces = 6;
constexpr std::size_t kSpareBytes = 24u << 20;

void set_number(CFMutableDictionaryRef dict, CFStringRef key, long long value) {
    CFNumberRef number = CFNumberCreate(nullptr, kCFNumberLongLongType, &value);
    CFDictionarySetValue(dict, key, number);
    CFRelease(number);
}

IOSurfaceRef create_surface(int width, int height, OSType format) {
    CFMutableDictionaryRef properties = CFDictionaryCreateMutable(
        nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
    if (!properties) return nullptr;
    set_number(properties, kIOSurfaceWidth, width);
    set_number(properties, kIOSurfaceHeight, height);
    set_number(properties, kIOSurfacePixelFormat, format);
    if (format == kSurfacePixelFormat) {
        const long long row = static_cast<long long>(
            IOSurfaceAlignProperty(kIOSurfaceBytesPerRow, static_cast<std::size_t>(width) * 4));
        set_number(properties, kIOSurfaceBytesPerElement, 4);
        set_number(properties, kIOSurfaceBytesPerRow, row);
    }  // the 4:2:0 planes are laid out by the platform
    IOSurfaceRef surface = IOSurfaceCreate(properties);
    CFRelease(properties);
    return surface;
}

}  // namespace

SurfacePool::~SurfacePool() {
    for (IOSurfaceRef s : surfaces_) CFRelease(s);
}

bool SurfacePool::is_free(IOSurfaceRef surface) {
    return CFGetRetainCount(surface) == 1 && !IOSurfaceIsInUse(surface);
}

IOSurfaceRef SurfacePool::acquire(int width, int height, OSType format) {
    auto fits = [&](IOSurfaceRef s) {
        return IOSurfaceGetWidth(s) == static_cast<std::size_t>(width) &&
               IOSurfaceGetHeight(s) == static_cast<std::size_t>(height) &&
               IOSurfaceGetPixelFormat(s) == format;
    };
    // Surfaces of another size or format are of no more use to the pool; whoever still holds one
    // keeps it alive through their own reference.
    std::erase_if(surfaces_, [&](IOSurfaceRef s) {
        if (fits(s)) return false;
        CFRelease(s);
        return true;
    });

    IOSurfaceRef chosen = nullptr;
    std::size_t spare = 0;
    const std::size_t pixels = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    const std::size_t bytes = format == kSurfacePixelFormat ? pixels * 4 : pixels * 3 / 2;
    const std::size_t spares =
        std::clamp<std::size_t>(kSpareBytes / std::max<std::size_t>(bytes, 1), 1, kSpareSurfaces);
    for (auto it = surfaces_.begin(); it != surfaces_.end();) {
        if (!is_free(*it)) {
            ++it;
        } else if (!chosen) {
            chosen = *it++;
        } else if (spare < spares) {
            ++spare;
            ++it;
        } else {
            CFRelease(*it);  // more free surfaces than the pool needs after a burst of holding
            it = surfaces_.erase(it);
        }
    }
    if (chosen) return chosen;

    IOSurfaceRef fresh = create_surface(width, height, format);
    if (fresh) surfaces_.push_back(fresh);
    return fresh;
}

}  // namespace zelk
