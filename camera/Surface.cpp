/*
 * Wraps an IOSurface as a sample buffer in steps that build on each other: pixel buffer, format
 * description, sample buffer. The first two are kept in the object; a failed attempt leaves its
 * member null, so the next call tries again.
 */
#include "camera/Surface.h"

namespace camera {

CVPixelBufferRef Surface::pixelbuffer() {
    if (!pixel_buffer_ && surface_) {
        CVPixelBufferRef made = nullptr;
        if (CVPixelBufferCreateWithIOSurface(kCFAllocatorSystemDefault, surface_, nullptr, &made) ==
            kCVReturnSuccess)
            pixel_buffer_ = cf::Ref<CVPixelBufferRef>::adopt(made);
    }
    return pixel_buffer_.get();
}

CMVideoFormatDescriptionRef Surface::formatdescription() {
    if (!format_description_) {
        if (CVPixelBufferRef buffer = pixelbuffer()) {
            CMVideoFormatDescriptionRef made = nullptr;
            if (CMVideoFormatDescriptionCreateForImageBuffer(kCFAllocatorSystemDefault, buffer,
                                                             &made) == 0)
                format_description_ = cf::Ref<CMVideoFormatDescriptionRef>::adopt(made);
        }
    }
    return format_description_.get();
}

CMSampleBufferRef Surface::cmsamplebuffer() {
    CVPixelBufferRef buffer = pixelbuffer();
    CMVideoFormatDescriptionRef format = formatdescription();
    if (!buffer || !format) return nullptr;
    // Every time invalid: the extension stamps each buffer itself.
    const CMSampleTimingInfo timing{};
    CMSampleBufferRef sample = nullptr;
    // The sample buffer retains the pixel buffer and format it is given, so it stays valid after
    // this Surface is destroyed, which CameraFeed::enqueue relies on. Data is marked ready, hence
    // no callback to make it so.
    if (CMSampleBufferCreateForImageBuffer(kCFAllocatorSystemDefault, buffer, true, nullptr,
                                           nullptr, format, &timing, &sample) != 0)
        return nullptr;
    return sample;
}

}  // namespace camera
