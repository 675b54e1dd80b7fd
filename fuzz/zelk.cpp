// libzelk decodes whatever the phone sends. The input is a phone stream; its units, cut as the
// application cuts them, go one by one into a fresh decoder. Any unit may fail to decode, but none
// may crash it, and every picture handed out must be as large as the surface says and readable.
#include <IOSurface/IOSurface.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "stream/receive_buffer.h"
#include "zelk/zelk.h"

namespace {

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "libzelk: %s\n", what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ZelkVideo* video = nullptr;
    if (zelk_video_new(&video, 0, 0, 0, 0, ZELK_COLOR_FORMAT_BGRA) != ZELK_OK || !video)
        fail("no decoder");
    ReceiveBuffer buffer;
    buffer.append(data, size);
    while (auto unit = buffer.next_nalu()) {
        std::uint8_t* frame = nullptr;
        std::size_t frame_size = 0;
        const int status =
            zelk_video_decode_frame(video, unit->data(), unit->size(), &frame, &frame_size);
        if (status != ZELK_OK && status != ZELK_ERROR) fail("a status outside the enumeration");
        if (!frame) continue;
        auto surface = static_cast<IOSurfaceRef>(zelk_video_get_iosurface(video));
        if (status != ZELK_OK || !surface) fail("a picture without success or surface");
        const std::size_t width = IOSurfaceGetWidth(surface), height = IOSurfaceGetHeight(surface);
        if (frame != IOSurfaceGetBaseAddress(surface) ||
            frame_size != IOSurfaceGetBytesPerRow(surface) * height ||
            IOSurfaceGetBytesPerRow(surface) < width * 4)
            fail("the picture is not the surface's pixels");
        if (zelk_video_get(video, "width") != static_cast<float>(width) ||
            zelk_video_get(video, "height") != static_cast<float>(height))
            fail("the reported size is not the picture's");
        volatile std::uint8_t edge = frame[0];
        edge = frame[frame_size - 1];
        (void)edge;
    }
    zelk_video_free(video);
    return 0;
}
