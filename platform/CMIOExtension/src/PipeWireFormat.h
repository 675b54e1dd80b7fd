// The pixel formats a camera's PipeWire node offers, their buffer layouts, and the conversion of a
// 32-bit picture into each (internal to the platform layer).
//
// PipeWire consumers read an EnumFormat only when it fixes one pixel format (the browsers'
// capture drops a choice), so the node offers one EnumFormat per format: the pictures' own 32-bit
// layout first (one copy), then the YUV formats that browsers, V4L2 programs and GStreamer's
// automatic conversion expect, converted once per picture with libyuv.
#pragma once

#include "PipeWirePicture.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace plimo_camera_service {

// In this order: nameOf indexes its names by it.
enum class NodeFormat { kBGRA, kBGRx, kRGBA, kRGBx, kNV12, kI420, kYUY2 };

// What the node offers for pictures of the given channel order, in order of preference.
std::vector<NodeFormat> offeredFormats(ChannelOrder order);

// One buffer holds the whole picture, planes one after another and tightly packed, as the
// browsers' PipeWire capture reads it: I420 is Y (width bytes a row), then U and V ((width + 1)
// / 2 a row, (height + 1) / 2 rows); NV12 is Y, then interleaved UV; YUY2 packs two pixels in
// four bytes.
struct FormatLayout {
    size_t stride = 0;  // bytes per row of the first plane
    size_t size = 0;    // bytes of the whole picture
};
FormatLayout layoutOf(NodeFormat format, int width, int height);

bool isPacked32(NodeFormat format);
ChannelOrder channelOrderOf(NodeFormat format);  // of the 32-bit formats

// Converts src (a 32-bit picture of exactly width x height) into format at dst, laid out as
// layoutOf says; dst_size must hold that. `scratch` is reused between calls. False, with nothing
// promised of dst, when the sizes do not match.
bool convertPicture(const PictureView& src, NodeFormat format, uint8_t* dst, size_t dst_size,
                    std::vector<uint8_t>& scratch);

const char* nameOf(NodeFormat format);

}  // namespace plimo_camera_service
