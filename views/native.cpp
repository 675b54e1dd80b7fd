/*
 * Reaches AppKit objects through the toolkit's control handles and builds key equivalents,
 * highlighting and keyboard focus on them. The native overloads are chosen by the argument's
 * static type, so a button passed as a Control comes back as an NSResponder. The classes store no
 * AppKit object; their methods look it up again when called.
 */
#include "views/native.h"

#include <stdexcept>

namespace views {

namespace {

uintptr_t live_handle(const toolkit::Control& control) {
    // handle() refuses a destroyed control.
    return control.handle();
}

// One character: exactly one UTF-8 sequence (encode refuses malformed ones).
bool is_one_character(const std::string& text) {
    toolkit::encode(text);  // std::invalid_argument for malformed text
    size_t lead_bytes = 0;
    // Continuation bytes, 10xxxxxx, are not counted: C3 A9 counts once and is one character, while
    // an empty text counts zero and is refused.
    for (unsigned char byte : text) lead_bytes += (byte & 0xC0) != 0x80;
    return lead_bytes == 1;
}

}  // namespace

std::shared_ptr<NSResponder> native(const toolkit::Control& control) {
    return NSResponder::fromHandle(live_handle(control));
}

std::shared_ptr<NSWindow> native(const toolkit::Window& window) {
    return NSWindow::fromHandle(live_handle(window));
}

std::shared_ptr<NSButton> native(const toolkit::Button& button) {
    return NSButton::fromHandle(live_handle(button));
}

std::shared_ptr<NSBox> native(const toolkit::Group& group) {
    return NSBox::fromHandle(live_handle(group));
}

// The call to checked runs while the base's arguments are evaluated, before key is moved into
// key_.
Button::Button(std::string_view text, std::function<void()> on_clicked,
               std::optional<std::string> key, toolkit::States states)
    : toolkit::Button(checked(text, key), std::move(on_clicked), states), key_(std::move(key)) {
    if (key_) native()->setKeyEquivalent(*key_);
}

std::string_view Button::checked(std::string_view text, const std::optional<std::string>& key) {
    // Refused before the toolkit button exists, so that none is left behind.
    if (key && !is_one_character(*key)) {
        throw std::invalid_argument("A key equivalent is one character, not \"" + *key + "\"");
    }
    return text;
}

void Button::highlight() {
    native()->highlight(true);
}

std::shared_ptr<NSResponder> Window::focus() const {
    return native()->firstResponder();
}

void Window::focus(const toolkit::Control& target) {
    auto window = native();
    if (&target == this) {
        // A null responder makes the window itself the first responder.
        window->makeFirstResponder(nullptr);
        return;
    }
    auto responder = views::native(target);
    if (responder != window->firstResponder()) window->makeFirstResponder(responder);
}

}  // namespace views
