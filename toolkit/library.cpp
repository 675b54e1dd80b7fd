/*
 * Finds and opens the toolkit's shared library at run time, fills a table of its entry points and
 * starts and stops the toolkit through that table. load() tries the candidates in order and
 * publishes one Library for the whole process; api() then reads it without a lock, and throws if
 * load() has not succeeded yet. UI loads the library before its first toolkit call and registers a
 * single quit handler. queue_main hands a heap-allocated function to the toolkit, and on_queued
 * runs and frees it.
 */
#include "toolkit/library.h"

#include <dlfcn.h>
#include <mach-o/dyld.h>

#include <atomic>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "base/mutex.h"

namespace toolkit {

// ---- loading -----------------------------------------------------------------------------------

std::filesystem::path installation_library_dir(const std::filesystem::path& executable) {
    // <bundle>/Contents/MacOS/<program> -> <bundle>/Contents/Frameworks
    return (executable.parent_path() / ".." / "Frameworks").lexically_normal();
}

std::filesystem::path installation_library_dir() {
    uint32_t size = 0;
    // With no buffer, the call only stores the needed size, terminating null included; the second
    // call fills the buffer.
    _NSGetExecutablePath(nullptr, &size);
    std::string executable(size, '\0');
    if (size == 0 || _NSGetExecutablePath(executable.data(), &size) != 0) return {};
    // Cuts the string at the terminating null, which would otherwise become part of the path.
    executable.resize(executable.find('\0'));
    // Resolves symbolic links first, so that a program started through a link still leads to the
    // bundle that holds the real executable.
    return installation_library_dir(std::filesystem::weakly_canonical(executable));
}

// With the system search on and both directories known, this gives eight names: two bare ones,
// three in the current directory, then three in the library directory. Order matters, since open()
// stops at the first that loads.
std::vector<std::string> library_candidates(const SearchOptions& options) {
    std::vector<std::string> candidates;
    if (options.system_search) {
        // The system's names for the short name "ui": the development link, then the andlabs
        // build's versioned name.
        candidates = {"libui.so", "libui.so.0"};
    }
    std::filesystem::path current = options.current_dir.value_or(std::filesystem::path{});
    if (!options.current_dir) {
        std::error_code error;
        // The error_code form does not throw on failure; it leaves an empty path, which the loop
        // below skips.
        current = std::filesystem::current_path(error);
    }
    std::filesystem::path library = options.library_dir.value_or(installation_library_dir());
    for (const auto& dir : {current, library}) {
        // Joining a name to an empty directory would give a bare name, which goes through the
        // system's search even when system_search is off.
        if (dir.empty()) continue;
        for (const char* name : {"libui.dll", "libui.dylib", "libui.so"}) {
            candidates.push_back((dir / name).string());
        }
    }
    return candidates;
}

namespace {

// T is deduced from the slot in Api, so the symbol takes the type that ui.h declares. An absent
// optional symbol leaves the slot null.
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

Library::~Library() {
    if (handle_) dlclose(handle_);
}

// Only a failure to load moves on to the next candidate. Once one has loaded, a missing required
// entry point throws and the remaining candidates are not tried.
std::unique_ptr<Library> Library::open(const SearchOptions& options) {
    std::string tried;
    for (const auto& candidate : library_candidates(options)) {
        // RTLD_NOW makes unresolved functions fail here, where the next candidate can be tried,
        // and not at a later call. RTLD_LOCAL keeps the library's symbols out of the global scope;
        // they are reached through dlsym.
        void* handle = dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle) {
            // Read at once and copied into tried, because later dl calls may replace the message.
            const char* error = dlerror();
            tried += "\n  " + candidate + ": " + (error ? error : "cannot be loaded");
            continue;
        }
        // Takes ownership of the handle before resolving, so that a throw from resolve closes the
        // library. The constructor is private, which rules out make_unique.
        std::unique_ptr<Library> library(new Library(handle, candidate));
        Api& a = library->api_;
// One name serves as both symbol string and Api field, so the two cannot differ. A field added to
// Api needs its own line here; without one it stays null.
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
        // Optional: a library without it still loads, so callers must test the pointer for null
        // before use.
        resolve(handle, candidate, "uiMenuDeleteItem", a.uiMenuDeleteItem, false);
        return library;
    }
    throw std::runtime_error("No toolkit library (libui) could be loaded; tried:" + tried);
}

namespace {
base::Mutex load_mutex;
std::unique_ptr<Library> library_owner GUARDED_BY(load_mutex);  // the process's toolkit, until exit
std::atomic<const Library*> loaded_library;  // written once under load_mutex, read by any thread
}  // namespace

const Library& load(const SearchOptions& options) {
    // Once a library is loaded, the options of later calls are ignored and no lock is taken.
    if (const Library* library = loaded_library.load()) return *library;
    base::MutexLock lock(load_mutex);
    // Checked again under the lock, since another thread may have finished loading between the
    // test above and the lock. If open throws, the owner stays empty and the next call tries
    // again.
    if (!library_owner) {
        library_owner = Library::open(options);
        // Stored only after every entry point is resolved, so lock-free readers never see a partly
        // filled table.
        loaded_library.store(library_owner.get());
    }
    return *library_owner;
}

const Api& api() {
    const Library* library = loaded_library.load();
    if (!library) throw std::logic_error("The toolkit is used before it was loaded");
    return library->api();
}

namespace {

// Owns its function, unlike a registration: the toolkit calls it exactly once.
void on_queued(void* data) {
    // Takes ownership before the call, so the function is freed even when it throws.
    std::unique_ptr<std::function<void()>> f(static_cast<std::function<void()>*>(data));
    try {
        (*f)();
    } catch (...) {
        detail::report_failure("function queued for the UI thread");
    }
}

}  // namespace

void queue_main(std::function<void()> f) {
    // An empty function is dropped here; calling it later would throw std::bad_function_call on
    // the UI thread.
    if (!f) return;
    // Ownership of the allocated function passes to on_queued through the user data.
    api().uiQueueMain(on_queued, new std::function<void()>(std::move(f)));
}

// ---- UI ----------------------------------------------------------------------------------------

UI::UI(const SearchOptions& options) {
    const Api& a = load(options).api();
    uiInitOptions init;
    std::memset(&init, 0, sizeof init);
    // Null means success. The error text belongs to the toolkit, so it is copied before being
    // freed. Throwing here means the destructor does not run, so uiUninit is not called for a
    // toolkit that did not start.
    if (const char* error = a.uiInit(&init)) {
        std::string text = error;
        a.uiFreeInitError(error);
        throw std::runtime_error("The toolkit cannot start: " + text);
    }
    // Registered once and routed through should_quit, which picks the handler at each call; a
    // replacement set later therefore needs no new registration. The default fallback of 0 keeps
    // the program running if the handler throws.
    auto* callback = callbacks_.add([this] { return should_quit(); }, "on_should_quit");
    a.uiOnShouldQuit(detail::trampoline, callback);
}

UI::~UI() {
    // Runs before the members are destroyed, so the quit registration is still intact during
    // uiUninit and is emptied afterwards.
    api().uiUninit();
}

void UI::main() {
    api().uiMain();
}

int UI::quit() {
    api().uiQuit();
    return 0;
}

void UI::set_on_should_quit(std::function<int()> f) {
    // An empty f leaves the current handler in place, so a replacement can be exchanged but not
    // removed this way.
    on_should_quit_.replace(std::move(f));
}

int UI::should_quit() {
    // The lambda makes a virtual call, so a subclass's on_should_quit runs when no replacement is
    // set. Called directly, this lets a handler's exception through; only the registered path
    // catches it.
    return on_should_quit_.run([this] { return on_should_quit(); });
}

}  // namespace toolkit
