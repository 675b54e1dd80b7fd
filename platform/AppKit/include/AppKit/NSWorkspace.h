// NSWorkspace: opening a URL as the desktop would. On Linux: the security preference pane opens
// the platform's security settings window, an application bundle is started with `open`, other
// file URLs go to xdg-open when it is installed. Programs are started by absolute path, detached.
#pragma once

#include <Foundation/NSObject.h>
#include <Foundation/NSURL.h>

#include <memory>

class NSWorkspace : public NSObject {
  public:
    static std::shared_ptr<NSWorkspace> sharedWorkspace();
    // True when something was started to open the URL.
    bool openURL(const std::shared_ptr<NSURL>& url);
};
