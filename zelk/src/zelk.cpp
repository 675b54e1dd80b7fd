// The exported C interface. Nothing else leaves the library (see zelk.map).
#include "zelk/zelk.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cstring>
#include <memory>
#include <new>
#include <string_view>

#include "decoder.h"
#include "worker.h"

struct ZelkVideo {
    ~ZelkVideo() {
        worker.reset();  // the thread ends before the decoder it uses goes
        if (taken) CFRelease(taken);
    }
    zelk::Decoder decoder;
    std::size_t fps = 0;
    std::size_t bitrate = 0;
    int format = ZELK_COLOR_FORMAT_BGRA;
    // Set once "async" is: the decoder is then the worker's alone.
    std::unique_ptr<zelk::Worker> worker;
    zelk::Worker::Ready ready = nullptr;
    void* ready_context = nullptr;
    float tag = 0;  // attached to the pictures of the units handed over from now on
    // The picture handed out last, as the caller sees it.
    IOSurfaceRef taken = nullptr;  // asynchronous: our reference; else the decoder's pool holds it
    int width = 0;
    int height = 0;
    float taken_tag = 0;

    void hand_out(IOSurfaceRef surface, int w, int h, float picture_tag, std::uint8_t** frame,
                  std::size_t* frame_size) {
        width = w;
        height = h;
        taken_tag = picture_tag;
        *frame = static_cast<std::uint8_t*>(IOSurfaceGetBaseAddress(surface));
        // Two planes: the luma plane's first byte, and every byte up to the last of the chroma.
        *frame_size = IOSurfaceGetPlaneCount(surface) > 0
                          ? IOSurfaceGetAllocSize(surface)
                          : IOSurfaceGetBytesPerRow(surface) * IOSurfaceGetHeight(surface);
    }
};

namespace {

constexpr std::size_t kMaximumSide = 16384;

}  // namespace

extern "C" {

#if defined(__APPLE__)
const char* platform = "darwin";
#else
const char* platform = "linux";
#endif

int zelk_video_new(ZelkVideo** video, std::size_t width, std::size_t height, std::size_t bitrate,
                   std::size_t fps, int format) {
    if (!video) return ZELK_ERROR;
    if (format < ZELK_COLOR_FORMAT_UNKNOWN || format > ZELK_COLOR_FORMAT_BGRA) return ZELK_ERROR;
    if (width > kMaximumSide || height > kMaximumSide) return ZELK_ERROR;
    try {
        auto made = std::make_unique<ZelkVideo>();
        made->fps = fps;
        made->bitrate = bitrate;
        if (format == ZELK_COLOR_FORMAT_YUV420SP) {
            made->format = format;
            made->decoder.set_planar(true);
        }
        *video = made.release();
        return ZELK_OK;
    } catch (const std::exception&) {
        return ZELK_ERROR;
    }
}

void zelk_video_free(ZelkVideo* video) {
    delete video;
}

int zelk_video_get_color_format(ZelkVideo* video) {
    return video ? video->format : ZELK_COLOR_FORMAT_UNKNOWN;
}

int zelk_video_decode_frame(ZelkVideo* video, const std::uint8_t* data, std::size_t size,
                            std::uint8_t** frame, std::size_t* frame_size) {
    if (!video || !frame || !frame_size || (!data && size)) return ZELK_ERROR;
    if (video->worker) {
        // A unit is handed over; only a call without one hands a picture out, so that an error
        // for a refused unit cannot hide a picture.
        if (size) return video->worker->push(data, size, video->tag) ? ZELK_OK : ZELK_ERROR;
        if (auto picture = video->worker->take()) {
            if (video->taken) CFRelease(video->taken);
            video->taken = picture->surface;
            video->hand_out(picture->surface, picture->width, picture->height, picture->tag, frame,
                            frame_size);
        }
        return ZELK_OK;
    }
    switch (video->decoder.decode(data, size)) {
        case zelk::Decoder::Result::kPicture: {
            IOSurfaceRef surface = video->decoder.surface();
            video->hand_out(surface, video->decoder.width(), video->decoder.height(), video->tag,
                            frame, frame_size);
            return ZELK_OK;
        }
        case zelk::Decoder::Result::kNoPicture:
            return ZELK_OK;
        case zelk::Decoder::Result::kError:
            return ZELK_ERROR;
    }
    return ZELK_ERROR;
}

float zelk_video_get(ZelkVideo* video, const char* property) {
    if (!video || !property) return -1.0f;
    const std::string_view name(property);
    if (name == "width") return static_cast<float>(video->width);
    if (name == "height") return static_cast<float>(video->height);
    if (name == "fps") return static_cast<float>(video->fps);
    if (name == "bitrate") return static_cast<float>(video->bitrate);
    if (name == "frames") return static_cast<float>(video->decoder.pictures());
    if (name == "threads") return static_cast<float>(video->decoder.threads());
    if (name == "partial") return video->decoder.partial() ? 1.0f : 0.0f;
    if (name == "withheld") return static_cast<float>(video->decoder.withheld());
    if (name == "damaged") return static_cast<float>(video->decoder.damaged());
    if (name == "async") return video->worker ? 1.0f : 0.0f;
    if (name == "tag") return video->taken_tag;
    if (name == "backlog") return video->worker ? static_cast<float>(video->worker->backlog()) : 0;
    if (name == "refused") return video->worker ? static_cast<float>(video->worker->refused()) : 0;
    return -1.0f;
}

int zelk_video_set(ZelkVideo* video, const char* property, float value) {
    if (!video || !property) return ZELK_ERROR;
    const std::string_view name(property);
    if (name == "gap") {
        if (video->worker) {
            video->worker->gap();
        } else {
            video->decoder.gap();
            video->decoder.set_partial(false);  // a new wait begins
        }
        return ZELK_OK;
    }
    if (name == "partial") {
        if (video->worker)
            video->worker->set_partial(value != 0.0f);
        else
            video->decoder.set_partial(value != 0.0f);
        return ZELK_OK;
    }
    if (name == "tag") {
        video->tag = value;
        return ZELK_OK;
    }
    if (name == "async") {
        // Once on, for good: the decoder's state now lives on the worker's thread.
        if (value == 0.0f) return video->worker ? ZELK_ERROR : ZELK_OK;
        if (!video->worker) {
            try {
                video->worker = std::make_unique<zelk::Worker>(video->decoder);
            } catch (const std::exception&) {
                return ZELK_ERROR;
            }
            video->worker->on_ready(video->ready, video->ready_context);
        }
        return ZELK_OK;
    }
    return ZELK_ERROR;
}

void* zelk_video_get_iosurface(ZelkVideo* video) {
    if (!video) return nullptr;
    return static_cast<void*>(video->worker ? video->taken : video->decoder.surface());
}

int zelk_video_set_ready_callback(ZelkVideo* video, void (*ready)(void*), void* context) {
    if (!video) return ZELK_ERROR;
    video->ready = ready;
    video->ready_context = context;
    if (video->worker) video->worker->on_ready(ready, context);
    return ZELK_OK;
}

const char* zelk_net_get_local_ip_address(void) {
    thread_local char text[INET_ADDRSTRLEN];
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return nullptr;
    // A private address first (the phone is on the same private network, and the application
    // takes only those); else the first interface that is up.
    const char* found = nullptr;
    bool found_private = false;
    for (ifaddrs* i = list; i && !found_private; i = i->ifa_next) {
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
        if (!(i->ifa_flags & IFF_UP) || (i->ifa_flags & IFF_LOOPBACK)) continue;
        const auto* in = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
        const auto* bytes = reinterpret_cast<const unsigned char*>(&in->sin_addr.s_addr);
        const bool is_private = bytes[0] == 10 ||
                                (bytes[0] == 172 && bytes[1] >= 16 && bytes[1] <= 31) ||
                                (bytes[0] == 192 && bytes[1] == 168);
        if (found && !is_private) continue;
        if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) {
            found = text;
            found_private = is_private;
        }
    }
    freeifaddrs(list);
    return found;
}

}  // extern "C"
