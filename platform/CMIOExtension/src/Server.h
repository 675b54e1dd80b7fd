// The extension side of the camera service: publishes a provider's devices and serves their
// clients (internal to the platform layer).
#pragma once

#include "ServiceState.h"

namespace plimo_camera_service {

class Server {
  public:
    virtual ~Server() = default;

    // Starts serving the provider's devices; null when the service cannot start (logged).
    static std::shared_ptr<Server> start(const std::shared_ptr<CMIOExtensionProvider>& provider);
    // Withdraws every device, disconnects every client and ends the threads.
    virtual void stop() = 0;

    // A device was added to the provider, or a stream to a published device.
    virtual void publish(const std::shared_ptr<CMIOExtensionDevice>& device) = 0;

    virtual void send(CMIOExtensionStream& stream, CMSampleBufferRef sampleBuffer,
                      CMIOExtensionStreamDiscontinuityFlags discontinuity,
                      uint64_t hostTimeInNanoseconds) = 0;
    virtual void consume(CMIOExtensionStream& stream,
                         const std::shared_ptr<CMIOExtensionClient>& client,
                         CMIOExtensionStream::ConsumeCompletion completion) = 0;
    virtual void notifyScheduledOutput(CMIOExtensionStream& stream,
                                       const CMIOExtensionScheduledOutput& output) = 0;
    virtual std::vector<std::shared_ptr<CMIOExtensionClient>> streamingClients(
        const CMIOExtensionStream& stream) = 0;
    virtual std::vector<std::shared_ptr<CMIOExtensionClient>> connectedClients() = 0;
};

}  // namespace plimo_camera_service
