// Turning a 1440x1080 32-bit picture by 90, 180 and 270 degrees with Core Image into a surface,
// against a plain memcpy of the same bytes, in one run. Medians of many runs; the last line also
// prices what each frame pays in the application, a fresh output surface plus the render.
#include <CoreImage/CoreImage.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <vector>

namespace {

constexpr size_t kWidth = 1440, kHeight = 1080;
constexpr int kRuns = 150;

void set_number(CFMutableDictionaryRef dict, CFStringRef key, int32_t value) {
    CFNumberRef number = CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt32Type, &value);
    CFDictionarySetValue(dict, key, number);
    CFRelease(number);
}

IOSurfaceRef make_surface(size_t width, size_t height) {
    CFMutableDictionaryRef props = CFDictionaryCreateMutable(
        kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
    set_number(props, kIOSurfaceWidth, static_cast<int32_t>(width));
    set_number(props, kIOSurfaceHeight, static_cast<int32_t>(height));
    set_number(props, kIOSurfacePixelFormat, 0x42475241);  // 'BGRA'
    set_number(props, kIOSurfaceBytesPerElement, 4);
    set_number(props, kIOSurfaceBytesPerRow,
               static_cast<int32_t>(IOSurfaceAlignProperty(kIOSurfaceBytesPerRow, width * 4)));
    IOSurfaceRef surface = IOSurfaceCreate(props);
    CFRelease(props);
    return surface;
}

// Median time of one call, in microseconds.
double median_us(const std::function<void()>& work) {
    for (int i = 0; i < 5; ++i) work();  // warm caches and page tables
    std::vector<double> times;
    for (int i = 0; i < kRuns; ++i) {
        auto start = std::chrono::steady_clock::now();
        work();
        times.push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
                .count());
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

}  // namespace

int main() {
    IOSurfaceRef input = make_surface(kWidth, kHeight);
    auto* pixels = static_cast<uint32_t*>(IOSurfaceGetBaseAddress(input));
    for (size_t i = 0; i < IOSurfaceGetAllocSize(input) / 4; ++i)
        pixels[i] = uint32_t(i * 2654435761u);
    const size_t bytes = IOSurfaceGetBytesPerRow(input) * kHeight;
    std::vector<uint8_t> copy(bytes);
    auto context = CIContext::contextWithOptions({});
    auto image = CIImage::imageWithIOSurface(input, {{kCIImageColorSpace, kCFNull}});

    double copy_us = median_us([&] {
        std::memcpy(copy.data(), IOSurfaceGetBaseAddress(input), bytes);
        asm volatile("" : : "r"(copy.data()) : "memory");
    });
    std::printf("%zux%zu 32-bit picture, %zu bytes, median of %d runs\n", kWidth, kHeight, bytes,
                kRuns);
    std::printf("memcpy                 %8.1f us\n", copy_us);

    struct Turn {
        int degrees;
        CGImagePropertyOrientation orientation;
    } turns[] = {{90, kCGImagePropertyOrientationRight},
                 {180, kCGImagePropertyOrientationDown},
                 {270, kCGImagePropertyOrientationLeft}};
    for (const auto& t : turns) {
        auto turned = image->imageByApplyingCGOrientation(t.orientation);
        CGRect extent = turned->extent();
        IOSurfaceRef out = make_surface(size_t(extent.size.width), size_t(extent.size.height));
        double us = median_us([&] { context->render(turned, out, extent, nullptr); });
        std::printf("rotate %3d into surface %8.1f us  (%.2fx memcpy)\n", t.degrees, us,
                    us / copy_us);
        CFRelease(out);
    }
    auto turned = image->imageByApplyingCGOrientation(kCGImagePropertyOrientationRight);
    double fresh_us = median_us([&] {
        IOSurfaceRef out = make_surface(kHeight, kWidth);
        context->render(turned, out, turned->extent(), nullptr);
        CFRelease(out);
    });
    std::printf("new surface + rotate 90 %7.1f us  (%.2fx memcpy)\n", fresh_us, fresh_us / copy_us);
    CFRelease(input);
    return 0;
}
