// One IOSurface on its way into a sample buffer: the pixel buffer and format description are
// made on first request, cached, and released with the Surface. No pixel is copied.
#pragma once

#include <CoreMedia/CoreMedia.h>
#include <CoreVideo/CoreVideo.h>
#include <IOSurface/IOSurface.h>

#include "cf/ref.h"

namespace camera {

class Surface {
  public:
    // The surface stays owned by the caller.
    explicit Surface(IOSurfaceRef surface) : surface_(surface) {}
    Surface(const Surface&) = delete;
    Surface& operator=(const Surface&) = delete;

    IOSurfaceRef surface() const { return surface_; }
    // Cached; null when the surface is null or the platform refuses.
    CVPixelBufferRef pixelbuffer();
    CMVideoFormatDescriptionRef formatdescription();
    // A new sample buffer (owned by the caller) with data ready and no timing, or null.
    CMSampleBufferRef cmsamplebuffer();

  private:
    IOSurfaceRef surface_;
    cf::Ref<CVPixelBufferRef> pixel_buffer_;
    cf::Ref<CMVideoFormatDescriptionRef> format_description_;
};

}  // namespace camera
