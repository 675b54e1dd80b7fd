// The client side of the camera service behind CoreMediaIO's hardware calls. Devices come from
// the service directory; their objects are kept in the registry (ClientRegistry.h), and each
// device in use has one connection to its extension (DeviceConnection.h).
#include <CoreMediaIO/CMIOHardware.h>

#include "ClientRegistry.h"
#include "DeviceConnection.h"

#include <CoreFoundation/CoreFoundation.h>
#include <CoreMedia/CMSimpleQueuePrivate.h>
#include <CoreMedia/CoreMedia.h>

#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

namespace plimo_camera_service {

namespace {

constexpr int32_t kQueueCapacity = 8;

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
std::shared_ptr<DeviceConnection> connectionFor(const DeviceDescriptor& d) {
    auto& reg = Registry::shared();
    {
        std::lock_guard lock(reg.mutex);
        auto& e = reg.note(d);
        if (e.connection && e.connection->serves(d)) return e.connection;
    }
    auto dir = serviceDirectory(false);
    if (!dir) return nullptr;
    auto c = DeviceConnection::open(d, *dir);
    if (!c) return nullptr;
    std::shared_ptr<DeviceConnection> first;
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
    std::shared_ptr<DeviceConnection> connection;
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
