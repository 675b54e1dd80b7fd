// What the platform's own services know of a surface beyond the public calls (internal to the
// platform layer).
#pragma once

#include <IOSurface/IOSurface.h>

#include <cstddef>

// Where the surface's identifier sits in its memory's header page (a u32 after magic and
// version), for tests that play a peer forging a surface.
constexpr size_t kIOSurfaceSharedHeaderIdOffset = 8;

// True once the process that created the surface has destroyed the surface object it made:
// the owner no longer uses it, though holders elsewhere may still. A creator that dies without
// destroying it leaves this false.
bool plimo_iosurface_released_by_creator(IOSurfaceRef buffer);
