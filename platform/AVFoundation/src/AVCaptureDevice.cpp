// Capture device discovery over the camera service's devices.
#include <AVFoundation/AVCaptureDevice.h>

#include "camera_service/Directory.h"

#include <algorithm>

// Answers a discovery query by testing the session's stored filter as a whole, then wrapping each
// entry of the camera service's list in a new capture device object. The session keeps only the
// filter, so each devices() call reads the list again and shares no objects with earlier results.
const AVCaptureDeviceType AVCaptureDeviceTypeBuiltInWideAngleCamera =
    "AVCaptureDeviceTypeBuiltInWideAngleCamera";
const AVCaptureDeviceType AVCaptureDeviceTypeExternal = "AVCaptureDeviceTypeExternal";
const AVCaptureDeviceType AVCaptureDeviceTypeExternalUnknown = "AVCaptureDeviceTypeExternalUnknown";
const AVMediaType AVMediaTypeVideo = "vide";
const AVMediaType AVMediaTypeAudio = "soun";

std::string AVCaptureDevice::description() const {
    return "<AVCaptureDevice [" + localizedName_ + "][" + uniqueID_ + "]>";
}

AVCaptureDeviceDiscoverySession::AVCaptureDeviceDiscoverySession(
    std::vector<AVCaptureDeviceType> deviceTypes, std::optional<AVMediaType> mediaType,
    AVCaptureDevicePosition position)
    : deviceTypes_(std::move(deviceTypes)), mediaType_(std::move(mediaType)), position_(position) {}

std::vector<std::shared_ptr<AVCaptureDevice>> AVCaptureDeviceDiscoverySession::devices() const {
    std::vector<std::shared_ptr<AVCaptureDevice>> result;
    // Every device of the camera service is an external video camera without a position.
    const bool external =
        std::any_of(deviceTypes_.begin(), deviceTypes_.end(), [](const AVCaptureDeviceType& t) {
            return t == AVCaptureDeviceTypeExternal || t == AVCaptureDeviceTypeExternalUnknown;
        });
    // An absent media type matches, but an empty type list does not. Asking for "soun" or the
    // front position returns an empty list before the service is queried.
    if (!external || (mediaType_ && *mediaType_ != AVMediaTypeVideo) ||
        position_ != AVCaptureDevicePositionUnspecified)
        return result;
    for (const auto& d : plimo_camera_service::listDevices()) {
        // Appending keeps the service's order. A session that asked for the deprecated type still
        // gets devices typed AVCaptureDeviceTypeExternal, whose text differs.
        result.push_back(std::make_shared<AVCaptureDevice>(d.uid, d.name, d.model,
                                                           static_cast<int32_t>(d.transport_type),
                                                           AVCaptureDeviceTypeExternal));
    }
    return result;
}
