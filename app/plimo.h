// The application object: start-up in a fixed order, the timers, both shutdown paths.
#pragma once

#include <dispatch/dispatch.h>

#include <Foundation/Foundation.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "app/localisation.h"
#include "camera/CameraFeed.h"
#include "frames/tick.h"
#include "frames/video.h"
#include "base/log.h"
#include "stream/net.h"
#include "sysext/extensions.h"
#include "toolkit/toolkit.h"
#include "views/main_window.h"

// What every application of ours has: its bundle and its per-user data folder.
class App {
public:
    App();
    virtual ~App() = default;

    // Shows the platform's standard About panel.
    void about();
    // The user's language from the platform's preferred languages: (language, script, region,
    // encoding); only the language is used, the rest is logged.
    localisation::Locale locale() const;

    std::shared_ptr<NSBundle> bundle;
    // <Application Support>/<bundle identifier>, or nothing when there is no such folder.
    std::optional<std::filesystem::path> datadir;
};

// The per-user data folder for a bundle identifier among the Application Support folders: the
// last listed folder that exists wins; the data folder is created inside it when missing.
std::optional<std::filesystem::path> find_datadir(const std::optional<std::string>& identifier,
                                                  const std::vector<std::string>& support_dirs);

// Debug logging: standard error is a terminal, or DEBUG holds any non-empty value.
bool debug_wanted(bool stderr_is_terminal, const char* debug_variable);

class Plimo : public App, public FrameTick, public WindowHost, public sysext::Extensions {
public:
    Plimo();
    ~Plimo() override;

    // Timer: proposes the local network prefix as the phone address; 0 once done or stopped.
    int init_config();
    // Change handler of the address entry.
    void config() override;
    int on_should_quit();
    int on_closing() override;
    void cleanup();
    // Writes the run counter; first in both shutdown paths.
    void save();
    // One-shot timer: asks the store for a review.
    int request_review();
    // How long after start-up the review is asked for: 10 s.
    static double review_delay_s();
    // Feeds one corrected picture to the virtual camera: 0 when queued or nothing to feed yet, 1
    // when the sink's queue was full and the frame dropped.
    int enqueue(IOSurfaceRef surface);
    // Waits for the camera threads; call after cleanup has set stop.
    void join_camera();

    // Members in start-up order; destroyed in reverse, the toolkit last.
    std::unique_ptr<toolkit::UI> ui;
    // Where the run counter lives and what was read from it at start-up.
    std::filesystem::path statefile;
    nlohmann::json state = nlohmann::json::object();
    bool debug = false;
    std::unique_ptr<Video> video;
    int port = 31415;
    std::unique_ptr<Net> net;
    // By translated title; the items are found under their names, "Quit" and "About".
    std::map<std::string, std::unique_ptr<toolkit::Menu>> menus;
    std::unique_ptr<MainWindow> window;
    // Set once by cleanup on the UI thread; ends the timers.
    std::atomic<bool> stop{false};
    toolkit::Timer timer;
    // The virtual camera's sink: its two threads start with the timers and end once stop is
    // set; main waits for them (join_camera) before the process exits.
    camera::CameraFeed feed{stop, [](const std::string& line) { log_debug(line); }};

    // WindowHost
    Net& phone() override { return *net; }
    FrameSurface current_surface() const override { return surface(); }
    const std::map<std::string, std::unique_ptr<toolkit::Menu>>& menu_table() const override {
        return menus;
    }
    std::unique_ptr<toolkit::Control> make_sysext_view() override;

    // sysext::Extensions
    views::Window* main_window() override { return window.get(); }
    sysext::SysExtView* sysext_panel() override { return sysext_panel_; }
    toolkit::Item* sysext_menu_item() override;
    toolkit::Timer& app_timer() override { return timer; }

private:
    // SIGTERM and SIGINT end the run through the same ordered quit as closing the window, once,
    // on the UI thread, whatever runs when they arrive.
    void quit_on_signals();
    void quit_for_signal(int signal_number);

    sysext::SysExtView* sysext_panel_ = nullptr;  // owned by the window
    std::vector<dispatch_source_t> signal_sources_;  // UI thread only; live until the process ends

protected:
    // FrameTick
    bool stopped() const override { return stop; }
    std::pair<const std::uint8_t*, std::size_t> decode_frame(const NALU& unit) override;
    IOSurfaceRef decoded_surface() override;
    void show(const FrameSurface& surface) override;
    void rotation_changed() override;
};
