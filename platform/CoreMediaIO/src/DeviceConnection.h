// One connection of a client process to the extension that publishes a device (internal to the
// platform layer), with a reader thread that serves the extension's requests for sink buffers and
// puts the source frames it receives into the stream's queue.
//
// A request for a sink buffer that finds the queue empty waits in the reader (one per stream) and
// is answered the moment the application enqueues: the queue tells the reader through an event
// descriptor, so a picture leaves as soon as it is queued rather than at the extension's next
// request.
#pragma once

#include "ClientRegistry.h"

#include "camera_service/Frames.h"
#include "camera_service/Socket.h"

#include <CoreFoundation/CFOwned.h>
#include <CoreMedia/CoreMedia.h>

#include <sys/socket.h>

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#pragma GCC visibility push(hidden)

namespace plimo_camera_service {

// One connection to the extension that publishes a device.
class DeviceConnection : public std::enable_shared_from_this<DeviceConnection> {
  public:
    DeviceConnection(const DeviceDescriptor& d, UniqueFd fd);

    // Connects, greets and waits for the extension's welcome; null on any failure.
    static std::shared_ptr<DeviceConnection> open(const DeviceDescriptor& d,
                                                  const std::string& dir);

    bool serves(const DeviceDescriptor& d);

    // Sends a Start or Stop and waits for the extension's answer.
    OSStatus request(MessageType type, uint32_t stream);

    // Ends the connection; the reader then gives back what it held.
    void close() { ::shutdown(fd_.get(), SHUT_RDWR); }

    // The application put a buffer into a sink's queue: the reader answers a waiting request.
    void bufferQueued();

  private:
    bool send(const Message& m, int fd);

    void run();

    // The stream entry of a stream index of this device; copies what the reader needs (the queue
    // with a reference of its own, the callback). False for an unknown index.
    bool streamAt(uint32_t index, StreamEntry& out);

    uint64_t nextSequence(CMIOStreamID id);

    // Handles one message from the extension; answers why it must go, or nothing.
    std::string handle(Received& r);

    // The extension asks for the next buffer of a sink stream's queue. With the queue empty the
    // request waits for the application's next buffer; a second one meanwhile is answered at once
    // with none, so the extension may keep one waiting and still ask on its own schedule.
    std::string onConsume(const Message& m);

    // Answers the waiting requests whose queues have a buffer now.
    void serveWaiting();

    void sendEmpty(uint32_t stream, uint64_t request);

    // Sends the oldest surface-backed buffer of the sink's queue in answer to request; false when
    // the queue holds none.
    bool sendNext(const StreamEntry& s, uint32_t stream, uint64_t request);

    // A frame that the extension sent on a source stream.
    std::string onFrame(const Message& m, UniqueFd& fd);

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
    // Sink buffers on their way to the extension: the reference each had in the queue.
    std::map<uint64_t, plimo_cf::Owned<CMSampleBufferRef>> in_flight_;
};

}  // namespace plimo_camera_service

#pragma GCC visibility pop
