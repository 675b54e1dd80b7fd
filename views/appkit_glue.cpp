/*
 * Carries out small AppKit operations on the objects behind the toolkit's controls. Each call
 * looks its object up afresh from the control's handle and keeps nothing between calls; the
 * preview functions go on from the group's box to its content view and that view's layer. When the
 * window, box or view is null, setters do nothing and readers give zero sizes, false, null or an
 * empty optional.
 */
#include "appkit_glue.h"

#include <AppKit/AppKit.h>

namespace {

std::shared_ptr<NSWindow> ns_window(toolkit::Window& window) {
    return NSWindow::fromHandle(window.handle());
}

std::shared_ptr<NSBox> ns_box(toolkit::Group& group) {
    return NSBox::fromHandle(group.handle());
}

std::shared_ptr<CALayer> preview_layer(toolkit::Group& group) {
    auto box = ns_box(group);
    auto view = box ? box->contentView() : nullptr;
    return view ? view->layer() : nullptr;
}

// Drops the origin; the callers only need the extent.
SizeF size_of(const NSRect& rect) {
    return {rect.size.width, rect.size.height};
}

}  // namespace

void window_center(toolkit::Window& window) {
    if (auto w = ns_window(window)) w->center();
}

void window_set_content_min_size(toolkit::Window& window, SizeF size) {
    if (auto w = ns_window(window)) w->setContentMinSize({size.first, size.second});
}

void window_set_max_size(toolkit::Window& window, SizeF size) {
    if (auto w = ns_window(window)) w->setMaxSize({size.first, size.second});
}

std::optional<SizeF> window_screen_visible_size(toolkit::Window& window) {
    auto w = ns_window(window);
    auto screen = w ? w->screen() : nullptr;
    if (!screen) return std::nullopt;
    // visibleFrame leaves out the menu bar and the Dock.
    return size_of(screen->visibleFrame());
}

SizeF window_content_view_size(toolkit::Window& window) {
    auto w = ns_window(window);
    auto view = w ? w->contentView() : nullptr;
    return view ? size_of(view->frame()) : SizeF{0, 0};
}

SizeF window_frame_size(toolkit::Window& window) {
    auto w = ns_window(window);
    return w ? size_of(w->frame()) : SizeF{0, 0};
}

void box_without_title(toolkit::Group& group) {
    if (auto box = ns_box(group)) {
        box->setContentViewMargins({0, 0});
        box->setTitlePosition(NSNoTitle);
    }
}

SizeF box_frame_size(toolkit::Group& group) {
    auto box = ns_box(group);
    return box ? size_of(box->frame()) : SizeF{0, 0};
}

bool preview_has_layer(toolkit::Group& group) {
    return preview_layer(group) != nullptr;
}

// A borrowed pointer: CameraView::update compares it with the surface it is about to show.
const void* preview_contents(toolkit::Group& group) {
    auto layer = preview_layer(group);
    return layer ? layer->contents() : nullptr;
}

// The caller checks preview_has_layer first: only the box and view are tested here, and the layer
// is used directly.
void preview_prepare_layer(toolkit::Group& group) {
    auto box = ns_box(group);
    auto view = box ? box->contentView() : nullptr;
    if (!view) return;
    view->layer()->setMasksToBounds(true);
    view->setWantsLayer(true);
}

// A null surface empties the preview.
void preview_set_contents(toolkit::Group& group, IOSurfaceRef surface) {
    if (auto layer = preview_layer(group)) layer->setContents(surface);
}

void preview_corner_radius(toolkit::Group& group, double radius) {
    if (auto layer = preview_layer(group)) layer->setCornerRadius(radius);
}
