// PipeWire video source nodes for the camera service's source streams: the nodes the published
// devices ask for, brought in line with PipeWire's (created, kept while unchanged, removed), their
// formats and negotiation, and the start and stop of the stream for their consumers.
#include "PipeWireImpl.h"

#include "camera_service/Log.h"

#include <Foundation/NSUUID.h>

#include <spa/buffer/meta.h>
#include <spa/param/video/format-utils.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <numeric>
#include <utility>

namespace plimo_camera_service {

// Turns the source streams of published devices into wanted nodes, matches PipeWire's streams to
// that list, and starts or stops a source as PipeWire begins or ends running its node. Service
// threads change the list or a node's pending picture under locks and then wake the PipeWire
// thread, where reconcile() creates and destroys streams. State callbacks on that thread post
// start() and stopStream() to the executor, so the camera sources are called there. Nodes are
// shared pointers because the list, the live streams and the posted tasks can each outlast the
// others.
PipeWireNodes::PipeWireNodes(std::weak_ptr<CMIOExtensionProvider> provider, Post post)
    : impl_(std::make_unique<Impl>(std::move(provider), std::move(post))) {}

// Defaulted here, where Impl is a complete type, because unique_ptr cannot delete an incomplete
// one. Destroying Impl runs its stop().
PipeWireNodes::~PipeWireNodes() = default;

void PipeWireNodes::publish(const std::shared_ptr<CMIOExtensionDevice>& device) {
    impl_->publish(device);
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

// Builds a fresh node for each usable source stream, then replaces it with the existing one where
// nothing has changed. Nodes of other devices are carried over untouched. A device left without
// usable source streams ends up with no nodes, and reconcile() then removes their PipeWire
// streams.
void PipeWireNodes::Impl::publish(const std::shared_ptr<CMIOExtensionDevice>& device) {
    std::vector<std::shared_ptr<PipeWireNode>> wanted;
    int source_index = 0;
    for (auto& stream : device->streams()) {
        if (stream->direction() != CMIOExtensionStreamDirectionSource) continue;
        // Counted before the spec is checked, so a skipped stream still uses up its number and the
        // names after it do not shift: if the second of three sources has no usable format, the
        // third is still index 2.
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
    // Taken only now, so the calls into the device and its sources above run without the lock that
    // send() also needs.
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    // A node whose stream and spec are unchanged stays as it is, consumers and all.
    std::vector<std::shared_ptr<PipeWireNode>> next;
    for (auto& n : nodes_) {
        if (n->device != device.get()) next.push_back(n);
    }
    for (auto& w : wanted) {
        auto same =
            std::find_if(nodes_.begin(), nodes_.end(), [&](const std::shared_ptr<PipeWireNode>& n) {
                // The key is a bare address, which a new stream could reuse after the old one was
                // freed. The expired() test keeps such a stream from inheriting the dead one's
                // node.
                return n->key == w->key && n->spec == w->spec && !n->stream.expired();
            });
        // Keeping the same pointer is what saves the consumers: reconcile() compares pointers, so
        // a new node, even with an equal spec, would have its PipeWire stream torn down and
        // rebuilt.
        next.push_back(same != nodes_.end() ? *same : w);
    }
    nodes_.swap(next);
    wakeLocked();
}

// Leaves the picture in the node's one-place slot and wakes the PipeWire thread; nothing is copied
// or converted here. A picture for a stream that PipeWire consumers have not started is dropped.
// Two pictures sent before that thread wakes leave the second one pending, with pictures raised by
// 2 and replaced by 1.
void PipeWireNodes::Impl::send(const CMIOExtensionStream& stream, CMSampleBufferRef sampleBuffer,
                               uint64_t hostTimeInNanoseconds) {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    for (auto& n : nodes_) {
        if (n->key != &stream || !n->started) continue;
        auto picture = plimo_cf::retain(sampleBuffer);
        // Declared outside the inner block so that the previous picture is released after the
        // node's mutex is unlocked, not while the other threads may be waiting for it.
        plimo_cf::Owned<CMSampleBufferRef> old;
        {
            std::lock_guard node_lock(n->mutex);
            old = std::exchange(n->pending, std::move(picture));
            n->pending_host_ns = hostTimeInNanoseconds;
        }
        // The PipeWire thread has not taken the previous picture yet: the newer one wins.
        n->pictures.fetch_add(1, std::memory_order_relaxed);
        if (old) {
            n->replaced.fetch_add(1, std::memory_order_relaxed);
            old.reset();
        }
        wakeLocked();
    }
}

// Returns a shared reference, so the client stays valid for the caller even if the stream stops
// right after. The result can be null although started was just seen true, because stopStream()
// clears the flag first and takes the client out afterwards.
std::shared_ptr<CMIOExtensionClient> PipeWireNodes::Impl::streamingClient(
    const CMIOExtensionStream& stream) const {
    std::lock_guard lock(mutex_);
    for (auto& n : nodes_) {
        if (n->key == &stream && n->started) {
            std::lock_guard node_lock(n->mutex);
            return n->client;
        }
    }
    return nullptr;
}

// Gives no value when the stream cannot become a node: no source, no first format, a pixel format
// other than 32-bit BGRA or RGBA, or an empty picture size. Only the first format is considered,
// so a node has one size and one rate. The result is compared with == in publish(), so any field
// that differs here replaces the node.
std::optional<NodeSpec> PipeWireNodes::Impl::specFor(const CMIOExtensionDevice& device,
                                                     const CMIOExtensionStream& stream,
                                                     int source_index) {
    NodeSpec spec;
    spec.name = nodeName(device);
    // The first source carries the plain device name; later ones get a suffix, such as ".1" for
    // the second, since the name itself comes from the device alone.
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
    // Without a usable duration the spec keeps its 0/1 default. The checks also keep zero out of
    // the divisions below.
    if (CMTIME_IS_VALID(duration) && duration.value > 0 && duration.timescale > 0) {
        // One frame per duration: the rate is timescale / value frames per second.
        const int64_t g = std::gcd(static_cast<int64_t>(duration.timescale), duration.value);
        spec.rate_num = static_cast<uint32_t>(duration.timescale / g);
        spec.rate_den = static_cast<uint32_t>(duration.value / g);
    }
    return spec;
}

std::string PipeWireNodes::Impl::nodeName(const CMIOExtensionDevice& device) {
    const std::string& stable = device.legacyDeviceID().value_or(device.localizedName());
    std::string name = kNodeNamePrefix;
    // Works byte by byte, with unsigned char because isalnum is undefined for negative values.
    // "Desk Cam 2" becomes "plimo-camera.Desk-Cam-2"; in the C locale a letter of two UTF-8 bytes
    // becomes two dashes.
    for (unsigned char c : stable) name += std::isalnum(c) ? static_cast<char>(c) : '-';
    return name;
}

void PipeWireNodes::Impl::reconcile() {
    std::vector<std::shared_ptr<PipeWireNode>> wanted;
    {
        std::lock_guard lock(mutex_);
        // Copied so that mutex_ is not held during the PipeWire calls below. The copy also keeps
        // the nodes alive if publish() drops them meanwhile.
        wanted = nodes_;
    }
    // Removal comes first because a node whose spec changed is replaced by one that usually has
    // the same node.name; the old one should be gone before its successor appears. It also runs
    // without a connection, so dropped nodes are still cleaned up.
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
        // A node whose stream could not be created stays out of live_, so the next reconcile()
        // tries it again.
        if (std::find(live_.begin(), live_.end(), n) == live_.end() && createStream(*n))
            live_.push_back(n);
    }
}

// Creates the PipeWire stream and offers its formats. On failure n.pw is null again and the
// listener is unhooked, so the call can be repeated. reported_failure limits the log to one line
// per run of failures, and a success resets it.
bool PipeWireNodes::Impl::createStream(PipeWireNode& n) {
    pw_properties* props = pw_properties_new(
        PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CLASS, "Video/Source", PW_KEY_MEDIA_ROLE, "Camera",
        PW_KEY_NODE_NAME, n.spec.name.c_str(), PW_KEY_NODE_DESCRIPTION, n.spec.description.c_str(),
        PW_KEY_NODE_NICK, n.spec.description.c_str(), nullptr);
    // pw_stream_new takes ownership of props, also when it fails, so no path here frees them.
    n.pw = pw_stream_new(core_, n.spec.description.c_str(), props);
    if (!n.pw) {
        if (!n.reported_failure)
            log("camera service: PipeWire node %s not created (%s)", n.spec.name.c_str(),
                std::strerror(errno));
        n.reported_failure = true;
        return false;
    }
    // Static because PipeWire keeps a pointer to the table, not a copy; it has to outlive each
    // listener that uses it.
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
    // The callbacks get the node as a bare pointer, so the node must stay alive until the hook is
    // removed, here on failure or in destroyStream().
    pw_stream_add_listener(n.pw, &n.listener, &events, &n);

    // The pods in params point into this array, so it must last until pw_stream_connect returns.
    // The builder cannot grow it: a pod that no longer fits comes back as null, which matters when
    // formats are added.
    uint8_t buffer[2048];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
    spa_rectangle size =
        SPA_RECTANGLE(static_cast<uint32_t>(n.spec.width), static_cast<uint32_t>(n.spec.height));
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

// createStream() offers formats through this table and nodeFormat() reads the answer back through
// it. A new NodeFormat needs a row here, or it would be offered as UNKNOWN.
uint32_t PipeWireNodes::Impl::spaFormat(NodeFormat format) {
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

std::optional<NodeFormat> PipeWireNodes::Impl::nodeFormat(ChannelOrder order, uint32_t spa_format) {
    for (NodeFormat format : offeredFormats(order))
        if (spaFormat(format) == spa_format) return format;
    return std::nullopt;
}

// Returns the node to the state before createStream(), so it can be created again on a later
// connection. Calling it for a node without a stream does no harm.
void PipeWireNodes::Impl::destroyStream(PipeWireNode& n) {
    // The listener goes next, so no state change will report the end of streaming. The stop has to
    // be posted by hand, or the source would keep running without consumers.
    if (n.pw_streaming) {
        n.pw_streaming = false;
        postStop(n);
    }
    if (n.pw) {
        spa_hook_remove(&n.listener);
        pw_stream_destroy(n.pw);
        n.pw = nullptr;
    }
    // With the listener gone, remove_buffer is no longer called for these, and the pointers would
    // dangle once the stream is destroyed.
    n.buffers.clear();
    n.all_busy_since_ns = 0;
    n.negotiated = false;
    n.cache.clear();
    for (auto* v : {&n.staging, &n.fitted, &n.scratch}) {
        v->clear();
        v->shrink_to_fit();
    }
}

// Acts on the edges into and out of STREAMING, using pw_streaming as memory, so each posted start
// is followed by at most one stop. Any other state, an error included, counts as not streaming.
void PipeWireNodes::Impl::onStateChanged(void* data, pw_stream_state old, pw_stream_state state,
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

// Runs when a format is agreed or, with a null param, withdrawn. It records the node's size and
// layout and answers with the buffers it needs.
void PipeWireNodes::Impl::onParamChanged(void* data, uint32_t id, const spa_pod* param) {
    auto& n = *static_cast<PipeWireNode*>(data);
    if (id != SPA_PARAM_Format) return;
    // Cleared before anything is checked, so each early return below leaves the node without a
    // format. The cache goes too, since its pixels are in the old layout.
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
    // Asks for a header with each buffer, which has room for a sequence number and a presentation
    // time.
    params[1] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type,
        SPA_POD_Id(SPA_META_Header), SPA_PARAM_META_size, SPA_POD_Int(sizeof(spa_meta_header))));
    pw_stream_update_params(n.pw, params, 2);
    n.negotiated = true;
}

// The task holds the node itself, so it can still run after the node has left nodes_ and live_.
// The provider is copied as a weak pointer, so the task does not touch Impl, which may be gone by
// then.
void PipeWireNodes::Impl::postStart(PipeWireNode& n) {
    post_([node = n.shared_from_this(), provider = provider_] { start(node, provider); });
}

void PipeWireNodes::Impl::postStop(PipeWireNode& n) {
    post_([node = n.shared_from_this(), provider = provider_] { stopStream(node, provider); });
}

// Connects a new client to the provider, asks the source for permission and starts it. Whenever
// this gives up, running stays false, so the stopStream() posted later does nothing.
void PipeWireNodes::Impl::start(const std::shared_ptr<PipeWireNode>& n,
                                const std::weak_ptr<CMIOExtensionProvider>& provider) {
    if (n->running) return;
    auto stream = n->stream.lock();
    auto source = stream ? stream->source() : nullptr;
    auto p = provider.lock();
    auto provider_source = p ? p->source() : nullptr;
    if (!source || !provider_source) return;
    // A PipeWire consumer has no process of ours to name: pid 0.
    auto client = std::make_shared<CMIOExtensionClient>(NSUUID::UUID(), std::nullopt, 0);
    // A refused client was never connected, so this path returns without the disconnect at the
    // end.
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
            // The client is stored before started is set, because streamingClient() looks at
            // started first and then hands out the client.
            std::lock_guard lock(n->mutex);
            n->client = client;
        }
        n->running = true;
        n->started = true;
        debugLog("camera service: PipeWire consumers started the stream of %s",
                 n->spec.name.c_str());
        return;
    }
    // Reached only when the source refused or failed to start after the provider had accepted the
    // client; it undoes that connection.
    provider_source->disconnectClient(client);
}

// Undoes start() in reverse: stream first, then client. Each part is skipped if its object is
// already gone, so a vanished stream does not prevent the client's disconnect.
void PipeWireNodes::Impl::stopStream(const std::shared_ptr<PipeWireNode>& n,
                                     const std::weak_ptr<CMIOExtensionProvider>& provider) {
    if (!n->running) return;
    n->running = false;
    // Cleared before the slot is emptied, so that send() stops filling it and streamingClient()
    // stops handing out the client.
    n->started = false;
    std::shared_ptr<CMIOExtensionClient> client;
    plimo_cf::Owned<CMSampleBufferRef> pending;
    {
        std::lock_guard lock(n->mutex);
        client = std::move(n->client);
        // Moved out under the lock and released after it. A picture left over from this run must
        // not reach the consumers of the next one.
        pending = std::move(n->pending);
    }
    pending.reset();
    if (auto stream = n->stream.lock()) {
        if (auto source = stream->source()) {
            if (auto error = source->stopStreamAndReturnError())
                debugLog("camera service: stop failed: %s", error->localizedDescription().c_str());
        }
    }
    if (auto p = provider.lock()) {
        if (auto provider_source = p->source()) provider_source->disconnectClient(client);
    }
    // exchange(0) reads and resets in one step, so the next run counts from zero. The parts may
    // add up to less than the total: a picture still pending at the stop counts as sent and as
    // nothing else.
    debugLog(
        "camera service: PipeWire consumers stopped the stream of %s (pictures %llu: in node "
        "buffers %llu, "
        "replaced before taken %llu, no free buffer %llu)",
        n->spec.name.c_str(), static_cast<unsigned long long>(n->pictures.exchange(0)),
        static_cast<unsigned long long>(n->delivered.exchange(0)),
        static_cast<unsigned long long>(n->replaced.exchange(0)),
        static_cast<unsigned long long>(n->no_buffer.exchange(0)));
}

}  // namespace plimo_camera_service
