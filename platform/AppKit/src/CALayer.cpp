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
    forgetScaled();
}

void CALayer::setContents(IOSurfaceRef surface) {
    if (surface == contents_) return;
    if (surface) CFRetain(surface);
    if (contents_) CFRelease(contents_);
    contents_ = surface;
    // The kept picture names the old surface, which may be rewritten or freed from now on.
    scaledFrom_ = {};
    if (!surface) forgetScaled();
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
    scaledFrom_ = {};
    setNeedsDisplay();
}

void CALayer::setNeedsDisplay() {
    if (widget_) gtk_widget_queue_draw(GTK_WIDGET(widget_));
}

void CALayer::forgetScaled() const {
    if (scaled_) cairo_surface_destroy(static_cast<cairo_surface_t*>(scaled_));
    scaled_ = nullptr;
    scaledFrom_ = {};
}

bool CALayer::scale(const Scaled& key) const {
    const size_t sw = IOSurfaceGetWidth(contents_), sh = IOSurfaceGetHeight(contents_);
    const size_t stride = IOSurfaceGetBytesPerRow(contents_);
    if (IOSurfaceGetPixelFormat(contents_) != kBGRA || sw == 0 || sh == 0 || stride % 4 != 0)
        return false;
    const int width = key.width, height = key.height;
    double sx = double(width) / double(sw), sy = double(height) / double(sh);
    if (gravity_ == kCAGravityResizeAspect)
        sx = sy = std::min(sx, sy);
    else if (gravity_ == kCAGravityResizeAspectFill)
        sx = sy = std::max(sx, sy);
    else if (gravity_ == kCAGravityCenter)
        sx = sy = 1;
    // Where the picture covers the whole layer it is kept opaque, and drawing it is a plain copy;
    // elsewhere what it leaves uncovered stays transparent.
    const bool covers = sw * sx >= width && sh * sy >= height;
    const int pw = int(std::ceil(width * key.scale_x)), ph = int(std::ceil(height * key.scale_y));
    auto* kept = static_cast<cairo_surface_t*>(scaled_);
    const cairo_format_t format = covers ? CAIRO_FORMAT_RGB24 : CAIRO_FORMAT_ARGB32;
    if (!kept || cairo_image_surface_get_width(kept) != pw ||
        cairo_image_surface_get_height(kept) != ph ||
        cairo_image_surface_get_format(kept) != format) {
        forgetScaled();
        kept = cairo_image_surface_create(format, pw, ph);
        if (cairo_surface_status(kept) != CAIRO_STATUS_SUCCESS) {
            cairo_surface_destroy(kept);
            return false;
        }
        scaled_ = kept;
    }
    cairo_surface_set_device_scale(kept, key.scale_x, key.scale_y);
    if (IOSurfaceLock(contents_, kIOSurfaceLockReadOnly, nullptr) != kIOReturnSuccess) {
        forgetScaled();
        return false;
    }
    cairo_surface_t* img = cairo_image_surface_create_for_data(
        static_cast<unsigned char*>(IOSurfaceGetBaseAddress(contents_)), CAIRO_FORMAT_RGB24,
        int(sw), int(sh), int(stride));
    cairo_t* cr = cairo_create(kept);
    if (!covers) {
        cairo_set_operator(cr, CAIRO_OPERATOR_CLEAR);
        cairo_paint(cr);
        cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
    }
    // Centred in the layer, as every gravity other than resize leaves it.
    cairo_translate(cr, (width - sw * sx) / 2, (height - sh * sy) / 2);
    cairo_scale(cr, sx, sy);
    cairo_set_source_surface(cr, img, 0, 0);
    // Bilinear: cairo's GOOD filter costs some 30 ms to shrink a 1440x1080 picture to a preview
    // (bench/layer), bilinear well under 1 ms.
    cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_BILINEAR);
    cairo_pattern_set_extend(cairo_get_source(cr), CAIRO_EXTEND_PAD);
    cairo_rectangle(cr, 0, 0, double(sw), double(sh));
    cairo_fill(cr);
    cairo_destroy(cr);
    cairo_surface_destroy(img);
    IOSurfaceUnlock(contents_, kIOSurfaceLockReadOnly, nullptr);
    cairo_surface_flush(kept);
    cairo_surface_mark_dirty(kept);
    scaledFrom_ = key;
    return true;
}

void CALayer::drawInCairo(void* cairo, int width, int height) const {
    if (!contents_ || width <= 0 || height <= 0) return;
    auto* cr = static_cast<cairo_t*>(cairo);
    Scaled key{contents_, IOSurfaceGetSeed(contents_), width, height};
    cairo_surface_get_device_scale(cairo_get_target(cr), &key.scale_x, &key.scale_y);
    // A picture of the layer's own size needs no scaling: keeping a copy would only add one.
    const bool unscaled = key.scale_x == 1 && key.scale_y == 1 &&
                          IOSurfaceGetWidth(contents_) == size_t(width) &&
                          IOSurfaceGetHeight(contents_) == size_t(height);
    cairo_surface_t* picture = nullptr;
    if (unscaled) {
        forgetScaled();
        const size_t stride = IOSurfaceGetBytesPerRow(contents_);
        if (IOSurfaceGetPixelFormat(contents_) != kBGRA || stride % 4 != 0 ||
            IOSurfaceLock(contents_, kIOSurfaceLockReadOnly, nullptr) != kIOReturnSuccess)
            return;
        picture = cairo_image_surface_create_for_data(
            static_cast<unsigned char*>(IOSurfaceGetBaseAddress(contents_)), CAIRO_FORMAT_RGB24,
            width, height, int(stride));
    } else {
        // The surface's seed moves with every write to it: a picture rewritten in place (a
        // pool's surface handed out again while the layer still names it) is scaled afresh.
        if (!scaled_ || !(scaledFrom_ == key)) {
            if (!scale(key)) return;
        }
        picture = cairo_surface_reference(static_cast<cairo_surface_t*>(scaled_));
    }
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
    cairo_set_source_surface(cr, picture, 0, 0);
    cairo_rectangle(cr, 0, 0, width, height);
    cairo_fill(cr);
    cairo_restore(cr);
    cairo_surface_destroy(picture);
    if (unscaled) IOSurfaceUnlock(contents_, kIOSurfaceLockReadOnly, nullptr);
}
