// Windows: focus, geometry in screen coordinates, size limits and sheets.
#include <AppKit/AppKit.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <cmath>

namespace {

// Gives null when the responder has no widget, so the window methods can test this one result
// before making any GTK call.
GtkWindow* Win(const NSResponder* r) {
    return r->gtkWidget() ? GTK_WINDOW(r->gtkWidget()) : nullptr;
}
GtkWidget* Wid(const NSResponder* r) {
    return static_cast<GtkWidget*>(r->gtkWidget());
}

}  // namespace

std::shared_ptr<NSResponder> NSWindow::firstResponder() const {
    if (!Win(this)) return nullptr;
    if (GtkWidget* focus = gtk_window_get_focus(Win(this))) return NSResponder::fromHandle(focus);
    return NSResponder::fromHandle(Wid(this));  // no view has the focus: the window itself
}

// A null responder, or the window itself, clears the focus, after which firstResponder answers
// with the window. Any other responder has to pass the checks below.
bool NSWindow::makeFirstResponder(const std::shared_ptr<NSResponder>& responder) {
    GtkWindow* win = Win(this);
    if (!win) return false;
    if (!responder || responder.get() == this) {
        gtk_window_set_focus(win, nullptr);
        return true;
    }
    auto* w = static_cast<GtkWidget*>(responder->gtkWidget());
    // The widget has to sit in this very window and be able to take the focus; otherwise the
    // present focus is left as it was.
    if (!w || gtk_widget_get_toplevel(w) != GTK_WIDGET(win) || !gtk_widget_get_can_focus(w))
        return false;
    gtk_widget_grab_focus(w);
    // Grabbing the focus returns no result and a widget may pass it on, so success is judged by
    // where the focus ended up.
    return gtk_window_get_focus(win) == w;
}

// A widget stored on the window under "ui-content-view" takes precedence; without one, the
// window's single direct child serves as the content.
std::shared_ptr<NSView> NSWindow::contentView() const {
    if (!Win(this)) return nullptr;
    auto* content =
        static_cast<GtkWidget*>(g_object_get_data(G_OBJECT(Win(this)), "ui-content-view"));
    if (!content) content = gtk_bin_get_child(GTK_BIN(Win(this)));
    return content ? NSView::fromHandle(content) : nullptr;
}

// Measures what the window manager adds around the GTK window: an outer frame of 802 x 637 around
// a window of 800 x 600 gives 2 x 37. Only a mapped window can be measured, so each result is kept
// in lastDecorations_ for use while the window is hidden.
NSSize NSWindow::decorations() const {
    GtkWidget* w = Wid(this);
    GdkWindow* gw = w ? gtk_widget_get_window(w) : nullptr;
    if (gw && gtk_widget_get_mapped(w)) {
        GdkRectangle extents;
        gdk_window_get_frame_extents(gw, &extents);
        lastDecorations_ = {CGFloat(extents.width - gdk_window_get_width(gw)),
                            CGFloat(extents.height - gdk_window_get_height(gw))};
    }
    return lastDecorations_;  // before the first showing: what the window manager added last time
}

// A mapped bar reports its real allocation. Before that its natural height stands in, so size
// limits can be worked out ahead of the first showing.
int NSWindow::menubarHeight() const {
    auto* bar = Win(this)
                    ? static_cast<GtkWidget*>(g_object_get_data(G_OBJECT(Win(this)), "ui-menubar"))
                    : nullptr;
    if (!bar) return 0;
    if (gtk_widget_get_mapped(bar)) return gtk_widget_get_allocated_height(bar);
    int nat = 0;
    gtk_widget_get_preferred_height(bar, nullptr, &nat);
    return nat;
}

NSRect NSWindow::frame() const {
    GtkWidget* w = Wid(this);
    if (!w) return {};
    GdkWindow* gw = gtk_widget_get_window(w);
    if (gw && gtk_widget_get_mapped(w)) {
        // Called only to refresh lastDecorations_, which the branch below relies on once the
        // window is no longer mapped.
        decorations();
        GdkRectangle r;
        gdk_window_get_frame_extents(gw, &r);
        return NSRectFromXScreenRect(r.x, r.y, r.width, r.height);
    }
    int x = 0, y = 0, width = 0, height = 0;
    gtk_window_get_position(GTK_WINDOW(w), &x, &y);
    gtk_window_get_size(GTK_WINDOW(w), &width, &height);
    NSSize d = lastDecorations_;
    return NSRectFromXScreenRect(x, y, width + int(d.width), height + int(d.height));
}

void NSWindow::setFrame(NSRect f, bool display) {
    GtkWindow* win = Win(this);
    if (!win) return;
    int x, y, width, height;
    NSRectToXScreenRect(f, &x, &y, &width, &height);
    NSSize d = decorations();
    // With the default gravity, a move places the top-left corner of the window manager's frame.
    gtk_window_move(win, x, y);
    // GTK sizes exclude the decorations: an 800 x 600 frame with 2 x 37 of them asks for 798 x
    // 563. GTK accepts only positive sizes, hence the floor of 1.
    gtk_window_resize(win, std::max(1, width - int(d.width)), std::max(1, height - int(d.height)));
    if (display) gtk_widget_queue_draw(GTK_WIDGET(win));
}

void NSWindow::center() {
    GtkWindow* win = Win(this);
    if (!win) return;
    if (!gtk_widget_get_mapped(GTK_WIDGET(win))) {
        // GTK centres it when it is shown, with its final size.
        gtk_window_set_position(win, GTK_WIN_POS_CENTER);
        return;
    }
    auto s = screen();
    if (!s) return;
    NSRect vis = s->visibleFrame();
    NSRect f = frame();
    // Rounds down to whole units: a frame 801 wide in a visible width of 1920 leaves 1119, so it
    // starts 559 from the left edge.
    f.origin.x = vis.origin.x + std::floor((vis.size.width - f.size.width) / 2);
    f.origin.y = vis.origin.y + std::floor((vis.size.height - f.size.height) / 2);
    int x, y, width, height;
    NSRectToXScreenRect(f, &x, &y, &width, &height);
    // Only the position is applied; the converted width and height are not needed, as centring
    // keeps the size.
    gtk_window_move(win, x, y);
}

void NSWindow::applySizeLimits() {
    GtkWindow* win = Win(this);
    if (!win) return;
    // GTK limits the GTK window, which holds the menu bar above the content.
    const int mb = menubarHeight();
    GdkGeometry g{};
    g.min_width = int(contentMin_.width);
    g.min_height = int(contentMin_.height) + mb;
    // The cap is applied while the value is still floating point, because converting a number
    // beyond the range of int is undefined. A huge "no limit" maximum therefore becomes a large
    // but valid hint.
    g.max_width = int(std::min<CGFloat>(contentMax_.width, G_MAXINT / 2));
    g.max_height = int(std::min<CGFloat>(contentMax_.height + mb, G_MAXINT / 2));
    // The minimum wins over a smaller maximum: with a minimum of 400 and a maximum of 300, both
    // become 400.
    g.max_width = std::max(g.max_width, g.min_width);
    g.max_height = std::max(g.max_height, g.min_height);
    gtk_window_set_geometry_hints(win, nullptr, &g,
                                  GdkWindowHints(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
}

void NSWindow::setContentMinSize(NSSize size) {
    contentMin_ = size;
    applySizeLimits();
}
void NSWindow::setContentMaxSize(NSSize size) {
    contentMax_ = size;
    applySizeLimits();
}

// The stored limit covers the content alone, so decorations and menu bar are added here and taken
// off again in setMaxSize.
NSSize NSWindow::maxSize() const {
    NSSize d = decorations();
    return {contentMax_.width + d.width, contentMax_.height + d.height + menubarHeight()};
}
// With decorations 37 high and a menu bar of 25, a maximum height of 700 leaves 638 for the
// content. Sizes smaller than these extras end at 1 rather than going negative.
void NSWindow::setMaxSize(NSSize size) {
    NSSize d = decorations();
    setContentMaxSize({std::max<CGFloat>(1, size.width - d.width),
                       std::max<CGFloat>(1, size.height - d.height - menubarHeight())});
}

std::shared_ptr<NSScreen> NSWindow::screen() const {
    GtkWidget* w = Wid(this);
    GdkDisplay* d = gdk_display_get_default();
    if (!w || !d || gdk_display_get_n_monitors(d) == 0) return nullptr;
    GdkMonitor* m;
    if (GdkWindow* gw = gtk_widget_get_window(w))
        m = gdk_display_get_monitor_at_window(d, gw);
    else {
        int x = 0, y = 0, width = 0, height = 0;
        gtk_window_get_position(GTK_WINDOW(w), &x, &y);
        gtk_window_get_size(GTK_WINDOW(w), &width, &height);
        // Without a GDK window yet, the monitor is picked by the window's midpoint: x 100 and
        // width 400 look up the point at 300.
        m = gdk_display_get_monitor_at_point(d, x + width / 2, y + height / 2);
    }
    return m ? std::make_shared<NSScreen>(m) : nullptr;
}

bool NSWindow::isKeyWindow() const {
    return Win(this) && gtk_window_is_active(Win(this));
}

// ---- sheets -------------------------------------------------------------------------------------

namespace {
// A sheet destroyed while shown (by its toolkit, or by a window manager that closes it anyway)
// ends first, so that its parent takes input again.
void sheetDestroyed(GtkWidget* sheetWidget, gpointer parentRef) {
    // The signal holds the parent weakly, so a parent that is already gone simply means there is
    // nothing left to end.
    auto parent = static_cast<std::weak_ptr<NSWindow>*>(parentRef)->lock();
    auto sheet = NSWindow::fromHandle(sheetWidget);
    if (parent && sheet) parent->endSheet(sheet, NSModalResponseAbort);
}
// GLib runs this when the signal connection is released, which frees the weak pointer that
// showSheet allocated.
void dropParentRef(gpointer p, GClosure*) {
    delete static_cast<std::weak_ptr<NSWindow>*>(p);
}
}  // namespace

void NSWindow::beginSheet(const std::shared_ptr<NSWindow>& sheet,
                          std::function<void(NSModalResponse)> handler) {
    if (!sheet || !Win(this) || !Win(sheet.get()) || sheet.get() == this) return;
    // Beginning the sheet that is already attached changes nothing, and the handler passed this
    // time is dropped.
    if (sheet == attachedSheet_) return;
    if (attachedSheet_) {  // one sheet at a time: the next one waits for this one to end
        pendingSheets_.push_back({sheet, std::move(handler)});
        return;
    }
    showSheet({sheet, std::move(handler)});
}

void NSWindow::showSheet(PendingSheet p) {
    GtkWindow* s = Win(p.sheet.get());
    if (!s) return;
    attachedSheet_ = p.sheet;
    sheetHandler_ = std::move(p.handler);
    // Requires the window to be owned by a shared_ptr, as shared_from_this throws otherwise.
    auto self = std::static_pointer_cast<NSWindow>(shared_from_this());
    p.sheet->sheetParent_ = self;
    gtk_window_set_transient_for(s, Win(this));
    // Modal for its parent only, as a sheet is: GTK confines a modal window to its window group.
    if (!gtk_window_has_group(Win(this))) {
        GtkWindowGroup* group = gtk_window_group_new();
        gtk_window_group_add_window(group, Win(this));
        g_object_unref(group);  // the windows in it keep it
    }
    gtk_window_group_add_window(gtk_window_get_group(Win(this)), s);
    gtk_window_set_modal(s, TRUE);
    gtk_window_set_type_hint(s, GDK_WINDOW_TYPE_HINT_DIALOG);
    gtk_window_set_position(s, GTK_WIN_POS_CENTER_ON_PARENT);
    gtk_window_set_deletable(s, FALSE);  // a sheet ends through its buttons
    // The connection id is kept on the sheet so that endSheet can disconnect it. The callback's
    // weak pointer belongs to the connection and does not keep the parent alive.
    p.sheet->sheetDestroySignal_ =
        g_signal_connect_data(s, "destroy", G_CALLBACK(sheetDestroyed),
                              new std::weak_ptr<NSWindow>(self), dropParentRef, GConnectFlags(0));
    gtk_widget_show(GTK_WIDGET(s));
    gtk_window_present(s);
}

void NSWindow::endSheet(const std::shared_ptr<NSWindow>& sheet, NSModalResponse returnCode) {
    if (!sheet) return;
    if (sheet != attachedSheet_) {  // still waiting: it just leaves the queue
        // A sheet withdrawn while waiting was never shown, and its handler is discarded without
        // being called. A sheet that was never queued matches nothing.
        std::erase_if(pendingSheets_, [&](const PendingSheet& p) { return p.sheet == sheet; });
        return;
    }
    if (GtkWindow* s = Win(sheet.get())) {
        // Disconnected first, so that destroying the sheet later does not try to end it a second
        // time.
        g_signal_handler_disconnect(s, sheet->sheetDestroySignal_);
        gtk_widget_hide(GTK_WIDGET(s));
        gtk_window_set_modal(s, FALSE);
        gtk_window_set_transient_for(s, nullptr);
        if (gtk_window_has_group(s)) gtk_window_group_remove_window(gtk_window_get_group(s), s);
    }
    sheet->sheetDestroySignal_ = 0;
    sheet->sheetParent_.reset();
    attachedSheet_.reset();
    // The handler is moved out and the sheet state cleared before the call, so the handler can
    // begin another sheet, or this one again, and have it shown at once.
    auto handler = std::move(sheetHandler_);
    sheetHandler_ = nullptr;
    if (handler) handler(returnCode);
    // Checked again because the handler may have attached a new sheet; the queue then waits for
    // that one to end.
    if (!attachedSheet_ && !pendingSheets_.empty()) {
        PendingSheet next = std::move(pendingSheets_.front());
        pendingSheets_.pop_front();
        showSheet(std::move(next));
    }
}
