// plimo-camera-producer: feeds the virtual camera's sink the way the application does (finds the
// device, opens and starts the sink, pushes surface-backed buffers without timing), at a given
// rate, each picture carrying its frame number and send time as a frame code. Writes the CRC-32
// of every picture it sent, so a receiver can check the pixels arrived unchanged. Frame numbers
// start at FIRST (default 1), so the pictures of two runs can be told apart. FPS 0 opens and
// starts the sink and sends nothing, as an application with no phone does. Prints "feeding" on
// standard output once the sink's queue is there.
#include "camera/CameraFeed.h"
#include "cf/surface.h"

#include <CoreFoundation/CoreFoundation.h>
#include <CoreVideo/CoreVideo.h>
#include <IOSurface/IOSurface.h>
#include <framecode/framecode.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

namespace {

std::atomic<bool> stop{false};

uint64_t now_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

// A surface the producer draws into; reused once nobody (in any process) uses it any more.
struct Picture {
    IOSurfaceRef pixels = nullptr;
    IOSurfaceRef surface() const { return pixels; }
};

IOSurfaceRef make_surface(int width, int height) {
    return cf::create_surface({width, height, kCVPixelFormatType_32BGRA}).release();
}

uint32_t draw(IOSurfaceRef surface, uint32_t number) {
    IOSurfaceLock(surface, 0, nullptr);
    auto* base = static_cast<uint8_t*>(IOSurfaceGetBaseAddress(surface));
    const int w = static_cast<int>(IOSurfaceGetWidth(surface));
    const int h = static_cast<int>(IOSurfaceGetHeight(surface));
    const int stride = static_cast<int>(IOSurfaceGetBytesPerRow(surface));
    // A pattern that differs from frame to frame in every row.
    for (int y = 0; y < h; ++y) {
        uint8_t* row = base + static_cast<size_t>(y) * stride;
        for (int x = 0; x < w; ++x) {
            row[4 * x + 0] = static_cast<uint8_t>(x + number);
            row[4 * x + 1] = static_cast<uint8_t>(y * 3 + number);
            row[4 * x + 2] = static_cast<uint8_t>((x ^ y) + 7 * number);
            row[4 * x + 3] = 255;
        }
    }
    plimo::framecode::Picture p;
    p.format = plimo::framecode::PixelFormat::kBGRA;
    p.width = w;
    p.height = h;
    p.planes[0] = base;
    p.strides[0] = stride;
    plimo::framecode::encode(p, {number, now_ns()});
    uLong crc = crc32(0L, Z_NULL, 0);
    for (int y = 0; y < h; ++y) crc = crc32(crc, base + static_cast<size_t>(y) * stride, w * 4);
    IOSurfaceUnlock(surface, 0, nullptr);
    return static_cast<uint32_t>(crc);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 6) {
        std::cerr << "usage: plimo-camera-producer WIDTH HEIGHT FPS SECONDS CRC_LOG [FIRST]\n";
        return 2;
    }
    const int width = std::atoi(argv[1]);
    const int height = std::atoi(argv[2]);
    const double fps = std::atof(argv[3]);
    const double seconds = std::atof(argv[4]);
    std::ofstream log(argv[5]);
    const long first = argc > 6 ? std::atol(argv[6]) : 1;
    if (width < plimo::framecode::kMinimumSide || height < plimo::framecode::kMinimumSide ||
        fps < 0 || !log || first < 1 || first > 0x7FFFFFFF) {
        std::cerr << "plimo-camera-producer: bad arguments\n";
        return 2;
    }
    std::signal(SIGTERM, [](int) { stop = true; });
    std::signal(SIGINT, [](int) { stop = true; });

    camera::CameraFeed feed(stop, [](const std::string&) {});
    feed.discovery_interval = std::chrono::milliseconds(100);
    feed.start();
    // Wait until the sink's queue is there.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!stop && !(feed.queue.load() && feed.queue.load()->queue())) {
        if (std::chrono::steady_clock::now() > give_up) {
            std::cerr << "plimo-camera-producer: no sink\n";
            stop = true;
            feed.join();
            return 1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::cout << "feeding" << std::endl;

    std::vector<Picture> pool;
    const auto interval = std::chrono::duration<double>(fps > 0 ? 1.0 / fps : 0);
    const auto start = std::chrono::steady_clock::now();
    uint32_t count = 0;
    size_t queued = 0, dropped = 0;
    while (!stop &&
           std::chrono::steady_clock::now() - start < std::chrono::duration<double>(seconds)) {
        if (fps == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        Picture* free_picture = nullptr;
        for (auto& p : pool)
            if (!IOSurfaceIsInUse(p.surface())) {
                free_picture = &p;
                break;
            }
        if (!free_picture) {
            Picture p;
            p.pixels = make_surface(width, height);
            if (!p.pixels) {
                std::cerr << "plimo-camera-producer: cannot make a picture\n";
                break;
            }
            pool.push_back(p);
            free_picture = &pool.back();
        }
        const uint32_t number = static_cast<uint32_t>(first) + count++;
        const uint32_t crc = draw(free_picture->surface(), number);
        log << number << ',' << crc << '\n';
        if (feed.enqueue(free_picture->surface()) == 0)
            ++queued;
        else
            ++dropped;
        std::this_thread::sleep_until(start + interval * count);
    }
    log.flush();
    std::cerr << "plimo-camera-producer: frames=" << count << " queued=" << queued
              << " dropped=" << dropped << " pictures=" << pool.size() << '\n';
    stop = true;
    feed.join();
    for (auto& p : pool) CFRelease(p.pixels);
    return 0;
}
