// What the application and its camera extension agree on, written once: both include this
// header. The application finds the extension's device by its name and feeds its sink stream;
// the extension publishes the device with these names and offers this one picture format on its
// streams.
#pragma once

#include <cstdint>

namespace camera_contract {

// The name under which the extension publishes its device. Always English: only texts the user
// reads are translated.
inline constexpr const char* kDeviceName = "Plimo Phone Webcam";
inline constexpr const char* kDeviceModel = "Plimo Phone Webcam 1";
inline constexpr const char* kSourceStreamName = "Plimo Phone Webcam Source";
inline constexpr const char* kSinkStreamName = "Plimo Phone Webcam Sink";

// The streams' one format: 1440x1080, 32-bit BGRA ('BGRA', the platform's
// kCVPixelFormatType_32BGRA), one picture every 1/60 s.
inline constexpr int32_t kWidth = 1440;
inline constexpr int32_t kHeight = 1080;
inline constexpr uint32_t kPixelFormat = 0x42475241;  // 'BGRA'
inline constexpr int64_t kFrameDurationValue = 1;
inline constexpr int32_t kFrameDurationTimescale = 60;

}  // namespace camera_contract
