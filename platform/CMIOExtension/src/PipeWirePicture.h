// Puts one 32-bit picture into a PipeWire buffer of the node's negotiated size (internal to the
// platform layer). A node's size is fixed when a consumer negotiates it, but the pictures on a
// source stream may have any size, so a picture of another size is scaled to fit, keeping its
// aspect ratio, and centred on black; a picture of the node's size is copied unchanged.
#pragma once

#include <cstddef>
#include <cstdint>

namespace plimo_camera_service {

// Byte order of a 32-bit pixel: B, G, R, A/x (BGRA, BGRx) or R, G, B, A/x (RGBA, RGBx).
enum class ChannelOrder { kBGR, kRGB };

struct PictureView {
    const uint8_t* pixels = nullptr;
    int width = 0;
    int height = 0;
    size_t stride = 0;  // bytes per row
    ChannelOrder order = ChannelOrder::kBGR;
};

struct PictureTarget {
    uint8_t* pixels = nullptr;
    int width = 0;
    int height = 0;
    size_t stride = 0;
    ChannelOrder order = ChannelOrder::kBGR;
};

// Where a picture of src_width x src_height lands inside a target of dst_width x dst_height:
// as large as fits with the same aspect ratio, centred.
struct FitRect {
    int x = 0, y = 0, width = 0, height = 0;
    bool operator==(const FitRect&) const = default;
};
FitRect fitRect(int src_width, int src_height, int dst_width, int dst_height);

// Writes src into dst: every row of the same size unchanged (red and blue swapped when the orders
// differ); another size scaled (bilinear) into fitRect with opaque black around it. False, with
// nothing written, for an empty or missing picture.
bool fitPicture(const PictureView& src, const PictureTarget& dst);

}  // namespace plimo_camera_service
