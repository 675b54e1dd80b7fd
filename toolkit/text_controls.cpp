/*
 * Wraps the toolkit's label and its single-line and multi-line entries. The constructors make the
 * toolkit object, hand it to created() and only then use the setters, because label() and entry()
 * reach the object through live(). Entry texts are read from the toolkit on each call, whereas
 * Label answers from its own copy. Edits in a single-line entry travel from the toolkit through
 * the trampoline to changed() and on to on_changed_.
 */
#include "toolkit/text_controls.h"

#include "toolkit/library.h"
#include "toolkit/values.h"

namespace toolkit {

using detail::CText;
using detail::from_toolkit;
using detail::to_toolkit;

// ---- Label -------------------------------------------------------------------------------------

Label::Label(std::optional<std::string_view> text, States states)
    : Control(states), string_(text.value_or(std::string_view{})) {
    // An absent text has already become an empty string_, so the toolkit and text() start from the
    // same value.
    created(reinterpret_cast<uiControl*>(api().uiNewLabel(to_toolkit(string_).get())));
    apply_states();
}

uiLabel* Label::label() const {
    return reinterpret_cast<uiLabel*>(live());
}

void Label::text(std::string_view text) {
    if (text == string_) return;
    uiLabel* self = label();
    // The label and the bytes are both obtained before string_ changes: if either step throws, the
    // stored text is still the one last given to the toolkit.
    CText bytes = to_toolkit(text);
    string_ = text;
    api().uiLabelSetText(self, bytes.get());
}

// ---- EntryControl ------------------------------------------------------------------------------

EntryControl::EntryControl(Kind kind, EntryOptions options)
    : Control(States{options.enabled, options.visible}) {
    const Api& a = api();
    created(
        reinterpret_cast<uiControl*>(kind == Kind::plain ? a.uiNewEntry() : a.uiNewSearchEntry()));
    if (options.text) text(*options.text);
    if (options.readonly) readonly(*options.readonly);
    // Registered last, so that the initial text never runs it.
    if (options.on_changed) {
        set_on_changed(std::move(options.on_changed));
    } else {
        // Registers without a handler too, so that changed() can reach an overridden on_changed().
        register_changed();
    }
    // Comes last, so that enabled and visible are applied to an entry that already has its text
    // and callback.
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
    if (on_changed_.replace(std::move(f))) register_changed();
}

void EntryControl::changed() {
    on_changed_.run([this] { on_changed(); });
}

void EntryControl::register_changed() {
    auto* callback = callbacks_.add([this] { changed(); }, "on_changed of an entry");
    api().uiEntryOnChanged(entry(), detail::trampoline, callback);
}

// ---- MultilineEntry ----------------------------------------------------------------------------

MultilineEntry::MultilineEntry(MultilineEntryOptions options)
    : Control(States{options.enabled, options.visible}) {
    const Api& a = api();
    created(reinterpret_cast<uiControl*>(options.wrap ? a.uiNewMultilineEntry()
                                                      : a.uiNewNonWrappingMultilineEntry()));
    // Read-only bars the user's typing and not the program's calls, so the initial text can still
    // be appended after it.
    if (options.readonly) readonly(*options.readonly);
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

}  // namespace toolkit
