// Drawing a 1440x1080 'BGRA' surface as a view's layer contents, scaled to preview sizes, against
// a plain memcpy of the surface's bytes, in one run. Medians of many runs. Needs a display (run it
// under scripts/with-display.sh), because a layer belongs to a GTK widget.
#include <AppKit/AppKit.h>
#include <CoreFoundation/CoreFoundation.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <vector>

#include "cf/surface.h"

namespace {

constexpr int kWidth = 1440, kHeight = 1080, kRuns = 60;

IOSurfaceRef makeSurface() {
    IOSurfaceRef s = cf::create_surface({kWidth, kHeight}).release();
    // A picture, not zero pages: every pixel differs from its neighbours.
    IOSurfaceLock(s, 0, nullptr);
    auto* base = static_cast<unsigned char*>(IOSurfaceGetBaseAddress(s));
    for (size_t y = 0; y < size_t(kHeight); ++y)
        for (size_t x = 0; x < size_t(kWidth) * 4; ++x)
            base[y * IOSurfaceGetBytesPerRow(s) + x] = static_cast<unsigned char>(x * 7 + y * 13);
    IOSurfaceUnlock(s, 0, nullptr);
    return s;
}

double medianMs(const std::function<void()>& f) {
    std::vector<double> ms;
    for (int i = 0; i < kRuns; ++i) {
        auto t0 = std::chrono::steady_clock::now();
        f();
        ms.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                .count());
    }
    std::nth_element(ms.begin(), ms.begin() + kRuns / 2, ms.end());
    return ms[kRuns / 2];
}

}  // namespace

int main(int argc, char** argv) {
    if (!gtk_init_check(&argc, &argv)) {
        std::fprintf(stderr, "bench_layer needs a display: run it under scripts/with-display.sh\n");
        return 1;
    }
    GtkWidget* view = g_object_ref_sink(gtk_box_new(GTK_ORIENTATION_VERTICAL, 0));
    IOSurfaceRef surface = makeSurface(), other = makeSurface();
    {
        CALayer layer(view);
        layer.setContents(surface);
        layer.setMasksToBounds(true);
        layer.setCornerRadius(5);

        const size_t bytes = IOSurfaceGetAllocSize(surface);
        std::vector<unsigned char> copy(bytes);
        const double copyMs = medianMs([&] {
            std::memcpy(copy.data(), IOSurfaceGetBaseAddress(surface), bytes);
            asm volatile("" : : "r"(copy.data()) : "memory");
        });
        std::printf("memcpy of the surface (%zu bytes): %.2f ms\n", bytes, copyMs);
        // A new picture comes about once a draw while streaming; the window also draws again
        // without one (a resize, a control beside the preview, an expose).
        for (auto [w, h] : {std::pair{480, 360}, std::pair{960, 720}, std::pair{1440, 1080}}) {
            cairo_surface_t* target = cairo_image_surface_create(CAIRO_FORMAT_RGB24, w, h);
            cairo_t* cr = cairo_create(target);
            bool first = true;
            const double fresh = medianMs([&] {
                layer.setContents(first ? surface : other);
                first = !first;
                layer.drawInCairo(cr, w, h);
            });
            const double again = medianMs([&] { layer.drawInCairo(cr, w, h); });
            std::printf(
                "layer drawn at %dx%d: new picture %.2f ms (%.1fx the copy), same picture "
                "again %.2f ms (%.2fx)\n",
                w, h, fresh, fresh / copyMs, again, again / copyMs);
            cairo_destroy(cr);
            cairo_surface_destroy(target);
        }
    }
    CFRelease(surface);
    CFRelease(other);
    g_object_unref(view);
    return 0;
}
