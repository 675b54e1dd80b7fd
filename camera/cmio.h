// Finding the virtual camera: AVFoundation gives the capture device's unique ID by its name,
// CoreMediaIO gives the device with that UID and its streams.
#pragma once

#include <CoreMediaIO/CMIOHardware.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/camera_contract.h"

namespace camera {

// The name under which the extension publishes its device.
inline constexpr const char* kDeviceName = camera_contract::kDeviceName;

// A property address; scope and element default to global and main, as every address here uses.
::CMIOObjectPropertyAddress CMIOObjectPropertyAddress(
    CMIOObjectPropertySelector selector, std::optional<CMIOObjectPropertyScope> scope = {},
    std::optional<CMIOObjectPropertyElement> element = {});

// The property's raw bytes, or nothing when the object lacks it or it cannot be read.
std::optional<std::vector<uint8_t>> cmio_get_property(CMIOObjectID object,
                                                      const ::CMIOObjectPropertyAddress& address);

// An object list: consecutive 4-byte identifiers in the machine's byte order; trailing bytes
// that do not fill an identifier are ignored.
std::vector<CMIOObjectID> cmio_objects(const std::optional<std::vector<uint8_t>>& data);

// The unique ID of the first video capture device whose localized name equals `name` exactly.
std::optional<std::string> avf_get_device_uuid(const std::string& name);

// The CoreMediaIO device whose UID is `uid`.
std::optional<CMIOObjectID> cmio_get_device_with_id(const std::string& uid);

// The device's streams in the device's order; empty when unreadable.
std::vector<CMIOObjectID> cmio_get_streams(CMIOObjectID device);

}  // namespace camera
