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

// The application object. It owns its parts as members, builds them in a fixed order, starts
// them with start() and ends them in order on either shutdown path (cleanup).
//
// Who touches what: the UI thread runs every method of this class, the frame tick (its 10 ms
// timer and the wake-ups that the reader queues on the main queue), the panel, the prompts and
// the signal handlers. The connection's connector and reader threads touch only the
// connection's own state and the receive buffer. The camera feed's two threads find the device
// and set up the sink queue; enqueue() runs on the UI thread. The window's refresh thread reads
// the current picture through current_surface(), which takes the tick's lock.
class Plimo : public WindowHost {
  public:
    Plimo();
    ~Plimo() override;

    // Starts the timers, the panel's listing and the camera threads; the event loop runs next.
    void start();
    // Runs the event loop until a shutdown path ends it.
    void run();

    // Timer: proposes the local network prefix as the phone address; 0 once done or stopped.
    int init_config();
    // Change handler of the address entry.
    void config() override;
    int on_should_quit();
    int on_closing();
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
    // View > System Extension: shows or hides the extension panel.
    void view() { extensions_.view(); }
    void about() { app_.about(); }

    // WindowHost
    std::optional<std::string> phone_host() const override { return net_->host(); }
    PhoneLinkView phone_link() const override {
        return {net_->server() != nullptr, net_->status()};
    }
    cf::Ref<IOSurfaceRef> current_surface() const override { return tick_.surface(); }
    const std::map<std::string, std::unique_ptr<toolkit::Menu>>& menu_table() const override {
        return menus_;
    }
    std::unique_ptr<toolkit::Control> make_sysext_view() override;

  private:
    // The frame tick over the connection's receive buffer: decodes with `video_`, shows in the
    // window's preview and feeds the camera. It runs on its own queue beside the UI thread (so
    // do every call into `video_` and the feeding); show() and rotation_changed() come on the UI
    // thread.
    class Tick final : public FrameTick {
      public:
        explicit Tick(Plimo& plimo);
        std::shared_ptr<ReceiveBuffer> buffer() const { return buffer_; }

      protected:
        bool stopped() const override;
        std::pair<const std::uint8_t*, std::size_t> decode_frame(const NALU& unit) override;
        IOSurfaceRef decoded_surface() override;
        void show(const FrameSurface& surface) override;
        void rotation_changed() override;
        bool decoder_gap() override;
        bool decoder_partial() override;
        bool decoder_partial_pending() override;
        double decoder_held_back() override;
        void feed(const FrameSurface& surface) override;
        bool decoder_beside(void (*ready)(void*), void* context) override;
        std::pair<const std::uint8_t*, std::size_t> collect_frame() override;
        double decoder_backlog() override;
        void decoder_tag(int rotation) override;
        std::optional<int> decoded_rotation() override;

      private:
        Plimo& plimo_;
    };

    // The carried camera extension: its requests, the panel and the prompts, on Plimo's window,
    // menu and timers.
    class CameraExtension final : public sysext::Extensions {
      public:
        explicit CameraExtension(Plimo& plimo) : plimo_(plimo) {}
        views::Window* main_window() override { return plimo_.window_.get(); }
        sysext::SysExtView* sysext_panel() override { return panel; }
        toolkit::Item* sysext_menu_item() override;
        toolkit::Timer& app_timer() override { return plimo_.timer_; }
        int on_closing() override { return plimo_.on_closing(); }

        sysext::SysExtView* panel = nullptr;  // owned by the window

      private:
        Plimo& plimo_;
    };

    // SIGTERM and SIGINT end the run through the same ordered quit as closing the window, once,
    // on the UI thread, whatever runs when they arrive.
    void quit_on_signals();
    void quit_for_signal(int signal_number);

    // Members in start-up order; destroyed in reverse, the toolkit last.
    std::unique_ptr<toolkit::UI> ui_;
    App app_;
    // Where the run counter lives and what was read from it at start-up.
    std::filesystem::path statefile_;
    nlohmann::json state_ = nlohmann::json::object();
    bool debug_ = false;
    // Set once by cleanup on the UI thread; ends the timers and the camera threads.
    std::atomic<bool> stop_{false};
    Tick tick_{*this};
    // After the tick: its decoding thread ends before the tick that it wakes goes.
    std::unique_ptr<Video> video_;
    int port_ = 31415;
    std::unique_ptr<Net> net_;
    // By translated title; the items are found under their names, "Quit" and "About".
    std::map<std::string, std::unique_ptr<toolkit::Menu>> menus_;
    CameraExtension extensions_{*this};
    std::unique_ptr<MainWindow> window_;
    toolkit::Timer timer_;
    // The virtual camera's sink: its two threads start with the timers and end once stop is
    // set; main waits for them (join_camera) before the process exits.
    camera::CameraFeed feed_{stop_, [](const std::string& line) { log_debug(line); }};
    std::vector<dispatch_source_t> signal_sources_;  // UI thread only; live until the process ends
};
