// libzelk through its C interface: pictures equal FFmpeg's own decoding for the encoder settings
// a phone may use, each picture is out as soon as its last unit is in, damage is reported and
// recovered from at the next IDR, and a surface that someone holds keeps its pixels.
#include <gtest/gtest.h>

#include <CoreImage/CoreImage.h>
#include <IOSurface/IOSurface.h>

#include <cstdio>
#include <map>
#include <random>
#include <set>

extern "C" {
#include <libavutil/log.h>
}

#include "cf/surface.h"
#include "stream_fixture.h"
#include "zelk/zelk.h"

namespace {

using namespace zelk_test;

// Frees the decoder when the scope ends, so a test that returns early from a failed ASSERT does
// not leave it open.
class Decoder {
  public:
    // The constructor checks with EXPECT because GoogleTest's ASSERT macros return from the
    // function and cannot be used in a constructor. The size is passed as 0 x 0; the pictures take
    // theirs from the stream.
    explicit Decoder(int format = ZELK_COLOR_FORMAT_RGBA) {
        EXPECT_EQ(zelk_video_new(&video_, 0, 0, 0, 60, format), ZELK_OK);
    }
    ~Decoder() { zelk_video_free(video_); }
    ZelkVideo* get() const { return video_; }

    struct Result {
        int status;
        std::uint8_t* frame;
        std::size_t frame_size;
    };
    // The result starts with a null frame, and a unit that completes no picture leaves the outputs
    // as they were. A non-null frame is therefore the sign, used by the tests below, that this
    // very call put out a picture.
    Result decode(const pp::Bytes& unit) {
        Result r{0, nullptr, 0};
        r.status =
            zelk_video_decode_frame(video_, unit.data(), unit.size(), &r.frame, &r.frame_size);
        return r;
    }
    // The surface of the latest picture, handed out without a reference of its own. A test that
    // wants to keep it over later decode calls has to retain it or raise its use count.
    IOSurfaceRef surface() const {
        return static_cast<IOSurfaceRef>(zelk_video_get_iosurface(video_));
    }

  private:
    ZelkVideo* video_ = nullptr;
};

// Works for surfaces with four bytes per pixel in one plane. The surface's own bytes per row are
// passed on because its rows may be longer than width x 4, while the reference is tightly packed.
// The read-only lock spans the whole comparison.
double surface_psnr(IOSurfaceRef surface, const pp::Bytes& reference, int width, int height) {
    IOSurfaceLock(surface, kIOSurfaceLockReadOnly, nullptr);
    double value = psnr(static_cast<const std::uint8_t*>(IOSurfaceGetBaseAddress(surface)),
                        IOSurfaceGetBytesPerRow(surface), reference, width, height);
    IOSurfaceUnlock(surface, kIOSurfaceLockReadOnly, nullptr);
    return value;
}

// An empty cabac leaves the choice of entropy coder to the encoder. The IDR interval counts
// pictures: with the default of 2, a stream of three pictures has IDRs at 0 and 2 and a predicted
// picture between them, so both kinds are decoded.
pp::EncoderSettings settings(int w, int h, const char* profile, int slices,
                             std::optional<bool> cabac, int idr_interval = 2, int bframes = 0) {
    pp::EncoderSettings s;
    s.width = w;
    s.height = h;
    s.profile = profile;
    s.slices = slices;
    s.cabac = cabac;
    s.idr_interval = idr_interval;
    s.bitrate = 4'000'000;
    s.bframes = bframes;
    return s;
}

class ZelkTest : public testing::Test {
  protected:
    // The log level of libavutil holds for the whole process. It is silenced because the tests
    // with damaged units would otherwise fill the output with expected messages.
    void SetUp() override { av_log_set_level(AV_LOG_QUIET); }
};

TEST_F(ZelkTest, PicturesMatchFFmpegDecodingAndArriveWithTheirLastUnit) {
    const pp::EncoderSettings cases[] = {
        settings(640, 480, "baseline", 1, std::nullopt),  // CAVLC
        settings(1280, 720, "main", 4, true),
        settings(1920, 1080, "high", 2, true),
        settings(854, 480, "high", 3, false),
        settings(426, 242, "main", 1, std::nullopt),  // not a whole number of macroblocks
    };
    const int count = 3;
    for (const auto& s : cases) {
        SCOPED_TRACE(testing::Message()
                     << s.profile << " " << s.width << "x" << s.height << " slices " << s.slices
                     << " cabac " << s.cabac.value_or(true));
        pp::Bytes annexb;
        Stream stream = make_stream(s, count, &annexb);
        auto reference = ffmpeg_bgra(annexb, s.width, s.height);
        // Both counts are asserted before decoding because the loop below uses one running picture
        // number to index the references and the list of picture ends.
        ASSERT_EQ(reference.size(), static_cast<std::size_t>(count));
        ASSERT_EQ(stream.picture_ends.size(), static_cast<std::size_t>(count));

        Decoder decoder;
        std::size_t picture = 0;
        for (std::size_t i = 0; i < stream.units.size(); ++i) {
            auto r = decoder.decode(stream.units[i]);
            ASSERT_EQ(r.status, ZELK_OK) << "unit " << i;
            // The check works in both directions: a frame before the last slice fails, and so does
            // a missing frame at it. With four slices to a picture, the first three slices must
            // return no frame and the fourth must return one.
            bool completes =
                picture < stream.picture_ends.size() && stream.picture_ends[picture] == i;
            ASSERT_EQ(r.frame != nullptr, completes) << "unit " << i;
            if (!completes) {
                EXPECT_EQ(r.frame_size, 0u);
                continue;
            }
            IOSurfaceRef surface = decoder.surface();
            ASSERT_NE(surface, nullptr);
            EXPECT_EQ(r.frame, IOSurfaceGetBaseAddress(surface));
            // The frame size counts full rows of the surface, including any padding at their ends,
            // so it can be more than width x height x 4.
            EXPECT_EQ(r.frame_size,
                      IOSurfaceGetBytesPerRow(surface) * static_cast<std::size_t>(s.height));
            EXPECT_EQ(IOSurfaceGetWidth(surface), static_cast<std::size_t>(s.width));
            EXPECT_EQ(IOSurfaceGetHeight(surface), static_cast<std::size_t>(s.height));
            EXPECT_EQ(IOSurfaceGetPixelFormat(surface), 0x42475241u);  // 'BGRA'
            EXPECT_EQ(zelk_video_get(decoder.get(), "width"), float(s.width));
            EXPECT_EQ(zelk_video_get(decoder.get(), "height"), float(s.height));
            double value = surface_psnr(surface, reference[picture], s.width, s.height);
            // Two converters may round differently, so the pictures are not compared byte for
            // byte. At 45 dB the mean squared error is 65025 / 10^4.5, about 2.06, which is an
            // error of roughly 1.4 levels out of 255 per channel.
            EXPECT_GE(value, 45.0) << "picture " << picture;
            ++picture;
        }
        EXPECT_EQ(picture, static_cast<std::size_t>(count));
    }
}

// The colours come out as the stream describes them (matrix and range), the way FFmpeg's own
// conversion reads the description, including the matrices that only libswscale has.
TEST_F(ZelkTest, PicturesFollowTheStreamsColourDescription) {
    // Each entry goes to the encoder as x264 options, with a colon between two of them. The
    // reference is made from the same bytes, so both decoders read the same description, and a
    // matrix or range taken wrongly by one of them shows as a lower PSNR.
    for (const char* description :
         {"colormatrix=bt470bg", "colormatrix=bt709", "range=pc", "colormatrix=bt709:range=pc",
          "colormatrix=bt2020nc", "colormatrix=bt2020nc:range=pc", "colormatrix=smpte240m",
          "colormatrix=fcc"}) {
        SCOPED_TRACE(description);
        pp::EncoderSettings s = settings(320, 240, "high", 1, std::nullopt);
        s.x264_params = description;
        pp::Bytes annexb;
        Stream stream = make_stream(s, 2, &annexb);
        auto reference = ffmpeg_bgra(annexb, s.width, s.height);
        ASSERT_EQ(reference.size(), 2u);
        Decoder decoder;
        std::size_t picture = 0;
        for (const auto& unit : stream.units) {
            auto r = decoder.decode(unit);
            ASSERT_EQ(r.status, ZELK_OK);
            // Parameter sets and other units that complete no picture are passed over; the count
            // after the loop makes sure that no picture went missing this way.
            if (!r.frame) continue;
            ASSERT_LT(picture, reference.size());
            EXPECT_GE(surface_psnr(decoder.surface(), reference[picture], s.width, s.height), 45.0)
                << "picture " << picture;
            ++picture;
        }
        EXPECT_EQ(picture, 2u);
    }
}

// Asked for 4:2:0, the decoder hands BT.601 pictures in two planes ('420v', '420f' in full range),
// the luma plane first; Core Image's conversion of them makes FFmpeg's own picture. Other
// matrices come in BGRA, converted by the decoder as before.
TEST_F(ZelkTest, AskedForFourTwoZeroBt601PicturesComeInTwoPlanes) {
    // Pairs each colour description with the pixel format its surfaces must have. The BT.709 entry
    // covers the fallback: the decoder was asked for two planes and still delivers BGRA.
    const struct {
        const char* description;
        OSType format;
    } cases[] = {{"", 0x34323076 /*420v*/},
                 {"colormatrix=smpte170m", 0x34323076},
                 {"range=pc", 0x34323066 /*420f*/},
                 {"colormatrix=bt709", 0x42475241 /*BGRA*/}};
    auto context = CIContext::context();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.description);
        pp::EncoderSettings s = settings(426, 242, "high", 2, true);
        s.x264_params = c.description;
        pp::Bytes annexb;
        Stream stream = make_stream(s, 2, &annexb);
        auto reference = ffmpeg_bgra(annexb, s.width, s.height);
        Decoder decoder(ZELK_COLOR_FORMAT_YUV420SP);
        // The decoder reports the format it was asked for, here before any picture. A single
        // surface can differ from it, as in the BT.709 case, so the pixel format of the surface
        // decides how its memory is to be read.
        EXPECT_EQ(zelk_video_get_color_format(decoder.get()), ZELK_COLOR_FORMAT_YUV420SP);
        std::size_t picture = 0;
        for (const auto& unit : stream.units) {
            auto r = decoder.decode(unit);
            ASSERT_EQ(r.status, ZELK_OK);
            if (!r.frame) continue;
            IOSurfaceRef surface = decoder.surface();
            // This one is an ASSERT because the code below chooses by the expected format how to
            // read the surface; going on with another format would compare the wrong bytes.
            ASSERT_EQ(IOSurfaceGetPixelFormat(surface), c.format);
            EXPECT_EQ(r.frame, IOSurfaceGetBaseAddressOfPlane(surface, 0));
            // Only an upper bound is checked: the frame has to end inside the surface's
            // allocation, while the padding of rows and planes stays open.
            EXPECT_LE(r.frame + r.frame_size,
                      static_cast<std::uint8_t*>(IOSurfaceGetBaseAddress(surface)) +
                          IOSurfaceGetAllocSize(surface));
            auto bgra = cf::create_surface({s.width, s.height});
            auto image = CIImage::imageWithIOSurface(surface);
            // A BGRA surface can be compared directly. A two-plane surface has no four-byte pixels
            // for surface_psnr to read, so Core Image first renders it into the separate surface
            // made above.
            if (c.format == 0x42475241) {
                EXPECT_GE(surface_psnr(surface, reference[picture], s.width, s.height), 45.0);
            } else {
                ASSERT_TRUE(context->render(image, bgra.get(), image->extent(), nullptr));
                EXPECT_GE(surface_psnr(bgra.get(), reference[picture], s.width, s.height), 45.0)
                    << "picture " << picture;
            }
            ++picture;
        }
        EXPECT_EQ(picture, 2u);
    }
}

// The stream has eight pictures with IDRs at 0 and 4, and exactly one unit is damaged, the first
// slice of picture 1. Pictures 1 to 3 may suffer from that, but pictures 4 to 7 depend on nothing
// before the second IDR and must match the undamaged reference.
TEST_F(ZelkTest, DamagedUnitsFailAndDecodingResumesAtTheNextIdr) {
    auto s = settings(320, 240, "high", 2, true, 4);
    pp::Bytes annexb;
    Stream stream = make_stream(s, 8, &annexb);
    auto reference = ffmpeg_bgra(annexb, s.width, s.height);
    ASSERT_EQ(stream.picture_ends.size(), 8u);
    // The first slice of picture 1, and where picture 4 (the second IDR) starts with its SPS.
    const std::size_t target = stream.picture_ends[0] + 1;
    std::size_t second_idr_start = stream.picture_ends[3] + 1;
    // Bytes 0 to 3 are the start code, so byte 4 is the unit's header, whose low five bits hold
    // the type. If the encoder put another unit in front of the SPS, the start index would be
    // wrong and the test stops here.
    ASSERT_EQ(stream.units[second_idr_start][4] & 0x1F, pp::kSps);

    // The fixed seed gives the same noise in every run, so a failure can be repeated. The cases
    // draw from one generator in turn, which means that reordering them changes their bytes.
    std::mt19937 random(99);
    auto noise = [&](std::size_t n) {
        pp::Bytes b;
        for (std::size_t i = 0; i < n; ++i) b.push_back(static_cast<std::uint8_t>(random()));
        return b;
    };
    struct Damage {
        const char* name;
        std::function<pp::Bytes(const pp::Bytes&)> apply;
    };
    // The truncated unit keeps six bytes: the start code, the header and one byte of slice data.
    // The second case keeps the real header and puts 400 bytes of noise behind it. In the last,
    // 0x65 & 0x1F is 5, the IDR type, so noise that claims to be an IDR must not spoil the
    // recovery at the real one.
    const Damage damages[] = {
        {"truncated to its header",
         [](const pp::Bytes& u) { return pp::Bytes(u.begin(), u.begin() + 6); }},
        {"noise behind a slice header byte",
         [&](const pp::Bytes& u) {
             pp::Bytes b(u.begin(), u.begin() + 5);
             auto tail = noise(400);
             b.insert(b.end(), tail.begin(), tail.end());
             return b;
         }},
        {"an IDR header byte before noise",
         [&](const pp::Bytes&) {
             pp::Bytes b{0, 0, 0, 1, 0x65};
             auto tail = noise(300);
             b.insert(b.end(), tail.begin(), tail.end());
             return b;
         }},
    };
    for (const auto& damage : damages) {
        SCOPED_TRACE(damage.name);
        Decoder decoder;
        int errors = 0;
        std::size_t pictures_after_idr = 0;
        for (std::size_t i = 0; i < stream.units.size(); ++i) {
            // One arm is a temporary and the other a stored unit, so the conditional makes a
            // temporary in both cases. Binding it to the const reference keeps it alive until the
            // end of this pass.
            const pp::Bytes& unit = i == target ? damage.apply(stream.units[i]) : stream.units[i];
            auto r = decoder.decode(unit);
            if (r.status != ZELK_OK) ++errors;
            // Frames put out before the second IDR are not compared, since their content after the
            // damage is left open. From there on the first frame must be picture 4, the next
            // picture 5, and so on.
            if (i >= second_idr_start && r.frame) {
                ASSERT_EQ(r.status, ZELK_OK);
                std::size_t picture = 4 + pictures_after_idr++;
                EXPECT_GE(surface_psnr(decoder.surface(), reference[picture], s.width, s.height),
                          45.0)
                    << "picture " << picture;
            }
        }
        // Which call reports the damage is not fixed, and the following slices may fail too, so
        // one error is the minimum.
        EXPECT_GE(errors, 1);
        EXPECT_EQ(pictures_after_idr, 4u);
    }
}

// Streams of every kind a phone may send, one after another into one decoder, as a phone that
// changes its encoder settings (or another phone) sends them: every picture comes out, in display
// order, equal to FFmpeg's own decoding. With B-frames a picture comes out up to the reorder depth
// later, and the pictures that the last units of a stream leave held back go with the stream.
TEST_F(ZelkTest, EveryStreamKindPlaysOneAfterAnotherOnOneDecoder) {
    // The order matters: sizes go up and down, and the B-frame counts run 0, 2, 1, 3, 2, 0, 0. The
    // decoder therefore has to raise its reorder depth and lower it again; a depth kept from an
    // earlier stream would hold back pictures of the last two.
    const pp::EncoderSettings cases[] = {
        settings(640, 480, "baseline", 1, std::nullopt, 6),
        settings(1280, 720, "main", 1, true, 6, 2),
        settings(480, 848, "high", 2, true, 6, 1),  // portrait
        settings(854, 480, "high", 4, true, 6, 3),
        settings(426, 242, "main", 2, false, 6, 2),  // not a whole number of macroblocks
        settings(1366, 768, "high", 1, true, 6),
        settings(640, 480, "baseline", 3, std::nullopt, 6),  // again without B-frames
    };
    // With an IDR every six pictures, nine pictures include a second IDR at picture 6. For the
    // case with three B-frames, at least 9 - 3 = 6 pictures must come out before the stream
    // changes.
    const int count = 9;
    // Declared outside the loop on purpose: what one stream leaves behind in the decoder is what
    // the next one is tested against.
    Decoder decoder;
    for (const auto& s : cases) {
        SCOPED_TRACE(testing::Message() << s.profile << " " << s.width << "x" << s.height
                                        << " slices " << s.slices << " bframes " << s.bframes);
        pp::Bytes annexb;
        Stream stream = make_stream(s, count, &annexb);
        auto reference = ffmpeg_bgra(annexb, s.width, s.height);
        ASSERT_EQ(reference.size(), static_cast<std::size_t>(count));
        std::size_t picture = 0;
        int intact = 0;
        for (std::size_t i = 0; i < stream.units.size(); ++i) {
            auto r = decoder.decode(stream.units[i]);
            ASSERT_EQ(r.status, ZELK_OK) << "unit " << i;
            if (!r.frame) continue;
            ASSERT_LT(picture, reference.size());
            IOSurfaceRef surface = decoder.surface();
            // A picture left over from the previous stream would show here by its size. The test
            // must stop then, because surface_psnr reads as many rows and pixels as the new stream
            // has.
            ASSERT_EQ(IOSurfaceGetWidth(surface), static_cast<std::size_t>(s.width));
            ASSERT_EQ(IOSurfaceGetHeight(surface), static_cast<std::size_t>(s.height));
            const double value = surface_psnr(surface, reference[picture], s.width, s.height);
            EXPECT_GE(value, 45.0) << "picture " << picture;
            intact += value >= 45.0;
            ++picture;
        }
        // Without B-frames every picture is out with its last unit; with them all but the ones
        // still held for reordering.
        EXPECT_GE(picture, static_cast<std::size_t>(count - s.bframes));
        std::printf("%s %dx%d, %d slices, %d B-frames: %d pictures sent, %d out intact\n",
                    s.profile.c_str(), s.width, s.height, s.slices, s.bframes, count, intact);
    }
}

// A broken phone sends ten seconds of damaged parameter sets and slices; the good streams that
// follow, even of other sizes, play whole from their first IDR.
TEST_F(ZelkTest, GoodStreamsPlayAfterTenSecondsOfDamage) {
    Stream broken = make_stream(settings(320, 240, "high", 2, true, 30, 2), 300);
    std::mt19937 random(7);
    Decoder decoder;
    for (const auto& unit : broken.units) {
        pp::Bytes damaged = unit;
        // The start code and the header byte stay, so each damaged unit still claims its original
        // type. The new bytes run from 1 to 255; without zeros, the noise cannot form a start code
        // by chance and split the unit.
        for (std::size_t i = 5; i < damaged.size(); ++i)
            damaged[i] = static_cast<std::uint8_t>(1 + random() % 255);
        // The status is ignored because errors are expected here. What counts is that the same
        // decoder can still play the streams that follow.
        decoder.decode(damaged);
    }
    for (const auto& s :
         {settings(1280, 720, "main", 1, true, 30), settings(1920, 1080, "high", 2, true, 30, 2)}) {
        SCOPED_TRACE(testing::Message() << s.width << "x" << s.height);
        const int count = 6;
        pp::Bytes annexb;
        Stream stream = make_stream(s, count, &annexb);
        auto reference = ffmpeg_bgra(annexb, s.width, s.height);
        std::size_t picture = 0;
        for (const auto& unit : stream.units) {
            // Only the pictures are judged. The first one out is compared with reference 0, so a
            // stream that began later than its first IDR would be measured against the wrong
            // pictures and also come out short.
            auto r = decoder.decode(unit);
            if (!r.frame) continue;
            ASSERT_LT(picture, reference.size());
            EXPECT_GE(surface_psnr(decoder.surface(), reference[picture], s.width, s.height), 45.0);
            ++picture;
        }
        // For the second stream, two B-frames allow two pictures to be held back, so at least 6 -
        // 2 = 4 must appear; the first has to deliver all six.
        EXPECT_GE(picture, static_cast<std::size_t>(count - s.bframes));
    }
}

TEST_F(ZelkTest, StartCodeOnlyUnitsAndBadArguments) {
    Stream stream = make_stream(settings(160, 120, "baseline", 1, std::nullopt), 2);
    Decoder decoder;
    const pp::Bytes start_code{0, 0, 0, 1};
    // The outputs start with recognisable values, the address of marker and the size 7. A call
    // that wrote null or 0 would be noticed, which the decode helper cannot show because it starts
    // with those very values.
    std::uint8_t marker = 0;
    std::uint8_t* frame = &marker;
    std::size_t frame_size = 7;
    // Nothing to decode is no error and no picture; the outputs are left alone.
    EXPECT_EQ(zelk_video_decode_frame(decoder.get(), start_code.data(), 4, &frame, &frame_size),
              ZELK_OK);
    EXPECT_EQ(frame, &marker);
    EXPECT_EQ(frame_size, 7u);
    int pictures = 0;
    for (const auto& unit : stream.units) {
        // A bare start code follows each unit. It must neither fail nor disturb the picture in
        // progress, so the two pictures still come out.
        pictures += decoder.decode(unit).frame != nullptr;
        EXPECT_EQ(decoder.decode(start_code).status, ZELK_OK);
    }
    EXPECT_EQ(pictures, 2);

    // Each of the four calls passes null for a single argument and keeps the others valid, so
    // every check is reached by itself.
    EXPECT_EQ(zelk_video_decode_frame(nullptr, start_code.data(), 4, &frame, &frame_size),
              ZELK_ERROR);
    EXPECT_EQ(zelk_video_decode_frame(decoder.get(), nullptr, 4, &frame, &frame_size), ZELK_ERROR);
    EXPECT_EQ(zelk_video_decode_frame(decoder.get(), start_code.data(), 4, nullptr, &frame_size),
              ZELK_ERROR);
    EXPECT_EQ(zelk_video_decode_frame(decoder.get(), start_code.data(), 4, &frame, nullptr),
              ZELK_ERROR);
}

TEST_F(ZelkTest, NewGetAndColorFormat) {
    ZelkVideo* video = nullptr;
    // The rejected calls cover a null output pointer, a color format on either side of the valid
    // range, and a width that is too large.
    EXPECT_EQ(zelk_video_new(nullptr, 0, 0, 0, 0, 0), ZELK_ERROR);
    EXPECT_EQ(zelk_video_new(&video, 0, 0, 0, 0, -1), ZELK_ERROR);
    EXPECT_EQ(zelk_video_new(&video, 0, 0, 0, 0, 5), ZELK_ERROR);
    EXPECT_EQ(zelk_video_new(&video, 100000, 0, 0, 0, 0), ZELK_ERROR);
    // A failed creation leaves the pointer null, so the caller has nothing to free.
    EXPECT_EQ(video, nullptr);
    for (int format :
         {ZELK_COLOR_FORMAT_UNKNOWN, ZELK_COLOR_FORMAT_YUV420P, ZELK_COLOR_FORMAT_RGBA}) {
        ASSERT_EQ(zelk_video_new(&video, 640, 480, 1000000, 30, format), ZELK_OK);
        // The surfaces hold BGRA whatever was asked for, and the decoder says so.
        EXPECT_EQ(zelk_video_get_color_format(video), ZELK_COLOR_FORMAT_BGRA);
        EXPECT_EQ(zelk_video_get(video, "width"), 0.0f);  // no picture yet
        EXPECT_EQ(zelk_video_get(video, "height"), 0.0f);
        // Frame rate and bitrate are given back as they were passed in, unlike the size, which
        // waits for a picture. An unknown name yields -1, a value that none of the real properties
        // takes here.
        EXPECT_EQ(zelk_video_get(video, "fps"), 30.0f);
        EXPECT_EQ(zelk_video_get(video, "bitrate"), 1000000.0f);
        EXPECT_GE(zelk_video_get(video, "threads"), 1.0f);
        EXPECT_EQ(zelk_video_get(video, "no such property"), -1.0f);
        EXPECT_EQ(zelk_video_get(video, ""), -1.0f);
        EXPECT_EQ(zelk_video_get_iosurface(video), nullptr);
        zelk_video_free(video);
        video = nullptr;
    }
    EXPECT_EQ(zelk_video_get(nullptr, "width"), -1.0f);
    EXPECT_STREQ(platform, "linux");
}

TEST_F(ZelkTest, PictureSizeChangesAtAnIdr) {
    // A phone that switches resolution starts again with new parameter sets and an IDR.
    Stream small = make_stream(settings(320, 240, "main", 1, std::nullopt), 2);
    Stream large = make_stream(settings(640, 360, "main", 2, std::nullopt), 2);
    Decoder decoder;
    IOSurfaceRef held = nullptr;
    std::vector<std::pair<std::size_t, std::size_t>> sizes;
    for (const Stream* stream : {&small, &large}) {
        for (const auto& unit : stream->units) {
            auto r = decoder.decode(unit);
            ASSERT_EQ(r.status, ZELK_OK);
            if (!r.frame) continue;
            IOSurfaceRef surface = decoder.surface();
            sizes.emplace_back(IOSurfaceGetWidth(surface), IOSurfaceGetHeight(surface));
            // Keeps the first surface by a reference taken before the next decode call; after the
            // size change the decoder may let go of its own.
            if (!held) {
                held = surface;
                CFRetain(held);
            }
        }
    }
    using Size = std::pair<std::size_t, std::size_t>;
    // The exact list also shows that no picture is lost or doubled at the change: two small ones,
    // then two large ones.
    EXPECT_EQ(sizes, (std::vector<Size>{{320, 240}, {320, 240}, {640, 360}, {640, 360}}));
    EXPECT_EQ(zelk_video_get(decoder.get(), "width"), 640.0f);
    // A surface of the old size that someone still holds outlives the pool's interest in it.
    EXPECT_EQ(IOSurfaceGetWidth(held), 320u);
    CFRelease(held);
}

// Copies every byte, row padding included, so that two copies can be compared exactly and not just
// within a PSNR limit.
std::string pixels(IOSurfaceRef surface) {
    IOSurfaceLock(surface, kIOSurfaceLockReadOnly, nullptr);
    const auto* base = static_cast<const char*>(IOSurfaceGetBaseAddress(surface));
    std::string bytes(base, IOSurfaceGetBytesPerRow(surface) * IOSurfaceGetHeight(surface));
    IOSurfaceUnlock(surface, kIOSurfaceLockReadOnly, nullptr);
    return bytes;
}

// Runs the same stream twice, once with the surface held by a reference and once by a use count,
// because the pool has to respect both before it writes into a surface again.
TEST_F(ZelkTest, HeldSurfacesKeepTheirPixels) {
    auto s = settings(320, 240, "main", 1, std::nullopt, 30);
    pp::Bytes annexb;
    Stream stream = make_stream(s, 10, &annexb);
    auto reference = ffmpeg_bgra(annexb, s.width, s.height);
    enum Hold { kRetain, kUseCount };
    for (Hold hold : {kRetain, kUseCount}) {
        SCOPED_TRACE(hold == kRetain ? "held by a reference" : "held by a use count");
        Decoder decoder;
        // These pointers are not retained. Apart from the held one they serve only as identities
        // to compare and must not be read through later.
        std::vector<IOSurfaceRef> surfaces;  // the surface of every picture, in order
        IOSurfaceRef held = nullptr;
        std::string held_pixels;  // as libzelk made them
        for (const auto& unit : stream.units) {
            if (!decoder.decode(unit).frame) continue;
            IOSurfaceRef surface = decoder.surface();
            surfaces.push_back(surface);
            // The list has two entries right after picture 1 came out. The copy is taken at once,
            // before the eight remaining pictures could write over the surface.
            if (surfaces.size() == 2) {  // hold picture 1
                held = surface;
                held_pixels = pixels(held);
                if (hold == kRetain)
                    CFRetain(held);
                else
                    IOSurfaceIncrementUseCount(held);
            }
        }
        ASSERT_EQ(surfaces.size(), 10u);
        ASSERT_NE(held, nullptr);
        EXPECT_GE(surface_psnr(held, reference[1], s.width, s.height), 45.0);
        // Compared inside EXPECT_TRUE so that a failure does not print both strings, each at least
        // 320 x 240 x 4 = 307200 bytes long.
        EXPECT_TRUE(pixels(held) == held_pixels) << "a held surface was written again";
        for (std::size_t n = 2; n < surfaces.size(); ++n) EXPECT_NE(surfaces[n], held) << n;
        // Surfaces no one holds are written again: the pool does not grow with every picture.
        std::set<IOSurfaceRef> distinct(surfaces.begin(), surfaces.end());
        // Three leaves room for the held surface and two more that take turns for the other nine
        // pictures.
        EXPECT_LE(distinct.size(), 3u);
        // The hold is given back in the way it was taken, while the decoder is still alive.
        if (hold == kRetain)
            CFRelease(held);
        else
            IOSurfaceDecrementUseCount(held);
    }
}

}  // namespace
