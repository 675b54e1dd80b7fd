/*
 * Loads the libzelk library at run time, binds its C functions to typed pointers, and wraps one
 * decoder handle per Video object. The search directories become candidate paths, the first that
 * opens supplies the symbols, and shared() keeps that result for the whole process. A Video holds
 * a reference to its library, so the library object must outlive it. Surfaces are available only
 * when the platform the library reports matches the running system; frames by pointer and size do
 * not depend on that.
 */
#include "video.h"

#include <dlfcn.h>
#include <sys/utsname.h>

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <string>
#include <string_view>

namespace {

// The platform whose surfaces this build takes from libzelk: the system's name in lower case
// ("darwin", "linux"), as libzelk names the platform it was built for.
std::string system_platform_name() {
    utsname system{};
    // When uname fails the name is empty.
    if (uname(&system) != 0) return {};
    std::string name = system.sysname;
    // The cast to unsigned char is needed because tolower is undefined for negative char values.
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return name;
}

// Decodes each sequence to its code point as well as checking the byte pattern, since the pattern
// alone would let overlong forms and surrogates through. E2 82 AC, for example, starts with 0x02,
// becomes 0x82, then 0x20AC, and passes. Empty text is valid.
bool valid_utf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        auto c = static_cast<unsigned char>(text[i]);
        int follow;
        std::uint32_t code;
        if (c < 0x80) {
            ++i;
            continue;
        }
        // C0 and C1 are left out because they could only start overlong forms: C1 BF would be
        // 0x7F, which fits in one byte.
        if (c >= 0xC2 && c <= 0xDF) {
            follow = 1;
            code = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            follow = 2;
            code = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            follow = 3;
            code = c & 0x07;
        } else
            return false;
        // The last byte of the sequence sits at i + follow, so that index must lie inside the
        // text; a sequence cut off at the end is refused before anything past it is read.
        if (i + follow >= text.size()) return false;
        for (int k = 1; k <= follow; ++k) {
            auto d = static_cast<unsigned char>(text[i + k]);
            if ((d & 0xC0) != 0x80) return false;
            code = (code << 6) | (d & 0x3F);
        }
        // Overlong forms, surrogates and code points past U+10FFFF.
        if ((follow == 2 && code < 0x800) || (follow == 3 && code < 0x10000) || code > 0x10FFFF ||
            (code >= 0xD800 && code <= 0xDFFF)) {
            return false;
        }
        i += follow + 1;
    }
    return true;
}

// `text` must not be null: both callers test for that first. `what` opens the error message.
std::string decode_utf8(const char* text, const char* what) {
    std::string value(text);
    if (!valid_utf8(value)) throw std::runtime_error(std::string(what) + " is not UTF-8");
    return value;
}

// Empty pieces are kept: "a::b" gives "a", "" and "b", and a variable that is set but empty gives
// one empty piece. An unset variable adds nothing.
void split_into(std::vector<std::string>& out, const char* variable) {
    if (!variable) return;
    std::string_view rest(variable);
    for (;;) {
        auto colon = rest.find(':');
        out.emplace_back(rest.substr(0, colon));
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
}

template <typename F>
void bind(void* handle, const char* name, F& out) {
    void* symbol = dlsym(handle, name);
    if (!symbol) throw std::runtime_error(std::string("libzelk lacks ") + name);
    out = reinterpret_cast<F>(symbol);
}

// The maximum of size_t rounds up to a power of two as a double, so >= is needed to refuse every
// value the cast could not hold. NaN and infinity are refused too; 29.97 becomes 29.
std::size_t to_count(double value, const char* what) {
    if (!std::isfinite(value) || value < 0 ||
        value >= static_cast<double>(std::numeric_limits<std::size_t>::max())) {
        throw std::invalid_argument(std::string("invalid ") + what);
    }
    return static_cast<std::size_t>(value);  // truncates toward zero
}

}  // namespace

std::vector<std::string> ZelkLibrary::search_directories(const char* dyld_library_path,
                                                         const char* ld_library_path,
                                                         const std::string& runtime_dir) {
    std::vector<std::string> directories;
    split_into(directories, dyld_library_path);
    split_into(directories, ld_library_path);
    directories.push_back(runtime_dir);
    return directories;
}

// All three names are tried in one directory before the next, so directory order outweighs file
// type. An empty directory gives the bare name, which dlopen then looks up along its own search
// path.
std::vector<std::string> ZelkLibrary::candidates(const std::vector<std::string>& directories) {
    std::vector<std::string> files;
    for (const auto& dir : directories) {
        for (const char* name : {"libzelk.dll", "libzelk.dylib", "libzelk.so"}) {
            files.push_back(dir.empty() ? std::string(name) : dir + "/" + name);
        }
    }
    return files;
}

// The first candidate that opens is final: if it lacks a required symbol, load throws instead of
// going on to the next one.
std::shared_ptr<ZelkLibrary> ZelkLibrary::load(const std::vector<std::string>& candidates) {
    void* handle = nullptr;
    for (const auto& file : candidates) {
        handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle) break;  // a file that fails to load is skipped without a message
    }
    if (!handle) {
        handle = dlopen("libzelk.so", RTLD_NOW | RTLD_LOCAL);
        if (!handle) {
            // dlerror describes the latest failure, so the message concerns the bare name and not
            // the candidates before it.
            const char* error = dlerror();
            throw std::runtime_error(error ? error : "cannot load libzelk.so");
        }
    }
    // The library stays loaded until the process ends, so the handle is never closed.
    std::shared_ptr<ZelkLibrary> library(new ZelkLibrary());
    // dlsym returns the address of the variable, which is itself a pointer to text, hence the
    // double pointer. If that pointer is null, platform_ stays unset and own_platform() answers
    // false.
    auto* platform_variable = static_cast<const char* const*>(dlsym(handle, "platform"));
    if (!platform_variable) throw std::runtime_error("libzelk lacks platform");
    if (*platform_variable)
        library->platform_ = decode_utf8(*platform_variable, "libzelk's platform");
    bind(handle, "zelk_video_new", library->video_new);
    bind(handle, "zelk_video_free", library->video_free);
    bind(handle, "zelk_video_get_color_format", library->video_get_color_format);
    bind(handle, "zelk_video_decode_frame", library->video_decode_frame);
    bind(handle, "zelk_video_get", library->video_get);
    bind(handle, "zelk_net_get_local_ip_address", library->net_get_local_ip_address);
    // These two functions are optional: they stay null when the library lacks them, and set() and
    // decode_beside() test for that before calling.
    library->video_set = reinterpret_cast<Set>(dlsym(handle, "zelk_video_set"));
    library->video_set_ready_callback =
        reinterpret_cast<SetReadyCallback>(dlsym(handle, "zelk_video_set_ready_callback"));
    // This has to come after platform_ is filled in. On another platform the surface function is
    // not required, and iosurface() answers null.
    if (library->own_platform())
        bind(handle, "zelk_video_get_iosurface", library->video_get_iosurface);
    return library;
}

// The environment is read on the first call only. If load throws, the static stays uninitialised
// and the next call tries again.
ZelkLibrary& ZelkLibrary::shared() {
    static std::shared_ptr<ZelkLibrary> library = load(candidates(search_directories(
        std::getenv("DYLD_LIBRARY_PATH"), std::getenv("LD_LIBRARY_PATH"), PLIMO_ZELK_RUNTIME_DIR)));
    return *library;
}

bool ZelkLibrary::own_platform() const {
    return platform_ && *platform_ == system_platform_name();
}

// Sizes and rates are checked by to_count before the library is called, so a bad number throws
// without a decoder having been made.
Video::Video(double width, double height, double bitrate, double fps, ColorFormat format,
             ZelkLibrary& library)
    : library_(library),
      width_(to_count(width, "width")),
      height_(to_count(height, "height")),
      bitrate_(to_count(bitrate, "bitrate")),
      fps_(to_count(fps, "fps")),
      format_(format) {
    ZelkVideo* handle = nullptr;
    int status =
        library_.video_new(&handle, width_, height_, bitrate_, fps_, static_cast<int>(format_));
    if (status != static_cast<int>(Status::OK)) {
        throw std::invalid_argument("libzelk cannot create a decoder (status " +
                                    std::to_string(status) + ")");
    }
    handle_ = handle;
    // The decoder's own answer replaces the requested format. handle_ must be set before this,
    // since color_format() answers nothing without it.
    format_ = color_format().value_or(ColorFormat::UNKNOWN);
}

Video::~Video() {
    if (handle_) library_.video_free(handle_);
    handle_ = nullptr;
}

// -1 is the library's mark for a missing value, so a property can't be reported as exactly -1.
// Values travel as float, which holds whole numbers exactly only up to 16777216.
double Video::get(const std::string& property) const {
    float value = library_.video_get(handle_, property.c_str());
    if (value == -1.0f) throw std::invalid_argument("libzelk has no value for " + property);
    return value;
}

// False covers three cases alike: no decoder, a library without the setter, and a refused value.
bool Video::set(const std::string& property, double value) {
    if (!handle_ || !library_.video_set) return false;
    return library_.video_set(handle_, property.c_str(), static_cast<float>(value)) ==
           static_cast<int>(Status::OK);
}

// Once this has succeeded, later calls return true at once and keep the first callback and
// context. After a failure beside_ stays false, so another call tries again.
bool Video::decode_beside(void (*ready)(void*), void* context) {
    if (beside_) return true;
    // The callback is registered before async is switched on, so that it is already in place when
    // the first picture is ready.
    if (library_.video_set_ready_callback && handle_)
        library_.video_set_ready_callback(handle_, ready, context);
    beside_ = set("async", 1);
    return beside_;
}

// Throws std::invalid_argument, by way of get(), when the decoder has no value for either side.
std::pair<long, long> Video::size() const {
    return {static_cast<long>(get("width")), static_cast<long>(get("height"))};
}

// No reference is taken here; whoever keeps the surface must retain it, as FrameSurface::retain
// does.
IOSurfaceRef Video::iosurface() const {
    if (!library_.own_platform() || !library_.video_get_iosurface) return nullptr;
    return static_cast<IOSurfaceRef>(library_.video_get_iosurface(handle_));
}

std::optional<ColorFormat> Video::color_format() const {
    if (!handle_) return std::nullopt;
    return static_cast<ColorFormat>(library_.video_get_color_format(handle_));
}

std::optional<ColorFormat> Video::color_format(ColorFormat) {
    return std::nullopt;
}

// A failed decode and a missing picture look the same to the caller: null and 0. The frame is not
// copied, only pointed to.
std::pair<const std::uint8_t*, std::size_t> Video::decode_frame(
    std::span<const std::uint8_t> unit) {
    if (!handle_) return {nullptr, 0};
    std::uint8_t* frame = nullptr;
    std::size_t frame_size = 0;
    int status =
        library_.video_decode_frame(handle_, unit.data(), unit.size(), &frame, &frame_size);
    if (status != static_cast<int>(Status::OK)) return {nullptr, 0};
    return {frame, frame_size};
}

// Null from the library means no address and gives an empty optional, while text that is not UTF-8
// throws std::runtime_error.
std::optional<std::string> get_local_ip_address(ZelkLibrary& library) {
    const char* address = library.net_get_local_ip_address();
    if (!address) return std::nullopt;
    return decode_utf8(address, "the local address");
}
