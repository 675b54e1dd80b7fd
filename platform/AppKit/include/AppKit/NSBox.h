// NSBox: a titled box (the toolkit's group). Its content view is the box inside the frame that
// holds the group's child. Simplification: the default content view margins are (0, 0), not (5, 5).
#pragma once

#include <AppKit/NSView.h>

#include <string>

typedef unsigned long NSUInteger;
typedef NSUInteger NSTitlePosition;
enum : NSTitlePosition {
    NSNoTitle = 0,
    NSAboveTop = 1,
    NSAtTop = 2,
    NSBelowTop = 3,
    NSAboveBottom = 4,
    NSAtBottom = 5,
    NSBelowBottom = 6,
};

class NSBox : public NSView {
  public:
    static std::shared_ptr<NSBox> fromHandle(uintptr_t handle);
    static std::shared_ptr<NSBox> fromHandle(void* w) {
        return fromHandle(reinterpret_cast<uintptr_t>(w));
    }

    std::shared_ptr<NSView> contentView() const;
    NSSize contentViewMargins() const { return margins_; }
    void setContentViewMargins(NSSize margins);
    NSTitlePosition titlePosition() const { return titlePosition_; }
    // NSNoTitle hides the title; every other position shows it at the top.
    void setTitlePosition(NSTitlePosition position);

  protected:
    using NSView::NSView;
    friend class NSResponder;

  private:
    NSSize margins_{0, 0};
    NSTitlePosition titlePosition_ = NSAtTop;
};
