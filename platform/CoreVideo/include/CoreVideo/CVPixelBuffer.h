// CVPixelBuffer: a counted image buffer. Mirrors the platform's C API for single-plane buffers;
// every pixel buffer here is backed by an IOSurface, and holds that surface and one use count of
// it for as long as it lives (so a producer that reuses surfaces sees it as in use).
#pragma once

#include <CoreFoundation/CoreFoundation.h>
#include <CoreVideo/CVReturn.h>
#include <IOSurface/IOSurface.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct __CVBuffer* CVBufferRef;
typedef CVBufferRef CVImageBufferRef;
typedef CVImageBufferRef CVPixelBufferRef;

typedef uint64_t CVOptionFlags;

// Pixel formats (four-char codes, except the classic 32ARGB).
enum {
    kCVPixelFormatType_32ARGB = 0x00000020,
    kCVPixelFormatType_32BGRA = 0x42475241,         // 'BGRA'
    kCVPixelFormatType_32ABGR = 0x41424752,         // 'ABGR'
    kCVPixelFormatType_32RGBA = 0x52474241,         // 'RGBA'
    kCVPixelFormatType_OneComponent8 = 0x4C303038,  // 'L008'
    // Two planes, 4:2:0: luma, then Cb, Cr pairs; video range (16-235) and full range.
    kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange = 0x34323076,  // '420v'
    kCVPixelFormatType_420YpCbCr8BiPlanarFullRange = 0x34323066,   // '420f'
};

// Attribute keys.
extern const CFStringRef kCVPixelBufferPixelFormatTypeKey;
extern const CFStringRef kCVPixelBufferWidthKey;
extern const CFStringRef kCVPixelBufferHeightKey;
extern const CFStringRef kCVPixelBufferBytesPerRowAlignmentKey;
extern const CFStringRef kCVPixelBufferIOSurfacePropertiesKey;
extern const CFStringRef kCVPixelBufferIOSurfaceCoreAnimationCompatibilityKey;
extern const CFStringRef kCVPixelBufferCGImageCompatibilityKey;

CFTypeID CVPixelBufferGetTypeID(void);

// Supported formats: the four 32-bit formats above and OneComponent8. Answers
// kCVReturnInvalidArgument without an output, kCVReturnInvalidSize for a zero or too large size,
// kCVReturnInvalidPixelFormat for another format, kCVReturnInvalidPixelBufferAttributes when the
// attributes are not a dictionary, kCVReturnAllocationFailed when no surface could be made.
// Attributes read: kCVPixelBufferBytesPerRowAlignmentKey (a larger row alignment); the others
// are accepted and need nothing on Linux.
CVReturn CVPixelBufferCreate(CFAllocatorRef allocator, size_t width, size_t height,
                             OSType pixelFormatType, CFDictionaryRef pixelBufferAttributes,
                             CVPixelBufferRef* pixelBufferOut);
// Wraps the surface without copying (kCVReturnInvalidArgument without a surface or an output).
CVReturn CVPixelBufferCreateWithIOSurface(CFAllocatorRef allocator, IOSurfaceRef surface,
                                          CFDictionaryRef pixelBufferAttributes,
                                          CVPixelBufferRef* pixelBufferOut);

// Retain and release accept NULL and then do nothing.
CVPixelBufferRef CVPixelBufferRetain(CVPixelBufferRef texture);
void CVPixelBufferRelease(CVPixelBufferRef texture);

// The backing surface, not retained ("Get" rule).
IOSurfaceRef CVPixelBufferGetIOSurface(CVPixelBufferRef pixelBuffer);
size_t CVPixelBufferGetWidth(CVPixelBufferRef pixelBuffer);
size_t CVPixelBufferGetHeight(CVPixelBufferRef pixelBuffer);
OSType CVPixelBufferGetPixelFormatType(CVPixelBufferRef pixelBuffer);

#ifdef __cplusplus
}
#endif
