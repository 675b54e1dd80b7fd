// IOSurface on a sealed memfd: [header page][pixels]. The header is shared by every mapping.
#include <IOSurface/IOSurface.h>

#include <IOSurface/IOSurfacePrivate.h>

#include <CoreFoundation/CFRuntime.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <new>
#include <unordered_map>

#include "base/mutex.h"

namespace {

constexpr size_t kPageSize = 4096;
constexpr size_t kHeaderSize = kPageSize;  // pixels start page-aligned
constexpr uint64_t kMaxDimension = 65535;
constexpr uint64_t kMaxAllocSize = 1ull << 30;
constexpr size_t kRowAlignment = 64;

// Lives at offset 0 of the memfd. Geometry is written once by the creator; a receiver copies and
// checks it and never trusts it afterwards. The counters are process-shared atomics (lock-free
// 32-bit atomics are address-free, so they work across mappings).
struct SharedHeader {
    uint32_t magic;
    uint32_t version;
    uint32_t id;
    uint32_t width;
    uint32_t height;
    uint32_t pixel_format;
    uint32_t bytes_per_element;
    uint32_t bytes_per_row;
    uint64_t alloc_size;
    std::atomic<int32_t> use_count;  // every process's uses together
    std::atomic<uint32_t> seed;      // advanced by each writing unlock
    // Set once the surface object that created the memory is gone, so that a process that keeps
    // surfaces it received can tell which ones their owner no longer uses. Zero in a new file.
    std::atomic<uint32_t> released_by_creator;
};
static_assert(std::atomic<int32_t>::is_always_lock_free &&
              std::atomic<uint32_t>::is_always_lock_free);
static_assert(offsetof(SharedHeader, id) == kIOSurfaceSharedHeaderIdOffset);
static_assert(sizeof(SharedHeader) <= kHeaderSize);

CFTypeID surface_type_id() {
    static const CFTypeID id = _CFRuntimeRegisterClass("IOSurface");
    return id;
}

uint64_t round_up(uint64_t value, uint64_t alignment) {
    return (value + alignment - 1) / alignment * alignment;
}

bool is_32bit_format(uint32_t format) {
    return format == 0x42475241 /*BGRA*/ || format == 0x52474241 /*RGBA*/ ||
           format == 0x00000020 /*ARGB*/ || format == 0x41424752 /*ABGR*/;
}

// The two-plane 4:2:0 formats that a hardware decoder hands out: a plane of luma bytes, then
// a plane of Cb, Cr byte pairs at half the width and height, with the luma plane's row stride.
bool is_biplanar_420(uint32_t format) {
    return format == 0x34323076 /*420v*/ || format == 0x34323066 /*420f*/;
}

struct Geometry {
    uint32_t width = 0, height = 0, pixel_format = 0, bytes_per_element = 0, bytes_per_row = 0;
    uint64_t alloc_size = 0;
};

struct Plane {
    uint32_t width, height, bytes_per_element, bytes_per_row;
    uint64_t offset;
};

size_t plane_count(const Geometry& g) {
    return is_biplanar_420(g.pixel_format) ? 2 : 0;
}

// Plane `index` of a surface; a surface without planes answers for plane 0 as a whole.
bool plane_of(const Geometry& g, size_t index, Plane* plane) {
    if (index == 0 && plane_count(g) <= 1) {
        *plane = {g.width, g.height, g.bytes_per_element, g.bytes_per_row, 0};
        return true;
    }
    if (index >= plane_count(g)) return false;
    if (index == 0) {
        *plane = {g.width, g.height, 1, g.bytes_per_row, 0};
    } else {
        *plane = {(g.width + 1) / 2, (g.height + 1) / 2, 2, g.bytes_per_row,
                  round_up(uint64_t(g.bytes_per_row) * g.height, kRowAlignment)};
    }
    return true;
}

// The bytes of pixel memory that the rows of the surface and of each of its planes take.
uint64_t bytes_needed(const Geometry& g) {
    uint64_t needed = uint64_t(g.bytes_per_row) * g.height;
    for (size_t i = 0; i < plane_count(g); ++i) {
        Plane p;
        plane_of(g, i, &p);
        needed = std::max(needed, p.offset + uint64_t(p.bytes_per_row) * p.height);
    }
    return needed;
}

// Checks that a geometry is usable: sizes in range and every row inside the pixel memory.
bool geometry_valid(const Geometry& g) {
    if (g.width == 0 || g.height == 0 || g.width > kMaxDimension || g.height > kMaxDimension)
        return false;
    if (g.bytes_per_element == 0 || g.bytes_per_element > 64) return false;
    uint64_t row = uint64_t(g.width) * g.bytes_per_element;
    if (g.bytes_per_row < row) return false;
    // Every plane's rows inside the pixel memory too.
    for (size_t i = 0; i < plane_count(g); ++i) {
        Plane p;
        plane_of(g, i, &p);
        if (g.bytes_per_row < uint64_t(p.width) * p.bytes_per_element) return false;
    }
    return g.alloc_size >= bytes_needed(g) && g.alloc_size <= kMaxAllocSize;
}

uint64_t file_size_for(uint64_t alloc_size) {
    return kHeaderSize + round_up(alloc_size, kPageSize);
}

}  // namespace

struct __IOSurface : __CFRuntimeBase {
    __IOSurface() : __CFRuntimeBase(surface_type_id()) {}
    ~__IOSurface() override;

    std::string cf_describe() const override {
        char text[240];
        // The format as its four characters when printable, else as a number.
        char format[16] = {char(g.pixel_format >> 24), char(g.pixel_format >> 16),
                           char(g.pixel_format >> 8), char(g.pixel_format), 0};
        bool printable = true;
        for (int i = 0; i < 4; ++i) printable = printable && format[i] >= 0x20 && format[i] <= 0x7e;
        if (printable) {
            std::snprintf(format, sizeof format, "'%c%c%c%c'", char(g.pixel_format >> 24),
                          char(g.pixel_format >> 16), char(g.pixel_format >> 8),
                          char(g.pixel_format));
        } else {
            std::snprintf(format, sizeof format, "0x%08X", g.pixel_format);
        }
        std::snprintf(text, sizeof text,
                      "id = %u, width = %u, height = %u, pixelFormat = %s, bytesPerElement = %u, "
                      "bytesPerRow = %u, allocSize = %llu, useCount = %d",
                      id, g.width, g.height, format, g.bytes_per_element, g.bytes_per_row,
                      static_cast<unsigned long long>(g.alloc_size), header->use_count.load());
        return text;
    }

    int fd = -1;
    void* mapping = MAP_FAILED;
    size_t mapping_size = 0;
    SharedHeader* header = nullptr;
    uint8_t* pixels = nullptr;
    IOSurfaceID id = 0;
    Geometry g;  // this process's own copy
    // Use counts taken through this object and not yet given back; returned at destruction.
    std::atomic<int32_t> local_uses{0};
    std::atomic<int32_t> lock_count{0};
    bool registered = false;
    bool creator = false;  // made by IOSurfaceCreate, not rebuilt from a descriptor
};

namespace {

// Surfaces this process made or received, so that a new surface never takes the identifier of a
// live one. An entry is removed by the surface's destructor before its memory goes.
base::Mutex& registry_lock() {
    static auto* lock = new base::Mutex;
    return *lock;
}
std::unordered_map<IOSurfaceID, __IOSurface*>& registry() REQUIRES(registry_lock()) {
    static auto* map = new std::unordered_map<IOSurfaceID, __IOSurface*>;
    return *map;
}

void register_surface(__IOSurface* s) {
    base::MutexLock guard(registry_lock());
    s->registered = registry().emplace(s->id, s).second;  // the first one with an id wins
}

IOSurfaceID next_id() {
    // Start from the process id so that two processes rarely hand out the same identifiers.
    static std::atomic<uint32_t> counter{static_cast<uint32_t>(getpid()) << 16};
    base::MutexLock guard(registry_lock());
    for (;;) {
        uint32_t id = counter.fetch_add(1) + 1;
        if (id != 0 && registry().count(id) == 0) return id;
    }
}

__IOSurface* as_surface(IOSurfaceRef s, const char* caller) {
    return _CFRuntimeCast<__IOSurface>(s, surface_type_id(), caller);
}

bool map_surface(__IOSurface* s, uint64_t file_size) {
    void* mem = mmap(nullptr, file_size, PROT_READ | PROT_WRITE, MAP_SHARED, s->fd, 0);
    if (mem == MAP_FAILED) return false;
    s->mapping = mem;
    s->mapping_size = file_size;
    s->header = static_cast<SharedHeader*>(mem);
    s->pixels = static_cast<uint8_t*>(mem) + kHeaderSize;
    return true;
}

// Reads a non-negative integer property; false when present but not a usable number.
bool read_property(CFDictionaryRef properties, CFStringRef key, uint64_t& out, bool& present) {
    int64_t v = 0;
    if (!_CFDictionaryGetSInt64ForEqualKey(properties, key, v, &present)) return !present;
    if (v < 0) return false;
    out = static_cast<uint64_t>(v);
    return true;
}

void log_failure(const char* what) {
    std::fprintf(stderr, "IOSurface: %s\n", what);
}

}  // namespace

__IOSurface::~__IOSurface() {
    if (registered) {
        base::MutexLock guard(registry_lock());
        registry().erase(id);
    }
    if (header != nullptr) {
        // Give back the uses this process never returned, so the surface does not stay "in use".
        int32_t left = local_uses.exchange(0);
        if (left > 0) header->use_count.fetch_sub(left);
        if (creator) header->released_by_creator.store(1, std::memory_order_release);
    }
    if (mapping != MAP_FAILED) munmap(mapping, mapping_size);
    if (fd >= 0) close(fd);
}

const CFStringRef kIOSurfaceWidth = CFSTR("IOSurfaceWidth");
const CFStringRef kIOSurfaceHeight = CFSTR("IOSurfaceHeight");
const CFStringRef kIOSurfaceBytesPerRow = CFSTR("IOSurfaceBytesPerRow");
const CFStringRef kIOSurfaceBytesPerElement = CFSTR("IOSurfaceBytesPerElement");
const CFStringRef kIOSurfacePixelFormat = CFSTR("IOSurfacePixelFormat");
const CFStringRef kIOSurfaceAllocSize = CFSTR("IOSurfaceAllocSize");
const CFStringRef kIOSurfaceIsGlobal = CFSTR("IOSurfaceIsGlobal");

CFTypeID IOSurfaceGetTypeID(void) {
    return surface_type_id();
}

IOSurfaceRef IOSurfaceCreate(CFDictionaryRef properties) {
    if (properties == nullptr || CFGetTypeID(properties) != CFDictionaryGetTypeID()) return nullptr;
    uint64_t width = 0, height = 0, format = 0, bpe = 0, bpr = 0, alloc = 0;
    bool has_width, has_height, has_format, has_bpe, has_bpr, has_alloc;
    if (!read_property(properties, kIOSurfaceWidth, width, has_width) ||
        !read_property(properties, kIOSurfaceHeight, height, has_height) ||
        !read_property(properties, kIOSurfacePixelFormat, format, has_format) ||
        !read_property(properties, kIOSurfaceBytesPerElement, bpe, has_bpe) ||
        !read_property(properties, kIOSurfaceBytesPerRow, bpr, has_bpr) ||
        !read_property(properties, kIOSurfaceAllocSize, alloc, has_alloc))
        return nullptr;
    if (!has_width || !has_height || width == 0 || height == 0 || width > kMaxDimension ||
        height > kMaxDimension)
        return nullptr;
    if (format > UINT32_MAX) return nullptr;
    if (!has_bpe) bpe = is_32bit_format(static_cast<uint32_t>(format)) ? 4 : 1;
    if (bpe == 0 || bpe > 64) return nullptr;
    if (!has_bpr) bpr = round_up(width * bpe, kRowAlignment);
    if (bpr < width * bpe || bpr > UINT32_MAX) return nullptr;
    Geometry g{static_cast<uint32_t>(width),  static_cast<uint32_t>(height),
               static_cast<uint32_t>(format), static_cast<uint32_t>(bpe),
               static_cast<uint32_t>(bpr),    alloc};
    if (is_biplanar_420(g.pixel_format)) {
        // The planes' layout follows from the format and the size, as a pixel buffer pool
        // derives it.
        if (bpe != 1) return nullptr;
        if (!has_bpr) g.bytes_per_row = static_cast<uint32_t>(round_up(width + 1, kRowAlignment));
    }
    if (!has_alloc || g.alloc_size < bytes_needed(g)) g.alloc_size = bytes_needed(g);
    if (!geometry_valid(g)) return nullptr;

    auto* s = new __IOSurface;
    s->id = next_id();
    s->g = g;
    char name[32];
    std::snprintf(name, sizeof name, "IOSurface:%u", s->id);
    s->fd = memfd_create(name, MFD_CLOEXEC | MFD_ALLOW_SEALING);
    uint64_t file_size = file_size_for(g.alloc_size);
    if (s->fd < 0 || ftruncate(s->fd, static_cast<off_t>(file_size)) != 0 ||
        fcntl(s->fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0 ||
        !map_surface(s, file_size)) {
        log_failure("cannot allocate surface memory");
        CFRelease(s);
        return nullptr;
    }
    SharedHeader* h = s->header;
    h->magic = kIOSurfaceSharedInfoMagic;
    h->version = kIOSurfaceSharedInfoVersion;
    h->id = s->id;
    h->width = g.width;
    h->height = g.height;
    h->pixel_format = g.pixel_format;
    h->bytes_per_element = g.bytes_per_element;
    h->bytes_per_row = g.bytes_per_row;
    h->alloc_size = g.alloc_size;
    new (&h->use_count) std::atomic<int32_t>(0);
    new (&h->seed) std::atomic<uint32_t>(0);
    new (&h->released_by_creator) std::atomic<uint32_t>(0);
    s->creator = true;
    register_surface(s);
    return s;
}

IOSurfaceID IOSurfaceGetID(IOSurfaceRef buffer) {
    return as_surface(buffer, "IOSurfaceGetID")->id;
}

kern_return_t IOSurfaceLock(IOSurfaceRef buffer, IOSurfaceLockOptions, uint32_t* seed) {
    __IOSurface* s = as_surface(buffer, "IOSurfaceLock");
    s->lock_count.fetch_add(1);
    if (seed != nullptr) *seed = s->header->seed.load();
    return kIOReturnSuccess;
}

kern_return_t IOSurfaceUnlock(IOSurfaceRef buffer, IOSurfaceLockOptions options, uint32_t* seed) {
    __IOSurface* s = as_surface(buffer, "IOSurfaceUnlock");
    int32_t count = s->lock_count.load();
    do {
        if (count <= 0) return kIOReturnBadArgument;
    } while (!s->lock_count.compare_exchange_weak(count, count - 1));
    uint32_t now = (options & kIOSurfaceLockReadOnly) ? s->header->seed.load()
                                                      : s->header->seed.fetch_add(1) + 1;
    if (seed != nullptr) *seed = now;
    return kIOReturnSuccess;
}

void* IOSurfaceGetBaseAddress(IOSurfaceRef buffer) {
    return as_surface(buffer, "IOSurfaceGetBaseAddress")->pixels;
}
uint32_t IOSurfaceGetSeed(IOSurfaceRef buffer) {
    return as_surface(buffer, "IOSurfaceGetSeed")->header->seed.load();
}
size_t IOSurfaceGetAllocSize(IOSurfaceRef buffer) {
    return as_surface(buffer, "IOSurfaceGetAllocSize")->g.alloc_size;
}
size_t IOSurfaceGetWidth(IOSurfaceRef buffer) {
    return as_surface(buffer, "IOSurfaceGetWidth")->g.width;
}
size_t IOSurfaceGetHeight(IOSurfaceRef buffer) {
    return as_surface(buffer, "IOSurfaceGetHeight")->g.height;
}
size_t IOSurfaceGetBytesPerElement(IOSurfaceRef buffer) {
    return as_surface(buffer, "IOSurfaceGetBytesPerElement")->g.bytes_per_element;
}
size_t IOSurfaceGetBytesPerRow(IOSurfaceRef buffer) {
    return as_surface(buffer, "IOSurfaceGetBytesPerRow")->g.bytes_per_row;
}
OSType IOSurfaceGetPixelFormat(IOSurfaceRef buffer) {
    return as_surface(buffer, "IOSurfaceGetPixelFormat")->g.pixel_format;
}

size_t IOSurfaceGetPlaneCount(IOSurfaceRef buffer) {
    return plane_count(as_surface(buffer, "IOSurfaceGetPlaneCount")->g);
}

namespace {
Plane plane_or_none(IOSurfaceRef buffer, size_t index, const char* caller) {
    Plane p{};
    if (!plane_of(as_surface(buffer, caller)->g, index, &p)) return {};
    return p;
}
}  // namespace

size_t IOSurfaceGetWidthOfPlane(IOSurfaceRef buffer, size_t planeIndex) {
    return plane_or_none(buffer, planeIndex, "IOSurfaceGetWidthOfPlane").width;
}
size_t IOSurfaceGetHeightOfPlane(IOSurfaceRef buffer, size_t planeIndex) {
    return plane_or_none(buffer, planeIndex, "IOSurfaceGetHeightOfPlane").height;
}
size_t IOSurfaceGetBytesPerElementOfPlane(IOSurfaceRef buffer, size_t planeIndex) {
    return plane_or_none(buffer, planeIndex, "IOSurfaceGetBytesPerElementOfPlane")
        .bytes_per_element;
}
size_t IOSurfaceGetBytesPerRowOfPlane(IOSurfaceRef buffer, size_t planeIndex) {
    return plane_or_none(buffer, planeIndex, "IOSurfaceGetBytesPerRowOfPlane").bytes_per_row;
}
void* IOSurfaceGetBaseAddressOfPlane(IOSurfaceRef buffer, size_t planeIndex) {
    __IOSurface* s = as_surface(buffer, "IOSurfaceGetBaseAddressOfPlane");
    Plane p;
    if (!plane_of(s->g, planeIndex, &p)) return nullptr;
    return s->pixels + p.offset;
}

void IOSurfaceIncrementUseCount(IOSurfaceRef buffer) {
    __IOSurface* s = as_surface(buffer, "IOSurfaceIncrementUseCount");
    s->local_uses.fetch_add(1);
    s->header->use_count.fetch_add(1);
}

void IOSurfaceDecrementUseCount(IOSurfaceRef buffer) {
    __IOSurface* s = as_surface(buffer, "IOSurfaceDecrementUseCount");
    int32_t mine = s->local_uses.load();
    do {
        if (mine <= 0) return;  // not ours to give back
    } while (!s->local_uses.compare_exchange_weak(mine, mine - 1));
    s->header->use_count.fetch_sub(1);
}

int32_t IOSurfaceGetUseCount(IOSurfaceRef buffer) {
    return as_surface(buffer, "IOSurfaceGetUseCount")->header->use_count.load();
}

Boolean IOSurfaceIsInUse(IOSurfaceRef buffer) {
    return as_surface(buffer, "IOSurfaceIsInUse")->header->use_count.load() > 0;
}

CFDictionaryRef IOSurfaceCopyAllValues(IOSurfaceRef buffer) {
    __IOSurface* s = as_surface(buffer, "IOSurfaceCopyAllValues");
    CFMutableDictionaryRef dict = CFDictionaryCreateMutable(
        kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
    auto put = [dict](CFStringRef key, int64_t value) {
        CFNumberRef number = CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt64Type, &value);
        CFDictionarySetValue(dict, key, number);
        CFRelease(number);
    };
    put(kIOSurfaceWidth, s->g.width);
    put(kIOSurfaceHeight, s->g.height);
    put(kIOSurfacePixelFormat, s->g.pixel_format);
    put(kIOSurfaceBytesPerElement, s->g.bytes_per_element);
    put(kIOSurfaceBytesPerRow, s->g.bytes_per_row);
    put(kIOSurfaceAllocSize, static_cast<int64_t>(s->g.alloc_size));
    return dict;
}

size_t IOSurfaceGetPropertyAlignment(CFStringRef property) {
    if (property == nullptr) return 1;
    static const CFStringRef aligned[] = {kIOSurfaceBytesPerRow, CFSTR("IOSurfacePlaneBytesPerRow"),
                                          CFSTR("IOSurfaceOffset"), CFSTR("IOSurfacePlaneOffset"),
                                          CFSTR("IOSurfacePlaneBase")};
    for (CFStringRef key : aligned) {
        if (CFEqual(key, property)) return kRowAlignment;
    }
    return 1;
}

size_t IOSurfaceAlignProperty(CFStringRef property, size_t value) {
    size_t alignment = IOSurfaceGetPropertyAlignment(property);
    if (value > SIZE_MAX - (alignment - 1)) return value;  // cannot be aligned; creation rejects it
    return (value + alignment - 1) / alignment * alignment;
}

int IOSurfaceCreateFileDescriptor(IOSurfaceRef buffer, IOSurfaceSharedInfo* info) {
    __IOSurface* s = as_surface(buffer, "IOSurfaceCreateFileDescriptor");
    if (info == nullptr) return -1;
    int fd = fcntl(s->fd, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return -1;
    *info = IOSurfaceSharedInfo{kIOSurfaceSharedInfoMagic,
                                kIOSurfaceSharedInfoVersion,
                                s->id,
                                s->g.width,
                                s->g.height,
                                s->g.pixel_format,
                                s->g.bytes_per_element,
                                s->g.bytes_per_row,
                                s->g.alloc_size,
                                s->mapping_size};
    return fd;
}

IOSurfaceRef IOSurfaceLookupFromFileDescriptor(int fd, const IOSurfaceSharedInfo* info) {
    if (fd < 0 || info == nullptr) return nullptr;
    if (info->magic != kIOSurfaceSharedInfoMagic || info->version != kIOSurfaceSharedInfoVersion ||
        info->id == 0)
        return nullptr;
    Geometry g{info->width,         info->height,    info->pixel_format, info->bytes_per_element,
               info->bytes_per_row, info->alloc_size};
    if (!geometry_valid(g) || info->file_size != file_size_for(g.alloc_size)) return nullptr;
    // Only a memfd sealed against shrinking can be mapped safely: a shrinking file would turn
    // pixel reads into SIGBUS.
    int seals = fcntl(fd, F_GET_SEALS);
    if (seals < 0 || (seals & (F_SEAL_SHRINK | F_SEAL_GROW)) != (F_SEAL_SHRINK | F_SEAL_GROW))
        return nullptr;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<uint64_t>(st.st_size) < info->file_size)
        return nullptr;

    auto* s = new __IOSurface;
    s->fd = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (s->fd < 0 || !map_surface(s, info->file_size)) {
        CFRelease(s);
        return nullptr;
    }
    const SharedHeader* h = s->header;
    if (h->magic != kIOSurfaceSharedInfoMagic || h->version != kIOSurfaceSharedInfoVersion ||
        h->id != info->id || h->width != g.width || h->height != g.height ||
        h->pixel_format != g.pixel_format || h->bytes_per_element != g.bytes_per_element ||
        h->bytes_per_row != g.bytes_per_row || h->alloc_size != g.alloc_size) {
        s->header = nullptr;  // not a surface: leave its memory alone
        CFRelease(s);
        return nullptr;
    }
    s->id = info->id;
    s->g = g;
    register_surface(s);
    return s;
}

bool plimo_iosurface_released_by_creator(IOSurfaceRef buffer) {
    __IOSurface* s = as_surface(buffer, "plimo_iosurface_released_by_creator");
    return s->header->released_by_creator.load(std::memory_order_acquire) != 0;
}
