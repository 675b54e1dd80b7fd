// Driving real windows: pumping the GTK loop until something happens, real key presses through
// xdotool (run as a child process, never through a shell) while the loop keeps running.
#pragma once

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace gui {

inline bool pump_until(const std::function<bool()>& done, double timeout_s = 5.0) {
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return done();
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

inline void pump_for(double seconds) {
    pump_until([] { return false; }, seconds);
}

// Starts xdotool with these arguments; answers its process id (0 when it cannot start).
inline pid_t start_xdotool(const std::vector<std::string>& args) {
    std::vector<char*> argv{const_cast<char*>("xdotool")};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, "xdotool", nullptr, nullptr, argv.data(), environ) != 0) return 0;
    return pid;
}

// Runs xdotool to its end while the loop keeps going; answers whether it succeeded.
inline bool xdotool(const std::vector<std::string>& args) {
    pid_t pid = start_xdotool(args);
    if (!pid) return false;
    int status = 0;
    pump_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 30);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

inline GtkWidget* widget(uintptr_t handle) {
    return reinterpret_cast<GtkWidget*>(handle);
}

// Gives the window the keyboard focus through the window manager, as a click would.
inline bool activate(uintptr_t window_handle) {
    GtkWidget* w = widget(window_handle);
    if (!pump_until([&] { return gtk_widget_get_mapped(w); })) return false;
    auto xid = gdk_x11_window_get_xid(gtk_widget_get_window(w));
    xdotool({"windowactivate", "--sync", std::to_string(xid)});
    return pump_until([&] { return gtk_window_is_active(GTK_WINDOW(w)); });
}

// Destroys its window when the test ends, however it ends (the toolkit refuses to stop while
// windows remain).
template <class W>
struct Scoped : W {
    using W::W;
    ~Scoped() override { this->destroy(); }
};

}  // namespace gui

namespace toolkit {
class UI;
}

namespace gui {
// The one toolkit of the test program, started with its menus before the first window.
toolkit::UI& ui();
}  // namespace gui
