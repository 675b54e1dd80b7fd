// The phone peer's generated picture: a moving test pattern with the frame code and the
// orientation mark, drawn upright and then turned the way a phone's sensor would deliver it.
#pragma once

#include <cstdint>
#include <vector>

struct AVFrame;

namespace plimo::phonepeer {

// Turns one 8-bit plane clockwise by 0, 90, 180 or 270 degrees. The destination is
// width x height when turned by 0 or 180, height x width otherwise.
void turn_plane(const std::uint8_t* src, int width, int height, int src_stride, std::uint8_t* dst,
                int dst_stride, int clockwise_degrees);

class TestPattern {
  public:
    TestPattern(int width, int height);

    // Draws picture `frame_number` into `frame` (YUV 4:2:0 of the size given at construction).
    // With a rotation of 90, 180 or 270 the upright picture is turned counter-clockwise by it,
    // so that turning the decoded picture clockwise by the rotation makes it upright again; for
    // 90 and 270 the upright picture is height x width.
    void draw(AVFrame* frame, std::uint32_t frame_number, std::uint64_t send_time_ns, int rotation);

  private:
    int width_;
    int height_;
    std::vector<std::uint8_t> upright_[3];
};

}  // namespace plimo::phonepeer
