// NSWindow on a toolkit window (a GtkWindow). The content view is the toolkit's content area
// (below the menu bar, which on Linux is inside the window); frame() is the whole window with the
// window manager's title bar and borders, in screen coordinates with the origin bottom-left.
// Sheets: beginSheet shows the sheet as a modal window attached to this one (transient, centred on
// it, without a close box) and endSheet hides it again; a second sheet waits until the first ends.
// Simplifications: center() centres in the screen's visible frame; before the window is first
// shown its frame has no borders (the window manager adds them when it shows the window).
#pragma once

#include <AppKit/NSResponder.h>
#include <AppKit/NSView.h>

#include <deque>
#include <functional>
#include <string>

class NSScreen;

typedef long NSInteger;
typedef NSInteger NSModalResponse;
enum : NSModalResponse {
    NSModalResponseOK = 1,
    NSModalResponseCancel = 0,
    NSModalResponseStop = -1000,
    NSModalResponseAbort = -1001,
    NSModalResponseContinue = -1002,
};

class NSWindow : public NSResponder {
  public:
    static std::shared_ptr<NSWindow> fromHandle(uintptr_t handle);
    static std::shared_ptr<NSWindow> fromHandle(void* w) {
        return fromHandle(reinterpret_cast<uintptr_t>(w));
    }

    // The focused view, or the window itself when no view holds the keyboard focus.
    std::shared_ptr<NSResponder> firstResponder() const;
    // Null (or the window itself) takes the focus from every view. False when the responder is
    // not in this window or cannot take the focus.
    bool makeFirstResponder(const std::shared_ptr<NSResponder>& responder);

    std::shared_ptr<NSView> contentView() const;
    NSRect frame() const;
    void setFrame(NSRect frame, bool display);
    void center();

    // Size limits: content sizes exclude, frame sizes include the title bar, borders and menu bar.
    NSSize contentMinSize() const { return contentMin_; }
    void setContentMinSize(NSSize size);
    NSSize contentMaxSize() const { return contentMax_; }
    void setContentMaxSize(NSSize size);
    NSSize maxSize() const;
    void setMaxSize(NSSize size);

    // The screen that holds most of the window, or null when there is none.
    std::shared_ptr<NSScreen> screen() const;

    bool isKeyWindow() const;

    void beginSheet(const std::shared_ptr<NSWindow>& sheet,
                    std::function<void(NSModalResponse)> completionHandler = nullptr);
    void endSheet(const std::shared_ptr<NSWindow>& sheet,
                  NSModalResponse returnCode = NSModalResponseStop);
    std::shared_ptr<NSWindow> attachedSheet() const { return attachedSheet_; }
    std::shared_ptr<NSWindow> sheetParent() const { return sheetParent_.lock(); }
    bool isSheet() const { return !sheetParent_.expired(); }

  protected:
    explicit NSWindow(void* gtkWindow) : NSResponder(gtkWindow) {}
    friend class NSResponder;

  private:
    struct PendingSheet {
        std::shared_ptr<NSWindow> sheet;
        std::function<void(NSModalResponse)> handler;
    };
    NSSize decorations() const;  // title bar and borders around the GTK window
    int menubarHeight() const;
    void applySizeLimits();
    void showSheet(PendingSheet p);

    static constexpr CGFloat kUnlimited = 1e9;
    NSSize contentMin_{0, 0};
    NSSize contentMax_{kUnlimited, kUnlimited};
    mutable NSSize lastDecorations_{0, 0};
    // Sheet state, UI thread only.
    std::shared_ptr<NSWindow> attachedSheet_;
    std::function<void(NSModalResponse)> sheetHandler_;
    std::deque<PendingSheet> pendingSheets_;
    std::weak_ptr<NSWindow> sheetParent_;
    unsigned long sheetDestroySignal_ = 0;
};
