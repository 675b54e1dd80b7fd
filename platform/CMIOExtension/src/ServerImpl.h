// The camera service's implementation (internal to the platform layer). One I/O thread per
// provider accepts and serves the client connections of all its devices; the provider, device and
// stream sources and the consume completions are called, one at a time and in order, on the
// service's executor. Its parts: publishing and the extension's calls (Server.cpp), the
// connections and the I/O thread (ServerConnections.cpp), the clients' messages
// (ServerMessages.cpp). They share one lock, so they stay one class.
#pragma once

#include "ClientConnection.h"
#include "PipeWireNode.h"
#include "Server.h"
#include "ServiceExecutor.h"

#include "camera_service/Directory.h"
#include "camera_service/Protocol.h"

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#pragma GCC visibility push(hidden)

namespace plimo_camera_service {

// An error of the extension's error domain.
NSErrorPtr makeError(const std::string& text);

class ServerImpl final : public Server, public std::enable_shared_from_this<ServerImpl> {
  public:
    ServerImpl(std::string dir, std::shared_ptr<CMIOExtensionProvider> provider,
               std::unique_ptr<Executor> executor);
    ~ServerImpl() override = default;
    // Starts the I/O thread and the PipeWire side; false when the service cannot run.
    bool begin();

    // Server (Server.cpp)
    void stop() override;
    void publish(const std::shared_ptr<CMIOExtensionDevice>& device) override;
    void send(CMIOExtensionStream& stream, CMSampleBufferRef sampleBuffer,
              CMIOExtensionStreamDiscontinuityFlags discontinuity,
              uint64_t hostTimeInNanoseconds) override;
    void consume(CMIOExtensionStream& stream, const std::shared_ptr<CMIOExtensionClient>& client,
                 CMIOExtensionStream::ConsumeCompletion completion) override;
    void notifyScheduledOutput(CMIOExtensionStream& stream,
                               const CMIOExtensionScheduledOutput& output) override;
    std::vector<std::shared_ptr<CMIOExtensionClient>> streamingClients(
        const CMIOExtensionStream& stream) override;
    std::vector<std::shared_ptr<CMIOExtensionClient>> connectedClients() override;

  private:
    // Publishing (Server.cpp)
    DeviceDescriptor describe(CMIOExtensionDevice& device, const std::string& uid);
    // Points the device and its streams at this service (or at none). Called under mutex_.
    void attach(const std::shared_ptr<CMIOExtensionDevice>& device, bool on);
    void unpublish(const std::shared_ptr<Published>& entry);
    static std::optional<uint32_t> streamIndex(CMIOExtensionDevice& device,
                                               const CMIOExtensionStream& stream);
    static std::shared_ptr<CMIOExtensionStream> streamAt(CMIOExtensionDevice& device,
                                                         uint32_t index);

    // Sending and the I/O thread (ServerConnections.cpp)
    void wakeUp();
    // Sends what the socket takes now; true when nothing is left. Called under c.out_mutex.
    bool flushLocked(ClientConnection& c);
    void queueMessage(ClientConnection& c, const Message& m, bool essential);
    void run();
    void acceptAll(Published& p);

    // With every place taken, connections that have said nothing give way to a newcomer, oldest
    // first: otherwise kMaxClients silent ones would keep every real client out until their Hello
    // deadline, and could be renewed for good. Under mutex_.
    std::shared_ptr<ClientConnection> oldestWithoutHello();
    void readFrom(const std::shared_ptr<ClientConnection>& c);
    // Disconnects a client: what it started is stopped, what it was asked for is answered with
    // nothing, the frames on their way to it are given back. On the I/O thread (or after it ended).
    void drop(const std::shared_ptr<ClientConnection>& c, const std::string& why);

    // The clients' messages (ServerMessages.cpp)
    // Handles one message; answers why the peer must go, or nothing.
    std::string handle(const std::shared_ptr<ClientConnection>& c, Received& r);
    std::string onHello(const std::shared_ptr<ClientConnection>& c);
    std::string onStartStop(const std::shared_ptr<ClientConnection>& c, const Message& m);
    // On the executor.
    OSStatus startStop(const std::shared_ptr<ClientConnection>& c, bool start, uint32_t index);
    std::string onFrame(const std::shared_ptr<ClientConnection>& c, const Message& m, UniqueFd& fd);
    std::string onEmpty(const std::shared_ptr<ClientConnection>& c, const Message& m);
    std::string onAck(const std::shared_ptr<ClientConnection>& c, const Message& m);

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
    std::vector<std::shared_ptr<ClientConnection>> conns_;
    // Publishes the source streams to PipeWire too; made by begin(), before any other call.
    std::unique_ptr<PipeWireNodes> pipewire_;
};

}  // namespace plimo_camera_service

#pragma GCC visibility pop
