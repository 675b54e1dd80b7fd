// A libzelk that stands in front of the real one for the whole-road benchmark: the application
// finds it first through DYLD_LIBRARY_PATH, and it hands every call on to the library named by
// PLIMO_BENCH_ZELK. For each picture the decoder completes it notes, in the file named by
// PLIMO_BENCH_PROBE_FILE, the picture's frame number, when the unit that completed it was handed
// over and when the picture was ready; and when the application takes the newest picture
// (zelk_video_get_iosurface, the frame tick's fetch before it turns and shows the picture), which
// picture that was and when. The application itself is unchanged. Reading a frame code from a
// picture as the phone sent it (turned) takes about 0.9 ms, too much to add to every picture on
// the frame tick's thread, so the probe reads it only from IDR pictures (one a second) and counts
// the pictures in between: the phone numbers its pictures one by one and sends every one. After
// a gap, or pictures the library held back (not whole, or damaged), the count no longer holds, so
// the number is read again from the next picture that comes out. When libzelk decodes beside the
// application (on its own thread), the ready callback goes through the probe, which notes for each
// picture when the last unit before it was handed over and when it was ready, and reads every
// 60th picture's number.
#include <dlfcn.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <atomic>
#include <deque>
#include <mutex>
#include <optional>
#include <tuple>

#include <IOSurface/IOSurface.h>
#include <framecode/framecode.h>

#include "base/log.h"
#include "zelk/zelk.h"

namespace {

struct Real {
    decltype(&zelk_video_new) video_new = nullptr;
    decltype(&zelk_video_free) video_free = nullptr;
    decltype(&zelk_video_get_color_format) video_get_color_format = nullptr;
    decltype(&zelk_video_decode_frame) video_decode_frame = nullptr;
    decltype(&zelk_video_get) video_get = nullptr;
    decltype(&zelk_video_set) video_set = nullptr;
    decltype(&zelk_video_get_iosurface) video_get_iosurface = nullptr;
    decltype(&zelk_video_set_ready_callback) video_set_ready_callback = nullptr;  // optional
    decltype(&zelk_net_get_local_ip_address) net_get_local_ip_address = nullptr;
    const char* const* platform = nullptr;
};

Real real;
int log_fd = -1;
// The frame number of the newest picture the decoder completed, -1 before one was read (the
// frame tick's thread only, as every call into libzelk).
long newest_frame = -1;
// The library's count of pictures held back, as of the last picture that came out; a gap since
// then is noted as a change of it (the same thread).
float held_back = 0;
bool gap_since = false;
// Pictures counted since the last one whose number was read (decoding beside: no unit tells an
// IDR).
int counted_since_read = 0;

std::uint64_t now_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000ull +
           static_cast<std::uint64_t>(ts.tv_nsec);
}

// Decoding beside (libzelk's own thread): when the last unit was handed over, and for each picture
// made ready, in order, that time and when it was ready. The application's ready callback is
// called through ours.
std::atomic<std::uint64_t> last_handed{0};
std::mutex ready_lock;
std::deque<std::pair<std::uint64_t, std::uint64_t>> ready_times;  // guarded by ready_lock
void (*app_ready)(void*) = nullptr;
void* app_context = nullptr;
// The callback runs after the picture is ready to take, so the application may take it first: a
// take that finds no time of its own counts as ready when taken, and its time, noted after,
// is dropped.
long long readies = 0, takes = 0;  // guarded by ready_lock
void on_ready(void*) {
    {
        std::lock_guard guard(ready_lock);
        if (readies++ >= takes) ready_times.emplace_back(last_handed.load(), now_ns());
    }
    if (app_ready) app_ready(app_context);
}

// One line per write: the application may end without running destructors.
void note(const char* format, ...) __attribute__((format(printf, 1, 2)));
void note(const char* format, ...) {
    if (log_fd < 0) return;
    char line[160];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    if (n > 0 && static_cast<std::size_t>(n) < sizeof line)
        (void)!write(log_fd, line, static_cast<std::size_t>(n));
}

template <typename F>
void bind(void* handle, const char* name, F& out) {
    out = reinterpret_cast<F>(dlsym(handle, name));
    if (!out) {
        log_error("zelk probe: the real libzelk lacks ", name);
        std::abort();
    }
}

__attribute__((constructor)) void load_real() {
    const char* path = std::getenv("PLIMO_BENCH_ZELK");
    if (!path) {
        log_error("zelk probe: PLIMO_BENCH_ZELK names no libzelk");
        std::abort();
    }
    void* handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        log_error("zelk probe: ", dlerror());
        std::abort();
    }
    bind(handle, "zelk_video_new", real.video_new);
    bind(handle, "zelk_video_free", real.video_free);
    bind(handle, "zelk_video_get_color_format", real.video_get_color_format);
    bind(handle, "zelk_video_decode_frame", real.video_decode_frame);
    bind(handle, "zelk_video_get", real.video_get);
    bind(handle, "zelk_video_set", real.video_set);
    bind(handle, "zelk_video_get_iosurface", real.video_get_iosurface);
    real.video_set_ready_callback = reinterpret_cast<decltype(real.video_set_ready_callback)>(
        dlsym(handle, "zelk_video_set_ready_callback"));
    bind(handle, "zelk_net_get_local_ip_address", real.net_get_local_ip_address);
    bind(handle, "platform", real.platform);
    platform = *real.platform;
    if (const char* file = std::getenv("PLIMO_BENCH_PROBE_FILE"))
        log_fd = open(file, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
}

}  // namespace

extern "C" {

// The real library's, copied when it is loaded (before dlopen of this one returns).
ZELK_EXPORT const char* platform = nullptr;

int zelk_video_new(ZelkVideo** video, size_t width, size_t height, size_t bitrate, size_t fps,
                   int format) {
    return real.video_new(video, width, height, bitrate, fps, format);
}

void zelk_video_free(ZelkVideo* video) {
    real.video_free(video);
}

int zelk_video_get_color_format(ZelkVideo* video) {
    return real.video_get_color_format(video);
}

int zelk_video_decode_frame(ZelkVideo* video, const uint8_t* data, size_t size, uint8_t** frame,
                            size_t* frame_size) {
    uint8_t* made = nullptr;
    size_t made_size = 0;
    std::uint64_t handed = now_ns();
    if (size) last_handed = handed;
    const int status = real.video_decode_frame(video, data, size, &made, &made_size);
    if (!made) return status;
    std::uint64_t ready = now_ns();
    if (!size) {
        // Taken from the decoder beside: the times its thread noted for this picture.
        std::lock_guard guard(ready_lock);
        ++takes;
        if (!ready_times.empty()) {
            std::tie(handed, ready) = ready_times.front();
            ready_times.pop_front();
        }
    }
    *frame = made;
    *frame_size = made_size;
    // Units come with their 4-byte start code. Without a unit, every 60th picture is read.
    const bool idr = size > 4 ? (data[4] & 0x1F) == 5 : ++counted_since_read >= 60;
    const float held = real.video_get(video, "withheld") + real.video_get(video, "damaged");
    const bool count_broken = gap_since || held != held_back;
    gap_since = false;
    held_back = held;
    std::optional<plimo::framecode::Reading> reading;
    if (idr || count_broken || newest_frame < 0) {
        const int width = static_cast<int>(real.video_get(video, "width"));
        const int height = static_cast<int>(real.video_get(video, "height"));
        // A picture in two 4:2:0 planes starts with its luma plane, which holds the code.
        IOSurfaceRef surface = static_cast<IOSurfaceRef>(real.video_get_iosurface(video));
        const bool planar = surface && IOSurfaceGetPlaneCount(surface) > 0;
        if (width > 0 && height > 0)
            reading = plimo::framecode::decode(
                made, width, height,
                planar ? static_cast<int>(IOSurfaceGetBytesPerRowOfPlane(surface, 0))
                       : static_cast<int>(made_size / height),
                planar ? plimo::framecode::PixelFormat::kGray8
                       : plimo::framecode::PixelFormat::kBGRA);
    }
    if (reading) counted_since_read = 0;
    if (reading)
        newest_frame = static_cast<long>(reading->stamp.frame_number);
    else if (count_broken)
        newest_frame = -1;  // unknown until a picture whose number reads
    else if (newest_frame >= 0)
        ++newest_frame;
    if (newest_frame >= 0)
        note("decoded,%ld,%llu,%llu,%s\n", newest_frame, static_cast<unsigned long long>(handed),
             static_cast<unsigned long long>(ready), reading ? "read" : "counted");
    return status;
}

float zelk_video_get(ZelkVideo* video, const char* property) {
    return real.video_get(video, property);
}

int zelk_video_set(ZelkVideo* video, const char* property, float value) {
    if (property && std::strcmp(property, "gap") == 0) gap_since = true;
    return real.video_set(video, property, value);
}

int zelk_video_set_ready_callback(ZelkVideo* video, void (*ready)(void*), void* context) {
    if (!real.video_set_ready_callback) return ZELK_ERROR;
    app_ready = ready;
    app_context = context;
    return real.video_set_ready_callback(video, ready ? &on_ready : nullptr, nullptr);
}

void* zelk_video_get_iosurface(ZelkVideo* video) {
    void* surface = real.video_get_iosurface(video);
    if (surface && newest_frame >= 0)
        note("fetched,%ld,%llu\n", newest_frame, static_cast<unsigned long long>(now_ns()));
    return surface;
}

const char* zelk_net_get_local_ip_address(void) {
    return real.net_get_local_ip_address();
}

}  // extern "C"
