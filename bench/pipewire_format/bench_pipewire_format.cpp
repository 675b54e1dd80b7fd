// What the camera's PipeWire node pays per picture for each format it offers, against a plain
// memcpy of the 1440x1080 BGRA picture (what a BGRA or BGRx consumer costs), in one run: the
// node's own conversion (libyuv) beside libswscale's for the same formats, so that the faster one
// is the one the node uses. Jobs take turns within each round, so that a change of the machine's
// load touches all alike; each figure is the median over the rounds of the job's time and of its
// ratio to the memcpy of the same round.
//
//   bench_pipewire_format [--rounds N]
#include "PipeWireFormat.h"
#include "common/interleaved.h"

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

using namespace plimo_camera_service;

namespace {

constexpr int kWidth = 1440, kHeight = 1080;

}  // namespace

int main(int argc, char** argv) {
    int rounds = 60;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::string(argv[i]) == "--rounds") rounds = std::max(1, std::atoi(argv[i + 1]));

    std::vector<uint8_t> src(static_cast<size_t>(kWidth) * kHeight * 4);
    for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<uint8_t>(i * 2654435761u >> 24);
    std::vector<uint8_t> dst(src.size()), scratch;
    const PictureView view{src.data(), kWidth, kHeight, static_cast<size_t>(kWidth) * 4,
                           ChannelOrder::kBGR};

    std::vector<bench::Job> jobs;
    jobs.push_back({"memcpy BGRA", [&] { std::memcpy(dst.data(), src.data(), src.size()); }});
    for (NodeFormat f : {NodeFormat::kNV12, NodeFormat::kI420, NodeFormat::kYUY2}) {
        const size_t size = layoutOf(f, kWidth, kHeight).size;
        jobs.push_back({std::string("libyuv ") + nameOf(f),
                        [&, f, size] { convertPicture(view, f, dst.data(), size, scratch); }});
    }
    struct Sws {
        const char* name;
        AVPixelFormat format;
    };
    std::vector<SwsContext*> contexts;
    for (const Sws s : {Sws{"NV12", AV_PIX_FMT_NV12}, Sws{"I420", AV_PIX_FMT_YUV420P},
                        Sws{"YUY2", AV_PIX_FMT_YUYV422}}) {
        SwsContext* ctx = sws_getContext(kWidth, kHeight, AV_PIX_FMT_BGRA, kWidth, kHeight,
                                         s.format, SWS_POINT, nullptr, nullptr, nullptr);
        if (!ctx) continue;
        contexts.push_back(ctx);
        const AVPixelFormat format = s.format;
        jobs.push_back({std::string("libswscale ") + s.name, [&, ctx, format] {
                            const uint8_t* in[1] = {src.data()};
                            const int in_stride[1] = {kWidth * 4};
                            uint8_t* out[3] = {dst.data(), dst.data() + kWidth * kHeight,
                                               dst.data() + kWidth * kHeight * 5 / 4};
                            int out_stride[3] = {kWidth, kWidth / 2, kWidth / 2};
                            if (format == AV_PIX_FMT_NV12) out_stride[1] = kWidth;
                            if (format == AV_PIX_FMT_YUYV422) out_stride[0] = kWidth * 2;
                            sws_scale(ctx, in, in_stride, 0, kHeight, out, out_stride);
                        }});
    }

    bench::run_interleaved(jobs, rounds);
    std::printf("1440x1080 BGRA picture, %d rounds, median per picture\n", rounds);
    bench::print_jobs(jobs, "memcpy");
    for (SwsContext* ctx : contexts) sws_freeContext(ctx);
    return 0;
}
