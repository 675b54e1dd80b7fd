// Internals shared by the files of libui over GTK3.
#pragma once

#include <gtk/gtk.h>

#include "ui.h"

#define UI_EXPORT extern "C" __attribute__((visibility("default")))

namespace ui {

inline constexpr uint32_t kControlSignature = 0x7569436F;  // "uiCo"
inline constexpr uint32_t kUnixSignature = 0x556E6978;     // "Unix"

inline constexpr uint32_t fourcc(const char (&s)[5]) {
    return (uint32_t(uint8_t(s[0])) << 24) | (uint32_t(uint8_t(s[1])) << 16) |
           (uint32_t(uint8_t(s[2])) << 8) | uint32_t(uint8_t(s[3]));
}

// A programming error by the caller: reported on standard error, then the program is stopped with
// SIGTRAP, as libui does, so that a debugger stops at the faulty call.
[[noreturn]] void userBug(const char* fmt, ...) G_GNUC_PRINTF(1, 2);

// Common part of every control made here. The uiControl record comes first, so a pointer to the
// control is a pointer to its uiControl.
struct Control {
    uiControl c;
    GtkWidget* widget;  // one reference owned here (windows: owned by GTK's toplevel list)
    uiControl* parent;
    bool addedBefore;       // put into a container at least once
    bool explicitlyHidden;  // hidden by the program before it was ever put into a container
};

// Registers a control made with `new` and fills in its header and the default table.
void initControl(Control* ctl, uint32_t typeSig, GtkWidget* widget, void (*destroy)(uiControl*));
// Releases a control registered by initControl or uiAllocControl.
void releaseControl(uiControl* c);
// Number of controls alive (leak check at uiUninit).
size_t liveControls();
// Whether the control was made here (not by uiAllocControl).
bool ownControl(uiControl* c);

// Container plumbing: makes `parent` the child's parent and shows it the first time it is put
// into a container, unless the program hid it before.
void attachChild(uiControl* child, uiControl* parent);
void detachChild(uiControl* child);

// The GtkWidget behind a control.
inline GtkWidget* widgetOf(uiControl* c) {
    return reinterpret_cast<GtkWidget*>(uiControlHandle(c));
}

char* dupText(const char* s);

// Menus (menu.cpp): whether new menus are still accepted, the per-window bars, uninit.
GtkWidget* makeMenubar(uiWindow* w);
void freeMenubar(uiWindow* w);
void finalizeMenus();
void uninitMenus();

// Quit handling shared by main.cpp and menu.cpp.
int askShouldQuit();

}  // namespace ui
