// The camera service directory: where extension processes publish their devices and clients find
// them. PLIMO_CAMERA_SERVICE_DIR, else $XDG_RUNTIME_DIR/plimo-camera, else /tmp/plimo-camera-<uid>.
// It must be a real directory (no symbolic link) owned by this user with no access for others;
// anything else is refused, so another user can neither plant a device nor read ours.
//
// Each device is "<UID>.sock" (the socket its extension serves) and "<UID>.json" (its descriptor,
// written to a temporary name and renamed into place, so readers never see half of one). The
// descriptor names the publishing process and its start time: a descriptor whose process is gone
// (or whose pid now belongs to another process) is stale, ignored and removed.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace plimo_camera_service {

constexpr int kDescriptorVersion = 1;

struct StreamDescriptor {
    std::string id;      // the stream's UUID
    std::string name;    // its localized name
    long direction = 0;  // CMIOExtensionStreamDirection: 0 source, 1 sink
    // Its first format; zero when it offers none.
    uint32_t pixel_format = 0;
    int32_t width = 0;
    int32_t height = 0;
    int64_t frame_duration_value = 0;
    int32_t frame_duration_timescale = 0;
};

struct DeviceDescriptor {
    std::string uid;  // the device's UUID string, also the file names' stem
    std::string name;
    std::string model;
    uint32_t transport_type = 0;
    pid_t pid = 0;
    uint64_t start_time = 0;    // the process's start time (/proc/<pid>/stat field 22)
    uint64_t published_ns = 0;  // when the device was first published (orders the device list)
    std::vector<StreamDescriptor> streams;
};

// The directory, after checking it (and creating it with mode 0700 when create is true and it is
// missing). Nothing when it cannot be used; the reason is logged once per process and path.
std::optional<std::string> serviceDirectory(bool create);

// True for a UID that can be a file name stem here (letters, digits and '-', 1..64 characters).
bool validUID(const std::string& uid);

std::string socketPath(const std::string& dir, const std::string& uid);
std::string descriptorPath(const std::string& dir, const std::string& uid);

std::string toJson(const DeviceDescriptor& d);
// Nothing for text that is not a complete, plausible descriptor.
std::optional<DeviceDescriptor> fromJson(const std::string& text);

// Writes the descriptor atomically; false on failure (logged).
bool writeDescriptor(const std::string& dir, const DeviceDescriptor& d);
// Removes the descriptor and the socket of a device.
void removeDevice(const std::string& dir, const std::string& uid);

// This process's start time; 0 when unknown.
uint64_t processStartTime(pid_t pid);
// True while the process that published the descriptor still runs.
bool publisherAlive(const DeviceDescriptor& d);

// The live devices of the directory in publishing order; stale descriptors are removed.
std::vector<DeviceDescriptor> listDevices();
// One live device by UID, if its descriptor is there.
std::optional<DeviceDescriptor> readDevice(const std::string& uid);

}  // namespace plimo_camera_service
