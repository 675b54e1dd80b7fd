// Capture device discovery over the camera service's devices.
#include <AVFoundation/AVCaptureDevice.h>

const AVCaptureDeviceType AVCaptureDeviceTypeBuiltInWideAngleCamera = "AVCaptureDeviceTypeBuiltInWideAngleCamera";
const AVCaptureDeviceType AVCaptureDeviceTypeExternal = "AVCaptureDeviceTypeExternal";
const AVCaptureDeviceType AVCaptureDeviceTypeExternalUnknown = "AVCaptureDeviceTypeExternalUnknown";
const AVMediaType AVMediaTypeVideo = "vide";
const AVMediaType AVMediaTypeAudio = "soun";

std::string AVCaptureDevice::description() const {
    return "<AVCaptureDevice [" + localizedName_ + "][" + uniqueID_ + "]>";
}

AVCaptureDeviceDiscoverySession::AVCaptureDeviceDiscoverySession(std::vector<AVCaptureDeviceType> deviceTypes,
                                                                 std::optional<AVMediaType> mediaType,
                                                                 AVCaptureDevicePosition position)
    : deviceTypes_(std::move(deviceTypes)), mediaType_(std::move(mediaType)), position_(position) {}

// TEMPORARY: the service's directory is not read yet.
std::vector<std::shared_ptr<AVCaptureDevice>> AVCaptureDeviceDiscoverySession::devices() const { return {}; }
