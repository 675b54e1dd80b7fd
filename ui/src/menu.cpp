// Menus: app-wide templates, copied into a GtkMenuBar for every window that asks for one.
#include <algorithm>
#include <string>
#include <vector>

#include "internal.h"

using namespace ui;

namespace {

// The kind decides which widget makeMenubar builds, which text label returns and where onActivate
// sends a click.
enum class Kind { Plain, Check, Quit, Preferences, About, Separator };

// One item as shown in one window. The widget is borrowed from its menu; the signal id is kept so
// that the handler can be blocked while the tick is set from code.
struct Copy {
    GtkWidget* widget;
    uiWindow* window;
    gulong activateSignal;
};

}  // namespace

// The template holds the true state, and the copies mirror it. A bar built later starts from
// disabled and checked as they stand here.
struct uiMenuItem {
    Kind kind;
    std::string name;
    void (*onClicked)(uiMenuItem*, uiWindow*, void*);
    void* data;
    bool disabled;
    bool checked;
    std::vector<Copy> copies;  // one per window menu bar
};

// Owns its items: they are freed by uiMenuDeleteItem or by uninitMenus.
struct uiMenu {
    std::string name;
    std::vector<uiMenuItem*> items;
};

namespace {

// Menu state, UI thread only.
std::vector<uiMenu*> menus;
// Once set, adding menus or items is a programming error, because existing bars are not rebuilt.
// uninitMenus clears it, so a new set of menus can be made afterwards.
bool finalized = false;
bool hasQuit = false, hasPreferences = false, hasAbout = false;

void clickedDefault(uiMenuItem*, uiWindow*, void*) {}

void checkNotFinalized(const char* call) {
    if (finalized) userBug("%s after the first window was made; make every menu before it", call);
}

// Items start enabled, unchecked and with a no-op handler. A null name becomes empty; for Quit,
// Preferences and About the name goes unused, as label supplies fixed text.
uiMenuItem* append(uiMenu* m, Kind kind, const char* name) {
    checkNotFinalized("adding a menu item");
    auto* item = new uiMenuItem{kind, name ? name : "", clickedDefault, nullptr, false, false, {}};
    m->items.push_back(item);
    return item;
}

// One handler serves the copies in every window: p is the shared template, and the window is read
// from the widget that was clicked.
void onActivate(GtkMenuItem* mi, gpointer p) {
    auto* item = static_cast<uiMenuItem*>(p);
    auto* w = static_cast<uiWindow*>(g_object_get_data(G_OBJECT(mi), "ui-window"));
    if (item->kind == Kind::Check) {
        // GTK has ticked this copy already; the others follow it without firing.
        item->checked = gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(mi));
        for (Copy& c : item->copies) {
            if (c.widget == GTK_WIDGET(mi)) continue;
            // gtk_check_menu_item_set_active emits "activate" when it changes the state, which
            // would come back in here. With windows A, B and C, a tick in A updates B and C
            // silently and calls onClicked once, for A.
            g_signal_handler_block(c.widget, c.activateSignal);
            gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(c.widget), item->checked);
            g_signal_handler_unblock(c.widget, c.activateSignal);
        }
    }
    // Quit goes to the uiOnShouldQuit hook and not to onClicked. With no hook set the answer is 0
    // and the program keeps running; otherwise uiQuit schedules the end of the loop.
    if (item->kind == Kind::Quit) {
        if (askShouldQuit() != 0) uiQuit();
        return;
    }
    item->onClicked(item, w, item->data);
}

const char* label(const uiMenuItem* item) {
    switch (item->kind) {
        case Kind::Quit:
            return "Quit";
        case Kind::Preferences:
            return "Preferences...";
        case Kind::About:
            return "About";
        default:
            return item->name.c_str();
    }
}

}  // namespace

namespace ui {

void finalizeMenus() {
    finalized = true;
}

// Builds a new bar from the templates and records each widget in its item's copies, through which
// later changes of state reach this window.
GtkWidget* makeMenubar(uiWindow* w) {
    GtkWidget* bar = gtk_menu_bar_new();
    for (uiMenu* m : menus) {
        GtkWidget* top = gtk_menu_item_new_with_label(m->name.c_str());
        GtkWidget* sub = gtk_menu_new();
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), sub);
        gtk_menu_shell_append(GTK_MENU_SHELL(bar), top);
        for (uiMenuItem* item : m->items) {
            GtkWidget* mi;
            // Separators have no state and no click, so no copy is recorded and no signal
            // connected.
            if (item->kind == Kind::Separator) {
                gtk_menu_shell_append(GTK_MENU_SHELL(sub), gtk_separator_menu_item_new());
                continue;
            }
            if (item->kind == Kind::Check) {
                mi = gtk_check_menu_item_new_with_label(label(item));
                // Done before the signal is connected, so building a bar with a ticked item does
                // not count as a click.
                gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(mi), item->checked);
            } else {
                mi = gtk_menu_item_new_with_label(label(item));
            }
            gtk_widget_set_sensitive(mi, !item->disabled);
            g_object_set_data(G_OBJECT(mi), "ui-window", w);
            gulong sig = g_signal_connect(mi, "activate", G_CALLBACK(onActivate), item);
            item->copies.push_back({mi, w, sig});
            gtk_menu_shell_append(GTK_MENU_SHELL(sub), mi);
        }
    }
    return bar;
}

// Forgets the copies that belong to w but destroys no widget. Without this, a later enable or tick
// would touch widgets of a window that has gone.
void freeMenubar(uiWindow* w) {
    for (uiMenu* m : menus)
        for (uiMenuItem* item : m->items)
            std::erase_if(item->copies, [w](const Copy& c) { return c.window == w; });
}

// Copies still recorded mean a window was not cleaned up. That is only a warning, and the item is
// freed all the same.
void uninitMenus() {
    for (uiMenu* m : menus) {
        for (uiMenuItem* item : m->items) {
            if (!item->copies.empty()) g_warning("[libui] menu item still shown at uiUninit");
            delete item;
        }
        delete m;
    }
    menus.clear();
    finalized = false;
    hasQuit = hasPreferences = hasAbout = false;
}

}  // namespace ui

UI_EXPORT uiMenu* uiNewMenu(const char* name) {
    checkNotFinalized("uiNewMenu");
    auto* m = new uiMenu{name ? name : "", {}};
    menus.push_back(m);
    return m;
}

UI_EXPORT uiMenuItem* uiMenuAppendItem(uiMenu* m, const char* name) {
    return append(m, Kind::Plain, name);
}
UI_EXPORT uiMenuItem* uiMenuAppendCheckItem(uiMenu* m, const char* name) {
    return append(m, Kind::Check, name);
}

// Both checks run before the flag is set. The call adds two entries, so a menu holding Open
// becomes Open, separator, Quit; Preferences and About follow the same pattern.
UI_EXPORT uiMenuItem* uiMenuAppendQuitItem(uiMenu* m) {
    if (hasQuit) userBug("a second Quit menu item; a program has one");
    checkNotFinalized("uiMenuAppendQuitItem");
    hasQuit = true;
    append(m, Kind::Separator, nullptr);
    return append(m, Kind::Quit, nullptr);
}
UI_EXPORT uiMenuItem* uiMenuAppendPreferencesItem(uiMenu* m) {
    if (hasPreferences) userBug("a second Preferences menu item; a program has one");
    checkNotFinalized("uiMenuAppendPreferencesItem");
    hasPreferences = true;
    append(m, Kind::Separator, nullptr);
    return append(m, Kind::Preferences, nullptr);
}
UI_EXPORT uiMenuItem* uiMenuAppendAboutItem(uiMenu* m) {
    if (hasAbout) userBug("a second About menu item; a program has one");
    checkNotFinalized("uiMenuAppendAboutItem");
    hasAbout = true;
    append(m, Kind::Separator, nullptr);
    return append(m, Kind::About, nullptr);
}
UI_EXPORT void uiMenuAppendSeparator(uiMenu* m) {
    append(m, Kind::Separator, nullptr);
}

// Changes the template as well as the copies, so it works before any window exists.
UI_EXPORT void uiMenuItemEnable(uiMenuItem* item) {
    item->disabled = false;
    for (Copy& c : item->copies) gtk_widget_set_sensitive(c.widget, TRUE);
}
UI_EXPORT void uiMenuItemDisable(uiMenuItem* item) {
    item->disabled = true;
    for (Copy& c : item->copies) gtk_widget_set_sensitive(c.widget, FALSE);
}

UI_EXPORT void uiMenuItemOnClicked(uiMenuItem* item, void (*f)(uiMenuItem*, uiWindow*, void*),
                                   void* data) {
    if (item->kind == Kind::Quit)
        userBug("the Quit item takes no click handler; it asks the uiOnShouldQuit hook");
    item->onClicked = f ? f : clickedDefault;
    item->data = data;
}

UI_EXPORT int uiMenuItemChecked(uiMenuItem* item) {
    return item->checked;
}
// Ticks the copies with their handlers blocked, so a change made by the program does not reach
// onClicked.
UI_EXPORT void uiMenuItemSetChecked(uiMenuItem* item, int checked) {
    item->checked = checked != 0;
    for (Copy& c : item->copies) {
        g_signal_handler_block(c.widget, c.activateSignal);
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(c.widget), item->checked);
        g_signal_handler_unblock(c.widget, c.activateSignal);
    }
}

// Unlike adding, deleting is allowed after the first window is made, since the copies can be
// removed from the open menus. The item pointer is invalid afterwards.
UI_EXPORT void uiMenuDeleteItem(uiMenu* m, uiMenuItem* item) {
    auto it = std::find(m->items.begin(), m->items.end(), item);
    if (it == m->items.end())
        userBug("uiMenuDeleteItem: item %p is not in menu %p", (void*)item, (void*)m);
    m->items.erase(it);
    // Must come before the delete below: the widgets' handlers carry the item pointer as their
    // data.
    for (Copy& c : item->copies) gtk_widget_destroy(c.widget);
    // Frees the single slot, so that another item of this kind can be added while menus are still
    // open to change.
    if (item->kind == Kind::Quit) hasQuit = false;
    if (item->kind == Kind::Preferences) hasPreferences = false;
    if (item->kind == Kind::About) hasAbout = false;
    delete item;
}
