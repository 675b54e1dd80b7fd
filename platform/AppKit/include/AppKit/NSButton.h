// NSControl, NSButton and NSTextField on GTK's buttons and entries. Key equivalents: "\r" (Return,
// also keypad Enter) and "\x1b" (Escape) press the button when typed in its window or sheet while
// that window is the key window and the button is visible and enabled; any other one-character
// equivalent needs the Control key (the Command key's stand-in on Linux).
#pragma once

#include <AppKit/NSView.h>

#include <string>

class NSControl : public NSView {
  protected:
    using NSView::NSView;
    friend class NSResponder;
};

class NSButton : public NSControl {
  public:
    static std::shared_ptr<NSButton> fromHandle(uintptr_t handle);
    static std::shared_ptr<NSButton> fromHandle(void* w) {
        return fromHandle(reinterpret_cast<uintptr_t>(w));
    }

    const std::string& keyEquivalent() const { return keyEquivalent_; }
    void setKeyEquivalent(const std::string& key);
    // Draws the button pressed (true) or normal (false); does not press it.
    void highlight(bool flag);
    bool isHighlighted() const;

  protected:
    using NSControl::NSControl;
    friend class NSResponder;

  private:
    std::string keyEquivalent_;
    bool hooked_ = false;
};

// A one-line text field (a toolkit entry); used as a responder.
class NSTextField : public NSControl {
  public:
    std::string stringValue() const;

  protected:
    using NSControl::NSControl;
    friend class NSResponder;
};
