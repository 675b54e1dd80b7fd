// NSResponder: the base of windows and views. On Linux every AppKit object stands on a GTK widget
// behind a toolkit handle; the same widget always answers the same object (compare with ==), and
// the object stays usable after its widget is gone (then it answers empty values).
#pragma once

#include <Foundation/NSObject.h>

#include <cstdint>
#include <memory>

class NSResponder : public NSObject {
  public:
    ~NSResponder() override;
    NSResponder(const NSResponder&) = delete;
    NSResponder& operator=(const NSResponder&) = delete;

    // The AppKit object for a toolkit handle (uiControlHandle: a GtkWidget*), of the class that
    // stands for that widget: NSWindow (GtkWindow), NSButton (GtkButton), NSBox (GtkFrame),
    // NSTextField (GtkEntry), NSTextView (GtkTextView), NSScrollView (GtkScrolledWindow), else
    // NSView. Null for a null handle.
    static std::shared_ptr<NSResponder> fromHandle(uintptr_t handle);
    static std::shared_ptr<NSResponder> fromHandle(void* gtkWidget) {
        return fromHandle(reinterpret_cast<uintptr_t>(gtkWidget));
    }

    // The GtkWidget this object stands on, or null once the widget is gone.
    void* gtkWidget() const { return widget_; }

  protected:
    explicit NSResponder(void* gtkWidget);

  private:
    void* widget_;  // weak: cleared by GObject when the widget is finalized
};
