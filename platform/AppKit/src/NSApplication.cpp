// The shared application: the About panel, the key window and the old-style sheet calls.
#include <AppKit/AppKit.h>
#include <Foundation/NSBundle.h>
#include <gtk/gtk.h>

// Hands out one application object for the whole process and shows the About panel in two steps.
// The plain call gathers strings from the main bundle into an options map, and the call with
// options fills gaps and drives a single GTK dialog. The dialog's pointer outlives each call, so
// its fields are set anew every time.
std::shared_ptr<NSApplication> NSApplication::sharedApplication() {
    static auto app = std::make_shared<NSApplication>();
    return app;
}

void NSApplication::orderFrontStandardAboutPanel() {
    // What the platform's panel shows by default: the main bundle's Info.plist.
    std::map<std::string, std::string> options;
    if (auto bundle = NSBundle::mainBundle()) {
        // A missing key and a value that is not a string both give "", so the name lookups below
        // can simply test for empty.
        auto text = [&](const char* key) -> std::string {
            const NSPropertyListValue* v = bundle->objectForInfoDictionaryKey(key);
            return v && v->string() ? *v->string() : "";
        };
        std::string name = text("CFBundleName");
        if (name.empty()) name = text("CFBundleDisplayName");
        if (name.empty()) name = text("CFBundleExecutable");
        // An empty name is left out of the map, because an entry that is present, even empty,
        // would win over the fallback to GLib's application name.
        if (!name.empty()) options["ApplicationName"] = name;
        options["ApplicationVersion"] = text("CFBundleShortVersionString");
        options["Version"] = text("CFBundleVersion");
        options["Copyright"] = text("NSHumanReadableCopyright");
    }
    orderFrontStandardAboutPanelWithOptions(options);
}

void NSApplication::orderFrontStandardAboutPanelWithOptions(
    const std::map<std::string, std::string>& options) {
    auto get = [&](const char* key, std::string fallback) {
        auto it = options.find(key);
        return it != options.end() ? it->second : fallback;
    };
    const char* appName = g_get_application_name();
    std::string name = get("ApplicationName", appName ? appName : "");
    std::string version = get("ApplicationVersion", "");
    std::string build = get("Version", "");
    // Version "2.1" with build "345" shows "2.1 (345)", equal values show once, and a build alone
    // shows as "345".
    if (!build.empty() && build != version) version += version.empty() ? build : " (" + build + ")";

    // One panel: a second request brings the open one to the front.
    static GtkWidget* panel = nullptr;
    if (!panel) {
        panel = gtk_about_dialog_new();
        // Sets the pointer back to null when the dialog is destroyed, so the next request builds a
        // new one.
        g_signal_connect(panel, "destroy", G_CALLBACK(gtk_widget_destroyed), &panel);
        g_signal_connect(panel, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
    }
    GtkAboutDialog* about = GTK_ABOUT_DIALOG(panel);
    gtk_about_dialog_set_program_name(about, name.c_str());
    gtk_window_set_title(GTK_WINDOW(panel), ("About " + name).c_str());
    gtk_about_dialog_set_version(about, version.empty() ? nullptr : version.c_str());
    std::string copyright = get("Copyright", "");
    gtk_about_dialog_set_copyright(about, copyright.empty() ? nullptr : copyright.c_str());
    gtk_window_present(GTK_WINDOW(panel));
}
