// The one AppKit object per GTK widget, kept in the widget's object data.
#include <AppKit/AppKit.h>
#include <gtk/gtk.h>

namespace {

// Keeps one object per widget by storing a heap-allocated shared_ptr in the widget's data under
// this key, which findButton in NSView.cpp also reads. The first lookup chooses the class and
// stores the holder, and later lookups copy it. When the widget dies the holder goes, but outside
// references keep the object alive with a null widget.
constexpr const char* kObjectKey = "appkit-object";

void dropObject(gpointer p) {
    delete static_cast<std::shared_ptr<NSResponder>*>(p);
}

}  // namespace

NSResponder::NSResponder(void* gtkWidget) : widget_(gtkWidget) {
    // GObject remembers the address of widget_ itself, which works because the object cannot be
    // copied to another place.
    g_object_add_weak_pointer(G_OBJECT(widget_), &widget_);
}

NSResponder::~NSResponder() {
    // Without this, GObject would later write null into freed memory.
    if (widget_) g_object_remove_weak_pointer(G_OBJECT(widget_), &widget_);
}

std::shared_ptr<NSResponder> NSResponder::fromHandle(uintptr_t handle) {
    if (!handle) return nullptr;
    auto* w = reinterpret_cast<GtkWidget*>(handle);
    if (!GTK_IS_WIDGET(w)) return nullptr;
    if (auto* held =
            static_cast<std::shared_ptr<NSResponder>*>(g_object_get_data(G_OBJECT(w), kObjectKey)))
        return *held;
    // The checks follow GTK inheritance, so a GtkCheckButton becomes an NSButton and a GtkDialog
    // an NSWindow.
    std::shared_ptr<NSResponder> obj;
    // The constructors are protected: AppKit objects are made only here.
    if (GTK_IS_WINDOW(w))
        obj.reset(new NSWindow(w));
    else if (GTK_IS_BUTTON(w))
        obj.reset(new NSButton(w));
    else if (GTK_IS_FRAME(w))
        obj.reset(new NSBox(w));
    else if (GTK_IS_ENTRY(w))
        obj.reset(new NSTextField(w));
    else if (GTK_IS_TEXT_VIEW(w))
        obj.reset(new NSTextView(w));
    else if (GTK_IS_SCROLLED_WINDOW(w))
        obj.reset(new NSScrollView(w));
    else
        obj.reset(new NSView(w));
    g_object_set_data_full(G_OBJECT(w), kObjectKey, new std::shared_ptr<NSResponder>(obj),
                           dropObject);
    return obj;
}

// The typed lookups give null when the widget's object is of another class, as for a window's
// handle here.
std::shared_ptr<NSView> NSView::fromHandle(uintptr_t handle) {
    return std::dynamic_pointer_cast<NSView>(NSResponder::fromHandle(handle));
}
std::shared_ptr<NSButton> NSButton::fromHandle(uintptr_t handle) {
    return std::dynamic_pointer_cast<NSButton>(NSResponder::fromHandle(handle));
}
std::shared_ptr<NSBox> NSBox::fromHandle(uintptr_t handle) {
    return std::dynamic_pointer_cast<NSBox>(NSResponder::fromHandle(handle));
}
std::shared_ptr<NSWindow> NSWindow::fromHandle(uintptr_t handle) {
    return std::dynamic_pointer_cast<NSWindow>(NSResponder::fromHandle(handle));
}
