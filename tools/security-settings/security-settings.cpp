// Security settings: lists the system extensions waiting for the user's approval, each with an
// Allow button, and refreshes the list every second. The first Allow button holds the focus, so
// Return allows the first waiting extension.
#include <SystemExtensions/SystemExtensionsStore.h>

#include <gtk/gtk.h>

#include <optional>
#include <string>
#include <vector>

#include "base/log.h"

namespace {

// Shows one row per extension that waits for approval and keeps the rows in step with the store.
// main() builds the window, fills it with refresh() and repeats that from a timer; refresh() reads
// the store through waiting() and rebuilds the rows when the identifiers differ from those in
// shown. A click runs allow(), which only changes the store, so the row goes at a later refresh.
// Everything runs on the GTK main loop, so Settings needs no lock.
struct Settings {
    GtkWidget* window = nullptr;
    GtkWidget* list = nullptr;
    std::vector<std::string> shown;  // bundle identifiers of the rows on screen
};

// Absent while the inventory cannot be read: the rows on screen stay as they are.
std::optional<std::vector<sysext_store::Record>> waiting() {
    std::vector<sysext_store::Record> out;
    try {
        for (const auto& r : sysext_store::load().records) {
            if (r.state == sysext_store::kStateWaitingForUser) out.push_back(r);
        }
    } catch (const std::exception& e) {
        log_error("security-settings: ", e.what());
        return std::nullopt;
    }
    return out;
}

// Takes the identifier that refresh() attached to the button. Exceptions are caught here because
// they must not pass through GTK's C code.
void allow(GtkButton* button, gpointer) {
    const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(button), "bundle-id"));
    try {
        if (id) sysext_store::approve(id);
    } catch (const std::exception& e) {
        log_error("security-settings: ", e.what());
    }
}

void refresh(Settings& s) {
    auto read = waiting();
    // A failed read differs from an empty list: here the rows stay, while an empty list replaces
    // them with the message.
    if (!read) return;
    const auto& records = *read;
    std::vector<std::string> ids;
    for (const auto& r : records) ids.push_back(r.bundleID);
    // Leaving unchanged rows alone keeps the keyboard focus and a half-finished click from being
    // lost every second. An empty list is always rebuilt, since on the first call shown is empty
    // too and the message would otherwise never appear.
    if (ids == s.shown && !ids.empty()) return;
    s.shown = ids;
    GList* children = gtk_container_get_children(GTK_CONTAINER(s.list));
    // The list of children is a copy made for the caller, so destroying widgets while walking it
    // is fine; g_list_free then releases only the list itself.
    for (GList* c = children; c; c = c->next) gtk_widget_destroy(GTK_WIDGET(c->data));
    g_list_free(children);
    if (records.empty()) {
        gtk_box_pack_start(GTK_BOX(s.list),
                           gtk_label_new("No system extension is waiting for your approval."),
                           FALSE, FALSE, 0);
    }
    GtkWidget* first = nullptr;
    for (const auto& r : records) {
        GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 12);
        std::string text = "System software \"" + (r.name.empty() ? r.bundleID : r.name) + "\" (" +
                           r.bundleID + ") was blocked from loading.";
        GtkWidget* label = gtk_label_new(text.c_str());
        gtk_label_set_xalign(GTK_LABEL(label), 0);
        GtkWidget* button = gtk_button_new_with_label("Allow");
        // The button gets its own copy of the identifier, freed along with it, because the records
        // are gone when refresh() returns.
        g_object_set_data_full(G_OBJECT(button), "bundle-id", g_strdup(r.bundleID.c_str()), g_free);
        g_signal_connect(button, "clicked", G_CALLBACK(allow), nullptr);
        gtk_box_pack_start(GTK_BOX(row), label, TRUE, TRUE, 0);
        gtk_box_pack_end(GTK_BOX(row), button, FALSE, FALSE, 0);
        gtk_box_pack_start(GTK_BOX(s.list), row, FALSE, FALSE, 0);
        if (!first) first = button;
    }
    // GTK widgets start hidden, so rows added after the window is on screen need this to appear.
    gtk_widget_show_all(s.list);
    if (first) gtk_widget_grab_focus(first);
}

}  // namespace

int main(int argc, char** argv) {
    if (!gtk_init_check(&argc, &argv)) {
        log_error("security-settings: cannot open the display");
        return 1;
    }
    Settings s;
    s.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(s.window), "Privacy & Security");
    gtk_window_set_default_size(GTK_WINDOW(s.window), 520, 160);
    gtk_container_set_border_width(GTK_CONTAINER(s.window), 16);
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
    GtkWidget* heading = gtk_label_new("System Extensions");
    gtk_label_set_xalign(GTK_LABEL(heading), 0);
    s.list = gtk_box_new(GTK_ORIENTATION_VERTICAL, 8);
    gtk_box_pack_start(GTK_BOX(box), heading, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(box), s.list, TRUE, TRUE, 0);
    gtk_container_add(GTK_CONTAINER(s.window), box);
    g_signal_connect(s.window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    refresh(s);
    // Passes the address of s, a local of main(), which stays valid because gtk_main() returns
    // only when the window is destroyed.
    g_timeout_add(
        1000,
        [](gpointer data) -> gboolean {
            refresh(*static_cast<Settings*>(data));
            return G_SOURCE_CONTINUE;
        },
        &s);
    gtk_widget_show_all(s.window);
    gtk_main();
    return 0;
}
