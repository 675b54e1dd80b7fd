// AVFoundation's capture device discovery: the video devices of the camera service (every device
// that a running camera extension publishes). Mirrors AVCaptureDevice and
// AVCaptureDeviceDiscoverySession. Simplifies: the service's devices are all external video
// cameras with an unspecified position; there are no built-in cameras, audio devices or sessions.
#pragma once

#include <Foundation/NSObject.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// Device types (NSString constants on the platform; the text of each is its name).
using AVCaptureDeviceType = std::string;
extern const AVCaptureDeviceType AVCaptureDeviceTypeBuiltInWideAngleCamera;
extern const AVCaptureDeviceType AVCaptureDeviceTypeExternal;
// The deprecated synonym of AVCaptureDeviceTypeExternal.
extern const AVCaptureDeviceType AVCaptureDeviceTypeExternalUnknown;

// Media types: AVMediaTypeVideo is "vide".
using AVMediaType = std::string;
extern const AVMediaType AVMediaTypeVideo;
extern const AVMediaType AVMediaTypeAudio;

typedef long AVCaptureDevicePosition;
enum : long {
    AVCaptureDevicePositionUnspecified = 0,
    AVCaptureDevicePositionBack = 1,
    AVCaptureDevicePositionFront = 2,
};

// AVCaptureDevice: one capture device, as it was when the session listed it.
class AVCaptureDevice : public NSObject {
  public:
    AVCaptureDevice(std::string uniqueID, std::string localizedName, std::string modelID,
                    int32_t transportType, AVCaptureDeviceType deviceType)
        : uniqueID_(std::move(uniqueID)),
          localizedName_(std::move(localizedName)),
          modelID_(std::move(modelID)),
          transportType_(transportType),
          deviceType_(std::move(deviceType)) {}

    // Equal to the device's CoreMediaIO UID (kCMIODevicePropertyDeviceUID).
    const std::string& uniqueID() const { return uniqueID_; }
    const std::string& localizedName() const { return localizedName_; }
    const std::string& modelID() const { return modelID_; }
    // IOKit transport type ('virt' for a virtual camera).
    int32_t transportType() const { return transportType_; }
    const AVCaptureDeviceType& deviceType() const { return deviceType_; }
    AVCaptureDevicePosition position() const { return AVCaptureDevicePositionUnspecified; }
    bool hasMediaType(const AVMediaType& mediaType) const { return mediaType == AVMediaTypeVideo; }
    std::string description() const override;

  private:
    std::string uniqueID_;
    std::string localizedName_;
    std::string modelID_;
    int32_t transportType_;
    AVCaptureDeviceType deviceType_;
};

// AVCaptureDeviceDiscoverySession: the devices of the given types, media type and position.
class AVCaptureDeviceDiscoverySession : public NSObject {
  public:
    AVCaptureDeviceDiscoverySession(std::vector<AVCaptureDeviceType> deviceTypes,
                                    std::optional<AVMediaType> mediaType,
                                    AVCaptureDevicePosition position);
    static std::shared_ptr<AVCaptureDeviceDiscoverySession> discoverySessionWithDeviceTypes(
        std::vector<AVCaptureDeviceType> deviceTypes, std::optional<AVMediaType> mediaType,
        AVCaptureDevicePosition position) {
        return std::make_shared<AVCaptureDeviceDiscoverySession>(std::move(deviceTypes),
                                                                 std::move(mediaType), position);
    }

    // The matching devices now, in a stable order (first published first). Asking again sees
    // devices that appeared since and no longer lists those whose extension has gone.
    std::vector<std::shared_ptr<AVCaptureDevice>> devices() const;

  private:
    std::vector<AVCaptureDeviceType> deviceTypes_;
    std::optional<AVMediaType> mediaType_;
    AVCaptureDevicePosition position_;
};
