// AppKit on GTK: windows, views, buttons, boxes, screens, layers and the application object,
// standing on the GTK widgets behind the toolkit's handles (uiControlHandle). UI thread only.
#pragma once

#include <AppKit/CALayer.h>
#include <AppKit/NSApplication.h>
#include <AppKit/NSBox.h>
#include <AppKit/NSButton.h>
#include <AppKit/NSGeometry.h>
#include <AppKit/NSResponder.h>
#include <AppKit/NSScreen.h>
#include <AppKit/NSView.h>
#include <AppKit/NSWindow.h>
