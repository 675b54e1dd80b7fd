// Turning a 1440x1080 32-bit picture by 90, 180 and 270 degrees with Core Image into a surface,
// against a plain memcpy of the same bytes, in one run. Each round times the memcpy and every turn
// in turn (see interleaved), so that a machine whose load changes during the run affects both
// alike; a turn's figure is the median over the rounds of its time divided by the memcpy's of the
// same round. Then the same for each kernel set the processor runs, and last what a frame pays
// with a fresh output surface.
//
//   bench_rotation [--runs N] [--rounds N] [--busy N]
//     --runs N    repeat the whole measurement N times (default 3) and give the median of the runs
//     --rounds N  rounds per run (default 50)
//     --busy N    keep N threads spinning during the run, as other work on the machine would
#include <CoreImage/CoreImage.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "CIPixels.h"
#include "base/log.h"
#include "cf/surface.h"

namespace {

constexpr size_t kWidth = 1440, kHeight = 1080;

IOSurfaceRef make_surface(size_t width, size_t height) {
    const auto w = static_cast<long long>(width), h = static_cast<long long>(height);
    return cf::create_surface(
               {w, h, 0x42475241, 4, IOSurfaceAlignProperty(kIOSurfaceBytesPerRow, width * 4)})
        .release();
}

double elapsed_us(const std::function<void()>& work) {
    auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
        .count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Element 0 is the memcpy. Per job: the median time and the median ratio to the memcpy.
struct Result {
    std::vector<double> us, ratio;
};

// A round gives each job in turn `calls` untimed calls to settle the caches its own way (the
// memcpy needs about five after other work to reach its steady speed here), then times `calls`
// more and keeps their median: every job is timed in the state its own work leaves, as when it
// runs alone, while all share the machine's load of the same moment.
Result interleaved(const std::vector<std::function<void()>>& jobs, int rounds, int calls = 5) {
    std::vector<std::vector<double>> times(jobs.size()), ratios(jobs.size());
    for (int r = 0; r < rounds; ++r) {
        std::vector<double> t;
        for (const auto& job : jobs) {
            for (int c = 0; c < calls; ++c) job();
            std::vector<double> each;
            for (int c = 0; c < calls; ++c) each.push_back(elapsed_us(job));
            t.push_back(median(each));
        }
        for (size_t j = 0; j < jobs.size(); ++j) {
            times[j].push_back(t[j]);
            ratios[j].push_back(t[j] / t[0]);
        }
    }
    Result result;
    for (size_t j = 0; j < jobs.size(); ++j) {
        result.us.push_back(median(times[j]));
        result.ratio.push_back(median(ratios[j]));
    }
    return result;
}

std::string load_average() {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return in ? one + " " + five + " " + fifteen : "unknown";
}

const char* isa_name(ci_pixels::Isa isa) {
    switch (isa) {
        case ci_pixels::Isa::scalar:
            return "scalar";
        case ci_pixels::Isa::sse2:
            return "sse2";
        case ci_pixels::Isa::avx2:
            return "avx2";
    }
    return "?";
}

struct Turn {
    int degrees;
    CGImagePropertyOrientation orientation;
};
constexpr Turn kTurns[] = {{90, kCGImagePropertyOrientationRight},
                           {180, kCGImagePropertyOrientationDown},
                           {270, kCGImagePropertyOrientationLeft}};

// The source pixel of each output pixel for a turn, as CIContext derives it.
ci_pixels::Map map_of(int degrees) {
    const long w = kWidth, h = kHeight;
    switch (degrees) {
        case 90:
            return {0, 1, 0, -1, 0, h - 1};
        case 180:
            return {-1, 0, w - 1, 0, -1, h - 1};
        default:
            return {0, -1, w - 1, 1, 0, 0};
    }
}

}  // namespace

int main(int argc, char** argv) {
    int runs = 3, rounds = 50, busy = 0;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (i + 1 < argc && (arg == "--runs" || arg == "--rounds" || arg == "--busy")) {
            int value = std::atoi(argv[++i]);
            (arg == "--runs" ? runs : arg == "--rounds" ? rounds : busy) = value;
        } else {
            std::fprintf(stderr, "usage: %s [--runs N] [--rounds N] [--busy N]\n", argv[0]);
            return 2;
        }
    }
    if (runs < 1 || rounds < 1 || busy < 0) {
        std::fprintf(stderr, "runs and rounds must be at least 1, busy at least 0\n");
        return 2;
    }

    std::atomic<bool> stop{false};
    std::vector<std::thread> spinners;
    for (int i = 0; i < busy; ++i) {
        spinners.emplace_back([&stop] {
            volatile unsigned long n = 0;
            while (!stop.load(std::memory_order_relaxed)) n = n + 1;
        });
    }

    IOSurfaceRef input = make_surface(kWidth, kHeight);
    auto* pixels = static_cast<uint32_t*>(IOSurfaceGetBaseAddress(input));
    for (size_t i = 0; i < IOSurfaceGetAllocSize(input) / 4; ++i)
        pixels[i] = uint32_t(i * 2654435761u);
    const size_t bytes = IOSurfaceGetBytesPerRow(input) * kHeight;
    std::vector<uint8_t> copy(bytes);
    auto context = CIContext::contextWithOptions({});
    auto image = CIImage::imageWithIOSurface(input, {{kCIImageColorSpace, kCFNull}});
    const auto memcpy_job = [&] {
        std::memcpy(copy.data(), IOSurfaceGetBaseAddress(input), bytes);
        asm volatile("" : : "r"(copy.data()) : "memory");
    };

    std::printf(
        "%zux%zu 32-bit picture, %zu bytes; kernels %s; load average %s; %d busy "
        "threads\n",
        kWidth, kHeight, bytes, isa_name(ci_pixels::fastest_isa()), load_average().c_str(), busy);
    std::printf(
        "each run: medians of %d rounds; in a round the memcpy and each turn run 5 times "
        "untimed, then 5 times timed (their median)\n",
        rounds);

    // Through CIContext::render into surfaces, as the application turns its pictures.
    std::vector<IOSurfaceRef> outputs;
    std::vector<std::function<void()>> jobs{memcpy_job};
    for (const auto& t : kTurns) {
        auto turned = image->imageByApplyingCGOrientation(t.orientation);
        CGRect extent = turned->extent();
        IOSurfaceRef out = make_surface(size_t(extent.size.width), size_t(extent.size.height));
        outputs.push_back(out);
        jobs.push_back(
            [&context, turned, out, extent] { context->render(turned, out, extent, nullptr); });
    }
    std::printf(
        "\nrun   memcpy us   rotate 90 us (x memcpy)   rotate 180 us (x memcpy)   "
        "rotate 270 us (x memcpy)\n");
    std::vector<std::vector<double>> ratios(std::size(kTurns));
    for (int run = 1; run <= runs; ++run) {
        Result r = interleaved(jobs, rounds);
        std::printf("%3d %11.1f", run, r.us[0]);
        for (size_t t = 0; t < std::size(kTurns); ++t) {
            std::printf(" %14.1f (%5.2fx)    ", r.us[t + 1], r.ratio[t + 1]);
            ratios[t].push_back(r.ratio[t + 1]);
        }
        std::printf("\n");
    }
    std::printf("median of %d runs:", runs);
    for (size_t t = 0; t < std::size(kTurns); ++t) {
        std::printf("  rotate %d %.2fx memcpy", kTurns[t].degrees, median(ratios[t]));
    }
    std::printf("\n");

    // Each kernel set on its own, straight between the surfaces' memory.
    std::printf("\nkernels alone, median ratio to memcpy over the runs:\n");
    const size_t src_stride = IOSurfaceGetBytesPerRow(input);
    for (auto isa : {ci_pixels::Isa::scalar, ci_pixels::Isa::sse2, ci_pixels::Isa::avx2}) {
        if (isa > ci_pixels::fastest_isa()) continue;
        std::vector<std::function<void()>> kernel_jobs{memcpy_job};
        for (size_t t = 0; t < std::size(kTurns); ++t) {
            IOSurfaceRef out = outputs[t];
            const auto map = map_of(kTurns[t].degrees);
            const auto kernel = [=] {
                ci_pixels::copy_mapped(static_cast<const uint8_t*>(IOSurfaceGetBaseAddress(input)),
                                       src_stride,
                                       static_cast<uint8_t*>(IOSurfaceGetBaseAddress(out)),
                                       IOSurfaceGetBytesPerRow(out), 4, map, 0, 0,
                                       IOSurfaceGetWidth(out), IOSurfaceGetHeight(out), isa);
            };
            // The surface holds what render made; the kernel must make the same bytes.
            const auto* made = static_cast<const uint8_t*>(IOSurfaceGetBaseAddress(out));
            std::vector<uint8_t> rendered(made, made + IOSurfaceGetAllocSize(out));
            std::memset(IOSurfaceGetBaseAddress(out), 0, IOSurfaceGetAllocSize(out));
            kernel();
            if (std::memcmp(rendered.data(), made, rendered.size()) != 0) {
                log_error(isa_name(isa), " kernels turn ", kTurns[t].degrees,
                          " degrees differently from render");
                return 1;
            }
            kernel_jobs.push_back(kernel);
        }
        std::vector<std::vector<double>> kernel_ratios(std::size(kTurns));
        for (int run = 0; run < runs; ++run) {
            Result r = interleaved(kernel_jobs, rounds);
            for (size_t t = 0; t < std::size(kTurns); ++t) {
                kernel_ratios[t].push_back(r.ratio[t + 1]);
            }
        }
        std::printf("  %-6s", isa_name(isa));
        for (size_t t = 0; t < std::size(kTurns); ++t) {
            std::printf("  rotate %d %.2fx", kTurns[t].degrees, median(kernel_ratios[t]));
        }
        std::printf("\n");
    }

    auto turned = image->imageByApplyingCGOrientation(kCGImagePropertyOrientationRight);
    std::vector<std::function<void()>> fresh_jobs{
        memcpy_job, [&] {
            IOSurfaceRef out = make_surface(kHeight, kWidth);
            context->render(turned, out, turned->extent(), nullptr);
            CFRelease(out);
        }};
    Result fresh = interleaved(fresh_jobs, std::min(rounds, 20), 1);
    std::printf("\nnew surface + rotate 90 %.1f us (%.2fx memcpy), median of %d rounds\n",
                fresh.us[1], fresh.ratio[1], std::min(rounds, 20));

    for (IOSurfaceRef out : outputs) CFRelease(out);
    CFRelease(input);
    stop = true;
    for (auto& s : spinners) s.join();
    return 0;
}
