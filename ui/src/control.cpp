// The uiControl table, the default GTK implementations and container plumbing.
#include <map>

#include "internal.h"

namespace ui {

namespace {

// Every control alive, with how its memory is freed. UI thread only.
std::map<uiControl*, void (*)(uiControl*)>& live() {
    // Created on first use, so it does not depend on the order in which static objects are
    // initialised. A null function marks a control set up by initControl().
    static std::map<uiControl*, void (*)(uiControl*)> m;
    return m;
}

// Valid only for controls set up by initControl(), where the uiControl is embedded in a Control.
// One from uiAllocControl() may be no larger than a uiControl, so the fields behind it must not be
// touched.
Control* ctl(uiControl* c) {
    return reinterpret_cast<Control*>(c);
}

uintptr_t defHandle(uiControl* c) {
    return reinterpret_cast<uintptr_t>(ctl(c)->widget);
}
uiControl* defParent(uiControl* c) {
    return ctl(c)->parent;
}
void defSetParent(uiControl* c, uiControl* parent) {
    // Verified while the old parent is still recorded, since the check compares the two.
    uiControlVerifySetParent(c, parent);
    ctl(c)->parent = parent;
}
int defToplevel(uiControl*) {
    return 0;
}
int defVisible(uiControl* c) {
    return gtk_widget_get_visible(ctl(c)->widget);
}
void defShow(uiControl* c) {
    // Remembered apart from GTK's own flag, so that attachChild() can tell a deliberate hide from
    // a widget that was simply never shown.
    ctl(c)->explicitlyHidden = false;
    gtk_widget_show(ctl(c)->widget);
}
void defHide(uiControl* c) {
    ctl(c)->explicitlyHidden = true;
    gtk_widget_hide(ctl(c)->widget);
}
int defEnabled(uiControl* c) {
    // Reports the control's own flag, ignoring disabled ancestors; uiControlEnabledToUser() takes
    // those into account.
    return gtk_widget_get_sensitive(ctl(c)->widget);
}
void defEnable(uiControl* c) {
    gtk_widget_set_sensitive(ctl(c)->widget, TRUE);
}
void defDisable(uiControl* c) {
    gtk_widget_set_sensitive(ctl(c)->widget, FALSE);
}

void freeAllocated(uiControl* c) {
    g_free(c);
}

}  // namespace

// Fills the table with the defaults and registers the control. The caller supplies the memory and
// the Destroy function.
void initControl(Control* k, uint32_t typeSig, GtkWidget* widget, void (*destroy)(uiControl*)) {
    k->c.Signature = kControlSignature;
    k->c.OSSignature = kUnixSignature;
    k->c.TypeSignature = typeSig;
    k->c.Destroy = destroy;
    k->c.Handle = defHandle;
    k->c.Parent = defParent;
    k->c.SetParent = defSetParent;
    k->c.Toplevel = defToplevel;
    k->c.Visible = defVisible;
    k->c.Show = defShow;
    k->c.Hide = defHide;
    k->c.Enabled = defEnabled;
    k->c.Enable = defEnable;
    k->c.Disable = defDisable;
    k->widget = widget;
    k->parent = nullptr;
    k->addedBefore = false;
    k->explicitlyHidden = false;
    // The widget knows its control, so that code holding only the handle can find it.
    g_object_set_data(G_OBJECT(widget), "ui-control", &k->c);
    live()[&k->c] = nullptr;
}

// Removes the control from the registry, then frees the memory if it came from uiAllocControl().
// For controls from initControl() the stored function is null, and their memory is left to the
// caller.
void releaseControl(uiControl* c) {
    auto it = live().find(c);
    if (it == live().end()) userBug("freeing a control that libui does not know: %p", (void*)c);
    auto freeFn = it->second;
    live().erase(it);
    if (freeFn) freeFn(c);
}

size_t liveControls() {
    return live().size();
}

// False both for unknown controls and for those from uiAllocControl().
bool ownControl(uiControl* c) {
    auto it = live().find(c);
    return it != live().end() && it->second == nullptr;
}

// Shows a control the first time it gets a parent, unless it was hidden explicitly before. Later
// attachments leave its visibility alone, so a control hidden, detached and attached again stays
// hidden.
void attachChild(uiControl* child, uiControl* parent) {
    uiControlSetParent(child, parent);
    auto* k = ctl(child);
    // ownControl() must come first: only then may addedBefore be read, as other controls need not
    // have that field.
    if (ownControl(child) && !k->addedBefore) {
        if (!k->explicitlyHidden) uiControlShow(child);
        k->addedBefore = true;
    }
}

void detachChild(uiControl* child) {
    uiControlSetParent(child, nullptr);
}

}  // namespace ui

using namespace ui;

// Containers must detach a child before destroying it through this call, because a control with a
// parent is refused.
UI_EXPORT void uiControlDestroy(uiControl* c) {
    if (uiControlParent(c) != nullptr)
        userBug(
            "destroying a control (%p) that still has a parent; detach it or destroy the parent",
            (void*)c);
    c->Destroy(c);
}
UI_EXPORT uintptr_t uiControlHandle(uiControl* c) {
    return c->Handle(c);
}
UI_EXPORT uiControl* uiControlParent(uiControl* c) {
    return c->Parent(c);
}
UI_EXPORT void uiControlSetParent(uiControl* c, uiControl* parent) {
    c->SetParent(c, parent);
}
UI_EXPORT int uiControlToplevel(uiControl* c) {
    return c->Toplevel(c);
}
UI_EXPORT int uiControlVisible(uiControl* c) {
    return c->Visible(c);
}
UI_EXPORT void uiControlShow(uiControl* c) {
    c->Show(c);
}
UI_EXPORT void uiControlHide(uiControl* c) {
    c->Hide(c);
}
UI_EXPORT int uiControlEnabled(uiControl* c) {
    return c->Enabled(c);
}
UI_EXPORT void uiControlEnable(uiControl* c) {
    c->Enable(c);
}
UI_EXPORT void uiControlDisable(uiControl* c) {
    c->Disable(c);
}

UI_EXPORT int uiControlEnabledToUser(uiControl* c) {
    // Walks from the control up to its topmost ancestor; one disabled link is enough to answer 0.
    for (; c != nullptr; c = uiControlParent(c))
        if (!uiControlEnabled(c)) return 0;
    return 1;
}

UI_EXPORT uiControl* uiAllocControl(size_t n, uint32_t OSsig, uint32_t typesig,
                                    const char* typenamestr) {
    if (n < sizeof(uiControl)) userBug("uiAllocControl(%s): size %zu is too small", typenamestr, n);
    // The memory is zeroed, so the function table is null. The caller must fill it before using
    // the uiControlXxx calls, and also before uiFreeControl(), which asks for the parent through
    // the table.
    auto* c = static_cast<uiControl*>(g_malloc0(n));
    c->Signature = kControlSignature;
    c->OSSignature = OSsig;
    c->TypeSignature = typesig;
    live()[c] = freeAllocated;
    return c;
}

UI_EXPORT void uiFreeControl(uiControl* c) {
    if (uiControlParent(c) != nullptr)
        userBug("freeing a control (%p) that still has a parent", (void*)c);
    releaseControl(c);
}

// Allows only two changes: from no parent to one, and from one to none. Moving a control from one
// container to another therefore takes a detach first, and even setting the same parent twice is
// reported.
UI_EXPORT void uiControlVerifySetParent(uiControl* c, uiControl* parent) {
    if (uiControlToplevel(c)) userBug("a toplevel control (%p) cannot have a parent", (void*)c);
    uiControl* cur = uiControlParent(c);
    if (parent != nullptr && cur != nullptr)
        userBug("control %p already has parent %p; detach it before giving it to %p", (void*)c,
                (void*)cur, (void*)parent);
    if (parent == nullptr && cur == nullptr)
        userBug("control %p has no parent to remove", (void*)c);
}

UI_EXPORT void uiUserBugCannotSetParentOnToplevel(const char* type) {
    userBug("a %s cannot have a parent: it is a toplevel", type);
}
