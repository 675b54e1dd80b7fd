/*
 * Draws a moving test picture into a caller's YUV 4:2:0 frame, stamps it with its frame number and
 * send time, and delivers it turned counter-clockwise. An unturned picture is drawn straight into
 * the frame; any other is drawn upright into scratch planes, stamped there, and copied across by
 * turn_plane. The scratch planes are reused from picture to picture, so one TestPattern can serve
 * only one draw at a time.
 */
#include "phonepeer/pattern.h"

#include <algorithm>
#include <cstddef>

extern "C" {
#include <libavutil/frame.h>
}

#include "framecode/framecode.h"

namespace plimo::phonepeer {

// width and height describe the source; for 90 and 270 the destination is height wide and width
// high. The loops walk the destination and look up each source pixel, so the two buffers must not
// overlap. Other angles than the three cases give a plain copy.
void turn_plane(const std::uint8_t* src, int width, int height, int src_stride, std::uint8_t* dst,
                int dst_stride, int clockwise_degrees) {
    auto at = [&](int x, int y) { return src[static_cast<std::ptrdiff_t>(y) * src_stride + x]; };
    switch (clockwise_degrees) {
        case 90:  // source (x, y) lands at (height - 1 - y, x)
            for (int y = 0; y < width; ++y) {
                std::uint8_t* out = dst + static_cast<std::ptrdiff_t>(y) * dst_stride;
                for (int x = 0; x < height; ++x) out[x] = at(y, height - 1 - x);
            }
            break;
        case 180:
            for (int y = 0; y < height; ++y) {
                std::uint8_t* out = dst + static_cast<std::ptrdiff_t>(y) * dst_stride;
                for (int x = 0; x < width; ++x) out[x] = at(width - 1 - x, height - 1 - y);
            }
            break;
        case 270:  // source (x, y) lands at (y, width - 1 - x)
            for (int y = 0; y < width; ++y) {
                std::uint8_t* out = dst + static_cast<std::ptrdiff_t>(y) * dst_stride;
                for (int x = 0; x < height; ++x) out[x] = at(width - 1 - y, x);
            }
            break;
        default:
            for (int y = 0; y < height; ++y) {
                std::copy_n(src + static_cast<std::ptrdiff_t>(y) * src_stride, width,
                            dst + static_cast<std::ptrdiff_t>(y) * dst_stride);
            }
    }
}

TestPattern::TestPattern(int width, int height) : width_(width), height_(height) {
    const std::size_t luma = static_cast<std::size_t>(width) * height;
    // Chroma has half the size each way, rounded up so that an odd last column or row still gets a
    // sample.
    const std::size_t chroma = static_cast<std::size_t>((width + 1) / 2) * ((height + 1) / 2);
    upright_[0].resize(luma);
    upright_[1].resize(chroma);
    upright_[2].resize(chroma);
}

void TestPattern::draw(AVFrame* frame, std::uint32_t frame_number, std::uint64_t send_time_ns,
                       int rotation) {
    // The % operator keeps the sign, so the second step brings negative angles into range: -90
    // becomes 270.
    rotation = ((rotation % 360) + 360) % 360;
    if (rotation % 90) rotation = 0;  // only right angles can be drawn
    const bool turned = rotation == 90 || rotation == 270;
    // The frame keeps the constructor's size, so for a quarter turn the upright picture has the
    // sides swapped: a 640x480 frame at 90 is drawn as 480x640. The pixel counts are equal, so the
    // same scratch planes fit both shapes.
    const int w = turned ? height_ : width_;
    const int h = turned ? width_ : height_;
    const int cw = (w + 1) / 2, ch = (h + 1) / 2;

    // Draw upright into the frame itself when no turn is needed, else into the scratch planes.
    framecode::Picture p;
    p.format = framecode::PixelFormat::kYUV420P;
    p.width = w;
    p.height = h;
    for (int i = 0; i < 3; ++i) {
        p.planes[i] = rotation ? upright_[i].data() : frame->data[i];
        p.strides[i] = rotation ? (i ? cw : w) : frame->linesize[i];
    }

    // A diagonal ramp that scrolls and a bright box that travels across: motion in every picture.
    const int t = static_cast<int>(frame_number % 100000);
    for (int y = 0; y < h; ++y) {
        std::uint8_t* row = p.planes[0] + static_cast<std::ptrdiff_t>(y) * p.strides[0];
        for (int x = 0; x < w; ++x)
            row[x] = static_cast<std::uint8_t>(40 + (x + 2 * y + 4 * t) % 160);
    }
    const int box = std::max(8, std::min(w, h) / 6);
    // The modulo keeps the box inside the picture: at 640x480 it is 80 wide and bx stays from 0 to
    // 559. max(1, ...) avoids a modulo by zero when the box is as wide or high as the picture.
    const int bx = (7 * t) % std::max(1, w - box), by = (3 * t) % std::max(1, h - box);
    for (int y = by; y < by + box; ++y) {
        std::fill_n(p.planes[0] + static_cast<std::ptrdiff_t>(y) * p.strides[0] + bx, box, 220);
    }
    for (int y = 0; y < ch; ++y) {
        std::uint8_t* u = p.planes[1] + static_cast<std::ptrdiff_t>(y) * p.strides[1];
        std::uint8_t* v = p.planes[2] + static_cast<std::ptrdiff_t>(y) * p.strides[2];
        for (int x = 0; x < cw; ++x) {
            u[x] = static_cast<std::uint8_t>(96 + (x + t) % 64);
            v[x] = static_cast<std::uint8_t>(96 + (y + t) % 64);
        }
    }
    // Comes after the ramp and the box so that they can't paint over the code, and before the turn
    // so that the code turns with the picture.
    framecode::encode(p, framecode::Stamp{frame_number, send_time_ns});

    if (rotation) {
        // Counter-clockwise by `rotation` is clockwise by 360 - rotation.
        const int turn = 360 - rotation;
        turn_plane(upright_[0].data(), w, h, w, frame->data[0], frame->linesize[0], turn);
        turn_plane(upright_[1].data(), cw, ch, cw, frame->data[1], frame->linesize[1], turn);
        turn_plane(upright_[2].data(), cw, ch, cw, frame->data[2], frame->linesize[2], turn);
    }
}

}  // namespace plimo::phonepeer
