// Managing the carried camera extension: finding it, submitting activation and deactivation
// requests, reacting to their outcomes, the panel in the main window and the two prompts.
// The application object derives from Extensions and answers the few things these need from it
// (its main window, its panel, its menu item, its timer and its closing), so this library does not
// depend on the application's.
#pragma once

#include <SystemExtensions/SystemExtensions.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sysext/inventory.h"
#include "toolkit/toolkit.h"
#include "views/native.h"
#include "views/sheet.h"

namespace sysext {

class Extensions;
class SysExtView;

// Answers the system's calls about a request; with `app` set it hands the outcomes to it.
class OSSystemExtensionActivationRequestDelegate : public OSSystemExtensionRequestDelegate {
  public:
    explicit OSSystemExtensionActivationRequestDelegate(Extensions* application = nullptr)
        : app(application) {}

    OSSystemExtensionReplacementAction request(const OSSystemExtensionRequestPtr& request,
                                               const OSSystemExtensionPropertiesPtr& existing,
                                               const OSSystemExtensionPropertiesPtr& ext) override;
    void request(const OSSystemExtensionRequestPtr& request,
                 OSSystemExtensionRequestResult result) override;
    void request(const OSSystemExtensionRequestPtr& request, const NSErrorPtr& error) override;
    void requestNeedsUserApproval(const OSSystemExtensionRequestPtr& request) override;

    Extensions* app;  // borrowed: the application outlives its delegate's calls
};

using DelegatePtr = std::shared_ptr<OSSystemExtensionActivationRequestDelegate>;

// Submits an activation (install) or deactivation request for the extension unless the inventory
// says there is nothing to do. Answers the delegate attached to the submitted request, or null
// when nothing was submitted. Without a delegate a new one without `app` is made.
DelegatePtr submit_extension_request(const std::optional<std::string>& extension,
                                     bool install = true, DelegatePtr delegate = nullptr);

// The bundle identifier of the first bundle in the application's Contents/Library/SystemExtensions.
std::optional<std::string> find_system_extension(const std::string& bundle_path);

// What the application object does about its extension.
class Extensions {
  public:
    virtual ~Extensions() = default;

    // --- what the application provides
    // The main window (parent of the prompts), or null when there is none (yet, or any more).
    virtual views::Window* main_window() = 0;
    // The main window's panel, or null.
    virtual SysExtView* sysext_panel() = 0;
    // View > System Extension, or null.
    virtual toolkit::Item* sysext_menu_item() = 0;
    // The application's own timer holder.
    virtual toolkit::Timer& app_timer() = 0;
    // Saves, cleans up and leaves the event loop.
    virtual int on_closing() = 0;

    // --- the extension and its requests
    std::optional<std::string> get_system_extension();
    void install_extension();
    void uninstall_extension();
    void enable_extension();
    virtual void extension_request_finished(const OSSystemExtensionRequestPtr& request,
                                            OSSystemExtensionRequestResult result);
    virtual void extension_request_needs_approval(const OSSystemExtensionRequestPtr& request);
    virtual void extension_request_failed(const OSSystemExtensionRequestPtr& request,
                                          const NSErrorPtr& error);

    // --- panel and prompts
    // Applies View > System Extension's tick to the panel's visibility.
    void view();
    // Show the restart and the move prompts on the main window.
    virtual void restart();
    virtual void move();
    // Start-up: hides the panel when the extension is listed, active and enabled, and chooses the
    // keyboard focus (the address entry then, else Enable or Install, enabled first).
    void choose_extension_focus(const Inventory& inventory, const toolkit::Control& address_entry);

    // Sheets keep their handlers while shown; a destroyed one is dropped at the next opening.
    void keep_sheet(std::unique_ptr<views::Sheet> sheet);
    // Destroys the prompts still open; shutdown calls it while the toolkit is still there.
    void destroy_sheets();

    std::optional<std::string> extension;  // the carried extension's bundle identifier
    DelegatePtr request_delegate;          // made at start-up, linked to this object

  private:
    std::vector<std::unique_ptr<views::Sheet>> sheets_;
};

// The extension panel at the bottom of the main window.
class SysExtView : public toolkit::Group {
  public:
    explicit SysExtView(Extensions& app);
    ~SysExtView() override;
    // One refresh: the inventory is read off the UI thread (listing runs a program, which
    // would stall the picture for tens of milliseconds) and shown when it comes, on the main
    // queue; one read at a time. The program runs only when the inventory file has changed since
    // it last listed (InventoryReader). Answers 1 so that its timer repeats.
    int update();
    // The state the panel shows for an identifier and an inventory: the status text (translated)
    // and whether Install, Enable and Uninstall are on.
    struct Look {
        std::string status;
        bool install, enable, uninstall;
        bool operator==(const Look&) const = default;
    };
    static Look look(const std::optional<std::string>& extension, const Inventory& inventory);

    Extensions& app;
    toolkit::HorizontalBox box;
    toolkit::Label status;
    views::Button install, enable, uninstall;
    toolkit::Timer timer;

  private:
    void show_look(const Look& now);
    // Shared with a listing under way, which may finish after the panel is gone: `panel` is
    // cleared then (both on the UI thread), and `busy` keeps listings from piling up, so that
    // `inventory` is used by one listing at a time.
    struct Listing {
        explicit Listing(SysExtView* p);
        SysExtView* panel;
        bool busy = false;
        InventoryReader inventory;
    };
    std::shared_ptr<Listing> listing_;
};

// A prompt on the main window: a text and, at the right, Dismiss (Escape) and one action (Return).
class Prompt : public views::Sheet {
  public:
    // Dismiss's handler and the sheet's closing handler: destroys the sheet; answers 0.
    int on_closing() override;

    Extensions& app;
    toolkit::VerticalBox box, top, bottom;
    toolkit::Label text;
    toolkit::HorizontalBox buttons, spacer;
    views::Button dismiss, confirm;

  protected:
    Prompt(views::Window& parent, Extensions& app, const std::string& title,
           const std::string& message, const std::string& action, std::function<void()> on_action);
};

// Offers to restart the application after a completed installation.
class Restart : public Prompt {
  public:
    Restart(views::Window& parent, Extensions& app);
    int restart();
};

// Tells the user to move the application into /Applications.
class MoveToApplications : public Prompt {
  public:
    MoveToApplications(views::Window& parent, Extensions& app);
    int quit();
};

}  // namespace sysext
