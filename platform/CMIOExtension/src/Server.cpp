// The extension side of the camera service: publishes the provider's devices in the service
// directory and answers the extension's calls (sending frames, asking clients for buffers); the
// connections and the clients' messages are in ServerConnections.cpp and ServerMessages.cpp.
// Frames to clients never wait: a client that has kMaxFramesInFlight frames not yet acknowledged
// loses the next frames alone.
//
// No peer can make the service grow or lock others out: every per-client queue has a bound
// (ClientConnection.h), and a peer that overruns one (or never says Hello) is disconnected with
// one log line.
#include "ServerImpl.h"

#include "PublishedFiles.h"

#include "camera_service/Frames.h"
#include "camera_service/Log.h"

#include <Foundation/NSUUID.h>

#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>

namespace plimo_camera_service {

namespace {

// The variable counts only if all of it is a positive number of milliseconds: "250" gives 250 ms,
// while "250ms", "0" and "-5" leave the default.
std::chrono::milliseconds helloDeadline() {
    if (const char* v = std::getenv(kHelloDeadlineVariable); v && *v) {
        char* end = nullptr;
        const long ms = std::strtol(v, &end, 10);
        if (*end == '\0' && ms > 0) return std::chrono::milliseconds(ms);
    }
    return kHelloDeadline;
}

const char* const kErrorDomain = "CMIOExtensionErrorDomain";

uint64_t realtimeNs() {
    timespec ts;
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

}  // namespace

NSErrorPtr makeError(const std::string& text) {
    return std::make_shared<NSError>(kErrorDomain, -1, text);
}

// Starts no thread and publishes nothing. That is left to begin() and publish(), because attach()
// and drop() call shared_from_this(), which needs a shared_ptr to own the object first. The
// eventfd is non-blocking so that run() can drain it without getting stuck.
ServerImpl::ServerImpl(std::string dir, std::shared_ptr<CMIOExtensionProvider> provider,
                       std::unique_ptr<Executor> executor)
    : dir_(std::move(dir)),
      provider_(provider),
      executor_(std::move(executor)),
      wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      hello_deadline_(helloDeadline()) {}

// Must succeed before publish(), send() or streamingClients() is called, as they use pipewire_.
// Without a wake-up descriptor the I/O thread could not be told to stop, so nothing is started.
bool ServerImpl::begin() {
    if (!wake_.valid()) return false;
    thread_ = std::thread([this] { run(); });
    pipewire_ = std::make_unique<PipeWireNodes>(
        provider_, [this](std::function<void()> task) { executor_->post(std::move(task)); });
    return true;
}

// Ends the service in a fixed order: first the I/O thread, so that no client is accepted any more,
// then the connections, the published files and the PipeWire nodes. The executor comes last
// because drop() and the nodes post tasks to it.
void ServerImpl::stop() {
    // Set before the wake-up, so that the thread finds it when it leaves poll().
    stopping_ = true;
    wakeUp();
    if (thread_.joinable()) thread_.join();
    std::vector<std::shared_ptr<ClientConnection>> conns;
    std::vector<std::shared_ptr<Published>> published;
    {
        // The lists are copied because drop() and unpublish() lock mutex_ themselves, and drop()
        // also removes entries from conns_.
        std::lock_guard lock(mutex_);
        conns.assign(conns_.begin(), conns_.end());
        published.assign(published_.begin(), published_.end());
    }
    for (auto& c : conns) drop(c, "service stopped");
    for (auto& p : published) unpublish(p);
    if (pipewire_) pipewire_->stop();
    executor_->finish();
}

// Also called for a device that is already published, after a stream was added. It then keeps its
// socket and first publication time, while the descriptor is rewritten and the new stream is
// attached.
void ServerImpl::publish(const std::shared_ptr<CMIOExtensionDevice>& device) {
    if (stopping_) return;
    const std::string uid = device->deviceID()->UUIDString();
    if (!validUID(uid)) return;
    // Done before mutex_ is taken, since it calls into the device's source, whose code may take
    // its time or call back into the service.
    DeviceDescriptor d = describe(*device, uid);
    std::shared_ptr<Published> entry;
    {
        std::lock_guard lock(mutex_);
        for (auto& p : published_) {
            if (p->device == device) entry = p;
        }
        if (entry) {
            d.published_ns = published_ns_[uid];
        } else {
            entry = std::make_shared<Published>();
            entry->device = device;
            entry->uid = uid;
            entry->listener = listenAt(socketPath(dir_, uid));
            // Without a socket nothing is recorded, so a later call for the device starts from the
            // beginning.
            if (!entry->listener.valid()) return;
            published_.push_back(entry);
            published_ns_[uid] = d.published_ns;
        }
        // Locks are taken in the order mutex_, device state, stream state. Taking them the other
        // way round elsewhere could deadlock.
        attach(device, true);
    }
    // Registered before the descriptor is written, so an exit in between still removes the files.
    rememberPublished(dir_, uid);
    if (!writeDescriptor(dir_, d))
        log("camera service: device %s is not visible to clients", uid.c_str());
    pipewire_->publish(device);
    // The I/O thread polls the listeners it collected at the start of its round; waking it makes
    // it collect the new one.
    wakeUp();
}

// Picks the receiving connections under mutex_, then queues the frame for each under that
// connection's out_mutex, so the two locks are not held together. The PipeWire nodes get the
// sample buffer even when no socket client has started the stream.
void ServerImpl::send(CMIOExtensionStream& stream, CMSampleBufferRef sampleBuffer,
                      CMIOExtensionStreamDiscontinuityFlags discontinuity,
                      uint64_t hostTimeInNanoseconds) {
    std::vector<std::pair<std::shared_ptr<ClientConnection>, uint32_t>> targets;
    {
        std::lock_guard lock(mutex_);
        for (auto& c : conns_) {
            if (c->closed || !c->connected) continue;
            for (auto& s : c->started) {
                if (s.get() == &stream) {
                    if (auto index = streamIndex(*c->device, stream))
                        targets.emplace_back(c, *index);
                }
            }
        }
    }
    pipewire_->send(stream, sampleBuffer, hostTimeInNanoseconds);
    if (targets.empty()) return;
    auto frame = frameFromSampleBuffer(sampleBuffer);
    if (!frame) {
        debugLog("camera service: frame dropped: its image buffer is not surface-backed");
        return;
    }
    // All receiving clients share one descriptor, which stays open until the last queued message
    // that refers to it is gone.
    auto fd = std::make_shared<UniqueFd>(std::move(frame->fd));
    frame->message.discontinuity = discontinuity;
    frame->message.host_time_ns = hostTimeInNanoseconds;
    bool need_poll = false;
    for (auto& [c, index] : targets) {
        std::lock_guard lock(c->out_mutex);
        // The connection may have been dropped since the targets were collected.
        if (c->out_closed) continue;
        if (c->in_flight.size() >= kMaxFramesInFlight) {
            debugLog("camera service: client %d is behind, frame dropped for it", c->client->pid());
            continue;
        }
        const uint64_t id = c->next_frame_id++;
        // The message is reused for each client. The stream index and frame id are set just before
        // encode() turns it into that client's bytes.
        frame->message.stream = index;
        frame->message.id = id;
        // Keeps the sample buffer, and with it the surface's contents, for as long as the client
        // may be reading it. drop() gives back what is still here.
        c->in_flight[id] = plimo_cf::retain(sampleBuffer);
        c->out.push_back({encode(frame->message), fd, 0});
        // The |= evaluates flushLocked() in each round; a || here would skip the flush for the
        // clients after the first full socket.
        need_poll |= !flushLocked(*c);
    }
    if (need_poll) wakeUp();
}

// Asks the client for one buffer of the stream. The request is kept in the connection's consumes
// under its id together with the completion, so the answer can be matched to it. If the client
// goes away first, drop() completes it with an error.
void ServerImpl::consume(CMIOExtensionStream& stream,
                         const std::shared_ptr<CMIOExtensionClient>& client,
                         CMIOExtensionStream::ConsumeCompletion completion) {
    // Posted rather than called, because the callers below hold mutex_ and the completion may call
    // back into the service. It moves the completion away, so it can be used once and has to be
    // followed by a return.
    auto fail = [&](const std::string& why) {
        executor_->post([completion = std::move(completion), why] {
            completion(nullptr, 0, CMIOExtensionStreamDiscontinuityFlagNone, false, makeError(why));
        });
    };
    std::shared_ptr<ClientConnection> conn;
    Message m;
    m.type = MessageType::Consume;
    {
        std::lock_guard lock(mutex_);
        for (auto& c : conns_) {
            if (c->client == client) conn = c;
        }
        if (!conn || conn->closed || !conn->connected) return fail("The client is not connected.");
        auto index = streamIndex(*conn->device, stream);
        if (!index) return fail("The stream does not belong to the client's device.");
        if (conn->consumes.size() >= kMaxPendingConsumes)
            return fail("Too many buffers requested from the client.");
        // One request per stream waits at the client for its next buffer; another one now
        // would only be told "none" by the client, so it is told so here, without a message.
        for (const auto& [id, pending] : conn->consumes) {
            if (pending.stream.get() == &stream) {
                // No buffer and no error: the caller learns that there is nothing for now, not
                // that something failed.
                executor_->post([completion = std::move(completion)] {
                    completion(nullptr, 0, CMIOExtensionStreamDiscontinuityFlagNone, false,
                               nullptr);
                });
                return;
            }
        }
        m.stream = *index;
        m.id = conn->next_consume_id++;
        // Stored before the message goes out, so even an immediate answer finds its request.
        conn->consumes[m.id] = {
            std::static_pointer_cast<CMIOExtensionStream>(stream.shared_from_this()),
            std::move(completion)};
    }
    // Sent after mutex_ is released. If the connection was dropped in between, queueMessage()
    // discards the message, and drop() has already taken the request.
    queueMessage(*conn, m, true);
}

// Goes to each connected client of the stream's device, whether or not it has started the stream.
// The message is not essential, so a client with a long queue misses it.
void ServerImpl::notifyScheduledOutput(CMIOExtensionStream& stream,
                                       const CMIOExtensionScheduledOutput& output) {
    std::vector<std::pair<std::shared_ptr<ClientConnection>, uint32_t>> targets;
    {
        std::lock_guard lock(mutex_);
        for (auto& c : conns_) {
            if (c->closed || !c->connected) continue;
            if (auto index = streamIndex(*c->device, stream)) targets.emplace_back(c, *index);
        }
    }
    for (auto& [c, index] : targets) {
        Message m;
        m.type = MessageType::Scheduled;
        m.stream = index;
        m.sequence = output.sequenceNumber();
        m.host_time_ns = output.hostTimeInNanoseconds();
        queueMessage(*c, m, false);
    }
}

// Joins the socket clients that have started the stream with the PipeWire node's client, if it has
// one.
std::vector<std::shared_ptr<CMIOExtensionClient>> ServerImpl::streamingClients(
    const CMIOExtensionStream& stream) {
    std::vector<std::shared_ptr<CMIOExtensionClient>> clients;
    std::lock_guard lock(mutex_);
    for (auto& c : conns_) {
        if (c->closed) continue;
        for (auto& s : c->started) {
            if (s.get() == &stream) clients.push_back(c->client);
        }
    }
    if (auto client = pipewire_->streamingClient(stream)) clients.push_back(client);
    return clients;
}

std::vector<std::shared_ptr<CMIOExtensionClient>> ServerImpl::connectedClients() {
    std::vector<std::shared_ptr<CMIOExtensionClient>> clients;
    std::lock_guard lock(mutex_);
    for (auto& c : conns_) {
        if (!c->closed && c->connected) clients.push_back(c->client);
    }
    return clients;
}

DeviceDescriptor ServerImpl::describe(CMIOExtensionDevice& device, const std::string& uid) {
    DeviceDescriptor d;
    d.uid = uid;
    d.name = device.localizedName();
    d.pid = ::getpid();
    // Together with the pid this tells the process from a later one that was given the same pid.
    d.start_time = processStartTime(d.pid);
    // publish() replaces this with the first publication time when the device is already known.
    d.published_ns = realtimeNs();
    if (auto source = device.source()) {
        NSErrorPtr error;
        auto props = source->devicePropertiesForProperties(
            {CMIOExtensionPropertyDeviceModel, CMIOExtensionPropertyDeviceTransportType}, &error);
        // A source that returns no properties leaves the model and transport type at their
        // defaults.
        if (props) {
            d.model = props->model().value_or("");
            d.transport_type = props->transportType().value_or(0);
        }
    }
    for (auto& stream : device.streams()) {
        StreamDescriptor s;
        s.id = stream->streamID()->UUIDString();
        s.name = stream->localizedName();
        s.direction = stream->direction();
        if (auto source = stream->source()) {
            auto formats = source->formats();
            // Only the first format is described. A stream without a source or a format is still
            // listed, with the default size and format.
            if (!formats.empty() && formats[0]) {
                CMFormatDescriptionRef desc = formats[0]->formatDescription();
                CMVideoDimensions dims = CMVideoFormatDescriptionGetDimensions(desc);
                s.pixel_format = CMFormatDescriptionGetMediaSubType(desc);
                s.width = dims.width;
                s.height = dims.height;
                s.frame_duration_value = formats[0]->minFrameDuration().value;
                s.frame_duration_timescale = formats[0]->minFrameDuration().timescale;
            }
        }
        d.streams.push_back(std::move(s));
    }
    return d;
}

// Points the device and its streams at this server, or at none when on is false. The pointer is
// weak, so a device does not keep a stopped server alive.
void ServerImpl::attach(const std::shared_ptr<CMIOExtensionDevice>& device, bool on) {
    std::weak_ptr<Server> self;
    if (on) self = shared_from_this();
    std::lock_guard device_lock(device->state().mutex);
    device->state().server = self;
    for (auto& s : device->state().streams) {
        std::lock_guard stream_lock(s->state().mutex);
        s->state().server = self;
    }
}

// The files go first so that no new client finds the device, then the device loses its server. The
// entry stays in published_; stop() is the caller and the I/O thread has ended by then.
void ServerImpl::unpublish(const std::shared_ptr<Published>& entry) {
    forgetPublished(dir_, entry->uid);
    std::lock_guard lock(mutex_);
    attach(entry->device, false);
}

// The position in the device's stream list is the number that messages carry for a stream. Streams
// are compared by address, and one of another device gives no value.
std::optional<uint32_t> ServerImpl::streamIndex(CMIOExtensionDevice& device,
                                                const CMIOExtensionStream& stream) {
    std::lock_guard lock(device.state().mutex);
    const auto& streams = device.state().streams;
    for (size_t i = 0; i < streams.size(); ++i) {
        if (streams[i].get() == &stream) return static_cast<uint32_t>(i);
    }
    return std::nullopt;
}

// The reverse of streamIndex(). An index past the end gives null, so a number received from a
// client can be looked up directly.
std::shared_ptr<CMIOExtensionStream> ServerImpl::streamAt(CMIOExtensionDevice& device,
                                                          uint32_t index) {
    std::lock_guard lock(device.state().mutex);
    const auto& streams = device.state().streams;
    return index < streams.size() ? streams[index] : nullptr;
}

std::shared_ptr<Server> Server::start(const std::shared_ptr<CMIOExtensionProvider>& provider) {
    auto dir = serviceDirectory(true);
    if (!dir) {
        log("camera service: not started, the service directory is unusable");
        return nullptr;
    }
    std::unique_ptr<Executor> executor;
    // The provider's callbacks run on its own client queue if it has one, otherwise on a thread of
    // the service.
    if (provider->clientQueue())
        executor = std::make_unique<QueueExecutor>(provider->clientQueue());
    else
        executor = std::make_unique<ThreadExecutor>();
    auto server = std::make_shared<ServerImpl>(*dir, provider, std::move(executor));
    if (!server->begin()) {
        log("camera service: not started, no wake-up descriptor");
        return nullptr;
    }
    // Comes after begin(), because publish() needs the PipeWire nodes.
    for (auto& device : provider->devices()) server->publish(device);
    return server;
}

}  // namespace plimo_camera_service
