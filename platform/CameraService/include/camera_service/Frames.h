// Sample buffers across processes: a frame travels as its surface's descriptor, the surface's
// description (size, pixel format, stride) and the buffer's timing. No pixel is copied.
#pragma once

#include "camera_service/Protocol.h"
#include "camera_service/Socket.h"

#include <CoreMedia/CoreMedia.h>
#include <IOSurface/IOSurface.h>

#include <sys/types.h>

#include <vector>

namespace plimo_camera_service {

// The surfaces one peer has sent lately, kept mapped: a peer sends the same few surfaces of its
// pool again and again, and mapping and unmapping several megabytes for each picture costs more
// kernel time than the rest of the relay. An entry serves a new descriptor only when it is the
// very same memory (same file, same identifier and description), so an identifier that now
// names other memory is looked up afresh. An entry goes when the surface's creator has released
// it (checked on every look-up), when it has not been sent for kMaxIdleLookups look-ups (a
// creator that died never says it released anything), when newer surfaces push it out past the
// bound, and with clear(). Holds references only, no use counts, so it never makes a surface look
// in use. One thread at a time.
class SurfaceCache {
  public:
    static constexpr size_t kDefaultCapacity = 8;
    // About a second of pictures: a pool's surfaces come round far more often.
    static constexpr uint64_t kMaxIdleLookups = 64;

    explicit SurfaceCache(size_t capacity = kDefaultCapacity) : capacity_(capacity) {}
    ~SurfaceCache() { clear(); }
    SurfaceCache(const SurfaceCache&) = delete;
    SurfaceCache& operator=(const SurfaceCache&) = delete;

    // The surface that fd and info describe, retained for the caller; null when it does not
    // check out (IOSurfaceLookupFromFileDescriptor's checks). The caller keeps its fd.
    IOSurfaceRef surface(int fd, const IOSurfaceSharedInfo& info);
    void clear();

    size_t size() const { return entries_.size(); }
    bool holds(IOSurfaceID id) const;

  private:
    struct Entry {
        IOSurfaceSharedInfo info;
        dev_t device;
        ino_t inode;
        IOSurfaceRef surface;  // one reference
        uint64_t used;         // for the least recently used
    };

    const size_t capacity_;
    std::vector<Entry> entries_;
    uint64_t clock_ = 0;
};

struct OutgoingFrame {
    Message message;  // a Frame with its timing and surface description filled in
    UniqueFd fd;      // the surface's memory
};

// The frame of a sample buffer whose image buffer is surface-backed; nothing otherwise.
std::optional<OutgoingFrame> frameFromSampleBuffer(CMSampleBufferRef sampleBuffer);

// A new sample buffer (the caller releases it) over the surface that fd and the message describe,
// with the message's timing; null when the surface does not check out. With a cache, a surface
// the peer sent before is taken from it rather than mapped again.
CMSampleBufferRef sampleBufferFromFrame(const Message& message, int fd,
                                        SurfaceCache* cache = nullptr);

}  // namespace plimo_camera_service
