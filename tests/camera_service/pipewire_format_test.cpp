// The camera node's YUV formats: the layouts the browsers' PipeWire capture reads (planes tightly
// packed one after another) and the colours that arrive in them.
#include "PipeWireFormat.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

using namespace plimo_camera_service;

namespace {

TEST(PipeWireFormat, LayoutsArePackedPlanesOneAfterAnother) {
    struct Case {
        NodeFormat format;
        int width, height;
        size_t stride, size;
    } const cases[] = {
        {NodeFormat::kI420, 1440, 1080, 1440, 1440 * 1080 * 3 / 2},
        {NodeFormat::kNV12, 1440, 1080, 1440, 1440 * 1080 * 3 / 2},
        {NodeFormat::kYUY2, 1440, 1080, 2880, 2880 * 1080},
        {NodeFormat::kBGRx, 1440, 1080, 5760, 5760 * 1080},
        // Odd sizes: chroma covers the last column and row (3 x 2 chroma samples for 5 x 3).
        {NodeFormat::kI420, 5, 3, 5, 15 + 2 * 6},
        {NodeFormat::kNV12, 5, 3, 5, 15 + 2 * 6},
        {NodeFormat::kYUY2, 5, 3, 12, 36},
        {NodeFormat::kI420, 0, 3, 0, 0},
    };
    for (const Case& c : cases) {
        const FormatLayout layout = layoutOf(c.format, c.width, c.height);
        EXPECT_EQ(layout.stride, c.stride) << nameOf(c.format) << " " << c.width << "x" << c.height;
        EXPECT_EQ(layout.size, c.size) << nameOf(c.format) << " " << c.width << "x" << c.height;
    }
}

// A 4x2 picture, white on the left half and red on the right, in either channel order.
std::vector<uint8_t> whiteAndRed(ChannelOrder order) {
    std::vector<uint8_t> pixels(4 * 4 * 2);
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 4; ++x) {
            uint8_t* p = &pixels[static_cast<size_t>(y * 16 + x * 4)];
            const uint8_t r = 255, g = x < 2 ? 255 : 0, b = x < 2 ? 255 : 0;
            p[0] = order == ChannelOrder::kBGR ? b : r;
            p[1] = g;
            p[2] = order == ChannelOrder::kBGR ? r : b;
            p[3] = 255;
        }
    return pixels;
}

void expectNear(const std::vector<uint8_t>& got, const std::vector<int>& want, const char* what) {
    ASSERT_GE(got.size(), want.size()) << what;
    for (size_t i = 0; i < want.size(); ++i)
        EXPECT_LE(std::abs(got[i] - want[i]), 2)
            << what << " byte " << i << ": " << int(got[i]) << " for " << want[i];
}

// BT.601 with limited range, as the frame codes and the browsers assume: white is Y 235, U and V
// 128; red is Y 82, U 90, V 240.
TEST(PipeWireFormat, ColoursArriveInEachFormatFromEitherChannelOrder) {
    struct Case {
        NodeFormat format;
        std::vector<int> bytes;
    } const cases[] = {
        {NodeFormat::kI420, {235, 235, 82, 82, 235, 235, 82, 82, 128, 90, 128, 240}},
        {NodeFormat::kNV12, {235, 235, 82, 82, 235, 235, 82, 82, 128, 128, 90, 240}},
        {NodeFormat::kYUY2,
         {235, 128, 235, 128, 82, 90, 82, 240, 235, 128, 235, 128, 82, 90, 82, 240}},
        {NodeFormat::kBGRx, {255, 255, 255, 255, 255, 255, 255, 255, 0, 0, 255, 255}},
        {NodeFormat::kRGBA, {255, 255, 255, 255, 255, 255, 255, 255, 255, 0, 0, 255}},
    };
    for (const ChannelOrder order : {ChannelOrder::kBGR, ChannelOrder::kRGB}) {
        const auto src = whiteAndRed(order);
        for (const Case& c : cases) {
            const size_t size = layoutOf(c.format, 4, 2).size;
            // Guard bytes after the picture: nothing may be written past its layout.
            std::vector<uint8_t> out(size + 8, 0xEE), scratch;
            ASSERT_TRUE(
                convertPicture({src.data(), 4, 2, 16, order}, c.format, out.data(), size, scratch))
                << nameOf(c.format);
            expectNear(out, c.bytes, nameOf(c.format));
            for (size_t i = size; i < out.size(); ++i)
                EXPECT_EQ(out[i], 0xEE) << nameOf(c.format) << " wrote past its layout";
        }
    }
}

TEST(PipeWireFormat, OddSizesStayInsideTheirLayoutAndShortTargetsAreRefused) {
    std::vector<uint8_t> src(5 * 4 * 3, 200), scratch;
    for (const NodeFormat format : {NodeFormat::kI420, NodeFormat::kNV12, NodeFormat::kYUY2}) {
        const size_t size = layoutOf(format, 5, 3).size;
        std::vector<uint8_t> out(size + 8, 0xEE);
        ASSERT_TRUE(convertPicture({src.data(), 5, 3, 20, ChannelOrder::kBGR}, format, out.data(),
                                   size, scratch))
            << nameOf(format);
        for (size_t i = size; i < out.size(); ++i)
            EXPECT_EQ(out[i], 0xEE) << nameOf(format) << " wrote past its layout";
        EXPECT_FALSE(convertPicture({src.data(), 5, 3, 20, ChannelOrder::kBGR}, format, out.data(),
                                    size - 1, scratch))
            << nameOf(format);
    }
}

}  // namespace
