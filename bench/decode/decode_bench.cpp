// Decoding speed of libzelk (decode + conversion into BGRA surfaces, unit by unit, as the
// application feeds it) against libavcodec used the ordinary way (the parser cuts access units,
// each goes to the decoder whole, libswscale converts every picture to BGRA), both in this process
// on the same stream in memory, with the same thread count and kind, interleaved run by run.
// Prints medians and spread, checks that both sides decoded every picture, and the time from
// handing a unit to libzelk to its picture being ready.
//
//   plimo-bench-decode [--size WxH] [--frames N] [--slices N] [--bframes N] [--runs N]
//                      [--one-processor]
//
// Threads: libzelk chooses its own count (its "threads" property) and the reference gets the
// same. --one-processor runs the whole program on one processor (as on a machine that has one)
// and gives the reference the one thread that libavcodec's automatic count gives there, while
// libzelk keeps its own choice.
#include <sched.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/imgutils.h>
#include <libavutil/log.h>
#include <libswscale/swscale.h>
}

#include "phonepeer/annexb.h"
#include "phonepeer/encoder.h"
#include "zelk/zelk.h"

namespace pp = plimo::phonepeer;
using Clock = std::chrono::steady_clock;

namespace {

double seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[static_cast<std::size_t>(p * (values.size() - 1))];
}

double process_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

struct Run {
    double wall_ms_per_picture = 0;
    double cpu_ms_per_picture = 0;
    long long pictures = 0;
};

// Times one decoding of the whole stream; `decode` answers how many pictures it produced.
Run timed(const std::function<long long()>& decode) {
    const double cpu = process_cpu_seconds();
    const auto start = Clock::now();
    Run run;
    run.pictures = decode();
    const double wall = seconds(Clock::now() - start);
    if (run.pictures > 0) {
        run.wall_ms_per_picture = 1000 * wall / run.pictures;
        run.cpu_ms_per_picture = 1000 * (process_cpu_seconds() - cpu) / run.pictures;
    }
    return run;
}

struct Latency {
    std::vector<double> last_unit_ms, whole_picture_ms;
};

// libzelk, unit by unit, as the application feeds it.
long long decode_zelk(const std::vector<pp::Bytes>& units, Latency* latency) {
    ZelkVideo* video = nullptr;
    if (zelk_video_new(&video, 0, 0, 0, 60, ZELK_COLOR_FORMAT_RGBA) != ZELK_OK) return -1;
    long long pictures = 0;
    auto picture_start = Clock::now();
    bool in_picture = false;
    for (const auto& unit : units) {
        std::uint8_t* frame = nullptr;
        std::size_t size = 0;
        auto before = Clock::now();
        if (!in_picture) picture_start = before;
        in_picture = true;
        zelk_video_decode_frame(video, unit.data(), unit.size(), &frame, &size);
        if (frame) {
            ++pictures;
            if (latency) {
                auto after = Clock::now();
                latency->last_unit_ms.push_back(1000 * seconds(after - before));
                latency->whole_picture_ms.push_back(1000 * seconds(after - picture_start));
            }
            in_picture = false;
        }
    }
    zelk_video_free(video);
    return pictures;
}

// libavcodec the ordinary way: parser, whole access units, swscale to BGRA in one buffer, with
// `threads` threads of `thread_type` (FF_THREAD_SLICE as libzelk, or FF_THREAD_FRAME).
long long decode_reference(const pp::Bytes& stream, int threads, int thread_type) {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    AVCodecContext* c = avcodec_alloc_context3(codec);
    c->thread_count = threads;
    c->thread_type = thread_type;
    if (avcodec_open2(c, codec, nullptr) < 0) return -1;
    AVCodecParserContext* parser = av_parser_init(AV_CODEC_ID_H264);
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    SwsContext* scaler = nullptr;
    std::vector<std::uint8_t> bgra;
    long long pictures = 0;
    auto receive = [&] {
        while (avcodec_receive_frame(c, frame) == 0) {
            scaler = sws_getCachedContext(scaler, frame->width, frame->height,
                                          static_cast<AVPixelFormat>(frame->format), frame->width,
                                          frame->height, AV_PIX_FMT_BGRA, SWS_BICUBIC, nullptr,
                                          nullptr, nullptr);
            const int stride = frame->width * 4;
            bgra.resize(static_cast<std::size_t>(stride) * frame->height);
            std::uint8_t* dst[4] = {bgra.data(), nullptr, nullptr, nullptr};
            int dst_stride[4] = {stride, 0, 0, 0};
            sws_scale(scaler, frame->data, frame->linesize, 0, frame->height, dst, dst_stride);
            ++pictures;
            av_frame_unref(frame);
        }
    };
    const std::uint8_t* data = stream.data();
    int left = static_cast<int>(stream.size());
    while (left > 0) {
        int used = av_parser_parse2(parser, c, &packet->data, &packet->size, data, left,
                                    AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
        data += used;
        left -= used;
        if (packet->size > 0 && avcodec_send_packet(c, packet) >= 0) receive();
    }
    av_parser_parse2(parser, c, &packet->data, &packet->size, nullptr, 0, AV_NOPTS_VALUE,
                     AV_NOPTS_VALUE, 0);
    if (packet->size > 0 && avcodec_send_packet(c, packet) >= 0) receive();
    avcodec_send_packet(c, nullptr);
    receive();
    sws_freeContext(scaler);
    av_frame_free(&frame);
    av_packet_free(&packet);
    av_parser_close(parser);
    avcodec_free_context(&c);
    return pictures;
}

struct Summary {
    double median = 0, low = 0, high = 0;
};

Summary summary(const std::vector<double>& values) {
    return {percentile(values, 0.5), percentile(values, 0.0), percentile(values, 1.0)};
}

}  // namespace

int main(int argc, char** argv) {
    pp::EncoderSettings settings;
    settings.width = 1440;
    settings.height = 1080;
    settings.bitrate = 8'000'000;
    settings.idr_interval = 60;
    settings.slices = 4;
    settings.profile = "high";
    // Enough pictures that the first touch of each side's fresh output memory is a small share.
    int frames = 120;
    int runs = 7;
    bool one_processor = false;
    for (int i = 1; i < argc; i += 2) {
        std::string option = argv[i];
        if (option == "--one-processor") {
            one_processor = true;
            --i;
            continue;
        }
        if (i + 1 >= argc) option = "";
        std::string value = i + 1 < argc ? argv[i + 1] : "";
        if (option == "--size")
            std::sscanf(value.c_str(), "%dx%d", &settings.width, &settings.height);
        else if (option == "--frames")
            frames = std::atoi(value.c_str());
        else if (option == "--slices")
            settings.slices = std::atoi(value.c_str());
        else if (option == "--bframes")
            settings.bframes = std::atoi(value.c_str());
        else if (option == "--runs")
            runs = std::atoi(value.c_str());
        else {
            std::fprintf(stderr,
                         "usage: %s [--size WxH] [--frames N] [--slices N] [--bframes N] [--runs "
                         "N] [--one-processor]\n",
                         argv[0]);
            return 2;
        }
    }
    if (one_processor) {
        // The first processor this program may run on, and only that one, for every thread.
        cpu_set_t allowed;
        CPU_ZERO(&allowed);
        if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return 1;
        int first = 0;
        while (first < CPU_SETSIZE && !CPU_ISSET(first, &allowed)) ++first;
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(first, &one);
        if (sched_setaffinity(0, sizeof one, &one) != 0) return 1;
    }
    av_log_set_level(AV_LOG_ERROR);

    std::printf(
        "stream: %dx%d, %d frames, %s profile, %d slices per picture, %d B-frames, IDR every %d\n",
        settings.width, settings.height, frames, settings.profile.c_str(), settings.slices,
        settings.bframes, settings.idr_interval);
    pp::Bytes stream = pp::encode_test_stream(settings, frames);
    std::vector<pp::Bytes> units;
    for (auto u : pp::split_units(stream)) {
        pp::Bytes unit{0, 0, 0, 1};
        unit.insert(unit.end(), u.begin(), u.end());
        units.push_back(std::move(unit));
    }

    ZelkVideo* probe = nullptr;
    if (zelk_video_new(&probe, 0, 0, 0, 60, ZELK_COLOR_FORMAT_RGBA) != ZELK_OK) return 1;
    const int zelk_threads = static_cast<int>(zelk_video_get(probe, "threads"));
    zelk_video_free(probe);
    const int threads = one_processor ? 1 : zelk_threads;

    // libzelk keeps the last B-frame pictures of a stream until more units come: it may give
    // up to that many fewer than the reference, which drains at the end.
    const long long least_zelk = frames - settings.bframes;

    // Warm both, then interleave: A, B, A, B... so that a busy moment of the machine falls on both.
    decode_zelk(units, nullptr);
    decode_reference(stream, threads, FF_THREAD_SLICE);
    std::vector<double> zelk_wall, zelk_cpu, ref_wall, ref_cpu, frame_wall, frame_cpu;
    Latency latency;
    bool complete = true;
    for (int r = 0; r < runs; ++r) {
        Run a = timed([&] { return decode_zelk(units, &latency); });
        Run b = timed([&] { return decode_reference(stream, threads, FF_THREAD_SLICE); });
        Run f = timed([&] { return decode_reference(stream, threads, FF_THREAD_FRAME); });
        if (a.pictures < least_zelk || b.pictures != frames || f.pictures != frames) {
            std::printf("run %d: pictures decoded: libzelk %lld, reference %lld and %lld of %d\n",
                        r, a.pictures, b.pictures, f.pictures, frames);
            complete = false;
        }
        zelk_wall.push_back(a.wall_ms_per_picture), zelk_cpu.push_back(a.cpu_ms_per_picture);
        ref_wall.push_back(b.wall_ms_per_picture), ref_cpu.push_back(b.cpu_ms_per_picture);
        frame_wall.push_back(f.wall_ms_per_picture), frame_cpu.push_back(f.cpu_ms_per_picture);
    }

    if (one_processor)
        std::printf("one processor: libzelk's own %d slice threads, the reference 1 thread; ",
                    zelk_threads);
    else
        std::printf("threads: %d on both sides (libzelk's own choice); ", threads);
    std::printf("%d interleaved runs; ms per picture, median [min-max]\n", runs);
    auto line = [](const char* name, const std::vector<double>& wall,
                   const std::vector<double>& cpu) {
        Summary w = summary(wall), c = summary(cpu);
        std::printf("%-46s wall %6.2f [%6.2f-%6.2f]  CPU %6.2f [%6.2f-%6.2f]\n", name, w.median,
                    w.low, w.high, c.median, c.low, c.high);
    };
    line("libzelk, unit by unit, into surfaces", zelk_wall, zelk_cpu);
    line("libavcodec, access units, slice threads", ref_wall, ref_cpu);
    line("libavcodec, access units, frame threads", frame_wall, frame_cpu);
    const double zelk_median = summary(zelk_wall).median;
    std::printf("libzelk time / libavcodec time (same threads, slice): %.2f\n",
                zelk_median / summary(ref_wall).median);
    std::printf("libzelk time / libavcodec time (frame threads): %.2f\n",
                zelk_median / summary(frame_wall).median);
    std::printf("libzelk CPU / libavcodec CPU (slice): %.2f\n",
                summary(zelk_cpu).median / summary(ref_cpu).median);
    std::printf(
        "latency, last unit of a picture handed in -> picture ready in its surface: "
        "median %.2f ms, p95 %.2f ms\n",
        percentile(latency.last_unit_ms, 0.5), percentile(latency.last_unit_ms, 0.95));
    std::printf(
        "latency, first unit of a picture handed in -> picture ready: median %.2f ms, p95 %.2f "
        "ms\n",
        percentile(latency.whole_picture_ms, 0.5), percentile(latency.whole_picture_ms, 0.95));
    std::printf("every picture decoded on both sides: %s\n", complete ? "yes" : "NO");
    return complete ? 0 : 1;
}
