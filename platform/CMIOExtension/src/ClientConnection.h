// A client's connection to the camera service, and the bounds that keep the service's memory and
// work bounded whatever a client does (internal to the platform layer).
#pragma once

#include <CoreFoundation/CFOwned.h>
#include <CoreMediaIO/CMIOExtension.h>

#include "camera_service/Frames.h"
#include "camera_service/Socket.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#pragma GCC visibility push(hidden)

namespace plimo_camera_service {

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

struct ClientConnection {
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
    // Frames sent, waiting for the client's Ack: one reference each.
    std::map<uint64_t, plimo_cf::Owned<CMSampleBufferRef>> in_flight;
    uint64_t next_frame_id = 1;
};

}  // namespace plimo_camera_service

#pragma GCC visibility pop
