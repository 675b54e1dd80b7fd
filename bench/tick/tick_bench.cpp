// One frame tick's cost on the phone peer's 1440x1080 stream: cutting a unit out of the receive
// buffer, decoding it with libzelk, and turning the picture upright (rotation 0 costs nothing,
// 90 renders a turned copy). The reference, measured in the same run, is a plain memcpy of one
// 1440x1080 32-bit picture; the budget is the 10 ms between ticks.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "frames/tick.h"
#include "frames/video.h"
#include "phonepeer/encoder.h"

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct Stage {
    std::vector<double> samples;
    void add(double ms) { samples.push_back(ms); }
    double median() {
        if (samples.empty()) return 0;
        std::sort(samples.begin(), samples.end());
        return samples[samples.size() / 2];
    }
    double p95() {
        if (samples.empty()) return 0;
        std::sort(samples.begin(), samples.end());
        return samples[samples.size() * 95 / 100];
    }
};

}  // namespace

int main() {
    const int width = 1440, height = 1080, pictures = 120;
    plimo::phonepeer::EncoderSettings settings;
    settings.width = width;
    settings.height = height;
    settings.fps = 30;
    settings.bitrate = 6'000'000;
    std::printf("encoding %d pictures of %dx%d with the phone peer's encoder...\n", pictures, width,
                height);
    auto stream = plimo::phonepeer::encode_test_stream(settings, pictures);
    stream.insert(stream.end(), {0, 0, 0, 1});  // lets the last unit be cut

    // As the tick turns pictures (reusing surfaces), and with a new surface for every picture.
    struct Run {
        int rotation;
        bool reuse;
    };
    for (Run run : {Run{0, true}, Run{90, true}, Run{90, false}}) {
        int rotation = run.rotation;
        SurfacePool pool;
        auto buffer = std::make_shared<ReceiveBuffer>();
        buffer->append(stream.data(), stream.size());
        Video video(0, 0, 0, 60, ColorFormat::RGBA);
        auto context = CIContext::contextWithOptions({});
        Stage cut, decode, correct, tick;
        FrameSurface current;
        for (;;) {
            auto began = Clock::now();
            auto t = Clock::now();
            auto unit = buffer->next_nalu();
            cut.add(ms_since(t));
            if (!unit) break;
            t = Clock::now();
            auto [frame, size] = video.decode_frame(unit->buffer());
            decode.add(ms_since(t));
            if (frame && size > 0) {
                t = Clock::now();
                current = rotate_iosurface(FrameSurface::retain(video.iosurface()), rotation,
                                           *context, nullptr, run.reuse ? &pool : nullptr);
                correct.add(ms_since(t));
                tick.add(ms_since(began));
            }
        }
        std::printf(
            "rotation %3d%s: %zu pictures; per unit: cut %.3f ms (p95 %.3f), decode %.2f ms; per "
            "picture: "
            "correct %.2f ms; whole tick with a picture: median %.2f ms, p95 %.2f ms\n",
            rotation, run.reuse ? "" : " (new surfaces)", correct.samples.size(), cut.median(),
            cut.p95(), decode.median(), correct.median(), tick.median(), tick.p95());
    }

    std::vector<std::uint8_t> a(std::size_t(width) * height * 4, 1), b(a.size());
    Stage copy;
    for (int i = 0; i < 200; ++i) {
        auto t = Clock::now();
        std::memcpy(b.data(), a.data(), a.size());
        copy.add(ms_since(t));
        a[i] = b[i + 1];
    }
    std::printf(
        "reference: memcpy of one %dx%d 32-bit picture: median %.3f ms; tick budget 10 ms\n", width,
        height, copy.median());
    return 0;
}
