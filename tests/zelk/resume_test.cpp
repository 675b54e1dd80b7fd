// libzelk after lost units and damage, on streams of other encoders' kinds: intra refresh (with
// parameter sets before every IDR or only once at the start), open GOP with a long keyint, a long
// closed GOP. Only whole pictures come out (frame codes read, in order, equal to FFmpeg's own
// decoding), and the first comes as soon as the stream can make one.
#include <gtest/gtest.h>

#include <IOSurface/IOSurface.h>

#include <cstdio>
#include <functional>
#include <string>

extern "C" {
#include <libavutil/log.h>
}

#include "framecode/framecode.h"
#include "stream_fixture.h"
#include "zelk/zelk.h"

namespace {

using namespace zelk_test;

pp::EncoderSettings foreign(int fps, int keyint, const std::string& params, int slices = 1,
                            int bframes = 0, bool headers_once = false) {
    pp::EncoderSettings s;
    s.width = 320;
    s.height = 240;
    s.fps = fps;
    s.bitrate = 1'000'000;
    s.preset = "ultrafast";
    s.idr_interval = keyint;
    s.slices = slices;
    s.bframes = bframes;
    s.x264_params = params;
    s.headers_once = headers_once;
    return s;
}

enum class Fault { kGap, kCutSlice, kFlippedBits, kDroppedSlice };

// Damages the second slice of a picture.
pp::Bytes damage(Fault fault, const pp::Bytes& unit) {
    pp::Bytes out = unit;
    if (fault == Fault::kCutSlice) out.resize(unit.size() / 2);
    if (fault == Fault::kFlippedBits)
        for (std::size_t i = unit.size() / 3; i < unit.size(); i += 7) out[i] ^= 0x10;
    return out;
}

struct Shown {
    long code = -1;   // frame code, -1 when it does not read
    double psnr = 0;  // against FFmpeg's decoding of the whole stream
};

struct Outcome {
    std::vector<Shown> before, after;  // pictures handed out before and after the fault
    float withheld = 0, damaged = 0;
    int errors = 0;
};

// Decodes `stream` with the fault at picture `at` (decoding order): a gap drops pictures
// [at, at + length) and tells the decoder; damage hits the second slice of picture `at`.
Outcome play(const Stream& stream, const std::vector<pp::Bytes>& reference, Fault fault, int at,
             int length, const std::function<void(ZelkVideo*)>& after_fault = nullptr) {
    ZelkVideo* video = nullptr;
    EXPECT_EQ(zelk_video_new(&video, 0, 0, 0, 60, ZELK_COLOR_FORMAT_RGBA), ZELK_OK);
    Outcome run;
    const auto& s = stream.settings;
    std::size_t picture = 0;  // decoding order, of the unit being fed
    int slice = 0;
    bool faulted = false;
    for (std::size_t i = 0; i < stream.units.size(); ++i) {
        const int type = stream.units[i][4] & 0x1F;
        pp::Bytes unit = stream.units[i];
        const bool in_fault = static_cast<int>(picture) >= at &&
                              static_cast<int>(picture) < at + (fault == Fault::kGap ? length : 1);
        if (in_fault && fault == Fault::kGap) {
            faulted = true;
        } else {
            if (faulted && fault == Fault::kGap && !run.after.size() &&
                static_cast<int>(picture) == at + length &&
                i == (picture ? stream.picture_ends[picture - 1] + 1 : 0)) {
                EXPECT_EQ(zelk_video_set(video, "gap", 1), ZELK_OK);
                if (after_fault) after_fault(video);
            }
            bool skip = false;
            if (in_fault && (type == pp::kSlice || type == pp::kIdr) && slice++ == 1) {
                faulted = true;
                if (fault == Fault::kDroppedSlice)
                    skip = true;
                else
                    unit = damage(fault, unit);
            }
            if (!skip) {
                std::uint8_t* frame = nullptr;
                std::size_t size = 0;
                int status =
                    zelk_video_decode_frame(video, unit.data(), unit.size(), &frame, &size);
                if (status != ZELK_OK) ++run.errors;
                if (frame) {
                    auto surface = static_cast<IOSurfaceRef>(zelk_video_get_iosurface(video));
                    IOSurfaceLock(surface, kIOSurfaceLockReadOnly, nullptr);
                    auto* pixels =
                        static_cast<const std::uint8_t*>(IOSurfaceGetBaseAddress(surface));
                    const std::size_t stride = IOSurfaceGetBytesPerRow(surface);
                    auto code = plimo::framecode::decode(pixels, s.width, s.height,
                                                         static_cast<int>(stride),
                                                         plimo::framecode::PixelFormat::kBGRA);
                    Shown shown;
                    if (code) {
                        shown.code = code->stamp.frame_number;
                        if (shown.code < static_cast<long>(reference.size()))
                            shown.psnr =
                                psnr(pixels, stride, reference[shown.code], s.width, s.height);
                    }
                    IOSurfaceUnlock(surface, kIOSurfaceLockReadOnly, nullptr);
                    (faulted ? run.after : run.before).push_back(shown);
                }
            }
        }
        if (picture < stream.picture_ends.size() && stream.picture_ends[picture] == i) {
            ++picture;
            slice = 0;
        }
    }
    run.withheld = zelk_video_get(video, "withheld");
    run.damaged = zelk_video_get(video, "damaged");
    zelk_video_free(video);
    return run;
}

class ZelkResume : public testing::Test {
  protected:
    void SetUp() override { av_log_set_level(AV_LOG_QUIET); }
};

TEST_F(ZelkResume, OnlyWholePicturesComeOutAndTheFirstAsSoonAsTheStreamAllows) {
    const std::string ir = "intra-refresh=1";
    struct Row {
        const char* name;
        pp::EncoderSettings settings;
        int count;
        Fault fault;
        int at, length;
        // The first picture out after the fault is at most this many pictures (display order)
        // after the last one lost or damaged: the stream's refresh period, or its next IDR.
        int resume_within;
    } rows[] = {
        {"intra refresh, gap", foreign(30, 30, ir), 130, Fault::kGap, 40, 20, 30},
        {"intra refresh, parameter sets once, gap", foreign(30, 30, ir, 1, 0, true), 130,
         Fault::kGap, 40, 20, 30},
        {"intra refresh, cut slice", foreign(30, 30, ir, 3), 110, Fault::kCutSlice, 40, 1, 60},
        {"intra refresh, flipped bits", foreign(30, 30, ir, 3), 110, Fault::kFlippedBits, 40, 1,
         60},
        {"open GOP keyint 600 at 60 fps, gap", foreign(60, 600, "open-gop=1", 1, 2), 640,
         Fault::kGap, 40, 20, 560},
        {"closed GOP keyint 120, gap", foreign(30, 120, ""), 150, Fault::kGap, 40, 20, 61},
        {"closed GOP, cut slice", foreign(30, 60, "", 3), 80, Fault::kCutSlice, 40, 1, 20},
        {"closed GOP, flipped bits", foreign(30, 60, "", 3), 80, Fault::kFlippedBits, 40, 1, 20},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        pp::Bytes annexb;
        Stream stream = make_stream(row.settings, row.count, &annexb);
        auto reference = ffmpeg_bgra(annexb, row.settings.width, row.settings.height);
        ASSERT_EQ(reference.size(), static_cast<std::size_t>(row.count));
        Outcome run = play(stream, reference, row.fault, row.at, row.length);

        // Before the fault every picture came out; after it, none that is not whole.
        EXPECT_GE(run.before.size(), static_cast<std::size_t>(row.at - row.settings.bframes - 1));
        long last = -1;
        for (const auto* list : {&run.before, &run.after})
            for (const Shown& shown : *list) {
                ASSERT_GE(shown.code, 0)
                    << "a picture whose frame code does not read, after " << last;
                EXPECT_GT(shown.code, last) << "out of order";
                EXPECT_GE(shown.psnr, 45.0) << "picture " << shown.code << " is not whole";
                last = shown.code;
            }
        ASSERT_FALSE(run.after.empty()) << "never whole again";
        const long lost_until = row.at + row.length - 1;
        EXPECT_LE(run.after.front().code, lost_until + row.resume_within);
        // From there on, every picture.
        EXPECT_EQ(run.after.back().code - run.after.front().code + 1,
                  static_cast<long>(run.after.size()));
        if (row.fault == Fault::kGap) {
            EXPECT_GT(run.withheld, 0.0f);
        } else {
            EXPECT_GE(run.damaged, 1.0f);
            EXPECT_GE(run.errors, 1);
        }
        std::printf(
            "%s: first whole picture %ld after %ld lost or damaged (%ld later), %g held "
            "back, %g damaged\n",
            row.name, run.after.front().code, lost_until, run.after.front().code - lost_until,
            run.withheld, run.damaged);
    }
}

// A caller that has waited long enough asks for the best pictures the decoder can make: they come
// out at once, and the first whole one ends that by itself.
TEST_F(ZelkResume, PartialPicturesOnRequestUntilTheFirstWholeOne) {
    auto settings = foreign(30, 30, "intra-refresh=1");
    pp::Bytes annexb;
    Stream stream = make_stream(settings, 110, &annexb);
    auto reference = ffmpeg_bgra(annexb, settings.width, settings.height);
    ZelkVideo* handle = nullptr;
    Outcome run = play(stream, reference, Fault::kGap, 40, 20, [&](ZelkVideo* video) {
        handle = video;
        EXPECT_EQ(zelk_video_get(video, "partial"), 0.0f) << "a gap ends any earlier request";
        EXPECT_EQ(zelk_video_set(video, "partial", 1), ZELK_OK);
        EXPECT_EQ(zelk_video_get(video, "partial"), 1.0f);
    });
    ASSERT_NE(handle, nullptr);
    ASSERT_FALSE(run.after.empty());
    EXPECT_LE(run.after.size(), 50u);
    EXPECT_GE(run.after.size(), 45u) << "from the first picture after the gap on";
    // The first pictures are not whole; from the first whole one on all are.
    EXPECT_LT(run.after.front().psnr, 45.0);
    std::size_t whole = 0;
    while (whole < run.after.size() && run.after[whole].psnr < 45.0) ++whole;
    ASSERT_LT(whole, run.after.size());
    for (std::size_t i = whole; i < run.after.size(); ++i)
        EXPECT_GE(run.after[i].psnr, 45.0) << run.after[i].code;
    EXPECT_EQ(run.withheld, 0.0f);

    ZelkVideo* video = nullptr;
    ASSERT_EQ(zelk_video_new(&video, 0, 0, 0, 60, ZELK_COLOR_FORMAT_RGBA), ZELK_OK);
    EXPECT_EQ(zelk_video_set(video, "no such setting", 1), ZELK_ERROR);
    EXPECT_EQ(zelk_video_set(nullptr, "gap", 1), ZELK_ERROR);
    EXPECT_EQ(zelk_video_set(video, nullptr, 1), ZELK_ERROR);
    zelk_video_free(video);
}

}  // namespace
