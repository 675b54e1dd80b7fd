// The virtual camera device: owns the platform device and its two streams, answers the device's
// properties, and relays frames: the pull takes the next buffer that the application queued on
// the sink stream into a one-place slot, and a 60 Hz relay timer sends the slot's buffer, stamped
// with the current host time, on the source stream.
//
// The pull keeps one request for a buffer outstanding with each sink client and makes the
// client's next one from inside each completion that brought a buffer. Where the platform lets a
// request wait for the client's next buffer, a picture is taken the moment it is queued; where it
// answers an empty queue at once, the chain stops there. A 120 Hz pull timer is the fallback: it is
// parked while every client has a request of ours outstanding, and runs again, one period later,
// when a request completes without a buffer or another client starts, so it restarts a stopped
// chain and costs no wake-ups while the chains carry the pictures.
//
// The relay is phased to the pictures: a fresh buffer in the slot is sent at once, and the timer
// starts again from there, so it repeats the newest buffer only when no fresh one followed within
// a period and a quarter. Every fresh picture goes out once, without waiting for a tick, and none
// is overwritten in the slot before it is sent.
//
// The pull follows the newest sink client that sends pictures. Every client that started the sink
// is asked for its pictures; one is shown unless a client that started later has sent a picture
// within the quiet period. A restarted application starts the sink while the old instance still
// has it: its first picture takes the camera at once. An instance that started and sends nothing
// (no phone, hung, stopped) leaves it to the older one that does, or gives it back within the
// quiet period.
#pragma once

#include <CoreMedia/CoreMedia.h>
#include <CoreMediaIO/CMIOExtension.h>
#include <Foundation/NSObject.h>
#include <dispatch/dispatch.h>

#include "base/mutex.h"
#include "cf/dispatch_ref.h"
#include "cf/ref.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

class PlimoExtensionStreamSource;
class PlimoExtensionStreamSink;

// Host time in nanoseconds of a host-clock reading: seconds times 1e9, truncated toward zero.
uint64_t plimo_host_time_ns(CMTime time);

class PlimoExtensionDeviceSource : public NSObject, public CMIOExtensionDeviceSource {
  public:
    // Builds the device, its queues, format and streams (source first, sink second). Raises
    // NSInternalInconsistencyException when a stream cannot be added to the device.
    static std::shared_ptr<PlimoExtensionDeviceSource> initWithLocalizedName(
        const std::string& localizedName);

    PlimoExtensionDeviceSource() = default;
    ~PlimoExtensionDeviceSource() override;
    PlimoExtensionDeviceSource(const PlimoExtensionDeviceSource&) = delete;
    PlimoExtensionDeviceSource& operator=(const PlimoExtensionDeviceSource&) = delete;

    // CMIOExtensionDeviceSource
    std::shared_ptr<CMIOExtensionDeviceProperties> devicePropertiesForProperties(
        const std::set<CMIOExtensionProperty>& properties, NSErrorPtr* error) override;
    NSErrorPtr setDeviceProperties(
        std::shared_ptr<CMIOExtensionDeviceProperties> deviceProperties) override;
    std::set<CMIOExtensionProperty> availableProperties() override;

    // Called by the stream endpoints when the platform starts and stops their streams.
    void startStreaming();
    void stopStreaming();
    void startStreamingSink(std::shared_ptr<CMIOExtensionClient> client);
    void stopStreamingSink(std::shared_ptr<CMIOExtensionClient> client);

    std::shared_ptr<CMIOExtensionDevice> device() const { return _device; }
    std::shared_ptr<PlimoExtensionStreamSource> streamSource() const { return _streamSource; }
    std::shared_ptr<PlimoExtensionStreamSink> streamSink() const { return _streamSink; }

    // One tick of the relay timer; one request for the client's next buffer, unless one of ours
    // is still outstanding with that client; and what a consume completes with.
    void relay();
    void pull(const std::shared_ptr<CMIOExtensionClient>& client);
    // The clients the pull timer takes buffers from, oldest start first.
    std::vector<std::shared_ptr<CMIOExtensionClient>> sinkClients() const;
    void consumed(CMSampleBufferRef sampleBuffer, uint64_t sequenceNumber);
    // On the relay's queue: sends a fresh buffer and moves the repeats behind it.
    void relayFresh(CMSampleBufferRef fresh);

    // The state of each side, as the starts and stops leave it.
    uint32_t streamingCounterSource() const { return _streamingCounterSource.load(); }
    uint32_t streamingCounterSink() const { return _streamingCounterSink.load(); }
    bool hasTimerSource() const;
    bool hasTimerSink() const;
    // The slot's buffer with a reference of the caller's own, or null.
    CMSampleBufferRef copySlot() const;

  protected:
    // The second half of construction, once the object is held by a shared_ptr (the platform
    // holds sources weakly). Subclasses in tests call it with their own object.
    static std::shared_ptr<PlimoExtensionDeviceSource> setUp(
        std::shared_ptr<PlimoExtensionDeviceSource> self, const std::string& localizedName);

    // What the relay asks of the platform streams.
    virtual void sendSampleBuffer(CMSampleBufferRef sampleBuffer, uint64_t hostTimeInNanoseconds);
    virtual void consumeSampleBufferFromClient(std::shared_ptr<CMIOExtensionClient> client,
                                               CMIOExtensionStream::ConsumeCompletion completion);
    virtual void notifyScheduledOutputChanged(std::shared_ptr<CMIOExtensionScheduledOutput> output);
    // The clients the platform counts as streaming the sink; the one that stops is no longer
    // among them when its stop arrives.
    virtual std::vector<std::shared_ptr<CMIOExtensionClient>> sinkStreamingClients();

  private:
    // Sends a re-timed copy of `buffer` on the source stream while anyone streams.
    void send(CMSampleBufferRef buffer);
    // A request to `client` completed: a buffer goes to the slot unless a newer client sends, and
    // the client's next request follows at once.
    void completed(const std::shared_ptr<CMIOExtensionClient>& client,
                   CMSampleBufferRef sampleBuffer, uint64_t sequenceNumber);
    // Records that `client` sent a picture at `now_ns`; answers whether the picture is shown: no
    // client that started after it has sent one within the quiet period.
    bool pictureFromLocked(const std::shared_ptr<CMIOExtensionClient>& client, uint64_t now_ns)
        REQUIRES(sinkLock_);
    // Parks the pull timer while every sink client has a request of ours outstanding, and runs it
    // otherwise.
    void settlePullTimerLocked() REQUIRES(sinkLock_);

    // One side's start/stop counting, under that side's lock (which guards `timer`): at most one
    // timer, created by the first start, cancelled by the stop that brings the count to 0.
    static void startLocked(std::atomic<uint32_t>& counter,
                            cf::DispatchRef<dispatch_source_t>& timer, dispatch_queue_t queue,
                            uint64_t interval_ns, dispatch_block_t handler);
    static void stopLocked(std::atomic<uint32_t>& counter,
                           cf::DispatchRef<dispatch_source_t>& timer);

    std::shared_ptr<PlimoExtensionStreamSource> _streamSource;
    std::shared_ptr<PlimoExtensionStreamSink> _streamSink;
    // Written by the source's start and stop (under sourceLock_), read by the relay handler.
    std::atomic<uint32_t> _streamingCounterSource{0};
    // Written by the sink's start and stop under sinkLock_; atomic so tests can read it.
    std::atomic<uint32_t> _streamingCounterSink{0};
    // Serialises the starts and stops of each side, so neither sees a half-made timer.
    mutable base::Mutex sourceLock_;
    mutable base::Mutex sinkLock_;
    mutable base::Mutex slotLock_;
    cf::DispatchRef<dispatch_source_t> _timerSource GUARDED_BY(sourceLock_);
    cf::DispatchRef<dispatch_source_t> _timerSink GUARDED_BY(sinkLock_);
    // The clients that started the sink and have not stopped, oldest first, each with the host
    // time of its latest picture (0: none yet). Starts and stops, the pull handler's reading and
    // the completions all take sinkLock_.
    struct SinkClient {
        std::shared_ptr<CMIOExtensionClient> client;
        uint64_t lastPicture_ns = 0;
    };
    std::vector<SinkClient> _sinkClients GUARDED_BY(sinkLock_);
    cf::Ref<CMFormatDescriptionRef> _videoDescription;
    // The newest-buffer slot: one counted reference (consume completion writes, relay handler
    // reads).
    cf::Ref<CMSampleBufferRef> _sampleBuffer GUARDED_BY(slotLock_);
    // Fresh pictures handed to the relay's queue and not yet sent: the consume completion counts
    // them up, the relay's queue down, the repeat reads it.
    std::atomic<uint32_t> _freshPending{0};
    std::shared_ptr<CMIOExtensionDevice> _device;
    cf::DispatchRef<dispatch_queue_t> _timerQueueSource;
    cf::DispatchRef<dispatch_queue_t> _timerQueueSink;
    std::shared_ptr<CMIOExtensionStreamFormat> _streamFormat;

    // The clients with a request of ours not yet completed, and whether the pull timer is parked
    // for it (the pull timer's queue, the platform's completion thread, and the sink's starts and
    // stops).
    std::vector<std::shared_ptr<CMIOExtensionClient>> _consuming GUARDED_BY(sinkLock_);
    bool _pullTimerParked GUARDED_BY(sinkLock_) = false;
};
