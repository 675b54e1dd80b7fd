// The Core Foundation, CoreMedia and dispatch names that the camera service's headers mention.
// They come from their own frameworks; until a framework's header is present these opaque
// stand-ins (same names and tags) keep the camera service's headers usable.
#pragma once

#include <cstdint>

#if __has_include(<CoreFoundation/CoreFoundation.h>)
#include <CoreFoundation/CoreFoundation.h>
#else
extern "C" {
typedef unsigned char Boolean;
typedef int32_t OSStatus;
typedef uint32_t UInt32;
typedef uint64_t UInt64;
typedef uint32_t FourCharCode;
typedef const void* CFTypeRef;
typedef const struct __CFString* CFStringRef;
typedef const struct __CFDictionary* CFDictionaryRef;
}
#endif

#if __has_include(<CoreMedia/CoreMedia.h>)
#include <CoreMedia/CoreMedia.h>
#else
extern "C" {
typedef struct opaqueCMSampleBuffer* CMSampleBufferRef;
typedef struct opaqueCMSimpleQueue* CMSimpleQueueRef;
typedef const struct opaqueCMFormatDescription* CMFormatDescriptionRef;
typedef CMFormatDescriptionRef CMVideoFormatDescriptionRef;
typedef int32_t CMTimeScale;
typedef int64_t CMTimeValue;
typedef int64_t CMTimeEpoch;
typedef uint32_t CMTimeFlags;
typedef struct {
    CMTimeValue value;
    CMTimeScale timescale;
    CMTimeFlags flags;
    CMTimeEpoch epoch;
} CMTime;
}
#endif

#if __has_include(<dispatch/dispatch.h>)
#include <dispatch/dispatch.h>
#else
struct dispatch_queue_s;
using dispatch_queue_t = dispatch_queue_s*;
#endif
