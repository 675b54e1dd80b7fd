// Core Image for the one job the application gives it: an image over an IOSurface, turned by an
// EXIF orientation, rendered into another surface. Mirrors the platform's geometry: an image's
// extent is in Core Image space (origin bottom-left, y up), an orientation turns the picture as a
// viewer shows an image tagged with it (Right: 90 degrees clockwise) and the result's extent starts
// at (0, 0). Simplifies: no filters and no colour management (colour spaces are accepted and not
// applied); images are lazy (the surface plus one composed orientation) and every pixel is copied
// only when rendered.
#pragma once

#include <CoreFoundation/CoreFoundation.h>
#include <CoreGraphics/CoreGraphics.h>
#include <Foundation/NSObject.h>
#include <IOSurface/IOSurface.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>

// Image I/O's orientations, the EXIF/TIFF values.
typedef enum : uint32_t {
    kCGImagePropertyOrientationUp = 1,
    kCGImagePropertyOrientationUpMirrored = 2,
    kCGImagePropertyOrientationDown = 3,
    kCGImagePropertyOrientationDownMirrored = 4,
    kCGImagePropertyOrientationLeftMirrored = 5,
    kCGImagePropertyOrientationRight = 6,
    kCGImagePropertyOrientationRightMirrored = 7,
    kCGImagePropertyOrientationLeft = 8,
} CGImagePropertyOrientation;

// Image options: kCIImageColorSpace maps to a CGColorSpaceRef, or to kCFNull for "do not
// colour-manage this image".
using CIImageOption = std::string;
using CIImageOptions = std::map<CIImageOption, CFTypeRef>;
inline const CIImageOption kCIImageColorSpace = "CIImageColorSpace";

class CIImage : public NSObject {
  public:
    // Null without a surface. The image holds a reference on the surface while it lives.
    static std::shared_ptr<CIImage> imageWithIOSurface(IOSurfaceRef surface);
    static std::shared_ptr<CIImage> imageWithIOSurface(IOSurfaceRef surface,
                                                       const CIImageOptions& options);

    // A new image, this one turned by an EXIF orientation (1 to 8); other values give this
    // image unchanged. Orientations compose: Right applied twice is Down.
    std::shared_ptr<CIImage> imageByApplyingOrientation(int orientation) const;
    std::shared_ptr<CIImage> imageByApplyingCGOrientation(
        CGImagePropertyOrientation orientation) const;

    // (0, 0, width, height) of the turned picture.
    CGRect extent() const;
    std::string description() const override;

    // The source surface and the turn applied to it, for the renderer.
    IOSurfaceRef surface() const { return surface_; }
    // Forward map of centred coordinates (y down, as rows lie in memory): out = m * in.
    struct Transform {
        int m00 = 1, m01 = 0, m10 = 0, m11 = 1;
    };
    const Transform& transform() const { return transform_; }

    CIImage(IOSurfaceRef surface, Transform transform);
    ~CIImage() override;
    CIImage(const CIImage&) = delete;
    CIImage& operator=(const CIImage&) = delete;

  private:
    IOSurfaceRef surface_;
    Transform transform_;
};
