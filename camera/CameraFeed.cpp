#include "camera/CameraFeed.h"

#include "camera/Surface.h"
#include "camera/cmio.h"

#include "base/log.h"

#include <chrono>

namespace camera {

namespace {

// The queue set-up thread waits this long between attempts: short enough that frames flow at
// once, long enough that waiting for a missing device does not burn a core.
constexpr std::chrono::milliseconds kRetryPause{10};
// Once the sink is started, the set-up thread looks this often whether the device changed.
constexpr std::chrono::milliseconds kWatchPause{50};

// Whether the device is still published: its stream list is readable only while its extension
// runs.
bool device_present(CMIOObjectID device) {
    const auto address = CMIOObjectPropertyAddress(kCMIODevicePropertyStreams);
    return CMIOObjectHasProperty(device, &address);
}

// Keeps enqueue() marked as holding the queue wrapper for its whole run.
class Holding {
  public:
    explicit Holding(std::atomic<int>& count) : count_(count) { count_.fetch_add(1); }
    ~Holding() { count_.fetch_sub(1); }
    Holding(const Holding&) = delete;
    Holding& operator=(const Holding&) = delete;

  private:
    std::atomic<int>& count_;
};

std::string text(const std::optional<CMIOObjectID>& id) {
    return id ? std::to_string(*id) : "None";
}

void default_debug(const std::string& line) {
    log_debug(line);
}

}  // namespace

CameraFeed::CameraFeed(const std::atomic<bool>& stop, DebugLog debug)
    : stop_(stop), debug_(debug ? std::move(debug) : DebugLog(default_debug)) {}

CameraFeed::~CameraFeed() {
    join();
}

void CameraFeed::start() {
    device_thread_ = std::thread([this] { init_device(); });
    queue_thread_ = std::thread([this] { init_queue(); });
}

void CameraFeed::join() {
    if (device_thread_.joinable()) device_thread_.join();
    if (queue_thread_.joinable()) queue_thread_.join();
}

bool CameraFeed::pause(std::chrono::milliseconds duration) const {
    // Sliced so that shutdown does not wait out a whole second.
    const auto until = std::chrono::steady_clock::now() + duration;
    while (!stop_.load()) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= until) return true;
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
            until - now, std::chrono::milliseconds(20)));
    }
    return false;
}

void CameraFeed::log(const std::string& line) const {
    debug_(line);
}

void CameraFeed::init_device() {
    while (!stop_.load()) {
        if (const auto known = device.load()) {
            if (device_present(*known)) {
                pause(discovery_interval);
                continue;
            }
            log("deviceID=" + text(known) + " gone");
            device.clear();
            continue;
        }
        const auto uid = avf_get_device_uuid(kDeviceName);
        log("uniqueID=" + uid.value_or("None"));
        if (!uid) {
            pause(discovery_interval);
            continue;
        }
        const auto id = cmio_get_device_with_id(*uid);
        log("deviceID=" + text(id));
        if (!id) {
            pause(discovery_interval);
            continue;
        }
        device.store(*id);
        pause(discovery_interval);
    }
}

void CameraFeed::forget_sink() {
    source.clear();
    sink.clear();
    queue.store(nullptr);
    while (enqueuing_.load() != 0) std::this_thread::yield();
    if (!queue_owner_) return;
    // The buffers still queued hold pictures whose surfaces the decoder wants back.
    if (CMSimpleQueueRef q = queue_owner_->queue())
        while (const void* buffer = CMSimpleQueueDequeue(q))
            cf::Ref<CFTypeRef>::adopt(buffer).reset();
    queue_owner_.reset();
}

void CameraFeed::init_queue() {
    std::optional<std::pair<std::optional<CMIOObjectID>, std::optional<CMIOObjectID>>>
        logged_streams;
    std::optional<OSStatus> logged_start;
    // The device whose sink this thread is setting up or has started; none before the first.
    std::optional<CMIOObjectID> serving;
    bool started = false;
    while (!stop_.load()) {
        const auto dev = device.load();
        if (serving && dev != serving) {
            // The device went away, or another took its place: start over with the next one.
            forget_sink();
            // Logged once the old queue is gone, so a reader of the log may rely on it.
            log("sink of deviceID=" + text(serving) + " given up");
            serving.reset();
            started = false;
        }
        if (!dev) {
            pause(kRetryPause);
            continue;
        }
        serving = dev;
        if (started) {
            pause(kWatchPause);
            continue;
        }
        if (!source.load() || !sink.load()) {
            const auto streams = cmio_get_streams(*dev);
            if (streams.size() == 1) {
                source.store(streams[0]);
            } else if (streams.size() == 2) {
                source.store(streams[0]);
                sink.store(streams[1]);
            }
            // Logged when they change, not on every attempt of this tight loop.
            const auto now = std::make_pair(source.load(), sink.load());
            if (logged_streams != now) {
                log("source=" + text(now.first));
                log("sink=" + text(now.second));
                logged_streams = now;
            }
            if (!now.second) pause(kRetryPause);
            continue;
        }
        if (!queue.load()) {
            queue_owner_ = std::make_unique<CMIOStreamBufferQueue>(*sink.load(), debug_);
            queue.store(queue_owner_.get(), std::memory_order_release);
            continue;
        }
        const OSStatus status = CMIODeviceStartStream(*dev, *sink.load());
        if (status == 0) {
            started = true;
            continue;
        }
        if (logged_start != status) {
            log("CMIODeviceStartStream(" + std::to_string(*dev) + ", " + text(sink.load()) +
                ") status=" + std::to_string(status));
            logged_start = status;
        }
        pause(kRetryPause);
    }
}

int CameraFeed::enqueue(IOSurfaceRef surface) {
    if (!device.load() || !sink.load()) return 0;
    if (!surface) return 0;
    const Holding holding(enqueuing_);
    CMIOStreamBufferQueue* q = queue.load();
    if (!q) return 1;
    // Tested before anything is made, so a full queue costs no allocation.
    if (q->count() >= q->capacity()) return 1;
    cf::Ref<CMSampleBufferRef> made;
    {
        Surface wrapped(surface);
        made = cf::Ref<CMSampleBufferRef>::adopt(wrapped.cmsamplebuffer());
    }
    if (!made) return 1;
    sample_buffer_ = std::move(made);
    // This reference passes to the queue; its consumer gives it back.
    cf::Ref<CMSampleBufferRef> handed = sample_buffer_;
    const OSStatus status = q->enqueue(handed.get());
    if (status == 0) {
        (void)handed.release();
        return 0;
    }
    switch (status) {
        case kCMSimpleQueueError_AllocationFailed:
            log("CoreMedia.kCMSimpleQueueError_AllocationFailed");
            break;
        case kCMSimpleQueueError_QueueIsFull:
            log("kCMSimpleQueueError_QueueIsFull");
            break;
        case kCMSimpleQueueError_ParameterOutOfRange:
            log("kCMSimpleQueueError_ParameterOutOfRange");
            break;
        case kCMSimpleQueueError_RequiredParameterMissing:
            log("kCMSimpleQueueError_RequiredParameterMissing");
            break;
        default:
            break;
    }
    return 1;
}

}  // namespace camera
