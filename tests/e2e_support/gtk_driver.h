// Driving real GTK windows under a display: pumping the loop until something happens, and real
// key presses and window activation through xdotool (run as a child process, never through a
// shell) while the loop keeps running. Header-only, shared by the tests that open windows.
#pragma once

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace plimo::gui {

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

// Starts xdotool with these arguments; answers its process id (0 when it cannot start).
inline pid_t startXdotool(const std::vector<std::string>& args) {
    std::vector<char*> argv{const_cast<char*>("xdotool")};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, "xdotool", nullptr, nullptr, argv.data(), environ) != 0) return 0;
    return pid;
}

// Runs xdotool to its end while the loop keeps going (it usually waits for our windows); answers
// whether it succeeded. One that hangs is killed and counts as failed.
inline bool xdotool(const std::vector<std::string>& args) {
    pid_t pid = startXdotool(args);
    if (!pid) return false;
    int status = 0;
    if (!pumpUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 30)) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return false;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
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
        xdotool({"windowactivate", "--sync", std::to_string(xid(window))});
        if (pumpUntil([&] { return gtk_window_is_active(GTK_WINDOW(window)); }, 5)) return true;
    }
    return false;
}

}  // namespace plimo::gui
