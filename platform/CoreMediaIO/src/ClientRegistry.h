// The client side's registry of the camera service's objects (internal to the platform layer):
// object identifiers are handed out once per device UID and stream UUID and stay valid while the
// device is there (never handed out again). A device found gone is forgotten with its streams,
// their queues and its connection: a restarted extension publishes its device under a new UID,
// so what is kept of the old one would only pile up.
#pragma once

#include <CoreMediaIO/CMIOHardware.h>

#include "camera_service/Directory.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

// Not exported: only the client side's own files use what follows.
#pragma GCC visibility push(hidden)

namespace plimo_camera_service {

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

class DeviceConnection;

struct DeviceEntry {
    CMIODeviceID id = 0;
    std::string uid;
    std::vector<CMIOStreamID> streams;  // in the device's order, as last read
    std::shared_ptr<DeviceConnection> connection;
};

// Process-wide state of the client side. Never destroyed: reader threads may still run at exit.
class Registry {
  public:
    static Registry& shared();

    // Guards every member; never held while calling out or waiting for the extension.
    std::mutex mutex;
    CMIOObjectID next_id = kFirstObjectID;
    std::map<std::string, DeviceEntry> devices;       // by UID
    std::map<CMIODeviceID, std::string> device_uids;  // by identifier
    std::map<CMIOStreamID, StreamEntry> streams;      // by identifier
    // By (device UID, stream UUID).
    std::map<std::pair<std::string, std::string>, CMIOStreamID> stream_ids;

    // Registers a device as read from its descriptor; answers its entry. Under mutex.
    DeviceEntry& note(const DeviceDescriptor& d);

    // What a forgotten device leaves to be let go of once mutex is released: releasing a queue
    // may free the pictures in it, and the connection is ended.
    struct Forgotten {
        std::vector<std::shared_ptr<DeviceConnection>> connections;
        std::vector<CMSimpleQueueRef> queues;  // our references
        ~Forgotten();
    };

    // Forgets a device and its streams. Under mutex.
    void forget(const std::string& uid, Forgotten& out);
};

// Forgets a device found gone.
void forgetDevice(const std::string& uid);

}  // namespace plimo_camera_service

#pragma GCC visibility pop
