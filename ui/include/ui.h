// The libui C API (the portable GUI toolkit's interface), implemented over GTK3 by libui.so.
// Plain C ABI: booleans are int (0 or nonzero), enums are unsigned int, strings are UTF-8.
// libui copies every string it receives; every char* it returns belongs to the caller, who frees
// it with uiFreeText. Only uiQueueMain may be called from a thread other than the UI thread.
// Simplification: only the controls, menus and dialogs that Plimo's binding uses are offered.
#ifndef PLIMO_UI_H
#define PLIMO_UI_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(libui_EXPORTS)
#define _UI_EXTERN __attribute__((visibility("default"))) extern
#else
#define _UI_EXTERN extern
#endif

// ---- init, main loop, timers, quit -------------------------------------------------------------

typedef struct uiInitOptions uiInitOptions;
struct uiInitOptions {
    size_t Size;  // reserved; callers zero the whole record
};

_UI_EXTERN const char* uiInit(uiInitOptions* options);
_UI_EXTERN void uiUninit(void);
_UI_EXTERN void uiFreeInitError(const char* err);

_UI_EXTERN void uiMain(void);
_UI_EXTERN void uiMainSteps(void);
_UI_EXTERN int uiMainStep(int wait);
_UI_EXTERN void uiQuit(void);

// The one thread-safe call: runs f(data) once, later, on the UI thread.
_UI_EXTERN void uiQueueMain(void (*f)(void* data), void* data);

// Repeats every `milliseconds` while f answers nonzero; the first call comes after one interval.
_UI_EXTERN void uiTimer(int milliseconds, int (*f)(void* data), void* data);

// Consulted by the Quit menu item; nonzero lets libui quit. The default answers 0.
_UI_EXTERN void uiOnShouldQuit(int (*f)(void* data), void* data);

_UI_EXTERN void uiFreeText(char* text);

// ---- uiControl ---------------------------------------------------------------------------------

typedef struct uiControl uiControl;

// Every control begins with this record; the uiControlXxx functions call through its table.
struct uiControl {
    uint32_t Signature;
    uint32_t OSSignature;
    uint32_t TypeSignature;
    void (*Destroy)(uiControl*);
    uintptr_t (*Handle)(uiControl*);
    uiControl* (*Parent)(uiControl*);
    void (*SetParent)(uiControl*, uiControl*);
    int (*Toplevel)(uiControl*);
    int (*Visible)(uiControl*);
    void (*Show)(uiControl*);
    void (*Hide)(uiControl*);
    int (*Enabled)(uiControl*);
    void (*Enable)(uiControl*);
    void (*Disable)(uiControl*);
};
#define uiControl(this) ((uiControl*)(this))

_UI_EXTERN void uiControlDestroy(uiControl* c);
_UI_EXTERN uintptr_t uiControlHandle(uiControl* c);
_UI_EXTERN uiControl* uiControlParent(uiControl* c);
_UI_EXTERN void uiControlSetParent(uiControl* c, uiControl* parent);
_UI_EXTERN int uiControlToplevel(uiControl* c);
_UI_EXTERN int uiControlVisible(uiControl* c);
_UI_EXTERN void uiControlShow(uiControl* c);
_UI_EXTERN void uiControlHide(uiControl* c);
_UI_EXTERN int uiControlEnabled(uiControl* c);
_UI_EXTERN void uiControlEnable(uiControl* c);
_UI_EXTERN void uiControlDisable(uiControl* c);

_UI_EXTERN uiControl* uiAllocControl(size_t n, uint32_t OSsig, uint32_t typesig,
                                     const char* typenamestr);
_UI_EXTERN void uiFreeControl(uiControl* c);

_UI_EXTERN void uiControlVerifySetParent(uiControl* c, uiControl* parent);
_UI_EXTERN int uiControlEnabledToUser(uiControl* c);

_UI_EXTERN void uiUserBugCannotSetParentOnToplevel(const char* type);

// ---- uiWindow ----------------------------------------------------------------------------------

typedef struct uiWindow uiWindow;
#define uiWindow(this) ((uiWindow*)(this))
_UI_EXTERN char* uiWindowTitle(uiWindow* w);
_UI_EXTERN void uiWindowSetTitle(uiWindow* w, const char* title);
_UI_EXTERN void uiWindowContentSize(uiWindow* w, int* width, int* height);
_UI_EXTERN void uiWindowSetContentSize(uiWindow* w, int width, int height);
_UI_EXTERN int uiWindowFullscreen(uiWindow* w);
_UI_EXTERN void uiWindowSetFullscreen(uiWindow* w, int fullscreen);
_UI_EXTERN void uiWindowOnContentSizeChanged(uiWindow* w, void (*f)(uiWindow* sender, void* data),
                                             void* data);
// Nonzero from f: libui destroys the window. 0: it stays. The default answers 0.
_UI_EXTERN void uiWindowOnClosing(uiWindow* w, int (*f)(uiWindow* sender, void* data), void* data);
_UI_EXTERN int uiWindowBorderless(uiWindow* w);
_UI_EXTERN void uiWindowSetBorderless(uiWindow* w, int borderless);
_UI_EXTERN void uiWindowSetChild(uiWindow* w, uiControl* child);
_UI_EXTERN int uiWindowMargined(uiWindow* w);
_UI_EXTERN void uiWindowSetMargined(uiWindow* w, int margined);
// New windows are hidden; width and height are a hint for the content size.
_UI_EXTERN uiWindow* uiNewWindow(const char* title, int width, int height, int hasMenubar);

// ---- uiButton ----------------------------------------------------------------------------------

typedef struct uiButton uiButton;
#define uiButton(this) ((uiButton*)(this))
_UI_EXTERN char* uiButtonText(uiButton* b);
_UI_EXTERN void uiButtonSetText(uiButton* b, const char* text);
_UI_EXTERN void uiButtonOnClicked(uiButton* b, void (*f)(uiButton* sender, void* data), void* data);
_UI_EXTERN uiButton* uiNewButton(const char* text);

// ---- uiBox -------------------------------------------------------------------------------------

typedef struct uiBox uiBox;
#define uiBox(this) ((uiBox*)(this))
_UI_EXTERN void uiBoxAppend(uiBox* b, uiControl* child, int stretchy);
// Removes the child at a 0-based index without destroying it.
_UI_EXTERN void uiBoxDelete(uiBox* b, int index);
_UI_EXTERN int uiBoxPadded(uiBox* b);
_UI_EXTERN void uiBoxSetPadded(uiBox* b, int padded);
_UI_EXTERN uiBox* uiNewHorizontalBox(void);
_UI_EXTERN uiBox* uiNewVerticalBox(void);

// ---- uiEntry -----------------------------------------------------------------------------------

typedef struct uiEntry uiEntry;
#define uiEntry(this) ((uiEntry*)(this))
_UI_EXTERN char* uiEntryText(uiEntry* e);
_UI_EXTERN void uiEntrySetText(uiEntry* e, const char* text);
_UI_EXTERN void uiEntryOnChanged(uiEntry* e, void (*f)(uiEntry* sender, void* data), void* data);
_UI_EXTERN int uiEntryReadOnly(uiEntry* e);
_UI_EXTERN void uiEntrySetReadOnly(uiEntry* e, int readonly);
_UI_EXTERN uiEntry* uiNewEntry(void);
_UI_EXTERN uiEntry* uiNewPasswordEntry(void);
_UI_EXTERN uiEntry* uiNewSearchEntry(void);

// ---- uiLabel -----------------------------------------------------------------------------------

typedef struct uiLabel uiLabel;
#define uiLabel(this) ((uiLabel*)(this))
_UI_EXTERN char* uiLabelText(uiLabel* l);
_UI_EXTERN void uiLabelSetText(uiLabel* l, const char* text);
_UI_EXTERN uiLabel* uiNewLabel(const char* text);

// ---- uiGroup -----------------------------------------------------------------------------------

typedef struct uiGroup uiGroup;
#define uiGroup(this) ((uiGroup*)(this))
_UI_EXTERN char* uiGroupTitle(uiGroup* g);
_UI_EXTERN void uiGroupSetTitle(uiGroup* g, const char* title);
_UI_EXTERN void uiGroupSetChild(uiGroup* g, uiControl* c);
_UI_EXTERN int uiGroupMargined(uiGroup* g);
_UI_EXTERN void uiGroupSetMargined(uiGroup* g, int margined);
_UI_EXTERN uiGroup* uiNewGroup(const char* title);

// ---- uiMultilineEntry --------------------------------------------------------------------------

typedef struct uiMultilineEntry uiMultilineEntry;
#define uiMultilineEntry(this) ((uiMultilineEntry*)(this))
_UI_EXTERN char* uiMultilineEntryText(uiMultilineEntry* e);
_UI_EXTERN void uiMultilineEntrySetText(uiMultilineEntry* e, const char* text);
_UI_EXTERN void uiMultilineEntryAppend(uiMultilineEntry* e, const char* text);
_UI_EXTERN void uiMultilineEntryOnChanged(uiMultilineEntry* e,
                                          void (*f)(uiMultilineEntry* sender, void* data),
                                          void* data);
_UI_EXTERN int uiMultilineEntryReadOnly(uiMultilineEntry* e);
_UI_EXTERN void uiMultilineEntrySetReadOnly(uiMultilineEntry* e, int readonly);
_UI_EXTERN uiMultilineEntry* uiNewMultilineEntry(void);
_UI_EXTERN uiMultilineEntry* uiNewNonWrappingMultilineEntry(void);

// ---- menus -------------------------------------------------------------------------------------
// Menus and items are not controls and are freed by uiUninit. All of them must be made before the
// first window with a menu bar; later calls are a programming error (reported, then trapped).

typedef struct uiMenuItem uiMenuItem;
#define uiMenuItem(this) ((uiMenuItem*)(this))
_UI_EXTERN void uiMenuItemEnable(uiMenuItem* m);
_UI_EXTERN void uiMenuItemDisable(uiMenuItem* m);
_UI_EXTERN void uiMenuItemOnClicked(uiMenuItem* m,
                                    void (*f)(uiMenuItem* sender, uiWindow* window, void* data),
                                    void* data);
_UI_EXTERN int uiMenuItemChecked(uiMenuItem* m);
_UI_EXTERN void uiMenuItemSetChecked(uiMenuItem* m, int checked);

typedef struct uiMenu uiMenu;
#define uiMenu(this) ((uiMenu*)(this))
_UI_EXTERN uiMenuItem* uiMenuAppendItem(uiMenu* m, const char* name);
_UI_EXTERN uiMenuItem* uiMenuAppendCheckItem(uiMenu* m, const char* name);
_UI_EXTERN uiMenuItem* uiMenuAppendQuitItem(uiMenu* m);
_UI_EXTERN uiMenuItem* uiMenuAppendPreferencesItem(uiMenu* m);
_UI_EXTERN uiMenuItem* uiMenuAppendAboutItem(uiMenu* m);
_UI_EXTERN void uiMenuAppendSeparator(uiMenu* m);
_UI_EXTERN uiMenu* uiNewMenu(const char* name);

// Our own addition, absent from stock libui (resolve it optionally): removes the item from its menu
// and from every window's menu bar; the item must not be used afterwards.
_UI_EXTERN void uiMenuDeleteItem(uiMenu* m, uiMenuItem* item);

// ---- dialogs -----------------------------------------------------------------------------------

// Modal and blocking. Paths are returned for the caller to free with uiFreeText; NULL on cancel.
_UI_EXTERN char* uiOpenFile(uiWindow* parent);
_UI_EXTERN char* uiSaveFile(uiWindow* parent);
_UI_EXTERN void uiMsgBox(uiWindow* parent, const char* title, const char* description);
_UI_EXTERN void uiMsgBoxError(uiWindow* parent, const char* title, const char* description);

#ifdef __cplusplus
}
#endif

#endif
