// Loading the toolkit library, its table of entry points, and the toolkit as a whole (UI).
#pragma once

#include <ui.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "toolkit/handler.h"

namespace toolkit {

// ---- loading the toolkit library ---------------------------------------------------------------

// Where libui is looked for, in this order: the system's library search by the short name "ui"
// (when system_search is set), then "libui.dll", "libui.dylib", "libui.so" in current_dir, then the
// same three names in library_dir. The first that loads is used.
struct SearchOptions {
    bool system_search = true;
    std::optional<std::filesystem::path> current_dir;  // absent: the process's current directory
    std::optional<std::filesystem::path> library_dir;  // absent: installation_library_dir()
};

// The installation's library directory: Contents/Frameworks of the bundle whose Contents/MacOS
// holds the executable.
std::filesystem::path installation_library_dir(const std::filesystem::path& executable);
// The same for the running executable; empty when its path cannot be had.
std::filesystem::path installation_library_dir();

// What is tried, in order: bare names go through the system's search, paths are opened as they are.
std::vector<std::string> library_candidates(const SearchOptions& options = {});

// Every toolkit entry point that the binding uses, resolved when the library is opened.
struct Api {
    decltype(&::uiInit) uiInit;
    decltype(&::uiUninit) uiUninit;
    decltype(&::uiFreeInitError) uiFreeInitError;
    decltype(&::uiMain) uiMain;
    decltype(&::uiQuit) uiQuit;
    decltype(&::uiQueueMain) uiQueueMain;
    decltype(&::uiTimer) uiTimer;
    decltype(&::uiOnShouldQuit) uiOnShouldQuit;
    decltype(&::uiFreeText) uiFreeText;

    decltype(&::uiControlDestroy) uiControlDestroy;
    decltype(&::uiControlHandle) uiControlHandle;
    decltype(&::uiControlParent) uiControlParent;
    decltype(&::uiControlVisible) uiControlVisible;
    decltype(&::uiControlShow) uiControlShow;
    decltype(&::uiControlHide) uiControlHide;
    decltype(&::uiControlEnabled) uiControlEnabled;
    decltype(&::uiControlEnable) uiControlEnable;
    decltype(&::uiControlDisable) uiControlDisable;
    decltype(&::uiFreeControl) uiFreeControl;

    decltype(&::uiNewHorizontalBox) uiNewHorizontalBox;
    decltype(&::uiNewVerticalBox) uiNewVerticalBox;
    decltype(&::uiBoxAppend) uiBoxAppend;
    decltype(&::uiBoxDelete) uiBoxDelete;
    decltype(&::uiBoxPadded) uiBoxPadded;
    decltype(&::uiBoxSetPadded) uiBoxSetPadded;

    decltype(&::uiNewButton) uiNewButton;
    decltype(&::uiButtonText) uiButtonText;
    decltype(&::uiButtonSetText) uiButtonSetText;
    decltype(&::uiButtonOnClicked) uiButtonOnClicked;

    decltype(&::uiNewEntry) uiNewEntry;
    decltype(&::uiNewSearchEntry) uiNewSearchEntry;
    decltype(&::uiEntryText) uiEntryText;
    decltype(&::uiEntrySetText) uiEntrySetText;
    decltype(&::uiEntryReadOnly) uiEntryReadOnly;
    decltype(&::uiEntrySetReadOnly) uiEntrySetReadOnly;
    decltype(&::uiEntryOnChanged) uiEntryOnChanged;

    decltype(&::uiNewMultilineEntry) uiNewMultilineEntry;
    decltype(&::uiNewNonWrappingMultilineEntry) uiNewNonWrappingMultilineEntry;
    decltype(&::uiMultilineEntryText) uiMultilineEntryText;
    decltype(&::uiMultilineEntrySetText) uiMultilineEntrySetText;
    decltype(&::uiMultilineEntryAppend) uiMultilineEntryAppend;
    decltype(&::uiMultilineEntryReadOnly) uiMultilineEntryReadOnly;
    decltype(&::uiMultilineEntrySetReadOnly) uiMultilineEntrySetReadOnly;
    decltype(&::uiMultilineEntryOnChanged) uiMultilineEntryOnChanged;

    decltype(&::uiNewGroup) uiNewGroup;
    decltype(&::uiGroupTitle) uiGroupTitle;
    decltype(&::uiGroupSetTitle) uiGroupSetTitle;
    decltype(&::uiGroupSetChild) uiGroupSetChild;
    decltype(&::uiGroupMargined) uiGroupMargined;
    decltype(&::uiGroupSetMargined) uiGroupSetMargined;

    decltype(&::uiNewLabel) uiNewLabel;
    decltype(&::uiLabelText) uiLabelText;
    decltype(&::uiLabelSetText) uiLabelSetText;

    decltype(&::uiNewMenu) uiNewMenu;
    decltype(&::uiMenuAppendItem) uiMenuAppendItem;
    decltype(&::uiMenuAppendCheckItem) uiMenuAppendCheckItem;
    decltype(&::uiMenuAppendQuitItem) uiMenuAppendQuitItem;
    decltype(&::uiMenuAppendAboutItem) uiMenuAppendAboutItem;
    decltype(&::uiMenuAppendSeparator) uiMenuAppendSeparator;
    decltype(&::uiMenuItemEnable) uiMenuItemEnable;
    decltype(&::uiMenuItemDisable) uiMenuItemDisable;
    decltype(&::uiMenuItemOnClicked) uiMenuItemOnClicked;
    decltype(&::uiMenuItemChecked) uiMenuItemChecked;
    decltype(&::uiMenuItemSetChecked) uiMenuItemSetChecked;
    // Our own addition, missing from stock libui: null when the library lacks it.
    decltype(&::uiMenuDeleteItem) uiMenuDeleteItem;

    decltype(&::uiNewWindow) uiNewWindow;
    decltype(&::uiWindowTitle) uiWindowTitle;
    decltype(&::uiWindowSetTitle) uiWindowSetTitle;
    decltype(&::uiWindowContentSize) uiWindowContentSize;
    decltype(&::uiWindowSetContentSize) uiWindowSetContentSize;
    decltype(&::uiWindowOnClosing) uiWindowOnClosing;
    decltype(&::uiWindowOnContentSizeChanged) uiWindowOnContentSizeChanged;
    decltype(&::uiWindowBorderless) uiWindowBorderless;
    decltype(&::uiWindowSetBorderless) uiWindowSetBorderless;
    decltype(&::uiWindowSetChild) uiWindowSetChild;
    decltype(&::uiWindowMargined) uiWindowMargined;
    decltype(&::uiWindowSetMargined) uiWindowSetMargined;
};

// One opened toolkit library with its resolved entry points. Closed when dropped.
class Library {
  public:
    // Tries library_candidates(options) in order. Throws std::runtime_error when none loads (the
    // message lists what was tried and why it failed) or when the one that loaded lacks an entry
    // point (the message names it).
    static std::unique_ptr<Library> open(const SearchOptions& options = {});
    ~Library();
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;

    const Api& api() const { return api_; }
    // The candidate that loaded, as tried (a bare name for the system's search, else a path).
    const std::string& path() const { return path_; }
    void* handle() const { return handle_; }

  private:
    Library(void* handle, std::string path);
    void* handle_;
    std::string path_;
    Api api_{};
};

// The process's toolkit library: the first call loads it (with these options), later calls answer
// the one already loaded. UI's constructor calls it with the defaults.
const Library& load(const SearchOptions& options = {});
// The loaded toolkit's entry points; throws std::logic_error before load().
const Api& api();

// ---- the toolkit as a whole --------------------------------------------------------------------

// Runs f once, later, on the UI thread. The one call that any thread may make (once loaded).
void queue_main(std::function<void()> f);

class UI {
  public:
    // Loads the toolkit (load(options)) and starts it; throws std::runtime_error with the
    // toolkit's text when it cannot start.
    explicit UI(const SearchOptions& options = {});
    virtual ~UI();  // uiUninit; every window should be destroyed before
    UI(const UI&) = delete;
    UI& operator=(const UI&) = delete;

    // Runs the event loop on the calling thread until quit() takes effect.
    void main();
    // Ends the event loop once pending events are handled; answers 0.
    int quit();

    // Asked when the user wants to quit (the Quit menu item): not 0 lets the toolkit quit. A
    // handler that throws is reported and answers 0: the program keeps running.
    virtual int on_should_quit() { return 1; }
    void set_on_should_quit(std::function<int()> f);
    int should_quit();

    size_t registrations() const { return callbacks_.size(); }

  private:
    detail::Handler<int> on_should_quit_;
    detail::Callbacks callbacks_;
};

}  // namespace toolkit
