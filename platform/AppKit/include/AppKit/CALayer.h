// CALayer: the picture layer of a view. Its contents may be an IOSurface (retained by the layer),
// drawn from the surface's memory scaled to the view under the view's children. Surfaces in the
// pixel format 'BGRA' (kCVPixelFormatType_32BGRA: bytes B, G, R, A in memory, which is cairo's
// RGB24 on little-endian machines; alpha is ignored, pictures are opaque) are drawn; other formats
// leave the layer empty. Simplifications: no sublayers, animations or transforms.
#pragma once

#include <AppKit/NSGeometry.h>
#include <IOSurface/IOSurface.h>
#include <Foundation/NSObject.h>

#include <cstdint>
#include <string>

// contentsGravity values.
inline const char* const kCAGravityResize = "resize";
inline const char* const kCAGravityResizeAspect = "resizeAspect";
inline const char* const kCAGravityResizeAspectFill = "resizeAspectFill";
inline const char* const kCAGravityCenter = "center";

class CALayer : public NSObject {
  public:
    ~CALayer() override;

    // The IOSurface shown, or null.
    IOSurfaceRef contents() const { return contents_; }
    void setContents(IOSurfaceRef surface);
    bool masksToBounds() const { return masksToBounds_; }
    void setMasksToBounds(bool masks);
    CGFloat cornerRadius() const { return cornerRadius_; }
    void setCornerRadius(CGFloat radius);
    const std::string& contentsGravity() const { return gravity_; }
    void setContentsGravity(const std::string& gravity);  // one of the kCAGravity values
    void setNeedsDisplay();

    // Internal: made by NSView::layer for its widget; draws into a cairo context of that size.
    // The picture is scaled once for each picture (the surface and its seed) and each size, and
    // kept: a draw without a new picture only copies the kept one. A picture of the layer's own
    // size is copied straight from the surface.
    explicit CALayer(void* gtkWidget);
    CALayer(const CALayer&) = delete;
    CALayer& operator=(const CALayer&) = delete;
    void drawInCairo(void* cairo, int width, int height) const;

  private:
    // What the kept picture was scaled from; anything else is scaled again.
    struct Scaled {
        IOSurfaceRef surface = nullptr;  // compared only, never dereferenced
        uint32_t seed = 0;
        int width = 0, height = 0;
        double scale_x = 1, scale_y = 1;  // the target's device scale
        bool operator==(const Scaled&) const = default;
    };
    void forgetScaled() const;
    // Fills scaled_ from the contents; false when they cannot be drawn.
    bool scale(const Scaled& key) const;

    mutable void* scaled_ = nullptr;  // cairo_surface_t*, the kept picture; UI thread only
    mutable Scaled scaledFrom_;

    void* widget_;  // weak: the view's widget
    IOSurfaceRef contents_ = nullptr;
    bool masksToBounds_ = false;
    CGFloat cornerRadius_ = 0;
    std::string gravity_ = kCAGravityResize;
};
