// Views, controls, buttons with key equivalents, text fields and boxes.
#include <AppKit/AppKit.h>
#include <gtk/gtk.h>

namespace {

// Answers view questions from the live GTK widget and carries changes back to it; the widget is
// null once it is gone, so methods test for that first. Layers paint through the widget's draw
// signal. Key equivalents hook the button's window, whose key presses then search the widget tree
// for a matching button.
GtkWidget* W(const NSResponder* r) {
    return static_cast<GtkWidget*>(r->gtkWidget());
}

// The GtkWindow whose content view this widget is, if it is one.
GtkWindow* windowOfContentView(GtkWidget* w) {
    // For a widget outside any window GTK answers the topmost ancestor, hence the window check.
    GtkWidget* top = gtk_widget_get_toplevel(w);
    if (GTK_IS_WINDOW(top) && g_object_get_data(G_OBJECT(top), "ui-content-view") == w)
        return GTK_WINDOW(top);
    return nullptr;
}

}  // namespace

// ---- NSView -------------------------------------------------------------------------------------

NSRect NSView::frame() const {
    GtkWidget* w = W(this);
    if (!w) return {};
    if (gtk_widget_get_mapped(w)) {
        GtkAllocation a;
        gtk_widget_get_allocation(w, &a);
        int x = 0, y = 0;
        // The allocation's own x and y are relative to a GdkWindow, not always to the parent, so
        // the origin is translated instead. A widget without a parent keeps 0,0.
        if (GtkWidget* parent = gtk_widget_get_parent(w))
            gtk_widget_translate_coordinates(w, parent, 0, 0, &x, &y);
        return NSMakeRect(x, y, a.width, a.height);
    }
    if (GtkWindow* win = windowOfContentView(w)) {
        // Not laid out yet: the size the window will give its content.
        int ww = 0, wh = 0;
        // A window of 800x600 with a menu bar 25 high gives its content 800x575.
        gtk_window_get_size(win, &ww, &wh);
        int mb = 0;
        if (auto* bar = static_cast<GtkWidget*>(g_object_get_data(G_OBJECT(win), "ui-menubar")))
            gtk_widget_get_preferred_height(bar, nullptr, &mb);
        return NSMakeRect(0, 0, ww, wh - mb);
    }
    return {};
}

std::shared_ptr<NSWindow> NSView::window() const {
    GtkWidget* w = W(this);
    if (!w) return nullptr;
    GtkWidget* top = gtk_widget_get_toplevel(w);
    if (!gtk_widget_is_toplevel(top) || !GTK_IS_WINDOW(top)) return nullptr;
    return NSWindow::fromHandle(top);
}

void NSView::setWantsLayer(bool wants) {
    wantsLayer_ = wants;
    setNeedsDisplay(true);
}

namespace {
gboolean drawLayer(GtkWidget* w, cairo_t* cr, gpointer p) {
    static_cast<CALayer*>(p)->drawInCairo(cr, gtk_widget_get_allocated_width(w),
                                          gtk_widget_get_allocated_height(w));
    return FALSE;  // the children draw on top
}
}  // namespace

std::shared_ptr<CALayer> NSView::layer() {
    // The layer is made on the first request and kept, so the draw handler is connected only once.
    // With the widget gone, an earlier layer is still returned, or null if none was made.
    if (!layer_ && W(this)) {
        layer_ = std::make_shared<CALayer>(W(this));
        gtk_widget_set_app_paintable(W(this), TRUE);
        // The layer lives as long as this object, which lives as long as the widget.
        g_signal_connect(W(this), "draw", G_CALLBACK(drawLayer), layer_.get());
    }
    return layer_;
}

void NSView::setNeedsDisplay(bool needs) {
    if (needs && W(this)) gtk_widget_queue_draw(W(this));
}

// ---- NSControl, NSButton, NSTextField -----------------------------------------------------------

namespace {

// The key equivalent a key press stands for, or "" when it stands for none.
std::string equivalentOf(const GdkEventKey* e) {
    // The mask drops Caps Lock and Num Lock, so they do not stop a key equivalent from working.
    const guint mods = e->state & gtk_accelerator_get_default_mod_mask();
    switch (e->keyval) {
        case GDK_KEY_Return:
        case GDK_KEY_KP_Enter:
        case GDK_KEY_ISO_Enter:
            return mods == 0 ? "\r" : "";
        case GDK_KEY_Escape:
            return mods == 0 ? "\x1b" : "";
        default:
            break;
    }
    // Only Control alone counts: Ctrl+S gives "s", while Ctrl+Shift+S gives "". Letters are
    // lowered, so an equivalent set as "S" does not match.
    if (mods != GDK_CONTROL_MASK) return "";
    gunichar c = gdk_keyval_to_unicode(gdk_keyval_to_lower(e->keyval));
    if (c == 0) return "";
    char buf[8];
    // GLib writes no terminating zero, so the string is built from the returned length.
    return std::string(buf, size_t(g_unichar_to_utf8(c, buf)));
}

GtkWidget* findButton(GtkWidget* w, const std::string& key) {
    if (GTK_IS_BUTTON(w) && gtk_widget_is_visible(w) && gtk_widget_is_sensitive(w)) {
        // Reads the stored object directly instead of calling fromHandle, so the search creates no
        // objects for buttons that nobody has asked about.
        if (auto* held = static_cast<std::shared_ptr<NSResponder>*>(
                g_object_get_data(G_OBJECT(w), "appkit-object")))
            if (auto* b = dynamic_cast<NSButton*>(held->get()); b && b->keyEquivalent() == key)
                return w;
    }
    if (!GTK_IS_CONTAINER(w)) return nullptr;
    GtkWidget* found = nullptr;
    GList* kids = gtk_container_get_children(GTK_CONTAINER(w));
    // Depth first, in the container's order: when two buttons share an equivalent, the first one
    // found wins.
    for (GList* k = kids; k && !found; k = k->next) found = findButton(GTK_WIDGET(k->data), key);
    g_list_free(kids);
    return found;
}

// Runs before the window hands the key to the focused widget, as AppKit offers key equivalents
// before the first responder sees the key.
gboolean windowKeyPress(GtkWidget* window, GdkEventKey* e, gpointer) {
    std::string key = equivalentOf(e);
    // An empty key has to stop here, since findButton would match it with a button whose
    // equivalent is empty. FALSE lets GTK handle the key as usual.
    if (key.empty()) return FALSE;
    GtkWidget* b = findButton(window, key);
    if (!b) return FALSE;
    gtk_button_clicked(GTK_BUTTON(b));
    return TRUE;
}

void hookWindow(GtkWidget* button) {
    GtkWidget* top = gtk_widget_get_toplevel(button);
    // The mark on the window keeps several buttons from connecting the handler more than once,
    // which would click a button repeatedly for one key press.
    if (!GTK_IS_WINDOW(top) || g_object_get_data(G_OBJECT(top), "appkit-key-equivalents")) return;
    g_object_set_data(G_OBJECT(top), "appkit-key-equivalents", GINT_TO_POINTER(1));
    g_signal_connect(top, "key-press-event", G_CALLBACK(windowKeyPress), nullptr);
}

// Also runs when the button leaves a window; hookWindow then finds no window and does nothing. A
// move to another window hooks that one.
void buttonMoved(GtkWidget* button, GtkWidget*, gpointer) {
    hookWindow(button);
}

}  // namespace

void NSButton::setKeyEquivalent(const std::string& key) {
    keyEquivalent_ = key;
    // Clearing the equivalent leaves the hooks in place; the search simply no longer matches this
    // button.
    if (!W(this) || key.empty()) return;
    // The button may not be in its window yet: hook the window once it is.
    if (!hooked_) {
        hooked_ = true;
        g_signal_connect(W(this), "hierarchy-changed", G_CALLBACK(buttonMoved), nullptr);
    }
    hookWindow(W(this));
}

void NSButton::highlight(bool flag) {
    if (!W(this)) return;
    // The FALSE when setting adds the active flag without clearing the widget's other state flags.
    if (flag)
        gtk_widget_set_state_flags(W(this), GTK_STATE_FLAG_ACTIVE, FALSE);
    else
        gtk_widget_unset_state_flags(W(this), GTK_STATE_FLAG_ACTIVE);
}

bool NSButton::isHighlighted() const {
    return W(this) && (gtk_widget_get_state_flags(W(this)) & GTK_STATE_FLAG_ACTIVE);
}

std::string NSTextField::stringValue() const {
    return W(this) ? gtk_entry_get_text(GTK_ENTRY(W(this))) : "";
}

// ---- NSBox --------------------------------------------------------------------------------------

std::shared_ptr<NSView> NSBox::contentView() const {
    GtkWidget* w = W(this);
    if (!w) return nullptr;
    auto* content = static_cast<GtkWidget*>(g_object_get_data(G_OBJECT(w), "ui-content-view"));
    // Without a content widget registered by the toolkit, the frame's own child serves, and an
    // empty frame gives null.
    if (!content) content = gtk_bin_get_child(GTK_BIN(w));
    return content ? NSView::fromHandle(content) : nullptr;
}

void NSBox::setContentViewMargins(NSSize margins) {
    margins_ = margins;
    auto content = contentView();
    if (!content) return;
    auto* c = static_cast<GtkWidget*>(content->gtkWidget());
    // The width goes on both sides and the height on top and bottom: margins of {10, 6} take 20
    // across and 12 down.
    gtk_widget_set_margin_start(c, int(margins.width));
    gtk_widget_set_margin_end(c, int(margins.width));
    gtk_widget_set_margin_top(c, int(margins.height));
    gtk_widget_set_margin_bottom(c, int(margins.height));
}

void NSBox::setTitlePosition(NSTitlePosition position) {
    titlePosition_ = position;
    if (!W(this)) return;
    // The label is hidden, not removed, so a later position other than NSNoTitle brings the same
    // title back. A frame without a label is left alone.
    if (GtkWidget* label = gtk_frame_get_label_widget(GTK_FRAME(W(this))))
        gtk_widget_set_visible(label, position != NSNoTitle);
}
