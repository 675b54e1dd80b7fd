// Layer contents drawn with cairo straight from the surface's memory.
#include <AppKit/CALayer.h>
#include <gtk/gtk.h>

#include <libyuv/scale_argb.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>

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
    if (IOSurfaceGetPixelFormat(contents_) != kBGRA || sw == 0 || sh == 0 || stride % 4 != 0 ||
        sw > INT_MAX || sh > INT_MAX)
        return false;
    const int width = key.width, height = key.height;
    double sx = double(width) / double(sw), sy = double(height) / double(sh);
    if (gravity_ == kCAGravityResizeAspect)
        sx = sy = std::min(sx, sy);
    else if (gravity_ == kCAGravityResizeAspectFill)
        sx = sy = std::max(sx, sy);
    else if (gravity_ == kCAGravityCenter)
        sx = sy = 1;
    // In the kept picture's pixels: the picture's place, centred in the layer as every gravity
    // other than resize leaves it, and the part of it inside the layer.
    const int pw = int(std::ceil(width * key.scale_x)), ph = int(std::ceil(height * key.scale_y));
    const double fx = sx * key.scale_x, fy = sy * key.scale_y;  // source pixel -> kept pixels
    const double left = (pw - double(sw) * fx) / 2, top = (ph - double(sh) * fy) / 2;
    const int x0 = std::max(0, int(std::lround(left))), y0 = std::max(0, int(std::lround(top)));
    const int x1 = std::min(pw, int(std::lround(left + double(sw) * fx)));
    const int y1 = std::min(ph, int(std::lround(top + double(sh) * fy)));
    // Where the picture covers the whole layer it is kept opaque, and drawing it is a plain copy;
    // elsewhere what it leaves uncovered stays transparent.
    const bool covers = x0 == 0 && y0 == 0 && x1 == pw && y1 == ph;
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
    cairo_surface_set_device_scale(kept, 1, 1);  // drawn in pixels
    cairo_surface_flush(kept);
    auto* out = cairo_image_surface_get_data(kept);
    const int out_stride = cairo_image_surface_get_stride(kept);
    if (!covers) std::memset(out, 0, size_t(out_stride) * size_t(ph));
    if (x0 < x1 && y0 < y1) {
        // The source rectangle that lands on the visible part, in whole source pixels.
        const auto src_at = [](double at, double scale, size_t limit) {
            return std::clamp(std::lround(at / scale), 0L, long(limit));
        };
        const long sx0 = src_at(x0 - left, fx, sw),
                   sx1 = std::max(sx0 + 1, src_at(x1 - left, fx, sw));
        const long sy0 = src_at(y0 - top, fy, sh),
                   sy1 = std::max(sy0 + 1, src_at(y1 - top, fy, sh));
        if (IOSurfaceLock(contents_, kIOSurfaceLockReadOnly, nullptr) != kIOReturnSuccess) {
            forgetScaled();
            return false;
        }
        const int src_w = int(std::min<long>(sx1, long(sw)) - sx0);
        const int src_h = int(std::min<long>(sy1, long(sh)) - sy0);
        auto* base = static_cast<uint8_t*>(IOSurfaceGetBaseAddress(contents_));
        if (x1 - x0 <= src_w && y1 - y0 <= src_h) {
            // Shrinking (the usual preview): libyuv's box filter averages every source pixel under
            // an output pixel, with SIMD, in a third of the time of cairo's bilinear pattern,
            // which samples only four of them.
            libyuv::ARGBScale(base + size_t(sy0) * stride + size_t(sx0) * 4, int(stride), src_w,
                              src_h, out + size_t(y0) * size_t(out_stride) + size_t(x0) * 4,
                              out_stride, x1 - x0, y1 - y0, libyuv::kFilterBox);
        } else {
            // Enlarging: libyuv's bilinear filter turns a white 255 into 253, cairo's keeps it.
            cairo_surface_t* img = cairo_image_surface_create_for_data(
                base, CAIRO_FORMAT_RGB24, int(sw), int(sh), int(stride));
            cairo_t* cr = cairo_create(kept);
            cairo_translate(cr, x0, y0);
            cairo_scale(cr, double(x1 - x0) / src_w, double(y1 - y0) / src_h);
            cairo_set_source_surface(cr, img, -double(sx0), -double(sy0));
            cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_BILINEAR);
            cairo_pattern_set_extend(cairo_get_source(cr), CAIRO_EXTEND_PAD);
            cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
            cairo_rectangle(cr, 0, 0, src_w, src_h);
            cairo_fill(cr);
            cairo_destroy(cr);
            cairo_surface_destroy(img);
            cairo_surface_flush(kept);
        }
        IOSurfaceUnlock(contents_, kIOSurfaceLockReadOnly, nullptr);
        // Pictures are opaque whatever their alpha bytes say.
        if (!covers) {
            for (int y = y0; y < y1; ++y) {
                auto* row = reinterpret_cast<uint32_t*>(out + size_t(y) * size_t(out_stride));
                for (int x = x0; x < x1; ++x) row[x] |= 0xFF000000u;
            }
        }
    }
    cairo_surface_mark_dirty(kept);
    // Drawing it into the layer is in points.
    cairo_surface_set_device_scale(kept, key.scale_x, key.scale_y);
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
