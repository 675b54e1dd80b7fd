// The client side's registry of devices and streams and their object identifiers.
#include "ClientRegistry.h"

#include "DeviceConnection.h"

#include <CoreFoundation/CoreFoundation.h>
#include <CoreMedia/CoreMedia.h>

namespace plimo_camera_service {

// Numbers devices and streams from one rising counter and keeps the four lookup maps in step under
// one mutex. note() adds or refreshes a device, and forget() takes it out of all the maps again.
// What forget() removes is parked in a Forgotten, whose destructor closes connections and releases
// queues once the mutex is free.
Registry& Registry::shared() {
    static auto* registry = new Registry;
    return *registry;
}

// In a new registry, a first device with two streams gets 0x20 and its streams 0x21 and 0x22;
// noted again, they keep these numbers.
DeviceEntry& Registry::note(const DeviceDescriptor& d) {
    auto [it, inserted] = devices.try_emplace(d.uid);
    DeviceEntry& e = it->second;
    if (inserted) {
        e.id = next_id++;
        e.uid = d.uid;
        device_uids[e.id] = d.uid;
    }
    // Only the list is rebuilt, in the descriptor's order; a stream no longer in it keeps its
    // entry and number until forget().
    e.streams.clear();
    for (const auto& s : d.streams) {
        auto key = std::make_pair(d.uid, s.id);
        auto found = stream_ids.find(key);
        CMIOStreamID sid;
        if (found == stream_ids.end()) {
            sid = next_id++;
            stream_ids[key] = sid;
            StreamEntry& se = streams[sid];
            se.id = sid;
            se.device_uid = d.uid;
            se.uuid = s.id;
        } else {
            sid = found->second;
        }
        streams[sid].direction = s.direction;
        e.streams.push_back(sid);
    }
    return e;
}

void Registry::forget(const std::string& uid, Forgotten& out) {
    auto it = devices.find(uid);
    if (it == devices.end()) return;
    if (it->second.connection) out.connections.push_back(std::move(it->second.connection));
    device_uids.erase(it->second.id);
    devices.erase(it);
    // Pairs sort by device UID first, so a device's streams lie side by side and the walk can stop
    // at the next UID.
    for (auto s = stream_ids.lower_bound({uid, std::string()});
         s != stream_ids.end() && s->first.first == uid;) {
        auto entry = streams.find(s->second);
        if (entry != streams.end()) {
            if (entry->second.queue) out.queues.push_back(entry->second.queue);
            streams.erase(entry);
        }
        s = stream_ids.erase(s);
    }
}

Registry::Forgotten::~Forgotten() {
    for (auto& c : connections) c->close();
    for (CMSimpleQueueRef q : queues) {
        // The queue's last holder lets go of the pictures still in it: a simple queue does not.
        if (CFGetRetainCount(q) == 1) {
            while (const void* element = CMSimpleQueueDequeue(q)) CFRelease(element);
        }
        CFRelease(q);
    }
}

void forgetDevice(const std::string& uid) {
    Registry::Forgotten gone;  // let go of after the lock
    auto& reg = Registry::shared();
    std::lock_guard lock(reg.mutex);
    reg.forget(uid, gone);
}

}  // namespace plimo_camera_service
