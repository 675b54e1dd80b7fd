// The frame code survives every pixel format, every right-angle turn and lossy H.264 encoding,
// and refuses pictures that carry no valid code.
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <random>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
}

#include "framecode/framecode.h"
#include "phonepeer/annexb.h"
#include "phonepeer/encoder.h"

namespace fc = plimo::framecode;
namespace pp = plimo::phonepeer;

namespace {

// Draws frame codes into synthetic pictures and checks what the decoder reads back from them.
// Image supplies the pixels: its constructor fills them with repeatable noise, picture() lends
// them to fc::encode, which draws into them in place, and turned() and read() then give the
// reading under a rotation. The first two tests use this path to check exact round trips and
// refusals. The last test leaves Image out and feeds an encoded H.264 stream through libavcodec,
// decoding the code from each picture's luma plane.
int bytes_per_pixel(fc::PixelFormat f) {
    return f == fc::PixelFormat::kBGRA || f == fc::PixelFormat::kRGBA ? 4 : 1;
}

// A picture of one format on a noisy background; planes[0] is what the reader reads.
struct Image {
    fc::PixelFormat format;
    int width, height;
    std::vector<std::uint8_t> planes[3];

    Image(fc::PixelFormat f, int w, int h) : format(f), width(w), height(h) {
        // The fixed seed gives the same noise on every run, so a failure can be repeated.
        std::mt19937 random(7);
        planes[0].resize(static_cast<std::size_t>(w) * h * bytes_per_pixel(f));
        for (auto& b : planes[0]) b = static_cast<std::uint8_t>(random() % 256);
        // Chroma sides round up so that odd sizes are covered: 321x243 gets planes of 161x122. The
        // value 128 is neutral chroma.
        planes[1].assign(static_cast<std::size_t>((w + 1) / 2) * ((h + 1) / 2), 128);
        planes[2] = planes[1];
    }
    // The result holds raw pointers into this Image's vectors, so it is valid only while the Image
    // lives and its planes are not resized.
    fc::Picture picture() {
        fc::Picture p;
        p.format = format;
        p.width = width;
        p.height = height;
        p.strides[0] = width * bytes_per_pixel(format);
        p.strides[1] = p.strides[2] = (width + 1) / 2;
        for (int i = 0; i < 3; ++i) p.planes[i] = planes[i].data();
        return p;
    }
    // The same picture turned clockwise by `degrees` (plane 0 only, which is all the reader needs).
    Image turned(int degrees) const {
        bool swap = degrees == 90 || degrees == 270;
        // A quarter turn swaps the sides. The noise the constructor puts in plane 0 is fully
        // overwritten, because the loop maps each source pixel to a different target pixel.
        Image out(format, swap ? height : width, swap ? width : height);
        const int bpp = bytes_per_pixel(format);
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                int nx = x, ny = y;
                // In a 640x480 picture turned by 90, the top left pixel (0, 0) lands at (479, 0),
                // the top right corner of the 480x640 result.
                if (degrees == 90) {
                    nx = height - 1 - y;
                    ny = x;
                }
                if (degrees == 180) {
                    nx = width - 1 - x;
                    ny = height - 1 - y;
                }
                if (degrees == 270) {
                    nx = y;
                    ny = width - 1 - x;
                }
                std::memcpy(&out.planes[0][(static_cast<std::size_t>(ny) * out.width + nx) * bpp],
                            &planes[0][(static_cast<std::size_t>(y) * width + x) * bpp], bpp);
            }
        }
        return out;
    }
    std::optional<fc::Reading> read() const {
        return fc::decode(planes[0].data(), width, height, width * bytes_per_pixel(format), format);
    }
};

TEST(FrameCode, ReadsBackInEveryFormatAndOrientation) {
    // All zeros, a mixed value and all ones in both fields, so a lost or truncated high bit shows
    // up.
    const fc::Stamp stamps[] = {
        {0, 0},
        {12345, 987654321012345ull},
        {std::numeric_limits<std::uint32_t>::max(), std::numeric_limits<std::uint64_t>::max()},
    };
    for (auto format : {fc::PixelFormat::kGray8, fc::PixelFormat::kYUV420P, fc::PixelFormat::kBGRA,
                        fc::PixelFormat::kRGBA}) {
        // An even size, one with both sides odd, and a narrow upright one.
        for (auto [w, h] : {std::pair{640, 480}, std::pair{321, 243}, std::pair{96, 200}}) {
            for (const auto& stamp : stamps) {
                // A fresh picture for each stamp, so no code is drawn over an earlier one.
                Image image(format, w, h);
                ASSERT_TRUE(fc::encode(image.picture(), stamp));
                for (int degrees : {0, 90, 180, 270}) {
                    SCOPED_TRACE(testing::Message() << "format " << static_cast<int>(format) << " "
                                                    << w << "x" << h << " turned " << degrees);
                    auto reading = image.turned(degrees).read();
                    ASSERT_TRUE(reading);
                    EXPECT_EQ(reading->stamp, stamp);
                    EXPECT_EQ(reading->rotation, degrees);
                }
            }
        }
    }
}

TEST(FrameCode, RefusesPicturesWithoutAValidCode) {
    Image noise(fc::PixelFormat::kGray8, 640, 480);
    EXPECT_FALSE(noise.read());

    Image flat(fc::PixelFormat::kGray8, 640, 480);
    std::fill(flat.planes[0].begin(), flat.planes[0].end(), 90);
    EXPECT_FALSE(flat.read());

    // One cell flipped: the check sum no longer matches in any orientation.
    Image damaged(fc::PixelFormat::kGray8, 640, 480);
    ASSERT_TRUE(fc::encode(damaged.picture(), {77, 1234}));
    // Here c is 20, so the 16 by 8 cell area measures 320x160 and starts at (160, 160). The cell
    // flipped below covers 20x20 pixels from (260, 220).
    const int c = 480 / 24, x0 = (640 - 16 * c) / 2, y0 = (480 - 8 * c) / 2;
    const int cell_x = x0 + 5 * c, cell_y = y0 + 3 * c;  // a bit of the send time
    for (int y = cell_y; y < cell_y + c; ++y) {
        for (int x = cell_x; x < cell_x + c; ++x) {
            auto& px = damaged.planes[0][static_cast<std::size_t>(y) * 640 + x];
            // Thresholding inverts the cell at full contrast, whether it was dark or light.
            px = px > 128 ? 0 : 255;
        }
    }
    EXPECT_FALSE(damaged.read());

    // Only the width is below the minimum, by one pixel; encoding and reading must each refuse it.
    Image tiny(fc::PixelFormat::kGray8, fc::kMinimumSide - 1, 200);
    EXPECT_FALSE(fc::encode(tiny.picture(), {1, 1}));
    EXPECT_FALSE(tiny.read());
}

TEST(FrameCode, SurvivesH264AtALowBitrate) {
    av_log_set_level(AV_LOG_ERROR);
    pp::EncoderSettings settings;
    settings.width = 320;
    settings.height = 240;
    settings.bitrate = 150'000;
    settings.idr_interval = 10;
    const int count = 12;
    pp::Bytes stream = pp::encode_test_stream(settings, count);

    // Unit by unit, as the application decodes.
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    AVCodecContext* c = avcodec_alloc_context3(codec);
    // Lets a packet end inside a picture; without it the decoder would expect whole pictures, not
    // single units.
    c->flags2 |= AV_CODEC_FLAG2_CHUNKS;
    ASSERT_EQ(avcodec_open2(c, codec, nullptr), 0);
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    std::vector<fc::Reading> readings;
    for (auto unit : pp::split_units(stream)) {
        // The units come without start codes, so one is put back for the decoder. The packet only
        // borrows this buffer, which lives until the end of the iteration.
        pp::Bytes bytes{0, 0, 0, 1};
        bytes.insert(bytes.end(), unit.begin(), unit.end());
        packet->data = bytes.data();
        packet->size = static_cast<int>(bytes.size());
        ASSERT_EQ(avcodec_send_packet(c, packet), 0);
        // A unit may complete no picture, in which case the loop body does not run and the next
        // unit is sent.
        while (avcodec_receive_frame(c, frame) == 0) {
            // The decoder may pad its rows, so the stride comes from linesize and not from the
            // width.
            auto r = fc::decode(frame->data[0], frame->width, frame->height, frame->linesize[0],
                                fc::PixelFormat::kYUV420P);
            ASSERT_TRUE(r) << "picture " << readings.size();
            readings.push_back(*r);
        }
    }
    // The decoder is never flushed, so reaching 12 readings also shows that it held no picture
    // back.
    ASSERT_EQ(readings.size(), static_cast<std::size_t>(count));
    for (int n = 0; n < count; ++n) {
        EXPECT_EQ(readings[n].stamp.frame_number, static_cast<std::uint32_t>(n));
        EXPECT_EQ(readings[n].rotation, 0);
    }
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&c);
}

}  // namespace
