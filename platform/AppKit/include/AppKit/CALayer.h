// CALayer: the picture layer of a view. Its contents may be an IOSurface (retained by the layer),
// drawn from the surface's memory scaled to the view under the view's children. Surfaces in the
// pixel format 'BGRA' (kCVPixelFormatType_32BGRA: bytes B, G, R, A in memory, which is cairo's
// RGB24 on little-endian machines; alpha is ignored, pictures are opaque) are drawn; other formats
// leave the layer empty. Simplifications: no sublayers, animations or transforms.
#pragma once

#include <AppKit/NSGeometry.h>
#include <IOSurface/IOSurface.h>
#include <Foundation/NSObject.h>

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
    NSRect bounds() const;
    void setNeedsDisplay();

    // Internal: made by NSView::layer for its widget; draws into a cairo context of that size.
    explicit CALayer(void* gtkWidget);
    void drawInCairo(void* cairo, int width, int height) const;

  private:
    void* widget_;  // weak: the view's widget
    IOSurfaceRef contents_ = nullptr;
    bool masksToBounds_ = false;
    CGFloat cornerRadius_ = 0;
    std::string gravity_ = kCAGravityResize;
};
