// Buttons, boxes, entries, labels, groups and multi-line entries.
#include <vector>

#include "internal.h"

using namespace ui;

namespace {

// Takes the floating reference: the control owns its widget until it is destroyed.
GtkWidget* own(GtkWidget* w) {
    // A new GTK widget starts with a floating reference. Sinking it here gives the control a real
    // one, so a later gtk_container_remove drops just the container's reference and the widget
    // lives on.
    g_object_ref_sink(w);
    return w;
}

// The cast is valid because the uiControl is the first member of Control, and Control is the first
// base of the control structs here. A virtual method or another base placed before Control would
// shift the address and break it.
template <class T>
T* as(uiControl* c) {
    return reinterpret_cast<T*>(c);
}

// Shared tail of the destroy functions. The widget is still used by the first two calls, so the
// unref comes after them. The memory of k itself is left to the caller, which deletes it through
// its real type. Disconnecting by data matches the pointer given to g_signal_connect, which has
// the same address as k.
void unrefAndFree(Control* k) {
    // The widget may outlive the control for a moment inside a container that is being torn
    // down: nothing may call back into the freed control.
    g_signal_handlers_disconnect_by_data(k->widget, k);
    g_object_set_data(G_OBJECT(k->widget), "ui-control", nullptr);
    g_object_unref(k->widget);
    releaseControl(&k->c);
}

}  // namespace

// ---- uiButton -----------------------------------------------------------------------------------

struct uiButton : Control {
    // Not null once the constructor function has run: a no-op stands in when the program sets no
    // handler, so buttonClicked calls it without a check.
    void (*onClicked)(uiButton*, void*);
    void* data;
    gulong clickedSignal;
};

namespace {
void buttonDefault(uiButton*, void*) {}
void buttonClicked(GtkButton*, gpointer p) {
    auto* b = static_cast<uiButton*>(p);
    b->onClicked(b, b->data);
}
void buttonDestroy(uiControl* c) {
    auto* b = as<uiButton>(c);
    unrefAndFree(b);
    delete b;
}
}  // namespace

UI_EXPORT uiButton* uiNewButton(const char* text) {
    auto* b = new uiButton{};
    // fourcc packs the four letters with the first in the highest byte, so "Bton" becomes
    // 0x42746F6E. initControl must run before the signal is connected, since b->widget is read
    // from the control afterwards.
    initControl(b, fourcc("Bton"), own(gtk_button_new_with_label(text ? text : "")), buttonDestroy);
    b->onClicked = buttonDefault;
    b->clickedSignal = g_signal_connect(b->widget, "clicked", G_CALLBACK(buttonClicked), b);
    return b;
}
// Returns a copy made with g_strdup, which the caller releases with uiFreeText. The same holds for
// the other text getters here.
UI_EXPORT char* uiButtonText(uiButton* b) {
    return dupText(gtk_button_get_label(GTK_BUTTON(b->widget)));
}
UI_EXPORT void uiButtonSetText(uiButton* b, const char* text) {
    gtk_button_set_label(GTK_BUTTON(b->widget), text ? text : "");
}
// The handler and its data are replaced together. A null f puts the no-op back instead of storing
// null.
UI_EXPORT void uiButtonOnClicked(uiButton* b, void (*f)(uiButton*, void*), void* data) {
    b->onClicked = f ? f : buttonDefault;
    b->data = data;
}

// ---- uiBox --------------------------------------------------------------------------------------

namespace {
// One entry per child, in packing order; its position in the vector is the index that uiBoxDelete
// takes.
struct BoxChild {
    uiControl* c;
    bool stretchy;
    // The child's own packing flags, restored when it leaves the box.
    gboolean oldExpand;
    GtkAlign oldAlign;
};
}  // namespace

struct uiBox : Control {
    bool vertical;
    bool padded;
    // The group works along the box's own axis, making its members request the size of the
    // largest. Two stretchy children wanting 40 and 100 pixels both request 100, and with 60 to
    // spare each ends up at 130.
    GtkSizeGroup* stretchyGroup;  // stretchy children share spare space equally
    std::vector<BoxChild>* children;
};

namespace {
// Destroying a box destroys the children still in it, unlike uiBoxDelete, which hands the child
// back. Each child is detached from its parent before its own destroy runs, and the box's widget
// goes last.
void boxDestroy(uiControl* c) {
    auto* b = as<uiBox>(c);
    for (BoxChild& bc : *b->children) {
        detachChild(bc.c);
        uiControlDestroy(bc.c);
    }
    delete b->children;
    g_object_unref(b->stretchyGroup);
    unrefAndFree(b);
    delete b;
}
uiBox* newBox(GtkOrientation o) {
    auto* b = new uiBox{};
    initControl(b, fourcc("BoxL"), own(gtk_box_new(o, 0)), boxDestroy);
    b->vertical = o == GTK_ORIENTATION_VERTICAL;
    // Created with a plain reference that belongs to the box, which is why boxDestroy unrefs it.
    b->stretchyGroup =
        gtk_size_group_new(b->vertical ? GTK_SIZE_GROUP_VERTICAL : GTK_SIZE_GROUP_HORIZONTAL);
    b->children = new std::vector<BoxChild>();
    return b;
}
}  // namespace

UI_EXPORT uiBox* uiNewHorizontalBox(void) {
    return newBox(GTK_ORIENTATION_HORIZONTAL);
}
UI_EXPORT uiBox* uiNewVerticalBox(void) {
    return newBox(GTK_ORIENTATION_VERTICAL);
}

// Saves the child's expand flag and alignment for the packing axis, overrides them, then packs the
// widget. The other axis is left as the child had it.
UI_EXPORT void uiBoxAppend(uiBox* b, uiControl* child, int stretchy) {
    GtkWidget* w = widgetOf(child);
    BoxChild bc{child, stretchy != 0, FALSE, GTK_ALIGN_FILL};
    if (b->vertical) {
        bc.oldExpand = gtk_widget_get_vexpand(w);
        bc.oldAlign = gtk_widget_get_valign(w);
        // Set explicitly even when the child is not stretchy: an explicit FALSE stops GTK from
        // deriving the flag from widgets further down, which would make a nested box with a
        // stretchy child take spare space.
        gtk_widget_set_vexpand(w, stretchy != 0);
        gtk_widget_set_valign(w, GTK_ALIGN_FILL);
    } else {
        bc.oldExpand = gtk_widget_get_hexpand(w);
        bc.oldAlign = gtk_widget_get_halign(w);
        gtk_widget_set_hexpand(w, stretchy != 0);
        gtk_widget_set_halign(w, GTK_ALIGN_FILL);
    }
    gtk_container_add(GTK_CONTAINER(b->widget), w);
    if (bc.stretchy) gtk_size_group_add_widget(b->stretchyGroup, w);
    b->children->push_back(bc);
    // Comes after the widget is in the container, because attachChild may show it.
    attachChild(child, &b->c);
}

// Takes the child out without destroying it. The control's own reference keeps the widget alive
// after the container lets go, so the caller may append it elsewhere or destroy it.
UI_EXPORT void uiBoxDelete(uiBox* b, int index) {
    // The sign is tested before the cast, since a negative int would turn into a huge size_t.
    // userBug does not return, so the code below can rely on a valid index.
    if (index < 0 || size_t(index) >= b->children->size())
        userBug("uiBoxDelete: index %d out of range (%zu children)", index, b->children->size());
    // Copied, not referenced: the erase below moves later entries down. With children A, B, C,
    // deleting index 1 leaves C in that slot.
    BoxChild bc = (*b->children)[size_t(index)];
    b->children->erase(b->children->begin() + index);
    GtkWidget* w = widgetOf(bc.c);
    if (bc.stretchy) gtk_size_group_remove_widget(b->stretchyGroup, w);
    gtk_container_remove(GTK_CONTAINER(b->widget), w);
    // Puts back the flags on the same axis that uiBoxAppend changed, so the child carries no trace
    // of this box's stretching into its next container.
    if (b->vertical) {
        gtk_widget_set_vexpand(w, bc.oldExpand);
        gtk_widget_set_valign(w, bc.oldAlign);
    } else {
        gtk_widget_set_hexpand(w, bc.oldExpand);
        gtk_widget_set_halign(w, bc.oldAlign);
    }
    detachChild(bc.c);
}

UI_EXPORT int uiBoxPadded(uiBox* b) {
    return b->padded;
}
UI_EXPORT void uiBoxSetPadded(uiBox* b, int padded) {
    b->padded = padded != 0;
    // Spacing lies between children, not around the edge. A padded horizontal box with three
    // children gains two gaps of 12, 24 pixels in all; a vertical one gains 12.
    gtk_box_set_spacing(GTK_BOX(b->widget), b->padded ? (b->vertical ? 6 : 12) : 0);
}

// ---- uiEntry ------------------------------------------------------------------------------------

struct uiEntry : Control {
    void (*onChanged)(uiEntry*, void*);
    void* data;
    gulong changedSignal;
    bool search;
    // Covers the "changed" signals that GTK emits synchronously while the text is being set. It is
    // no help for "search-changed", which can arrive after the flag is down again; userEdited
    // handles that case.
    bool settingText;  // inside uiEntrySetText
    bool userEdited;   // search entries: a user edit is waiting for the delayed signal
};

namespace {
void entryDefault(uiEntry*, void*) {}
// Plain and password entries report at once. A search entry just notes the edit, so typing three
// letters quickly marks it three times and leads to one onChanged call from entrySearchChanged.
void entryChanged(GtkEditable*, gpointer p) {
    auto* e = static_cast<uiEntry*>(p);
    if (e->settingText) return;
    if (e->search) {
        e->userEdited = true;  // reported by search-changed once the entry's delay has passed
        return;
    }
    e->onChanged(e, e->data);
}
void entrySearchChanged(GtkSearchEntry*, gpointer p) {
    // The delayed signal also follows text set by the program; only user edits are reported.
    auto* e = static_cast<uiEntry*>(p);
    if (!e->userEdited) return;
    // Cleared before the callback, so that an edit made while the program's handler runs can mark
    // the entry anew.
    e->userEdited = false;
    e->onChanged(e, e->data);
}
void entryDestroy(uiControl* c) {
    auto* e = as<uiEntry>(c);
    unrefAndFree(e);
    delete e;
}
uiEntry* newEntry(GtkWidget* w, bool search) {
    auto* e = new uiEntry{};
    initControl(e, fourcc("Entr"), own(w), entryDestroy);
    e->onChanged = entryDefault;
    e->search = search;
    e->changedSignal = g_signal_connect(w, "changed", G_CALLBACK(entryChanged), e);
    // Search entries connect both signals: "changed" tells whose edit it was, "search-changed"
    // tells when to report it.
    if (search) g_signal_connect(w, "search-changed", G_CALLBACK(entrySearchChanged), e);
    return e;
}
}  // namespace

UI_EXPORT uiEntry* uiNewEntry(void) {
    return newEntry(gtk_entry_new(), false);
}
UI_EXPORT uiEntry* uiNewPasswordEntry(void) {
    GtkWidget* w = gtk_entry_new();
    // Affects just what is drawn; uiEntryText still returns the real characters.
    gtk_entry_set_visibility(GTK_ENTRY(w), FALSE);
    return newEntry(w, false);
}
UI_EXPORT uiEntry* uiNewSearchEntry(void) {
    return newEntry(gtk_search_entry_new(), true);
}
UI_EXPORT char* uiEntryText(uiEntry* e) {
    return dupText(gtk_entry_get_text(GTK_ENTRY(e->widget)));
}
// Setting text from the program does not call onChanged. The flag must be lowered again after the
// call, or later typing would go unreported.
UI_EXPORT void uiEntrySetText(uiEntry* e, const char* text) {
    e->settingText = true;
    gtk_entry_set_text(GTK_ENTRY(e->widget), text ? text : "");
    e->settingText = false;
}
UI_EXPORT void uiEntryOnChanged(uiEntry* e, void (*f)(uiEntry*, void*), void* data) {
    e->onChanged = f ? f : entryDefault;
    e->data = data;
}
// The sense is inverted against GTK's editable flag. Any nonzero value given to the setter makes
// the entry read-only, and this then returns 1.
UI_EXPORT int uiEntryReadOnly(uiEntry* e) {
    return !gtk_editable_get_editable(GTK_EDITABLE(e->widget));
}
UI_EXPORT void uiEntrySetReadOnly(uiEntry* e, int readonly) {
    gtk_editable_set_editable(GTK_EDITABLE(e->widget), readonly == 0);
}

// ---- uiLabel ------------------------------------------------------------------------------------

struct uiLabel : Control {};

namespace {
void labelDestroy(uiControl* c) {
    auto* l = as<uiLabel>(c);
    unrefAndFree(l);
    delete l;
}
}  // namespace

UI_EXPORT uiLabel* uiNewLabel(const char* text) {
    auto* l = new uiLabel{};
    GtkWidget* w = gtk_label_new(text ? text : "");
    // Keeps the text in the top left corner when the container gives the label more room than it
    // needs.
    gtk_label_set_xalign(GTK_LABEL(w), 0);
    gtk_label_set_yalign(GTK_LABEL(w), 0);
    initControl(l, fourcc("Labl"), own(w), labelDestroy);
    return l;
}
UI_EXPORT char* uiLabelText(uiLabel* l) {
    return dupText(gtk_label_get_text(GTK_LABEL(l->widget)));
}
// The text is taken literally, not as markup: "<b>" shows as those three characters.
UI_EXPORT void uiLabelSetText(uiLabel* l, const char* text) {
    gtk_label_set_text(GTK_LABEL(l->widget), text ? text : "");
}

// ---- uiGroup ------------------------------------------------------------------------------------

struct uiGroup : Control {
    // Both widget pointers are borrowed. The frame holds title and inner, so they stay valid as
    // long as the control keeps the frame.
    GtkWidget* title;  // the bold label widget of the frame
    GtkWidget* inner;  // box around the child, so that the margin leaves the title out
    uiControl* child;
    bool margined;
};

namespace {
// A child still in the group is destroyed with it. The pointer is cleared first, so the group does
// not refer to a control that is being destroyed.
void groupDestroy(uiControl* c) {
    auto* g = as<uiGroup>(c);
    if (g->child) {
        uiControl* child = g->child;
        g->child = nullptr;
        detachChild(child);
        uiControlDestroy(child);
    }
    unrefAndFree(g);
    delete g;
}
}  // namespace

UI_EXPORT uiGroup* uiNewGroup(const char* title) {
    auto* g = new uiGroup{};
    GtkWidget* frame = gtk_frame_new(nullptr);
    gtk_frame_set_shadow_type(GTK_FRAME(frame), GTK_SHADOW_NONE);
    g->title = gtk_label_new(title ? title : "");
    PangoAttrList* bold = pango_attr_list_new();
    pango_attr_list_insert(bold, pango_attr_weight_new(PANGO_WEIGHT_BOLD));
    gtk_label_set_attributes(GTK_LABEL(g->title), bold);
    // The label holds its own reference to the list, so the one from pango_attr_list_new is given
    // up here.
    pango_attr_list_unref(bold);
    gtk_widget_show(g->title);
    gtk_frame_set_label_widget(GTK_FRAME(frame), g->title);
    gtk_frame_set_label_align(GTK_FRAME(frame), 0.0, 0.5);
    g->inner = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    // Title and inner box are not controls, so attachChild will not show them; they are shown by
    // hand.
    gtk_widget_show(g->inner);
    gtk_container_add(GTK_CONTAINER(frame), g->inner);
    // The AppKit layer finds the box's content view here.
    g_object_set_data(G_OBJECT(frame), "ui-content-view", g->inner);
    initControl(g, fourcc("Grpb"), own(frame), groupDestroy);
    return g;
}
UI_EXPORT char* uiGroupTitle(uiGroup* g) {
    return dupText(gtk_label_get_text(GTK_LABEL(g->title)));
}
UI_EXPORT void uiGroupSetTitle(uiGroup* g, const char* title) {
    gtk_label_set_text(GTK_LABEL(g->title), title ? title : "");
}
// The previous child is taken out but not destroyed; it goes back to the caller, as with
// uiBoxDelete. A null c just empties the group.
UI_EXPORT void uiGroupSetChild(uiGroup* g, uiControl* c) {
    if (g->child) {
        gtk_container_remove(GTK_CONTAINER(g->inner), widgetOf(g->child));
        detachChild(g->child);
        g->child = nullptr;
    }
    if (!c) return;
    GtkWidget* w = widgetOf(c);
    // Expanding and filling on both axes makes the child take the whole inner box.
    gtk_widget_set_hexpand(w, TRUE);
    gtk_widget_set_vexpand(w, TRUE);
    gtk_widget_set_halign(w, GTK_ALIGN_FILL);
    gtk_widget_set_valign(w, GTK_ALIGN_FILL);
    gtk_container_add(GTK_CONTAINER(g->inner), w);
    g->child = c;
    attachChild(c, &g->c);
}
UI_EXPORT int uiGroupMargined(uiGroup* g) {
    return g->margined;
}
UI_EXPORT void uiGroupSetMargined(uiGroup* g, int margined) {
    g->margined = margined != 0;
    // The border goes on the inner box, 12 pixels on each side, so the title stays where it is.
    gtk_container_set_border_width(GTK_CONTAINER(g->inner), g->margined ? 12 : 0);
}

// ---- uiMultilineEntry ---------------------------------------------------------------------------

struct uiMultilineEntry : Control {
    // Borrowed, like the buffer: the control owns the scrolled window, which holds the view, which
    // holds the buffer.
    GtkWidget* textView;
    GtkTextBuffer* buffer;
    void (*onChanged)(uiMultilineEntry*, void*);
    void* data;
    gulong changedSignal;
};

namespace {
void mlDefault(uiMultilineEntry*, void*) {}
// The setter and append functions block this handler, so text they write is not reported to the
// program.
void mlChanged(GtkTextBuffer*, gpointer p) {
    auto* e = static_cast<uiMultilineEntry*>(p);
    e->onChanged(e, e->data);
}
void mlDestroy(uiControl* c) {
    auto* e = as<uiMultilineEntry>(c);
    // The handler sits on the buffer, not on the control's widget, so unrefAndFree would miss it.
    // It must go first, because the buffer may vanish with the widget.
    g_signal_handlers_disconnect_by_data(e->buffer, e);
    unrefAndFree(e);
    delete e;
}
uiMultilineEntry* newMultiline(bool wrap) {
    auto* e = new uiMultilineEntry{};
    GtkWidget* sw = gtk_scrolled_window_new(nullptr, nullptr);
    gtk_scrolled_window_set_shadow_type(GTK_SCROLLED_WINDOW(sw), GTK_SHADOW_IN);
    // Wrapped text scrolls vertically only; without wrapping, a horizontal bar appears when a line
    // is wider than the view.
    gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(sw),
                                   wrap ? GTK_POLICY_NEVER : GTK_POLICY_AUTOMATIC,
                                   GTK_POLICY_AUTOMATIC);
    e->textView = gtk_text_view_new();
    gtk_text_view_set_wrap_mode(GTK_TEXT_VIEW(e->textView), wrap ? GTK_WRAP_WORD : GTK_WRAP_NONE);
    gtk_widget_show(e->textView);
    gtk_container_add(GTK_CONTAINER(sw), e->textView);
    e->buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(e->textView));
    initControl(e, fourcc("MlnE"), own(sw), mlDestroy);
    e->onChanged = mlDefault;
    e->changedSignal = g_signal_connect(e->buffer, "changed", G_CALLBACK(mlChanged), e);
    return e;
}
}  // namespace

UI_EXPORT uiMultilineEntry* uiNewMultilineEntry(void) {
    return newMultiline(true);
}
UI_EXPORT uiMultilineEntry* uiNewNonWrappingMultilineEntry(void) {
    return newMultiline(false);
}
UI_EXPORT char* uiMultilineEntryText(uiMultilineEntry* e) {
    GtkTextIter start, end;
    gtk_text_buffer_get_bounds(e->buffer, &start, &end);
    // TRUE includes text hidden by tags. GTK already returns a new string to be freed with g_free,
    // so dupText is not needed and uiFreeText fits.
    return gtk_text_buffer_get_text(e->buffer, &start, &end, TRUE);
}
UI_EXPORT void uiMultilineEntrySetText(uiMultilineEntry* e, const char* text) {
    // Blocks this one handler, so GTK's own listeners on the buffer still update the view. Blocks
    // are counted, so each needs its matching unblock. The length -1 means the text ends at its
    // null byte.
    g_signal_handler_block(e->buffer, e->changedSignal);
    gtk_text_buffer_set_text(e->buffer, text ? text : "", -1);
    g_signal_handler_unblock(e->buffer, e->changedSignal);
}
// Adds the text exactly as given, with no line break: "a" followed by "b" gives "ab".
UI_EXPORT void uiMultilineEntryAppend(uiMultilineEntry* e, const char* text) {
    GtkTextIter end;
    gtk_text_buffer_get_end_iter(e->buffer, &end);
    g_signal_handler_block(e->buffer, e->changedSignal);
    gtk_text_buffer_insert(e->buffer, &end, text ? text : "", -1);
    g_signal_handler_unblock(e->buffer, e->changedSignal);
}
UI_EXPORT void uiMultilineEntryOnChanged(uiMultilineEntry* e, void (*f)(uiMultilineEntry*, void*),
                                         void* data) {
    e->onChanged = f ? f : mlDefault;
    e->data = data;
}
UI_EXPORT int uiMultilineEntryReadOnly(uiMultilineEntry* e) {
    return !gtk_text_view_get_editable(GTK_TEXT_VIEW(e->textView));
}
UI_EXPORT void uiMultilineEntrySetReadOnly(uiMultilineEntry* e, int readonly) {
    gtk_text_view_set_editable(GTK_TEXT_VIEW(e->textView), readonly == 0);
}
