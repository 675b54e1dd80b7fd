/*
 * Submits requests to activate or deactivate the system extension carried in the application's
 * bundle, and shows its state. The panel's buttons call Extensions, which submits a request with
 * its delegate attached; the outcome comes back on the main queue through that delegate to
 * Extensions, which then opens a prompt or moves the focus. Independently of requests, the panel's
 * timer has the inventory read on a background queue and shows the result on the main queue.
 * Prompts belong to the list in Extensions, which keeps them past their own closing.
 */
#include "sysext/extensions.h"

#include <AppKit/NSWorkspace.h>
#include <dispatch/dispatch.h>
#include <Foundation/NSBundle.h>
#include <Foundation/NSFileManager.h>
#include <SystemExtensions/SystemPrograms.h>

#include "base/log.h"
#include "base/translate.h"

namespace sysext {

namespace {

// A null object gives "None", so the log lines below can be built whatever the system left out.
std::string describe(const std::shared_ptr<NSObject>& object) {
    return object ? object->description() : "None";
}

}  // namespace

// ---- the request delegate ----------------------------------------------------------------------

OSSystemExtensionReplacementAction OSSystemExtensionActivationRequestDelegate::request(
    const OSSystemExtensionRequestPtr& request, const OSSystemExtensionPropertiesPtr& existing,
    const OSSystemExtensionPropertiesPtr& ext) {
    log_debug("request_actionForReplacingExtension_withExtension_(request=" + describe(request) +
              ", existing=" + describe(existing) + ", ext=" + describe(ext) + ")");
    // The carried version always replaces the installed one.
    return OSSystemExtensionReplacementActionReplace;
}

// The overloads named request differ only in their parameters: this one reports a request that
// ended without an error, the next one a failure.
void OSSystemExtensionActivationRequestDelegate::request(const OSSystemExtensionRequestPtr& request,
                                                         OSSystemExtensionRequestResult result) {
    log_debug("request_didFinishWithResult_(request=" + describe(request) +
              ", result=" + std::to_string(static_cast<long>(result)) + ")");
    // Without `app` the outcome is only logged.
    if (app) app->extension_request_finished(request, result);
}

void OSSystemExtensionActivationRequestDelegate::request(const OSSystemExtensionRequestPtr& request,
                                                         const NSErrorPtr& error) {
    log_debug("request_didFailWithError_(request=" + describe(request) +
              ", error=" + describe(error) + ")");
    if (app) app->extension_request_failed(request, error);
}

void OSSystemExtensionActivationRequestDelegate::requestNeedsUserApproval(
    const OSSystemExtensionRequestPtr& request) {
    log_debug("requestNeedsUserApproval_(request=" + describe(request) + ")");
    if (app) app->extension_request_needs_approval(request);
}

// ---- requests ----------------------------------------------------------------------------------

DelegatePtr submit_extension_request(const std::optional<std::string>& extension, bool install,
                                     DelegatePtr delegate) {
    if (!extension) return nullptr;
    // Lists afresh instead of relying on the panel, whose buttons show the last refresh and may
    // lag behind the system.
    Inventory inventory = list_system_extensions();
    auto listed = inventory.find(*extension);
    // An extension that is not listed counts as inactive, like one listed but not active: both can
    // be installed, and neither can be uninstalled.
    bool active = listed != inventory.end() && listed->second.active;
    OSSystemExtensionRequestPtr request;
    if (install) {
        if (active) return nullptr;
        // The main queue is where the delegate will be called, so the handlers in Extensions may
        // touch windows and buttons directly.
        request = OSSystemExtensionRequest::activationRequestForExtension(
            *extension, dispatch_get_main_queue());
    } else {
        if (!active) return nullptr;
        request = OSSystemExtensionRequest::deactivationRequestForExtension(
            *extension, dispatch_get_main_queue());
    }
    // The delegate has to be attached before the request is submitted, since the outcome is
    // reported through it alone.
    if (!delegate) delegate = std::make_shared<OSSystemExtensionActivationRequestDelegate>();
    request->setDelegate(delegate);
    OSSystemExtensionManager::sharedManager()->submitRequest(request);
    return delegate;
}

std::optional<std::string> find_system_extension(const std::string& bundle_path) {
    // The folder is resolved relative to the bundle, and `true` marks the bundle path as a
    // directory. For /Applications/A.app this gives
    // /Applications/A.app/Contents/Library/SystemExtensions; a base not marked as a directory
    // would lose its last part, A.app, in the resolution.
    auto folder = NSURL::fileURLWithPath("Contents/Library/SystemExtensions",
                                         NSURL::fileURLWithPath(bundle_path, true));
    NSErrorPtr error;
    // Hidden files are skipped so that something like .DS_Store cannot be taken for the first
    // bundle.
    auto entries = NSFileManager::defaultManager()->contentsOfDirectoryAtURL(
        folder, {}, NSDirectoryEnumerationSkipsHiddenFiles, &error);
    // An application that carries no extension folder ends here too, so this is logged for
    // debugging and answered as "none found".
    if (!entries) {
        log_debug(describe(error));
        return std::nullopt;
    }
    if (entries->empty()) return std::nullopt;
    auto bundle = NSBundle::bundleWithURL(entries->front());
    return bundle ? bundle->bundleIdentifier() : std::nullopt;
}

// ---- the application's part --------------------------------------------------------------------

std::optional<std::string> Extensions::get_system_extension() {
    return find_system_extension(NSBundle::mainBundle()->bundlePath());
}

// request_delegate must be set before this runs: given null, submit_extension_request makes a
// delegate without `app`, and the restart and move prompts would not follow.
void Extensions::install_extension() {
    submit_extension_request(extension, true, request_delegate);
}

void Extensions::uninstall_extension() {
    submit_extension_request(extension, false, request_delegate);
}

void Extensions::enable_extension() {
    NSWorkspace::sharedWorkspace()->openURL(
        NSURL::fileURLWithPath("/System/Library/PreferencePanes/Security.prefPane"));
}

void Extensions::extension_request_finished(const OSSystemExtensionRequestPtr& request,
                                            OSSystemExtensionRequestResult result) {
    // A finished request may also be a deactivation, or one that takes effect only after a reboot;
    // neither calls for a restart prompt. The panel picks up such changes at its next refresh.
    if (request && request->isActivation() && result == OSSystemExtensionRequestResultCompleted) {
        restart();
    }
}

void Extensions::extension_request_needs_approval(const OSSystemExtensionRequestPtr&) {
    // Approval can be asked for after the window has closed, so each object and its native control
    // are checked before use.
    views::Window* window = main_window();
    SysExtView* panel = sysext_panel();
    if (window && window->control() && panel && panel->enable.control()) {
        // A disabled button cannot take the focus, and the refresh that enables this one comes
        // up to a second later: enable it now, as the refresh will, so that the focus lands.
        panel->enable.enabled(true);
        window->focus(panel->enable);
    }
}

// Opens the move prompt when the system refuses because the application runs from the wrong
// folder. Other failures leave only the delegate's log line.
void Extensions::extension_request_failed(const OSSystemExtensionRequestPtr&,
                                          const NSErrorPtr& error) {
    // Only the code matters: the same refusal has been seen under more than one domain.
    if (error && error->code() == OSSystemExtensionErrorUnsupportedParentBundleLocation) move();
}

void Extensions::view() {
    toolkit::Item* item = sysext_menu_item();
    SysExtView* panel = sysext_panel();
    if (!item || !panel) return;
    panel->visible(item->checked());
    log_debug(std::string("extension panel ") + (item->checked() ? "shown" : "hidden"));
}

// Sheets are dropped here and not when they close, because closing usually starts in a handler of
// the sheet's own button, which must not lose its object while it runs.
void Extensions::keep_sheet(std::unique_ptr<views::Sheet> sheet) {
    std::erase_if(sheets_, [](const auto& s) { return s->control() == nullptr; });
    sheets_.push_back(std::move(sheet));
}

void Extensions::destroy_sheets() {
    for (auto& sheet : sheets_) sheet->destroy();
    sheets_.clear();
}

void Extensions::restart() {
    views::Window* window = main_window();
    if (!window || !window->control()) return;
    auto sheet = std::make_unique<Restart>(*window, *this);
    sheet->visible(true);
    keep_sheet(std::move(sheet));
}

void Extensions::move() {
    views::Window* window = main_window();
    if (!window || !window->control()) return;
    auto sheet = std::make_unique<MoveToApplications>(*window, *this);
    sheet->visible(true);
    keep_sheet(std::move(sheet));
}

// Three outcomes: enabled hides the panel and focuses the address entry, active but not enabled
// focuses Enable, and anything else, including no identifier, focuses Install.
void Extensions::choose_extension_focus(const Inventory& inventory,
                                        const toolkit::Control& address_entry) {
    auto listed = extension ? inventory.find(*extension) : inventory.end();
    bool active = listed != inventory.end() && listed->second.active;
    bool enabled = active && listed->second.enabled;
    if (enabled) {
        // view() reads the tick, so it must be cleared first for the panel to be hidden.
        if (toolkit::Item* item = sysext_menu_item()) item->checked(false);
        view();
    }
    views::Window* window = main_window();
    SysExtView* panel = sysext_panel();
    if (!window || !panel) return;
    window->focus(*window);
    if (enabled) {
        window->focus(address_entry);
    } else if (active) {
        // The buttons start disabled and the first refresh is a second away, so the chosen one is
        // enabled here to be able to take the focus.
        panel->enable.enabled(true);
        window->focus(panel->enable);
    } else {
        panel->install.enabled(true);
        window->focus(panel->install);
    }
}

// ---- the panel ---------------------------------------------------------------------------------

SysExtView::SysExtView(Extensions& application)
    : toolkit::Group(_("System Extension"), true),
      app(application),
      status(_("Status") + ": "),
      install(_("Install"), [this] { app.install_extension(); }, std::nullopt, {.enabled = false}),
      enable(_("Enable"), [this] { app.enable_extension(); }, std::nullopt, {.enabled = false}),
      uninstall(_("Uninstall"), [this] { app.uninstall_extension(); }, std::nullopt,
                {.enabled = false}) {
    set_child(box);
    box.append(status, true);
    box.append(install);
    box.append(enable);
    box.append(uninstall);
    install.enabled(false);
    enable.enabled(false);
    uninstall.enabled(false);
    // Must exist before the timer first fires, since update() uses it at once.
    listing_ = std::make_shared<Listing>(this);
    timer.after(1.0, [this] { return update(); });
}

// The three flags are Install, Enable and Uninstall in that order. An entry listed with enabled
// false gives "Status: installed, not enabled" with false, true, true: it can be enabled or
// removed, but not installed again.
SysExtView::Look SysExtView::look(const std::optional<std::string>& extension,
                                  const Inventory& inventory) {
    std::string prefix = _("Status") + ": ";
    if (!extension) return {prefix + _("extension not found"), false, false, false};
    auto listed = inventory.find(*extension);
    if (listed == inventory.end()) return {prefix + _("not installed"), true, false, false};
    if (listed->second.enabled) return {prefix + _("installed and enabled"), false, false, true};
    return {prefix + _("installed, not enabled"), false, true, true};
}

SysExtView::Listing::Listing(SysExtView* p)
    : panel(p), inventory(SystemExtensionsInventoryPath()) {}

SysExtView::~SysExtView() {
    listing_->panel = nullptr;
}

int SysExtView::update() {
    // A tick that finds the previous read still running is skipped, but still answers 1 to keep
    // the timer going.
    if (listing_->busy) return 1;
    listing_->busy = true;
    // The block holds its own reference to the listing and its own copy of the identifier, so the
    // background thread reads nothing from the panel or the application.
    dispatch_async(dispatch_get_global_queue(QOS_CLASS_UTILITY, 0),
                   [listing = listing_, extension = app.extension] {
                       Look now = look(extension, listing->inventory.read());
                       // `busy` and `panel` are touched only on the main thread. The destructor
                       // clears `panel` there too, so the panel cannot go away between the test
                       // and the call.
                       dispatch_async(dispatch_get_main_queue(), [listing, now] {
                           listing->busy = false;
                           if (listing->panel) listing->panel->show_look(now);
                       });
                   });
    return 1;
}

void SysExtView::show_look(const Look& now) {
    // After the main window is gone the panel's controls are too.
    if (!control() || !status.control()) return;
    // Logs changes only; otherwise there would be a line for every refresh.
    if (status.text() != now.status) log_debug("extension panel: " + now.status);
    status.text(now.status);
    install.enabled(now.install);
    enable.enabled(now.enable);
    uninstall.enabled(now.uninstall);
}

// ---- the prompts -------------------------------------------------------------------------------

namespace {

toolkit::WindowOptions sheet_options() {
    toolkit::WindowOptions options;
    options.size = std::make_pair(360.0, 120.0);
    options.menubar = false;
    return options;
}

}  // namespace

Prompt::Prompt(views::Window& parent, Extensions& application, const std::string& title,
               const std::string& message, const std::string& action,
               std::function<void()> on_action)
    : views::Sheet(parent, title, sheet_options()),
      app(application),
      text(message),
      dismiss(
          _("Dismiss"), [this] { on_closing(); }, "\x1b"),
      confirm(action, std::move(on_action), "\r") {
    native()->center();
    set_child(box);
    box.append(top, true);
    box.append(text);
    box.append(bottom, true);
    box.append(buttons);
    // The spacer takes the free width and so pushes both buttons to the right.
    buttons.append(spacer, true);
    buttons.append(dismiss);
    buttons.append(confirm);
}

// Only the native sheet goes; the object stays in the application's list, so the button handler
// that called this can still return through it.
int Prompt::on_closing() {
    destroy();
    return 0;
}

// The action calls this class's restart(), which relaunches, not Extensions::restart(), which
// opened this prompt.
Restart::Restart(views::Window& parent, Extensions& application)
    : Prompt(parent, application, _("Restart the application"),
             _("The system extension was successfully installed.\n"
               "\n"
               "Restart this application for changes to take effect."),
             _("Restart"), [this] { restart(); }) {
    confirm.highlight();
}

int Restart::restart() {
    // The option -n makes open start a second instance; without it, open would just bring the
    // running one to the front.
    std::string path = NSBundle::mainBundle()->bundlePath();
    // The path goes as one argument, untouched: no shell sees it.
    run_program({system_program("open"), "-n", path});
    destroy();
    // The timer's handler captures the application, not this prompt, which may be freed before the
    // half second is over. The timer is the application's for the same reason. The delay gives the
    // new instance time to be launched before this one leaves.
    Extensions& application = app;
    application.app_timer().after(0.5, [&application] { return application.on_closing(); });
    return 0;
}

MoveToApplications::MoveToApplications(views::Window& parent, Extensions& application)
    : Prompt(parent, application, "Move to /Applications folder",
             _("This application uses a system extension.\n"
               "To do so, it must be run from the /Applications folder.\n"
               "\n"
               "Please quit, move this application to the /Applications folder,\n"
               "and try again."),
             _("Quit"), [this] { quit(); }) {}

// Closes at once, without a delay, because no new instance is being started: the user moves the
// application and opens it again.
int MoveToApplications::quit() {
    destroy();
    app.on_closing();
    return 0;
}

}  // namespace sysext
