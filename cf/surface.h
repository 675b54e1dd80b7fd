// A new surface from its shape, so that callers need not spell out the platform's property
// dictionary. Header only, like cf/ref.h.
#pragma once

#include <CoreFoundation/CoreFoundation.h>
#include <IOSurface/IOSurface.h>

#include <cstddef>

#include "cf/ref.h"

namespace cf {

struct SurfaceShape {
    long long width = 0, height = 0;
    OSType format = 0x42475241;  // 'BGRA'
    std::size_t bytes_per_element = 4;
    std::size_t bytes_per_row = 0;  // 0: the platform's own choice
};

// The new surface, or an empty holder when the platform refuses the shape.
inline Ref<IOSurfaceRef> create_surface(const SurfaceShape& shape) {
    auto properties = Ref<CFMutableDictionaryRef>::adopt(CFDictionaryCreateMutable(
        kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
    if (!properties) return {};
    auto set = [&](CFStringRef key, long long value) {
        auto number = Ref<CFNumberRef>::adopt(
            CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt64Type, &value));
        CFDictionarySetValue(properties.get(), key, number.get());
    };
    set(kIOSurfaceWidth, shape.width);
    set(kIOSurfaceHeight, shape.height);
    set(kIOSurfacePixelFormat, shape.format);
    set(kIOSurfaceBytesPerElement, static_cast<long long>(shape.bytes_per_element));
    if (shape.bytes_per_row)
        set(kIOSurfaceBytesPerRow, static_cast<long long>(shape.bytes_per_row));
    return Ref<IOSurfaceRef>::adopt(IOSurfaceCreate(properties.get()));
}

}  // namespace cf
