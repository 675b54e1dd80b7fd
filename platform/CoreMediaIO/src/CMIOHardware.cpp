// The client side of the camera service behind CoreMediaIO's hardware calls. Devices come from
// the service directory; object identifiers are handed out once per device UID and stream UUID
// and stay valid while the device is there (never handed out again). Each device in use has one
// connection to its extension with a reader thread that serves the extension's requests for sink
// buffers and puts the source frames it receives into the stream's queue. A device found gone is
// forgotten with its streams, their queues and its connection: a restarted extension publishes
// its device under a new UID, so what is kept of the old one would only pile up.
//
// A request for a sink buffer that finds the queue empty waits in the reader (one per stream) and
// is answered the moment the application enqueues: the queue tells the reader through an event
// descriptor, so a picture leaves as soon as it is queued rather than at the extension's next
// request.
#include <CoreMediaIO/CMIOHardware.h>

#include "camera_service/Directory.h"
#include "camera_service/Frames.h"
#include "camera_service/Log.h"
#include "camera_service/Socket.h"

#include <CoreMedia/CMSimpleQueuePrivate.h>

#include <CoreFoundation/CoreFoundation.h>
#include <CoreMedia/CoreMedia.h>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

namespace plimo_camera_service {

namespace {

constexpr int32_t kQueueCapacity = 8;
constexpr auto kReplyTimeout = std::chrono::seconds(5);
constexpr int kSendTimeoutSeconds = 2;
constexpr CMIOObjectID kFirstObjectID = 0x20;

struct StreamEntry {
    CMIOStreamID id = 0;
    std::string device_uid;
    std::string uuid;
    long direction = 0;                // 0 source, 1 sink (extension's view)
    CMSimpleQueueRef queue = nullptr;  // one reference of ours, once made
    CMIODeviceStreamQueueAlteredProc proc = nullptr;
    void* ref_con = nullptr;
    uint64_t next_sequence = 0;
};

class Connection;

struct DeviceEntry {
    CMIODeviceID id = 0;
    std::string uid;
    std::vector<CMIOStreamID> streams;  // in the device's order, as last read
    std::shared_ptr<Connection> connection;
};

// Process-wide state of the client side. Never destroyed: reader threads may still run at exit.
class Registry {
  public:
    static Registry& shared() {
        static auto* registry = new Registry;
        return *registry;
    }

    // Guards every member; never held while calling out or waiting for the extension.
    std::mutex mutex;
    CMIOObjectID next_id = kFirstObjectID;
    std::map<std::string, DeviceEntry> devices;       // by UID
    std::map<CMIODeviceID, std::string> device_uids;  // by identifier
    std::map<CMIOStreamID, StreamEntry> streams;      // by identifier
    // By (device UID, stream UUID).
    std::map<std::pair<std::string, std::string>, CMIOStreamID> stream_ids;

    // Registers a device as read from its descriptor; answers its entry. Under mutex.
    DeviceEntry& note(const DeviceDescriptor& d) {
        auto [it, inserted] = devices.try_emplace(d.uid);
        DeviceEntry& e = it->second;
        if (inserted) {
            e.id = next_id++;
            e.uid = d.uid;
            device_uids[e.id] = d.uid;
        }
        e.streams.clear();
        for (const auto& s : d.streams) {
            auto key = std::make_pair(d.uid, s.id);
            auto found = stream_ids.find(key);
            CMIOStreamID sid;
            if (found == stream_ids.end()) {
                sid = next_id++;
                stream_ids[key] = sid;
                StreamEntry& se = streams[sid];
                se.id = sid;
                se.device_uid = d.uid;
                se.uuid = s.id;
            } else {
                sid = found->second;
            }
            streams[sid].direction = s.direction;
            e.streams.push_back(sid);
        }
        return e;
    }

    // What a forgotten device leaves to be let go of once mutex is released: releasing a queue
    // may free the pictures in it, and the connection is ended.
    struct Forgotten {
        std::vector<std::shared_ptr<Connection>> connections;
        std::vector<CMSimpleQueueRef> queues;  // our references
        ~Forgotten();
    };

    // Forgets a device and its streams. Under mutex.
    void forget(const std::string& uid, Forgotten& out) {
        auto it = devices.find(uid);
        if (it == devices.end()) return;
        if (it->second.connection) out.connections.push_back(std::move(it->second.connection));
        device_uids.erase(it->second.id);
        devices.erase(it);
        for (auto s = stream_ids.lower_bound({uid, std::string()});
             s != stream_ids.end() && s->first.first == uid;) {
            auto entry = streams.find(s->second);
            if (entry != streams.end()) {
                if (entry->second.queue) out.queues.push_back(entry->second.queue);
                streams.erase(entry);
            }
            s = stream_ids.erase(s);
        }
    }
};

// One connection to the extension that publishes a device.
class Connection : public std::enable_shared_from_this<Connection> {
  public:
    Connection(const DeviceDescriptor& d, UniqueFd fd)
        : uid_(d.uid),
          pid_(d.pid),
          start_time_(d.start_time),
          fd_(std::move(fd)),
          wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
        for (const auto& s : d.streams) stream_uuids_.push_back(s.id);
    }

    // Connects, greets and waits for the extension's welcome; null on any failure.
    static std::shared_ptr<Connection> open(const DeviceDescriptor& d, const std::string& dir) {
        UniqueFd fd = connectTo(socketPath(dir, d.uid));
        if (!fd.valid()) {
            debugLog("camera service: cannot connect to device %s", d.uid.c_str());
            return nullptr;
        }
        pid_t pid = 0;
        uid_t uid = 0;
        if (!peerCredentials(fd.get(), pid, uid) || uid != ::geteuid() || pid != d.pid) {
            log("camera service: device %s is served by an unexpected process, not used",
                d.uid.c_str());
            return nullptr;
        }
        timeval tv{kSendTimeoutSeconds, 0};
        ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        auto c = std::make_shared<Connection>(d, std::move(fd));
        Message hello;
        hello.type = MessageType::Hello;
        if (!c->send(hello, -1)) return nullptr;
        std::thread([c] { c->run(); }).detach();
        std::unique_lock lock(c->mutex_);
        if (!c->cv_.wait_for(lock, kReplyTimeout, [&] { return c->welcome_ || c->dead_; }) ||
            c->dead_ || *c->welcome_ != kCMIOHardwareNoError) {
            debugLog("camera service: device %s did not accept this process", d.uid.c_str());
            lock.unlock();
            c->close();
            return nullptr;
        }
        return c;
    }

    bool serves(const DeviceDescriptor& d) {
        std::lock_guard lock(mutex_);
        return !dead_ && d.pid == pid_ && d.start_time == start_time_;
    }

    // Sends a Start or Stop and waits for the extension's answer.
    OSStatus request(MessageType type, uint32_t stream) {
        Message m;
        m.type = type;
        m.stream = stream;
        {
            std::lock_guard lock(mutex_);
            if (dead_) return kCMIOHardwareBadDeviceError;
            m.request = next_request_++;
        }
        if (!send(m, -1)) return kCMIOHardwareBadDeviceError;
        std::unique_lock lock(mutex_);
        if (!cv_.wait_for(lock, kReplyTimeout, [&] { return results_.count(m.request) || dead_; }))
            return kCMIOHardwareUnspecifiedError;
        auto it = results_.find(m.request);
        if (it == results_.end()) return kCMIOHardwareBadDeviceError;
        OSStatus status = it->second;
        results_.erase(it);
        return status;
    }

    // Ends the connection; the reader then gives back what it held.
    void close() { ::shutdown(fd_.get(), SHUT_RDWR); }

    // The application put a buffer into a sink's queue: the reader answers a waiting request.
    void bufferQueued() {
        uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(wake_.get(), &one, sizeof one);
    }

  private:
    bool send(const Message& m, int fd) {
        std::lock_guard lock(send_mutex_);
        if (!sendAll(fd_.get(), encode(m), fd)) {
            // Wakes the reader, which ends the connection.
            ::shutdown(fd_.get(), SHUT_RDWR);
            return false;
        }
        return true;
    }

    void run() {
        Receiver receiver;
        std::string why;
        for (;;) {
            pollfd p[2] = {{fd_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
            if (::poll(p, wake_.valid() ? 2 : 1, -1) < 0) continue;
            if (wake_.valid() && p[1].revents) {
                // Drained before the queues are looked at: a buffer queued meanwhile wakes us
                // again.
                uint64_t v;
                [[maybe_unused]] ssize_t n = ::read(wake_.get(), &v, sizeof v);
                serveWaiting();
            }
            if (!p[0].revents) continue;
            auto st = receiver.read(fd_.get());
            if (st == Receiver::Status::Closed) {
                why = "extension gone";
                break;
            }
            if (st == Receiver::Status::Bad) {
                why = receiver.error();
                break;
            }
            Received r;
            while ((st = receiver.next(r)) == Receiver::Status::Message) {
                why = handle(r);
                if (!why.empty()) break;
            }
            if (st == Receiver::Status::Bad) why = receiver.error();
            if (!why.empty()) break;
        }
        if (why != "extension gone")
            log("camera service: left device %s: %s", uid_.c_str(), why.c_str());
        waiting_.clear();
        surfaces_.clear();
        std::map<uint64_t, CMSampleBufferRef> in_flight;
        {
            std::lock_guard lock(mutex_);
            dead_ = true;
            in_flight.swap(in_flight_);
            cv_.notify_all();
        }
        ::shutdown(fd_.get(), SHUT_RDWR);
        for (auto& [id, buffer] : in_flight) CFRelease(buffer);
        // The registry lets go of a connection that is over, so its socket and wake-up descriptor
        // close as soon as the last caller still holding it returns (this thread holds it too).
        std::shared_ptr<Connection> registered;
        auto& reg = Registry::shared();
        std::lock_guard lock(reg.mutex);
        auto device = reg.devices.find(uid_);
        if (device != reg.devices.end() && device->second.connection.get() == this)
            registered = std::move(device->second.connection);
    }

    // The stream entry of a stream index of this device; copies what the reader needs (the queue
    // with a reference of its own, the callback). False for an unknown index.
    bool streamAt(uint32_t index, StreamEntry& out) {
        if (index >= stream_uuids_.size()) return false;
        auto& reg = Registry::shared();
        std::lock_guard lock(reg.mutex);
        auto id = reg.stream_ids.find({uid_, stream_uuids_[index]});
        if (id == reg.stream_ids.end()) return false;
        StreamEntry& e = reg.streams[id->second];
        out = e;
        if (out.queue) CFRetain(out.queue);
        return true;
    }

    uint64_t nextSequence(CMIOStreamID id) {
        auto& reg = Registry::shared();
        std::lock_guard lock(reg.mutex);
        auto it = reg.streams.find(id);
        return it == reg.streams.end() ? 0 : it->second.next_sequence++;
    }

    // Handles one message from the extension; answers why it must go, or nothing.
    std::string handle(Received& r) {
        const Message& m = r.message;
        switch (m.type) {
            case MessageType::Welcome: {
                std::lock_guard lock(mutex_);
                if (welcome_) return "second Welcome";
                welcome_ = m.status;
                cv_.notify_all();
                return {};
            }
            case MessageType::Result: {
                std::lock_guard lock(mutex_);
                results_[m.request] = m.status;
                cv_.notify_all();
                return {};
            }
            case MessageType::Consume:
                return onConsume(m);
            case MessageType::Frame:
                return onFrame(m, r.fd);
            case MessageType::Ack: {
                CMSampleBufferRef buffer = nullptr;
                {
                    std::lock_guard lock(mutex_);
                    auto it = in_flight_.find(m.id);
                    if (it == in_flight_.end()) return "Ack of no frame";
                    buffer = it->second;
                    in_flight_.erase(it);
                }
                CFRelease(buffer);
                return {};
            }
            case MessageType::Scheduled:
                debugLog("camera service: device %s output buffer %llu", uid_.c_str(),
                         static_cast<unsigned long long>(m.sequence));
                return {};
            default:
                return "unexpected message type " + std::to_string(static_cast<int>(m.type));
        }
    }

    // The extension asks for the next buffer of a sink stream's queue. With the queue empty the
    // request waits for the application's next buffer; a second one meanwhile is answered at once
    // with none, so the extension may keep one waiting and still ask on its own schedule.
    std::string onConsume(const Message& m) {
        StreamEntry s;
        if (!streamAt(m.stream, s) || s.direction != 1) {
            if (s.queue) CFRelease(s.queue);
            return "buffer request for a stream that is no sink";
        }
        const bool answered = !waiting_.count(m.stream) && sendNext(s, m.stream, m.id);
        if (s.queue) CFRelease(s.queue);
        if (answered) return {};
        // Without a wake-up descriptor nothing would tell us of the next buffer: answer now.
        if (waiting_.count(m.stream) || !wake_.valid()) {
            sendEmpty(m.stream, m.id);
            return {};
        }
        waiting_[m.stream] = m.id;
        return {};
    }

    // Answers the waiting requests whose queues have a buffer now.
    void serveWaiting() {
        for (auto it = waiting_.begin(); it != waiting_.end();) {
            StreamEntry s;
            const bool known = streamAt(it->first, s);
            const bool sent = known && sendNext(s, it->first, it->second);
            if (s.queue) CFRelease(s.queue);
            it = sent ? waiting_.erase(it) : std::next(it);
        }
    }

    void sendEmpty(uint32_t stream, uint64_t request) {
        Message reply;
        reply.type = MessageType::Empty;
        reply.stream = stream;
        reply.id = request;
        send(reply, -1);
    }

    // Sends the oldest surface-backed buffer of the sink's queue in answer to request; false when
    // the queue holds none.
    bool sendNext(const StreamEntry& s, uint32_t stream, uint64_t request) {
        CMSampleBufferRef buffer = nullptr;
        std::optional<OutgoingFrame> frame;
        while (s.queue && !frame) {
            buffer =
                static_cast<CMSampleBufferRef>(const_cast<void*>(CMSimpleQueueDequeue(s.queue)));
            if (!buffer) break;
            frame = frameFromSampleBuffer(buffer);
            if (s.proc) s.proc(s.id, buffer, s.ref_con);
            if (!frame) {
                debugLog(
                    "camera service: sink buffer dropped: its image buffer is not surface-backed");
                CFRelease(buffer);
                buffer = nullptr;
            }
        }
        if (!frame) return false;
        Message reply = frame->message;
        reply.stream = stream;
        reply.id = request;
        reply.sequence = nextSequence(s.id);
        {
            // Kept until the extension holds the surface itself (its Ack).
            std::lock_guard lock(mutex_);
            in_flight_[request] = buffer;
        }
        send(reply, frame->fd.get());
        return true;
    }

    // A frame that the extension sent on a source stream.
    std::string onFrame(const Message& m, UniqueFd& fd) {
        StreamEntry s;
        if (!streamAt(m.stream, s) || s.direction != 0) {
            if (s.queue) CFRelease(s.queue);
            return "frame on a stream that is no source";
        }
        CMSampleBufferRef buffer = sampleBufferFromFrame(m, fd.get(), &surfaces_);
        fd.reset();
        if (!buffer) {
            if (s.queue) CFRelease(s.queue);
            return "invalid surface";
        }
        // A full queue (or none yet) drops the frame: the application is behind. The Ack follows,
        // so that once it is read the frame is in the queue or gone, never still on its way.
        // The callback's token stays valid even if the application dequeues it first.
        CFRetain(buffer);
        const bool queued = s.queue && CMSimpleQueueEnqueue(s.queue, buffer) == 0;
        if (!queued) CFRelease(buffer);
        Message ack;
        ack.type = MessageType::Ack;
        ack.stream = m.stream;
        ack.id = m.id;
        send(ack, -1);
        if (queued && s.proc) s.proc(s.id, buffer, s.ref_con);
        CFRelease(buffer);
        if (s.queue) CFRelease(s.queue);
        return {};
    }

    const std::string uid_;
    const pid_t pid_;
    const uint64_t start_time_;
    std::vector<std::string> stream_uuids_;  // the device's streams when connected
    UniqueFd fd_;
    // Readable when the application queued a sink buffer; invalid if it could not be made (then
    // requests for buffers are answered at once, as they come).
    UniqueFd wake_;

    // Reader thread only: the waiting request of each sink stream (stream index to request id),
    // and the surfaces the extension has sent lately.
    std::map<uint32_t, uint64_t> waiting_;
    SurfaceCache surfaces_;

    // Serialises whole messages on the socket (callers' threads and the reader).
    std::mutex send_mutex_;

    // Guards the members below (callers' threads and the reader thread).
    std::mutex mutex_;
    std::condition_variable cv_;
    bool dead_ = false;
    std::optional<OSStatus> welcome_;
    uint32_t next_request_ = 1;
    std::map<uint32_t, OSStatus> results_;
    std::map<uint64_t, CMSampleBufferRef> in_flight_;  // sink buffers on their way to the extension
};

Registry::Forgotten::~Forgotten() {
    for (auto& c : connections) c->close();
    for (CMSimpleQueueRef q : queues) {
        // The queue's last holder lets go of the pictures still in it: a simple queue does not.
        if (CFGetRetainCount(q) == 1) {
            while (const void* element = CMSimpleQueueDequeue(q)) CFRelease(element);
        }
        CFRelease(q);
    }
}

// Forgets a device found gone.
void forgetDevice(const std::string& uid) {
    Registry::Forgotten gone;  // let go of after the lock
    auto& reg = Registry::shared();
    std::lock_guard lock(reg.mutex);
    reg.forget(uid, gone);
}

bool addressOK(const CMIOObjectPropertyAddress* a) {
    return a &&
           (a->mScope == kCMIOObjectPropertyScopeGlobal ||
            a->mScope == kCMIOObjectPropertyScopeWildcard) &&
           (a->mElement == kCMIOObjectPropertyElementMain ||
            a->mElement == kCMIOObjectPropertyElementWildcard);
}

enum class ObjectKind { None, System, Device, Stream };

ObjectKind kindOf(CMIOObjectID id) {
    if (id == kCMIOObjectSystemObject) return ObjectKind::System;
    auto& reg = Registry::shared();
    std::lock_guard lock(reg.mutex);
    if (reg.device_uids.count(id)) return ObjectKind::Device;
    if (reg.streams.count(id)) return ObjectKind::Stream;
    return ObjectKind::None;
}

// The current descriptor of a known device, if its extension still runs.
std::optional<DeviceDescriptor> liveDevice(CMIODeviceID id) {
    std::string uid;
    {
        auto& reg = Registry::shared();
        std::lock_guard lock(reg.mutex);
        auto it = reg.device_uids.find(id);
        if (it == reg.device_uids.end()) return std::nullopt;
        uid = it->second;
    }
    auto d = readDevice(uid);
    if (!d) {
        forgetDevice(uid);
        return d;
    }
    auto& reg = Registry::shared();
    std::lock_guard lock(reg.mutex);
    reg.note(*d);
    return d;
}

std::vector<CMIODeviceID> currentDevices() {
    auto list = listDevices();
    std::vector<CMIODeviceID> ids;
    Registry::Forgotten gone;  // let go of after the lock
    auto& reg = Registry::shared();
    std::lock_guard lock(reg.mutex);
    std::set<std::string> listed;
    for (const auto& d : list) {
        ids.push_back(reg.note(d).id);
        listed.insert(d.uid);
    }
    std::vector<std::string> unlisted;
    for (const auto& [uid, entry] : reg.devices)
        if (!listed.count(uid)) unlisted.push_back(uid);
    for (const auto& uid : unlisted) reg.forget(uid, gone);
    return ids;
}

bool hasProperty(CMIOObjectID objectID, CMIOObjectPropertySelector selector) {
    switch (kindOf(objectID)) {
        case ObjectKind::System:
            return selector == kCMIOHardwarePropertyDevices;
        case ObjectKind::Device:
            return (selector == kCMIODevicePropertyDeviceUID ||
                    selector == kCMIODevicePropertyStreams ||
                    selector == kCMIODevicePropertyTransportType) &&
                   liveDevice(objectID).has_value();
        case ObjectKind::Stream:
            return selector == kCMIOStreamPropertyDirection;
        case ObjectKind::None:
            return false;
    }
    return false;
}

// A property's value: an array of identifiers, a UInt32 or a CFString.
struct Value {
    std::vector<UInt32> ids;
    bool is_array = false;
    std::optional<UInt32> number;
    std::optional<std::string> text;
    UInt32 size() const {
        if (is_array) return static_cast<UInt32>(ids.size() * sizeof(UInt32));
        if (number) return sizeof(UInt32);
        return sizeof(CFStringRef);
    }
};

OSStatus readProperty(CMIOObjectID objectID, const CMIOObjectPropertyAddress* address, Value& out) {
    if (!address) return kCMIOHardwareIllegalOperationError;
    const ObjectKind kind = kindOf(objectID);
    if (kind == ObjectKind::None) return kCMIOHardwareBadObjectError;
    if (!addressOK(address)) return kCMIOHardwareUnknownPropertyError;
    const auto selector = address->mSelector;
    if (kind == ObjectKind::System) {
        if (selector != kCMIOHardwarePropertyDevices) return kCMIOHardwareUnknownPropertyError;
        out.is_array = true;
        out.ids = currentDevices();
        return kCMIOHardwareNoError;
    }
    if (kind == ObjectKind::Stream) {
        if (selector != kCMIOStreamPropertyDirection) return kCMIOHardwareUnknownPropertyError;
        auto& reg = Registry::shared();
        std::lock_guard lock(reg.mutex);
        auto it = reg.streams.find(objectID);
        if (it == reg.streams.end()) return kCMIOHardwareBadObjectError;  // forgotten meanwhile
        // The client's view: a source of the extension is an input stream (1), a sink an output
        // (0).
        out.number = it->second.direction == 0 ? 1u : 0u;
        return kCMIOHardwareNoError;
    }
    if (selector != kCMIODevicePropertyDeviceUID && selector != kCMIODevicePropertyStreams &&
        selector != kCMIODevicePropertyTransportType)
        return kCMIOHardwareUnknownPropertyError;
    auto d = liveDevice(objectID);
    if (!d) return kCMIOHardwareBadDeviceError;
    if (selector == kCMIODevicePropertyDeviceUID) {
        out.text = d->uid;
    } else if (selector == kCMIODevicePropertyTransportType) {
        out.number = d->transport_type;
    } else {
        out.is_array = true;
        auto& reg = Registry::shared();
        std::lock_guard lock(reg.mutex);
        out.ids = reg.note(*d).streams;
    }
    return kCMIOHardwareNoError;
}

// What a start, stop or queue copy needs: the device's descriptor, the stream's index in it and
// its direction, or a status.
struct StreamTarget {
    DeviceDescriptor device;
    uint32_t index = 0;
    long direction = 0;
};

OSStatus resolveStream(CMIOStreamID streamID, std::optional<CMIODeviceID> deviceID,
                       StreamTarget& out) {
    std::string device_uid, uuid;
    {
        auto& reg = Registry::shared();
        std::lock_guard lock(reg.mutex);
        if (deviceID && !reg.device_uids.count(*deviceID)) return kCMIOHardwareBadDeviceError;
        auto it = reg.streams.find(streamID);
        if (it == reg.streams.end()) return kCMIOHardwareBadStreamError;
        if (deviceID && reg.device_uids[*deviceID] != it->second.device_uid)
            return kCMIOHardwareBadStreamError;
        device_uid = it->second.device_uid;
        uuid = it->second.uuid;
    }
    auto d = readDevice(device_uid);
    if (!d) {
        forgetDevice(device_uid);
        return kCMIOHardwareBadDeviceError;
    }
    for (size_t i = 0; i < d->streams.size(); ++i) {
        if (d->streams[i].id == uuid) {
            out.index = static_cast<uint32_t>(i);
            out.direction = d->streams[i].direction;
            out.device = std::move(*d);
            return kCMIOHardwareNoError;
        }
    }
    return kCMIOHardwareBadStreamError;
}

// The connection to the extension that serves the device, made when there is none (or only one
// to an extension process that has since gone).
std::shared_ptr<Connection> connectionFor(const DeviceDescriptor& d) {
    auto& reg = Registry::shared();
    {
        std::lock_guard lock(reg.mutex);
        auto& e = reg.note(d);
        if (e.connection && e.connection->serves(d)) return e.connection;
    }
    auto dir = serviceDirectory(false);
    if (!dir) return nullptr;
    auto c = Connection::open(d, *dir);
    if (!c) return nullptr;
    std::shared_ptr<Connection> first;
    {
        std::lock_guard lock(reg.mutex);
        auto& e = reg.note(d);
        if (!e.connection || !e.connection->serves(d)) {
            e.connection = c;
            return c;
        }
        first = e.connection;
    }
    // Another thread connected meanwhile: keep the first, end ours (its reader holds it).
    c->close();
    return first;
}

// On the application's thread, after it enqueued into a sink's queue: wakes the reader of the
// device's connection, which may have a request waiting for this buffer.
void sinkBufferQueued(void* context) {
    const auto streamID = static_cast<CMIOStreamID>(reinterpret_cast<uintptr_t>(context));
    std::shared_ptr<Connection> connection;
    {
        auto& reg = Registry::shared();
        std::lock_guard lock(reg.mutex);
        auto stream = reg.streams.find(streamID);
        if (stream == reg.streams.end()) return;
        auto device = reg.devices.find(stream->second.device_uid);
        if (device != reg.devices.end()) connection = device->second.connection;
    }
    if (connection) connection->bufferQueued();
}

// Makes the stream's queue if it has none. Answers the queue (not retained) or null.
CMSimpleQueueRef ensureQueue(CMIOStreamID streamID) {
    auto& reg = Registry::shared();
    std::lock_guard lock(reg.mutex);
    auto it = reg.streams.find(streamID);
    if (it == reg.streams.end()) return nullptr;  // its device was forgotten meanwhile
    StreamEntry& e = it->second;
    if (!e.queue) {
        CMSimpleQueueRef q = nullptr;
        if (CMSimpleQueueCreate(kCFAllocatorDefault, kQueueCapacity, &q) != 0 || !q) return nullptr;
        // Stream identifiers are never handed out again, so the context never names another
        // stream; once this one is forgotten it names none.
        if (e.direction == 1)
            plimo_simple_queue_observe_enqueue(
                q, sinkBufferQueued, reinterpret_cast<void*>(static_cast<uintptr_t>(streamID)));
        e.queue = q;
    }
    return e.queue;
}

OSStatus startStop(CMIODeviceID deviceID, CMIOStreamID streamID, bool start) {
    StreamTarget t;
    if (OSStatus st = resolveStream(streamID, deviceID, t); st != kCMIOHardwareNoError) return st;
    // A source's frames need a queue to land in, even before the application asks for it.
    if (start && t.direction == 0 && !ensureQueue(streamID)) return kCMIOHardwareUnspecifiedError;
    auto c = connectionFor(t.device);
    if (!c) return kCMIOHardwareBadDeviceError;
    return c->request(start ? MessageType::Start : MessageType::Stop, t.index);
}

}  // namespace

}  // namespace plimo_camera_service

using namespace plimo_camera_service;

extern "C" {

Boolean CMIOObjectHasProperty(CMIOObjectID objectID, const CMIOObjectPropertyAddress* address) {
    if (!addressOK(address)) return false;
    return hasProperty(objectID, address->mSelector);
}

OSStatus CMIOObjectGetPropertyDataSize(CMIOObjectID objectID,
                                       const CMIOObjectPropertyAddress* address, UInt32,
                                       const void*, UInt32* dataSize) {
    if (!dataSize) return kCMIOHardwareIllegalOperationError;
    Value v;
    if (OSStatus st = readProperty(objectID, address, v); st != kCMIOHardwareNoError) return st;
    *dataSize = v.size();
    return kCMIOHardwareNoError;
}

OSStatus CMIOObjectGetPropertyData(CMIOObjectID objectID, const CMIOObjectPropertyAddress* address,
                                   UInt32, const void*, UInt32 dataSize, UInt32* dataUsed,
                                   void* data) {
    if (!dataUsed || (!data && dataSize)) return kCMIOHardwareIllegalOperationError;
    Value v;
    if (OSStatus st = readProperty(objectID, address, v); st != kCMIOHardwareNoError) return st;
    if (v.is_array) {
        // As many whole identifiers as fit: the list may have grown since the size was asked.
        const size_t n = std::min<size_t>(v.ids.size(), dataSize / sizeof(UInt32));
        if (n) std::memcpy(data, v.ids.data(), n * sizeof(UInt32));
        *dataUsed = static_cast<UInt32>(n * sizeof(UInt32));
        return kCMIOHardwareNoError;
    }
    if (dataSize < v.size()) return kCMIOHardwareBadPropertySizeError;
    if (v.number) {
        std::memcpy(data, &*v.number, sizeof(UInt32));
        *dataUsed = sizeof(UInt32);
        return kCMIOHardwareNoError;
    }
    CFStringRef text =
        CFStringCreateWithCString(kCFAllocatorDefault, v.text->c_str(), kCFStringEncodingUTF8);
    if (!text) return kCMIOHardwareUnspecifiedError;
    std::memcpy(data, &text, sizeof text);
    *dataUsed = sizeof text;
    return kCMIOHardwareNoError;
}

OSStatus CMIODeviceStartStream(CMIODeviceID deviceID, CMIOStreamID streamID) {
    return startStop(deviceID, streamID, true);
}

OSStatus CMIODeviceStopStream(CMIODeviceID deviceID, CMIOStreamID streamID) {
    return startStop(deviceID, streamID, false);
}

OSStatus CMIOStreamCopyBufferQueue(CMIOStreamID streamID,
                                   CMIODeviceStreamQueueAlteredProc queueAlteredProc,
                                   void* queueAlteredRefCon, CMSimpleQueueRef* queue) {
    if (!queue) return kCMIOHardwareIllegalOperationError;
    *queue = nullptr;
    StreamTarget t;
    if (OSStatus st = resolveStream(streamID, std::nullopt, t); st != kCMIOHardwareNoError)
        return st;
    CMSimpleQueueRef q = ensureQueue(streamID);
    if (!q) return kCMIOHardwareUnspecifiedError;
    {
        auto& reg = Registry::shared();
        std::lock_guard lock(reg.mutex);
        auto it = reg.streams.find(streamID);
        if (it == reg.streams.end() || it->second.queue != q) return kCMIOHardwareBadStreamError;
        StreamEntry& e = it->second;
        e.proc = queueAlteredProc;
        e.ref_con = queueAlteredProc ? queueAlteredRefCon : nullptr;
        *queue = static_cast<CMSimpleQueueRef>(const_cast<void*>(CFRetain(e.queue)));
    }
    // A sink's buffers are asked for over the connection: make it now (a failure here is not the
    // queue's; starting the stream tries again).
    if (t.direction == 1) connectionFor(t.device);
    return kCMIOHardwareNoError;
}

}  // extern "C"
