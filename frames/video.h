// The decoder wrapper over libzelk, the search that loads libzelk, and the local address lookup.
// libzelk is loaded once and stays loaded; every call into it comes from the UI thread.
#pragma once

#include <IOSurface/IOSurface.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

// libzelk's own declaration: the types below are taken from it, so they cannot drift from what
// the library exports. Nothing here links against it; it is loaded at run time.
#include <zelk/zelk.h>

enum class Status : int { OK = ZELK_OK, ERROR = ZELK_ERROR };

// BGRA is libzelk's own addition: 32-bit pixels with the bytes B, G, R, A in memory, which is
// what its surfaces hold.
enum class ColorFormat : int {
    UNKNOWN = ZELK_COLOR_FORMAT_UNKNOWN,
    YUV420SP = ZELK_COLOR_FORMAT_YUV420SP,
    YUV420P = ZELK_COLOR_FORMAT_YUV420P,
    RGBA = ZELK_COLOR_FORMAT_RGBA,
    BGRA = ZELK_COLOR_FORMAT_BGRA,
};

// The loaded library: its platform text and its entry points.
class ZelkLibrary {
  public:
    // The directories searched, in order: the entries of DYLD_LIBRARY_PATH, then of
    // LD_LIBRARY_PATH (each only when set; split at ":", empty entries kept), then `runtime_dir`.
    static std::vector<std::string> search_directories(const char* dyld_library_path,
                                                       const char* ld_library_path,
                                                       const std::string& runtime_dir);
    // directory/libzelk.dll, .dylib, .so for each directory; an empty directory gives the bare
    // file names, which the system loader resolves by its own search.
    static std::vector<std::string> candidates(const std::vector<std::string>& directories);

    // Loads the first candidate that loads, else "libzelk.so" through the system loader's search,
    // and binds the entry points. Throws std::runtime_error with the loader's error when nothing
    // loads, or when `platform` or an entry point is missing.
    static std::shared_ptr<ZelkLibrary> load(const std::vector<std::string>& candidates);

    // The process's library, loaded on first use from the environment and the directory where
    // the build puts libzelk.
    static ZelkLibrary& shared();

    // The library's platform text; nothing when it exports a null pointer.
    const std::optional<std::string>& platform() const { return platform_; }
    // Whether `platform` names the platform this program was built for, whose surfaces it takes.
    bool own_platform() const;

    using New = decltype(&zelk_video_new);
    using Free = decltype(&zelk_video_free);
    using GetColorFormat = decltype(&zelk_video_get_color_format);
    using DecodeFrame = decltype(&zelk_video_decode_frame);
    using Get = decltype(&zelk_video_get);
    using Set = decltype(&zelk_video_set);
    using GetIOSurface = decltype(&zelk_video_get_iosurface);
    using SetReadyCallback = decltype(&zelk_video_set_ready_callback);
    using GetLocalIpAddress = decltype(&zelk_net_get_local_ip_address);

    New video_new = nullptr;
    Free video_free = nullptr;
    GetColorFormat video_get_color_format = nullptr;
    DecodeFrame video_decode_frame = nullptr;
    Get video_get = nullptr;
    Set video_set = nullptr;                     // optional: a libzelk from before it has none
    GetIOSurface video_get_iosurface = nullptr;  // bound only for this build's own platform
    SetReadyCallback video_set_ready_callback = nullptr;  // optional, as video_set
    GetLocalIpAddress net_get_local_ip_address = nullptr;

  private:
    ZelkLibrary() = default;
    std::optional<std::string> platform_;
};

class Video {
  public:
    // Truncates the numbers toward zero and creates the decoder. Throws std::invalid_argument
    // when a number is negative or not finite, or when libzelk refuses to create the decoder.
    explicit Video(double width = 0, double height = 0, double bitrate = 0, double fps = 0,
                   ColorFormat format = ColorFormat::UNKNOWN,
                   ZelkLibrary& library = ZelkLibrary::shared());
    ~Video();
    Video(const Video&) = delete;
    Video& operator=(const Video&) = delete;

    std::size_t width() const { return width_; }
    std::size_t height() const { return height_; }
    std::size_t bitrate() const { return bitrate_; }
    std::size_t fps() const { return fps_; }
    ColorFormat format() const { return format_; }
    ZelkVideo* handle() const { return handle_; }

    // A property of the decoder; std::invalid_argument when libzelk answers exactly -1.0.
    double get(const std::string& property) const;
    // Sets a property of the decoder; false when libzelk refuses it or has no settings.
    bool set(const std::string& property, double value);
    // Whether libzelk has settings, and with them the properties "partial", "withheld" and
    // "damaged" (see zelk.h).
    bool resumes() const { return handle_ && library_.video_set; }
    // ("width", "height") truncated to integers.
    std::pair<long, long> size() const;
    // The surface of the newest picture when the library produces this platform's surfaces,
    // else null. No reference is handed over.
    IOSurfaceRef iosurface() const;
    // The format the decoder produces; nothing without a decoder.
    std::optional<ColorFormat> color_format() const;
    // The format cannot be changed after creation: nothing happens, nothing is returned.
    std::optional<ColorFormat> color_format(ColorFormat format);
    // Decodes one unit, start code included. (frame pointer, frame size) of a new picture, or
    // (null, 0): no decoder, a failed decode, or no new picture. Decoding beside, it only hands
    // the unit over: take_frame() answers the pictures.
    std::pair<const std::uint8_t*, std::size_t> decode_frame(std::span<const std::uint8_t> unit);
    // From now on libzelk decodes on a thread of its own and calls `ready(context)` there when a
    // picture is ready (when it can: else the caller looks by itself). False when this libzelk
    // cannot: decoding stays in the calls.
    bool decode_beside(void (*ready)(void*), void* context);
    bool beside() const { return beside_; }
    // Decoding beside: the next picture ready, as decode_frame answers it.
    std::pair<const std::uint8_t*, std::size_t> take_frame() { return decode_frame({}); }

  private:
    ZelkLibrary& library_;
    std::size_t width_ = 0;
    std::size_t height_ = 0;
    std::size_t bitrate_ = 0;
    std::size_t fps_ = 0;
    ColorFormat format_ = ColorFormat::UNKNOWN;
    ZelkVideo* handle_ = nullptr;  // owned; freed once
    bool beside_ = false;
};

// The computer's local IPv4 address as dotted text, or nothing.
std::optional<std::string> get_local_ip_address(ZelkLibrary& library = ZelkLibrary::shared());
