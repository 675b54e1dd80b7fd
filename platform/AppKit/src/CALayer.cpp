// Layer contents drawn with cairo straight from the surface's memory.
#include <AppKit/CALayer.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <cmath>

namespace {
constexpr OSType kBGRA = 0x42475241;  // 'BGRA', kCVPixelFormatType_32BGRA
}

CALayer::CALayer(void* gtkWidget) : widget_(gtkWidget) {
    g_object_add_weak_pointer(G_OBJECT(widget_), &widget_);
}

CALayer::~CALayer() {
    if (widget_) g_object_remove_weak_pointer(G_OBJECT(widget_), &widget_);
    if (contents_) CFRelease(contents_);
}

void CALayer::setContents(IOSurfaceRef surface) {
    if (surface == contents_) return;
    if (surface) CFRetain(surface);
    if (contents_) CFRelease(contents_);
    contents_ = surface;
    setNeedsDisplay();
}

void CALayer::setMasksToBounds(bool masks) {
    masksToBounds_ = masks;
    setNeedsDisplay();
}

void CALayer::setCornerRadius(CGFloat radius) {
    cornerRadius_ = std::max<CGFloat>(0, radius);
    setNeedsDisplay();
}

void CALayer::setContentsGravity(const std::string& gravity) {
    gravity_ = gravity;
    setNeedsDisplay();
}

NSRect CALayer::bounds() const {
    if (!widget_) return {};
    return NSMakeRect(0, 0, gtk_widget_get_allocated_width(GTK_WIDGET(widget_)),
                      gtk_widget_get_allocated_height(GTK_WIDGET(widget_)));
}

void CALayer::setNeedsDisplay() {
    if (widget_) gtk_widget_queue_draw(GTK_WIDGET(widget_));
}

void CALayer::drawInCairo(void* cairo, int width, int height) const {
    if (!contents_ || width <= 0 || height <= 0) return;
    const size_t sw = IOSurfaceGetWidth(contents_), sh = IOSurfaceGetHeight(contents_);
    const size_t stride = IOSurfaceGetBytesPerRow(contents_);
    if (IOSurfaceGetPixelFormat(contents_) != kBGRA || sw == 0 || sh == 0 || stride % 4 != 0)
        return;
    if (IOSurfaceLock(contents_, kIOSurfaceLockReadOnly, nullptr) != kIOReturnSuccess) return;

    auto* cr = static_cast<cairo_t*>(cairo);
    cairo_surface_t* img = cairo_image_surface_create_for_data(
        static_cast<unsigned char*>(IOSurfaceGetBaseAddress(contents_)), CAIRO_FORMAT_RGB24,
        int(sw), int(sh), int(stride));
    cairo_save(cr);
    if (masksToBounds_) {
        const double r = std::min({cornerRadius_, width / 2.0, height / 2.0});
        cairo_new_sub_path(cr);
        cairo_arc(cr, width - r, r, r, -M_PI / 2, 0);
        cairo_arc(cr, width - r, height - r, r, 0, M_PI / 2);
        cairo_arc(cr, r, height - r, r, M_PI / 2, M_PI);
        cairo_arc(cr, r, r, r, M_PI, 3 * M_PI / 2);
        cairo_close_path(cr);
        cairo_clip(cr);
    }
    double sx = double(width) / double(sw), sy = double(height) / double(sh);
    if (gravity_ == kCAGravityResizeAspect)
        sx = sy = std::min(sx, sy);
    else if (gravity_ == kCAGravityResizeAspectFill)
        sx = sy = std::max(sx, sy);
    else if (gravity_ == kCAGravityCenter)
        sx = sy = 1;
    // Centred in the layer, as every gravity other than resize leaves it.
    cairo_translate(cr, (width - sw * sx) / 2, (height - sh * sy) / 2);
    cairo_scale(cr, sx, sy);
    cairo_set_source_surface(cr, img, 0, 0);
    // Bilinear: the preview is redrawn for every picture, and cairo's GOOD filter costs some 30 ms
    // to shrink a 1440x1080 picture to a preview (bench/layer), bilinear well under 1 ms.
    cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_BILINEAR);
    cairo_pattern_set_extend(cairo_get_source(cr), CAIRO_EXTEND_PAD);
    cairo_rectangle(cr, 0, 0, double(sw), double(sh));
    cairo_fill(cr);
    cairo_restore(cr);
    cairo_surface_destroy(img);
    IOSurfaceUnlock(contents_, kIOSurfaceLockReadOnly, nullptr);
}
