// Sample buffers across processes: a frame travels as its surface's descriptor, the surface's
// description (size, pixel format, stride) and the buffer's timing. No pixel is copied.
#pragma once

#include "CameraServiceProtocol.h"
#include "CameraServiceSocket.h"

#include <CoreMedia/CoreMedia.h>

namespace plimo_camera_service {

struct OutgoingFrame {
    Message message;  // a Frame with its timing and surface description filled in
    UniqueFd fd;      // the surface's memory
};

// The frame of a sample buffer whose image buffer is surface-backed; nothing otherwise.
std::optional<OutgoingFrame> frameFromSampleBuffer(CMSampleBufferRef sampleBuffer);

// A new sample buffer (the caller releases it) over the surface that fd and the message describe,
// with the message's timing; null when the surface does not check out.
CMSampleBufferRef sampleBufferFromFrame(const Message& message, int fd);

}  // namespace plimo_camera_service
