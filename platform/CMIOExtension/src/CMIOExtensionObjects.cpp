// The camera extension's objects: provider, device, stream, client and stream format.
#include "Server.h"

#include <algorithm>
#include <set>

using namespace plimo_camera_service;

namespace {

const char* const kErrorDomain = "CMIOExtensionErrorDomain";
enum : long { kErrorInvalidArgument = -1, kErrorNotConnected = -2 };

// Errors are returned as values: addStream and addDevice give back null for success and one of
// these objects for a refusal, and the consume path passes one to its completion handler.
NSErrorPtr makeError(long code, const std::string& text) {
    return std::make_shared<NSError>(kErrorDomain, code, text);
}

}  // namespace

// ---- CMIOExtensionClient ------------------------------------------------------------------------

std::string CMIOExtensionClient::description() const {
    return "<CMIOExtensionClient pid=" + std::to_string(pid_) + ">";
}

// ---- CMIOExtensionStream ------------------------------------------------------------------------

CMIOExtensionStream::CMIOExtensionStream(std::string localizedName,
                                         std::shared_ptr<NSUUID> streamID,
                                         CMIOExtensionStreamDirection direction,
                                         CMIOExtensionStreamClockType clockType,
                                         std::weak_ptr<CMIOExtensionStreamSource> source)
    : state_(std::make_unique<StreamState>()) {
    if (!streamID) throw std::invalid_argument("CMIOExtensionStream: streamID is required");
    // Any other value is refused here, because sendSampleBuffer and consumeSampleBufferFromClient
    // each accept exactly one of these two directions and would both throw for a third.
    if (direction != CMIOExtensionStreamDirectionSource &&
        direction != CMIOExtensionStreamDirectionSink)
        throw std::invalid_argument("CMIOExtensionStream: unknown direction");
    state_->localizedName = std::move(localizedName);
    state_->streamID = std::move(streamID);
    state_->direction = direction;
    state_->clockType = clockType;
    // Held weakly, so the stream does not keep its source alive. The owner of the source must do
    // that, and source() returns null once it is gone.
    state_->source = std::move(source);
}

CMIOExtensionStream::~CMIOExtensionStream() = default;

std::shared_ptr<CMIOExtensionStream> CMIOExtensionStream::streamWithLocalizedName(
    std::string localizedName, std::shared_ptr<NSUUID> streamID,
    CMIOExtensionStreamDirection direction, CMIOExtensionStreamClockType clockType,
    std::weak_ptr<CMIOExtensionStreamSource> source) {
    return std::make_shared<CMIOExtensionStream>(std::move(localizedName), std::move(streamID),
                                                 direction, clockType, std::move(source));
}

const std::string& CMIOExtensionStream::localizedName() const {
    return state_->localizedName;
}
std::shared_ptr<NSUUID> CMIOExtensionStream::streamID() const {
    return state_->streamID;
}
CMIOExtensionStreamDirection CMIOExtensionStream::direction() const {
    return state_->direction;
}
CMIOExtensionStreamClockType CMIOExtensionStream::clockType() const {
    return state_->clockType;
}
std::shared_ptr<CMIOExtensionStreamSource> CMIOExtensionStream::source() const {
    return state_->source.lock();
}

// Copies the server reference under the stream's mutex and releases the mutex on return. Callers
// then hold a strong reference, so the server cannot be destroyed during their call, and they
// enter it without the stream's lock. The result is null when the stream has no server or the
// server has been destroyed.
static std::shared_ptr<Server> serverOf(const StreamState& state) {
    base::MutexLock lock(state.mutex);
    return state.server.lock();
}

// A stream without a server has no clients to report, so the list is empty and no error is raised.
std::vector<std::shared_ptr<CMIOExtensionClient>> CMIOExtensionStream::streamingClients() const {
    auto server = serverOf(*state_);
    return server ? server->streamingClients(*this)
                  : std::vector<std::shared_ptr<CMIOExtensionClient>>{};
}

void CMIOExtensionStream::sendSampleBuffer(CMSampleBufferRef sampleBuffer,
                                           CMIOExtensionStreamDiscontinuityFlags discontinuity,
                                           uint64_t hostTimeInNanoseconds) {
    // The direction is tested before the buffer, so calling this on a sink stream throws even when
    // the buffer is null.
    if (state_->direction != CMIOExtensionStreamDirectionSource)
        throw NSException(NSInternalInconsistencyException,
                          "sendSampleBuffer called on a sink stream");
    // A null buffer is ignored, and a frame sent while there is no server is dropped without any
    // signal to the caller.
    if (!sampleBuffer) return;
    if (auto server = serverOf(*state_))
        server->send(*this, sampleBuffer, discontinuity, hostTimeInNanoseconds);
}

void CMIOExtensionStream::consumeSampleBufferFromClient(std::shared_ptr<CMIOExtensionClient> client,
                                                        ConsumeCompletion completionHandler) {
    if (state_->direction != CMIOExtensionStreamDirectionSink)
        throw NSException(NSInternalInconsistencyException,
                          "consumeSampleBufferFromClient called on a source stream");
    // Without a handler there is nobody to receive a buffer, so the request ends before the server
    // is asked for one.
    if (!completionHandler) return;
    auto server = serverOf(*state_);
    // The handler is called right here, on the caller's thread and before this method returns,
    // with a null buffer and kErrorNotConnected. No stream lock is held at that point, so the
    // handler may call back into the stream.
    if (!server || !client) {
        completionHandler(
            nullptr, 0, CMIOExtensionStreamDiscontinuityFlagNone, false,
            makeError(kErrorNotConnected, "The client is not connected to this stream."));
        return;
    }
    // Ownership of the handler passes to the server, and this method must not touch it afterwards.
    server->consume(*this, client, std::move(completionHandler));
}

void CMIOExtensionStream::notifyScheduledOutputChanged(
    std::shared_ptr<CMIOExtensionScheduledOutput> scheduledOutput) {
    // A missing output is ignored. As with frames, the notice is dropped when the stream has no
    // server.
    if (!scheduledOutput) return;
    if (auto server = serverOf(*state_)) server->notifyScheduledOutput(*this, *scheduledOutput);
}

// ---- CMIOExtensionDevice ------------------------------------------------------------------------

CMIOExtensionDevice::CMIOExtensionDevice(std::string localizedName,
                                         std::shared_ptr<NSUUID> deviceID,
                                         std::optional<std::string> legacyDeviceID,
                                         std::weak_ptr<CMIOExtensionDeviceSource> source)
    : state_(std::make_unique<DeviceState>()) {
    // Checked before the state is filled in: a device without an ID is never constructed, so
    // deviceID() does not return null.
    if (!deviceID) throw std::invalid_argument("CMIOExtensionDevice: deviceID is required");
    state_->localizedName = std::move(localizedName);
    state_->deviceID = std::move(deviceID);
    state_->legacyDeviceID = std::move(legacyDeviceID);
    state_->source = std::move(source);
}

CMIOExtensionDevice::~CMIOExtensionDevice() = default;

std::shared_ptr<CMIOExtensionDevice> CMIOExtensionDevice::deviceWithLocalizedName(
    std::string localizedName, std::shared_ptr<NSUUID> deviceID,
    std::optional<std::string> legacyDeviceID, std::weak_ptr<CMIOExtensionDeviceSource> source) {
    return std::make_shared<CMIOExtensionDevice>(std::move(localizedName), std::move(deviceID),
                                                 std::move(legacyDeviceID), std::move(source));
}

const std::string& CMIOExtensionDevice::localizedName() const {
    return state_->localizedName;
}
std::shared_ptr<NSUUID> CMIOExtensionDevice::deviceID() const {
    return state_->deviceID;
}
const std::optional<std::string>& CMIOExtensionDevice::legacyDeviceID() const {
    return state_->legacyDeviceID;
}
std::shared_ptr<CMIOExtensionDeviceSource> CMIOExtensionDevice::source() const {
    return state_->source.lock();
}

// Returns a copy made under the lock, so a caller can walk the list while another thread adds a
// stream. The copy does not show streams added later.
std::vector<std::shared_ptr<CMIOExtensionStream>> CMIOExtensionDevice::streams() const {
    base::MutexLock lock(state_->mutex);
    return state_->streams;
}

// Claims the stream for this device, then announces the device. A refused stream changes nothing:
// both checks that return an error come before the first assignment.
NSErrorPtr CMIOExtensionDevice::addStream(std::shared_ptr<CMIOExtensionStream> stream) {
    if (!stream) return makeError(kErrorInvalidArgument, "The stream is missing.");
    // shared_from_this needs a device already owned by a shared_ptr, as deviceWithLocalizedName
    // creates it. It cannot work on a device that is a local variable or is still being
    // constructed.
    auto self = std::static_pointer_cast<CMIOExtensionDevice>(shared_from_this());
    std::shared_ptr<Server> server;
    {
        // Lock order: device, then stream.
        base::MutexLock lock(state_->mutex);
        // Holding the stream's mutex from the check to the assignment makes the claim one step. If
        // two devices add the same stream at once, one succeeds and the other sees it taken.
        base::MutexLock stream_lock(stream->state().mutex);
        // The link to the device is weak, so a stream whose former device has been destroyed
        // counts as free and may be added again.
        if (!stream->state().device.expired())
            return makeError(kErrorInvalidArgument, "The stream already belongs to a device.");
        stream->state().device = self;
        // The stream gets its own copy of the server reference, so sending a frame locks only the
        // stream and not the device. If the device has no server at this moment, the copy is
        // empty.
        stream->state().server = state_->server;
        state_->streams.push_back(stream);
        server = state_->server.lock();
    }
    // Called after both mutexes are released, so that publishing can read the device and its
    // streams through their locking accessors without a deadlock. It runs once for each stream
    // added while a server exists.
    if (server) server->publish(self);
    return nullptr;
}

// ---- CMIOExtensionProvider ----------------------------------------------------------------------

CMIOExtensionProvider::CMIOExtensionProvider(std::weak_ptr<CMIOExtensionProviderSource> source,
                                             dispatch_queue_t clientQueue)
    : state_(std::make_unique<ProviderState>()) {
    // Held weakly, like the sources of devices and streams: the caller must keep the provider
    // source alive.
    state_->source = std::move(source);
    state_->clientQueue = clientQueue;
}

CMIOExtensionProvider::~CMIOExtensionProvider() = default;

std::shared_ptr<CMIOExtensionProvider> CMIOExtensionProvider::providerWithSource(
    std::weak_ptr<CMIOExtensionProviderSource> source, dispatch_queue_t clientQueue) {
    return std::make_shared<CMIOExtensionProvider>(std::move(source), clientQueue);
}

std::shared_ptr<CMIOExtensionProviderSource> CMIOExtensionProvider::source() const {
    return state_->source.lock();
}
dispatch_queue_t CMIOExtensionProvider::clientQueue() const {
    return state_->clientQueue;
}

std::vector<std::shared_ptr<CMIOExtensionDevice>> CMIOExtensionProvider::devices() const {
    base::MutexLock lock(state_->mutex);
    return state_->devices;
}

// Copies the server pointer under the provider's mutex and asks the server after releasing it, so
// the two never wait for each other through this call. Before the service starts and after it
// stops, the list is empty.
std::vector<std::shared_ptr<CMIOExtensionClient>> CMIOExtensionProvider::connectedClients() const {
    std::shared_ptr<Server> server;
    {
        base::MutexLock lock(state_->mutex);
        server = state_->server;
    }
    return server ? server->connectedClients()
                  : std::vector<std::shared_ptr<CMIOExtensionClient>>{};
}

// Works as addStream does one level up: check and claim under both locks, then publish with none
// held.
NSErrorPtr CMIOExtensionProvider::addDevice(std::shared_ptr<CMIOExtensionDevice> device) {
    if (!device) return makeError(kErrorInvalidArgument, "The device is missing.");
    auto self = std::static_pointer_cast<CMIOExtensionProvider>(shared_from_this());
    std::shared_ptr<Server> server;
    {
        // Lock order: provider, device, stream.
        base::MutexLock lock(state_->mutex);
        base::MutexLock device_lock(device->state().mutex);
        // A device belongs to one provider at a time. The link is weak, so it becomes free again
        // when that provider is destroyed.
        if (!device->state().provider.expired())
            return makeError(kErrorInvalidArgument, "The device already belongs to a provider.");
        device->state().provider = self;
        state_->devices.push_back(device);
        // This is a strong reference, so the server stays valid for the publish call even if the
        // service is stopped in between.
        server = state_->server;
    }
    if (server) server->publish(device);
    return nullptr;
}

// The providers whose service runs: the service keeps them alive until it is stopped. Never
// destroyed, so the service outlives static destruction at exit.
static base::Mutex& runningMutex() {
    static auto* m = new base::Mutex;
    return *m;
}
// The annotation makes Clang's thread safety analysis reject a call made without runningMutex
// held. The set is returned by reference, so the mutex must stay held for as long as it is used.
static std::set<std::shared_ptr<CMIOExtensionProvider>>& runningProviders()
    REQUIRES(runningMutex()) {
    static auto* running = new std::set<std::shared_ptr<CMIOExtensionProvider>>;
    return *running;
}

// Starts the service at most once per provider. runningMutex is held to the end, so starts and
// stops run one after another, and it is taken before the provider's own mutex.
void CMIOExtensionProvider::startServiceWithProvider(
    std::shared_ptr<CMIOExtensionProvider> provider) {
    if (!provider) throw std::invalid_argument("startServiceWithProvider: provider is required");
    base::MutexLock running_lock(runningMutex());
    // Starting a provider that already runs does nothing, so it never gets a second server.
    if (runningProviders().count(provider)) return;
    auto server = Server::start(provider);
    // After a failed start the provider is not registered and keeps no server, so a later call can
    // try again.
    if (!server) return;
    {
        base::MutexLock lock(provider->state_->mutex);
        provider->state_->server = server;
    }
    // The set's reference keeps the provider alive even if the caller drops its own right after
    // this call.
    runningProviders().insert(provider);
}

// Undoes startServiceWithProvider. For a provider that was never started, the server is null and
// the erase finds nothing, so the call is harmless.
void CMIOExtensionProvider::stopServiceWithProvider(
    std::shared_ptr<CMIOExtensionProvider> provider) {
    if (!provider) return;
    base::MutexLock running_lock(runningMutex());
    std::shared_ptr<Server> server;
    {
        base::MutexLock lock(provider->state_->mutex);
        // Moving the pointer out leaves the provider without a server, so connectedClients reports
        // nobody from here on, even while the server is still stopping.
        server = std::move(provider->state_->server);
    }
    // The provider's mutex is already released, so server work that needs it can finish.
    // runningMutex is still held, so a new start of the same provider waits until the stop is
    // complete.
    if (server) server->stop();
    // Erased last, so the set holds the provider until its server has stopped. The parameter still
    // holds a reference, so the provider is not destroyed inside the erase.
    runningProviders().erase(provider);
}
