// The object binding over the libui C API. libui is loaded at run time (see load()); each class
// owns one toolkit object and exposes its properties as one overloaded method: `text()` reads,
// `text(v)` sets. UI thread only, except queue_main().
//
// Handlers (on_should_quit, on_clicked, on_changed, on_closing, on_resize) follow one mechanism:
// the class's own handler is a virtual method that a subclass redefines; an owner replaces it on
// one object with set_on_<name>(f). The toolkit always runs the current one: the replacement when
// the object holds one, else the virtual method. clicked(), changed(), closing(), resized() and
// should_quit() run exactly what the toolkit would run.
//
// Ownership: dropping a binding object never frees its toolkit object (controls end through
// destroy() or with their window). Whoever registers a handler keeps the object alive while the
// toolkit may call it; should an object be dropped earlier, its registrations are kept, inert, so a
// late call from the toolkit runs nothing instead of freed memory.
#pragma once

#include <ui.h>

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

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
// The same for the running executable (/proc/self/exe); empty when that cannot be read.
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

// ---- values ------------------------------------------------------------------------------------

// Text for the toolkit: UTF-8 followed by two zero bytes; absent stays absent (a null text).
// Throws std::invalid_argument for bytes that are not valid UTF-8.
std::optional<std::string> encode(std::optional<std::string_view> text);
// Text from the toolkit: null becomes absent; invalid UTF-8 sequences become U+FFFD. Does not free.
std::optional<std::string> decode(const char* text);
// Does nothing; the handler that replaces a deleted menu item's.
void nop();

// A timer function or handler may end its own timer quietly by throwing this, as the terminal's
// interrupt key does when it arrives while a timer function runs (see Timer).
struct Interrupted : std::exception {
    const char* what() const noexcept override { return "interrupted"; }
};

// Runs f once, later, on the UI thread. The one call that any thread may make (once loaded).
void queue_main(std::function<void()> f);

// ---- registrations -----------------------------------------------------------------------------

namespace detail {
// One registration handed to the toolkit: its address is the toolkit's user data.
struct Callback {
    std::function<int()> run;  // empty once the owner is gone: the toolkit's call then runs nothing
    int when_failed = 0;       // the answer given back when run throws
    std::string what;          // names the handler in failure reports
};

// The registrations an object made; each stays for the object's whole life. When the object goes,
// they are emptied and kept, since the toolkit may still hold their addresses.
class Callbacks {
  public:
    Callbacks() = default;
    Callbacks(const Callbacks&) = delete;
    Callbacks& operator=(const Callbacks&) = delete;
    ~Callbacks();
    Callback* add(std::function<int()> run, std::string what, int when_failed = 0);
    size_t size() const { return list_.size(); }

  private:
    std::vector<std::unique_ptr<Callback>> list_;
};

// Writes one failure report line about the exception being handled to standard error.
void report_failure(const std::string& what);
}  // namespace detail

// ---- the toolkit as a whole --------------------------------------------------------------------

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
    std::function<int()> on_should_quit_;
    detail::Callbacks callbacks_;
};

// ---- controls ----------------------------------------------------------------------------------

// Initial states of a control, applied once its toolkit object exists.
struct States {
    std::optional<bool> enabled;
    std::optional<bool> visible;
};

class Control {
  public:
    virtual ~Control();
    Control(const Control&) = delete;
    Control& operator=(const Control&) = delete;

    // The toolkit control, or null before creation and after destroy().
    uiControl* control() const { return ctrl_; }
    // The platform's object behind the control, as an address-sized integer.
    uintptr_t handle() const;
    // The container (Box, Group or Window) the control was put into, or null.
    Control* parent() const { return parent_; }

    // Without a toolkit control: false, and setting does nothing. Setting calls the toolkit only
    // when the state changes.
    bool enabled() const;
    void enabled(bool on);
    // Without a toolkit control: false, and setting does nothing. Setting always shows or hides.
    virtual bool visible() const;
    virtual void visible(bool on);
    // Takes the control out of its container first (the toolkit refuses to destroy a child),
    // then destroys it with everything it contains. Nothing without a toolkit control.
    virtual void destroy();

  protected:
    explicit Control(States states = {});
    // Records the toolkit object the subclass made.
    void created(uiControl* ctrl) { ctrl_ = ctrl; }
    void apply_states();
    // The toolkit control, or std::logic_error when it is gone.
    uiControl* live() const;
    // A control about to go into this container: it must exist and be no window; it leaves the
    // container it is in now (the toolkit refuses to move a child that still has a parent).
    static uiControl* prepare_child(Control& child);
    // Container plumbing: `child` now sits in this container at the end of its children.
    void adopt(Control& child);
    // Takes `child` out of the records (the toolkit side is the caller's business).
    void release(Control& child);
    // Records a parent that is no container of ours (a sheet's window).
    void set_parent(Control* parent) { parent_ = parent; }
    const std::vector<Control*>& children() const { return children_; }
    // The toolkit call that takes `child` out of this container.
    virtual void detach_toolkit_child(Control& child);
    // The toolkit destroyed this control (and so its children): forget the pointers.
    void forget_toolkit_object();

  private:
    // Out of the container it sits in, toolkit side included.
    void leave_container();
    uiControl* ctrl_ = nullptr;
    Control* parent_ = nullptr;
    std::vector<Control*> children_;
    States states_;
};

uintptr_t handle(const Control& control);
uiControl* parent(const Control& control);
uiControl* parent(uiControl* control);

class Box : public Control {
  public:
    enum class Orientation { horizontal, vertical };
    explicit Box(Orientation orientation, bool padded = true, States states = {});

    uiBox* box() const;
    void append(Control& control, bool stretchy = false);
    // Takes the child at `index` out of the box without destroying it; std::out_of_range for an
    // index that holds no child.
    void delete_(int index);
    bool padded() const;
    void padded(bool on);
    Box& operator+=(Control& control) {
        append(control);
        return *this;
    }
    Box& operator+(Control& control) {
        append(control);
        return *this;
    }

  protected:
    void detach_toolkit_child(Control& child) override;
};

class HorizontalBox : public Box {
  public:
    explicit HorizontalBox(bool padded = true, States states = {})
        : Box(Orientation::horizontal, padded, states) {}
};

class VerticalBox : public Box {
  public:
    explicit VerticalBox(bool padded = true, States states = {})
        : Box(Orientation::vertical, padded, states) {}
};

class Button : public Control {
  public:
    explicit Button(std::string_view text, std::function<void()> on_clicked = {},
                    States states = {});

    uiButton* button() const;
    std::string text() const;
    void text(std::string_view text);

    virtual void on_clicked() {}
    // An empty f changes nothing; else f becomes the handler (with a new registration).
    void set_on_clicked(std::function<void()> f);
    void clicked();

    size_t registrations() const { return callbacks_.size(); }

  private:
    void register_clicked();
    std::function<void()> on_clicked_;
    detail::Callbacks callbacks_;
};

struct EntryOptions {
    std::optional<std::string> text;
    std::optional<bool> readonly = false;  // absent leaves the toolkit's default
    std::function<void()> on_changed;
    std::optional<bool> enabled;
    std::optional<bool> visible;
};

// A single-line entry; Entry and SearchEntry differ only in the toolkit object they make.
class EntryControl : public Control {
  public:
    enum class Kind { plain, search };
    EntryControl(Kind kind, EntryOptions options);

    uiEntry* entry() const;
    std::string text() const;
    void text(std::string_view text);  // never runs the change handler
    bool readonly() const;
    void readonly(bool on);

    virtual void on_changed() {}
    void set_on_changed(std::function<void()> f);
    void changed();

  private:
    void register_changed();
    std::function<void()> on_changed_;
    detail::Callbacks callbacks_;
};

class Entry : public EntryControl {
  public:
    explicit Entry(EntryOptions options = {}) : EntryControl(Kind::plain, std::move(options)) {}
};

class SearchEntry : public EntryControl {
  public:
    explicit SearchEntry(EntryOptions options = {})
        : EntryControl(Kind::search, std::move(options)) {}
};

struct MultilineEntryOptions {
    std::optional<bool> readonly;
    std::optional<std::string> text;
    bool wrap = false;
    std::optional<bool> enabled;
    std::optional<bool> visible;
};

// Registers no change handler.
class MultilineEntry : public Control {
  public:
    explicit MultilineEntry(MultilineEntryOptions options = {});

    uiMultilineEntry* entry() const;
    std::string text() const;
    void text(std::string_view text);
    void append(std::string_view text);
    bool readonly() const;
    void readonly(bool on);
};

class Group : public Control {
  public:
    explicit Group(std::string_view title, bool margined = false, States states = {});

    uiGroup* group() const;
    std::string title() const;
    void title(std::string_view title);
    void set_child(Control& control);
    bool margined() const;
    void margined(bool on);
    Group& operator+=(Control& control) {
        set_child(control);
        return *this;
    }
    Group& operator+(Control& control) {
        set_child(control);
        return *this;
    }

  protected:
    void detach_toolkit_child(Control& child) override;
};

// Keeps the text it last gave the toolkit: reading never asks the toolkit, and setting the text
// it already shows makes no toolkit call.
class Label : public Control {
  public:
    explicit Label(std::optional<std::string_view> text = std::nullopt, States states = {});

    uiLabel* label() const;
    const std::string& text() const { return string_; }
    void text(std::string_view text);

  private:
    std::string string_;
};

// ---- menus -------------------------------------------------------------------------------------

class Menu;

class Item {
  public:
    Item(const Item&) = delete;
    Item& operator=(const Item&) = delete;
    virtual ~Item() = default;

    uiMenuItem* item() const { return item_; }
    // Absent, "Check", "About" or "Quit".
    const std::optional<std::string>& type() const { return type_; }

    virtual void on_clicked() {}
    // An empty f changes nothing; else f becomes the handler. The toolkit takes no click handler
    // on its Quit item: quitting through it goes to UI's should-quit hook.
    void set_on_clicked(std::function<void()> f);
    void clicked();

    void enable(bool on);
    // Only for "Check" items, else std::logic_error.
    bool checked() const;
    void checked(bool on);

    size_t registrations() const { return callbacks_.size(); }

  private:
    friend class Menu;
    Item(uiMenuItem* item, std::optional<std::string> type);
    void register_clicked();
    uiMenuItem* item_;
    std::optional<std::string> type_;
    std::function<void()> on_clicked_;
    detail::Callbacks callbacks_;
};

struct ItemOptions {
    std::optional<std::string> name;
    std::optional<std::string> type;  // absent, "Check", "About", "Quit" or "Separator"
    std::function<void()> on_clicked;
    bool enabled = true;
    bool checked = true;  // "Check" items only: a new check item starts ticked
};

// Menus are made after UI and before the first window.
class Menu {
  public:
    explicit Menu(std::string_view name);
    Menu(const Menu&) = delete;
    Menu& operator=(const Menu&) = delete;

    const std::string& name() const { return name_; }
    uiMenu* menu() const { return menu_; }

    // Adds an item under the key `name`, or its type when it has no name. Answers the item, or
    // null for a separator (which gets no key). std::invalid_argument for an unknown type or a
    // name already in use.
    Item* append(ItemOptions options = {});
    // The item leaves the menu and `items`; its handler becomes nop first. Without the toolkit's
    // delete call the item stays in the menu, disabled and inert. std::out_of_range for an
    // unknown key.
    void delete_(const std::string& key);

    const std::map<std::string, std::unique_ptr<Item>>& items() const { return items_; }
    // std::out_of_range for an unknown key.
    Item& item(const std::string& key) const;

  private:
    std::string name_;
    uiMenu* menu_;
    std::map<std::string, std::unique_ptr<Item>> items_;
};

// ---- timers ------------------------------------------------------------------------------------

// Holds any number of independent repeating toolkit timers. A timer function answering a true
// value runs again after the same interval; a false one (0, false, or nothing) stops it for good.
// A function that throws is reported on standard error (what failed and where the timer was
// scheduled) and keeps running. A function that throws Interrupted, or during which the terminal's
// interrupt key (SIGINT) arrives, stops that timer only, quietly; SIGINT outside timer functions
// keeps its usual effect. A program that has its own SIGINT handler when the first timer is
// scheduled keeps it: then SIGINT does only what that handler does.
class Timer {
  public:
    Timer() = default;
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;

    // The interval is `seconds` × 1000 truncated toward zero to whole milliseconds;
    // std::invalid_argument for a negative, non-finite or too large interval.
    template <class F>
    void after(double seconds, F f, std::source_location where = std::source_location::current()) {
        if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
            schedule(
                seconds,
                [f = std::move(f)]() mutable {
                    f();
                    return false;
                },
                where);
        } else {
            schedule(
                seconds, [f = std::move(f)]() mutable { return static_cast<bool>(f()); }, where);
        }
    }

    size_t registrations() const { return callbacks_.size(); }

    // The interval in milliseconds for a delay in seconds (see after()).
    static int interval_ms(double seconds);

  private:
    void schedule(double seconds, std::function<bool()> f, const std::source_location& where);
    detail::Callbacks callbacks_;
};

// ---- windows -----------------------------------------------------------------------------------

struct WindowOptions {
    std::optional<std::pair<double, double>> size;  // absent: 100 × 100
    bool menubar = false;
    bool border = true;
    bool margined = true;
    std::optional<bool> enabled;
    std::optional<bool> visible;
};

// Not shown by construction: the owner shows it with visible(true).
class Window : public Control {
  public:
    explicit Window(std::string_view name, WindowOptions options = {});

    uiWindow* window() const;
    // The size given at creation.
    double width() const { return width_; }
    double height() const { return height_; }

    std::string title() const;
    void title(std::string_view title);
    // The content area in whole pixels.
    std::pair<int, int> size() const;
    // Truncated toward zero; std::invalid_argument outside the integer range.
    void size(double width, double height);
    void size(std::pair<double, double> size) { this->size(size.first, size.second); }
    bool border() const;
    void border(bool on);
    bool margined() const;
    void margined(bool on);
    void set_child(Control& control);
    Window& operator+=(Control& control) {
        set_child(control);
        return *this;
    }
    Window& operator+(Control& control) {
        set_child(control);
        return *this;
    }

    // The user asks to close the window: not 0 lets the toolkit destroy it, 0 keeps it. The
    // default destroys the window itself and answers 0. A handler that throws is reported and
    // answers 0 (the window stays); one that destroyed the window answers 0 whatever it returned,
    // so that the toolkit does not destroy it twice.
    virtual int on_closing();
    virtual void on_resize() {}
    void set_on_closing(std::function<int()> f);
    void set_on_resize(std::function<void()> f);
    int closing();
    void resized();

    size_t registrations() const { return callbacks_.size(); }

  protected:
    void detach_toolkit_child(Control& child) override;

  private:
    double width_;
    double height_;
    std::function<int()> on_closing_;
    std::function<void()> on_resize_;
    detail::Callbacks callbacks_;
};

}  // namespace toolkit
