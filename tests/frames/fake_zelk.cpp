/*
 * Implements the zelk C functions on top of one shared control block, which a test reaches through
 * fake_zelk_control. Calls answer with what the test stored there, and several also record their
 * arguments or a count. Build macros choose the platform value and leave out single exports.
 */
#include "fake_zelk.h"

#include <cstring>

namespace {
FakeZelk state;
// Its address serves as a non-null handle and is never read as a ZelkVideo.
int handle_storage;
}  // namespace

#define EXPORT extern "C" __attribute__((visibility("default")))

EXPORT FakeZelk* fake_zelk_control() {
    return &state;
}

#define EXPORT_VARIABLE __attribute__((visibility("default")))
extern "C" {
#if defined(FAKE_PLATFORM_LINUX)
EXPORT_VARIABLE const char* platform = "linux";
#elif defined(FAKE_PLATFORM_DARWIN)
EXPORT_VARIABLE const char* platform = "darwin";
#elif defined(FAKE_PLATFORM_NULL)
EXPORT_VARIABLE const char* platform = nullptr;
#endif
}

EXPORT int zelk_video_new(ZelkVideo** video, std::size_t width, std::size_t height,
                          std::size_t bitrate, std::size_t fps, int format) {
    ++state.new_calls;
    state.new_args[0] = width;
    state.new_args[1] = height;
    state.new_args[2] = bitrate;
    state.new_args[3] = fps;
    state.new_format = format;
    // A failing status returns before the handle is written, so the caller's pointer stays
    // untouched.
    if (state.new_status != 0) return state.new_status;
    state.handle = reinterpret_cast<ZelkVideo*>(&handle_storage);
    *video = state.handle;
    return 0;
}

EXPORT void zelk_video_free(ZelkVideo* video) {
    ++state.free_calls;
    state.freed = video;
}

EXPORT int zelk_video_get_color_format(ZelkVideo*) {
    ++state.color_format_calls;
    return state.color_format;
}

EXPORT int zelk_video_decode_frame(ZelkVideo*, const std::uint8_t*, std::size_t size,
                                   std::uint8_t** frame, std::size_t* frame_size) {
    ++state.decode_calls;
    state.decode_size = size;
    // Has to be evaluated before the two outputs are overwritten below.
    state.decode_outputs_preset = *frame == nullptr && *frame_size == 0;
    *frame = state.decode_frame;
    *frame_size = state.decode_frame_size;
    return state.decode_status;
}

#if !defined(FAKE_NO_GET)
EXPORT float zelk_video_get(ZelkVideo*, const char* property) {
    // Copies at most 63 characters, so the array's last byte keeps its initial zero.
    std::strncpy(state.property, property, sizeof state.property - 1);
    if (std::strcmp(property, "width") == 0) return state.width;
    if (std::strcmp(property, "height") == 0) return state.height;
    return state.other;
}
#endif

#if !defined(FAKE_NO_IOSURFACE)
EXPORT void* zelk_video_get_iosurface(ZelkVideo*) {
    return state.surface;
}
#endif

EXPORT const char* zelk_net_get_local_ip_address() {
    return state.address;
}
