// Sample buffers to and from the camera service's Frame messages.
#include "camera_service/Frames.h"

#include "camera_service/Log.h"

#include <IOSurface/IOSurfacePrivate.h>

#include <CoreVideo/CoreVideo.h>

#include <sys/stat.h>

#include <algorithm>

namespace plimo_camera_service {

namespace {

// Turns a surface-backed sample buffer into a Frame message with a descriptor, and such a message
// back into a new sample buffer. Going out, timing and surface description are copied into the
// message. Coming in, the description is rebuilt, the surface comes from a SurfaceCache or a
// direct look-up, and it is wrapped in a pixel buffer and then a sample buffer. Each layer retains
// the one below, so the local references are dropped on the way.
WireTime toWire(CMTime t) {
    return {t.value, t.timescale, t.flags, t.epoch};
}

// Copies the flags as they came, so times that are invalid or indefinite stay so across the
// socket.
CMTime fromWire(const WireTime& w) {
    CMTime t;
    t.value = w.value;
    t.timescale = w.timescale;
    t.flags = w.flags;
    t.epoch = w.epoch;
    return t;
}

// A field added to the description must be compared here too, or the cache could serve a surface
// whose description differs in it.
bool sameDescription(const IOSurfaceSharedInfo& a, const IOSurfaceSharedInfo& b) {
    return a.magic == b.magic && a.version == b.version && a.id == b.id && a.width == b.width &&
           a.height == b.height && a.pixel_format == b.pixel_format &&
           a.bytes_per_element == b.bytes_per_element && a.bytes_per_row == b.bytes_per_row &&
           a.alloc_size == b.alloc_size && a.file_size == b.file_size;
}

}  // namespace

std::optional<OutgoingFrame> frameFromSampleBuffer(CMSampleBufferRef sampleBuffer) {
    if (!sampleBuffer) return std::nullopt;
    CVImageBufferRef image = CMSampleBufferGetImageBuffer(sampleBuffer);
    // An image buffer need not be a pixel buffer, so the type is tested before the cast below.
    if (!image || CFGetTypeID(image) != CVPixelBufferGetTypeID()) return std::nullopt;
    IOSurfaceRef surface = CVPixelBufferGetIOSurface(static_cast<CVPixelBufferRef>(image));
    if (!surface) return std::nullopt;
    IOSurfaceSharedInfo info{};
    // Owned from here on, so an early return closes it. The image and surface above are borrowed
    // from the sample buffer and are not released.
    UniqueFd fd(IOSurfaceCreateFileDescriptor(surface, &info));
    if (!fd.valid()) return std::nullopt;
    OutgoingFrame frame;
    frame.fd = std::move(fd);
    Message& m = frame.message;
    // Stream, discontinuity, id, sequence and host time keep their zero defaults; they are the
    // caller's to fill in.
    m.type = MessageType::Frame;
    m.duration = toWire(CMSampleBufferGetDuration(sampleBuffer));
    m.presentation = toWire(CMSampleBufferGetPresentationTimeStamp(sampleBuffer));
    m.decode = toWire(CMSampleBufferGetDecodeTimeStamp(sampleBuffer));
    m.surface = {info.magic,
                 info.version,
                 info.id,
                 info.width,
                 info.height,
                 info.pixel_format,
                 info.bytes_per_element,
                 info.bytes_per_row,
                 info.alloc_size,
                 info.file_size};
    return frame;
}

IOSurfaceRef SurfaceCache::surface(int fd, const IOSurfaceSharedInfo& info) {
    // Time here is counted in look-ups, including those that end in failure.
    ++clock_;
    // What the owner has let go of, or no longer sends, is not kept a moment longer.
    std::erase_if(entries_, [this](const Entry& e) {
        // An entry last used at look-up 10 survives look-up 74 (74 - 10 = 64) and goes at 75.
        if (!plimo_iosurface_released_by_creator(e.surface) && clock_ - e.used <= kMaxIdleLookups)
            return false;
        CFRelease(e.surface);
        return true;
    });
    struct stat st;
    if (::fstat(fd, &st) != 0) return nullptr;
    for (auto& e : entries_) {
        // At most one entry exists per identifier, because a mismatched one is removed below
        // before its successor is added.
        if (e.info.id != info.id) continue;
        // The file decides: while this entry holds its file open, no other file has its inode.
        if (e.device == st.st_dev && e.inode == st.st_ino && sameDescription(e.info, info)) {
            e.used = clock_;
            // This reference is the caller's; the entry keeps its own.
            CFRetain(e.surface);
            return e.surface;
        }
        // The identifier names other memory now: the old entry has nothing more to serve.
        CFRelease(e.surface);
        // The last entry fills the gap, which is fine because age is kept in used and not in the
        // order. The loop must end here, as the removal invalidates its end iterator.
        e = entries_.back();
        entries_.pop_back();
        break;
    }
    IOSurfaceRef fresh = IOSurfaceLookupFromFileDescriptor(fd, &info);
    if (!fresh || capacity_ == 0) return fresh;
    if (entries_.size() >= capacity_) {
        auto oldest =
            std::min_element(entries_.begin(), entries_.end(),
                             [](const Entry& a, const Entry& b) { return a.used < b.used; });
        CFRelease(oldest->surface);
        entries_.erase(oldest);
    }
    // The look-up's reference goes to the caller, so the entry needs a second one.
    CFRetain(fresh);
    entries_.push_back({info, st.st_dev, st.st_ino, fresh, clock_});
    return fresh;
}

void SurfaceCache::clear() {
    for (auto& e : entries_) CFRelease(e.surface);
    entries_.clear();
}

bool SurfaceCache::holds(IOSurfaceID id) const {
    // Does not count as a use and sweeps nothing, so it can still report an entry that the next
    // surface() call drops.
    return std::any_of(entries_.begin(), entries_.end(),
                       [id](const Entry& e) { return e.info.id == id; });
}

CMSampleBufferRef sampleBufferFromFrame(const Message& m, int fd, SurfaceCache* cache) {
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
    IOSurfaceRef surface =
        cache ? cache->surface(fd, info) : IOSurfaceLookupFromFileDescriptor(fd, &info);
    if (!surface) return nullptr;
    CVPixelBufferRef pixels = nullptr;
    CVReturn rv = CVPixelBufferCreateWithIOSurface(kCFAllocatorDefault, surface, nullptr, &pixels);
    // Dropped before rv is examined, so success and failure alike leave no reference behind; on
    // success the pixel buffer holds its own.
    CFRelease(surface);
    if (rv != kCVReturnSuccess || !pixels) return nullptr;
    CMVideoFormatDescriptionRef format = nullptr;
    if (CMVideoFormatDescriptionCreateForImageBuffer(kCFAllocatorDefault, pixels, &format) != 0 ||
        !format) {
        CVPixelBufferRelease(pixels);
        return nullptr;
    }
    CMSampleTimingInfo timing;
    timing.duration = fromWire(m.duration);
    timing.presentationTimeStamp = fromWire(m.presentation);
    timing.decodeTimeStamp = fromWire(m.decode);
    CMSampleBufferRef sampleBuffer = nullptr;
    OSStatus status = CMSampleBufferCreateForImageBuffer(kCFAllocatorDefault, pixels, true, nullptr,
                                                         nullptr, format, &timing, &sampleBuffer);
    CFRelease(format);
    CVPixelBufferRelease(pixels);
    if (status != 0) return nullptr;
    return sampleBuffer;
}

}  // namespace plimo_camera_service
