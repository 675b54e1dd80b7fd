/*
 * Computes buffer layouts for the offered pixel formats and converts 32-bit pictures into them.
 * layoutOf is the single source of strides and sizes: a caller sizes its buffer with it, and
 * convertPicture checks the buffer against the same result before it writes. Packed 32-bit targets
 * go through fitPicture, the YUV ones through libyuv. No state is kept between calls; the scratch
 * buffer belongs to the caller.
 */
#include "PipeWireFormat.h"

#include <libyuv/convert_from_argb.h>
#include <libyuv/planar_functions.h>

#include <iterator>

namespace plimo_camera_service {

std::vector<NodeFormat> offeredFormats(ChannelOrder order) {
    if (order == ChannelOrder::kRGB)
        return {NodeFormat::kRGBA, NodeFormat::kRGBx, NodeFormat::kNV12, NodeFormat::kI420,
                NodeFormat::kYUY2};
    return {NodeFormat::kBGRA, NodeFormat::kBGRx, NodeFormat::kNV12, NodeFormat::kI420,
            NodeFormat::kYUY2};
}

bool isPacked32(NodeFormat format) {
    return format == NodeFormat::kBGRA || format == NodeFormat::kBGRx ||
           format == NodeFormat::kRGBA || format == NodeFormat::kRGBx;
}

// YUV formats also fall into the kBGR branch, so the answer means something only when isPacked32
// is true.
ChannelOrder channelOrderOf(NodeFormat format) {
    return format == NodeFormat::kRGBA || format == NodeFormat::kRGBx ? ChannelOrder::kRGB
                                                                      : ChannelOrder::kBGR;
}

FormatLayout layoutOf(NodeFormat format, int width, int height) {
    // An empty size yields a zero layout, which convertPicture treats as a refusal. The test also
    // keeps negative numbers out of the size_t casts.
    if (width <= 0 || height <= 0) return {};
    const size_t w = static_cast<size_t>(width), h = static_cast<size_t>(height);
    // Chroma dimensions round up so that an odd last column or row keeps its colour: a 5x3 picture
    // has 3x2 chroma samples.
    const size_t cw = (w + 1) / 2, ch = (h + 1) / 2;
    switch (format) {
        case NodeFormat::kNV12:
        case NodeFormat::kI420:
            // For 5x3 this is 15 bytes of Y and 2 * 3 * 2 = 12 of chroma, 27 in all, with a stride
            // of 5.
            return {w, w * h + 2 * cw * ch};
        case NodeFormat::kYUY2:
            // Pixels are stored in pairs, so an odd width still pays for a whole pair: 5x3 takes
            // 12 bytes a row and 36 in all.
            return {4 * cw, 4 * cw * h};
        default:
            return {4 * w, 4 * w * h};
    }
}

bool convertPicture(const PictureView& src, NodeFormat format, uint8_t* dst, size_t dst_size,
                    std::vector<uint8_t>& scratch) {
    const FormatLayout layout = layoutOf(format, src.width, src.height);
    // All checks come before the first write. A destination larger than needed is accepted and its
    // tail is not part of the picture.
    if (!src.pixels || !dst || layout.size == 0 || dst_size < layout.size) return false;
    if (isPacked32(format)) {
        return fitPicture(src, {dst, src.width, src.height, layout.stride, channelOrderOf(format)});
    }
    const int w = src.width, h = src.height;
    const int cw = (w + 1) / 2, ch = (h + 1) / 2;
    const int src_stride = static_cast<int>(src.stride);
    // libyuv names formats by a 32-bit word's order: its "ARGB" is B, G, R, A in memory (ours
    // kBGR), its "ABGR" is R, G, B, A (ours kRGB).
    const bool rgb = src.order == ChannelOrder::kRGB;
    uint8_t* y = dst;
    switch (format) {
        case NodeFormat::kI420: {
            // The planes follow each other without gaps. For 5x3, U starts at byte 15 and V at 15
            // + 6 = 21, ending at 27 as layoutOf computed.
            uint8_t* u = y + static_cast<size_t>(w) * h;
            uint8_t* v = u + static_cast<size_t>(cw) * ch;
            return (rgb ? libyuv::ABGRToI420 : libyuv::ARGBToI420)(src.pixels, src_stride, y, w, u,
                                                                   cw, v, cw, w, h) == 0;
        }
        case NodeFormat::kNV12: {
            // U and V bytes alternate in one plane, so its rows are 2 * cw bytes: 6 for a width of
            // 5.
            uint8_t* uv = y + static_cast<size_t>(w) * h;
            return (rgb ? libyuv::ABGRToNV12 : libyuv::ARGBToNV12)(src.pixels, src_stride, y, w, uv,
                                                                   2 * cw, w, h) == 0;
        }
        case NodeFormat::kYUY2: {
            const uint8_t* pixels = src.pixels;
            int stride = src_stride;
            // Only RGB pictures need this extra pass. BGR ones are read straight from the source
            // with its own stride, while scratch rows are tightly packed.
            if (rgb) {
                // libyuv has no RGBA-to-YUY2: put the channels in B, G, R order first.
                scratch.resize(static_cast<size_t>(w) * 4 * h);
                if (libyuv::ABGRToARGB(src.pixels, src_stride, scratch.data(), w * 4, w, h) != 0)
                    return false;
                pixels = scratch.data();
                stride = w * 4;
            }
            return libyuv::ARGBToYUY2(pixels, stride, dst, static_cast<int>(layout.stride), w, h) ==
                   0;
        }
        default:
            return false;
    }
}

const char* nameOf(NodeFormat format) {
    static constexpr const char* kNames[] = {"BGRA", "BGRx", "RGBA", "RGBx",
                                             "NV12", "I420", "YUY2"};
    const auto index = static_cast<size_t>(format);
    // The bounds check turns a value outside the enum into "?" instead of a read past the table. A
    // negative one becomes a huge index and is caught too.
    return index < std::size(kNames) ? kNames[index] : "?";
}

}  // namespace plimo_camera_service
