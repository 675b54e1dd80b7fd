// Sample buffers to and from the camera service's Frame messages.
#include "CameraServiceFrames.h"

#include "CameraServiceLog.h"

#include <CoreVideo/CoreVideo.h>
#include <IOSurface/IOSurface.h>

namespace plimo_camera_service {

namespace {

// Converts a sample buffer into a Frame message with a file descriptor, and such a pair back into
// a sample buffer. Outgoing, the path goes from the image buffer to its IOSurface, whose shared
// description fills the message. Incoming, it is rebuilt in order: surface, pixel buffer, format
// description, sample buffer, each step needing the one before. Any step that fails ends the
// conversion with an empty result.
WireTime toWire(CMTime t) { return {t.value, t.timescale, t.flags, t.epoch}; }

CMTime fromWire(const WireTime& w) {
    CMTime t;
    t.value = w.value;
    // The flags carry the validity bit, so a time of kCMTimeInvalid (flags 0) arrives still
    // invalid.
    t.timescale = w.timescale;
    t.flags = w.flags;
    t.epoch = w.epoch;
    return t;
}

}  // namespace

std::optional<OutgoingFrame> frameFromSampleBuffer(CMSampleBufferRef sampleBuffer) {
    if (!sampleBuffer)
        return std::nullopt;
    CVImageBufferRef image = CMSampleBufferGetImageBuffer(sampleBuffer);
    // An image buffer is the more general type; the type check is what makes the cast below valid.
    if (!image || CFGetTypeID(image) != CVPixelBufferGetTypeID())
        return std::nullopt;
    // A Get call, so the surface stays owned by the pixel buffer and is not released here.
    IOSurfaceRef surface = CVPixelBufferGetIOSurface(static_cast<CVPixelBufferRef>(image));
    if (!surface)
        return std::nullopt;
    IOSurfaceSharedInfo info{};
    UniqueFd fd(IOSurfaceCreateFileDescriptor(surface, &info));
    if (!fd.valid())
        return std::nullopt;
    OutgoingFrame frame;
    frame.fd = std::move(fd);
    Message& m = frame.message;
    m.type = MessageType::Frame;
    m.duration = toWire(CMSampleBufferGetDuration(sampleBuffer));
    m.presentation = toWire(CMSampleBufferGetPresentationTimeStamp(sampleBuffer));
    m.decode = toWire(CMSampleBufferGetDecodeTimeStamp(sampleBuffer));
    // Filled by position: the order must follow the member order of the message's surface
    // description.
    m.surface = {info.magic,        info.version,           info.id,
                 info.width,        info.height,            info.pixel_format,
                 info.bytes_per_element, info.bytes_per_row, info.alloc_size,
                 info.file_size};
    return frame;
}

CMSampleBufferRef sampleBufferFromFrame(const Message& m, int fd) {
    IOSurfaceSharedInfo info{};
    info.magic = m.surface.magic;
    info.version = m.surface.version;
    info.id = m.surface.id;
    info.width = m.surface.width;
    info.height = m.surface.height;
    info.pixel_format = m.surface.pixel_format;
    info.bytes_per_element = m.surface.bytes_per_element;
    info.bytes_per_row = m.surface.bytes_per_row;
    info.alloc_size = m.surface.alloc_size;
    info.file_size = m.surface.file_size;
    // Checks the descriptor against the description (sealed memfd, sizes, header).
    IOSurfaceRef surface = IOSurfaceLookupFromFileDescriptor(fd, &info);
    if (!surface)
        return nullptr;
    CVPixelBufferRef pixels = nullptr;
    CVReturn rv = CVPixelBufferCreateWithIOSurface(kCFAllocatorDefault, surface, nullptr, &pixels);
    // The pixel buffer keeps its own reference to the surface. Releasing ours before the check
    // covers the failure path as well.
    CFRelease(surface);
    if (rv != kCVReturnSuccess || !pixels)
        return nullptr;
    CMVideoFormatDescriptionRef format = nullptr;
    if (CMVideoFormatDescriptionCreateForImageBuffer(kCFAllocatorDefault, pixels, &format) != 0 || !format) {
        CVPixelBufferRelease(pixels);
        return nullptr;
    }
    CMSampleTimingInfo timing;
    timing.duration = fromWire(m.duration);
    timing.presentationTimeStamp = fromWire(m.presentation);
    timing.decodeTimeStamp = fromWire(m.decode);
    CMSampleBufferRef sampleBuffer = nullptr;
    // The true marks the data as ready, so no make-ready callback is needed.
    OSStatus status = CMSampleBufferCreateForImageBuffer(kCFAllocatorDefault, pixels, true, nullptr, nullptr, format,
                                                         &timing, &sampleBuffer);
    // Released before the status is looked at, so neither leaks on failure; on success the sample
    // buffer holds its own references.
    CFRelease(format);
    CVPixelBufferRelease(pixels);
    if (status != 0)
        return nullptr;
    return sampleBuffer;
}

}  // namespace plimo_camera_service
