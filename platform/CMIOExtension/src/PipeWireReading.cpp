// Reading the pictures into the PipeWire nodes' buffers. PipeWire fixes a node's buffers (memfds
// that it allocates and every consumer maps) when a consumer negotiates, while each picture arrives
// in a surface of its own. So each picture is copied once into a node buffer, which all consumers
// of the node then share without a copy.
#include "PipeWireImpl.h"

#include "PipeWirePicture.h"
#include "camera_service/Log.h"

#include <spa/buffer/meta.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace plimo_camera_service {

// Takes the waiting picture out of the node under the lock and copies it after the lock is
// released, so whoever hands over the next picture does not wait for the copy. A picture taken
// before the node has negotiated is given back unused.
void PipeWireNodes::Impl::onProcess(void* data) {
    auto& n = *static_cast<PipeWireNode*>(data);
    plimo_cf::Owned<CMSampleBufferRef> picture;  // given back once it is in a node buffer
    uint64_t host_ns;
    {
        std::lock_guard lock(n.mutex);
        picture = std::move(n.pending);
        host_ns = n.pending_host_ns;
    }
    if (!picture) return;
    if (n.negotiated) {
        if (pw_buffer* b = dequeueFreeBuffer(n)) {
            fill(n, *b->buffer, picture.get(), host_ns);
            // A dequeued buffer has to be queued again whether or not fill() succeeded, or the
            // node would lose it. A failed fill leaves it marked corrupted with size 0.
            pw_stream_queue_buffer(n.pw, b);
            n.delivered.fetch_add(1, std::memory_order_relaxed);
        } else {
            // Every buffer is on its way to consumers or held by one: this picture is skipped.
            n.no_buffer.fetch_add(1, std::memory_order_relaxed);
        }
    }
}

// Gets a buffer that no consumer holds, or null to skip this picture. all_busy_since_ns is the
// host time at which the current run of EBUSY failures began, and 0 means there is none. Once the
// run has lasted kAllHeldLimit_ns, the holds are cleared and the dequeue is tried again.
pw_buffer* PipeWireNodes::Impl::dequeueFreeBuffer(PipeWireNode& n) {
    if (pw_buffer* b = tryDequeue(n)) {
        n.all_busy_since_ns = 0;
        return b;
    }
    // This relies on the errno that tryDequeue() leaves behind, so no other call may come between
    // them. Another error says nothing about holds and must not start the clock.
    if (errno != EBUSY) return nullptr;
    const uint64_t now = static_cast<uint64_t>(CMClockGetTime(CMClockGetHostTimeClock()).value);
    if (n.all_busy_since_ns == 0) n.all_busy_since_ns = now;
    if (now - n.all_busy_since_ns < kAllHeldLimit_ns) return nullptr;
    debugLog("camera service: PipeWire node %s: every buffer held for %llu ms: holds taken back",
             n.spec.name.c_str(),
             static_cast<unsigned long long>((now - n.all_busy_since_ns) / 1000000));
    releaseHolds(n);
    // The time starts afresh, so the consumers get the full limit again before their next holds
    // are cleared.
    n.all_busy_since_ns = 0;
    return tryDequeue(n);
}

// EBUSY concerns the one buffer that was looked at, while another may be free. So the dequeue is
// repeated up to once per buffer, and at least once when the list is empty. Success or another
// error ends the search at once.
pw_buffer* PipeWireNodes::Impl::tryDequeue(PipeWireNode& n) {
    for (size_t tries = std::max<size_t>(n.buffers.size(), 1); tries > 0; --tries) {
        pw_buffer* b = pw_stream_dequeue_buffer(n.pw);
        if (b || errno != EBUSY) return b;
    }
    return nullptr;
}

// Sets the hold count of the node's buffers to zero. A consumer still reading such a buffer may
// then see a later picture written into it, which is why this waits for the time limit. The store
// is atomic because consumers in other processes change the same counter.
void PipeWireNodes::Impl::releaseHolds(PipeWireNode& n) {
    for (pw_buffer* b : n.buffers) {
        auto* busy = static_cast<spa_meta_busy*>(
            spa_buffer_find_meta_data(b->buffer, SPA_META_Busy, sizeof(spa_meta_busy)));
        if (busy) __atomic_store_n(&busy->count, 0, __ATOMIC_SEQ_CST);
    }
}

// Describes the buffer as corrupted and empty first, and as valid only after the copy has
// succeeded. Each early return therefore leaves a buffer that consumers can recognise as having no
// picture.
void PipeWireNodes::Impl::fill(PipeWireNode& n, spa_buffer& buf, CMSampleBufferRef picture,
                               uint64_t host_ns) {
    spa_data& d = buf.datas[0];
    const size_t stride = n.layout.stride;
    const size_t size = n.layout.size;
    d.chunk->offset = 0;
    d.chunk->stride = static_cast<int32_t>(stride);
    d.chunk->size = 0;
    d.chunk->flags = SPA_CHUNK_FLAG_CORRUPTED;
    if (!d.data || d.maxsize < size) return;
    if (!copyPicture(n, picture, static_cast<uint8_t*>(d.data), size)) return;
    d.chunk->size = static_cast<uint32_t>(size);
    d.chunk->flags = SPA_CHUNK_FLAG_NONE;
    if (auto* h = static_cast<spa_meta_header*>(
            spa_buffer_find_meta_data(&buf, SPA_META_Header, sizeof(spa_meta_header)))) {
        h->flags = 0;
        h->offset = 0;
        h->pts = presentationTime_ns(picture).value_or(static_cast<int64_t>(host_ns));
        h->dts_offset = 0;
        // The number advances only for pictures that were copied, so a failed copy leaves no gap
        // in the sequence.
        h->seq = n.seq++;
    }
}

// Converts a time to nanoseconds, rounding towards zero: 3003 at a timescale of 90000 gives
// 33366666. Invalid, indefinite and infinite times give no value, and fill() then uses the host
// time.
std::optional<int64_t> PipeWireNodes::Impl::presentationTime_ns(CMSampleBufferRef picture) {
    const CMTime t = CMSampleBufferGetPresentationTimeStamp(picture);
    if (!CMTIME_IS_NUMERIC(t) || t.timescale <= 0) return std::nullopt;
    // The product needs 128 bits: a value of 10^13, under three hours in nanoseconds, times 10^9
    // is already past the 64-bit range.
    return static_cast<int64_t>(static_cast<__int128>(t.value) * 1000000000 / t.timescale);
}

// Reads the pixels through the surface's file descriptor instead of mapping it. out must have room
// for the surface's height in rows of out_stride bytes. On failure part of out may already be
// written.
bool PipeWireNodes::Impl::readSurface(IOSurfaceRef surface, uint8_t* out, size_t out_stride) {
    IOSurfaceSharedInfo info;
    const int fd = IOSurfaceCreateFileDescriptor(surface, &info);
    if (fd < 0) return false;
    // The descriptor holds a header page, then the pixel memory, page-rounded.
    const uint64_t page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
    // With pages of 4096 bytes, an alloc_size of 10000 takes 12288 bytes; in a file of 16384 the
    // pixels start at 4096.
    const uint64_t pixel_bytes = (info.alloc_size + page - 1) / page * page;
    const uint64_t row_bytes = static_cast<uint64_t>(info.width) * 4;
    // The height is tested before height - 1 is formed, and the file size before it is used in the
    // subtraction below. The last row needs its pixels but not its padding. If a test fails
    // nothing is read, and the descriptor is still closed at the end.
    bool ok = info.bytes_per_element == 4 && info.height > 0 && info.file_size >= pixel_bytes &&
              info.bytes_per_row >= row_bytes &&
              static_cast<uint64_t>(info.bytes_per_row) * (info.height - 1) + row_bytes <=
                  info.alloc_size;
    const uint64_t offset = info.file_size - pixel_bytes;
    auto read_all = [fd](uint8_t* to, uint64_t size, uint64_t at) {
        while (size > 0) {
            const ssize_t n = ::pread(fd, to, size, static_cast<off_t>(at));
            // An interrupted read is repeated and a short one continued. A result of 0 means the
            // file ended too early and counts as failure.
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            to += n;
            size -= static_cast<uint64_t>(n);
            at += static_cast<uint64_t>(n);
        }
        return true;
    };
    // With equal strides the whole picture, padding included, is one read that stops after the
    // last row's pixels.
    if (ok && info.bytes_per_row == out_stride) {
        ok = read_all(
            out, static_cast<uint64_t>(info.bytes_per_row) * (info.height - 1) + row_bytes, offset);
    } else {
        for (uint32_t y = 0; ok && y < info.height; ++y)
            ok = read_all(out + y * out_stride, row_bytes,
                          offset + static_cast<uint64_t>(y) * info.bytes_per_row);
    }
    ::close(fd);
    return ok;
}

// Brings the picture into the node's size and format by one of three ways: straight from the
// surface, from the cached result, or by reading, scaling and converting. A picture without a
// surface, or not in 32-bit BGRA or RGBA, is refused.
bool PipeWireNodes::Impl::copyPicture(PipeWireNode& n, CMSampleBufferRef picture, uint8_t* out,
                                      size_t out_size) {
    CVImageBufferRef image = CMSampleBufferGetImageBuffer(picture);
    IOSurfaceRef surface = image ? CVPixelBufferGetIOSurface(image) : nullptr;
    if (!surface) return false;
    const OSType format = IOSurfaceGetPixelFormat(surface);
    if (IOSurfaceGetBytesPerElement(surface) != 4 ||
        (format != kCVPixelFormatType_32BGRA && format != kCVPixelFormatType_32RGBA))
        return false;
    PictureView picture_view;
    picture_view.width = static_cast<int>(IOSurfaceGetWidth(surface));
    picture_view.height = static_cast<int>(IOSurfaceGetHeight(surface));
    // This is the stride of the packed copy in staging, not that of the surface; readSurface()
    // leaves the row padding out.
    picture_view.stride = static_cast<size_t>(picture_view.width) * 4;
    picture_view.order =
        format == kCVPixelFormatType_32RGBA ? ChannelOrder::kRGB : ChannelOrder::kBGR;
    const bool scaled = picture_view.width != n.width || picture_view.height != n.height;
    if (!scaled && isPacked32(n.format) && picture_view.order == channelOrderOf(n.format)) {
        // The common case: straight from the surface into the node buffer, one copy.
        if (IOSurfaceLock(surface, kIOSurfaceLockReadOnly, nullptr) != 0) return false;
        const bool ok = readSurface(surface, out, n.layout.stride);
        IOSurfaceUnlock(surface, kIOSurfaceLockReadOnly, nullptr);
        return ok;
    }
    // The same image sent again costs one memcpy. The cache retains its image, so a new image
    // cannot appear at the same address and be mistaken for it.
    if (n.cache.image.get() == image && n.cache.pixels.size() == out_size) {
        std::memcpy(out, n.cache.pixels.data(), out_size);
        return true;
    }
    // Cleared before the work starts, so a failure further down cannot leave an older result
    // behind.
    n.cache.clear();
    if (IOSurfaceLock(surface, kIOSurfaceLockReadOnly, nullptr) != 0) return false;
    n.staging.resize(picture_view.stride * static_cast<size_t>(picture_view.height));
    const bool read = readSurface(surface, n.staging.data(), picture_view.stride);
    IOSurfaceUnlock(surface, kIOSurfaceLockReadOnly, nullptr);
    if (!read) return false;
    picture_view.pixels = n.staging.data();
    PictureView fitted = picture_view;
    if (scaled) {
        // Scaled in the picture's own channel order; the conversion reorders if it must.
        const size_t stride = static_cast<size_t>(n.width) * 4;
        n.fitted.resize(stride * static_cast<size_t>(n.height));
        if (!fitPicture(picture_view,
                        {n.fitted.data(), n.width, n.height, stride, picture_view.order}))
            return false;
        fitted = {n.fitted.data(), n.width, n.height, stride, picture_view.order};
    }
    n.cache.pixels.resize(out_size);
    if (!convertPicture(fitted, n.format, n.cache.pixels.data(), out_size, n.scratch)) {
        n.cache.clear();
        return false;
    }
    // The image is recorded last, once the pixels match it.
    n.cache.image = plimo_cf::retain(image);
    std::memcpy(out, n.cache.pixels.data(), out_size);
    return true;
}

}  // namespace plimo_camera_service
