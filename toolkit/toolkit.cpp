/*
 * Loads libui at run time and wraps its C interface in C++ controls, menus, timers and windows.
 * load() fills a table of entry points once per process and api() hands it to the wrappers, so a
 * UI, which loads and starts the toolkit, has to exist before the controls. Texts are checked as
 * UTF-8 going out and repaired coming in. Events return through C callbacks to run_callback(),
 * which runs a registered function and keeps exceptions out of the toolkit. Controls mirror the
 * toolkit's tree in parent_ and children_, and both trees must change together.
 */
#include "toolkit/toolkit.h"

#include <cxxabi.h>
#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <stdexcept>
#include <typeinfo>

namespace toolkit {

// ---- loading -----------------------------------------------------------------------------------

std::filesystem::path installation_library_dir(const std::filesystem::path& executable) {
    // <bundle>/Contents/MacOS/<program> -> <bundle>/Contents/Frameworks
    return (executable.parent_path() / ".." / "Frameworks").lexically_normal();
}

// Finds the directory through Linux's link to the running executable. Where that link cannot be
// read the answer is an empty path, which library_candidates() skips.
std::filesystem::path installation_library_dir() {
    std::error_code error;
    auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return {};
    return installation_library_dir(executable);
}

// Lists what Library::open() tries, in order. With the system search on and both directories known
// there are eight entries: two bare names, three files in the current directory and three in the
// library directory.
std::vector<std::string> library_candidates(const SearchOptions& options) {
    std::vector<std::string> candidates;
    if (options.system_search) {
        // The system's names for the short name "ui": the development link, then the andlabs
        // build's versioned name.
        candidates = {"libui.so", "libui.so.0"};
    }
    // An absent current_dir means the process's working directory, while one given as an empty
    // path turns that place off. If the working directory cannot be determined, current ends up
    // empty too.
    std::filesystem::path current = options.current_dir.value_or(std::filesystem::path{});
    if (!options.current_dir) {
        std::error_code error;
        current = std::filesystem::current_path(error);
    }
    std::filesystem::path library = options.library_dir.value_or(installation_library_dir());
    for (const auto& dir : {current, library}) {
        // An empty directory would leave just the bare file name, and dlopen() searches the system
        // for a name without a slash, even when system_search is off.
        if (dir.empty()) continue;
        for (const char* name : {"libui.dll", "libui.dylib", "libui.so"}) {
            candidates.push_back((dir / name).string());
        }
    }
    return candidates;
}

namespace {

// Looks up one entry point and casts it to the type of its slot. A missing required symbol throws;
// a missing optional one leaves the slot null, and the caller has to test it before the call.
template <class T>
void resolve(void* handle, const std::string& path, const char* name, T& slot,
             bool required = true) {
    void* symbol = dlsym(handle, name);
    if (!symbol && required) {
        throw std::runtime_error("The toolkit library " + path + " lacks the entry point " + name);
    }
    slot = reinterpret_cast<T>(symbol);
}

}  // namespace

Library::Library(void* handle, std::string path) : handle_(handle), path_(std::move(path)) {}

// Closing the handle makes the pointers in api_ invalid, so nothing may call through them once the
// Library is gone.
Library::~Library() {
    if (handle_) dlclose(handle_);
}

// Takes the first candidate that loads. One that cannot be loaded is noted for the error text and
// the next is tried, but a library that loads and lacks a required entry point ends the search
// with an exception.
std::unique_ptr<Library> Library::open(const SearchOptions& options) {
    std::string tried;
    for (const auto& candidate : library_candidates(options)) {
        // RTLD_NOW binds the library's undefined functions at once, so an unmet dependency fails
        // here and not at some later call. RTLD_LOCAL keeps its symbols from libraries loaded
        // afterwards.
        void* handle = dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle) {
            const char* error = dlerror();
            tried += "\n  " + candidate + ": " + (error ? error : "cannot be loaded");
            continue;
        }
        // Owns the handle before the look-ups start: if one of them throws, the destructor closes
        // the library.
        std::unique_ptr<Library> library(new Library(handle, candidate));
        Api& a = library->api_;
#define PLIMO_RESOLVE(name) resolve(handle, candidate, #name, a.name)
        PLIMO_RESOLVE(uiInit);
        PLIMO_RESOLVE(uiUninit);
        PLIMO_RESOLVE(uiFreeInitError);
        PLIMO_RESOLVE(uiMain);
        PLIMO_RESOLVE(uiQuit);
        PLIMO_RESOLVE(uiQueueMain);
        PLIMO_RESOLVE(uiTimer);
        PLIMO_RESOLVE(uiOnShouldQuit);
        PLIMO_RESOLVE(uiFreeText);
        PLIMO_RESOLVE(uiControlDestroy);
        PLIMO_RESOLVE(uiControlHandle);
        PLIMO_RESOLVE(uiControlParent);
        PLIMO_RESOLVE(uiControlVisible);
        PLIMO_RESOLVE(uiControlShow);
        PLIMO_RESOLVE(uiControlHide);
        PLIMO_RESOLVE(uiControlEnabled);
        PLIMO_RESOLVE(uiControlEnable);
        PLIMO_RESOLVE(uiControlDisable);
        PLIMO_RESOLVE(uiFreeControl);
        PLIMO_RESOLVE(uiNewHorizontalBox);
        PLIMO_RESOLVE(uiNewVerticalBox);
        PLIMO_RESOLVE(uiBoxAppend);
        PLIMO_RESOLVE(uiBoxDelete);
        PLIMO_RESOLVE(uiBoxPadded);
        PLIMO_RESOLVE(uiBoxSetPadded);
        PLIMO_RESOLVE(uiNewButton);
        PLIMO_RESOLVE(uiButtonText);
        PLIMO_RESOLVE(uiButtonSetText);
        PLIMO_RESOLVE(uiButtonOnClicked);
        PLIMO_RESOLVE(uiNewEntry);
        PLIMO_RESOLVE(uiNewSearchEntry);
        PLIMO_RESOLVE(uiEntryText);
        PLIMO_RESOLVE(uiEntrySetText);
        PLIMO_RESOLVE(uiEntryReadOnly);
        PLIMO_RESOLVE(uiEntrySetReadOnly);
        PLIMO_RESOLVE(uiEntryOnChanged);
        PLIMO_RESOLVE(uiNewMultilineEntry);
        PLIMO_RESOLVE(uiNewNonWrappingMultilineEntry);
        PLIMO_RESOLVE(uiMultilineEntryText);
        PLIMO_RESOLVE(uiMultilineEntrySetText);
        PLIMO_RESOLVE(uiMultilineEntryAppend);
        PLIMO_RESOLVE(uiMultilineEntryReadOnly);
        PLIMO_RESOLVE(uiMultilineEntrySetReadOnly);
        PLIMO_RESOLVE(uiMultilineEntryOnChanged);
        PLIMO_RESOLVE(uiNewGroup);
        PLIMO_RESOLVE(uiGroupTitle);
        PLIMO_RESOLVE(uiGroupSetTitle);
        PLIMO_RESOLVE(uiGroupSetChild);
        PLIMO_RESOLVE(uiGroupMargined);
        PLIMO_RESOLVE(uiGroupSetMargined);
        PLIMO_RESOLVE(uiNewLabel);
        PLIMO_RESOLVE(uiLabelText);
        PLIMO_RESOLVE(uiLabelSetText);
        PLIMO_RESOLVE(uiNewMenu);
        PLIMO_RESOLVE(uiMenuAppendItem);
        PLIMO_RESOLVE(uiMenuAppendCheckItem);
        PLIMO_RESOLVE(uiMenuAppendQuitItem);
        PLIMO_RESOLVE(uiMenuAppendAboutItem);
        PLIMO_RESOLVE(uiMenuAppendSeparator);
        PLIMO_RESOLVE(uiMenuItemEnable);
        PLIMO_RESOLVE(uiMenuItemDisable);
        PLIMO_RESOLVE(uiMenuItemOnClicked);
        PLIMO_RESOLVE(uiMenuItemChecked);
        PLIMO_RESOLVE(uiMenuItemSetChecked);
        PLIMO_RESOLVE(uiNewWindow);
        PLIMO_RESOLVE(uiWindowTitle);
        PLIMO_RESOLVE(uiWindowSetTitle);
        PLIMO_RESOLVE(uiWindowContentSize);
        PLIMO_RESOLVE(uiWindowSetContentSize);
        PLIMO_RESOLVE(uiWindowOnClosing);
        PLIMO_RESOLVE(uiWindowOnContentSizeChanged);
        PLIMO_RESOLVE(uiWindowBorderless);
        PLIMO_RESOLVE(uiWindowSetBorderless);
        PLIMO_RESOLVE(uiWindowSetChild);
        PLIMO_RESOLVE(uiWindowMargined);
        PLIMO_RESOLVE(uiWindowSetMargined);
#undef PLIMO_RESOLVE
        // The one optional entry point: it stays null where the library lacks it, and
        // Menu::delete_() tests for that.
        resolve(handle, candidate, "uiMenuDeleteItem", a.uiMenuDeleteItem, false);
        return library;
    }
    throw std::runtime_error("No toolkit library (libui) could be loaded; tried:" + tried);
}

namespace {
std::mutex load_mutex;                       // guards library_owner while loading
std::unique_ptr<Library> library_owner;      // the process's toolkit, kept until exit
std::atomic<const Library*> loaded_library;  // written once under load_mutex, read by any thread
}  // namespace

// Once a library is loaded, later calls get that one and their options are ignored. A failed
// open() throws before anything is stored, so the next call tries again.
const Library& load(const SearchOptions& options) {
    // Fast path without the lock. The pointer is stored after open() has finished, so a thread
    // that sees it also sees the filled table.
    if (const Library* library = loaded_library.load()) return *library;
    std::lock_guard lock(load_mutex);
    // Tested again under the lock, since another thread may have finished loading in the meantime.
    if (!library_owner) {
        library_owner = Library::open(options);
        loaded_library.store(library_owner.get());
    }
    return *library_owner;
}

// Needs no lock, and so works from any thread once load() has returned. Before that it throws
// instead of calling through a null pointer.
const Api& api() {
    const Library* library = loaded_library.load();
    if (!library) throw std::logic_error("The toolkit is used before it was loaded");
    return library->api();
}

// ---- values ------------------------------------------------------------------------------------

namespace {

// Length of the well-formed UTF-8 sequence at the start of `s`, or 0 (no overlong forms, no
// surrogates, nothing above U+10FFFF).
size_t utf8_sequence(std::string_view s) {
    // char may be signed, and then a byte such as 0xC3 would compare as negative. The text must
    // hold at least one byte.
    auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
    unsigned char b0 = byte(0);
    if (b0 < 0x80) return 1;
    size_t length;
    // The first byte narrows this range where needed. E0 80 80 is an overlong form and fails
    // because 80 is below A0; ED A0 80 is the surrogate U+D800 and fails because A0 is above 9F;
    // F4 90 80 80 is U+110000 and fails because 90 is above 8F.
    unsigned char low = 0x80, high = 0xBF;  // range of the second byte
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        length = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        length = 3;
        if (b0 == 0xE0) low = 0xA0;
        if (b0 == 0xED) high = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        length = 4;
        if (b0 == 0xF0) low = 0x90;
        if (b0 == 0xF4) high = 0x8F;
    } else {
        // Reached for a stray continuation byte (80 to BF), for C0 and C1, which could only start
        // overlong forms, and for F5 upward.
        return 0;
    }
    // A sequence cut off by the end of the text counts as malformed, and this test keeps the reads
    // below within the text.
    if (s.size() < length) return 0;
    if (byte(1) < low || byte(1) > high) return 0;
    for (size_t i = 2; i < length; ++i) {
        if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
    }
    return length;
}

// A text on its way to the toolkit (null when absent), alive until the end of the full expression.
struct CText {
    // get() points into this string, so a caller that needs the pointer in a later statement must
    // keep the CText in a variable, as Label::text() does.
    std::optional<std::string> bytes;
    const char* get() const { return bytes ? bytes->c_str() : nullptr; }
};

CText to_toolkit(std::optional<std::string_view> text) {
    return CText{encode(text)};
}

// Copies a text that the toolkit handed out, then gives it back to the toolkit.
std::string from_toolkit(char* text) {
    // The copy comes first because uiFreeText() ends the life of the original. A null text gives
    // an empty string and is not freed.
    auto copy = decode(text);
    if (text) api().uiFreeText(text);
    return copy.value_or(std::string{});
}

int truncate_to_int(double value, const char* what) {
    // The limits lie one beyond the int range because truncation follows: 2147483647.9 passes and
    // becomes 2147483647, while 2147483648.0 is refused. The test has to come first, since
    // converting an out-of-range double to int is undefined.
    if (!std::isfinite(value) || value <= double(INT_MIN) - 1.0 || value >= double(INT_MAX) + 1.0) {
        throw std::invalid_argument(std::string(what) +
                                    " is out of range: " + std::to_string(value));
    }
    return static_cast<int>(value);  // toward zero
}

}  // namespace

// Absent text stays absent. Malformed text throws with the offset where the first bad sequence
// starts: the bytes 61 FF 62 are refused at byte 1.
std::optional<std::string> encode(std::optional<std::string_view> text) {
    if (!text) return std::nullopt;
    for (size_t i = 0; i < text->size();) {
        size_t n = utf8_sequence(text->substr(i));
        if (n == 0) {
            throw std::invalid_argument("Text is not valid UTF-8 (byte " + std::to_string(i) + ")");
        }
        i += n;
    }
    std::string bytes(*text);
    // The result is two bytes longer than the text: "ab" gives four bytes, the last two zero. Its
    // size() is therefore not the length of the text.
    bytes.append(2, '\0');
    return bytes;
}

// Unlike encode(), this does not throw on malformed bytes but replaces them. The bytes 61 E2 82
// give "a" and two U+FFFD, because the cut-off E2 82 is passed over one byte at a time.
std::optional<std::string> decode(const char* text) {
    if (!text) return std::nullopt;
    std::string_view in(text);
    std::string out;
    out.reserve(in.size());
    for (size_t i = 0; i < in.size();) {
        size_t n = utf8_sequence(in.substr(i));
        if (n == 0) {
            out += "\xEF\xBF\xBD";  // U+FFFD for one undecodable byte
            ++i;
        } else {
            out.append(in.substr(i, n));
            i += n;
        }
    }
    return out;
}

// Being a real function and not an empty one, it is accepted by Item::set_on_clicked(), which
// ignores an empty handler.
void nop() {}

// ---- registrations -----------------------------------------------------------------------------

namespace detail {

namespace {
// Registrations of objects that are gone; the toolkit may still hold their addresses. UI thread.
std::vector<std::unique_ptr<Callback>>& orphans() {
    static auto* list = new std::vector<std::unique_ptr<Callback>>;  // outlives every object
    return *list;
}

// Works only while an exception is being handled. The name is demangled where possible, and
// otherwise the raw name from the type information is used.
std::string exception_type_name() {
    const std::type_info* type = abi::__cxa_current_exception_type();
    if (!type) return "unknown exception";
    int status = 0;
    char* name = abi::__cxa_demangle(type->name(), nullptr, nullptr, &status);
    std::string text = (status == 0 && name) ? name : type->name();
    // __cxa_demangle() allocates the name with malloc(); after a failure the pointer is null,
    // which free() accepts.
    std::free(name);
    return text;
}

std::string timestamp() {
    // Seconds and milliseconds come from this one reading, so they belong to the same instant.
    // Seven milliseconds print as ",007".
    auto now = std::chrono::system_clock::now();
    std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() %
        1000;
    std::tm local{};
    localtime_r(&seconds, &local);
    char text[40];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    char full[48];
    std::snprintf(full, sizeof full, "%s,%03d", text, static_cast<int>(ms));
    return full;
}
}  // namespace

// Has to be called from a catch block: the rethrow below needs a current exception, and without
// one it would end the program.
void report_failure(const std::string& what) {
    std::string message;
    try {
        throw;
    } catch (const std::exception& e) {
        message = exception_type_name() + ": " + e.what();
    } catch (...) {
        message = exception_type_name();
    }
    std::string line = timestamp() + "    Exception in " + what + ": " + message + "\n";
    // The line goes out in a single fwrite(), so another thread's writes to stderr through stdio
    // do not land inside it.
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

// Clears each function before parking its record: run_callback() then answers 0 for an event that
// still arrives, which also ends a repeating timer. The unique_ptr moves but the Callback does
// not, so the address held by the toolkit stays valid.
Callbacks::~Callbacks() {
    for (auto& callback : list_) {
        callback->run = nullptr;
        orphans().push_back(std::move(callback));
    }
}

// The returned pointer goes to the toolkit as callback data. It stays valid while list_ grows,
// since each Callback has its own allocation. Earlier registrations are kept, so setting a handler
// anew adds a record instead of replacing one.
Callback* Callbacks::add(std::function<int()> run, std::string what, int when_failed) {
    list_.push_back(
        std::make_unique<Callback>(Callback{std::move(run), when_failed, std::move(what)}));
    return list_.back().get();
}

}  // namespace detail

namespace {

// What every toolkit callback does: run the registration's current function; a failure is
// reported and answered with the registration's fallback, never thrown through the toolkit.
int run_callback(void* data) {
    auto* callback = static_cast<detail::Callback*>(data);
    if (!callback->run) return 0;  // the owner is gone
    try {
        return callback->run();
    } catch (...) {
        detail::report_failure(callback->what);
        return callback->when_failed;
    }
}

// The adapters from here to on_plain() give run_callback() the signatures that the toolkit's
// events call for; data is the Callback registered along with them.
void on_button(uiButton*, void* data) {
    run_callback(data);
}
void on_entry(uiEntry*, void* data) {
    run_callback(data);
}
void on_item(uiMenuItem*, uiWindow*, void* data) {
    run_callback(data);
}
int on_window_closing(uiWindow*, void* data) {
    return run_callback(data);
}
void on_window_resize(uiWindow*, void* data) {
    run_callback(data);
}
int on_plain(void* data) {
    return run_callback(data);
}

// Takes ownership first, so the function is freed after its single run even when it throws. It
// does not go through run_callback(), as data is a bare std::function and not a Callback.
void on_queued(void* data) {
    std::unique_ptr<std::function<void()>> f(static_cast<std::function<void()>*>(data));
    try {
        (*f)();
    } catch (...) {
        detail::report_failure("function queued for the UI thread");
    }
}

}  // namespace

// Usable from any thread, as uiQueueMain() is; an empty function is dropped. The heap copy passes
// to on_queued(), which runs and frees it on the UI thread.
void queue_main(std::function<void()> f) {
    if (!f) return;
    api().uiQueueMain(on_queued, new std::function<void()>(std::move(f)));
}

// ---- UI ----------------------------------------------------------------------------------------

UI::UI(const SearchOptions& options) {
    const Api& a = load(options).api();
    uiInitOptions init;
    std::memset(&init, 0, sizeof init);
    if (const char* error = a.uiInit(&init)) {
        // The message belongs to the toolkit, so it is copied before uiFreeInitError() releases
        // it.
        std::string text = error;
        a.uiFreeInitError(error);
        throw std::runtime_error("The toolkit cannot start: " + text);
    }
    // Registered once for the life of the UI. The callback asks should_quit(), which looks up the
    // handler at that moment, so set_on_should_quit() has nothing to register.
    auto* callback = callbacks_.add([this] { return should_quit(); }, "on_should_quit");
    a.uiOnShouldQuit(on_plain, callback);
}

// The body runs before callbacks_ is destroyed, so the quit registration is still intact during
// uiUninit(). The library itself stays loaded.
UI::~UI() {
    api().uiUninit();
}

void UI::main() {
    api().uiMain();
}

// Asks the loop to end, after which main() returns to its caller. The 0 is constant and says
// nothing about success.
int UI::quit() {
    api().uiQuit();
    return 0;
}

void UI::set_on_should_quit(std::function<int()> f) {
    if (!f) return;
    on_should_quit_ = std::move(f);
}

// A stored handler takes the place of the virtual on_should_quit(). libui quits on a non-zero
// answer and carries on after 0.
int UI::should_quit() {
    return on_should_quit_ ? on_should_quit_() : on_should_quit();
}

// ---- Control -----------------------------------------------------------------------------------

Control::Control(States states) : states_(states) {}

// Unhooks the object on both sides, so that neither its children nor its parent keep a pointer to
// it. The body makes no toolkit call: removing the toolkit object is the work of destroy().
Control::~Control() {
    for (Control* child : children_) {
        if (child->parent_ == this) child->parent_ = nullptr;
    }
    if (parent_) {
        auto& siblings = parent_->children_;
        siblings.erase(std::remove(siblings.begin(), siblings.end(), this), siblings.end());
    }
}

// An absent state leaves the toolkit's default alone. The setters do nothing without a toolkit
// object, so constructors call this after created().
void Control::apply_states() {
    if (states_.enabled) enabled(*states_.enabled);
    if (states_.visible) visible(*states_.visible);
}

// The gate for calls that need the toolkit object. Typed accessors such as box() and window() cast
// its result, so using a destroyed control through them throws instead of passing null on.
uiControl* Control::live() const {
    if (!ctrl_) throw std::logic_error("The control has no toolkit object (destroyed or not made)");
    return ctrl_;
}

uintptr_t Control::handle() const {
    return api().uiControlHandle(live());
}

bool Control::enabled() const {
    return ctrl_ && api().uiControlEnabled(ctrl_) != 0;
}

// Asks for the present state and calls the toolkit only for a change. Without a toolkit object it
// returns quietly, unlike the accessors built on live().
void Control::enabled(bool on) {
    if (!ctrl_) return;
    bool now = api().uiControlEnabled(ctrl_) != 0;
    if (on && !now) api().uiControlEnable(ctrl_);
    if (!on && now) api().uiControlDisable(ctrl_);
}

bool Control::visible() const {
    return ctrl_ && api().uiControlVisible(ctrl_) != 0;
}

void Control::visible(bool on) {
    if (!ctrl_) return;
    if (on) {
        api().uiControlShow(ctrl_);
    } else {
        api().uiControlHide(ctrl_);
    }
}

// Leaves the container first, because libui does not accept destroying a control that still has a
// parent. Afterwards this object and its subtree drop their pointers, so a second call does
// nothing.
void Control::destroy() {
    if (!ctrl_) return;
    leave_container();
    api().uiControlDestroy(ctrl_);
    forget_toolkit_object();
}

void Control::leave_container() {
    if (!parent_) return;
    Control* container = parent_;
    const auto& siblings = container->children_;
    if (std::find(siblings.begin(), siblings.end(), this) == siblings.end()) return;
    // The toolkit side goes first: Box finds the index to delete by looking the child up in
    // children_, which release() then shrinks.
    container->detach_toolkit_child(*this);
    container->release(*this);
}

// Records the link only; the caller has already made the toolkit's own call. Adding at the end
// matches uiBoxAppend(), which keeps positions in children_ equal to the toolkit's indexes.
void Control::adopt(Control& child) {
    child.parent_ = this;
    children_.push_back(&child);
}

void Control::release(Control& child) {
    children_.erase(std::remove(children_.begin(), children_.end(), &child), children_.end());
    // A child that names another container as its parent by now keeps that one.
    if (child.parent_ == this) child.parent_ = nullptr;
}

// Plain controls have nothing to detach; Box, Group and Window bring their own version with the
// fitting toolkit call.
void Control::detach_toolkit_child(Control&) {}

// Destroying a toolkit container destroys its children too, so the pointers go in the whole
// subtree. The links in parent_ and children_ stay, which is why the containers'
// detach_toolkit_child() tests for a missing toolkit object.
void Control::forget_toolkit_object() {
    ctrl_ = nullptr;
    for (Control* child : children_) child->forget_toolkit_object();
}

uiControl* Control::prepare_child(Control& child) {
    if (dynamic_cast<Window*>(&child)) {
        throw std::invalid_argument("A window cannot be put into a container");
    }
    // Fetched before the control leaves its old container, so that a control without a toolkit
    // object throws while its place is still unchanged.
    uiControl* ctrl = child.live();
    child.leave_container();
    return ctrl;
}

uintptr_t handle(const Control& control) {
    return control.handle();
}

uiControl* parent(const Control& control) {
    if (!control.control()) throw std::logic_error("The control has no toolkit object");
    return api().uiControlParent(control.control());
}

// Takes the raw pointer, so it can climb further from the other overload's answer. The top of the
// tree gives null, which must not be passed back in.
uiControl* parent(uiControl* control) {
    if (!control) throw std::invalid_argument("parent() of a null toolkit control");
    return api().uiControlParent(control);
}

// ---- Box ---------------------------------------------------------------------------------------

Box::Box(Orientation orientation, bool padded_on, States states) : Control(states) {
    const Api& a = api();
    uiBox* made =
        orientation == Orientation::horizontal ? a.uiNewHorizontalBox() : a.uiNewVerticalBox();
    // Has to precede the setters, because padded() reaches the box through live().
    created(reinterpret_cast<uiControl*>(made));
    padded(padded_on);
    apply_states();
}

uiBox* Box::box() const {
    return reinterpret_cast<uiBox*>(live());
}

// The box is looked up first, so a destroyed box throws before the control leaves its old
// container. Appending a control that is already in this box moves it to the end: children a, b, c
// become b, c, a when a is appended.
void Box::append(Control& control, bool stretchy) {
    uiBox* self = box();
    uiControl* child = prepare_child(control);
    api().uiBoxAppend(self, child, stretchy ? 1 : 0);
    adopt(control);
}

// Takes the child out without destroying it, so it can go into another container. Valid indexes
// run from 0 to one below the number of children.
void Box::delete_(int index) {
    uiBox* self = box();
    if (index < 0 || static_cast<size_t>(index) >= children().size()) {
        throw std::out_of_range("The box has no child at index " + std::to_string(index));
    }
    Control& child = *children()[static_cast<size_t>(index)];
    api().uiBoxDelete(self, index);
    release(child);
}

// The position in children() doubles as the toolkit's index, so the two orders have to stay the
// same. The control() test covers a box whose toolkit object is gone while the C++ links remain.
void Box::detach_toolkit_child(Control& child) {
    const auto& list = children();
    auto at = std::find(list.begin(), list.end(), &child);
    if (at != list.end() && control())
        api().uiBoxDelete(box(), static_cast<int>(at - list.begin()));
}

bool Box::padded() const {
    return api().uiBoxPadded(box()) != 0;
}

void Box::padded(bool on) {
    api().uiBoxSetPadded(box(), on ? 1 : 0);
}

// ---- Button ------------------------------------------------------------------------------------

Button::Button(std::string_view text, std::function<void()> on_clicked_fn, States states)
    : Control(states) {
    created(reinterpret_cast<uiControl*>(api().uiNewButton(to_toolkit(text).get())));
    if (on_clicked_fn) {
        set_on_clicked(std::move(on_clicked_fn));
    } else {
        // Registers without a handler too, so that clicked() can reach an overridden on_clicked().
        register_clicked();
    }
    apply_states();
}

uiButton* Button::button() const {
    return reinterpret_cast<uiButton*>(live());
}

std::string Button::text() const {
    return from_toolkit(api().uiButtonText(button()));
}

void Button::text(std::string_view text) {
    api().uiButtonSetText(button(), to_toolkit(text).get());
}

// An empty function keeps the present handler. Otherwise the new one is stored and a further
// callback registered; like the earlier ones it calls clicked(), which looks up the handler when
// the event comes.
void Button::set_on_clicked(std::function<void()> f) {
    if (!f) return;
    on_clicked_ = std::move(f);
    register_clicked();
}

void Button::clicked() {
    if (on_clicked_) {
        on_clicked_();
    } else {
        on_clicked();
    }
}

void Button::register_clicked() {
    auto* callback = callbacks_.add(
        [this] {
            clicked();
            return 0;
        },
        "on_clicked of a Button");
    api().uiButtonOnClicked(button(), on_button, callback);
}

// ---- EntryControl ------------------------------------------------------------------------------

EntryControl::EntryControl(Kind kind, EntryOptions options)
    : Control(States{options.enabled, options.visible}) {
    const Api& a = api();
    // Kind only picks the function that makes the object; both results are driven by the same
    // uiEntry calls afterwards.
    created(
        reinterpret_cast<uiControl*>(kind == Kind::plain ? a.uiNewEntry() : a.uiNewSearchEntry()));
    if (options.text) text(*options.text);
    if (options.readonly) readonly(*options.readonly);
    // Registered last, so that the initial text never runs it.
    if (options.on_changed) {
        set_on_changed(std::move(options.on_changed));
    } else {
        register_changed();
    }
    apply_states();
}

uiEntry* EntryControl::entry() const {
    return reinterpret_cast<uiEntry*>(live());
}

std::string EntryControl::text() const {
    return from_toolkit(api().uiEntryText(entry()));
}

void EntryControl::text(std::string_view text) {
    api().uiEntrySetText(entry(), to_toolkit(text).get());
}

bool EntryControl::readonly() const {
    return api().uiEntryReadOnly(entry()) != 0;
}

void EntryControl::readonly(bool on) {
    api().uiEntrySetReadOnly(entry(), on ? 1 : 0);
}

void EntryControl::set_on_changed(std::function<void()> f) {
    if (!f) return;
    on_changed_ = std::move(f);
    register_changed();
}

void EntryControl::changed() {
    if (on_changed_) {
        on_changed_();
    } else {
        on_changed();
    }
}

// The toolkit keeps one changed callback per entry, so the new one takes over there, while the old
// record stays in callbacks_.
void EntryControl::register_changed() {
    auto* callback = callbacks_.add(
        [this] {
            changed();
            return 0;
        },
        "on_changed of an entry");
    api().uiEntryOnChanged(entry(), on_entry, callback);
}

// ---- MultilineEntry ----------------------------------------------------------------------------

MultilineEntry::MultilineEntry(MultilineEntryOptions options)
    : Control(States{options.enabled, options.visible}) {
    const Api& a = api();
    created(reinterpret_cast<uiControl*>(options.wrap ? a.uiNewMultilineEntry()
                                                      : a.uiNewNonWrappingMultilineEntry()));
    if (options.readonly) readonly(*options.readonly);
    // The new entry is empty, so appending gives the same text as setting it. A read-only entry
    // still takes text from the program.
    if (options.text) append(*options.text);
    apply_states();
}

uiMultilineEntry* MultilineEntry::entry() const {
    return reinterpret_cast<uiMultilineEntry*>(live());
}

std::string MultilineEntry::text() const {
    return from_toolkit(api().uiMultilineEntryText(entry()));
}

void MultilineEntry::text(std::string_view text) {
    api().uiMultilineEntrySetText(entry(), to_toolkit(text).get());
}

void MultilineEntry::append(std::string_view text) {
    api().uiMultilineEntryAppend(entry(), to_toolkit(text).get());
}

bool MultilineEntry::readonly() const {
    return api().uiMultilineEntryReadOnly(entry()) != 0;
}

void MultilineEntry::readonly(bool on) {
    api().uiMultilineEntrySetReadOnly(entry(), on ? 1 : 0);
}

// ---- Group -------------------------------------------------------------------------------------

Group::Group(std::string_view title, bool margined_on, States states) : Control(states) {
    created(reinterpret_cast<uiControl*>(api().uiNewGroup(to_toolkit(title).get())));
    margined(margined_on);
    apply_states();
}

uiGroup* Group::group() const {
    return reinterpret_cast<uiGroup*>(live());
}

std::string Group::title() const {
    return from_toolkit(api().uiGroupTitle(group()));
}

void Group::title(std::string_view title) {
    api().uiGroupSetTitle(group(), to_toolkit(title).get());
}

// The group and the control are both checked before anything changes. If the control is already
// this group's child, prepare_child() empties the group and the control is then put back in.
void Group::set_child(Control& control) {
    uiGroup* self = group();
    uiControl* child = prepare_child(control);
    // The toolkit detaches the old child itself.
    while (!children().empty()) release(*children().front());
    api().uiGroupSetChild(self, child);
    adopt(control);
}

// The group holds one child at most, so clearing it needs no look-up of which child is meant.
void Group::detach_toolkit_child(Control&) {
    if (control()) api().uiGroupSetChild(group(), nullptr);
}

bool Group::margined() const {
    return api().uiGroupMargined(group()) != 0;
}

void Group::margined(bool on) {
    api().uiGroupSetMargined(group(), on ? 1 : 0);
}

// ---- Label -------------------------------------------------------------------------------------

Label::Label(std::optional<std::string_view> text, States states)
    : Control(states), string_(text.value_or(std::string_view{})) {
    created(reinterpret_cast<uiControl*>(api().uiNewLabel(to_toolkit(string_).get())));
    apply_states();
}

uiLabel* Label::label() const {
    return reinterpret_cast<uiLabel*>(live());
}

void Label::text(std::string_view text) {
    // An unchanged text ends here, before the check for a toolkit object. Otherwise the label and
    // the encoded bytes are obtained before string_ is assigned, so a refused text leaves the
    // stored one as it was.
    if (text == string_) return;
    uiLabel* self = label();
    CText bytes = to_toolkit(text);
    string_ = text;
    api().uiLabelSetText(self, bytes.get());
}

// ---- Menu and Item -----------------------------------------------------------------------------

Item::Item(uiMenuItem* item, std::optional<std::string> type)
    : item_(item), type_(std::move(type)) {}

void Item::set_on_clicked(std::function<void()> f) {
    if (!f) return;
    on_clicked_ = std::move(f);
    register_clicked();
}

void Item::clicked() {
    if (on_clicked_) {
        on_clicked_();
    } else {
        on_clicked();
    }
}

// For a Quit item the record is made but not handed over, so its handler runs only when the
// program calls clicked() itself.
void Item::register_clicked() {
    auto* callback = callbacks_.add(
        [this] {
            clicked();
            return 0;
        },
        "on_clicked of a menu item");
    // The toolkit takes no click handler on its Quit item.
    if (type_ != "Quit") api().uiMenuItemOnClicked(item_, on_item, callback);
}

void Item::enable(bool on) {
    if (on) {
        api().uiMenuItemEnable(item_);
    } else {
        api().uiMenuItemDisable(item_);
    }
}

bool Item::checked() const {
    // A plain item has no type, and an absent optional is unequal to "Check", so plain items throw
    // here as well.
    if (type_ != "Check") throw std::logic_error("checked() of a menu item that is no check item");
    return api().uiMenuItemChecked(item_) != 0;
}

void Item::checked(bool on) {
    if (type_ != "Check") throw std::logic_error("checked() of a menu item that is no check item");
    api().uiMenuItemSetChecked(item_, on ? 1 : 0);
}

Menu::Menu(std::string_view name) : name_(name) {
    menu_ = api().uiNewMenu(to_toolkit(name).get());
}

Item* Menu::append(ItemOptions options) {
    const auto& type = options.type;
    if (type && *type != "Check" && *type != "About" && *type != "Quit" && *type != "Separator") {
        throw std::invalid_argument("Unknown menu item type \"" + *type +
                                    "\" (Check, About, Quit or Separator, or none)");
    }
    const Api& a = api();
    // A separator returns before a key is made: its name, handler and states are ignored, and one
    // menu can have several.
    if (type == "Separator") {
        a.uiMenuAppendSeparator(menu_);
        return nullptr;
    }
    // The name wins over the type. A nameless Quit item is stored under "Quit", so adding a second
    // nameless one is refused as a duplicate.
    std::optional<std::string> key = options.name ? options.name : type;
    if (!key) throw std::invalid_argument("A plain menu item needs a name");
    if (type == "Check" && !options.name) throw std::invalid_argument("A check item needs a name");
    // Checked before the toolkit sees the item, so that a refused item leaves no trace.
    if (items_.count(*key)) {
        throw std::invalid_argument("The menu \"" + name_ + "\" already has an item \"" + *key +
                                    "\"");
    }
    uiMenuItem* made;
    if (type == "About") {
        made = a.uiMenuAppendAboutItem(menu_);
    } else if (type == "Quit") {
        made = a.uiMenuAppendQuitItem(menu_);
    } else if (type == "Check") {
        made = a.uiMenuAppendCheckItem(menu_, to_toolkit(*options.name).get());
    } else {
        made = a.uiMenuAppendItem(menu_, to_toolkit(*options.name).get());
    }
    // Owns the Item during the set-up, so it is freed if a later step throws before the map takes
    // it.
    std::unique_ptr<Item> item(new Item(made, type));
    if (options.on_clicked) {
        item->set_on_clicked(std::move(options.on_clicked));
    } else {
        item->register_clicked();
    }
    item->enable(options.enabled);
    if (type == "Check") item->checked(options.checked);
    // Taken before the move empties item. The pointer stays valid until delete_() or the end of
    // the menu, as the map owns the Item through a unique_ptr.
    Item* result = item.get();
    items_.emplace(*key, std::move(item));
    return result;
}

void Menu::delete_(const std::string& key) {
    auto at = items_.find(key);
    if (at == items_.end())
        throw std::out_of_range("The menu \"" + name_ + "\" has no item \"" + key + "\"");
    Item& item = *at->second;
    // Goes in before the toolkit call, so the old handler is out of use whether the item is then
    // removed or only disabled.
    item.set_on_clicked(nop);
    const Api& a = api();
    if (a.uiMenuDeleteItem) {
        a.uiMenuDeleteItem(menu_, item.item_);
    } else {
        // This libui cannot remove an item: it stays, greyed out and running nothing.
        a.uiMenuItemDisable(item.item_);
    }
    // Comes last because item_ is read above. Destroying the Item retires its records through
    // ~Callbacks(), after which a late click is answered with 0.
    items_.erase(at);
}

Item& Menu::item(const std::string& key) const {
    auto at = items_.find(key);
    if (at == items_.end())
        throw std::out_of_range("The menu \"" + name_ + "\" has no item \"" + key + "\"");
    return *at->second;
}

// ---- Timer -------------------------------------------------------------------------------------

namespace {

// Timer functions running now (UI thread writes; the signal handler reads).
std::atomic<int> timer_depth{0};
// The interrupt key arrived while a timer function ran (the signal handler writes; the UI thread
// takes it after the function).
std::atomic<bool> interrupt_pending{false};
// The action that on_sigint() restores. It is filled in before that handler is installed, so the
// handler does not read it unset.
struct sigaction previous_sigint;
std::once_flag sigint_installed;

// Runs in signal context, so it keeps to atomics, sigaction() and raise(). A key press during a
// timer function is only noted, and run_timer_function() acts on it.
extern "C" void on_sigint(int) {
    if (timer_depth.load() > 0) {
        interrupt_pending.store(true);
        return;
    }
    // Outside timer functions the interrupt key does what it did before.
    sigaction(SIGINT, &previous_sigint, nullptr);
    // SIGINT is blocked while its handler runs, so the raised signal is delivered once the handler
    // returns, to the restored default action, which ends the process.
    raise(SIGINT);
}

void install_sigint() {
    struct sigaction current {};
    // Only over the default action: a program that handles SIGINT itself (an ordered quit, say)
    // keeps its handler, whatever runs when the signal comes.
    if (sigaction(SIGINT, nullptr, &current) != 0 || (current.sa_flags & SA_SIGINFO) ||
        current.sa_handler != SIG_DFL)
        return;
    previous_sigint = current;
    struct sigaction ours {};
    ours.sa_handler = on_sigint;
    sigemptyset(&ours.sa_mask);
    // System calls that the signal interrupts are resumed where the system allows it, so merely
    // noting the key does not make them fail with EINTR.
    ours.sa_flags = SA_RESTART;
    sigaction(SIGINT, &ours, nullptr);
}

int run_timer_function(std::function<bool()>& f, const std::string& what) {
    int answer;
    // A count and not a flag, because a timer function may run the event loop itself and let
    // another timer function start inside it.
    timer_depth.fetch_add(1);
    try {
        answer = f() ? 1 : 0;
    } catch (const Interrupted&) {
        answer = 0;
    } catch (...) {
        detail::report_failure(what);
        answer = 1;
    }
    timer_depth.fetch_sub(1);
    // Reads and clears the flag in one step and overrides even a true answer. With nested timer
    // functions the first to finish takes the flag, so the outer timer goes on.
    if (interrupt_pending.exchange(false)) answer = 0;
    return answer;
}

}  // namespace

int Timer::interval_ms(double seconds) {
    if (!std::isfinite(seconds) || seconds < 0) {
        throw std::invalid_argument("A timer interval must be a finite number of seconds >= 0");
    }
    // 1.5 seconds give 1500, and 0.0004 seconds give 0.4 and so 0. From 2147483648 milliseconds,
    // just under 25 days, the interval is refused.
    return truncate_to_int(seconds * 1000, "The timer interval in milliseconds");
}

void Timer::schedule(double seconds, std::function<bool()> f, const std::source_location& where) {
    // A bad interval throws here, before the signal handler is installed or a callback registered.
    int ms = interval_ms(seconds);
    // The first scheduling in the process settles the matter of SIGINT; later timers do not look
    // at it again.
    std::call_once(sigint_installed, install_sigint);
    std::string what = std::string("timer function scheduled at ") + where.file_name() + ":" +
                       std::to_string(where.line()) + " (" + where.function_name() + ")";
    // uiTimer() repeats while the callback answers non-zero. The 1 is the fallback for a failure
    // that gets past run_timer_function(), so the timer goes on then too.
    auto* callback = callbacks_.add(
        [f = std::move(f), what]() mutable { return run_timer_function(f, what); }, what, 1);
    api().uiTimer(ms, on_plain, callback);
}

// ---- Window ------------------------------------------------------------------------------------

Window::Window(std::string_view name, WindowOptions options)
    : Control(States{options.enabled, options.visible}) {
    // width_ and height_ keep the size as asked for, fractions included, while the toolkit gets
    // whole numbers: 640.9 becomes 640.
    auto size = options.size.value_or(std::pair<double, double>{100, 100});
    width_ = size.first;
    height_ = size.second;
    // Converted before the window is made, so a size out of range throws with no toolkit window
    // left behind.
    int w = truncate_to_int(width_, "The window width");
    int h = truncate_to_int(height_, "The window height");
    const Api& a = api();
    created(reinterpret_cast<uiControl*>(
        a.uiNewWindow(to_toolkit(name).get(), w, h, options.menubar ? 1 : 0)));
    // Three outcomes: the default on_closing() destroys the window, so control() is null and the
    // toolkit gets 0; a handler answering 1 makes the wrappers drop their pointers before the
    // toolkit destroys the window; a handler answering 0 without destroying it keeps the window
    // open.
    auto* closing_callback = callbacks_.add(
        [this] {
            int answer = closing();
            if (!control()) return 0;  // the handler destroyed the window itself: not twice
            if (answer != 0) forget_toolkit_object();  // the toolkit destroys it now
            return answer;
        },
        "on_closing of a Window");
    a.uiWindowOnClosing(window(), on_window_closing, closing_callback);
    auto* resize_callback = callbacks_.add(
        [this] {
            resized();
            return 0;
        },
        "on_resize of a Window");
    a.uiWindowOnContentSizeChanged(window(), on_window_resize, resize_callback);
    border(options.border);
    margined(options.margined);
    // Last, so that a window shown through options.visible already has its border, margin and
    // callbacks.
    apply_states();
}

uiWindow* Window::window() const {
    return reinterpret_cast<uiWindow*>(live());
}

std::string Window::title() const {
    return from_toolkit(api().uiWindowTitle(window()));
}

void Window::title(std::string_view title) {
    api().uiWindowSetTitle(window(), to_toolkit(title).get());
}

std::pair<int, int> Window::size() const {
    int w = 0, h = 0;
    api().uiWindowContentSize(window(), &w, &h);
    return {w, h};
}

// Both numbers are converted before the toolkit is called, so a refused height does not leave a
// changed width.
void Window::size(double width, double height) {
    uiWindow* self = window();
    api().uiWindowSetContentSize(self, truncate_to_int(width, "The window width"),
                                 truncate_to_int(height, "The window height"));
}

// The toolkit keeps the opposite, borderless, so the value is inverted here and in the setter.
bool Window::border() const {
    return api().uiWindowBorderless(window()) == 0;
}

void Window::border(bool on) {
    api().uiWindowSetBorderless(window(), on ? 0 : 1);
}

bool Window::margined() const {
    return api().uiWindowMargined(window()) != 0;
}

void Window::margined(bool on) {
    api().uiWindowSetMargined(window(), on ? 1 : 0);
}

// The old child is released from the C++ list but not destroyed, so it can go into another
// container.
void Window::set_child(Control& control) {
    uiWindow* self = window();
    uiControl* child = prepare_child(control);
    while (!children().empty()) release(*children().front());
    api().uiWindowSetChild(self, child);
    adopt(control);
}

void Window::detach_toolkit_child(Control&) {
    if (control()) api().uiWindowSetChild(window(), nullptr);
}

// The default closes the window: destroy() drops the toolkit object, and the 0 keeps the toolkit
// from destroying it a second time.
int Window::on_closing() {
    destroy();
    return 0;
}

// Only stores the function; the callback registered in the constructor looks it up at the event.
// An empty one keeps the present handler.
void Window::set_on_closing(std::function<int()> f) {
    if (f) on_closing_ = std::move(f);
}

void Window::set_on_resize(std::function<void()> f) {
    if (f) on_resize_ = std::move(f);
}

int Window::closing() {
    return on_closing_ ? on_closing_() : on_closing();
}

// A stored handler replaces the virtual on_resize() entirely; the two do not both run.
void Window::resized() {
    if (on_resize_) {
        on_resize_();
    } else {
        on_resize();
    }
}

}  // namespace toolkit
