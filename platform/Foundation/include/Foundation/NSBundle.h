// NSBundle: a bundle folder and its Info.plist (Contents/Info.plist, or Info.plist at the top of a
// flat bundle). The main bundle is found from the running program (/proc/self/exe): the folder
// that holds Contents/MacOS/<program>, else the program's own folder (a plain tool, as on the
// platform). Simplifies: no resources, localizations or code loading.
#pragma once

#include <Foundation/NSObject.h>
#include <Foundation/NSPropertyList.h>
#include <Foundation/NSURL.h>

#include <memory>
#include <optional>
#include <string>

class NSBundle : public NSObject {
  public:
    static std::shared_ptr<NSBundle> mainBundle();
    // Null when the path does not name a directory.
    static std::shared_ptr<NSBundle> bundleWithPath(const std::string& path);
    static std::shared_ptr<NSBundle> bundleWithURL(const std::shared_ptr<NSURL>& url);

    // CFBundleIdentifier, absent when the bundle has no Info.plist or the key is not a string.
    std::optional<std::string> bundleIdentifier() const;
    std::string bundlePath() const { return path_; }
    std::shared_ptr<NSURL> bundleURL() const;
    // Contents/MacOS/<CFBundleExecutable>, absent without that key.
    std::optional<std::string> executablePath() const;
    // Empty when the bundle has no readable Info.plist.
    const NSPropertyListDictionary& infoDictionary() const { return info_; }
    const NSPropertyListValue* objectForInfoDictionaryKey(const std::string& key) const;
    // "NSBundle </path/X.app> (loaded)" for the main bundle, "(not yet loaded)" for the others.
    std::string description() const override;

    NSBundle(std::string path, NSPropertyListDictionary info, bool loaded);

  private:
    std::string path_;
    NSPropertyListDictionary info_;
    bool loaded_;
};
