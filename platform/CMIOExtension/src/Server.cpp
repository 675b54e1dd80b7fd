// The extension side of the camera service. One I/O thread per provider accepts and serves the
// client connections of all its devices; the provider, device and stream sources and the consume
// completions are called, one at a time and in order, on the provider's client queue or on a
// serial thread of the service's own. Frames to clients never wait: a client that has
// kMaxFramesInFlight frames not yet acknowledged loses the next frames alone.
//
// No peer can make the service grow or lock others out: every per-client queue has a bound below,
// and a peer that overruns one (or never says Hello) is disconnected with one log line.
#include "Server.h"
#include "Termination.h"

#include "PipeWireNode.h"

#include "camera_service/Directory.h"
#include "camera_service/Frames.h"
#include "camera_service/Log.h"
#include "camera_service/Socket.h"

#include <CoreMediaIO/CMIOHardware.h>
#include <Foundation/NSUUID.h>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <thread>

namespace plimo_camera_service {

namespace {

// Connections at once; when all are taken, a new one replaces the oldest that has not said Hello.
constexpr size_t kMaxClients = 64;
constexpr size_t kMaxFramesInFlight = 3;
constexpr size_t kMaxPendingConsumes = 8;
// Informative messages (scheduled outputs) are dropped for a client with this many messages
// still unsent.
constexpr size_t kMaxQueuedMessages = 64;
// A client with this many messages unsent (it sends requests and does not read the replies) is
// disconnected. A client that reads never comes near: informative messages stop at
// kMaxQueuedMessages, frames at kMaxFramesInFlight, buffer requests at kMaxPendingConsumes, and
// it waits for each answer before it asks again.
constexpr size_t kMaxOutgoingMessages = 256;
// A client with this many Start/Stop requests waiting for the extension may send no more: one
// more disconnects it. Bounds the work a flood can queue on the extension's side.
constexpr size_t kMaxPendingRequests = 64;
// A connection must say Hello this soon after it is accepted, or it is closed: idle connections
// would otherwise hold the kMaxClients places for good.
constexpr std::chrono::milliseconds kHelloDeadline{5000};
// Tests shorten the Hello deadline with this variable (milliseconds).
const char* const kHelloDeadlineVariable = "PLIMO_CAMERA_SERVICE_HELLO_DEADLINE_MS";

std::chrono::milliseconds helloDeadline() {
    if (const char* v = std::getenv(kHelloDeadlineVariable); v && *v) {
        char* end = nullptr;
        const long ms = std::strtol(v, &end, 10);
        if (*end == '\0' && ms > 0) return std::chrono::milliseconds(ms);
    }
    return kHelloDeadline;
}

const char* const kErrorDomain = "CMIOExtensionErrorDomain";

NSErrorPtr makeError(const std::string& text) {
    return std::make_shared<NSError>(kErrorDomain, -1, text);
}

uint64_t realtimeNs() {
    timespec ts;
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

// ---- Where sources and completions run -------------------------------------------------------

class Executor {
  public:
    virtual ~Executor() = default;
    virtual void post(std::function<void()> task) = 0;
    // Runs what was posted, then ends; later posts are dropped.
    virtual void finish() = 0;
};

// A serial thread of our own.
class ThreadExecutor final : public Executor {
  public:
    ThreadExecutor() : thread_([this] { run(); }) {}
    ~ThreadExecutor() override { finish(); }

    void post(std::function<void()> task) override {
        {
            std::lock_guard lock(mutex_);
            if (finishing_) return;
            tasks_.push_back(std::move(task));
        }
        // Outside the lock: woken under it, the executor would only block on it again.
        cv_.notify_one();
    }

    void finish() override {
        {
            std::lock_guard lock(mutex_);
            finishing_ = true;
            cv_.notify_one();
        }
        if (thread_.joinable()) thread_.join();
    }

  private:
    void run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            cv_.wait(lock, [this] { return finishing_ || !tasks_.empty(); });
            if (tasks_.empty()) return;
            auto task = std::move(tasks_.front());
            tasks_.pop_front();
            lock.unlock();
            task();
            lock.lock();
        }
    }

    // Guards tasks_ and finishing_ (posting threads and the executor's thread).
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> tasks_;
    bool finishing_ = false;
    std::thread thread_;
};

// The provider's client queue.
class QueueExecutor final : public Executor {
  public:
    explicit QueueExecutor(dispatch_queue_t queue) : queue_(queue) { dispatch_retain(queue_); }
    ~QueueExecutor() override {
        finish();
        dispatch_release(queue_);
    }

    void post(std::function<void()> task) override {
        {
            std::lock_guard lock(mutex_);
            if (finishing_) return;
            ++pending_;
        }
        dispatch_async(queue_, [this, task = std::move(task)] {
            task();
            std::lock_guard lock(mutex_);
            if (--pending_ == 0) cv_.notify_all();
        });
    }

    void finish() override {
        std::unique_lock lock(mutex_);
        finishing_ = true;
        cv_.wait(lock, [this] { return pending_ == 0; });
    }

  private:
    dispatch_queue_t queue_;
    // Guards pending_ and finishing_ (posting threads and the queue's blocks).
    std::mutex mutex_;
    std::condition_variable cv_;
    size_t pending_ = 0;
    bool finishing_ = false;
};

// ---- Files to remove when the process ends -----------------------------------------------------

std::mutex& publishedFilesMutex() {
    static auto* m = new std::mutex;
    return *m;
}
// (directory, UID) of every device this process has published; guarded by publishedFilesMutex().
std::set<std::pair<std::string, std::string>>& publishedFiles() {
    static auto* files = new std::set<std::pair<std::string, std::string>>;
    return *files;
}

void removePublishedFiles() {
    std::lock_guard lock(publishedFilesMutex());
    for (const auto& [dir, uid] : publishedFiles()) removeDevice(dir, uid);
    publishedFiles().clear();
}

void rememberPublished(const std::string& dir, const std::string& uid) {
    static std::once_flag once;
    std::call_once(once, [] {
        std::atexit(removePublishedFiles);
        cleanUpOnTermination(removePublishedFiles);
    });
    std::lock_guard lock(publishedFilesMutex());
    publishedFiles().insert({dir, uid});
}

void forgetPublished(const std::string& dir, const std::string& uid) {
    std::lock_guard lock(publishedFilesMutex());
    publishedFiles().erase({dir, uid});
    removeDevice(dir, uid);
}

// ---- Service state
// -------------------------------------------------------------------------------

struct Published {
    std::shared_ptr<CMIOExtensionDevice> device;
    std::string uid;
    UniqueFd listener;
};

struct PendingConsume {
    std::shared_ptr<CMIOExtensionStream> stream;
    CMIOExtensionStream::ConsumeCompletion completion;
};

struct Outgoing {
    std::vector<uint8_t> bytes;
    std::shared_ptr<UniqueFd> fd;  // shared by the copies of one frame sent to several clients
    size_t offset = 0;
};

struct Connection {
    UniqueFd fd;  // closed only by the I/O thread, under out_mutex
    std::shared_ptr<CMIOExtensionClient> client;
    std::shared_ptr<CMIOExtensionDevice> device;
    Receiver receiver;      // I/O thread only
    SurfaceCache surfaces;  // the client's surfaces kept mapped; I/O thread only
    std::chrono::steady_clock::time_point accepted;  // set before the connection is shared

    // Guarded by the server's mutex_ (I/O thread, executor, frame calls).
    bool hello = false;
    bool connected = false;  // granted by the provider source
    bool closed = false;
    bool kick = false;  // to be disconnected by the I/O thread
    std::vector<std::shared_ptr<CMIOExtensionStream>> started;
    std::map<uint64_t, PendingConsume> consumes;
    uint64_t next_consume_id = 1;
    size_t pending_requests = 0;  // Start/Stop posted to the executor, not yet answered

    // Guarded by out_mutex (any thread that sends; the I/O thread when it flushes or closes).
    std::mutex out_mutex;
    bool out_closed = false;
    bool overflowed = false;  // kMaxOutgoingMessages unsent: the I/O thread disconnects it
    std::deque<Outgoing> out;
    std::map<uint64_t, CMSampleBufferRef> in_flight;  // frames sent, waiting for the client's Ack
    uint64_t next_frame_id = 1;
};

class ServerImpl final : public Server, public std::enable_shared_from_this<ServerImpl> {
  public:
    ServerImpl(std::string dir, std::shared_ptr<CMIOExtensionProvider> provider,
               std::unique_ptr<Executor> executor)
        : dir_(std::move(dir)),
          provider_(provider),
          executor_(std::move(executor)),
          wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
          hello_deadline_(helloDeadline()) {}

    ~ServerImpl() override = default;

    bool begin() {
        if (!wake_.valid()) return false;
        thread_ = std::thread([this] { run(); });
        pipewire_ = std::make_unique<PipeWireNodes>(
            provider_, [this](std::function<void()> task) { executor_->post(std::move(task)); });
        return true;
    }

    // ---- Server ---------------------------------------------------------------------------------

    void stop() override {
        stopping_ = true;
        wakeUp();
        if (thread_.joinable()) thread_.join();
        std::vector<std::shared_ptr<Connection>> conns;
        std::vector<std::shared_ptr<Published>> published;
        {
            std::lock_guard lock(mutex_);
            conns.assign(conns_.begin(), conns_.end());
            published.assign(published_.begin(), published_.end());
        }
        for (auto& c : conns) drop(c, "service stopped");
        for (auto& p : published) unpublish(p);
        if (pipewire_) pipewire_->stop();
        executor_->finish();
    }

    void publish(const std::shared_ptr<CMIOExtensionDevice>& device) override {
        if (stopping_) return;
        const std::string uid = device->deviceID()->UUIDString();
        if (!validUID(uid)) return;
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
                if (!entry->listener.valid()) return;
                published_.push_back(entry);
                published_ns_[uid] = d.published_ns;
            }
            attach(device, true);
        }
        rememberPublished(dir_, uid);
        if (!writeDescriptor(dir_, d))
            log("camera service: device %s is not visible to clients", uid.c_str());
        pipewire_->publish(device);
        wakeUp();
    }

    void withdraw(const std::shared_ptr<CMIOExtensionDevice>& device) override {
        std::shared_ptr<Published> entry;
        {
            std::lock_guard lock(mutex_);
            for (auto it = published_.begin(); it != published_.end(); ++it) {
                if ((*it)->device == device) {
                    entry = *it;
                    published_.erase(it);
                    break;
                }
            }
            for (auto& c : conns_) {
                if (c->device == device) c->kick = true;
            }
        }
        if (entry) unpublish(entry);
        pipewire_->withdraw(device);
        wakeUp();
    }

    void send(CMIOExtensionStream& stream, CMSampleBufferRef sampleBuffer,
              CMIOExtensionStreamDiscontinuityFlags discontinuity,
              uint64_t hostTimeInNanoseconds) override {
        std::vector<std::pair<std::shared_ptr<Connection>, uint32_t>> targets;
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
        auto fd = std::make_shared<UniqueFd>(std::move(frame->fd));
        frame->message.discontinuity = discontinuity;
        frame->message.host_time_ns = hostTimeInNanoseconds;
        bool need_poll = false;
        for (auto& [c, index] : targets) {
            std::lock_guard lock(c->out_mutex);
            if (c->out_closed) continue;
            if (c->in_flight.size() >= kMaxFramesInFlight) {
                debugLog("camera service: client %d is behind, frame dropped for it",
                         c->client->pid());
                continue;
            }
            const uint64_t id = c->next_frame_id++;
            frame->message.stream = index;
            frame->message.id = id;
            CFRetain(sampleBuffer);
            c->in_flight[id] = sampleBuffer;
            c->out.push_back({encode(frame->message), fd, 0});
            need_poll |= !flushLocked(*c);
        }
        if (need_poll) wakeUp();
    }

    void consume(CMIOExtensionStream& stream, const std::shared_ptr<CMIOExtensionClient>& client,
                 CMIOExtensionStream::ConsumeCompletion completion) override {
        auto fail = [&](const std::string& why) {
            executor_->post([completion = std::move(completion), why] {
                completion(nullptr, 0, CMIOExtensionStreamDiscontinuityFlagNone, false,
                           makeError(why));
            });
        };
        std::shared_ptr<Connection> conn;
        Message m;
        m.type = MessageType::Consume;
        {
            std::lock_guard lock(mutex_);
            for (auto& c : conns_) {
                if (c->client == client) conn = c;
            }
            if (!conn || conn->closed || !conn->connected)
                return fail("The client is not connected.");
            auto index = streamIndex(*conn->device, stream);
            if (!index) return fail("The stream does not belong to the client's device.");
            if (conn->consumes.size() >= kMaxPendingConsumes)
                return fail("Too many buffers requested from the client.");
            // One request per stream waits at the client for its next buffer; another one now
            // would only be told "none" by the client, so it is told so here, without a message.
            for (const auto& [id, pending] : conn->consumes) {
                if (pending.stream.get() == &stream) {
                    executor_->post([completion = std::move(completion)] {
                        completion(nullptr, 0, CMIOExtensionStreamDiscontinuityFlagNone, false,
                                   nullptr);
                    });
                    return;
                }
            }
            m.stream = *index;
            m.id = conn->next_consume_id++;
            conn->consumes[m.id] = {
                std::static_pointer_cast<CMIOExtensionStream>(stream.shared_from_this()),
                std::move(completion)};
        }
        queueMessage(*conn, m, true);
    }

    void notifyScheduledOutput(CMIOExtensionStream& stream,
                               const CMIOExtensionScheduledOutput& output) override {
        std::vector<std::pair<std::shared_ptr<Connection>, uint32_t>> targets;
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

    std::vector<std::shared_ptr<CMIOExtensionClient>> streamingClients(
        const CMIOExtensionStream& stream) override {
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

    std::vector<std::shared_ptr<CMIOExtensionClient>> connectedClients() override {
        std::vector<std::shared_ptr<CMIOExtensionClient>> clients;
        std::lock_guard lock(mutex_);
        for (auto& c : conns_) {
            if (!c->closed && c->connected) clients.push_back(c->client);
        }
        return clients;
    }

  private:
    // ---- Publishing
    // -------------------------------------------------------------------------------

    DeviceDescriptor describe(CMIOExtensionDevice& device, const std::string& uid) {
        DeviceDescriptor d;
        d.uid = uid;
        d.name = device.localizedName();
        d.pid = ::getpid();
        d.start_time = processStartTime(d.pid);
        d.published_ns = realtimeNs();
        if (auto source = device.source()) {
            NSErrorPtr error;
            auto props = source->devicePropertiesForProperties(
                {CMIOExtensionPropertyDeviceModel, CMIOExtensionPropertyDeviceTransportType},
                &error);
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

    // Points the device and its streams at this service (or at none). Called under mutex_.
    void attach(const std::shared_ptr<CMIOExtensionDevice>& device, bool on) {
        std::weak_ptr<Server> self;
        if (on) self = shared_from_this();
        std::lock_guard device_lock(device->state().mutex);
        device->state().server = self;
        for (auto& s : device->state().streams) {
            std::lock_guard stream_lock(s->state().mutex);
            s->state().server = self;
        }
    }

    void unpublish(const std::shared_ptr<Published>& entry) {
        forgetPublished(dir_, entry->uid);
        std::lock_guard lock(mutex_);
        attach(entry->device, false);
    }

    static std::optional<uint32_t> streamIndex(CMIOExtensionDevice& device,
                                               const CMIOExtensionStream& stream) {
        std::lock_guard lock(device.state().mutex);
        const auto& streams = device.state().streams;
        for (size_t i = 0; i < streams.size(); ++i) {
            if (streams[i].get() == &stream) return static_cast<uint32_t>(i);
        }
        return std::nullopt;
    }

    static std::shared_ptr<CMIOExtensionStream> streamAt(CMIOExtensionDevice& device,
                                                         uint32_t index) {
        std::lock_guard lock(device.state().mutex);
        const auto& streams = device.state().streams;
        return index < streams.size() ? streams[index] : nullptr;
    }

    // ---- Sending
    // ----------------------------------------------------------------------------------

    void wakeUp() {
        uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(wake_.get(), &one, sizeof one);
    }

    // Sends what the socket takes now; true when nothing is left. Called under c.out_mutex.
    bool flushLocked(Connection& c) {
        while (!c.out.empty() && !c.out_closed) {
            Outgoing& o = c.out.front();
            ssize_t n = sendPart(c.fd.get(), o.bytes, o.offset, o.fd ? o.fd->get() : -1);
            if (n < 0) {
                // The I/O thread sees the broken connection and disconnects it.
                c.out.clear();
                return true;
            }
            if (n == 0) return false;
            o.offset += static_cast<size_t>(n);
            if (o.offset == o.bytes.size()) c.out.pop_front();
        }
        return true;
    }

    void queueMessage(Connection& c, const Message& m, bool essential) {
        bool need_poll = false;
        {
            std::lock_guard lock(c.out_mutex);
            if (c.out_closed || c.overflowed) return;
            if (!essential && c.out.size() >= kMaxQueuedMessages) return;
            if (c.out.size() >= kMaxOutgoingMessages) {
                // It does not read: nothing more is queued for it, and the I/O thread lets it go.
                c.overflowed = true;
                need_poll = true;
            } else {
                c.out.push_back({encode(m), nullptr, 0});
                need_poll = !flushLocked(c);
            }
        }
        if (need_poll) wakeUp();
    }

    // ---- The I/O thread
    // ---------------------------------------------------------------------------

    void run() {
        while (!stopping_) {
            std::vector<pollfd> fds;
            std::vector<std::shared_ptr<Published>> listeners;
            std::vector<std::shared_ptr<Connection>> conns;
            std::vector<std::pair<std::shared_ptr<Connection>, std::string>> kicked;
            int timeout_ms = -1;  // until the nearest Hello deadline
            const auto now = std::chrono::steady_clock::now();
            fds.push_back({wake_.get(), POLLIN, 0});
            {
                std::lock_guard lock(mutex_);
                for (auto& p : published_) {
                    listeners.push_back(p);
                    fds.push_back({p->listener.get(), POLLIN, 0});
                }
                for (auto& c : conns_) {
                    if (c->kick) {
                        kicked.emplace_back(c, "device withdrawn or client refused");
                        continue;
                    }
                    if (!c->hello) {
                        const auto deadline = c->accepted + hello_deadline_;
                        if (now >= deadline) {
                            kicked.emplace_back(c, "no Hello within " +
                                                       std::to_string(hello_deadline_.count()) +
                                                       " ms");
                            continue;
                        }
                        const auto left =
                            std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
                        if (timeout_ms < 0 || left < timeout_ms)
                            timeout_ms = static_cast<int>(left);
                    }
                    conns.push_back(c);
                }
            }
            std::vector<std::shared_ptr<Connection>> polled;
            for (auto& c : conns) {
                short events = POLLIN;
                {
                    std::lock_guard lock(c->out_mutex);
                    if (c->overflowed) {
                        kicked.emplace_back(c, "does not read its replies (" +
                                                   std::to_string(kMaxOutgoingMessages) +
                                                   " messages unsent)");
                        continue;
                    }
                    if (!c->out.empty()) events |= POLLOUT;
                }
                fds.push_back({c->fd.get(), events, 0});
                polled.push_back(c);
            }
            for (auto& [c, why] : kicked) drop(c, why);
            if (!kicked.empty()) continue;
            int n = ::poll(fds.data(), fds.size(), timeout_ms);
            if (n < 0) continue;
            if (fds[0].revents) {
                uint64_t v;
                while (::read(wake_.get(), &v, sizeof v) > 0) {
                }
            }
            for (size_t i = 0; i < listeners.size(); ++i) {
                if (fds[1 + i].revents) acceptAll(*listeners[i]);
            }
            for (size_t i = 0; i < polled.size(); ++i) {
                const short revents = fds[1 + listeners.size() + i].revents;
                if (!revents) continue;
                auto& c = polled[i];
                if (revents & POLLOUT) {
                    std::lock_guard lock(c->out_mutex);
                    flushLocked(*c);
                }
                if (revents & (POLLIN | POLLHUP | POLLERR)) readFrom(c);
            }
        }
    }

    void acceptAll(Published& p) {
        for (;;) {
            UniqueFd fd(
                ::accept4(p.listener.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
            if (!fd.valid()) return;
            pid_t pid = 0;
            uid_t uid = 0;
            if (!peerCredentials(fd.get(), pid, uid) || uid != ::geteuid()) {
                log("camera service: refused a client of another user (uid %u)",
                    static_cast<unsigned>(uid));
                continue;
            }
            auto c = std::make_shared<Connection>();
            c->fd = std::move(fd);
            c->client = std::make_shared<CMIOExtensionClient>(NSUUID::UUID(), std::nullopt, pid);
            c->device = p.device;
            c->accepted = std::chrono::steady_clock::now();
            std::shared_ptr<Connection> silent;
            {
                std::lock_guard lock(mutex_);
                if (conns_.size() >= kMaxClients) {
                    silent = oldestWithoutHello();
                    if (!silent) {
                        log("camera service: too many clients, refused process %d", pid);
                        continue;
                    }
                }
            }
            // Only this thread adds connections and marks Hello, so the place stays free.
            if (silent) drop(silent, "no Hello yet and its place was needed");
            std::lock_guard lock(mutex_);
            conns_.push_back(c);
            debugLog("camera service: process %d connected to %s", pid, p.uid.c_str());
        }
    }

    // With every place taken, connections that have said nothing give way to a newcomer, oldest
    // first: otherwise kMaxClients silent ones would keep every real client out until their Hello
    // deadline, and could be renewed for good. Under mutex_.
    std::shared_ptr<Connection> oldestWithoutHello() {
        for (auto& c : conns_) {
            if (!c->hello && !c->closed) return c;  // conns_ is in the order of acceptance
        }
        return nullptr;
    }

    void readFrom(const std::shared_ptr<Connection>& c) {
        Receiver::Status st = c->receiver.read(c->fd.get());
        if (st == Receiver::Status::Closed) return drop(c, "disconnected");
        if (st == Receiver::Status::Bad) return drop(c, c->receiver.error());
        Received r;
        for (;;) {
            st = c->receiver.next(r);
            if (st == Receiver::Status::NeedMore) return;
            if (st == Receiver::Status::Bad) return drop(c, c->receiver.error());
            if (auto why = handle(c, r); !why.empty()) return drop(c, why);
        }
    }

    // Handles one message; answers why the peer must go, or nothing.
    std::string handle(const std::shared_ptr<Connection>& c, Received& r) {
        const Message& m = r.message;
        {
            std::lock_guard lock(mutex_);
            if (m.type != MessageType::Hello && !c->hello) return "message before Hello";
        }
        switch (m.type) {
            case MessageType::Hello:
                return onHello(c);
            case MessageType::Start:
            case MessageType::Stop:
                return onStartStop(c, m);
            case MessageType::Frame:
                return onFrame(c, m, r.fd);
            case MessageType::Empty:
                return onEmpty(c, m);
            case MessageType::Ack:
                return onAck(c, m);
            default:
                return "unexpected message type " + std::to_string(static_cast<int>(m.type));
        }
    }

    std::string onHello(const std::shared_ptr<Connection>& c) {
        {
            std::lock_guard lock(mutex_);
            if (c->hello) return "second Hello";
            c->hello = true;
        }
        auto self = shared_from_this();
        executor_->post([self, c] {
            NSErrorPtr error = makeError("The extension has no provider source.");
            if (auto provider = self->provider_.lock()) {
                if (auto source = provider->source()) error = source->connectClient(c->client);
            }
            Message w;
            w.type = MessageType::Welcome;
            w.status = error ? kCMIODevicePermissionsError : kCMIOHardwareNoError;
            bool gone;
            {
                std::lock_guard lock(self->mutex_);
                gone = c->closed;
                if (!gone) {
                    if (error)
                        c->kick = true;
                    else
                        c->connected = true;
                }
            }
            if (gone) {
                // Gone while the provider admitted it: drop() saw it unconnected, so the provider
                // hears of its leaving from here.
                if (!error) {
                    if (auto provider = self->provider_.lock()) {
                        if (auto source = provider->source()) source->disconnectClient(c->client);
                    }
                }
                return;
            }
            self->queueMessage(*c, w, true);
            if (error) {
                debugLog("camera service: provider refused process %d: %s", c->client->pid(),
                         error->localizedDescription().c_str());
                self->wakeUp();
            }
        });
        return {};
    }

    std::string onStartStop(const std::shared_ptr<Connection>& c, const Message& m) {
        {
            std::lock_guard lock(mutex_);
            if (c->pending_requests >= kMaxPendingRequests)
                return "more than " + std::to_string(kMaxPendingRequests) +
                       " requests without waiting for the answers";
            ++c->pending_requests;
        }
        auto self = shared_from_this();
        const bool start = m.type == MessageType::Start;
        executor_->post([self, c, start, request = m.request, index = m.stream] {
            OSStatus status = self->startStop(c, start, index);
            {
                std::lock_guard lock(self->mutex_);
                --c->pending_requests;
            }
            Message reply;
            reply.type = MessageType::Result;
            reply.request = request;
            reply.status = status;
            self->queueMessage(*c, reply, true);
        });
        return {};
    }

    // On the executor.
    OSStatus startStop(const std::shared_ptr<Connection>& c, bool start, uint32_t index) {
        auto stream = streamAt(*c->device, index);
        if (!stream) return kCMIOHardwareBadStreamError;
        bool started;
        {
            std::lock_guard lock(mutex_);
            if (c->closed || !c->connected) return kCMIOHardwareIllegalOperationError;
            started = std::find(c->started.begin(), c->started.end(), stream) != c->started.end();
        }
        auto source = stream->source();
        if (!source) return kCMIOHardwareBadStreamError;
        if (start) {
            if (started) return kCMIOHardwareNoError;
            if (!source->authorizedToStartStreamForClient(c->client))
                return kCMIODevicePermissionsError;
            if (auto error = source->startStreamAndReturnError()) {
                debugLog("camera service: start refused: %s",
                         error->localizedDescription().c_str());
                return kCMIOHardwareUnspecifiedError;
            }
            {
                std::lock_guard lock(mutex_);
                if (!c->closed) {
                    c->started.push_back(stream);
                    return kCMIOHardwareNoError;
                }
            }
            // The client went away while the stream was starting for it: drop() found no start of
            // its own to undo, so this one is undone here, or the stream would run for no one.
            source->stopStreamAndReturnError();
            return kCMIOHardwareIllegalOperationError;
        }
        if (!started) return kCMIOHardwareNotRunningError;
        {
            std::lock_guard lock(mutex_);
            c->started.erase(std::find(c->started.begin(), c->started.end(), stream));
        }
        if (auto error = source->stopStreamAndReturnError()) {
            debugLog("camera service: stop failed: %s", error->localizedDescription().c_str());
            return kCMIOHardwareUnspecifiedError;
        }
        return kCMIOHardwareNoError;
    }

    std::string onFrame(const std::shared_ptr<Connection>& c, const Message& m, UniqueFd& fd) {
        PendingConsume pending;
        {
            std::lock_guard lock(mutex_);
            auto it = c->consumes.find(m.id);
            if (it == c->consumes.end()) return "Frame that answers no request";
            auto index = streamIndex(*c->device, *it->second.stream);
            if (!index || *index != m.stream) return "Frame for another stream than requested";
            pending = std::move(it->second);
            c->consumes.erase(it);
        }
        CMSampleBufferRef buffer = sampleBufferFromFrame(m, fd.get(), &c->surfaces);
        fd.reset();
        if (!buffer) {
            // The client's request is answered, with nothing, before it goes.
            executor_->post([pending = std::move(pending)] {
                pending.completion(nullptr, 0, CMIOExtensionStreamDiscontinuityFlagNone, false,
                                   makeError("The client sent an invalid surface."));
            });
            return "invalid surface";
        }
        Message ack;
        ack.type = MessageType::Ack;
        ack.stream = m.stream;
        ack.id = m.id;
        queueMessage(*c, ack, true);
        executor_->post(
            [pending = std::move(pending), buffer, sequence = m.sequence, flags = m.discontinuity] {
                pending.completion(buffer, sequence, flags, false, nullptr);
                CFRelease(buffer);
            });
        return {};
    }

    std::string onEmpty(const std::shared_ptr<Connection>& c, const Message& m) {
        PendingConsume pending;
        {
            std::lock_guard lock(mutex_);
            auto it = c->consumes.find(m.id);
            if (it == c->consumes.end()) return "Empty that answers no request";
            pending = std::move(it->second);
            c->consumes.erase(it);
        }
        executor_->post([pending = std::move(pending)] {
            pending.completion(nullptr, 0, CMIOExtensionStreamDiscontinuityFlagNone, false,
                               nullptr);
        });
        return {};
    }

    std::string onAck(const std::shared_ptr<Connection>& c, const Message& m) {
        CMSampleBufferRef buffer = nullptr;
        {
            std::lock_guard lock(c->out_mutex);
            auto it = c->in_flight.find(m.id);
            if (it == c->in_flight.end()) return "Ack of no frame";
            buffer = it->second;
            c->in_flight.erase(it);
        }
        CFRelease(buffer);
        return {};
    }

    // Disconnects a client: what it started is stopped, what it was asked for is answered with
    // nothing, the frames on their way to it are given back. On the I/O thread (or after it ended).
    void drop(const std::shared_ptr<Connection>& c, const std::string& why) {
        std::map<uint64_t, PendingConsume> consumes;
        std::vector<std::shared_ptr<CMIOExtensionStream>> started;
        bool connected;
        {
            std::lock_guard lock(mutex_);
            if (c->closed) return;
            c->closed = true;
            conns_.erase(std::remove(conns_.begin(), conns_.end(), c), conns_.end());
            consumes.swap(c->consumes);
            started.swap(c->started);
            connected = c->connected;
        }
        std::map<uint64_t, CMSampleBufferRef> in_flight;
        {
            std::lock_guard lock(c->out_mutex);
            c->out_closed = true;
            c->out.clear();
            in_flight.swap(c->in_flight);
            c->fd.reset();
        }
        for (auto& [id, buffer] : in_flight) CFRelease(buffer);
        c->surfaces.clear();
        debugLog("camera service: process %d disconnected (%s)", c->client->pid(), why.c_str());
        if (why != "disconnected" && why != "service stopped" &&
            why != "device withdrawn or client refused")
            log("camera service: disconnected process %d: %s", c->client->pid(), why.c_str());
        auto self = shared_from_this();
        executor_->post(
            [self, c, consumes = std::move(consumes), started = std::move(started), connected] {
                for (auto& [id, pending] : consumes)
                    pending.completion(nullptr, 0, CMIOExtensionStreamDiscontinuityFlagNone, false,
                                       makeError("The client disconnected."));
                for (auto& stream : started) {
                    if (auto source = stream->source()) source->stopStreamAndReturnError();
                }
                if (connected) {
                    if (auto provider = self->provider_.lock()) {
                        if (auto source = provider->source()) source->disconnectClient(c->client);
                    }
                }
            });
    }

    const std::string dir_;
    const std::weak_ptr<CMIOExtensionProvider> provider_;
    std::unique_ptr<Executor> executor_;
    UniqueFd wake_;
    const std::chrono::milliseconds hello_deadline_;
    std::thread thread_;
    std::atomic<bool> stopping_{false};

    // Guards published_, published_ns_, conns_ and the connections' fields marked for it; the
    // I/O thread, the executor and the extension's frame calls take it. Taken before a
    // connection's out_mutex and before a device's or stream's mutex, never after.
    std::mutex mutex_;
    std::vector<std::shared_ptr<Published>> published_;
    std::map<std::string, uint64_t> published_ns_;
    std::vector<std::shared_ptr<Connection>> conns_;
    // Publishes the source streams to PipeWire too; made by begin(), before any other call.
    std::unique_ptr<PipeWireNodes> pipewire_;
};

}  // namespace

std::shared_ptr<Server> Server::start(const std::shared_ptr<CMIOExtensionProvider>& provider) {
    auto dir = serviceDirectory(true);
    if (!dir) {
        log("camera service: not started, the service directory is unusable");
        return nullptr;
    }
    std::unique_ptr<Executor> executor;
    if (provider->clientQueue())
        executor = std::make_unique<QueueExecutor>(provider->clientQueue());
    else
        executor = std::make_unique<ThreadExecutor>();
    auto server = std::make_shared<ServerImpl>(*dir, provider, std::move(executor));
    if (!server->begin()) {
        log("camera service: not started, no wake-up descriptor");
        return nullptr;
    }
    for (auto& device : provider->devices()) server->publish(device);
    return server;
}

}  // namespace plimo_camera_service
