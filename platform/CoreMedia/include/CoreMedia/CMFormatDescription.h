// CMFormatDescription: an immutable counted description of a media format. Only video
// descriptions are offered.
#pragma once

#include <CoreMedia/CMBase.h>
#include <CoreVideo/CoreVideo.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    kCMFormatDescriptionError_InvalidParameter = -12710,
    kCMFormatDescriptionError_AllocationFailed = -12711,
    kCMFormatDescriptionError_ValueNotAvailable = -12718,
};

typedef const struct opaqueCMFormatDescription* CMFormatDescriptionRef;
typedef CMFormatDescriptionRef CMVideoFormatDescriptionRef;

typedef FourCharCode CMMediaType;
enum { kCMMediaType_Video = 0x76696465 /* 'vide' */ };

typedef FourCharCode CMVideoCodecType;
enum {
    kCMVideoCodecType_422YpCbCr8 = 0x32767579,  // '2vuy'
    kCMVideoCodecType_H264 = 0x61766331,        // 'avc1'
};

typedef struct {
    int32_t width;
    int32_t height;
} CMVideoDimensions;

// Width and height must not be negative; extensions (optional) are copied.
OSStatus CMVideoFormatDescriptionCreate(CFAllocatorRef allocator, CMVideoCodecType codecType,
                                        int32_t width, int32_t height, CFDictionaryRef extensions,
                                        CMVideoFormatDescriptionRef* formatDescriptionOut);
// Subtype = the buffer's pixel format, dimensions = its size.
OSStatus CMVideoFormatDescriptionCreateForImageBuffer(
    CFAllocatorRef allocator, CVImageBufferRef imageBuffer,
    CMVideoFormatDescriptionRef* formatDescriptionOut);
CMVideoDimensions CMVideoFormatDescriptionGetDimensions(CMVideoFormatDescriptionRef videoDesc);
FourCharCode CMFormatDescriptionGetMediaSubType(CMFormatDescriptionRef desc);
Boolean CMVideoFormatDescriptionMatchesImageBuffer(CMVideoFormatDescriptionRef videoDesc,
                                                   CVImageBufferRef imageBuffer);

#ifdef __cplusplus
}
#endif
