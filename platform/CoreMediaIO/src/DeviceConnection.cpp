// A client's connection to an extension: the greeting, Start and Stop requests, and the reader
// thread that answers the extension's buffer requests and queues the frames it sends.
#include "DeviceConnection.h"

#include "camera_service/Log.h"

#include <CoreFoundation/CoreFoundation.h>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace plimo_camera_service {

namespace {

// Connects to the process that publishes a device, exchanges Hello and Welcome, and leaves all
// receiving to one detached reader thread in run(). Callers' threads send through send() and wait
// on cv_ for what the reader sets under mutex_: welcome_, results_ or dead_. Source frames go from
// onFrame() into the stream's queue; sink buffers go from the queue through sendNext() to the
// extension and stay in in_flight_ until their Ack. A handler that answers a non-empty text ends
// the loop, and the end of run() wakes all waiters and takes the connection out of the registry.
constexpr auto kReplyTimeout = std::chrono::seconds(5);
// Bounds a blocked send, which holds send_mutex_ and so keeps the other senders waiting too.
constexpr int kSendTimeoutSeconds = 2;

}  // namespace

// The UUIDs keep the descriptor's order because messages name a stream by index: index 1 is the
// second UUID here, even if the registry's list is rebuilt later.
DeviceConnection::DeviceConnection(const DeviceDescriptor& d, UniqueFd fd)
    : uid_(d.uid),
      pid_(d.pid),
      start_time_(d.start_time),
      fd_(std::move(fd)),
      wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    for (const auto& s : d.streams) stream_uuids_.push_back(s.id);
}

std::shared_ptr<DeviceConnection> DeviceConnection::open(const DeviceDescriptor& d,
                                                         const std::string& dir) {
    UniqueFd fd = connectTo(socketPath(dir, d.uid));
    if (!fd.valid()) {
        debugLog("camera service: cannot connect to device %s", d.uid.c_str());
        return nullptr;
    }
    pid_t pid = 0;
    uid_t uid = 0;
    // The peer must run as our effective user and have the pid that the descriptor names; the
    // socket's path alone does not settle who listens there.
    if (!peerCredentials(fd.get(), pid, uid) || uid != ::geteuid() || pid != d.pid) {
        log("camera service: device %s is served by an unexpected process, not used",
            d.uid.c_str());
        return nullptr;
    }
    timeval tv{kSendTimeoutSeconds, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    auto c = std::make_shared<DeviceConnection>(d, std::move(fd));
    Message hello;
    hello.type = MessageType::Hello;
    if (!c->send(hello, -1)) return nullptr;
    // The thread's copy of c keeps the connection alive until run() returns, even if every caller
    // has let go of it.
    std::thread([c] { c->run(); }).detach();
    std::unique_lock lock(c->mutex_);
    // The order of the tests matters: *welcome_ is read only after the wait has succeeded with
    // dead_ false, so it holds a value.
    if (!c->cv_.wait_for(lock, kReplyTimeout, [&] { return c->welcome_ || c->dead_; }) ||
        c->dead_ || *c->welcome_ != kCMIOHardwareNoError) {
        debugLog("camera service: device %s did not accept this process", d.uid.c_str());
        lock.unlock();
        c->close();
        return nullptr;
    }
    return c;
}

// The start time is compared as well, since a later process can get the same pid.
bool DeviceConnection::serves(const DeviceDescriptor& d) {
    std::lock_guard lock(mutex_);
    return !dead_ && d.pid == pid_ && d.start_time == start_time_;
}

// The number given under mutex_ ties the answer to its caller: the first request is 1, the reader
// puts its status into results_[1], and this thread takes it out. Several threads may wait at
// once, each for its own number.
OSStatus DeviceConnection::request(MessageType type, uint32_t stream) {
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

// The descriptor adds up its writes: three calls before the reader looks make one wake-up with the
// value 3, which is enough because serveWaiting() tries every waiting request.
void DeviceConnection::bufferQueued() {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_.get(), &one, sizeof one);
}

bool DeviceConnection::send(const Message& m, int fd) {
    std::lock_guard lock(send_mutex_);
    if (!sendAll(fd_.get(), encode(m), fd)) {
        // Wakes the reader, which ends the connection.
        ::shutdown(fd_.get(), SHUT_RDWR);
        return false;
    }
    return true;
}

void DeviceConnection::run() {
    Receiver receiver;
    std::string why;
    for (;;) {
        pollfd p[2] = {{fd_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
        // Waits without a time limit; close() and a failed send() end the wait by shutting the
        // socket down.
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
        // One read can bring several messages. All complete ones are handled before the next poll,
        // which would not wake for data already taken off the socket.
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
    // Filled under the lock but cleared after it, since dropping a last reference may free a
    // picture.
    std::map<uint64_t, plimo_cf::Owned<CMSampleBufferRef>> in_flight;
    {
        std::lock_guard lock(mutex_);
        dead_ = true;
        in_flight.swap(in_flight_);
        cv_.notify_all();
    }
    ::shutdown(fd_.get(), SHUT_RDWR);
    in_flight.clear();
    // The registry lets go of a connection that is over, so its socket and wake-up descriptor
    // close as soon as the last caller still holding it returns (this thread holds it too).
    std::shared_ptr<DeviceConnection> registered;
    // registered is declared before the lock, so its reference drops after reg.mutex is released.
    // The comparison with this leaves a newer connection for the same UID in place.
    auto& reg = Registry::shared();
    std::lock_guard lock(reg.mutex);
    auto device = reg.devices.find(uid_);
    if (device != reg.devices.end() && device->second.connection.get() == this)
        registered = std::move(device->second.connection);
}

// On true the caller must release out.queue if it is set; that reference keeps the queue usable
// even if the device is forgotten meanwhile. On false out is left as it was.
bool DeviceConnection::streamAt(uint32_t index, StreamEntry& out) {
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

// The count starts at 0 and lives in the registry, so a new connection to the same device carries
// it on.
uint64_t DeviceConnection::nextSequence(CMIOStreamID id) {
    auto& reg = Registry::shared();
    std::lock_guard lock(reg.mutex);
    auto it = reg.streams.find(id);
    return it == reg.streams.end() ? 0 : it->second.next_sequence++;
}

std::string DeviceConnection::handle(Received& r) {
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
            plimo_cf::Owned<CMSampleBufferRef> buffer;  // given back after the lock
            {
                std::lock_guard lock(mutex_);
                // The id is that of the request the buffer answered, the key under which
                // sendNext() stored it.
                auto it = in_flight_.find(m.id);
                if (it == in_flight_.end()) return "Ack of no frame";
                buffer = std::move(it->second);
                in_flight_.erase(it);
            }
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

std::string DeviceConnection::onConsume(const Message& m) {
    StreamEntry s;
    if (!streamAt(m.stream, s) || s.direction != 1) {
        if (s.queue) CFRelease(s.queue);
        return "buffer request for a stream that is no sink";
    }
    // The older request goes first: if 7 waits when 8 comes in, 8 leaves the queue alone and gets
    // Empty below, while 7 stays for the next buffer.
    const bool answered = !waiting_.count(m.stream) && sendNext(s, m.stream, m.id);
    if (s.queue) CFRelease(s.queue);
    if (answered) return {};
    // Without a wake-up descriptor nothing would tell us of the next buffer: answer now.
    if (waiting_.count(m.stream) || !wake_.valid()) {
        sendEmpty(m.stream, m.id);
        return {};
    }
    // A buffer announced since the failed try is not missed: its event stays pending until this
    // same thread polls again, now with the request in the map.
    waiting_[m.stream] = m.id;
    return {};
}

void DeviceConnection::serveWaiting() {
    for (auto it = waiting_.begin(); it != waiting_.end();) {
        StreamEntry s;
        const bool known = streamAt(it->first, s);
        const bool sent = known && sendNext(s, it->first, it->second);
        if (s.queue) CFRelease(s.queue);
        it = sent ? waiting_.erase(it) : std::next(it);
    }
}

void DeviceConnection::sendEmpty(uint32_t stream, uint64_t request) {
    Message reply;
    reply.type = MessageType::Empty;
    reply.stream = stream;
    reply.id = request;
    send(reply, -1);
}

bool DeviceConnection::sendNext(const StreamEntry& s, uint32_t stream, uint64_t request) {
    CMSampleBufferRef buffer = nullptr;
    std::optional<OutgoingFrame> frame;
    while (s.queue && !frame) {
        buffer = static_cast<CMSampleBufferRef>(const_cast<void*>(CMSimpleQueueDequeue(s.queue)));
        if (!buffer) break;
        frame = frameFromSampleBuffer(buffer);
        // Called for each buffer taken out, whether it is sent or dropped, while our reference
        // still holds it and neither mutex_ nor the registry's mutex is held.
        if (s.proc) s.proc(s.id, buffer, s.ref_con);
        if (!frame) {
            debugLog("camera service: sink buffer dropped: its image buffer is not surface-backed");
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
        in_flight_[request] = plimo_cf::adopt(buffer);
    }
    // A failed send still counts as an answer: send() has shut the socket down, and the end of
    // run() then drops the buffer from in_flight_.
    send(reply, frame->fd.get());
    return true;
}

std::string DeviceConnection::onFrame(const Message& m, UniqueFd& fd) {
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
    // A simple queue takes no reference itself, so the retain above is the queue's share and is
    // taken back if the frame did not get in. Our own reference lasts through the callback.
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

}  // namespace plimo_camera_service
