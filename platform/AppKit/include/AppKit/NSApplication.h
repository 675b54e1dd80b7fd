// NSApplication: the shared application object. The About panel is a GTK about dialog with the
// main bundle's name and version; the old-style sheet calls forward to NSWindow's.
#pragma once

#include <AppKit/NSWindow.h>
#include <Foundation/NSObject.h>

#include <map>
#include <memory>
#include <string>

class NSApplication : public NSObject {
  public:
    static std::shared_ptr<NSApplication> sharedApplication();

    // The About panel with the application's name and version from the main bundle's Info.plist
    // (CFBundleName, CFBundleShortVersionString, CFBundleVersion, NSHumanReadableCopyright); the
    // program's name when there is no bundle. The options version takes the keys
    // "ApplicationName", "ApplicationVersion" (short version), "Version" (build), "Copyright".
    void orderFrontStandardAboutPanel();
    void orderFrontStandardAboutPanelWithOptions(const std::map<std::string, std::string>& options);
};

// NSApp, as the platform's global.
#define NSApp (NSApplication::sharedApplication())
