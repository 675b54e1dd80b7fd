// NSView: a rectangle of a window. Simplifications: frames are flipped (origin top-left in the
// superview); a view's frame is empty until its window has been laid out, except a window's
// content view, which answers the window's content size; every view can hold a layer (layer()
// always answers one), and the layer is drawn under the view's children whenever it has contents.
#pragma once

#include <AppKit/NSGeometry.h>
#include <AppKit/NSResponder.h>

class CALayer;
class NSWindow;

class NSView : public NSResponder {
  public:
    static std::shared_ptr<NSView> fromHandle(uintptr_t handle);
    static std::shared_ptr<NSView> fromHandle(void* w) {
        return fromHandle(reinterpret_cast<uintptr_t>(w));
    }

    NSRect frame() const;
    NSRect bounds() const { return {{0, 0}, frame().size}; }
    // The window the view is in, or null.
    std::shared_ptr<NSWindow> window() const;

    bool wantsLayer() const { return wantsLayer_; }
    void setWantsLayer(bool wants);
    std::shared_ptr<CALayer> layer();
    void setNeedsDisplay(bool needs);

  protected:
    explicit NSView(void* gtkWidget) : NSResponder(gtkWidget) {}
    friend class NSResponder;

  private:
    bool wantsLayer_ = false;
    std::shared_ptr<CALayer> layer_;
};

// A scroll view (a multi-line entry's outer view) and its text view (the responder inside).
class NSScrollView : public NSView {
  protected:
    using NSView::NSView;
    friend class NSResponder;
};
class NSTextView : public NSView {
  protected:
    using NSView::NSView;
    friend class NSResponder;
};
