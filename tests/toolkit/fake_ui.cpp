// The recording stand-in for libui described in fake_ui.h.
#include "fake_ui.h"

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// One recording per loaded copy of this library. Nothing in this file clears it, so calls, timers
// and objects pile up until a test empties them.
FakeUi state;

// Works only on handles that came from make(), which are FakeObject addresses under another type.
FakeObject* obj(const void* p) {
    return reinterpret_cast<FakeObject*>(const_cast<void*>(p));
}

void log(std::string call) {
    state.calls.push_back(std::move(call));
}

// state.objects owns the object and the caller gets a bare handle. Nothing here erases from that
// list, so a handle can still be inspected after uiControlDestroy, and growth of the vector moves
// the unique_ptrs, not the objects.
template <class T>
T* make(const char* kind, const char* text = nullptr) {
    auto object = std::make_unique<FakeObject>();
    object->kind = kind;
    if (text) object->text = text;
    // A window stays at visible 0 until uiControlShow; every other kind starts at 1.
    if (object->kind != "window") object->visible = 1;
    auto* raw = object.get();
    state.objects.push_back(std::move(object));
    return reinterpret_cast<T*>(raw);
}

// strdup allocates with malloc, which matches the free in uiFreeText.
char* dup(const std::string& s) {
    return strdup(s.c_str());
}

// Clears both sides of the link, the parent's list and the child's pointer. A null or parentless
// child is left alone, so callers need not check first.
void detach(FakeObject* child) {
    if (!child || !child->parent) return;
    auto& list = child->parent->children;
    for (auto it = list.begin(); it != list.end(); ++it) {
        if (*it == child) {
            list.erase(it);
            break;
        }
    }
    child->parent = nullptr;
}

// Misuse is logged rather than stopped, so a test can look for "USER BUG" in the calls. The child
// is appended, which keeps children in the order they were added.
void attach(FakeObject* parent, FakeObject* child) {
    if (child->parent) log("USER BUG reparent without detaching");
    child->parent = parent;
    parent->children.push_back(child);
}

}  // namespace

extern "C" FakeUi* fake_ui() {
    return &state;
}

extern "C" {

const char* uiInit(uiInitOptions* options) {
    log("uiInit " + std::to_string(options->Size));
    // Lets a test make initialisation fail by setting the variable. The message is a heap copy
    // because uiFreeInitError releases it with free.
    if (const char* error = std::getenv("FAKE_UI_INIT_ERROR")) return strdup(error);
    return nullptr;
}
void uiUninit(void) {
    log("uiUninit");
}
void uiFreeInitError(const char* err) {
    log("uiFreeInitError");
    std::free(const_cast<char*>(err));
}
// Returns at once: there is no event loop, so timers and queued functions run only when a test
// runs them.
void uiMain(void) {
    log("uiMain");
}
void uiQuit(void) {
    log("uiQuit");
}
// Stored without a log entry; the test takes the pair from state.queued and calls it.
void uiQueueMain(void (*f)(void*), void* data) {
    state.queued.emplace_back(f, data);
}
void uiTimer(int ms, int (*f)(void*), void* data) {
    log("uiTimer " + std::to_string(ms));
    // The position in this list is the index that fire_timer takes: the first timer registered is
    // 0, the second 1.
    state.timers.push_back({ms, f, data});
}
void uiOnShouldQuit(int (*f)(void*), void* data) {
    // One hook only: a later registration replaces it. FakeUi::choose asks it when the Quit item
    // is chosen.
    state.should_quit = f;
    state.should_quit_data = data;
}
void uiFreeText(char* text) {
    std::free(text);
}

void uiControlDestroy(uiControl* c) {
    auto* o = obj(c);
    // Must come before detach, which clears the parent and would hide the mistake.
    if (o->parent) log("USER BUG destroy with parent");
    log("uiControlDestroy " + o->kind);
    detach(o);
    // Marks the whole subtree but frees nothing, so tests can check which children went with their
    // parent.
    FakeUi::mark_destroyed(o);
}
uintptr_t uiControlHandle(uiControl* c) {
    return reinterpret_cast<uintptr_t>(c);
}
uiControl* uiControlParent(uiControl* c) {
    return reinterpret_cast<uiControl*>(obj(c)->parent);
}
int uiControlVisible(uiControl* c) {
    return obj(c)->visible;
}
void uiControlShow(uiControl* c) {
    log("uiControlShow");
    obj(c)->visible = 1;
}
void uiControlHide(uiControl* c) {
    log("uiControlHide");
    obj(c)->visible = 0;
}
int uiControlEnabled(uiControl* c) {
    return obj(c)->enabled;
}
void uiControlEnable(uiControl* c) {
    log("uiControlEnable");
    obj(c)->enabled = 1;
}
void uiControlDisable(uiControl* c) {
    log("uiControlDisable");
    obj(c)->enabled = 0;
}
// Nothing to free, since state.objects owns every control.
void uiFreeControl(uiControl*) {}

uiBox* uiNewHorizontalBox(void) {
    return make<uiBox>("hbox");
}
uiBox* uiNewVerticalBox(void) {
    return make<uiBox>("vbox");
}
void uiBoxAppend(uiBox* b, uiControl* child, int stretchy) {
    log("uiBoxAppend " + std::to_string(stretchy));
    attach(obj(b), obj(child));
}
void uiBoxDelete(uiBox* b, int index) {
    log("uiBoxDelete " + std::to_string(index));
    // The child is unlinked, not destroyed. A negative index becomes a huge size_t, so at() throws
    // for it as for one past the end.
    detach(obj(b)->children.at(static_cast<size_t>(index)));
}
int uiBoxPadded(uiBox* b) {
    return obj(b)->padded;
}
void uiBoxSetPadded(uiBox* b, int padded) {
    obj(b)->padded = padded;
}

uiButton* uiNewButton(const char* text) {
    return make<uiButton>("button", text);
}
char* uiButtonText(uiButton* b) {
    return dup(obj(b)->text);
}
void uiButtonSetText(uiButton* b, const char* text) {
    obj(b)->text = text;
}
void uiButtonOnClicked(uiButton* b, void (*f)(uiButton*, void*), void* data) {
    // Stored as void* because one field serves several signatures; FakeUi::click casts it back to
    // this one. A second registration replaces the first.
    obj(b)->handler = reinterpret_cast<void*>(f);
    obj(b)->handler_data = data;
}

uiEntry* uiNewEntry(void) {
    return make<uiEntry>("entry");
}
uiEntry* uiNewSearchEntry(void) {
    return make<uiEntry>("search");
}
char* uiEntryText(uiEntry* e) {
    return dup(obj(e)->text);
}
// A program-set text does not run the change handler, as in libui.
void uiEntrySetText(uiEntry* e, const char* text) {
    obj(e)->text = text;
}
int uiEntryReadOnly(uiEntry* e) {
    return obj(e)->readonly;
}
void uiEntrySetReadOnly(uiEntry* e, int readonly) {
    log("uiEntrySetReadOnly " + std::to_string(readonly));
    obj(e)->readonly = readonly;
}
void uiEntryOnChanged(uiEntry* e, void (*f)(uiEntry*, void*), void* data) {
    // FakeUi::type calls this after appending to the text, so the handler already reads the new
    // value.
    obj(e)->handler = reinterpret_cast<void*>(f);
    obj(e)->handler_data = data;
}

uiMultilineEntry* uiNewMultilineEntry(void) {
    // The kind differs from the non-wrapping entry's so that a test can tell which constructor was
    // called.
    return make<uiMultilineEntry>("wrapping multiline");
}
uiMultilineEntry* uiNewNonWrappingMultilineEntry(void) {
    return make<uiMultilineEntry>("multiline");
}
char* uiMultilineEntryText(uiMultilineEntry* e) {
    return dup(obj(e)->text);
}
void uiMultilineEntrySetText(uiMultilineEntry* e, const char* text) {
    obj(e)->text = text;
}
void uiMultilineEntryAppend(uiMultilineEntry* e, const char* text) {
    obj(e)->text += text;
}
int uiMultilineEntryReadOnly(uiMultilineEntry* e) {
    return obj(e)->readonly;
}
void uiMultilineEntrySetReadOnly(uiMultilineEntry* e, int readonly) {
    obj(e)->readonly = readonly;
}
void uiMultilineEntryOnChanged(uiMultilineEntry*, void (*)(uiMultilineEntry*, void*), void*) {
    // Only the registration is recorded; the function and its data are not kept.
    log("uiMultilineEntryOnChanged");
}

uiGroup* uiNewGroup(const char* title) {
    return make<uiGroup>("group", title);
}
char* uiGroupTitle(uiGroup* g) {
    return dup(obj(g)->text);
}
void uiGroupSetTitle(uiGroup* g, const char* title) {
    obj(g)->text = title;
}
void uiGroupSetChild(uiGroup* g, uiControl* c) {
    log(std::string("uiGroupSetChild") + (c ? "" : " null"));
    // Walks a copy because detach erases from the list being emptied. The old child is unlinked
    // but stays alive, and a null child just leaves the group empty.
    for (auto* old : std::vector<FakeObject*>(obj(g)->children)) detach(old);
    if (c) attach(obj(g), obj(c));
}
int uiGroupMargined(uiGroup* g) {
    return obj(g)->margined;
}
void uiGroupSetMargined(uiGroup* g, int margined) {
    obj(g)->margined = margined;
}

uiLabel* uiNewLabel(const char* text) {
    log("uiNewLabel " + std::string(text));
    return make<uiLabel>("label", text);
}
#ifndef FAKE_UI_NO_LABEL_TEXT
// Building with FAKE_UI_NO_LABEL_TEXT leaves this symbol out, which gives the loader a library
// that opens but lacks a required function.
char* uiLabelText(uiLabel* l) {
    log("uiLabelText");
    return dup(obj(l)->text);
}
#endif
void uiLabelSetText(uiLabel* l, const char* text) {
    log("uiLabelSetText " + std::string(text));
    obj(l)->text = text;
}

uiMenu* uiNewMenu(const char* name) {
    return make<uiMenu>("menu", name);
}
uiMenuItem* uiMenuAppendItem(uiMenu* m, const char* name) {
    auto* item = make<uiMenuItem>("item", name);
    // Items hang under the menu as children do under a box, so the menu's order can be read from
    // its list: an item, a separator and a Quit item are children 0, 1 and 2.
    attach(obj(m), obj(item));
    return item;
}
uiMenuItem* uiMenuAppendCheckItem(uiMenu* m, const char* name) {
    auto* item = make<uiMenuItem>("check", name);
    attach(obj(m), obj(item));
    return item;
}
uiMenuItem* uiMenuAppendQuitItem(uiMenu* m) {
    // The "quit" kind is what makes choose() ask the should-quit hook instead of a click handler.
    auto* item = make<uiMenuItem>("quit", "Quit");
    attach(obj(m), obj(item));
    return item;
}
uiMenuItem* uiMenuAppendAboutItem(uiMenu* m) {
    auto* item = make<uiMenuItem>("about", "About");
    attach(obj(m), obj(item));
    return item;
}
void uiMenuAppendSeparator(uiMenu* m) {
    attach(obj(m), obj(make<uiMenuItem>("separator")));
}
void uiMenuItemEnable(uiMenuItem* m) {
    obj(m)->enabled = 1;
}
void uiMenuItemDisable(uiMenuItem* m) {
    obj(m)->enabled = 0;
}
void uiMenuItemOnClicked(uiMenuItem* m, void (*f)(uiMenuItem*, uiWindow*, void*), void* data) {
    // The handler is still stored below, but choose() returns before reaching it for this kind.
    if (obj(m)->kind == "quit") log("USER BUG click handler on the Quit item");
    log("uiMenuItemOnClicked " + obj(m)->kind);
    obj(m)->handler = reinterpret_cast<void*>(f);
    obj(m)->handler_data = data;
}
int uiMenuItemChecked(uiMenuItem* m) {
    return obj(m)->checked;
}
void uiMenuItemSetChecked(uiMenuItem* m, int checked) {
    obj(m)->checked = checked;
}
#ifndef FAKE_UI_NO_MENU_DELETE
void uiMenuDeleteItem(uiMenu*, uiMenuItem* item) {
    log("uiMenuDeleteItem");
    // The menu argument is not needed, as the item knows its parent. The item is only unlinked,
    // not marked destroyed, so its handle can still be read.
    detach(obj(item));
}
#endif

uiWindow* uiNewWindow(const char* title, int width, int height, int menubar) {
    // A 640 by 480 window with a menu bar is logged as "uiNewWindow 640 480 1", which tests can
    // match whole or by name through count().
    log("uiNewWindow " + std::to_string(width) + " " + std::to_string(height) + " " +
        std::to_string(menubar));
    auto* w = make<uiWindow>("window", title);
    obj(w)->width = width;
    obj(w)->height = height;
    return w;
}
char* uiWindowTitle(uiWindow* w) {
    return dup(obj(w)->text);
}
void uiWindowSetTitle(uiWindow* w, const char* title) {
    obj(w)->text = title;
}
void uiWindowContentSize(uiWindow* w, int* width, int* height) {
    *width = obj(w)->width;
    *height = obj(w)->height;
}
void uiWindowSetContentSize(uiWindow* w, int width, int height) {
    log("uiWindowSetContentSize " + std::to_string(width) + " " + std::to_string(height));
    // Setting the size does not run the resize handler; a test that wants it calls the stored
    // pointer itself.
    obj(w)->width = width;
    obj(w)->height = height;
}
void uiWindowOnClosing(uiWindow* w, int (*f)(uiWindow*, void*), void* data) {
    // Called by FakeUi::close, where a non-zero answer marks the window and its children
    // destroyed.
    obj(w)->closing = f;
    obj(w)->closing_data = data;
}
void uiWindowOnContentSizeChanged(uiWindow* w, void (*f)(uiWindow*, void*), void* data) {
    obj(w)->resize = f;
    obj(w)->resize_data = data;
}
int uiWindowBorderless(uiWindow* w) {
    return obj(w)->borderless;
}
void uiWindowSetBorderless(uiWindow* w, int borderless) {
    obj(w)->borderless = borderless;
}
void uiWindowSetChild(uiWindow* w, uiControl* child) {
    log(std::string("uiWindowSetChild") + (child ? "" : " null"));
    // A copy again, because detach changes the list. Replacing the child logs no user bug for the
    // old one, and null only empties the window.
    for (auto* old : std::vector<FakeObject*>(obj(w)->children)) detach(old);
    if (child) attach(obj(w), obj(child));
}
int uiWindowMargined(uiWindow* w) {
    return obj(w)->margined;
}
void uiWindowSetMargined(uiWindow* w, int margined) {
    obj(w)->margined = margined;
}

}  // extern "C"
