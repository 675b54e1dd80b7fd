// What the toolkit lacks, reached through the AppKit object behind a control: native(), buttons
// with a key equivalent and a highlighted look, and a window's keyboard focus.
#pragma once

#include <AppKit/AppKit.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "toolkit/toolkit.h"

namespace views {

// The AppKit object behind a control: an NSWindow for a window (and so a sheet), an NSBox for a
// group, an NSButton for a button, the text field for an entry, an NSView otherwise. It belongs to
// the toolkit and is valid while the control exists. std::logic_error for a destroyed control.
std::shared_ptr<NSResponder> native(const toolkit::Control& control);
std::shared_ptr<NSWindow> native(const toolkit::Window& window);
std::shared_ptr<NSButton> native(const toolkit::Button& button);
std::shared_ptr<NSBox> native(const toolkit::Group& group);

// A toolkit button with a key equivalent: a one-character text (Escape "\x1b", Return "\r") that
// presses the button while its window or sheet is the key window.
class Button : public toolkit::Button {
  public:
    // std::invalid_argument for a key that is not exactly one character.
    explicit Button(std::string_view text, std::function<void()> on_clicked = {},
                    std::optional<std::string> key = std::nullopt, toolkit::States states = {});

    const std::optional<std::string>& key() const { return key_; }
    std::shared_ptr<NSButton> native() const { return views::native(*this); }
    // Draws the button highlighted; does not press it.
    void highlight();

  private:
    static std::string_view checked(std::string_view text, const std::optional<std::string>& key);
    std::optional<std::string> key_;
};

// A toolkit window that can tell and move the keyboard focus.
class Window : public toolkit::Window {
  public:
    using toolkit::Window::Window;

    std::shared_ptr<NSWindow> native() const { return views::native(*this); }
    // The first responder: the focused control's object, or the window itself when none is.
    std::shared_ptr<NSResponder> focus() const;
    // The window itself: no control keeps the focus. A control of the window: it takes the focus,
    // unless it holds it already (then nothing is called, so an entry keeps its selection).
    void focus(const toolkit::Control& target);
};

}  // namespace views
