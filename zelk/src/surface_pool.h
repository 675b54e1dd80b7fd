// Surfaces for decoded pictures. A surface is written again only when the pool holds the sole
// reference to it and no one, in any process, uses it, so a picture that the preview, the
// current-picture slot or the virtual camera keeps never changes under them.
#pragma once

#include <IOSurface/IOSurface.h>

#include <cstddef>
#include <vector>

namespace zelk {

// Same values as kCVPixelFormatType_32BGRA (bytes B, G, R, A in memory) and the two-plane 4:2:0
// formats in video and full range.
constexpr OSType kSurfacePixelFormat = 0x42475241;  // 'BGRA'
constexpr OSType kVideoRange420 = 0x34323076;       // '420v'
constexpr OSType kFullRange420 = 0x34323066;        // '420f'

class SurfacePool {
  public:
    SurfacePool() = default;
    ~SurfacePool();
    SurfacePool(const SurfacePool&) = delete;
    SurfacePool& operator=(const SurfacePool&) = delete;

    // A free surface of this size and pixel format, or a new one; null when none can be made. The
    // pool keeps the reference; the surface stays valid until the next acquire().
    IOSurfaceRef acquire(int width, int height, OSType format = kSurfacePixelFormat);

    std::size_t size() const { return surfaces_.size(); }

  private:
    static bool is_free(IOSurfaceRef surface);
    std::vector<IOSurfaceRef> surfaces_;  // one reference each
};

}  // namespace zelk
