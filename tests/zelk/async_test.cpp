// libzelk decoding on its own thread: the caller hands units over and takes pictures out, and
// gets exactly what decoding in the calls gives (the same pictures, in the same order, each with
// the tag of its units), however the two threads meet; a caller far behind has units refused and
// decoding resumes whole; freeing never waits on pictures nobody takes.
#include <gtest/gtest.h>

#include <IOSurface/IOSurface.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

extern "C" {
#include <libavutil/log.h>
}

#include "framecode/framecode.h"
#include "stream_fixture.h"
#include "zelk/zelk.h"

namespace {

using namespace zelk_test;
using namespace std::chrono_literals;

struct Out {
    long code = -1;  // frame code, -1 when it does not read
    float tag = -1;
    bool operator==(const Out&) const = default;
};

Out read_out(ZelkVideo* video, int width, int height) {
    auto surface = static_cast<IOSurfaceRef>(zelk_video_get_iosurface(video));
    Out out;
    out.tag = zelk_video_get(video, "tag");
    if (!surface) return out;
    IOSurfaceLock(surface, kIOSurfaceLockReadOnly, nullptr);
    auto code = plimo::framecode::decode(
        static_cast<const std::uint8_t*>(IOSurfaceGetBaseAddress(surface)), width, height,
        static_cast<int>(IOSurfaceGetBytesPerRow(surface)), plimo::framecode::PixelFormat::kBGRA);
    IOSurfaceUnlock(surface, kIOSurfaceLockReadOnly, nullptr);
    if (code) out.code = code->stamp.frame_number;
    return out;
}

// Counts the ready calls and lets the test wait for the next.
struct Signal {
    std::mutex lock;
    std::condition_variable changed;
    long calls = 0;
    static void ready(void* self) {
        auto* s = static_cast<Signal*>(self);
        {
            std::lock_guard guard(s->lock);
            ++s->calls;
        }
        s->changed.notify_all();
    }
    // Waits until more than `seen` calls were made; false after `limit`.
    bool wait_past(long seen, std::chrono::milliseconds limit) {
        std::unique_lock guard(lock);
        return changed.wait_for(guard, limit, [&] { return calls > seen; });
    }
};

// What a caller gets from `stream`: units handed over one by one, the tag changed at two points
// and a gap at another; `async` decodes on libzelk's thread, taking pictures after every unit
// (with `pause_every` > 0 sleeping now and then, so the threads meet in other ways) and then the
// rest once the units are all in.
std::vector<Out> play(const Stream& stream, bool async, int pause_every = 0) {
    const auto& s = stream.settings;
    ZelkVideo* video = nullptr;
    EXPECT_EQ(zelk_video_new(&video, 0, 0, 0, 60, ZELK_COLOR_FORMAT_RGBA), ZELK_OK);
    Signal signal;
    if (async) {
        EXPECT_EQ(zelk_video_set_ready_callback(video, &Signal::ready, &signal), ZELK_OK);
        EXPECT_EQ(zelk_video_set(video, "async", 1), ZELK_OK);
        EXPECT_EQ(zelk_video_get(video, "async"), 1.0f);
    }
    std::vector<Out> outs;
    auto take = [&](const std::uint8_t* data, std::size_t size) {
        std::uint8_t* frame = nullptr;
        std::size_t frame_size = 0;
        EXPECT_EQ(zelk_video_decode_frame(video, data, size, &frame, &frame_size), ZELK_OK);
        if (!frame) return false;
        outs.push_back(read_out(video, s.width, s.height));
        return true;
    };
    const std::size_t n = stream.units.size();
    for (std::size_t i = 0; i < n; ++i) {
        if (i == n / 4) zelk_video_set(video, "tag", 90);
        if (i == n / 2) zelk_video_set(video, "gap", 1);
        if (i == 3 * n / 4) zelk_video_set(video, "tag", 270);
        take(stream.units[i].data(), stream.units[i].size());
        if (async) take(nullptr, 0);
        if (pause_every && i % pause_every == 0) std::this_thread::sleep_for(2ms);
    }
    if (async) {
        // The rest, as each becomes ready; done once nothing comes for a while with none waiting.
        for (;;) {
            long seen;
            {
                std::lock_guard guard(signal.lock);
                seen = signal.calls;
            }
            while (take(nullptr, 0)) {
            }
            if (zelk_video_get(video, "backlog") == 0 && !signal.wait_past(seen, 500ms)) break;
        }
        std::lock_guard guard(signal.lock);
        EXPECT_GE(signal.calls, static_cast<long>(outs.size())) << "a ready call per picture";
    }
    zelk_video_free(video);
    return outs;
}

class ZelkAsync : public testing::Test {
  protected:
    void SetUp() override { av_log_set_level(AV_LOG_QUIET); }
};

TEST_F(ZelkAsync, GivesWhatDecodingInTheCallsGives) {
    pp::EncoderSettings cases[2];
    cases[0].width = 320, cases[0].height = 240, cases[0].slices = 3, cases[0].idr_interval = 20;
    cases[1] = cases[0];
    cases[1].slices = 1, cases[1].bframes = 2, cases[1].profile = "high";
    for (auto& s : cases) {
        s.bitrate = 1'000'000;
        s.preset = "ultrafast";
        SCOPED_TRACE(testing::Message() << "slices " << s.slices << " B-frames " << s.bframes);
        Stream stream = make_stream(s, 90);
        const auto inline_outs = play(stream, false);
        ASSERT_GT(inline_outs.size(), 60u);
        for (const Out& o : inline_outs) ASSERT_GE(o.code, 0);
        EXPECT_EQ(inline_outs.front().tag, 0.0f);
        EXPECT_EQ(inline_outs.back().tag, 270.0f);
        for (int pause_every : {0, 7}) {
            SCOPED_TRACE(pause_every ? "caller pausing" : "caller on time");
            EXPECT_EQ(play(stream, true, pause_every), inline_outs);
        }
    }
}

TEST_F(ZelkAsync, ACallerFarBehindHasUnitsRefusedAndResumesWhole) {
    pp::EncoderSettings s;
    s.width = 320, s.height = 240, s.idr_interval = 10, s.bitrate = 1'000'000;
    s.preset = "ultrafast";
    Stream stream = make_stream(s, 40);
    ZelkVideo* video = nullptr;
    ASSERT_EQ(zelk_video_new(&video, 0, 0, 0, 60, ZELK_COLOR_FORMAT_RGBA), ZELK_OK);
    Signal signal;
    zelk_video_set_ready_callback(video, &Signal::ready, &signal);
    ASSERT_EQ(zelk_video_set(video, "async", 1), ZELK_OK);
    EXPECT_EQ(zelk_video_set(video, "async", 0), ZELK_ERROR) << "once on, for good";
    std::uint8_t* frame = nullptr;
    std::size_t size = 0;
    auto hand = [&](const pp::Bytes& unit) {
        return zelk_video_decode_frame(video, unit.data(), unit.size(), &frame, &size);
    };
    // The first 15 pictures, none taken: the thread stops once a few wait, the rest of the units
    // wait too, then a burst of filler beyond the bound is refused.
    const std::size_t cut = stream.picture_ends[14] + 1;
    for (std::size_t i = 0; i < cut; ++i) ASSERT_EQ(hand(stream.units[i]), ZELK_OK);
    pp::Bytes filler{0, 0, 0, 1, 12};
    filler.resize(1 << 20, 0xFF);
    int refused = 0;
    for (int i = 0; i < 12; ++i) refused += hand(filler) == ZELK_ERROR;
    EXPECT_GE(refused, 1);
    EXPECT_EQ(zelk_video_get(video, "refused"), float(refused));
    // The rest of the stream; everything taken: the pictures after the refusal start whole again
    // at the next IDR (picture 20), in order, every frame code read.
    std::vector<long> codes;
    auto take_all = [&] {
        for (;;) {
            frame = nullptr;
            zelk_video_decode_frame(video, nullptr, 0, &frame, &size);
            if (!frame) return;
            codes.push_back(read_out(video, s.width, s.height).code);
        }
    };
    for (std::size_t i = cut; i < stream.units.size(); ++i) {
        while (hand(stream.units[i]) == ZELK_ERROR) {
            take_all();
            std::this_thread::sleep_for(1ms);
        }
        take_all();
    }
    // The last pictures, as they become ready (a test timeout would show them never coming).
    while (codes.empty() || codes.back() != 39) {
        take_all();
        std::this_thread::sleep_for(2ms);
    }
    ASSERT_FALSE(codes.empty());
    std::size_t at = 0;
    while (at < codes.size() && codes[at] < 15) ++at;
    ASSERT_LT(at, codes.size());
    EXPECT_EQ(codes[at], 20) << "whole again only from the IDR after the refusal";
    for (std::size_t i = 0; i < codes.size(); ++i) {
        EXPECT_GE(codes[i], 0);
        if (i) {
            EXPECT_GT(codes[i], codes[i - 1]);
        }
    }
    EXPECT_EQ(codes.back(), 39);
    zelk_video_free(video);

    // Freed with pictures waiting to be taken and units waiting to be decoded: no wait on them.
    ASSERT_EQ(zelk_video_new(&video, 0, 0, 0, 60, ZELK_COLOR_FORMAT_RGBA), ZELK_OK);
    ASSERT_EQ(zelk_video_set(video, "async", 1), ZELK_OK);
    for (const auto& unit : stream.units) hand(unit);
    zelk_video_free(video);
}

}  // namespace
