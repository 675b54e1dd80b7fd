// NSScreen: one monitor. frame is the monitor's area, visibleFrame its work area (without panels
// and docks), both with the origin at the bottom-left corner of the primary monitor.
// Simplification: mainScreen is the screen of the key window, else the primary monitor.
#pragma once

#include <AppKit/NSGeometry.h>
#include <Foundation/NSObject.h>

#include <memory>
#include <vector>

class NSScreen : public NSObject {
  public:
    static std::shared_ptr<NSScreen> mainScreen();
    NSRect frame() const;
    NSRect visibleFrame() const;

    // Internal: the GdkMonitor behind the screen.
    explicit NSScreen(void* gdkMonitor);
    ~NSScreen() override;
    void* gdkMonitor() const { return monitor_; }

  private:
    void* monitor_;  // a reference on the GdkMonitor
};

// Conversions between X screen coordinates (origin top-left, y down) and AppKit's screen
// coordinates (origin bottom-left of the primary screen, y up).
NSRect NSRectFromXScreenRect(int x, int y, int width, int height);
void NSRectToXScreenRect(NSRect r, int* x, int* y, int* width, int* height);
