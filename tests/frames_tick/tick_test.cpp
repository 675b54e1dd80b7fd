// The frame tick and the turning of pictures: the orientation table checked on pixels, the
// tick's handling of units and pictures with a scripted decoder, and reference balance.
#include <gtest/gtest.h>

#include <CoreFoundation/CoreFoundation.h>
#include <IOSurface/IOSurface.h>
#include <glib.h>

#include <algorithm>
#include <cstring>
#include <tuple>
#include <deque>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "cf/surface.h"
#include "frames/tick.h"

namespace {

constexpr OSType kRGBA = 0x52474241;  // 'RGBA'

// A width x height RGBA surface whose pixel (x, y) is (x, y, 7, 255).
FrameSurface coordinate_surface(int width, int height) {
    FrameSurface surface = cf::create_surface({width, height, kRGBA});
    IOSurfaceLock(surface.get(), 0, nullptr);
    auto* base = static_cast<std::uint8_t*>(IOSurfaceGetBaseAddress(surface.get()));
    std::size_t row = IOSurfaceGetBytesPerRow(surface.get());
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            std::uint8_t* p = base + y * row + x * 4;
            p[0] = static_cast<std::uint8_t>(x), p[1] = static_cast<std::uint8_t>(y), p[2] = 7,
            p[3] = 255;
        }
    IOSurfaceUnlock(surface.get(), 0, nullptr);
    return surface;
}

// The source coordinate that pixel (x, y) of the output shows.
std::pair<int, int> pixel_source(const FrameSurface& surface, int x, int y) {
    IOSurfaceLock(surface.get(), kIOSurfaceLockReadOnly, nullptr);
    auto* base = static_cast<const std::uint8_t*>(IOSurfaceGetBaseAddress(surface.get()));
    const std::uint8_t* p = base + y * IOSurfaceGetBytesPerRow(surface.get()) + x * 4;
    std::pair<int, int> source{p[0], p[1]};
    EXPECT_EQ(p[2], 7);
    EXPECT_EQ(p[3], 255);
    IOSurfaceUnlock(surface.get(), kIOSurfaceLockReadOnly, nullptr);
    return source;
}

}  // namespace

TEST(Rotate, TurnsClockwiseByTheTable) {
    auto context = CIContext::contextWithOptions({});
    const int w = 5, h = 3;
    FrameSurface input = coordinate_surface(w, h);
    struct Case {
        int rotation, out_w, out_h;
        // Where the input's top-left and top-right corners end up.
        std::pair<int, int> top_left_at, top_right_at;
    } cases[] = {
        {90, h, w, {h - 1, 0}, {h - 1, w - 1}},
        {180, w, h, {w - 1, h - 1}, {0, h - 1}},
        {270, h, w, {0, w - 1}, {0, 0}},
    };
    for (const auto& c : cases) {
        FrameSurface out = rotate_iosurface(input, c.rotation, *context, nullptr);
        ASSERT_TRUE(out) << c.rotation;
        ASSERT_NE(out.get(), input.get());
        EXPECT_EQ(out.size(), std::make_pair(c.out_w, c.out_h)) << c.rotation;
        EXPECT_EQ(IOSurfaceGetPixelFormat(out.get()), kRGBA);
        EXPECT_EQ(IOSurfaceGetBytesPerElement(out.get()), 4u);
        EXPECT_EQ(IOSurfaceGetBytesPerRow(out.get()),
                  IOSurfaceAlignProperty(kIOSurfaceBytesPerRow, c.out_w * 4));
        EXPECT_EQ(pixel_source(out, c.top_left_at.first, c.top_left_at.second),
                  std::make_pair(0, 0))
            << c.rotation;
        EXPECT_EQ(pixel_source(out, c.top_right_at.first, c.top_right_at.second),
                  std::make_pair(w - 1, 0))
            << c.rotation;
        // Every pixel, not only the corners.
        for (int y = 0; y < c.out_h; ++y)
            for (int x = 0; x < c.out_w; ++x) {
                std::pair<int, int> expected = c.rotation == 90 ? std::make_pair(y, h - 1 - x)
                                               : c.rotation == 180
                                                   ? std::make_pair(w - 1 - x, h - 1 - y)
                                                   : std::make_pair(w - 1 - y, x);
                ASSERT_EQ(pixel_source(out, x, y), expected)
                    << c.rotation << " at " << x << "," << y;
            }
        EXPECT_EQ(CFGetRetainCount(out.get()), 1) << "the caller owns the one reference";
    }
}

TEST(Rotate, ZeroEmptyAndUnknownRotations) {
    auto context = CIContext::contextWithOptions({});
    FrameSurface input = coordinate_surface(4, 2);
    EXPECT_EQ(rotate_iosurface(input, 0, *context, nullptr).get(), input.get());
    EXPECT_FALSE(rotate_iosurface(FrameSurface(), 90, *context, nullptr));
    for (int bad : {45, -90, 360, 1})
        EXPECT_THROW(rotate_iosurface(input, bad, *context, nullptr), std::invalid_argument) << bad;
    EXPECT_EQ(CFGetRetainCount(input.get()), 1);
}

// A decoder's 4:2:0 picture comes out as BGRA at every rotation, 0 included, at the turned size;
// the colours themselves are Core Image's to get right.
TEST(Rotate, FourTwoZeroPicturesComeOutInBgraAtEveryRotation) {
    auto context = CIContext::contextWithOptions({});
    FrameSurface input = cf::create_surface({6, 4, 0x34323076 /*420v*/, 1});
    ASSERT_TRUE(input);
    // Luma: white on the left half, black on the right; chroma neutral.
    auto* luma = static_cast<uint8_t*>(IOSurfaceGetBaseAddressOfPlane(input.get(), 0));
    auto* chroma = static_cast<uint8_t*>(IOSurfaceGetBaseAddressOfPlane(input.get(), 1));
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 6; ++x)
            luma[y * IOSurfaceGetBytesPerRowOfPlane(input.get(), 0) + x] = x < 3 ? 235 : 16;
    for (int y = 0; y < 2; ++y)
        std::memset(chroma + y * IOSurfaceGetBytesPerRowOfPlane(input.get(), 1), 128, 6);
    for (auto [rotation, w, h] : {std::tuple{0, 6, 4}, {90, 4, 6}, {180, 6, 4}, {270, 4, 6}}) {
        FrameSurface out = rotate_iosurface(input, rotation, *context, nullptr);
        ASSERT_TRUE(out) << rotation;
        EXPECT_EQ(IOSurfaceGetPixelFormat(out.get()), 0x42475241u /*BGRA*/) << rotation;
        EXPECT_EQ(out.size(), std::make_pair(w, h)) << rotation;
        // The white half: on top after a quarter turn clockwise, at the bottom after 270.
        const auto* base = static_cast<const uint8_t*>(IOSurfaceGetBaseAddress(out.get()));
        const size_t row = IOSurfaceGetBytesPerRow(out.get());
        const int wx = rotation == 180 ? w - 1 : 0, wy = rotation == 270 ? h - 1 : 0;
        EXPECT_GE(base[wy * row + wx * 4 + 1], 250) << rotation;
        EXPECT_LE(base[(h - 1 - wy) * row + (w - 1 - wx) * 4 + 1], 5) << rotation;
    }
}

TEST(Size, OfSurfacesAndRawReferences) {
    FrameSurface s = coordinate_surface(7, 3);
    EXPECT_EQ(iosurface_size(s), std::make_pair(7, 3));
    EXPECT_EQ(iosurface_size(s.get()), std::make_pair(7, 3));
    EXPECT_THROW(iosurface_size(static_cast<IOSurfaceRef>(nullptr)), std::invalid_argument);
    EXPECT_THROW(iosurface_size(FrameSurface()), std::invalid_argument);
}

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes unit(int header, Bytes payload = {1, 2, 3}) {
    Bytes out(5 + payload.size());
    out[3] = 1;
    out[4] = static_cast<std::uint8_t>(header);
    std::copy(payload.begin(), payload.end(), out.begin() + 5);
    return out;
}

Bytes meta(const std::string& text) {
    return unit(0x1F, Bytes(text.begin(), text.end()));
}

// A tick whose decoder completes a picture for every unit whose header byte is 0x65 (an IDR
// slice here), showing the one surface it owns, as the real decoder shows its newest.
class ScriptedTick : public FrameTick {
  public:
    ScriptedTick(int width, int height)
        : FrameTick(std::make_shared<ReceiveBuffer>()),
          decoder_surface(coordinate_surface(width, height)) {}

    void feed(const Bytes& bytes) { buffer_->append(bytes.data(), bytes.size()); }
    ReceiveBuffer& buffer() { return *buffer_; }
    const SurfacePool& pool() const { return pool_; }

    bool stop = false;
    FrameSurface decoder_surface;
    std::chrono::milliseconds decode_time{0};  // how long each decode takes
    std::vector<int> decoded_types;
    std::vector<int> decoded_headers;
    std::vector<IOSurfaceRef> shown;
    std::vector<std::pair<int, int>> shown_sizes;
    int refits = 0;

  protected:
    bool stopped() const override { return stop; }
    std::pair<const std::uint8_t*, std::size_t> decode_frame(const NALU& u) override {
        decoded_types.push_back(u.type());
        decoded_headers.push_back(u.size() > 4 ? u.data()[4] : -1);
        if (decode_time.count() > 0) std::this_thread::sleep_for(decode_time);
        static const std::uint8_t frame = 1;
        if (u.size() > 4 && u.data()[4] == 0x65) return {&frame, 1};
        return {nullptr, 0};
    }
    IOSurfaceRef decoded_surface() override { return decoder_surface.get(); }
    void show(const FrameSurface& s) override {
        shown.push_back(s.get());
        shown_sizes.push_back(s.size());
    }
    void rotation_changed() override { ++refits; }
};

}  // namespace

Bytes concat(std::initializer_list<Bytes> units) {
    Bytes out;
    for (const Bytes& u : units) out.insert(out.end(), u.begin(), u.end());
    return out;
}

TEST(Tick, WorksOffEverythingWaitingAndShowsOnlyTheNewestPicture) {
    ScriptedTick tick(8, 6);
    // Parameter set, a slice that completes nothing, a picture; a turn; another picture.
    tick.feed(concat({unit(0x67), unit(0x41), unit(0x65), meta("r=90"), unit(0x65), meta("r=0")}));
    tick.feed({0, 0, 0, 1});
    EXPECT_EQ(tick.update(), 1);
    EXPECT_EQ(tick.decoded_types, (std::vector<int>{7, 1, 5, 5}))
        << "every unit decoded: all are references";
    // The first picture is stale once the second is complete; the second keeps the rotation it
    // was taken with, though the phone turned back after it.
    using Size = std::pair<int, int>;
    EXPECT_EQ(tick.shown_sizes, (std::vector<Size>{{6, 8}}));
    EXPECT_EQ(tick.rotation(), 0);
    EXPECT_EQ(tick.refits, 2);
    EXPECT_EQ(tick.surface().size(), Size(6, 8));

    EXPECT_EQ(tick.update(), 1);
    EXPECT_EQ(tick.shown.size(), 1u) << "nothing left to show";
    tick.feed(concat({unit(0x65), {0, 0, 0, 1}}));
    tick.update();
    EXPECT_EQ(tick.shown_sizes.back(), Size(8, 6));
}

TEST(Tick, TheReaderWakesTheTickOnTheMainQueueOnceAUnitIsComplete) {
    ScriptedTick tick(8, 6);
    tick.wake_on_complete_units();
    auto turn_main_loop = [] {
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
    };
    // The reader's thread: the first append completes the parameter set, the second the picture.
    std::thread reader([&] {
        tick.feed(concat({unit(0x67), unit(0x65)}));
        tick.feed({0, 0, 0, 1});
    });
    reader.join();
    EXPECT_TRUE(tick.shown.empty())
        << "the tick runs on the main queue, not on the reader's thread";
    turn_main_loop();
    EXPECT_EQ(tick.decoded_types, (std::vector<int>{7, 5}));
    EXPECT_EQ(tick.shown.size(), 1u) << "one wake-up, without the timer";

    // A partial unit (the rest of the one whose start code came last) wakes nothing; once
    // waking has ended, a queued wake-up does nothing.
    const Bytes whole = unit(0x65);
    const Bytes body(whole.begin() + 4, whole.end());
    tick.feed(body);
    turn_main_loop();
    EXPECT_EQ(tick.decoded_types.size(), 2u);
    tick.feed({0, 0, 0, 1});
    tick.stop_waking();
    turn_main_loop();
    EXPECT_EQ(tick.decoded_types.size(), 2u);
    EXPECT_EQ(tick.buffer().size(), 4 + body.size() + 4);
}

TEST(Tick, SlowDecodingKeepsTheWindowResponsiveThenSkipsToTheNextIdr) {
    // Each tick stops once its budget is spent and shows what it has.
    ScriptedTick tick(8, 6);
    tick.decode_time = FrameTick::work_budget / 2 + std::chrono::milliseconds(1);
    for (int i = 0; i < 5; ++i) tick.feed(unit(0x65));
    tick.feed({0, 0, 0, 1});
    // Two decodes fit the budget; a loaded machine may oversleep the first past it, never more.
    tick.update();
    const auto first = tick.decoded_types.size();
    EXPECT_GE(first, 1u);
    EXPECT_LE(first, 2u);
    EXPECT_EQ(tick.shown.size(), 1u);
    tick.update();
    EXPECT_GE(tick.decoded_types.size(), first + 1);
    EXPECT_LE(tick.decoded_types.size(), first + 2);
    EXPECT_EQ(tick.shown.size(), 2u);

    // A decoder that never catches up: after the limit of ticks behind, pictures that nothing
    // refers to (nal_ref_idc 0) are passed over; after the limit again, the slices up to the next
    // resume point (here a recovery point) are, and decoding resumes there.
    ScriptedTick behind(8, 6);
    behind.decode_time = FrameTick::work_budget + std::chrono::milliseconds(1);
    const int limit = FrameTick::behind_ticks_limit;
    Bytes backlog;
    for (int i = 0; i < 3 * limit + 40; ++i)
        backlog = concat({backlog, unit(0x41, {0x80}), unit(0x01, {0x80})});
    const Bytes recovery_point = unit(0x06, {0x06, 0x01, 0x00});
    behind.feed(concat({backlog, recovery_point, unit(0x65), {0, 0, 0, 1}}));
    for (int i = 0; i < limit; ++i) behind.update();
    ASSERT_EQ(behind.decoded_headers.size(), static_cast<std::size_t>(limit));
    EXPECT_EQ(std::count(behind.decoded_headers.begin(), behind.decoded_headers.end(), 0x01),
              limit / 2)
        << "both kinds decoded while not yet behind";
    behind.decoded_headers.clear();
    for (int i = 0; i < limit; ++i) behind.update();
    for (int header : behind.decoded_headers) EXPECT_EQ(header, 0x41);
    EXPECT_EQ(behind.decoded_headers.size(), static_cast<std::size_t>(limit));
    const std::size_t before_skip = behind.decoded_types.size();
    behind.update();
    behind.update();
    EXPECT_EQ(
        std::vector<int>(behind.decoded_types.begin() + before_skip, behind.decoded_types.end()),
        (std::vector<int>{6, 5}))
        << "the slices before the recovery point are skipped";
    EXPECT_EQ(behind.shown.size(), 1u);
}

namespace {

// A decoder that holds pictures back after a gap, as libzelk does: every first slice completes a
// picture; after a gap it is whole again at an IDR (0x65) or at the picture after a recovery
// point SEI; meanwhile it hands out its best pictures only when asked. The clock is the test's.
class RecoveringTick : public ScriptedTick {
  public:
    RecoveringTick() : ScriptedTick(8, 6) {}
    std::chrono::steady_clock::time_point clock{};
    bool recovering = false, partial = false, recovery_seen = false;
    double held = 0;
    std::vector<bool> shown_whole;  // per picture shown

  protected:
    std::pair<const std::uint8_t*, std::size_t> decode_frame(const NALU& u) override {
        decoded_types.push_back(u.type());
        static const std::uint8_t frame = 1;
        if (u.size() <= 5) return {nullptr, 0};
        if (u.type() == 6 && u.data()[5] == 6) recovery_seen = true;
        const bool first_slice = u.type() >= 1 && u.type() <= 5 && (u.data()[5] & 0x80);
        if (!first_slice) return {nullptr, 0};
        if (u.type() == 5 || recovery_seen) recovering = false;
        recovery_seen = false;
        last_whole_ = !recovering;
        if (recovering && !partial) {
            ++held;
            return {nullptr, 0};
        }
        if (!recovering) partial = false;
        return {&frame, 1};
    }
    void show(const FrameSurface& s) override {
        ScriptedTick::show(s);
        shown_whole.push_back(last_whole_);
    }
    bool decoder_gap() override {
        recovering = true;
        partial = false;
        return true;
    }
    bool decoder_partial() override { return partial = true; }
    bool decoder_partial_pending() override { return partial; }
    double decoder_held_back() override { return held; }
    std::chrono::steady_clock::time_point now() const override { return clock; }

  private:
    bool last_whole_ = true;
};

}  // namespace

// After a gap, nothing is shown until the decoder is whole again, for at most the resume bound;
// then its best pictures are shown until it is whole again.
TEST(Tick, AfterAGapPicturesWaitForAWholeOneWithinTheBound) {
    using namespace std::chrono_literals;
    const Bytes p = unit(0x41, {0x80}), idr = unit(0x65, {0x80}),
                recovery = unit(0x06, {0x06, 0x01, 0x00});
    struct Row {
        const char* name;
        int resume_at;      // pictures after the gap at which the stream is whole again
        Bytes resume;       // what makes it whole there
        int shown_partial;  // pictures shown not whole, at 30 per second
        std::chrono::milliseconds silent{0};  // the phone silent after the gap, ticks still running
    } rows[] = {
        {"recovery point after 0.5 s", 15, concat({recovery, p}), 0},
        {"IDR after 0.9 s", 27, idr, 0},
        // The bound passes at the 31st picture (1023 ms); the next 29 are shown as they come.
        {"IDR after 2 s", 60, idr, 29},
        // The silence does not count against the bound: the refresh is waited for in full.
        {"3 s silent, then a recovery point after 0.5 s", 15, concat({recovery, p}), 0, 3000ms},
        {"3 s silent, then an IDR after 2 s", 60, idr, 29, 3000ms},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        RecoveringTick tick;
        auto picture = [&](const Bytes& units) {
            tick.feed(concat({units, {0, 0, 0, 1}}));
            tick.update();
            tick.buffer().clear();  // the start code alone; clearing it is no gap
            tick.buffer().take_gap();
            tick.clock += 33ms;
        };
        picture(idr);
        picture(p);
        ASSERT_EQ(tick.shown.size(), 2u);
        tick.feed(Bytes(p.begin(), p.begin() + 5));
        tick.buffer().clear();  // a receive timeout drops half a picture
        for (auto quiet = 0ms; quiet < row.silent; quiet += 10ms) {
            tick.update();
            tick.clock += 10ms;
        }
        for (int i = 0; i < row.resume_at; ++i) picture(p);
        picture(row.resume);
        picture(p);
        const auto partial = std::count(tick.shown_whole.begin(), tick.shown_whole.end(), false);
        EXPECT_NEAR(partial, row.shown_partial, 1);
        ASSERT_GE(tick.shown_whole.size(), 2u);
        EXPECT_TRUE(tick.shown_whole[tick.shown_whole.size() - 2]) << "whole again";
        EXPECT_TRUE(tick.shown_whole.back());
        EXPECT_EQ(tick.shown.size(), 2u + partial + 2) << "every picture once whole again";
    }
}

TEST(Tick, AfterAGapDecodingResumesAtTheNextIdr) {
    ScriptedTick tick(8, 6);
    tick.feed(concat({unit(0x65), {0, 0, 0, 1}}));
    tick.update();
    ASSERT_EQ(tick.shown.size(), 1u);
    tick.buffer().clear();  // a receive error or a silence dropped a partial unit
    // P-slices (first slice of a picture: first_mb_in_slice 0), parameter sets, then an IDR.
    tick.feed(concat({unit(0x41, {0x80}),
                      unit(0x41, {0x80}),
                      unit(0x67),
                      unit(0x65),
                      unit(0x41, {0x80}),
                      {0, 0, 0, 1}}));
    tick.decoded_types.clear();
    tick.update();
    EXPECT_EQ(tick.decoded_types, (std::vector<int>{7, 5, 1}));
    EXPECT_EQ(tick.shown.size(), 2u);
}

TEST(Tick, ACapKeepsTheNewestRotationOfTheDroppedBytes) {
    ScriptedTick tick(8, 6);
    Bytes burst = concat({meta("r=90"),
                          unit(0x41, Bytes(ReceiveBuffer::cap_bytes / 2, 9)),
                          meta("r=270"),
                          unit(0x41, Bytes(ReceiveBuffer::cap_bytes / 2, 9)),
                          meta("r=x"),
                          {0, 0, 0, 1}});
    tick.feed(burst);
    tick.update();
    EXPECT_EQ(tick.buffer().size(), 0u);
    EXPECT_TRUE(tick.decoded_types.empty());
    EXPECT_EQ(tick.rotation(), 270);
    // P-slices after the cap are decoded against missing references: skipped up to the IDR.
    tick.feed(concat({unit(0x41, {0x80}), unit(0x65), {0, 0, 0, 1}}));
    tick.update();
    EXPECT_EQ(tick.decoded_types, (std::vector<int>{5}));
    EXPECT_EQ(tick.shown_sizes, (std::vector<std::pair<int, int>>{{6, 8}}));
}

TEST(Tick, RotationZeroShowsTheDecodersOwnSurface) {
    ScriptedTick tick(1920, 1080);
    tick.feed(unit(0x65));
    tick.feed({0, 0, 0, 1});
    tick.update();
    ASSERT_EQ(tick.shown.size(), 1u);
    EXPECT_EQ(tick.shown[0], tick.decoder_surface.get());
    EXPECT_EQ(tick.surface().get(), tick.decoder_surface.get());
    EXPECT_EQ(tick.surface().size(), std::make_pair(1920, 1080));
}

TEST(Tick, StopEndsTheTickWithoutTouchingTheBuffer) {
    ScriptedTick tick(8, 6);
    Bytes big(ReceiveBuffer::cap_bytes + 1, 0);
    tick.feed(big);
    tick.stop = true;
    EXPECT_EQ(tick.update(), 0);
    EXPECT_EQ(tick.buffer().size(), big.size());
}

TEST(Tick, CapComesBeforeTheCut) {
    ScriptedTick tick(8, 6);
    Bytes burst = unit(0x65, Bytes(ReceiveBuffer::cap_bytes, 9));
    burst.insert(burst.end(), {0, 0, 0, 1});
    tick.feed(burst);
    tick.update();
    EXPECT_EQ(tick.buffer().size(), 0u);
    EXPECT_TRUE(tick.decoded_types.empty());
    EXPECT_FALSE(tick.surface());
}

TEST(Tick, BadInputDropsPicturesAndLeaksNothing) {
    ScriptedTick tick(8, 6);
    tick.feed(concat(
        {unit(0x65), meta("r=9\xff"), unit(0x65)}));  // not UTF-8: reported, rotation unchanged
    tick.feed({0, 0, 0, 1});
    tick.update();
    EXPECT_EQ(tick.shown.size(), 1u)
        << "the picture before the bad unit is shown, then the tick ends";
    EXPECT_EQ(tick.decoded_types.size(), 1u);
    tick.update();
    EXPECT_EQ(tick.rotation(), 0);
    EXPECT_EQ(tick.shown.size(), 2u);
    FrameSurface before = tick.surface();

    tick.feed(
        concat({meta("r=45"), unit(0x65), unit(0x65)}));  // no orientation: every picture dropped
    tick.update();
    tick.update();
    EXPECT_EQ(tick.rotation(), 45);
    EXPECT_EQ(tick.shown.size(), 2u) << "pictures under rotation 45 are neither shown nor kept";
    EXPECT_EQ(tick.surface(), before);
    before = FrameSurface();
    // Only the decoder's own holder and the current picture hold the decoder's surface.
    EXPECT_EQ(CFGetRetainCount(tick.decoder_surface.get()), 2);

    tick.feed(concat({meta("r=180"), unit(0x65)}));
    tick.feed({0, 0, 0, 1});
    tick.update();
    EXPECT_EQ(tick.shown.size(), 3u);
    EXPECT_EQ(tick.surface().size(), std::make_pair(8, 6));
    EXPECT_EQ(CFGetRetainCount(tick.decoder_surface.get()), 1);
}

TEST(Tick, ReferencesBalanceOverALongRunAt90) {
    ScriptedTick tick(64, 48);
    tick.feed(meta("r=90"));
    tick.feed(unit(0x65));
    tick.update();       // the metadata; the picture is not complete until the next unit comes
    FrameSurface first;  // our own reference on the first turned picture
    for (int i = 0; i < 500; ++i) {
        tick.feed(unit(0x65));
        tick.update();
        if (i == 0) first = tick.surface();
    }
    ASSERT_TRUE(first);
    EXPECT_EQ(tick.shown.size(), 500u);
    EXPECT_LE(std::set<IOSurfaceRef>(tick.shown.begin(), tick.shown.end()).size(), 4u)
        << "turned surfaces are reused, not made anew for every picture";
    EXPECT_EQ(CFGetRetainCount(first.get()), 2) << "ours and the reuse pool's, nothing more";
    EXPECT_EQ(CFGetRetainCount(tick.decoder_surface.get()), 1)
        << "no reference kept on the decoder's";
    EXPECT_EQ(CFGetRetainCount(tick.surface().get()),
              3);  // the tick's, the pool's and this temporary's
}

namespace {

void fill(const FrameSurface& s, std::uint8_t value) {
    IOSurfaceLock(s.get(), 0, nullptr);
    auto* base = static_cast<std::uint8_t*>(IOSurfaceGetBaseAddress(s.get()));
    for (std::size_t i = 0; i < IOSurfaceGetAllocSize(s.get()); i += 4)
        base[i] = base[i + 1] = base[i + 2] = value, base[i + 3] = 255;
    IOSurfaceUnlock(s.get(), 0, nullptr);
}

Bytes pixels(const FrameSurface& s) {
    IOSurfaceLock(s.get(), kIOSurfaceLockReadOnly, nullptr);
    auto* base = static_cast<const std::uint8_t*>(IOSurfaceGetBaseAddress(s.get()));
    Bytes copy(base, base + IOSurfaceGetAllocSize(s.get()));
    IOSurfaceUnlock(s.get(), kIOSurfaceLockReadOnly, nullptr);
    return copy;
}

}  // namespace

TEST(Tick, ReusedSurfacesNeverOverwriteOnesStillHeldOrInUse) {
    auto tick = std::make_unique<ScriptedTick>(16, 8);
    tick->feed(meta("r=90"));
    std::uint8_t value = 1;
    auto picture = [&] {
        fill(tick->decoder_surface, value++);
        std::size_t before = tick->shown.size();
        tick->feed(unit(0x65));
        tick->update();
        return tick->shown.size() > before;
    };
    tick->update();  // the metadata
    tick->feed(unit(0x65));
    while (!picture()) {
    }
    FrameSurface held = tick->surface();  // held by reference, as the preview holds what it shows
    Bytes held_pixels = pixels(held);
    ASSERT_TRUE(picture());
    // Used but not referenced in this process, as the virtual camera uses what it sends.
    IOSurfaceRef used = tick->surface().get();
    IOSurfaceIncrementUseCount(used);
    Bytes used_pixels = pixels(tick->surface());
    std::set<IOSurfaceRef> distinct;
    for (int i = 0; i < 30; ++i) {
        ASSERT_TRUE(picture());
        distinct.insert(tick->surface().get());
        // Every picture comes out whole from whichever surface it was written into.
        Bytes now = pixels(tick->surface());
        EXPECT_EQ(now[0], static_cast<std::uint8_t>(value - 1)) << i;
    }
    EXPECT_EQ(pixels(held), held_pixels);
    EXPECT_EQ(pixels(FrameSurface::retain(used)), used_pixels);
    EXPECT_EQ(distinct.count(held.get()) + distinct.count(used), 0u);
    EXPECT_LE(distinct.size(), 2u) << "free surfaces are taken again";
    IOSurfaceDecrementUseCount(used);
    tick.reset();
    EXPECT_EQ(CFGetRetainCount(held.get()), 1) << "the tick and its pool let go of everything";
}

TEST(Tick, ThePoolStopsMakingSurfacesOnceItCoversWhatTheCameraHolds) {
    ScriptedTick tick(64, 48);
    tick.feed(meta("r=90"));
    std::deque<IOSurfaceRef> in_camera;  // the newest pictures, in use by another process
    auto picture = [&] {
        tick.feed(unit(0x65));
        tick.update();
        IOSurfaceRef newest = tick.surface().get();
        if (newest && (in_camera.empty() || in_camera.back() != newest)) {
            IOSurfaceIncrementUseCount(newest);
            in_camera.push_back(newest);
        }
        if (in_camera.size() > 6) {
            IOSurfaceDecrementUseCount(in_camera.front());
            in_camera.pop_front();
        }
    };
    for (int i = 0; i < 50; ++i) picture();
    const unsigned long warm = tick.pool().made();
    for (int i = 0; i < 300; ++i) picture();
    EXPECT_EQ(tick.pool().made(), warm) << "no new surface in steady state";
    EXPECT_LE(warm, 9u);
    for (IOSurfaceRef s : in_camera) IOSurfaceDecrementUseCount(s);
}

namespace {

// A decoder beside the UI thread: units are only handed over; each IDR slice makes a picture that
// is ready later, with the rotation tag in force when its unit was handed over.
class BesideTick : public ScriptedTick {
  public:
    BesideTick() : ScriptedTick(8, 6) {}
    using ScriptedTick::feed;  // the bytes; feed() of a picture is the camera's, below
    std::chrono::steady_clock::time_point clock{};
    double backlog = 0;
    std::vector<int> tags;  // as the tick sets them
    std::deque<int> ready;  // the tag of each picture made and not taken
    std::vector<std::pair<int, int>> fed_sizes;
    bool gaps = true;  // whether the decoder can hold pictures back itself

  protected:
    std::pair<const std::uint8_t*, std::size_t> decode_frame(const NALU& u) override {
        decoded_types.push_back(u.type());
        decoded_headers.push_back(u.size() > 4 ? u.data()[4] : -1);
        decoded_on = std::this_thread::get_id();
        if (u.size() > 4 && u.data()[4] == 0x65) ready.push_back(tag_);
        return {nullptr, 0};
    }
    void rotation_changed() override { refit_on.push_back(std::this_thread::get_id()); }
    std::pair<const std::uint8_t*, std::size_t> collect_frame() override {
        static const std::uint8_t frame = 1;
        if (ready.empty()) return {nullptr, 0};
        taken_ = ready.front();
        ready.pop_front();
        return {&frame, 1};
    }
    std::optional<int> decoded_rotation() override { return taken_; }
    void decoder_tag(int rotation) override { tags.push_back(tag_ = rotation); }
    bool decoder_gap() override { return gaps; }
    double decoder_backlog() override { return backlog; }
    void feed(const FrameSurface& s) override {
        fed_sizes.push_back(s.size());
        fed_on.push_back(std::this_thread::get_id());
    }
    std::chrono::steady_clock::time_point now() const override { return clock; }

  public:
    std::vector<std::thread::id> fed_on;
    std::thread::id decoded_on;
    std::vector<std::thread::id> refit_on;

  private:
    int tag_ = 0;
    int taken_ = 0;
};

}  // namespace

TEST(Tick, BesideEveryPictureGoesToTheCameraTurnedByItsOwnRotation) {
    BesideTick tick;
    using Size = std::pair<int, int>;
    // Three pictures, the phone turning between them; all ready by the next tick.
    tick.feed(concat({unit(0x67),
                      unit(0x65),
                      meta("r=90"),
                      unit(0x65),
                      meta("r=180"),
                      unit(0x65),
                      {0, 0, 0, 1}}));
    tick.update();
    EXPECT_EQ(tick.tags, (std::vector<int>{90, 180}));
    EXPECT_EQ(tick.fed_sizes, (std::vector<Size>{{8, 6}, {6, 8}, {8, 6}}))
        << "every picture, in order, each turned by the rotation it was taken with";
    EXPECT_EQ(tick.shown.size(), 1u) << "the preview only needs the newest";
    EXPECT_EQ(tick.surface().get(), tick.shown.back());
    EXPECT_EQ(tick.update(), 1);
    EXPECT_EQ(tick.fed_sizes.size(), 3u);
}

TEST(Tick, BesideABacklogThatLastsPassesOverUnreferencedPicturesThenSkips) {
    using namespace std::chrono_literals;
    using Headers = std::vector<int>;
    for (bool gaps : {true, false}) {
        SCOPED_TRACE(gaps ? "decoder holds pictures back"
                          : "decoder that cannot hold pictures back");
        BesideTick tick;
        tick.gaps = gaps;
        // Each round hands over what the phone sent meanwhile: a reference picture and one that
        // nothing refers to (nal_ref_idc 0), or an IDR and the latter.
        auto round = [&](std::chrono::milliseconds later, bool idr = false) {
            tick.clock += later;
            tick.decoded_headers.clear();
            tick.feed(
                concat({idr ? unit(0x65) : unit(0x41, {0x80}), unit(0x01, {0x80}), {0, 0, 0, 1}}));
            tick.update();
            Headers handed;
            for (int h : tick.decoded_headers)
                if (h >= 0) handed.push_back(h);  // the round before's last start code, alone
            return handed;
        };
        const Headers both{0x41, 0x01}, referenced{0x41}, none{};
        EXPECT_EQ(round(0ms), both);
        tick.backlog = FrameTick::behind_backlog;
        EXPECT_EQ(round(10ms), both) << "a backlog begins";
        EXPECT_EQ(round(FrameTick::behind_time - 20ms), both) << "not behind for long enough";
        EXPECT_EQ(round(20ms), both);
        // Behind for behind_time: pictures that nothing refers to are passed over.
        EXPECT_EQ(round(10ms), referenced);
        EXPECT_EQ(round(FrameTick::behind_time), referenced);
        // Still behind after another behind_time: slices wait for the next resume point.
        EXPECT_EQ(round(10ms), none);
        tick.backlog = 0;
        EXPECT_EQ(round(10ms, true), (Headers{0x65})) << "decoding again from the IDR";
        EXPECT_EQ(round(10ms), both) << "every picture once caught up";
    }
}

TEST(Tick, APoolOfLargePicturesKeepsFewSparesAfterABurst) {
    constexpr OSType kBGRA = 0x42475241;
    // Twelve held at once (a busy machine), then all let go: a small picture's pool keeps its
    // usual spares, a 3840x2160 one only what its byte allowance covers.
    for (auto [width, height] : {std::pair{64LL, 48LL}, std::pair{3840LL, 2160LL}}) {
        SCOPED_TRACE(width);
        SurfacePool pool;
        const std::size_t row = IOSurfaceAlignProperty(kIOSurfaceBytesPerRow, width * 4);
        std::vector<FrameSurface> held;
        for (int i = 0; i < 12; ++i) held.push_back(pool.take(width, height, kBGRA, 4, row));
        EXPECT_EQ(pool.size(), 12u);
        held.clear();
        ASSERT_TRUE(pool.take(width, height, kBGRA, 4, row));
        const std::size_t allowance =
            std::clamp<std::size_t>(SurfacePool::spare_bytes / (row * height), 1, 4);
        EXPECT_EQ(pool.size(), 1 + allowance);
        if (width == 3840) {
            EXPECT_LE(pool.size(), 2u);
        }
    }
}

TEST(Tick, TheWholeRoadBesideLeavesTheUiThreadOnlyThePreviewAndTheRefit) {
    BesideTick tick;
    tick.wake_on_complete_units();
    tick.run_beside(std::chrono::milliseconds(5));
    // The reader's thread completes the units; nothing on the UI thread takes part until the
    // preview and the refit are posted to it.
    std::thread reader([&] {
        tick.feed(concat({unit(0x67), unit(0x65), meta("r=90"), unit(0x65), {0, 0, 0, 1}}));
    });
    reader.join();
    using Size = std::pair<int, int>;
    // Until the second picture (turned by 90) is shown: the two may come in one tick or two.
    for (int i = 0; i < 500 && (tick.shown_sizes.empty() || tick.shown_sizes.back() != Size(6, 8) ||
                                tick.refit_on.empty());
         ++i) {
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    tick.stop_rendering();
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    EXPECT_EQ(tick.fed_sizes, (std::vector<Size>{{8, 6}, {6, 8}}));
    ASSERT_FALSE(tick.shown.empty());
    EXPECT_EQ(tick.shown_sizes.back(), Size(6, 8));
    EXPECT_NE(tick.decoded_on, std::this_thread::get_id()) << "units go to the decoder beside";
    ASSERT_EQ(tick.refit_on.size(), 1u);
    EXPECT_EQ(tick.refit_on[0], std::this_thread::get_id())
        << "the window is refitted on its thread";
    for (auto id : tick.fed_on) EXPECT_NE(id, std::this_thread::get_id());
    EXPECT_EQ(tick.surface().get(), tick.shown.back());

    // Once rendering has stopped, nothing more reaches the camera or the preview.
    const std::size_t shown = tick.shown.size();
    tick.feed(concat({unit(0x65), {0, 0, 0, 1}}));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    EXPECT_EQ(tick.fed_sizes.size(), 2u);
    EXPECT_EQ(tick.shown.size(), shown);
}
