// The main window: the live preview, the row with the phone address, the connection status and
// the picture size. A status refresh thread keeps the texts and the preview in step with the
// phone link; it hands every change to the UI thread.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <IOSurface/IOSurface.h>

#include "cf/ref.h"
#include "toolkit/toolkit.h"
#include "views/fit.h"
#include "views/native.h"

// The phone link as the window shows it.
struct PhoneLinkView {
    bool connected_slot = false;  // a socket is in the slot
    std::string status;
};

// What the main window reads from and calls on the application.
class WindowHost {
  public:
    virtual ~WindowHost() = default;
    // The address the phone link starts with: the address entry's first text.
    virtual std::optional<std::string> phone_host() const = 0;
    // The phone link now. Any thread.
    virtual PhoneLinkView phone_link() const = 0;
    // The current picture with a reference of the caller's own, or an empty holder. Any thread.
    virtual cf::Ref<IOSurfaceRef> current_surface() const = 0;
    // Change handler of the address entry.
    virtual void config() = 0;
    // The menus by translated title.
    virtual const std::map<std::string, std::unique_ptr<toolkit::Menu>>& menu_table() const = 0;
    // The extension panel for the bottom of the window, or null for none.
    virtual std::unique_ptr<toolkit::Control> make_sysext_view() { return nullptr; }
};

// The preview: the picture as the contents of the layer of the group's content view.
class CameraView : public toolkit::Group {
  public:
    explicit CameraView(WindowHost& app);
    void clear();
    // Shows `surface` (an empty holder clears). UI thread.
    void update(const cf::Ref<IOSurfaceRef>& surface);
    // The picture shown last.
    const cf::Ref<IOSurfaceRef>& surface() const { return surface_; }

  private:
    WindowHost& app_;
    cf::Ref<IOSurfaceRef> surface_;
};

class ConfigView : public toolkit::HorizontalBox {
  public:
    explicit ConfigView(WindowHost& app);
    void clear();
    // Each given text replaces its control's; an absent one leaves it.
    void update(std::optional<std::string> ip = std::nullopt,
                std::optional<std::string> status = std::nullopt,
                std::optional<std::string> peer = std::nullopt,
                std::optional<std::string> size = std::nullopt);

    toolkit::Label connect_to;
    toolkit::Entry ip;
    toolkit::Label status;
    toolkit::HorizontalBox spacer;
    toolkit::Label peer;
    toolkit::Label size;

  private:
    WindowHost& app_;
};

class MainWindow : public views::Window {
  public:
    MainWindow(WindowHost& app, const std::string& name, SizeF size);
    ~MainWindow() override;

    void clear();
    // Body of the status refresh thread.
    void update();
    void on_resize() override;
    static SizeF fit(SizeF picture, SizeF box) { return ::fit(picture, box); }
    // Fits the window to the picture's proportions (the given size, else the current picture's)
    // and limits its growth to the screen. Answers 1 while the window lives, so it serves as a
    // repeating timer function; 0 once it has been cleaned up.
    int resize(std::optional<SizeF> size = std::nullopt);
    // Ends the refresh thread (waiting for it) and clears the preview and the labels.
    void cleanup();

    const std::string name;
    toolkit::VerticalBox box;
    CameraView camera_view;
    ConfigView config_view;
    // The extension panel, made by the application; null when it makes none.
    std::unique_ptr<toolkit::Control> sysext_view;

  private:
    // What one pass of the refresh thread asks of the UI thread.
    struct Pass {
        bool connected_slot;  // a socket is in the slot
        std::string status;
        std::optional<std::string> size;  // absent: leave the size label as it is
        bool clear_preview;
        bool operator==(const Pass&) const = default;
    };
    void apply(const Pass& pass);

    WindowHost& app_;
    std::atomic<bool> stop_{false};  // set once by cleanup on the UI thread, polled by the thread
    // Cleared by cleanup on the UI thread; changes queued by the thread check it there, so none
    // reaches a window that is gone.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    toolkit::Timer timer_;
    std::thread refresh_;
};
