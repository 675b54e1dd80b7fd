// The application's side of the virtual camera: a device-discovery thread finds the extension's
// device, a queue set-up thread opens and starts its sink stream, and the frame tick pushes each
// picture into the sink's queue with enqueue(). The owner sets its stop flag, then calls join()
// (both threads end within about a second), and destroys the feed only after the last enqueue().
//
// Both threads run until stop. Once found, the device is watched: when it goes away (the
// extension crashed, or was ended) the discovery thread forgets it and looks again, and the
// set-up thread gives back the old sink's queue and sets up the sink of the device found next.
// A crashed extension comes back under a new identifier, so nothing of the old one is reused.
#pragma once

#include "camera/CMIOStreamBufferQueue.h"
#include "cf/ref.h"

#include <CoreMedia/CoreMedia.h>
#include <CoreMediaIO/CMIOHardware.h>
#include <IOSurface/IOSurface.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <thread>

namespace camera {

// An object identifier that may be absent, held in one atomic value: -1 means none, which no
// 32-bit identifier can be.
class AtomicObjectID {
  public:
    std::optional<CMIOObjectID> load() const {
        const int64_t v = value_.load(std::memory_order_acquire);
        if (v < 0) return std::nullopt;
        return static_cast<CMIOObjectID>(v);
    }
    void store(CMIOObjectID id) {
        value_.store(static_cast<int64_t>(id), std::memory_order_release);
    }
    void clear() { value_.store(-1, std::memory_order_release); }

  private:
    std::atomic<int64_t> value_{-1};
};

class CameraFeed {
  public:
    // `stop` belongs to the owner, which sets it once at shutdown. `debug` receives the debug
    // lines; without one they go to standard error when DEBUG is set.
    explicit CameraFeed(const std::atomic<bool>& stop, DebugLog debug = {});
    ~CameraFeed();
    CameraFeed(const CameraFeed&) = delete;
    CameraFeed& operator=(const CameraFeed&) = delete;

    // Starts the device-discovery and queue set-up threads; join() waits for both.
    void start();
    void join();

    // Thread bodies (public so the owner may run them on threads of its own).
    void init_device();
    void init_queue();

    // Called by the frame tick (UI thread) with each corrected surface: 0 when there is no sink
    // yet or no surface or the buffer was queued, 1 when the frame was dropped.
    int enqueue(IOSurfaceRef surface);

    // Written by the device-discovery thread, read by the queue set-up thread and enqueue().
    AtomicObjectID device;
    // Written by the queue set-up thread, read by enqueue() (sink) and the debug lines (source).
    AtomicObjectID source;
    AtomicObjectID sink;
    // Published by the queue set-up thread once the wrapper is complete; read by enqueue().
    // Null means none. The feed owns the wrapper; the set-up thread withdraws it (the device went
    // away) only while no enqueue() holds it (see enqueuing_).
    std::atomic<CMIOStreamBufferQueue*> queue{nullptr};

    // The newest sample buffer made for the queue; used by the UI thread only.
    CMSampleBufferRef sample_buffer() const { return sample_buffer_.get(); }

    // Time between the device-discovery thread's attempts, and between its looks at a device
    // it found.
    std::chrono::milliseconds discovery_interval{1000};

  private:
    // Sleeps for `duration` unless stop is set first; answers whether to go on.
    bool pause(std::chrono::milliseconds duration) const;
    void log(const std::string& line) const;
    // On the set-up thread: forgets the streams and gives back the queue wrapper with what is
    // still queued in it (no extension will take it any more).
    void forget_sink();

    const std::atomic<bool>& stop_;
    DebugLog debug_;
    std::unique_ptr<CMIOStreamBufferQueue> queue_owner_;
    // enqueue() calls under way (the UI thread's): raised before it reads `queue` and lowered when
    // it is done with it. With `queue` set to null first, forget_sink() waits for 0 before it
    // destroys the wrapper. Sequentially consistent, like the accesses to `queue`.
    std::atomic<int> enqueuing_{0};
    cf::Ref<CMSampleBufferRef> sample_buffer_;
    std::thread device_thread_;
    std::thread queue_thread_;
};

}  // namespace camera
