// The camera service's state behind the extension classes (internal to the platform layer).
#pragma once

#include <CoreMediaIO/CMIOExtension.h>

#include "base/mutex.h"

namespace plimo_camera_service {

class Server;

class StreamState {
  public:
    std::string localizedName;
    std::shared_ptr<NSUUID> streamID;
    CMIOExtensionStreamDirection direction = CMIOExtensionStreamDirectionSource;
    CMIOExtensionStreamClockType clockType = CMIOExtensionStreamClockTypeHostTime;
    std::weak_ptr<CMIOExtensionStreamSource> source;

    // Guards device (the device the stream was added to) and server (the service that publishes
    // it); written by addStream and the service's start and stop, read by the
    // frame calls on the extension's queues.
    mutable base::Mutex mutex;
    std::weak_ptr<CMIOExtensionDevice> device GUARDED_BY(mutex);
    std::weak_ptr<Server> server GUARDED_BY(mutex);
};

class DeviceState {
  public:
    std::string localizedName;
    std::shared_ptr<NSUUID> deviceID;
    std::optional<std::string> legacyDeviceID;
    std::weak_ptr<CMIOExtensionDeviceSource> source;

    // Guards streams, provider and server; written by the add/remove calls and the service's start
    // and stop, read by the service's threads.
    mutable base::Mutex mutex;
    std::vector<std::shared_ptr<CMIOExtensionStream>> streams GUARDED_BY(mutex);
    std::weak_ptr<CMIOExtensionProvider> provider GUARDED_BY(mutex);
    std::weak_ptr<Server> server GUARDED_BY(mutex);
};

class ProviderState {
  public:
    std::weak_ptr<CMIOExtensionProviderSource> source;
    dispatch_queue_t clientQueue = nullptr;

    // Guards devices and server.
    mutable base::Mutex mutex;
    std::vector<std::shared_ptr<CMIOExtensionDevice>> devices GUARDED_BY(mutex);
    std::shared_ptr<Server> server GUARDED_BY(mutex);
};

}  // namespace plimo_camera_service
