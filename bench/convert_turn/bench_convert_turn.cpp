// What a decoded 1440x1080 picture costs from the decoder's planes to an upright BGRA picture,
// turned by 0, 90, 180 and 270 degrees, against a plain memcpy of the BGRA picture, in one run:
//   - today's two passes: libswscale's YUV 4:2:0 -> BGRA (as libzelk sets it up: BT.601, limited
//     range) and then the turn of the BGRA picture with CIContext's kernel;
//   - libyuv turning the 4:2:0 planes (a quarter of the bytes of BGRA) and then converting
//     (I420Rotate + I420ToARGBMatrix; libyuv's "ARGB" is B, G, R, A in memory);
//   - libyuv converting and then turning the BGRA picture (I420ToARGBMatrix + ARGBRotate).
// First each libyuv path is checked to make the same picture as today's, within a small
// tolerance; then jobs take turns within each round, and each figure is the median over the
// rounds of the job's time and of its ratio to the memcpy of the same round.
//
//   bench_convert_turn [--rounds N]
#include "CIPixels.h"
#include "common/interleaved.h"

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include <libyuv/convert_argb.h>
#include <libyuv/rotate.h>
#include <libyuv/rotate_argb.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

constexpr int kWidth = 1440, kHeight = 1080;
constexpr int kCw = kWidth / 2, kCh = kHeight / 2;

// 4:2:0 planes of a picture-like image: smooth gradients with a little grain, so that chroma
// upsampling and rounding differences show as they would on a camera's picture.
struct Planes {
    std::vector<uint8_t> y, u, v;
    Planes(int w, int h)
        : y(size_t(w) * h), u(size_t(w / 2) * (h / 2)), v(size_t(w / 2) * (h / 2)) {}
};

Planes make_source() {
    Planes p(kWidth, kHeight);
    unsigned seed = 12345;
    auto grain = [&] { return int((seed = seed * 1103515245u + 12345u) >> 28) - 8; };
    for (int r = 0; r < kHeight; ++r)
        for (int c = 0; c < kWidth; ++c)
            p.y[size_t(r) * kWidth + c] = uint8_t(
                std::clamp(16 + (c * 219 / kWidth + r * 60 / kHeight) % 220 + grain(), 16, 235));
    for (int r = 0; r < kCh; ++r)
        for (int c = 0; c < kCw; ++c) {
            p.u[size_t(r) * kCw + c] = uint8_t(std::clamp(16 + c * 224 / kCw + grain(), 16, 240));
            p.v[size_t(r) * kCw + c] = uint8_t(std::clamp(240 - r * 224 / kCh + grain(), 16, 240));
        }
    return p;
}

// The source pixel of each output pixel for a clockwise turn, as CIContext derives it.
ci_pixels::Map map_of(int degrees) {
    const long w = kWidth, h = kHeight;
    switch (degrees) {
        case 90:
            return {0, 1, 0, -1, 0, h - 1};
        case 180:
            return {-1, 0, w - 1, 0, -1, h - 1};
        case 270:
            return {0, -1, w - 1, 1, 0, 0};
        default:
            return {1, 0, 0, 0, 1, 0};
    }
}

libyuv::RotationMode mode_of(int degrees) {
    switch (degrees) {
        case 90:
            return libyuv::kRotate90;
        case 180:
            return libyuv::kRotate180;
        case 270:
            return libyuv::kRotate270;
        default:
            return libyuv::kRotate0;
    }
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = 40;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::string(argv[i]) == "--rounds") rounds = std::max(1, std::atoi(argv[i + 1]));

    const Planes src = make_source();
    const size_t bgra_bytes = size_t(kWidth) * kHeight * 4;
    std::vector<uint8_t> bgra(bgra_bytes), copy(bgra_bytes);
    for (size_t i = 0; i < bgra.size(); ++i) bgra[i] = uint8_t(i * 2654435761u >> 24);

    // libswscale as libzelk sets it up for a stream that signals no matrix: BT.601, limited.
    SwsContext* sws = sws_getContext(kWidth, kHeight, AV_PIX_FMT_YUV420P, kWidth, kHeight,
                                     AV_PIX_FMT_BGRA, SWS_BICUBIC, nullptr, nullptr, nullptr);
    if (!sws) return 1;
    {
        int *inv_table, *table, src_range, dst_range, brightness, contrast, saturation;
        if (sws_getColorspaceDetails(sws, &inv_table, &src_range, &table, &dst_range, &brightness,
                                     &contrast, &saturation) >= 0)
            sws_setColorspaceDetails(sws, sws_getCoefficients(SWS_CS_DEFAULT), 0, table, dst_range,
                                     brightness, contrast, saturation);
    }
    std::vector<uint8_t> converted(bgra_bytes);  // today's first pass
    auto swscale = [&](uint8_t* out) {
        const uint8_t* in[3] = {src.y.data(), src.u.data(), src.v.data()};
        const int in_stride[3] = {kWidth, kCw, kCw};
        uint8_t* dst[1] = {out};
        const int dst_stride[1] = {kWidth * 4};
        sws_scale(sws, in, in_stride, 0, kHeight, dst, dst_stride);
    };

    std::vector<bench::Job> jobs;
    jobs.push_back({"memcpy BGRA", [&] { std::memcpy(copy.data(), bgra.data(), bgra_bytes); }});
    struct Outputs {
        std::vector<uint8_t> today, planes_first, bgra_first;
    };
    std::vector<Outputs> outputs(4);
    Planes turned(kWidth, kHeight);  // the turned 4:2:0 planes (same sizes, other shape)
    std::vector<uint8_t> unturned(bgra_bytes);
    for (int a = 0; a < 4; ++a) {
        const int degrees = a * 90;
        const bool sideways = degrees % 180 != 0;
        const int ow = sideways ? kHeight : kWidth, oh = sideways ? kWidth : kHeight;
        Outputs& out = outputs[size_t(a)];
        out.today.assign(bgra_bytes, 0);
        out.planes_first.assign(bgra_bytes, 0);
        out.bgra_first.assign(bgra_bytes, 0);
        const std::string turn = std::to_string(degrees);
        // An upright picture is not turned at all today: the decoded surface is shown as it is.
        jobs.push_back({"today " + turn, [&, degrees, ow, oh] {
                            if (degrees == 0) return swscale(out.today.data());
                            swscale(converted.data());
                            ci_pixels::copy_mapped(converted.data(), size_t(kWidth) * 4,
                                                   out.today.data(), size_t(ow) * 4, 4,
                                                   map_of(degrees), 0, 0, size_t(ow), size_t(oh));
                        }});
        jobs.push_back({"libyuv planes " + turn, [&, degrees, ow, oh] {
                            const uint8_t *y = src.y.data(), *u = src.u.data(), *v = src.v.data();
                            int ys = kWidth, cs = kCw;
                            if (degrees != 0) {
                                libyuv::I420Rotate(y, ys, u, cs, v, cs, turned.y.data(), ow,
                                                   turned.u.data(), ow / 2, turned.v.data(), ow / 2,
                                                   kWidth, kHeight, mode_of(degrees));
                                y = turned.y.data(), u = turned.u.data(), v = turned.v.data();
                                ys = ow, cs = ow / 2;
                            }
                            libyuv::I420ToARGBMatrix(y, ys, u, cs, v, cs, out.planes_first.data(),
                                                     ow * 4, &libyuv::kYuvI601Constants, ow, oh);
                        }});
        jobs.push_back({"libyuv BGRA " + turn, [&, degrees, ow] {
                            uint8_t* target = degrees ? unturned.data() : out.bgra_first.data();
                            libyuv::I420ToARGBMatrix(src.y.data(), kWidth, src.u.data(), kCw,
                                                     src.v.data(), kCw, target, kWidth * 4,
                                                     &libyuv::kYuvI601Constants, kWidth, kHeight);
                            if (degrees)
                                libyuv::ARGBRotate(unturned.data(), kWidth * 4,
                                                   out.bgra_first.data(), ow * 4, kWidth, kHeight,
                                                   mode_of(degrees));
                        }});
    }

    // Each way must make today's picture: same shape, every channel within a small tolerance.
    for (auto& job : jobs) job.run();
    std::printf("difference from today's picture (B, G, R; max and mean over all channels):\n");
    bool same = true;
    for (int a = 0; a < 4; ++a) {
        const Outputs& out = outputs[size_t(a)];
        for (const auto* other : {&out.planes_first, &out.bgra_first}) {
            int worst = 0;
            double sum = 0;
            size_t n = 0;
            for (size_t i = 0; i < bgra_bytes; i += 4)
                for (size_t c = 0; c < 3; ++c, ++n) {
                    const int d = std::abs(int(out.today[i + c]) - int((*other)[i + c]));
                    worst = std::max(worst, d);
                    sum += d;
                }
            std::printf("  %3d %-13s max %3d  mean %.2f\n", a * 90,
                        other == &out.planes_first ? "libyuv planes" : "libyuv BGRA", worst,
                        sum / double(n));
            same = same && worst <= 6;
        }
    }
    if (!same) {
        std::printf("the pictures differ: no timing\n");
        return 1;
    }

    bench::run_interleaved(jobs, rounds);
    std::printf("1440x1080 picture, %d rounds, median per picture\n", rounds);
    bench::print_jobs(jobs, "memcpy");
    sws_freeContext(sws);
    return 0;
}
