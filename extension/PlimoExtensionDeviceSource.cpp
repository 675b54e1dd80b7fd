#include "PlimoExtensionDeviceSource.h"

#include "PlimoExtensionStreams.h"

#include <Foundation/NSUUID.h>

#include <algorithm>
#include <string>
#include <utility>

#include "base/camera_contract.h"

namespace {

constexpr uint64_t kRelayIntervalNs = 16666666;  // 60 Hz
constexpr uint64_t kPullIntervalNs = 8333333;    // 120 Hz, the fallback of the chained pull
// After a fresh picture, the first repeat waits this long: a picture that comes a little late is
// then sent fresh rather than just after a repeat of the one before.
constexpr uint64_t kRepeatDelayNs = kRelayIntervalNs * 5 / 4;
// A sink client that has sent no picture for this long no longer keeps an older one's pictures
// off the camera. The phone sends 30 pictures a second (15 in poor light, 67 ms apart) and the
// application pushes each one, so a quarter of a second is several missed pictures at the slowest
// rate: a sender's ordinary jitter stays within it, and the camera stands still no longer than
// this when the newest instance has no phone, hangs or is stopped.
constexpr uint64_t kQuietNs = 250000000;
constexpr FourCharCode kTransportTypeVirtual = 0x76697274;  // 'virt'
constexpr int32_t kWidth = camera_contract::kWidth;
constexpr int32_t kHeight = camera_contract::kHeight;
static_assert(camera_contract::kPixelFormat == kCVPixelFormatType_32BGRA);
const CMTime kFrameDuration =
    CMTimeMake(camera_contract::kFrameDurationValue, camera_contract::kFrameDurationTimescale);

CMTime host_time_now() {
    return CMClockGetTime(CMClockGetHostTimeClock());
}

}  // namespace

uint64_t plimo_host_time_ns(CMTime time) {
    return static_cast<uint64_t>(CMTimeGetSeconds(time) * 1000000000.0);
}

std::shared_ptr<PlimoExtensionDeviceSource> PlimoExtensionDeviceSource::initWithLocalizedName(
    const std::string& localizedName) {
    return setUp(std::make_shared<PlimoExtensionDeviceSource>(), localizedName);
}

std::shared_ptr<PlimoExtensionDeviceSource> PlimoExtensionDeviceSource::setUp(
    std::shared_ptr<PlimoExtensionDeviceSource> self, const std::string& localizedName) {
    self->_device = CMIOExtensionDevice::deviceWithLocalizedName(
        localizedName, NSUUID::UUID(), std::nullopt,
        std::static_pointer_cast<CMIOExtensionDeviceSource>(self));

    // Both serial queues target the one user-interactive global queue.
    dispatch_queue_attr_t attr = dispatch_queue_attr_make_with_autorelease_frequency(
        DISPATCH_QUEUE_SERIAL, DISPATCH_AUTORELEASE_FREQUENCY_WORK_ITEM);
    dispatch_queue_t global = dispatch_get_global_queue(QOS_CLASS_USER_INTERACTIVE, 0);
    self->_timerQueueSource = cf::DispatchRef(dispatch_queue_create_with_target(
        (std::string(PLIMO_IDENTIFIER_PREFIX) + ".timerQueueSource").c_str(), attr, global));
    self->_timerQueueSink = cf::DispatchRef(dispatch_queue_create_with_target(
        (std::string(PLIMO_IDENTIFIER_PREFIX) + ".timerQueueSink").c_str(), attr, global));

    // Without a format the device is published without streams, and nothing is reported.
    CMVideoFormatDescriptionCreate(kCFAllocatorDefault, kCVPixelFormatType_32BGRA, kWidth, kHeight,
                                   nullptr, self->_videoDescription.out());
    if (self->_videoDescription) {
        self->_streamFormat = CMIOExtensionStreamFormat::streamFormatWithFormatDescription(
            self->_videoDescription.get(), kFrameDuration, kFrameDuration, std::nullopt);
    }
    if (self->_streamFormat) {
        self->_streamSource = PlimoExtensionStreamSource::initWithLocalizedName(
            camera_contract::kSourceStreamName, NSUUID::UUID(), self->_streamFormat, self->_device);
        if (NSErrorPtr error = self->_device->addStream(self->_streamSource->stream()))
            throw NSException(NSInternalInconsistencyException,
                              "Failed to add stream: " + error->localizedDescription());
        self->_streamSink = PlimoExtensionStreamSink::initWithLocalizedName(
            camera_contract::kSinkStreamName, NSUUID::UUID(), self->_streamFormat, self->_device);
        if (NSErrorPtr error = self->_device->addStream(self->_streamSink->stream()))
            throw NSException(NSInternalInconsistencyException,
                              "Failed to add stream: " + error->localizedDescription());
    }
    base::MutexLock slot(self->slotLock_);
    self->_sampleBuffer = nullptr;
    return self;
}

// Running timers hold this object, so none is left here; the queues go with their holders.
PlimoExtensionDeviceSource::~PlimoExtensionDeviceSource() = default;

std::set<CMIOExtensionProperty> PlimoExtensionDeviceSource::availableProperties() {
    return {CMIOExtensionPropertyDeviceTransportType, CMIOExtensionPropertyDeviceModel};
}

std::shared_ptr<CMIOExtensionDeviceProperties>
PlimoExtensionDeviceSource::devicePropertiesForProperties(
    const std::set<CMIOExtensionProperty>& properties, NSErrorPtr*) {
    auto result = CMIOExtensionDeviceProperties::devicePropertiesWithDictionary({});
    if (properties.count(CMIOExtensionPropertyDeviceTransportType))
        result->transportType(kTransportTypeVirtual);
    if (properties.count(CMIOExtensionPropertyDeviceModel))
        result->model(camera_contract::kDeviceModel);
    return result;
}

NSErrorPtr PlimoExtensionDeviceSource::setDeviceProperties(
    std::shared_ptr<CMIOExtensionDeviceProperties>) {
    return nullptr;
}

void PlimoExtensionDeviceSource::startLocked(std::atomic<uint32_t>& counter,
                                             cf::DispatchRef<dispatch_source_t>& timer,
                                             dispatch_queue_t queue, uint64_t interval_ns,
                                             dispatch_block_t handler) {
    counter.fetch_add(1);
    if (timer) return;
    timer = cf::DispatchRef(
        dispatch_source_create(DISPATCH_SOURCE_TYPE_TIMER, 0, DISPATCH_TIMER_STRICT, queue));
    dispatch_source_set_timer(timer.get(), DISPATCH_TIME_NOW, interval_ns, 0);
    dispatch_source_set_event_handler(timer.get(), std::move(handler));
    dispatch_source_set_cancel_handler(timer.get(), [] {});
    dispatch_resume(timer.get());
}

void PlimoExtensionDeviceSource::stopLocked(std::atomic<uint32_t>& counter,
                                            cf::DispatchRef<dispatch_source_t>& timer) {
    if (counter.load() >= 2) {
        counter.fetch_sub(1);
        return;
    }
    counter.store(0);
    if (timer) {
        dispatch_source_cancel(timer.get());
        timer.reset();
    }
}

void PlimoExtensionDeviceSource::startStreaming() {
    // The handler holds this object until its timer is cancelled.
    auto self = std::static_pointer_cast<PlimoExtensionDeviceSource>(shared_from_this());
    base::MutexLock g(sourceLock_);
    startLocked(_streamingCounterSource, _timerSource, _timerQueueSource.get(), kRelayIntervalNs,
                [self] { self->relay(); });
}

void PlimoExtensionDeviceSource::stopStreaming() {
    base::MutexLock g(sourceLock_);
    stopLocked(_streamingCounterSource, _timerSource);
}

void PlimoExtensionDeviceSource::startStreamingSink(std::shared_ptr<CMIOExtensionClient> client) {
    auto self = std::static_pointer_cast<PlimoExtensionDeviceSource>(shared_from_this());
    base::MutexLock g(sinkLock_);
    if (client) _sinkClients.push_back({client});
    // A new client has no request of ours yet: a parked timer must ask it.
    settlePullTimerLocked();
    // The handler reads the clients on every tick rather than keeping the first one: a later
    // start finds the timer running and only joins them.
    startLocked(_streamingCounterSink, _timerSink, _timerQueueSink.get(), kPullIntervalNs, [self] {
        for (const auto& c : self->sinkClients()) self->pull(c);
    });
}

void PlimoExtensionDeviceSource::stopStreamingSink(std::shared_ptr<CMIOExtensionClient> client) {
    // The endpoint passes the client of the latest authorisation, which need not be the one that
    // stops (the old instance leaving after the new one started). The platform no longer counts
    // the one that stops as streaming, so that one is taken; without word from the platform, the
    // client passed.
    const auto streaming = sinkStreamingClients();
    base::MutexLock g(sinkLock_);
    auto gone = _sinkClients.end();
    if (!streaming.empty())
        gone = std::find_if(_sinkClients.begin(), _sinkClients.end(), [&](const auto& c) {
            return std::find(streaming.begin(), streaming.end(), c.client) == streaming.end();
        });
    if (gone == _sinkClients.end())
        gone = std::find_if(_sinkClients.begin(), _sinkClients.end(),
                            [&](const auto& c) { return c.client == client; });
    if (gone == _sinkClients.end() && !_sinkClients.empty()) gone = _sinkClients.begin();
    if (gone != _sinkClients.end()) _sinkClients.erase(gone);
    // The last stop leaves nobody to follow, whatever was recorded.
    if (_streamingCounterSink.load() <= 1) {
        _sinkClients.clear();
        // The timer goes with this stop; the next start makes a running one.
        _pullTimerParked = false;
    } else {
        settlePullTimerLocked();
    }
    stopLocked(_streamingCounterSink, _timerSink);
}

void PlimoExtensionDeviceSource::settlePullTimerLocked() {
    if (!_timerSink) return;
    auto asked = [&](const SinkClient& c) REQUIRES(sinkLock_) {
        return std::find(_consuming.begin(), _consuming.end(), c.client) != _consuming.end();
    };
    const bool carried =
        !_sinkClients.empty() && std::all_of(_sinkClients.begin(), _sinkClients.end(), asked);
    if (carried == _pullTimerParked) return;
    _pullTimerParked = carried;
    if (carried) {
        dispatch_source_set_timer(_timerSink.get(), DISPATCH_TIME_FOREVER, kPullIntervalNs, 0);
    } else {
        // One period from now, not at once: where the platform answers an empty queue at once,
        // asking again at once would spin.
        dispatch_source_set_timer(_timerSink.get(),
                                  dispatch_time(DISPATCH_TIME_NOW, kPullIntervalNs),
                                  kPullIntervalNs, 0);
    }
}

std::vector<std::shared_ptr<CMIOExtensionClient>> PlimoExtensionDeviceSource::sinkClients() const {
    base::MutexLock g(sinkLock_);
    std::vector<std::shared_ptr<CMIOExtensionClient>> clients;
    for (const auto& c : _sinkClients) clients.push_back(c.client);
    return clients;
}

bool PlimoExtensionDeviceSource::pictureFromLocked(
    const std::shared_ptr<CMIOExtensionClient>& client, uint64_t now_ns) {
    auto sending = [&](const SinkClient& c) {
        return c.lastPicture_ns != 0 && now_ns - c.lastPicture_ns < kQuietNs;
    };
    // The latest start counts: the clients after it started later. One that has left counts as
    // the oldest, behind every client that still streams.
    auto it = std::find_if(_sinkClients.rbegin(), _sinkClients.rend(),
                           [&](const auto& c) { return c.client == client; });
    auto newer = _sinkClients.end();
    if (it != _sinkClients.rend()) {
        newer = it.base();
        it->lastPicture_ns = now_ns;
    } else {
        newer = _sinkClients.begin();
    }
    return std::none_of(newer, _sinkClients.end(), sending);
}

bool PlimoExtensionDeviceSource::hasTimerSource() const {
    base::MutexLock g(sourceLock_);
    return static_cast<bool>(_timerSource);
}

bool PlimoExtensionDeviceSource::hasTimerSink() const {
    base::MutexLock g(sinkLock_);
    return static_cast<bool>(_timerSink);
}

CMSampleBufferRef PlimoExtensionDeviceSource::copySlot() const {
    base::MutexLock g(slotLock_);
    return cf::Ref<CMSampleBufferRef>(_sampleBuffer).release();
}

void PlimoExtensionDeviceSource::relay() {
    // A fresh picture on its way to the relay's queue goes out from there, and re-phases this
    // timer: a repeat of the slot now could send a newer picture before an older fresh one.
    if (_freshPending.load() > 0) return;
    // One reading of the slot serves both the emptiness test and the copy.
    const auto buffer = cf::Ref<CMSampleBufferRef>::adopt(copySlot());
    if (!buffer) return;
    send(buffer.get());
}

void PlimoExtensionDeviceSource::send(CMSampleBufferRef buffer) {
    if (_streamingCounterSource.load() == 0) return;
    const CMTime now = host_time_now();
    const uint64_t now_ns = plimo_host_time_ns(now);
    CMSampleTimingInfo timing{};
    timing.presentationTimeStamp = now;
    cf::Ref<CMSampleBufferRef> copy;
    const OSStatus status =
        CMSampleBufferCreateCopyWithNewTiming(kCFAllocatorDefault, buffer, 1, &timing, copy.out());
    if (status != 0 || !copy) return;
    sendSampleBuffer(copy.get(), now_ns);
}

void PlimoExtensionDeviceSource::relayFresh(CMSampleBufferRef fresh) {
    {
        base::MutexLock g(sourceLock_);
        if (!_timerSource) return;
        dispatch_source_set_timer(_timerSource.get(),
                                  dispatch_time(DISPATCH_TIME_NOW, kRepeatDelayNs),
                                  kRelayIntervalNs, 0);
    }
    // This picture, not the slot's newest: in a burst each one goes out once.
    send(fresh);
}

void PlimoExtensionDeviceSource::pull(const std::shared_ptr<CMIOExtensionClient>& client) {
    {
        base::MutexLock g(sinkLock_);
        const bool outstanding =
            std::find(_consuming.begin(), _consuming.end(), client) != _consuming.end();
        if (!outstanding) _consuming.push_back(client);
        settlePullTimerLocked();
        if (outstanding) return;
    }
    // Asked outside the lock: the platform may complete before it returns. The completion holds
    // this object.
    auto self = std::static_pointer_cast<PlimoExtensionDeviceSource>(shared_from_this());
    consumeSampleBufferFromClient(
        client, [self, client](CMSampleBufferRef sampleBuffer, uint64_t sequenceNumber,
                               CMIOExtensionStreamDiscontinuityFlags, bool, NSErrorPtr) {
            self->completed(client, sampleBuffer, sequenceNumber);
        });
}

void PlimoExtensionDeviceSource::completed(const std::shared_ptr<CMIOExtensionClient>& client,
                                           CMSampleBufferRef sampleBuffer,
                                           uint64_t sequenceNumber) {
    bool shown = false;
    bool streaming = false;
    {
        base::MutexLock g(sinkLock_);
        if (auto it = std::find(_consuming.begin(), _consuming.end(), client);
            it != _consuming.end())
            _consuming.erase(it);
        // With a picture the next request follows at once and the timer stays parked; without,
        // the timer takes over.
        if (!sampleBuffer) {
            settlePullTimerLocked();
        } else {
            shown = pictureFromLocked(client, plimo_host_time_ns(host_time_now()));
            streaming = std::any_of(_sinkClients.begin(), _sinkClients.end(),
                                    [&](const auto& c) { return c.client == client; });
        }
    }
    // Nothing, or an error: the chain stops and the pull timer asks again a period from now.
    // Asking again from here could spin where the platform answers an empty queue at once.
    if (!sampleBuffer) return;
    // An older instance's pictures are still taken while a newer one sends, though not shown: so
    // its queue does not fill, and its pictures are ready the moment the newer one falls silent.
    if (shown) consumed(sampleBuffer, sequenceNumber);
    if (streaming) pull(client);
}

void PlimoExtensionDeviceSource::consumed(CMSampleBufferRef sampleBuffer, uint64_t sequenceNumber) {
    if (!sampleBuffer) return;
    const uint64_t now_ns = plimo_host_time_ns(host_time_now());
    const bool relaying =
        _streamingCounterSource.load() > 0 && static_cast<bool>(_timerQueueSource);
    // Counted before the slot changes: a repeat that finds no fresh send pending has sent every
    // earlier picture, so the slot's picture is the newest in order.
    if (relaying) _freshPending.fetch_add(1);
    auto held = cf::Ref<CMSampleBufferRef>::retain(sampleBuffer);
    {
        base::MutexLock g(slotLock_);
        std::swap(_sampleBuffer, held);
    }
    held.reset();  // the previous picture, given back outside the lock
    if (relaying) {
        auto self = std::static_pointer_cast<PlimoExtensionDeviceSource>(shared_from_this());
        dispatch_async(_timerQueueSource.get(),
                       [self, fresh = cf::Ref<CMSampleBufferRef>::retain(sampleBuffer)]() mutable {
                           self->relayFresh(fresh.get());
                           fresh.reset();
                           self->_freshPending.fetch_sub(1);
                       });
    }
    auto output =
        CMIOExtensionScheduledOutput::scheduledOutputWithSequenceNumber(sequenceNumber, now_ns);
    if (!output) return;
    notifyScheduledOutputChanged(std::move(output));
}

void PlimoExtensionDeviceSource::sendSampleBuffer(CMSampleBufferRef sampleBuffer,
                                                  uint64_t hostTimeInNanoseconds) {
    if (_streamSource)
        _streamSource->stream()->sendSampleBuffer(
            sampleBuffer, CMIOExtensionStreamDiscontinuityFlagNone, hostTimeInNanoseconds);
}

void PlimoExtensionDeviceSource::consumeSampleBufferFromClient(
    std::shared_ptr<CMIOExtensionClient> client,
    CMIOExtensionStream::ConsumeCompletion completion) {
    if (_streamSink)
        _streamSink->stream()->consumeSampleBufferFromClient(std::move(client),
                                                             std::move(completion));
}

void PlimoExtensionDeviceSource::notifyScheduledOutputChanged(
    std::shared_ptr<CMIOExtensionScheduledOutput> output) {
    if (_streamSink) _streamSink->stream()->notifyScheduledOutputChanged(std::move(output));
}

std::vector<std::shared_ptr<CMIOExtensionClient>>
PlimoExtensionDeviceSource::sinkStreamingClients() {
    if (!_streamSink) return {};
    return _streamSink->stream()->streamingClients();
}
