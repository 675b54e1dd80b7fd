/*
 * Turns a camera's name into a unique ID through AVFoundation, then searches the CoreMediaIO
 * devices for the one with that UID and lists its streams. The CoreMediaIO reads go through
 * cmio_get_property, which returns raw bytes; cmio_objects cuts lists of objects out of them.
 * Failures come back as nullopt or an empty list without a status, so a caller cannot tell a
 * missing property from a failed read.
 */
#include "camera/cmio.h"

#include <AVFoundation/AVFoundation.h>
#include <CoreFoundation/CoreFoundation.h>

#include <cstring>

#include "cf/ref.h"

namespace camera {

::CMIOObjectPropertyAddress CMIOObjectPropertyAddress(
    CMIOObjectPropertySelector selector, std::optional<CMIOObjectPropertyScope> scope,
    std::optional<CMIOObjectPropertyElement> element) {
    return ::CMIOObjectPropertyAddress{selector, scope.value_or(kCMIOObjectPropertyScopeGlobal),
                                       element.value_or(kCMIOObjectPropertyElementMain)};
}

std::optional<std::vector<uint8_t>> cmio_get_property(CMIOObjectID object,
                                                      const ::CMIOObjectPropertyAddress& address) {
    if (!CMIOObjectHasProperty(object, &address)) return std::nullopt;
    // The length varies with the property, so it is asked for first and the buffer is made to fit.
    UInt32 size = 0;
    if (CMIOObjectGetPropertyDataSize(object, &address, 0, nullptr, &size) != kCMIOHardwareNoError)
        return std::nullopt;
    std::vector<uint8_t> data(size);
    UInt32 used = 0;
    if (CMIOObjectGetPropertyData(object, &address, 0, nullptr, size, &used, data.data()) !=
        kCMIOHardwareNoError)
        return std::nullopt;
    // The property can change between the two calls. A shorter answer is cut to what was written;
    // the minimum keeps the vector from growing, which would add zero bytes that read as
    // identifiers.
    data.resize(std::min<UInt32>(used, size));
    return data;
}

std::vector<CMIOObjectID> cmio_objects(const std::optional<std::vector<uint8_t>>& data) {
    std::vector<CMIOObjectID> ids;
    if (!data) return ids;
    // Whole identifiers only: 10 bytes give 2, and the last 2 bytes are dropped.
    const size_t count = data->size() / sizeof(CMIOObjectID);
    ids.resize(count);
    if (count) std::memcpy(ids.data(), data->data(), count * sizeof(CMIOObjectID));
    return ids;
}

std::optional<std::string> avf_get_device_uuid(const std::string& name) {
    // The external type is the newer name; the platform layer offers it, so it takes the place
    // of the deprecated external-unknown type.
    auto session = AVCaptureDeviceDiscoverySession::discoverySessionWithDeviceTypes(
        {AVCaptureDeviceTypeBuiltInWideAngleCamera, AVCaptureDeviceTypeExternal}, AVMediaTypeVideo,
        AVCaptureDevicePositionUnspecified);
    if (!session) return std::nullopt;
    for (const auto& device : session->devices())
        if (device && device->localizedName() == name) return device->uniqueID();
    return std::nullopt;
}

namespace {

std::optional<std::string> string_text(CFStringRef string) {
    if (!string) return std::nullopt;
    // The direct pointer is only a shortcut: it may be null for a valid string, depending on how
    // the string is stored, and then the text is copied out below.
    if (const char* p = CFStringGetCStringPtr(string, kCFStringEncodingUTF8)) return std::string(p);
    const CFIndex max =
        CFStringGetMaximumSizeForEncoding(CFStringGetLength(string), kCFStringEncodingUTF8) + 1;
    std::string text(static_cast<size_t>(max), '\0');
    if (!CFStringGetCString(string, text.data(), max, kCFStringEncodingUTF8)) return std::nullopt;
    // The buffer was sized for the worst case plus the terminator, so the unused tail must go or
    // the comparison with a UID would fail.
    text.resize(std::strlen(text.c_str()));
    return text;
}

}  // namespace

std::optional<CMIOObjectID> cmio_get_device_with_id(const std::string& uid) {
    const auto devices = cmio_objects(cmio_get_property(
        kCMIOObjectSystemObject, CMIOObjectPropertyAddress(kCMIOHardwarePropertyDevices)));
    for (CMIOObjectID device : devices) {
        const auto data =
            cmio_get_property(device, CMIOObjectPropertyAddress(kCMIODevicePropertyDeviceUID));
        // The property's data is itself a CFStringRef, so the bytes must be exactly one pointer. A
        // device that does not answer so is passed over and the search goes on.
        if (!data || data->size() != sizeof(CFStringRef)) continue;
        CFStringRef string = nullptr;
        std::memcpy(&string, data->data(), sizeof string);
        if (!string) continue;
        // The reader owns the UID string it was given.
        const auto owned = cf::Ref<CFStringRef>::adopt(string);
        const auto text = string_text(string);
        if (text && *text == uid) return device;
    }
    return std::nullopt;
}

// Order matters to the caller: of two streams, CameraFeed::init_queue takes the first as source
// and the second as sink.
std::vector<CMIOObjectID> cmio_get_streams(CMIOObjectID device) {
    return cmio_objects(
        cmio_get_property(device, CMIOObjectPropertyAddress(kCMIODevicePropertyStreams)));
}

}  // namespace camera
