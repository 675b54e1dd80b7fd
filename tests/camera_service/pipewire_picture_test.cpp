// Putting a picture into a PipeWire node's buffer: unchanged at the node's size, otherwise scaled
// to fit with its aspect ratio kept, on black.
#include "PipeWirePicture.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

using namespace plimo_camera_service;

namespace {

using Pixel = std::array<uint8_t, 4>;

// A 32-bit picture with `padding` spare bytes at the end of each row, filled with 0xEE.
struct Picture {
    int width, height;
    // Bytes from one row to the next, padding included: a 5 pixel wide picture with 12 spare bytes
    // has a stride of 32.
    size_t stride;
    std::vector<uint8_t> bytes;
    // Members are initialized in the order they are declared, so stride has to stay declared
    // before bytes, whose size is computed from it.
    Picture(int w, int h, size_t padding = 0)
        : width(w),
          height(h),
          stride(static_cast<size_t>(w) * 4 + padding),
          bytes(stride * h, 0xEE) {}
    Pixel at(int x, int y) const {
        const uint8_t* p = bytes.data() + y * stride + 4 * x;
        return {p[0], p[1], p[2], p[3]};
    }
    void set(int x, int y, Pixel v) {
        uint8_t* p = bytes.data() + y * stride + 4 * x;
        for (int c = 0; c < 4; ++c) p[c] = v[c];
    }
    // The view and the target point into bytes without owning it, so the Picture has to outlive
    // them.
    PictureView view(ChannelOrder order = ChannelOrder::kBGR) const {
        return {bytes.data(), width, height, stride, order};
    }
    PictureTarget target(ChannelOrder order = ChannelOrder::kBGR) {
        return {bytes.data(), width, height, stride, order};
    }
};

// Opaque black reads the same in both channel orders, since its red and blue are equal.
const Pixel kBlack = {0, 0, 0, 255};

// The strides differ on purpose, 5 * 4 + 12 = 32 against 5 * 4 + 4 = 24, so one block copy of the
// whole picture would shift every row after the first. The fourth byte varies too, which shows
// that it is copied and not set to 255.
TEST(PipeWirePicture, SameSizeIsCopiedRowByRowAcrossStrides) {
    Picture src(5, 3, 12);
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 5; ++x)
            src.set(x, y, {uint8_t(x), uint8_t(y), uint8_t(x * y), uint8_t(200 + x)});
    Picture dst(5, 3, 4);
    ASSERT_TRUE(fitPicture(src.view(), dst.target()));
    for (int y = 0; y < 3; ++y) {
        for (int x = 0; x < 5; ++x) EXPECT_EQ(dst.at(x, y), src.at(x, y)) << x << "," << y;
        // The row's padding is not the picture's to write.
        for (size_t i = 20; i < dst.stride; ++i) EXPECT_EQ(dst.bytes[y * dst.stride + i], 0xEE);
    }
}

TEST(PipeWirePicture, RedAndBlueSwapWhenTheOrdersDiffer) {
    Picture src(2, 1);
    src.set(0, 0, {10, 20, 30, 40});
    src.set(1, 0, {50, 60, 70, 80});
    Picture dst(2, 1);
    ASSERT_TRUE(fitPicture(src.view(ChannelOrder::kRGB), dst.target(ChannelOrder::kBGR)));
    EXPECT_EQ(dst.at(0, 0), (Pixel{30, 20, 10, 40}));
    EXPECT_EQ(dst.at(1, 0), (Pixel{70, 60, 50, 80}));
}

// For the portrait case the height is the limit: 1080 * 1080 / 1920 gives 607 after rounding down,
// and (1440 - 607) / 2 gives 416 on the left. For 4000x1 the height would round down to 0 and is
// raised to 1. An empty source gives the default FitRect.
TEST(PipeWirePicture, FitKeepsTheAspectRatioAndCentres) {
    struct Case {
        int sw, sh, dw, dh;
        FitRect expected;
    };
    const Case cases[] = {
        {640, 480, 1440, 1080, {0, 0, 1440, 1080}},     // same shape, larger
        {1920, 1080, 1440, 1080, {0, 135, 1440, 810}},  // wider: bars above and below
        {1080, 1920, 1440, 1080, {416, 0, 607, 1080}},  // portrait: bars left and right
        {1, 1, 1440, 1080, {180, 0, 1080, 1080}},
        {4000, 1, 100, 100, {0, 49, 100, 1}},  // never thinner than a pixel
        {0, 480, 1440, 1080, {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(fitRect(c.sw, c.sh, c.dw, c.dh), c.expected)
            << c.sw << "x" << c.sh << " into " << c.dw << "x" << c.dh;
}

TEST(PipeWirePicture, AnotherSizeIsScaledIntoTheFitOnBlack) {
    // Portrait, left half one colour and right half another.
    Picture src(40, 80);
    const Pixel left = {200, 100, 50, 255}, right = {10, 220, 30, 255};
    for (int y = 0; y < 80; ++y)
        for (int x = 0; x < 40; ++x) src.set(x, y, x < 20 ? left : right);
    Picture dst(120, 90, 8);
    ASSERT_TRUE(fitPicture(src.view(), dst.target()));
    // The height limits again: 40 * 90 / 80 = 45 wide, and (120 - 45) / 2 rounds down to 37.
    const FitRect r = fitRect(40, 80, 120, 90);
    ASSERT_EQ(r, (FitRect{37, 0, 45, 90}));
    for (int y = 0; y < 90; ++y) {
        for (int x = 0; x < 120; ++x) {
            // The colours meet near column 59, where scaling may blend them, so columns 58 to 60
            // are left unchecked.
            if (x < r.x || x >= r.x + r.width) {
                EXPECT_EQ(dst.at(x, y), kBlack) << x << "," << y;
            } else if (x < r.x + r.width / 2 - 1) {
                EXPECT_EQ(dst.at(x, y), left) << x << "," << y;
            } else if (x > r.x + r.width / 2 + 1) {
                EXPECT_EQ(dst.at(x, y), right) << x << "," << y;
            }
        }
    }
    // The first row's pixels end at 120 * 4 = 480, and the 8 bytes up to the stride of 488 must be
    // untouched.
    for (size_t i = 480; i < dst.stride; ++i) EXPECT_EQ(dst.bytes[i], 0xEE);
}

// A refused picture must leave the target exactly as it was: the bytes still hold the 0xEE fill,
// so not even the black background was painted.
TEST(PipeWirePicture, NothingIsWrittenForAMissingOrEmptyPicture) {
    Picture dst(4, 4);
    Picture empty(0, 0);
    EXPECT_FALSE(fitPicture(empty.view(), dst.target()));
    EXPECT_FALSE(fitPicture(PictureView{}, dst.target()));
    for (uint8_t b : dst.bytes) EXPECT_EQ(b, 0xEE);
}

}  // namespace
