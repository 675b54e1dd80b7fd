// CIContext: renders images into IOSurfaces on the CPU. The pixel work is ours and blocked in
// tiles so that a quarter turn of a picture costs close to a copy of it. Simplifies: options are
// accepted and ignored; source and destination must share the pixel format and bytes per element
// (no conversion); colour spaces are not applied.
#pragma once

#include <CoreImage/CIImage.h>

#include <map>
#include <memory>
#include <string>

using CIContextOption = std::string;
using CIContextOptions = std::map<CIContextOption, CFTypeRef>;

class CIContext : public NSObject {
  public:
    static std::shared_ptr<CIContext> context() { return std::make_shared<CIContext>(); }
    static std::shared_ptr<CIContext> contextWithOptions(const CIContextOptions&) {
        return context();
    }

    // Renders the part `bounds` of the image (Core Image space: origin bottom-left, y up) into the
    // surface, the top row of `bounds` into the surface's first row. Parts of `bounds` outside the
    // image become zero (clear); parts beyond the surface are cut off. Bounds are rounded outwards
    // to whole pixels. Answers false, and leaves the surface untouched, when the image or surface
    // is missing or their pixel formats differ (the platform's call returns nothing; the answer
    // is extra).
    bool render(const std::shared_ptr<CIImage>& image, IOSurfaceRef surface, CGRect bounds,
                CGColorSpaceRef colorSpace) const;
    std::string description() const override { return "<CIContext>"; }
};
