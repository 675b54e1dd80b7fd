// The PipeWire side's nodes and their keeper (internal to the platform layer).
//
// Threads: the service's threads (publish, withdraw, send) change nodes_ and a node's frame slot
// under locks and wake the PipeWire thread with an event; everything that touches PipeWire runs
// on that thread (pw_thread_loop), or on the stopping thread once it has ended. Starting and
// stopping the stream for PipeWire consumers runs on the service's executor, in the order the
// node's state changed.
#pragma once

#include "PipeWireFormat.h"
#include "PipeWireNode.h"

#include <CoreFoundation/CFOwned.h>
#include <CoreMedia/CoreMedia.h>
#include <CoreVideo/CoreVideo.h>
#include <IOSurface/IOSurface.h>

#include <pipewire/pipewire.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

// Not exported: only the PipeWire side's own files use what follows.
#pragma GCC visibility push(hidden)

namespace plimo_camera_service {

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
    plimo_cf::Owned<CVImageBufferRef> image;
    std::vector<uint8_t> pixels;  // the node format's layout

    void clear() {
        image.reset();
        pixels.clear();
        pixels.shrink_to_fit();
    }
};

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
    plimo_cf::Owned<CMSampleBufferRef> pending;  // newest picture not yet in a node buffer
    uint64_t pending_host_ns = 0;                // when it was sent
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
};

class __attribute__((visibility("hidden"))) PipeWireNodes::Impl {
  public:
    Impl(std::weak_ptr<CMIOExtensionProvider> provider, Post post);
    ~Impl() { stop(); }

    void publish(const std::shared_ptr<CMIOExtensionDevice>& device);
    void send(const CMIOExtensionStream& stream, CMSampleBufferRef sampleBuffer,
              uint64_t hostTimeInNanoseconds);
    std::shared_ptr<CMIOExtensionClient> streamingClient(const CMIOExtensionStream& stream) const;
    void stop();

  private:
    // The daemon connection and its retry (PipeWireConnection.cpp); on the PipeWire thread,
    // except wakeLocked().
    void armTimer(uint64_t delay_ns);
    static void onTimer(void* data, uint64_t);
    static void onEvent(void* data, uint64_t);
    void connect();
    // Removes every node from PipeWire and closes the connection.
    void disconnect();
    static void onCoreError(void* data, uint32_t id, int, int res, const char* message);
    void destroyLoop();
    // Wakes the PipeWire thread. Under mutex_, so the loop cannot go meanwhile.
    void wakeLocked();

    // Reconciling the nodes with the published streams (PipeWireNode.cpp): specFor() and
    // nodeName() on the service's threads, postStart() and postStop() hand the start and stop
    // of the stream to the executor, the rest on the PipeWire thread.
    static std::optional<NodeSpec> specFor(const CMIOExtensionDevice& device,
                                           const CMIOExtensionStream& stream, int source_index);
    // Browsers and the session manager remember a camera by its node.name (the page's deviceId,
    // the user's choice of camera), so it must not change when the extension starts again: the
    // device's UID is new at every start, its legacy identifier or its name is not.
    static std::string nodeName(const CMIOExtensionDevice& device);
    // Brings the PipeWire nodes in line with nodes_.
    void reconcile();
    bool createStream(PipeWireNode& n);
    static uint32_t spaFormat(NodeFormat format);
    // The offered format a negotiated one is, if any.
    static std::optional<NodeFormat> nodeFormat(ChannelOrder order, uint32_t spa_format);
    void destroyStream(PipeWireNode& n);
    static void onStateChanged(void* data, pw_stream_state old, pw_stream_state state,
                               const char* error);
    static void onParamChanged(void* data, uint32_t id, const spa_pod* param);
    void postStart(PipeWireNode& n);
    void postStop(PipeWireNode& n);
    // The first PipeWire consumer arrived: the consumers connect and start the stream as one
    // client.
    static void start(const std::shared_ptr<PipeWireNode>& n,
                      const std::weak_ptr<CMIOExtensionProvider>& provider);
    // The last PipeWire consumer left (or the node went): the stream stops, the client disconnects.
    static void stopStream(const std::shared_ptr<PipeWireNode>& n,
                           const std::weak_ptr<CMIOExtensionProvider>& provider);

    // Reading pictures into node buffers (PipeWireReading.cpp); on the PipeWire thread.
    // Puts the pending picture into a node buffer.
    static void onProcess(void* data);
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
    static pw_buffer* dequeueFreeBuffer(PipeWireNode& n);
    static pw_buffer* tryDequeue(PipeWireNode& n);
    // Clears every consumer's hold on the node's buffers (none of them is this node's own: it
    // queues each buffer it takes at once).
    static void releaseHolds(PipeWireNode& n);
    static void fill(PipeWireNode& n, spa_buffer& buf, CMSampleBufferRef picture, uint64_t host_ns);
    // The picture's presentation time on the host clock (CLOCK_MONOTONIC, PipeWire's clock too).
    static std::optional<int64_t> presentationTime_ns(CMSampleBufferRef picture);
    // Reads the surface's rows into out (out_stride bytes apart) from the surface's memory
    // descriptor. The surface arrived with this frame and was mapped into this process only
    // now: the page faults of a first pass over a fresh 1440x1080 mapping cost some 12 ms here,
    // the kernel's copy from the descriptor well under 1 ms.
    static bool readSurface(IOSurfaceRef surface, uint8_t* out, size_t out_stride);
    // Writes the picture into a node buffer in the negotiated format. A picture in the node's
    // own size and 32-bit layout is read straight into the buffer (one copy); any other is read,
    // scaled and converted once, and a repeat of it (the relay sends the newest picture again when
    // no newer one came) is copied from the cache.
    static bool copyPicture(PipeWireNode& n, CMSampleBufferRef picture, uint8_t* out,
                            size_t out_size);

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

}  // namespace plimo_camera_service

#pragma GCC visibility pop
