// Decoding speed of libzelk (decode + conversion into BGRA surfaces, unit by unit, as the
// application feeds it) against the ffmpeg program decoding the same stream to the same pixel
// format with the same number of threads, in one run; and the time from handing a unit to
// libzelk to its picture being ready.
//
//   plimo-bench-decode [--size WxH] [--frames N] [--slices N] [--passes N]
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/log.h>
}

#include "phonepeer/annexb.h"
#include "phonepeer/encoder.h"
#include "zelk/zelk.h"

extern char** environ;

namespace pp = plimo::phonepeer;
using Clock = std::chrono::steady_clock;

namespace {

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[static_cast<std::size_t>(p * (values.size() - 1))];
}

struct Times {
    double wall = -1;  // seconds; negative on failure
    double cpu = 0;    // user + system seconds over all threads
};

double cpu_seconds(const rusage& r) {
    return r.ru_utime.tv_sec + r.ru_utime.tv_usec / 1e6 + r.ru_stime.tv_sec + r.ru_stime.tv_usec / 1e6;
}

double process_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

// Runs the ffmpeg program.
Times run_ffmpeg(const std::vector<std::string>& args) {
    std::vector<std::string> all = {"ffmpeg", "-nostdin", "-loglevel", "error"};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    auto start = Clock::now();
    pid_t pid;
    Times times;
    if (posix_spawnp(&pid, "ffmpeg", nullptr, nullptr, argv.data(), environ) != 0) return times;
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return times;
    times.wall = seconds(Clock::now() - start);
    times.cpu = cpu_seconds(usage);
    return times;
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
    int frames = 60;
    int passes = 2;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string option = argv[i], value = argv[i + 1];
        if (option == "--size") std::sscanf(value.c_str(), "%dx%d", &settings.width, &settings.height);
        else if (option == "--frames") frames = std::atoi(value.c_str());
        else if (option == "--slices") settings.slices = std::atoi(value.c_str());
        else if (option == "--passes") passes = std::atoi(value.c_str());
        else {
            std::fprintf(stderr, "usage: %s [--size WxH] [--frames N] [--slices N] [--passes N]\n", argv[0]);
            return 2;
        }
    }
    av_log_set_level(AV_LOG_ERROR);

    std::printf("stream: %dx%d, %d frames, %s profile, %d slices per picture, IDR every %d\n",
                settings.width, settings.height, frames, settings.profile.c_str(), settings.slices,
                settings.idr_interval);
    pp::Bytes stream = pp::encode_test_stream(settings, frames);
    std::vector<pp::Bytes> units;
    for (auto u : pp::split_units(stream)) {
        pp::Bytes unit{0, 0, 0, 1};
        unit.insert(unit.end(), u.begin(), u.end());
        units.push_back(std::move(unit));
    }

    // libzelk, unit by unit.
    int threads = 0;
    long long decoded = 0;
    std::vector<double> last_unit_ms, whole_picture_ms;
    Clock::duration zelk_time{};
    const double cpu_before = process_cpu_seconds();
    for (int pass = 0; pass < passes; ++pass) {
        ZelkVideo* video = nullptr;
        if (zelk_video_new(&video, 0, 0, 0, 60, ZELK_COLOR_FORMAT_RGBA) != ZELK_OK) return 1;
        threads = static_cast<int>(zelk_video_get(video, "threads"));
        auto pass_start = Clock::now();
        auto picture_start = pass_start;
        bool in_picture = false;
        for (const auto& unit : units) {
            std::uint8_t* frame = nullptr;
            std::size_t size = 0;
            auto before = Clock::now();
            if (!in_picture) picture_start = before;
            in_picture = true;
            zelk_video_decode_frame(video, unit.data(), unit.size(), &frame, &size);
            auto after = Clock::now();
            if (frame) {
                ++decoded;
                last_unit_ms.push_back(1000 * seconds(after - before));
                whole_picture_ms.push_back(1000 * seconds(after - picture_start));
                in_picture = false;
            }
        }
        zelk_time += Clock::now() - pass_start;
        zelk_video_free(video);
    }
    const double zelk_fps = decoded / seconds(zelk_time);
    const double zelk_cpu_ms = 1000 * (process_cpu_seconds() - cpu_before) / decoded;

    // The ffmpeg program on the same stream, same pixel format, same thread count.
    auto path = std::filesystem::temp_directory_path() / ("plimo-bench-" + std::to_string(getpid()) + ".h264");
    {
        // The passes one after the other: each copy starts with its parameter sets and an IDR.
        std::ofstream file(path, std::ios::binary);
        for (int pass = 0; pass < passes; ++pass) {
            file.write(reinterpret_cast<const char*>(stream.data()), static_cast<std::streamsize>(stream.size()));
        }
    }
    const std::string t = std::to_string(threads);
    struct Rate {
        double fps = 0;
        double cpu_ms = 0;  // CPU time per picture
    };
    auto ffmpeg_rate = [&](const std::vector<std::string>& threading) {
        std::vector<std::string> args = threading;
        args.insert(args.end(), {"-f", "h264", "-i", path.string(), "-f", "rawvideo", "-pix_fmt", "bgra",
                                 "-y", "/dev/null"});
        Times times = run_ffmpeg(args);
        Rate rate;
        if (times.wall > 0) {
            rate.fps = frames * passes / times.wall;
            rate.cpu_ms = 1000 * times.cpu / (frames * passes);
        }
        return rate;
    };
    const Rate ffmpeg_default = ffmpeg_rate({"-threads", t});
    const Rate ffmpeg_slice = ffmpeg_rate({"-threads", t, "-thread_type", "slice"});
    const Rate ffmpeg_single = ffmpeg_rate({"-threads", "1"});
    std::filesystem::remove(path);

    std::printf("threads: %d\n", threads);
    std::printf("libzelk (slice threads, unit by unit): %.1f fps, %.2f ms CPU per picture (%lld pictures)\n",
                zelk_fps, zelk_cpu_ms, decoded);
    auto report = [&](const char* name, const Rate& r) {
        std::printf("%s: %.1f fps, %.2f ms CPU per picture; libzelk/ffmpeg: fps ratio %.2f, CPU ratio %.2f\n",
                    name, r.fps, r.cpu_ms, r.fps > 0 ? zelk_fps / r.fps : 0.0,
                    zelk_cpu_ms > 0 ? r.cpu_ms / zelk_cpu_ms : 0.0);
    };
    std::printf("ffmpeg with -threads %d:\n", threads);
    report("  frame+slice threads (its default)", ffmpeg_default);
    report("  slice threads only", ffmpeg_slice);
    // Fed one unit at a time, libzelk decodes each slice on the calling thread: its slice threads
    // only share out several slices handed over in one call. So one thread is the fairer peer.
    std::printf("ffmpeg with -threads 1:\n");
    report("  one thread", ffmpeg_single);
    std::printf("latency, last unit of a picture handed in -> picture ready in its surface: "
                "median %.2f ms, p95 %.2f ms\n",
                percentile(last_unit_ms, 0.5), percentile(last_unit_ms, 0.95));
    std::printf("latency, first unit of a picture handed in -> picture ready: median %.2f ms, p95 %.2f ms\n",
                percentile(whole_picture_ms, 0.5), percentile(whole_picture_ms, 0.95));
    return 0;
}
