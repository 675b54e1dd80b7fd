// Windows and the modal dialogs.
#include "internal.h"

using namespace ui;

// The public handle and its state in one object. The functions below cast uiControl* to uiWindow*
// with reinterpret_cast, so the control part has to stay at the front. The widgets nest as widget,
// vbox, then menubar and holder, with the child's widget inside holder.
struct uiWindow : Control {
    GtkWidget* vbox;     // [menubar] + holder
    GtkWidget* menubar;  // null without a menu bar
    GtkWidget* holder;   // the content area: the child goes here; the margin is its border
    uiControl* child;
    bool margined;
    int (*onClosing)(uiWindow*, void*);
    void* onClosingData;
    void (*onSizeChanged)(uiWindow*, void*);
    void* onSizeChangedData;
    int wantWidth, wantHeight;  // content size asked for last
    // Zero until the first allocation; uiWindowContentSize reads that as not laid out yet.
    int lastWidth, lastHeight;  // holder size last reported
    bool sizeFromProgram;       // the next allocation of the asked size is the program's own
};

namespace {

int closingDefault(uiWindow*, void*) {
    return 0;
}
void sizeDefault(uiWindow*, void*) {}

// Runs when the user asks to close the window. A nonzero answer from the handler destroys the
// control here, which deletes w, so nothing after that call may touch it.
gboolean onDelete(GtkWidget*, GdkEvent*, gpointer p) {
    auto* w = static_cast<uiWindow*>(p);
    if (w->onClosing(w, w->onClosingData) != 0) uiControlDestroy(uiControl(w));
    return TRUE;  // GTK never destroys the window by itself
}

void onHolderAllocate(GtkWidget*, GdkRectangle* a, gpointer p) {
    auto* w = static_cast<uiWindow*>(p);
    if (a->width == w->lastWidth && a->height == w->lastHeight) return;  // not a real change
    // Stored before the callback runs, so an allocation of the same size made from inside it stops
    // at the test above.
    w->lastWidth = a->width;
    w->lastHeight = a->height;
    // After uiWindowSetContentSize(w, 400, 300), an allocation of 400 by 300 is swallowed once.
    // One of 400 by 280 is reported, and the flag stays set until 400 by 300 arrives.
    if (w->sizeFromProgram && a->width == w->wantWidth && a->height == w->wantHeight) {
        w->sizeFromProgram = false;  // setting the size is not reported as a change
        return;
    }
    w->onSizeChanged(w, w->onSizeChangedData);
}

// The height to add to a content size to get the window's. Before the menu bar is on screen it has
// no useful allocation, so its natural height stands in.
int menubarHeight(uiWindow* w) {
    if (!w->menubar) return 0;
    if (gtk_widget_get_mapped(w->menubar)) return gtk_widget_get_allocated_height(w->menubar);
    int min = 0, nat = 0;
    gtk_widget_get_preferred_height(w->menubar, &min, &nat);
    return nat;
}

// Takes the window apart from the inside out: child, menu bar, signal handlers, the control, and
// the GTK widget last. The handlers must be gone before w is deleted, as they hold it as their
// data. A child still in the window is destroyed with it.
void windowDestroy(uiControl* c) {
    auto* w = reinterpret_cast<uiWindow*>(c);
    gtk_widget_hide(w->widget);
    if (w->child) {
        uiControl* child = w->child;
        w->child = nullptr;
        // The holder gives up its reference here, so the control's own has to keep the widget
        // alive until uiControlDestroy.
        gtk_container_remove(GTK_CONTAINER(w->holder), widgetOf(child));
        detachChild(child);
        uiControlDestroy(child);
    }
    if (w->menubar) freeMenubar(w);
    g_signal_handlers_disconnect_by_data(w->holder, w);
    g_signal_handlers_disconnect_by_data(w->widget, w);
    g_object_set_data(G_OBJECT(w->widget), "ui-control", nullptr);
    // Kept aside because w is gone by the time the widget is destroyed.
    GtkWidget* widget = w->widget;
    releaseControl(c);
    delete w;
    gtk_widget_destroy(widget);
}

uiControl* windowParent(uiControl*) {
    return nullptr;
}
void windowSetParent(uiControl*, uiControl*) {
    uiUserBugCannotSetParentOnToplevel("uiWindow");
}
int windowToplevel(uiControl*) {
    return 1;
}
void windowShow(uiControl* c) {
    auto* w = reinterpret_cast<uiWindow*>(c);
    // Showing is not recursive in GTK; uiNewWindow has already shown the boxes inside.
    gtk_widget_show(w->widget);
    gtk_window_present(GTK_WINDOW(w->widget));  // also raises it and gives it the focus
}

}  // namespace

UI_EXPORT uiWindow* uiNewWindow(const char* title, int width, int height, int hasMenubar) {
    finalizeMenus();
    auto* w = new uiWindow{};
    GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(win), title ? title : "");
    initControl(w, fourcc("Wind"), win, windowDestroy);
    w->c.Parent = windowParent;
    w->c.SetParent = windowSetParent;
    w->c.Toplevel = windowToplevel;
    w->c.Show = windowShow;
    w->onClosing = closingDefault;
    w->onSizeChanged = sizeDefault;

    w->vbox = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_container_add(GTK_CONTAINER(win), w->vbox);
    if (hasMenubar) {
        w->menubar = makeMenubar(w);
        gtk_widget_set_hexpand(w->menubar, TRUE);
        gtk_widget_set_halign(w->menubar, GTK_ALIGN_FILL);
        gtk_container_add(GTK_CONTAINER(w->vbox), w->menubar);
    }
    w->holder = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_widget_set_hexpand(w->holder, TRUE);
    gtk_widget_set_vexpand(w->holder, TRUE);
    gtk_widget_set_halign(w->holder, GTK_ALIGN_FILL);
    gtk_widget_set_valign(w->holder, GTK_ALIGN_FILL);
    gtk_container_add(GTK_CONTAINER(w->vbox), w->holder);
    gtk_widget_show_all(w->vbox);  // the window itself stays hidden
    // The AppKit layer finds the content view and the menu bar here.
    g_object_set_data(G_OBJECT(win), "ui-content-view", w->holder);
    g_object_set_data(G_OBJECT(win), "ui-menubar", w->menubar);

    g_signal_connect(win, "delete-event", G_CALLBACK(onDelete), w);
    g_signal_connect(w->holder, "size-allocate", G_CALLBACK(onHolderAllocate), w);
    // Going through the setter marks the size as the program's own, so the first layout at this
    // size is not reported.
    uiWindowSetContentSize(w, width, height);
    return w;
}

UI_EXPORT char* uiWindowTitle(uiWindow* w) {
    return dupText(gtk_window_get_title(GTK_WINDOW(w->widget)));
}
UI_EXPORT void uiWindowSetTitle(uiWindow* w, const char* title) {
    gtk_window_set_title(GTK_WINDOW(w->widget), title ? title : "");
}

UI_EXPORT void uiWindowContentSize(uiWindow* w, int* width, int* height) {
    // Until the window has been laid out on screen, the size asked for is the content size.
    if (gtk_widget_get_mapped(w->widget) && w->lastWidth > 0) {
        *width = gtk_widget_get_allocated_width(w->holder);
        *height = gtk_widget_get_allocated_height(w->holder);
    } else {
        *width = w->wantWidth;
        *height = w->wantHeight;
    }
}

UI_EXPORT void uiWindowSetContentSize(uiWindow* w, int width, int height) {
    w->wantWidth = width;
    w->wantHeight = height;
    w->sizeFromProgram = true;
    // GTK rejects sizes below 1, and its window size includes the menu bar. For 400 by 300 with a
    // bar 25 high it is asked for 400 by 325, which leaves 300 for the content.
    gtk_window_resize(GTK_WINDOW(w->widget), width > 0 ? width : 1,
                      (height > 0 ? height : 1) + menubarHeight(w));
}

UI_EXPORT int uiWindowFullscreen(uiWindow* w) {
    // Null until the window is realized, which counts as not fullscreen.
    GdkWindow* gw = gtk_widget_get_window(w->widget);
    return gw && (gdk_window_get_state(gw) & GDK_WINDOW_STATE_FULLSCREEN) ? 1 : 0;
}
// Only a request to the window manager: uiWindowFullscreen may still give the old answer right
// after it.
UI_EXPORT void uiWindowSetFullscreen(uiWindow* w, int fullscreen) {
    if (fullscreen)
        gtk_window_fullscreen(GTK_WINDOW(w->widget));
    else
        gtk_window_unfullscreen(GTK_WINDOW(w->widget));
}

UI_EXPORT void uiWindowOnContentSizeChanged(uiWindow* w, void (*f)(uiWindow*, void*), void* data) {
    w->onSizeChanged = f ? f : sizeDefault;
    w->onSizeChangedData = data;
}
UI_EXPORT void uiWindowOnClosing(uiWindow* w, int (*f)(uiWindow*, void*), void* data) {
    w->onClosing = f ? f : closingDefault;
    w->onClosingData = data;
}

UI_EXPORT int uiWindowBorderless(uiWindow* w) {
    return !gtk_window_get_decorated(GTK_WINDOW(w->widget));
}
UI_EXPORT void uiWindowSetBorderless(uiWindow* w, int borderless) {
    gtk_window_set_decorated(GTK_WINDOW(w->widget), borderless == 0);
}

// The old child is detached but not destroyed, and null just empties the window. The new child's
// widget must not sit in another container, since gtk_container_add refuses one that has a parent.
UI_EXPORT void uiWindowSetChild(uiWindow* w, uiControl* child) {
    if (w->child) {
        gtk_container_remove(GTK_CONTAINER(w->holder), widgetOf(w->child));
        detachChild(w->child);
        w->child = nullptr;
    }
    if (!child) return;
    GtkWidget* cw = widgetOf(child);
    gtk_widget_set_hexpand(cw, TRUE);
    gtk_widget_set_vexpand(cw, TRUE);
    gtk_widget_set_halign(cw, GTK_ALIGN_FILL);
    gtk_widget_set_valign(cw, GTK_ALIGN_FILL);
    gtk_container_add(GTK_CONTAINER(w->holder), cw);
    w->child = child;
    attachChild(child, uiControl(w));
}

UI_EXPORT int uiWindowMargined(uiWindow* w) {
    return w->margined;
}
UI_EXPORT void uiWindowSetMargined(uiWindow* w, int margined) {
    w->margined = margined != 0;
    gtk_container_set_border_width(GTK_CONTAINER(w->holder), w->margined ? 12 : 0);
}

// ---- dialogs ------------------------------------------------------------------------------------

namespace {

GtkWindow* parentWindow(uiWindow* parent) {
    return parent ? GTK_WINDOW(parent->widget) : nullptr;
}

// Blocks in gtk_dialog_run, whose nested main loop keeps running other handlers, then gives a
// newly allocated path that the caller frees, or null when the user cancels.
char* runFileChooser(uiWindow* parent, GtkFileChooserAction action, const char* accept) {
    GtkWidget* d =
        gtk_file_chooser_dialog_new(nullptr, parentWindow(parent), action, "_Cancel",
                                    GTK_RESPONSE_CANCEL, accept, GTK_RESPONSE_ACCEPT, nullptr);
    // Places without a local path can be picked too; gtk_file_chooser_get_filename gives null for
    // them, which looks like a cancel to the caller.
    gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(d), FALSE);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(d), FALSE);
    gtk_file_chooser_set_show_hidden(GTK_FILE_CHOOSER(d), TRUE);
    gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(d), TRUE);
    gtk_file_chooser_set_create_folders(GTK_FILE_CHOOSER(d), TRUE);
    char* path = nullptr;
    if (gtk_dialog_run(GTK_DIALOG(d)) == GTK_RESPONSE_ACCEPT)
        path = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d));
    gtk_widget_destroy(d);
    return path;
}

// The title is the message's main text, not the dialog window's title. Both texts pass through
// "%s", so a percent sign in them is printed as it is.
void runMessage(uiWindow* parent, const char* title, const char* description, GtkMessageType type) {
    GtkWidget* d = gtk_message_dialog_new(parentWindow(parent), GTK_DIALOG_MODAL, type,
                                          GTK_BUTTONS_OK, "%s", title ? title : "");
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(d), "%s",
                                             description ? description : "");
    gtk_dialog_run(GTK_DIALOG(d));
    gtk_widget_destroy(d);
}

}  // namespace

UI_EXPORT char* uiOpenFile(uiWindow* parent) {
    return runFileChooser(parent, GTK_FILE_CHOOSER_ACTION_OPEN, "_Open");
}
UI_EXPORT char* uiSaveFile(uiWindow* parent) {
    return runFileChooser(parent, GTK_FILE_CHOOSER_ACTION_SAVE, "_Save");
}
UI_EXPORT void uiMsgBox(uiWindow* parent, const char* title, const char* description) {
    runMessage(parent, title, description, GTK_MESSAGE_OTHER);
}
UI_EXPORT void uiMsgBoxError(uiWindow* parent, const char* title, const char* description) {
    runMessage(parent, title, description, GTK_MESSAGE_ERROR);
}
