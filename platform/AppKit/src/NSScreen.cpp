// Screens are GDK monitors; AppKit's screen coordinates put the origin at the bottom-left corner
// of the primary monitor.
#include <AppKit/NSScreen.h>
#include <gtk/gtk.h>

namespace {

// Turns GDK monitors into screens by flipping y about the bottom edge of the primary monitor and
// measuring x from its left edge. Geometry is asked of GDK on each call, so frames follow a
// changed monitor layout. mainScreen makes a new object per call, so equal screens share a
// monitor, not a pointer.
GdkMonitor* primaryMonitor() {
    GdkDisplay* d = gdk_display_get_default();
    if (!d) return nullptr;
    GdkMonitor* m = gdk_display_get_primary_monitor(d);
    // GDK may know no primary monitor; the first one then stands in, or null when there is none.
    return m ? m : gdk_display_get_monitor(d, 0);
}

// The bottom edge of the primary monitor in X coordinates, and its left edge.
void primaryOrigin(int* left, int* bottom) {
    *left = 0;
    *bottom = 0;
    if (GdkMonitor* m = primaryMonitor()) {
        GdkRectangle g;
        gdk_monitor_get_geometry(m, &g);
        *left = g.x;
        *bottom = g.y + g.height;
    }
}

}  // namespace

NSRect NSRectFromXScreenRect(int x, int y, int width, int height) {
    int left, bottom;
    primaryOrigin(&left, &bottom);
    // With a 1920x1080 primary monitor at 0,0, an X rectangle at y 100 of height 200 gets y 1080 -
    // 300 = 780.
    return NSMakeRect(x - left, bottom - (y + height), width, height);
}

void NSRectToXScreenRect(NSRect r, int* x, int* y, int* width, int* height) {
    int left, bottom;
    // The inverse: y 780 and height 200 give 1080 - 780 - 200 = 100. Fractions are cut off towards
    // zero.
    primaryOrigin(&left, &bottom);
    *x = int(r.origin.x) + left;
    *width = int(r.size.width);
    *height = int(r.size.height);
    *y = bottom - int(r.origin.y) - *height;
}

NSScreen::NSScreen(void* gdkMonitor) : monitor_(g_object_ref(gdkMonitor)) {}
NSScreen::~NSScreen() {
    g_object_unref(monitor_);
}

NSRect NSScreen::frame() const {
    GdkRectangle g;
    gdk_monitor_get_geometry(GDK_MONITOR(monitor_), &g);
    return NSRectFromXScreenRect(g.x, g.y, g.width, g.height);
}

NSRect NSScreen::visibleFrame() const {
    GdkRectangle g;
    gdk_monitor_get_workarea(GDK_MONITOR(monitor_), &g);
    return NSRectFromXScreenRect(g.x, g.y, g.width, g.height);
}

std::shared_ptr<NSScreen> NSScreen::mainScreen() {
    GdkDisplay* d = gdk_display_get_default();
    if (!d) return nullptr;
    GList* tops = gtk_window_list_toplevels();
    GdkMonitor* m = nullptr;
    // Stops at the first active window that has a GdkWindow; an unrealized one cannot be placed on
    // a monitor.
    for (GList* t = tops; t && !m; t = t->next)
        if (gtk_window_is_active(GTK_WINDOW(t->data)) && gtk_widget_get_window(GTK_WIDGET(t->data)))
            m = gdk_display_get_monitor_at_window(d, gtk_widget_get_window(GTK_WIDGET(t->data)));
    g_list_free(tops);
    if (!m) m = primaryMonitor();
    return m ? std::make_shared<NSScreen>(m) : nullptr;
}
