// CIContext: renders images into IOSurfaces on the CPU. The pixel work is ours and blocked in
// tiles so that a quarter turn of a picture costs close to a copy of it. A 4:2:0 image ('420v',
// '420f', as a hardware decoder hands them) renders into a BGRA surface, converted with BT.601
// colours; a whole picture is turned and converted in one go (libyuv). Simplifies: options are
// accepted and ignored; other sources and destinations must share the pixel format and bytes per
// element; colour spaces are not applied.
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
    // is missing or their pixel formats differ other than from 4:2:0 to BGRA (the platform's call
    // returns nothing; the answer is extra).
    bool render(const std::shared_ptr<CIImage>& image, IOSurfaceRef surface, CGRect bounds,
                CGColorSpaceRef colorSpace) const;
    std::string description() const override { return "<CIContext>"; }
};
