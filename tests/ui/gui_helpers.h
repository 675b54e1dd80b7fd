// Helpers for tests that drive real GTK windows: pumping the loop until something happens and
// running xdotool/ImageMagick while the loop keeps running.
#pragma once

#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

namespace guitest {

// Runs the GTK loop until `done` answers true or `timeout_s` passes; answers `done()`.
inline bool pumpUntil(const std::function<bool()>& done, double timeout_s = 10.0) {
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return done();
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Runs the loop for a while (lets delayed signals arrive before checking that nothing came).
inline void pumpFor(double seconds) {
    pumpUntil([] { return false; }, seconds);
}

// Runs a shell command on another thread while this thread keeps the GTK loop going (the command
// usually waits for our windows). Answers the command's standard output.
inline std::string run(const std::string& cmd, int* status = nullptr) {
    std::atomic<bool> finished{false};
    std::string out;
    int rc = -1;
    std::thread t([&] {
        if (FILE* p = popen(cmd.c_str(), "r")) {
            char buf[256];
            size_t n;
            while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
            rc = pclose(p);
        }
        finished = true;
    });
    pumpUntil([&] { return finished.load(); }, 60);
    t.join();
    if (status) *status = rc;
    return out;
}

// The X window id of a shown GTK window.
inline unsigned long xid(GtkWidget* window) {
    return gdk_x11_window_get_xid(gtk_widget_get_window(window));
}

// Gives the window the keyboard focus through the window manager, as a click would; answers
// whether it has it. Retried, because a busy machine can be slow to map and focus a window.
[[nodiscard]] inline bool activate(GtkWidget* window) {
    if (!pumpUntil([&] { return gtk_widget_get_mapped(window); }, 20)) return false;
    for (int attempt = 0; attempt < 4; ++attempt) {
        run("xdotool windowactivate --sync " + std::to_string(xid(window)) + " 2>/dev/null");
        if (pumpUntil([&] { return gtk_window_is_active(GTK_WINDOW(window)); }, 5)) return true;
    }
    return false;
}

// Real key presses (XTEST) into the focused window.
inline void keys(const std::string& xdotoolArgs) {
    run("xdotool " + xdotoolArgs);
}

}  // namespace guitest
