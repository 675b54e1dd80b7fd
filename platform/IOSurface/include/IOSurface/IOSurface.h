// IOSurface: pixel memory that several processes can map at once. Mirrors the platform's C API;
// on Linux a surface is a sealed memfd whose first page is a small shared header (geometry, the
// use count and the modification seed), followed by the pixels. Simplifications: planes only for
// the two-plane 4:2:0 formats '420v' and '420f', laid out from the size (luma, then the Cb/Cr
// pairs at the luma plane's row stride), as a pixel buffer pool would lay them out; the
// use count is one count shared by every process that maps the surface (IOSurfaceGetUseCount and
// IOSurfaceIsInUse both read it); a process gives back, when its surface object is destroyed, any
// use counts that object still holds, but a process that dies keeps its counts; no look-up by
// identifier. A surface crosses to another process as a descriptor plus an IOSurfaceSharedInfo
// (IOSurfaceCreateFileDescriptor / ...LookupFromFileDescriptor), the stand-in for
// IOSurfaceCreateMachPort / IOSurfaceLookupFromMachPort.
#pragma once

#include <CoreFoundation/CoreFoundation.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#ifndef PLIMO_KERN_RETURN_DEFINED
#define PLIMO_KERN_RETURN_DEFINED
typedef int kern_return_t;
typedef kern_return_t IOReturn;
#endif

// IOKit status values used by the surface calls.
#define kIOReturnSuccess 0
#define kIOReturnNoMemory ((IOReturn)0xe00002bd)
#define kIOReturnBadArgument ((IOReturn)0xe00002c2)
#define kIOReturnCannotLock ((IOReturn)0xe00002cc)

typedef struct __IOSurface* IOSurfaceRef;
typedef uint32_t IOSurfaceID;

typedef uint32_t IOSurfaceLockOptions;
enum { kIOSurfaceLockReadOnly = 0x00000001, kIOSurfaceLockAvoidSync = 0x00000002 };

// Property keys; their texts are the names without the leading k ("IOSurfaceWidth", ...).
extern const CFStringRef kIOSurfaceWidth;
extern const CFStringRef kIOSurfaceHeight;
extern const CFStringRef kIOSurfaceBytesPerRow;
extern const CFStringRef kIOSurfaceBytesPerElement;
extern const CFStringRef kIOSurfacePixelFormat;
extern const CFStringRef kIOSurfaceAllocSize;
extern const CFStringRef kIOSurfaceIsGlobal;

CFTypeID IOSurfaceGetTypeID(void);

// Width and height are required (1..65535). Bytes per element defaults to 4 for the 32-bit
// pixel formats (BGRA, RGBA, ARGB, ABGR) and 1 otherwise; bytes per row defaults to
// width x bytes per element, aligned; a given bytes per row must hold a full row. NULL when the
// properties are missing, not numbers, out of range, or the memory cannot be had.
IOSurfaceRef IOSurfaceCreate(CFDictionaryRef properties);
IOSurfaceID IOSurfaceGetID(IOSurfaceRef buffer);

// Locks bound CPU access. Unlocking without kIOSurfaceLockReadOnly advances the seed.
// Unlocking a surface that this object has not locked answers kIOReturnBadArgument and changes
// nothing. Locks are advisory: the base address is valid for the surface's whole life.
kern_return_t IOSurfaceLock(IOSurfaceRef buffer, IOSurfaceLockOptions options, uint32_t* seed);
kern_return_t IOSurfaceUnlock(IOSurfaceRef buffer, IOSurfaceLockOptions options, uint32_t* seed);
void* IOSurfaceGetBaseAddress(IOSurfaceRef buffer);
uint32_t IOSurfaceGetSeed(IOSurfaceRef buffer);

size_t IOSurfaceGetAllocSize(IOSurfaceRef buffer);
size_t IOSurfaceGetWidth(IOSurfaceRef buffer);
size_t IOSurfaceGetHeight(IOSurfaceRef buffer);
size_t IOSurfaceGetBytesPerElement(IOSurfaceRef buffer);
size_t IOSurfaceGetBytesPerRow(IOSurfaceRef buffer);
OSType IOSurfaceGetPixelFormat(IOSurfaceRef buffer);

// Planes: 2 for '420v' and '420f' (luma bytes; Cb, Cr pairs at half the width and height), 0 for
// a surface without planes, whose plane 0 is the whole surface. 0 (or NULL) for a plane that the
// surface does not have. For the planar formats the surface's bytes per element is 1 and its bytes
// per row is the luma plane's.
size_t IOSurfaceGetPlaneCount(IOSurfaceRef buffer);
size_t IOSurfaceGetWidthOfPlane(IOSurfaceRef buffer, size_t planeIndex);
size_t IOSurfaceGetHeightOfPlane(IOSurfaceRef buffer, size_t planeIndex);
size_t IOSurfaceGetBytesPerElementOfPlane(IOSurfaceRef buffer, size_t planeIndex);
size_t IOSurfaceGetBytesPerRowOfPlane(IOSurfaceRef buffer, size_t planeIndex);
void* IOSurfaceGetBaseAddressOfPlane(IOSurfaceRef buffer, size_t planeIndex);

// Use counts: thread- and process-safe (an atomic in the shared header). A decrement that this
// surface object did not increment is ignored, so the shared count never goes negative.
void IOSurfaceIncrementUseCount(IOSurfaceRef buffer);
void IOSurfaceDecrementUseCount(IOSurfaceRef buffer);
int32_t IOSurfaceGetUseCount(IOSurfaceRef buffer);
Boolean IOSurfaceIsInUse(IOSurfaceRef buffer);

// A new dictionary (the caller releases it) with the surface's width, height, pixel format,
// bytes per element, bytes per row and alloc size.
CFDictionaryRef IOSurfaceCopyAllValues(IOSurfaceRef buffer);

// Alignment: 64 bytes for row strides, 1 for every other property.
size_t IOSurfaceGetPropertyAlignment(CFStringRef property);
size_t IOSurfaceAlignProperty(CFStringRef property, size_t value);

// Hand-over to another process (Linux).
typedef struct {
    uint32_t magic;    // kIOSurfaceSharedInfoMagic
    uint32_t version;  // kIOSurfaceSharedInfoVersion
    IOSurfaceID id;
    uint32_t width;
    uint32_t height;
    uint32_t pixel_format;
    uint32_t bytes_per_element;
    uint32_t bytes_per_row;
    uint64_t alloc_size;  // bytes of pixel memory
    uint64_t file_size;   // bytes of the descriptor: header page + pixel memory, page-rounded
} IOSurfaceSharedInfo;
enum { kIOSurfaceSharedInfoMagic = 0x494F5346u /* 'IOSF' */, kIOSurfaceSharedInfoVersion = 1 };

// A new close-on-exec descriptor of the surface's memory (the caller closes it) and the surface's
// description in *info; -1 on failure.
int IOSurfaceCreateFileDescriptor(IOSurfaceRef buffer, IOSurfaceSharedInfo* info);
// The same surface rebuilt from a descriptor and its description (the caller keeps its fd; the
// surface holds its own duplicate). Everything is checked: the description must be consistent,
// the descriptor must be a sealed memfd (so it can never shrink under the mapping) at least as
// large as claimed, and the header inside it must agree with the description. NULL on any
// mismatch. The caller releases the result.
IOSurfaceRef IOSurfaceLookupFromFileDescriptor(int fd, const IOSurfaceSharedInfo* info);

#ifdef __cplusplus
}
#endif
