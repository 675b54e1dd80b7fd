/*
 * Opens a URL by launching a separate program chosen from its path, with xdg-open as the general
 * case, and returns false when none applies.
 */
#include <AppKit/NSWorkspace.h>
#include <SystemExtensions/SystemExtensionsStore.h>

#include <unistd.h>

#include <string>

#include "base/process.h"

std::shared_ptr<NSWorkspace> NSWorkspace::sharedWorkspace() {
    static const auto workspace = std::make_shared<NSWorkspace>();
    return workspace;
}

bool NSWorkspace::openURL(const std::shared_ptr<NSURL>& url) {
    if (!url) return false;
    std::string path = url->path();
    if (path == "/System/Library/PreferencePanes/Security.prefPane") {
        return base::start_detached({sysext_store::system_program("security-settings")});
    }
    // The length test keeps the subtraction from wrapping around on short paths and also excludes
    // a bare ".app".
    if (path.size() > 4 && path.compare(path.size() - 4, 4, ".app") == 0) {
        return base::start_detached({sysext_store::system_program("open"), path});
    }
    if (access("/usr/bin/xdg-open", X_OK) == 0) {
        return base::start_detached({"/usr/bin/xdg-open", url->absoluteString()});
    }
    return false;
}
