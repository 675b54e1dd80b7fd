// Pixel buffers over IOSurfaces.
#include <CoreFoundation/CFRuntime.h>
#include <CoreVideo/CoreVideo.h>

#include <cstdio>

namespace {

// Makes pixel buffers as counted objects around an IOSurface. One create function describes and
// makes a new surface, the other wraps a surface it is given, and both end in a __CVBuffer that
// holds the surface until the buffer's last release. Nothing about the picture is stored beside
// the surface, so size and format are read from it on each query. The object's type is registered
// on first use, and as_buffer() passes it to the cast from the public reference to the object.
CFTypeID pixel_buffer_type_id() {
    static const CFTypeID id = _CFRuntimeRegisterClass("CVPixelBuffer");
    return id;
}

// Doubles as the list of formats that CVPixelBufferCreate() can make: 0 means not supported, so
// the two-plane 420 formats, though named in the header, are refused there with
// kCVReturnInvalidPixelFormat.
size_t bytes_per_element(OSType format) {
    switch (format) {
        case kCVPixelFormatType_32ARGB:
        case kCVPixelFormatType_32BGRA:
        case kCVPixelFormatType_32ABGR:
        case kCVPixelFormatType_32RGBA:
            return 4;
        case kCVPixelFormatType_OneComponent8:
            return 1;
        default:
            return 0;
    }
}

}  // namespace

struct __CVBuffer : __CFRuntimeBase {
    // Takes a reference and one use count of the surface for the buffer's whole life.
    explicit __CVBuffer(IOSurfaceRef s) : __CFRuntimeBase(pixel_buffer_type_id()), surface(s) {
        CFRetain(surface);
        IOSurfaceIncrementUseCount(surface);
    }
    ~__CVBuffer() override {
        // The use count goes first, since the release may free the surface.
        IOSurfaceDecrementUseCount(surface);
        CFRelease(surface);
    }
    std::string cf_describe() const override {
        char text[160];
        std::snprintf(text, sizeof text,
                      "width = %zu, height = %zu, pixelFormat = 0x%08X, iosurface = %p",
                      IOSurfaceGetWidth(surface), IOSurfaceGetHeight(surface),
                      IOSurfaceGetPixelFormat(surface), static_cast<const void*>(surface));
        return text;
    }
    const IOSurfaceRef surface;
};

namespace {

__CVBuffer* as_buffer(CVPixelBufferRef b, const char* caller) {
    return _CFRuntimeCast<__CVBuffer>(b, pixel_buffer_type_id(), caller);
}

}  // namespace

const CFStringRef kCVPixelBufferPixelFormatTypeKey = CFSTR("PixelFormatType");
const CFStringRef kCVPixelBufferWidthKey = CFSTR("Width");
const CFStringRef kCVPixelBufferHeightKey = CFSTR("Height");
const CFStringRef kCVPixelBufferBytesPerRowAlignmentKey = CFSTR("BytesPerRowAlignment");
const CFStringRef kCVPixelBufferIOSurfacePropertiesKey = CFSTR("IOSurfaceProperties");
const CFStringRef kCVPixelBufferIOSurfaceCoreAnimationCompatibilityKey =
    CFSTR("IOSurfaceCoreAnimationCompatibility");
const CFStringRef kCVPixelBufferCGImageCompatibilityKey = CFSTR("CGImageCompatibility");

CFTypeID CVPixelBufferGetTypeID(void) {
    return pixel_buffer_type_id();
}

CVReturn CVPixelBufferCreate(CFAllocatorRef, size_t width, size_t height, OSType pixelFormatType,
                             CFDictionaryRef pixelBufferAttributes,
                             CVPixelBufferRef* pixelBufferOut) {
    if (pixelBufferOut == nullptr) return kCVReturnInvalidArgument;
    *pixelBufferOut = nullptr;
    // The limit also keeps the row arithmetic small: the widest row is 65535 * 4 = 262140 bytes
    // before alignment.
    if (width == 0 || height == 0 || width > 65535 || height > 65535) return kCVReturnInvalidSize;
    size_t bpe = bytes_per_element(pixelFormatType);
    if (bpe == 0) return kCVReturnInvalidPixelFormat;
    int64_t alignment = 0;
    if (pixelBufferAttributes != nullptr) {
        if (CFGetTypeID(pixelBufferAttributes) != CFDictionaryGetTypeID())
            return kCVReturnInvalidPixelBufferAttributes;
        // An alignment of 0 or 1 is accepted and changes nothing below; other values need not be
        // powers of two.
        if (_CFDictionaryGetSInt64ForEqualKey(pixelBufferAttributes,
                                              kCVPixelBufferBytesPerRowAlignmentKey, alignment) &&
            (alignment < 0 || alignment > 4096))
            return kCVReturnInvalidPixelBufferAttributes;
    }
    size_t bpr = IOSurfaceAlignProperty(kIOSurfaceBytesPerRow, width * bpe);
    // Rounds the row length up to the next multiple of the caller's alignment by whole-number
    // division: 448 bytes with an alignment of 256 become (448 + 255) / 256 * 256 = 512.
    if (alignment > 1) bpr = (bpr + size_t(alignment) - 1) / size_t(alignment) * size_t(alignment);

    CFMutableDictionaryRef props = CFDictionaryCreateMutable(
        nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
    // The dictionary's value callbacks retain the number, so our own reference is given back at
    // once.
    auto put = [props](CFStringRef key, int64_t value) {
        CFNumberRef n = CFNumberCreate(nullptr, kCFNumberSInt64Type, &value);
        CFDictionarySetValue(props, key, n);
        CFRelease(n);
    };
    put(kIOSurfaceWidth, int64_t(width));
    put(kIOSurfaceHeight, int64_t(height));
    put(kIOSurfacePixelFormat, pixelFormatType);
    put(kIOSurfaceBytesPerElement, int64_t(bpe));
    put(kIOSurfaceBytesPerRow, int64_t(bpr));
    IOSurfaceRef surface = IOSurfaceCreate(props);
    // Released before the result is looked at, so that the failure return leaves nothing behind.
    CFRelease(props);
    if (surface == nullptr) return kCVReturnAllocationFailed;
    *pixelBufferOut = new __CVBuffer(surface);
    CFRelease(surface);  // the buffer holds its own reference
    return kCVReturnSuccess;
}

// The caller keeps its own reference to the surface, as the buffer takes another. The format is
// not checked with bytes_per_element() here, so a buffer can wrap a surface whose format
// CVPixelBufferCreate() would refuse.
CVReturn CVPixelBufferCreateWithIOSurface(CFAllocatorRef, IOSurfaceRef surface, CFDictionaryRef,
                                          CVPixelBufferRef* pixelBufferOut) {
    if (pixelBufferOut == nullptr) return kCVReturnInvalidArgument;
    *pixelBufferOut = nullptr;
    if (surface == nullptr || CFGetTypeID(surface) != IOSurfaceGetTypeID())
        return kCVReturnInvalidArgument;
    *pixelBufferOut = new __CVBuffer(surface);
    return kCVReturnSuccess;
}

CVPixelBufferRef CVPixelBufferRetain(CVPixelBufferRef texture) {
    if (texture != nullptr) CFRetain(texture);
    return texture;
}

void CVPixelBufferRelease(CVPixelBufferRef texture) {
    if (texture != nullptr) CFRelease(texture);
}

// The pointer is good only while the buffer, or another reference, holds the surface; a caller
// that needs it longer must retain it.
IOSurfaceRef CVPixelBufferGetIOSurface(CVPixelBufferRef pixelBuffer) {
    // NULL for NULL, as the platform answers for a buffer without a surface.
    return pixelBuffer == nullptr ? nullptr
                                  : as_buffer(pixelBuffer, "CVPixelBufferGetIOSurface")->surface;
}
size_t CVPixelBufferGetWidth(CVPixelBufferRef b) {
    return IOSurfaceGetWidth(as_buffer(b, "CVPixelBufferGetWidth")->surface);
}
size_t CVPixelBufferGetHeight(CVPixelBufferRef b) {
    return IOSurfaceGetHeight(as_buffer(b, "CVPixelBufferGetHeight")->surface);
}
OSType CVPixelBufferGetPixelFormatType(CVPixelBufferRef b) {
    return IOSurfaceGetPixelFormat(as_buffer(b, "CVPixelBufferGetPixelFormatType")->surface);
}
