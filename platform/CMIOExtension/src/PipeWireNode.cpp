// PipeWire video source nodes for the camera service's source streams.
//
// Threads: the service's threads (publish, withdraw, send) change nodes_ and a node's frame slot
// under locks and wake the PipeWire thread with an event; everything that touches PipeWire runs
// on that thread (pw_thread_loop), or on the stopping thread once it has ended. Starting and
// stopping the stream for PipeWire consumers runs on the service's executor, in the order the
// node's state changed.
//
// Pixels: PipeWire fixes a node's buffers (memfds that it allocates and every consumer maps) when
// a consumer negotiates, while each picture arrives in a surface of its own. So each picture is
// copied once into a node buffer, which all consumers of the node then share without a copy.
#include "PipeWireNode.h"

#include "PipeWireFormat.h"
#include "PipeWirePicture.h"
#include "camera_service/Log.h"

#include <CoreMedia/CoreMedia.h>
#include <CoreVideo/CoreVideo.h>
#include <Foundation/NSUUID.h>
#include <IOSurface/IOSurface.h>

#include <pipewire/pipewire.h>
#include <spa/buffer/meta.h>
#include <spa/param/video/format-utils.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <numeric>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace plimo_camera_service {

namespace {

constexpr int kBuffers = 8;
constexpr int kMinBuffers = 2;
constexpr int kMaxBuffers = 16;
constexpr uint64_t kRetryInterval_ns = 1000000000ull;
// How long every node buffer may stay held by consumers before the holds are taken back.
constexpr uint64_t kAllHeldLimit_ns = 500000000ull;
const char* const kNodeNamePrefix = "plimo-camera.";

// What one published source stream asks of its node.
struct NodeSpec {
    std::string name;         // node.name: the same at every start, made from the device's name
    std::string description;  // node.description: the device's name
    int width = 0;
    int height = 0;
    ChannelOrder order = ChannelOrder::kBGR;
    uint32_t rate_num = 0;  // frames per second as a fraction; 0/1 when the format has no duration
    uint32_t rate_den = 1;
    bool operator==(const NodeSpec&) const = default;
};

// The last picture as the node's buffers hold it (scaled, converted), kept while the relay sends
// the same picture again. It holds a reference to the image buffer, so the picture cannot be
// rewritten meanwhile.
struct FitCache {
    CVImageBufferRef image = nullptr;
    std::vector<uint8_t> pixels;  // the node format's layout

    void clear() {
        if (image) CFRelease(image);
        image = nullptr;
        pixels.clear();
        pixels.shrink_to_fit();
    }
};

}  // namespace

struct PipeWireNode : std::enable_shared_from_this<PipeWireNode> {
    NodeSpec spec;
    const CMIOExtensionStream* key = nullptr;  // identity only, never dereferenced
    const CMIOExtensionDevice* device = nullptr;
    std::weak_ptr<CMIOExtensionStream> stream;
    PipeWireNodes::Impl* owner = nullptr;

    // The PipeWire thread only (or the stopping thread once that has ended).
    pw_stream* pw = nullptr;
    spa_hook listener{};
    bool pw_streaming = false;  // PipeWire runs the node: it has consumers
    bool negotiated = false;
    std::vector<pw_buffer*> buffers;  // node buffers PipeWire gave the stream
    uint64_t all_busy_since_ns = 0;   // every buffer held by consumers since then; 0: not so
    int width = 0;
    int height = 0;
    NodeFormat format = NodeFormat::kBGRx;
    FormatLayout layout;
    uint64_t seq = 0;
    bool reported_failure = false;
    FitCache cache;
    std::vector<uint8_t> staging;  // a picture read for scaling, reordering or conversion
    std::vector<uint8_t> fitted;   // a picture of another size, scaled to the node's
    std::vector<uint8_t> scratch;  // the converter's own

    // Guards pending and client (send, the PipeWire thread, the executor).
    std::mutex mutex;
    CMSampleBufferRef pending = nullptr;  // newest picture not yet in a node buffer; one reference
    uint64_t pending_host_ns = 0;         // when it was sent
    std::shared_ptr<CMIOExtensionClient> client;

    // The executor only.
    bool running = false;
    // Written on the executor, read by send(): the stream is started for PipeWire consumers.
    std::atomic<bool> started{false};

    // What became of the pictures sent while started, for the debug line at the stop (any thread).
    std::atomic<uint64_t> pictures{0};  // sent on the stream
    std::atomic<uint64_t> replaced{
        0};  // replaced by a newer one before the PipeWire thread took it
    std::atomic<uint64_t> no_buffer{0};  // skipped: every node buffer on its way or held
    std::atomic<uint64_t> delivered{0};  // put into a node buffer

    ~PipeWireNode() {
        if (pending) CFRelease(pending);
        cache.clear();
    }
};

class PipeWireNodes::Impl {
  public:
    Impl(std::weak_ptr<CMIOExtensionProvider> provider, Post post)
        : provider_(std::move(provider)), post_(std::move(post)) {
        static std::once_flag once;
        std::call_once(once, [] { pw_init(nullptr, nullptr); });
        loop_ = pw_thread_loop_new("plimo-pipewire", nullptr);
        if (loop_) context_ = pw_context_new(pw_thread_loop_get_loop(loop_), nullptr, 0);
        if (!context_) {
            log("camera service: PipeWire cannot start here (%s): the camera is served to "
                "camera-service "
                "clients only",
                std::strerror(errno));
            if (loop_) pw_thread_loop_destroy(loop_);
            loop_ = nullptr;
            return;
        }
        pw_loop* l = pw_thread_loop_get_loop(loop_);
        event_ = pw_loop_add_event(l, &Impl::onEvent, this);
        timer_ = pw_loop_add_timer(l, &Impl::onTimer, this);
        // The first connection is tried on the PipeWire thread, so that starting never waits.
        armTimer(0);
        if (!event_ || !timer_ || pw_thread_loop_start(loop_) < 0) {
            log("camera service: PipeWire thread not started: the camera is served to "
                "camera-service clients only");
            destroyLoop();
        }
    }

    ~Impl() { stop(); }

    void publish(const std::shared_ptr<CMIOExtensionDevice>& device) {
        std::vector<std::shared_ptr<PipeWireNode>> wanted;
        int source_index = 0;
        for (auto& stream : device->streams()) {
            if (stream->direction() != CMIOExtensionStreamDirectionSource) continue;
            const int index = source_index++;
            auto spec = specFor(*device, *stream, index);
            if (!spec) continue;
            auto node = std::make_shared<PipeWireNode>();
            node->spec = std::move(*spec);
            node->key = stream.get();
            node->device = device.get();
            node->stream = stream;
            node->owner = this;
            wanted.push_back(std::move(node));
        }
        std::lock_guard lock(mutex_);
        if (stopped_) return;
        // A node whose stream and spec are unchanged stays as it is, consumers and all.
        std::vector<std::shared_ptr<PipeWireNode>> next;
        for (auto& n : nodes_) {
            if (n->device != device.get()) next.push_back(n);
        }
        for (auto& w : wanted) {
            auto same = std::find_if(
                nodes_.begin(), nodes_.end(), [&](const std::shared_ptr<PipeWireNode>& n) {
                    return n->key == w->key && n->spec == w->spec && !n->stream.expired();
                });
            next.push_back(same != nodes_.end() ? *same : w);
        }
        nodes_.swap(next);
        wakeLocked();
    }

    void withdraw(const std::shared_ptr<CMIOExtensionDevice>& device) {
        std::lock_guard lock(mutex_);
        nodes_.erase(std::remove_if(nodes_.begin(), nodes_.end(),
                                    [&](const std::shared_ptr<PipeWireNode>& n) {
                                        return n->device == device.get();
                                    }),
                     nodes_.end());
        wakeLocked();
    }

    void send(const CMIOExtensionStream& stream, CMSampleBufferRef sampleBuffer,
              uint64_t hostTimeInNanoseconds) {
        std::lock_guard lock(mutex_);
        if (stopped_) return;
        for (auto& n : nodes_) {
            if (n->key != &stream || !n->started) continue;
            CFRetain(sampleBuffer);
            CMSampleBufferRef old;
            {
                std::lock_guard node_lock(n->mutex);
                old = std::exchange(n->pending, sampleBuffer);
                n->pending_host_ns = hostTimeInNanoseconds;
            }
            // The PipeWire thread has not taken the previous picture yet: the newer one wins.
            n->pictures.fetch_add(1, std::memory_order_relaxed);
            if (old) {
                n->replaced.fetch_add(1, std::memory_order_relaxed);
                CFRelease(old);
            }
            wakeLocked();
        }
    }

    std::shared_ptr<CMIOExtensionClient> streamingClient(const CMIOExtensionStream& stream) const {
        std::lock_guard lock(mutex_);
        for (auto& n : nodes_) {
            if (n->key == &stream && n->started) {
                std::lock_guard node_lock(n->mutex);
                return n->client;
            }
        }
        return nullptr;
    }

    void stop() {
        std::vector<std::shared_ptr<PipeWireNode>> nodes;
        {
            std::lock_guard lock(mutex_);
            if (stopped_) return;
            stopped_ = true;
            nodes.swap(nodes_);
        }
        if (!loop_) return;
        pw_thread_loop_stop(loop_);
        // The PipeWire thread has ended: what it owned is this thread's now.
        disconnect();
        destroyLoop();
    }

  private:
    // ---- On the service's threads ------------------------------------------------------------

    static std::optional<NodeSpec> specFor(const CMIOExtensionDevice& device,
                                           const CMIOExtensionStream& stream, int source_index) {
        NodeSpec spec;
        spec.name = nodeName(device);
        if (source_index > 0) spec.name += "." + std::to_string(source_index);
        spec.description = device.localizedName();
        auto source = stream.source();
        if (!source) return std::nullopt;
        auto formats = source->formats();
        if (formats.empty() || !formats[0]) {
            debugLog("camera service: stream %s has no format: no PipeWire node",
                     stream.localizedName().c_str());
            return std::nullopt;
        }
        CMFormatDescriptionRef desc = formats[0]->formatDescription();
        const FourCharCode subtype = CMFormatDescriptionGetMediaSubType(desc);
        if (subtype == kCVPixelFormatType_32BGRA) {
            spec.order = ChannelOrder::kBGR;
        } else if (subtype == kCVPixelFormatType_32RGBA) {
            spec.order = ChannelOrder::kRGB;
        } else {
            log("camera service: stream %s has a pixel format PipeWire nodes do not offer: no "
                "PipeWire node",
                stream.localizedName().c_str());
            return std::nullopt;
        }
        const CMVideoDimensions dims = CMVideoFormatDescriptionGetDimensions(desc);
        if (dims.width <= 0 || dims.height <= 0) return std::nullopt;
        spec.width = dims.width;
        spec.height = dims.height;
        const CMTime duration = formats[0]->minFrameDuration();
        if (CMTIME_IS_VALID(duration) && duration.value > 0 && duration.timescale > 0) {
            // One frame per duration: the rate is timescale / value frames per second.
            const int64_t g = std::gcd(static_cast<int64_t>(duration.timescale), duration.value);
            spec.rate_num = static_cast<uint32_t>(duration.timescale / g);
            spec.rate_den = static_cast<uint32_t>(duration.value / g);
        }
        return spec;
    }

    // Browsers and the session manager remember a camera by its node.name (the page's deviceId,
    // the user's choice of camera), so it must not change when the extension starts again: the
    // device's UID is new at every start, its legacy identifier or its name is not.
    static std::string nodeName(const CMIOExtensionDevice& device) {
        const std::string& stable = device.legacyDeviceID().value_or(device.localizedName());
        std::string name = kNodeNamePrefix;
        for (unsigned char c : stable) name += std::isalnum(c) ? static_cast<char>(c) : '-';
        return name;
    }

    // Wakes the PipeWire thread. Under mutex_, so the loop cannot go meanwhile.
    void wakeLocked() {
        if (loop_ && event_ && !stopped_)
            pw_loop_signal_event(pw_thread_loop_get_loop(loop_), event_);
    }

    // ---- On the PipeWire thread ---------------------------------------------------------------

    void armTimer(uint64_t delay_ns) {
        // A zero time would disarm the timer.
        timespec value{static_cast<time_t>(delay_ns / 1000000000ull),
                       static_cast<long>(delay_ns % 1000000000ull)};
        if (delay_ns == 0) value.tv_nsec = 1;
        timespec interval{0, 0};
        pw_loop_update_timer(pw_thread_loop_get_loop(loop_), timer_, &value, &interval, false);
    }

    static void onTimer(void* data, uint64_t) {
        auto* self = static_cast<Impl*>(data);
        if (self->core_ && self->core_lost_) self->disconnect();
        if (!self->core_) self->connect();
    }

    static void onEvent(void* data, uint64_t) {
        auto* self = static_cast<Impl*>(data);
        self->reconcile();
        for (auto& n : self->live_) {
            bool has_picture;
            {
                std::lock_guard lock(n->mutex);
                has_picture = n->pending != nullptr;
            }
            if (has_picture && n->pw && n->pw_streaming) pw_stream_trigger_process(n->pw);
        }
    }

    void connect() {
        core_ = pw_context_connect(context_, nullptr, 0);
        if (!core_) {
            const int error = errno;
            if (reported_ == Reported::kNothing) {
                log("camera service: no PipeWire daemon (%s): the camera is served to "
                    "camera-service clients only",
                    std::strerror(error));
                reported_ = Reported::kAbsent;
            }
            armTimer(kRetryInterval_ns);
            return;
        }
        core_lost_ = false;
        static const pw_core_events events = [] {
            pw_core_events e{};
            e.version = PW_VERSION_CORE_EVENTS;
            e.error = &Impl::onCoreError;
            return e;
        }();
        pw_core_add_listener(core_, &core_listener_, &events, this);
        if (reported_ == Reported::kAbsent || reported_ == Reported::kLost)
            log("camera service: connected to PipeWire: the camera's nodes are published");
        else
            debugLog("camera service: connected to PipeWire");
        reported_ = Reported::kConnected;
        reconcile();
    }

    // Removes every node from PipeWire and closes the connection.
    void disconnect() {
        for (auto& n : live_) destroyStream(*n);
        live_.clear();
        if (core_) {
            spa_hook_remove(&core_listener_);
            pw_core_disconnect(core_);
            core_ = nullptr;
        }
    }

    static void onCoreError(void* data, uint32_t id, int, int res, const char* message) {
        auto* self = static_cast<Impl*>(data);
        if (id == PW_ID_CORE && res == -EPIPE) {
            if (self->core_lost_) return;
            self->core_lost_ = true;
            log("camera service: PipeWire went away (%s): the camera's nodes come back when it "
                "does",
                message ? message : "connection closed");
            self->reported_ = Reported::kLost;
            // Not from inside the core's own callback: the timer tears down and reconnects.
            self->armTimer(0);
            return;
        }
        debugLog("camera service: PipeWire error on object %u: %s (%d)", id, message ? message : "",
                 res);
    }

    // Brings the PipeWire nodes in line with nodes_.
    void reconcile() {
        std::vector<std::shared_ptr<PipeWireNode>> wanted;
        {
            std::lock_guard lock(mutex_);
            wanted = nodes_;
        }
        for (auto it = live_.begin(); it != live_.end();) {
            if (std::find(wanted.begin(), wanted.end(), *it) == wanted.end()) {
                destroyStream(**it);
                it = live_.erase(it);
            } else {
                ++it;
            }
        }
        if (!core_ || core_lost_) return;
        for (auto& n : wanted) {
            if (std::find(live_.begin(), live_.end(), n) == live_.end() && createStream(*n))
                live_.push_back(n);
        }
    }

    bool createStream(PipeWireNode& n) {
        pw_properties* props = pw_properties_new(
            PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CLASS, "Video/Source", PW_KEY_MEDIA_ROLE,
            "Camera", PW_KEY_NODE_NAME, n.spec.name.c_str(), PW_KEY_NODE_DESCRIPTION,
            n.spec.description.c_str(), PW_KEY_NODE_NICK, n.spec.description.c_str(), nullptr);
        n.pw = pw_stream_new(core_, n.spec.description.c_str(), props);
        if (!n.pw) {
            if (!n.reported_failure)
                log("camera service: PipeWire node %s not created (%s)", n.spec.name.c_str(),
                    std::strerror(errno));
            n.reported_failure = true;
            return false;
        }
        static const pw_stream_events events = [] {
            pw_stream_events e{};
            e.version = PW_VERSION_STREAM_EVENTS;
            e.state_changed = &Impl::onStateChanged;
            e.param_changed = &Impl::onParamChanged;
            e.process = &Impl::onProcess;
            e.add_buffer = [](void* data, pw_buffer* b) {
                static_cast<PipeWireNode*>(data)->buffers.push_back(b);
            };
            e.remove_buffer = [](void* data, pw_buffer* b) {
                auto& all = static_cast<PipeWireNode*>(data)->buffers;
                all.erase(std::remove(all.begin(), all.end(), b), all.end());
            };
            return e;
        }();
        pw_stream_add_listener(n.pw, &n.listener, &events, &n);

        uint8_t buffer[2048];
        spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
        spa_rectangle size = SPA_RECTANGLE(static_cast<uint32_t>(n.spec.width),
                                           static_cast<uint32_t>(n.spec.height));
        spa_fraction rate = SPA_FRACTION(n.spec.rate_num, n.spec.rate_den);
        // One EnumFormat per pixel format, each fixed: the browsers' capture skips an EnumFormat
        // whose format is a choice.
        std::vector<const spa_pod*> params;
        for (NodeFormat format : offeredFormats(n.spec.order)) {
            params.push_back(static_cast<const spa_pod*>(spa_pod_builder_add_object(
                &b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType,
                SPA_POD_Id(SPA_MEDIA_TYPE_video), SPA_FORMAT_mediaSubtype,
                SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
                SPA_POD_Id(spaFormat(format)), SPA_FORMAT_VIDEO_size, SPA_POD_Rectangle(&size),
                SPA_FORMAT_VIDEO_framerate, SPA_POD_Fraction(&rate))));
        }
        // The node drives its consumers: a cycle runs when a picture is there, at the relay's rate.
        const int res = pw_stream_connect(
            n.pw, PW_DIRECTION_OUTPUT, PW_ID_ANY,
            static_cast<pw_stream_flags>(PW_STREAM_FLAG_DRIVER | PW_STREAM_FLAG_MAP_BUFFERS),
            params.data(), static_cast<uint32_t>(params.size()));
        if (res < 0) {
            if (!n.reported_failure)
                log("camera service: PipeWire node %s not connected (%s)", n.spec.name.c_str(),
                    std::strerror(-res));
            n.reported_failure = true;
            spa_hook_remove(&n.listener);
            pw_stream_destroy(n.pw);
            n.pw = nullptr;
            return false;
        }
        n.reported_failure = false;
        return true;
    }

    static uint32_t spaFormat(NodeFormat format) {
        static constexpr std::pair<NodeFormat, uint32_t> kSpa[] = {
            {NodeFormat::kBGRA, SPA_VIDEO_FORMAT_BGRA}, {NodeFormat::kBGRx, SPA_VIDEO_FORMAT_BGRx},
            {NodeFormat::kRGBA, SPA_VIDEO_FORMAT_RGBA}, {NodeFormat::kRGBx, SPA_VIDEO_FORMAT_RGBx},
            {NodeFormat::kNV12, SPA_VIDEO_FORMAT_NV12}, {NodeFormat::kI420, SPA_VIDEO_FORMAT_I420},
            {NodeFormat::kYUY2, SPA_VIDEO_FORMAT_YUY2},
        };
        for (const auto& [node, spa] : kSpa)
            if (node == format) return spa;
        return SPA_VIDEO_FORMAT_UNKNOWN;
    }

    // The offered format a negotiated one is, if any.
    static std::optional<NodeFormat> nodeFormat(ChannelOrder order, uint32_t spa_format) {
        for (NodeFormat format : offeredFormats(order))
            if (spaFormat(format) == spa_format) return format;
        return std::nullopt;
    }

    void destroyStream(PipeWireNode& n) {
        if (n.pw_streaming) {
            n.pw_streaming = false;
            postStop(n);
        }
        if (n.pw) {
            spa_hook_remove(&n.listener);
            pw_stream_destroy(n.pw);
            n.pw = nullptr;
        }
        n.buffers.clear();
        n.all_busy_since_ns = 0;
        n.negotiated = false;
        n.cache.clear();
        for (auto* v : {&n.staging, &n.fitted, &n.scratch}) {
            v->clear();
            v->shrink_to_fit();
        }
    }

    static void onStateChanged(void* data, pw_stream_state old, pw_stream_state state,
                               const char* error) {
        auto& n = *static_cast<PipeWireNode*>(data);
        if (state == PW_STREAM_STATE_STREAMING) {
            if (!n.pw_streaming) {
                n.pw_streaming = true;
                // The node was idle: no consumer is reading, so any hold on a buffer is left over
                // from one that went away while holding it (a V4L2 program through pw-v4l2 does).
                releaseHolds(n);
                debugLog("camera service: PipeWire node %s streams %dx%d with %zu buffers",
                         n.spec.name.c_str(), n.width, n.height, n.buffers.size());
                n.owner->postStart(n);
            }
        } else if (n.pw_streaming) {
            n.pw_streaming = false;
            n.owner->postStop(n);
        }
        if (state == PW_STREAM_STATE_ERROR)
            log("camera service: PipeWire node %s failed: %s", n.spec.name.c_str(),
                error ? error : "unknown error");
        else if (state == PW_STREAM_STATE_PAUSED && old == PW_STREAM_STATE_CONNECTING)
            debugLog("camera service: PipeWire node %s is node %u", n.spec.name.c_str(),
                     pw_stream_get_node_id(n.pw));
    }

    static void onParamChanged(void* data, uint32_t id, const spa_pod* param) {
        auto& n = *static_cast<PipeWireNode*>(data);
        if (id != SPA_PARAM_Format) return;
        n.negotiated = false;
        n.cache.clear();
        if (!param) return;
        spa_video_info_raw info{};
        if (spa_format_video_raw_parse(param, &info) < 0 || info.size.width == 0 ||
            info.size.height == 0)
            return;
        const auto format = nodeFormat(n.spec.order, info.format);
        if (!format) return;
        n.width = static_cast<int>(info.size.width);
        n.height = static_cast<int>(info.size.height);
        n.format = *format;
        n.layout = layoutOf(n.format, n.width, n.height);
        debugLog("camera service: PipeWire node %s negotiated %s %dx%d", n.spec.name.c_str(),
                 nameOf(n.format), n.width, n.height);
        const int stride = static_cast<int>(n.layout.stride);
        const int bytes = static_cast<int>(n.layout.size);
        uint8_t buffer[1024];
        spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
        const spa_pod* params[2];
        // memfd buffers only: consumers in other processes map them, nothing else is copied.
        params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
            &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers,
            SPA_POD_CHOICE_RANGE_Int(kBuffers, kMinBuffers, kMaxBuffers), SPA_PARAM_BUFFERS_blocks,
            SPA_POD_Int(1), SPA_PARAM_BUFFERS_size, SPA_POD_Int(bytes), SPA_PARAM_BUFFERS_stride,
            SPA_POD_Int(stride), SPA_PARAM_BUFFERS_dataType,
            SPA_POD_CHOICE_FLAGS_Int(1 << SPA_DATA_MemFd)));
        params[1] = static_cast<const spa_pod*>(
            spa_pod_builder_add_object(&b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta,
                                       SPA_PARAM_META_type, SPA_POD_Id(SPA_META_Header),
                                       SPA_PARAM_META_size, SPA_POD_Int(sizeof(spa_meta_header))));
        pw_stream_update_params(n.pw, params, 2);
        n.negotiated = true;
    }

    // Puts the pending picture into a node buffer.
    static void onProcess(void* data) {
        auto& n = *static_cast<PipeWireNode*>(data);
        CMSampleBufferRef picture;
        uint64_t host_ns;
        {
            std::lock_guard lock(n.mutex);
            picture = std::exchange(n.pending, nullptr);
            host_ns = n.pending_host_ns;
        }
        if (!picture) return;
        if (n.negotiated) {
            if (pw_buffer* b = dequeueFreeBuffer(n)) {
                fill(n, *b->buffer, picture, host_ns);
                pw_stream_queue_buffer(n.pw, b);
                n.delivered.fetch_add(1, std::memory_order_relaxed);
            } else {
                // Every buffer is on its way to consumers or held by one: this picture is skipped.
                n.no_buffer.fetch_add(1, std::memory_order_relaxed);
            }
        }
        CFRelease(picture);
    }

    // The next node buffer that no consumer still holds. PipeWire answers EBUSY for the buffer at
    // the head of the free ones while a consumer holds it, and moves it to the back: asking
    // again finds the next one. Without that, a consumer that stops reading (and keeps the
    // buffers it had) would cost every other consumer one picture per buffer it holds, round
    // after round.
    //
    // A hold is a count in the buffer's shared memory that the consumer raises and lowers; one
    // that ends while holding never lowers it. So when every buffer has been held for
    // kAllHeldLimit, the holds are taken back: no consumer that still reads keeps every buffer
    // that long, and a new consumer must not wait for ever behind one that is gone.
    static pw_buffer* dequeueFreeBuffer(PipeWireNode& n) {
        if (pw_buffer* b = tryDequeue(n)) {
            n.all_busy_since_ns = 0;
            return b;
        }
        if (errno != EBUSY) return nullptr;
        const uint64_t now = static_cast<uint64_t>(CMClockGetTime(CMClockGetHostTimeClock()).value);
        if (n.all_busy_since_ns == 0) n.all_busy_since_ns = now;
        if (now - n.all_busy_since_ns < kAllHeldLimit_ns) return nullptr;
        debugLog(
            "camera service: PipeWire node %s: every buffer held for %llu ms: holds taken back",
            n.spec.name.c_str(),
            static_cast<unsigned long long>((now - n.all_busy_since_ns) / 1000000));
        releaseHolds(n);
        n.all_busy_since_ns = 0;
        return tryDequeue(n);
    }

    static pw_buffer* tryDequeue(PipeWireNode& n) {
        for (size_t tries = std::max<size_t>(n.buffers.size(), 1); tries > 0; --tries) {
            pw_buffer* b = pw_stream_dequeue_buffer(n.pw);
            if (b || errno != EBUSY) return b;
        }
        return nullptr;
    }

    // Clears every consumer's hold on the node's buffers (none of them is this node's own: it
    // queues each buffer it takes at once).
    static void releaseHolds(PipeWireNode& n) {
        for (pw_buffer* b : n.buffers) {
            auto* busy = static_cast<spa_meta_busy*>(
                spa_buffer_find_meta_data(b->buffer, SPA_META_Busy, sizeof(spa_meta_busy)));
            if (busy) __atomic_store_n(&busy->count, 0, __ATOMIC_SEQ_CST);
        }
    }

    static void fill(PipeWireNode& n, spa_buffer& buf, CMSampleBufferRef picture,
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
            h->seq = n.seq++;
        }
    }

    // The picture's presentation time on the host clock (CLOCK_MONOTONIC, PipeWire's clock too).
    static std::optional<int64_t> presentationTime_ns(CMSampleBufferRef picture) {
        const CMTime t = CMSampleBufferGetPresentationTimeStamp(picture);
        if (!CMTIME_IS_NUMERIC(t) || t.timescale <= 0) return std::nullopt;
        return static_cast<int64_t>(static_cast<__int128>(t.value) * 1000000000 / t.timescale);
    }

    // Reads the surface's rows into out (out_stride bytes apart) from the surface's memory
    // descriptor. The surface arrived with this frame and was mapped into this process only
    // now: the page faults of a first pass over a fresh 1440x1080 mapping cost some 12 ms here,
    // the kernel's copy from the descriptor well under 1 ms.
    static bool readSurface(IOSurfaceRef surface, uint8_t* out, size_t out_stride) {
        IOSurfaceSharedInfo info;
        const int fd = IOSurfaceCreateFileDescriptor(surface, &info);
        if (fd < 0) return false;
        // The descriptor holds a header page, then the pixel memory, page-rounded.
        const uint64_t page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
        const uint64_t pixel_bytes = (info.alloc_size + page - 1) / page * page;
        const uint64_t row_bytes = static_cast<uint64_t>(info.width) * 4;
        bool ok = info.bytes_per_element == 4 && info.height > 0 && info.file_size >= pixel_bytes &&
                  info.bytes_per_row >= row_bytes &&
                  static_cast<uint64_t>(info.bytes_per_row) * (info.height - 1) + row_bytes <=
                      info.alloc_size;
        const uint64_t offset = info.file_size - pixel_bytes;
        auto read_all = [fd](uint8_t* to, uint64_t size, uint64_t at) {
            while (size > 0) {
                const ssize_t n = ::pread(fd, to, size, static_cast<off_t>(at));
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) return false;
                to += n;
                size -= static_cast<uint64_t>(n);
                at += static_cast<uint64_t>(n);
            }
            return true;
        };
        if (ok && info.bytes_per_row == out_stride) {
            ok = read_all(out,
                          static_cast<uint64_t>(info.bytes_per_row) * (info.height - 1) + row_bytes,
                          offset);
        } else {
            for (uint32_t y = 0; ok && y < info.height; ++y)
                ok = read_all(out + y * out_stride, row_bytes,
                              offset + static_cast<uint64_t>(y) * info.bytes_per_row);
        }
        ::close(fd);
        return ok;
    }

    // Writes the picture into a node buffer in the negotiated format. A picture in the node's
    // own size and 32-bit layout is read straight into the buffer (one copy); any other is read,
    // scaled and converted once, and a repeat of it (the relay sends the newest picture again when
    // no newer one came) is copied from the cache.
    static bool copyPicture(PipeWireNode& n, CMSampleBufferRef picture, uint8_t* out,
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
        if (n.cache.image == image && n.cache.pixels.size() == out_size) {
            std::memcpy(out, n.cache.pixels.data(), out_size);
            return true;
        }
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
        n.cache.image = image;
        CFRetain(image);
        std::memcpy(out, n.cache.pixels.data(), out_size);
        return true;
    }

    // ---- On the executor --------------------------------------------------------------------

    void postStart(PipeWireNode& n) {
        post_([node = n.shared_from_this(), provider = provider_] { start(node, provider); });
    }

    void postStop(PipeWireNode& n) {
        post_([node = n.shared_from_this(), provider = provider_] { stopStream(node, provider); });
    }

    // The first PipeWire consumer arrived: the consumers connect and start the stream as one
    // client.
    static void start(const std::shared_ptr<PipeWireNode>& n,
                      const std::weak_ptr<CMIOExtensionProvider>& provider) {
        if (n->running) return;
        auto stream = n->stream.lock();
        auto source = stream ? stream->source() : nullptr;
        auto p = provider.lock();
        auto provider_source = p ? p->source() : nullptr;
        if (!source || !provider_source) return;
        // A PipeWire consumer has no process of ours to name: pid 0.
        auto client = std::make_shared<CMIOExtensionClient>(NSUUID::UUID(), std::nullopt, 0);
        if (auto error = provider_source->connectClient(client)) {
            debugLog("camera service: provider refused the PipeWire consumers of %s: %s",
                     n->spec.name.c_str(), error->localizedDescription().c_str());
            return;
        }
        NSErrorPtr error;
        if (!source->authorizedToStartStreamForClient(client)) {
            debugLog("camera service: start refused for the PipeWire consumers of %s",
                     n->spec.name.c_str());
        } else if ((error = source->startStreamAndReturnError())) {
            debugLog("camera service: start refused for the PipeWire consumers of %s: %s",
                     n->spec.name.c_str(), error->localizedDescription().c_str());
        } else {
            {
                std::lock_guard lock(n->mutex);
                n->client = client;
            }
            n->running = true;
            n->started = true;
            debugLog("camera service: PipeWire consumers started the stream of %s",
                     n->spec.name.c_str());
            return;
        }
        provider_source->disconnectClient(client);
    }

    // The last PipeWire consumer left (or the node went): the stream stops, the client disconnects.
    static void stopStream(const std::shared_ptr<PipeWireNode>& n,
                           const std::weak_ptr<CMIOExtensionProvider>& provider) {
        if (!n->running) return;
        n->running = false;
        n->started = false;
        std::shared_ptr<CMIOExtensionClient> client;
        CMSampleBufferRef pending;
        {
            std::lock_guard lock(n->mutex);
            client = std::move(n->client);
            pending = std::exchange(n->pending, nullptr);
        }
        if (pending) CFRelease(pending);
        if (auto stream = n->stream.lock()) {
            if (auto source = stream->source()) {
                if (auto error = source->stopStreamAndReturnError())
                    debugLog("camera service: stop failed: %s",
                             error->localizedDescription().c_str());
            }
        }
        if (auto p = provider.lock()) {
            if (auto provider_source = p->source()) provider_source->disconnectClient(client);
        }
        debugLog(
            "camera service: PipeWire consumers stopped the stream of %s (pictures %llu: in node "
            "buffers %llu, "
            "replaced before taken %llu, no free buffer %llu)",
            n->spec.name.c_str(), static_cast<unsigned long long>(n->pictures.exchange(0)),
            static_cast<unsigned long long>(n->delivered.exchange(0)),
            static_cast<unsigned long long>(n->replaced.exchange(0)),
            static_cast<unsigned long long>(n->no_buffer.exchange(0)));
    }

    void destroyLoop() {
        if (!loop_) return;
        pw_loop* l = pw_thread_loop_get_loop(loop_);
        if (event_) pw_loop_destroy_source(l, event_);
        if (timer_) pw_loop_destroy_source(l, timer_);
        event_ = timer_ = nullptr;
        if (context_) pw_context_destroy(context_);
        context_ = nullptr;
        pw_thread_loop_destroy(loop_);
        loop_ = nullptr;
    }

    const std::weak_ptr<CMIOExtensionProvider> provider_;
    const Post post_;
    pw_thread_loop* loop_ = nullptr;  // null when PipeWire could not start at all
    pw_context* context_ = nullptr;
    spa_source* event_ = nullptr;
    spa_source* timer_ = nullptr;

    // The PipeWire thread only.
    enum class Reported { kNothing, kAbsent, kConnected, kLost };
    pw_core* core_ = nullptr;
    spa_hook core_listener_{};
    bool core_lost_ = false;
    Reported reported_ = Reported::kNothing;
    std::vector<std::shared_ptr<PipeWireNode>> live_;  // nodes that have a PipeWire stream

    // Guards nodes_ (the nodes the published devices ask for) and stopped_; the service's threads
    // and the PipeWire thread take it. Taken before a node's mutex, never after.
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<PipeWireNode>> nodes_;
    bool stopped_ = false;
};

PipeWireNodes::PipeWireNodes(std::weak_ptr<CMIOExtensionProvider> provider, Post post)
    : impl_(std::make_unique<Impl>(std::move(provider), std::move(post))) {}

PipeWireNodes::~PipeWireNodes() = default;

void PipeWireNodes::publish(const std::shared_ptr<CMIOExtensionDevice>& device) {
    impl_->publish(device);
}

void PipeWireNodes::withdraw(const std::shared_ptr<CMIOExtensionDevice>& device) {
    impl_->withdraw(device);
}

void PipeWireNodes::send(const CMIOExtensionStream& stream, CMSampleBufferRef sampleBuffer,
                         uint64_t hostTimeInNanoseconds) {
    impl_->send(stream, sampleBuffer, hostTimeInNanoseconds);
}

std::shared_ptr<CMIOExtensionClient> PipeWireNodes::streamingClient(
    const CMIOExtensionStream& stream) const {
    return impl_->streamingClient(stream);
}

void PipeWireNodes::stop() {
    impl_->stop();
}

}  // namespace plimo_camera_service
