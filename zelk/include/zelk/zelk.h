/* libzelk: decodes an H.264 stream, one NAL unit at a time, into IOSurfaces, and tells the
 * computer's local IPv4 address. The C interface that the application loads at run time. */
#ifndef ZELK_ZELK_H
#define ZELK_ZELK_H

#include <stddef.h>
#include <stdint.h>

#if defined(__GNUC__)
#define ZELK_EXPORT __attribute__((visibility("default")))
#else
#define ZELK_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef enum { ZELK_OK = 0, ZELK_ERROR = 1 } ZelkStatus;

/* Colour formats. ZELK_COLOR_FORMAT_BGRA is ours: the surfaces hold 32-bit pixels with the bytes
 * B, G, R, A in memory (kCVPixelFormatType_32BGRA), which the preview (cairo's ARGB32 on a
 * little-endian machine) and the virtual camera take without another copy. The decoder produces
 * it for every format asked but YUV420SP, and says so: reporting RGBA would misdescribe the byte
 * order. Asked for YUV420SP, it says YUV420SP and hands pictures in BT.601 colours (what a stream
 * that names no matrix means) in two-plane 4:2:0 surfaces, as a hardware decoder does: '420v'
 * (video range) or '420f' (full range), luma first; pictures in other matrices still come in BGRA
 * surfaces. Each surface's pixel format says which it is. */
typedef enum {
    ZELK_COLOR_FORMAT_UNKNOWN = 0,
    ZELK_COLOR_FORMAT_YUV420SP = 1,
    ZELK_COLOR_FORMAT_YUV420P = 2,
    ZELK_COLOR_FORMAT_RGBA = 3,
    ZELK_COLOR_FORMAT_BGRA = 4,
} ZelkColorFormat;

typedef struct ZelkVideo ZelkVideo;

/* Creates a decoder. width, height, bitrate and fps are hints (0: unknown); the picture size comes
 * from the stream. format is the colour format asked for (a ZelkColorFormat). ZELK_ERROR for a
 * null `video`, a format outside the enumeration, a size above 16384, or when the decoder cannot
 * be set up. */
ZELK_EXPORT int zelk_video_new(ZelkVideo** video, size_t width, size_t height, size_t bitrate,
                               size_t fps, int format);
ZELK_EXPORT void zelk_video_free(ZelkVideo* video);
ZELK_EXPORT int zelk_video_get_color_format(ZelkVideo* video);

/* Decodes one NAL unit (Annex B, start code included). When the unit completes a picture, the
 * picture is converted into a surface, *frame points at the surface's pixels (its luma plane's
 * first byte in two planes) and *frame_size is their size in bytes (up to the chroma plane's
 * end); otherwise both are left untouched. The pixels and the surface stay valid
 * until the next call, and for as long as the caller holds the surface (CFRetain) or uses it
 * (IOSurfaceIncrementUseCount): a surface that anyone holds or uses is never written again.
 * Only whole pictures are handed out: not one that the decoder found damaged (a slice that does
 * not decode, or that it had to conceal), nor one decoded against pictures that never arrived
 * (after a "gap", after damage, or before the stream's first IDR or recovery point), unless
 * "partial" is set. ZELK_ERROR when the unit cannot be decoded or completes a damaged picture;
 * decoding resumes at the next whole picture.
 * Once "async" is set, a call with a unit only hands a copy of it to the library's decoding
 * thread, and a call without one (data null, size 0) hands out the oldest picture that is ready,
 * if any, as above. ZELK_ERROR then means the unit was refused because the library holds too many
 * undecoded bytes; it decodes the units after it as after a "gap". Damage is counted ("damaged",
 * "withheld"), not reported by these calls. */
ZELK_EXPORT int zelk_video_decode_frame(ZelkVideo* video, const uint8_t* data, size_t size,
                                        uint8_t** frame, size_t* frame_size);

/* Properties: "width" and "height" of the picture handed out last (0 before the first), "fps" and
 * "bitrate" as given, "frames" (pictures decoded so far), "threads" (decoding threads),
 * "partial" (as set below; back to 0 once a whole picture has come out), "withheld" (pictures
 * held back so far because they were not whole) and "damaged" (pictures held back so far because
 * the decoder found them damaged), "async" (1 once set), "tag" (the tag of the picture handed out
 * last), "backlog" (pictures handed over to the decoding thread and not decoded yet) and "refused"
 * (units refused so far). -1.0 for any other name. */
ZELK_EXPORT float zelk_video_get(ZelkVideo* video, const char* property);

/* Settings. ZELK_ERROR for a null handle or another name.
 * "gap" (the value is not used): units were lost before the next one; "partial" goes back to 0. The
 * decoder lets go of the pictures it holds, so that none is shown decoded against what was lost,
 * and hands out pictures again from the first whole one: an IDR, the picture at which a recovery
 * point's count of pictures has passed (intra refresh, open GOP), or what libavcodec itself finds
 * whole. "partial" 1: hand out pictures that are not whole only because pictures they refer to were
 *   lost, the best the decoder can do until it is whole again, for a caller that has waited long
 *   enough; the next whole picture sets it back to 0. 0: hold them back (the default). A picture
 *   with damage of its own is never handed out.
 * "tag": a number attached to the pictures that the units handed over from now on complete (the
 *   rotation they were taken with, say); read back with "tag" for each picture handed out.
 * "async" 1: decode and convert on a thread of the library's own from now on (see
 *   zelk_video_decode_frame); it cannot be set back to 0. "gap" and "partial" then apply in order
 *   with the units handed over. */
ZELK_EXPORT int zelk_video_set(ZelkVideo* video, const char* property, float value);

/* The surface holding the picture handed out last (an IOSurfaceRef), or null before the first.
 * The library keeps its reference: the caller retains the surface to keep it. */
ZELK_EXPORT void* zelk_video_get_iosurface(ZelkVideo* video);

/* With "async": `ready(context)` is called on the decoding thread each time a picture becomes
 * ready to hand out (null: no calls). It must not call into the library; it should wake the
 * caller's thread, which then takes the pictures. No call follows zelk_video_free. */
ZELK_EXPORT int zelk_video_set_ready_callback(ZelkVideo* video, void (*ready)(void* context),
                                              void* context);

/* The IPv4 address of the first interface, in the order the system lists them (getifaddrs), that
 * is up, is not a loopback interface and has an IPv4 address, as dotted text; null when there is
 * none. The text stays valid until the next call from the same thread. */
ZELK_EXPORT const char* zelk_net_get_local_ip_address(void);

/* The platform whose surfaces the library produces: "linux" or "darwin". */
ZELK_EXPORT extern const char* platform;

#ifdef __cplusplus
}
#endif

#endif
