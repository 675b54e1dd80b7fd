// NSURL, for file URLs: made from a path (absolute, or relative to a base URL or the current
// directory), read back as a path, extended by path components. Simplifies: only the file scheme;
// paths are joined lexically ("." and ".." are kept, as the platform keeps them).
#pragma once

#include <Foundation/NSObject.h>

#include <memory>
#include <string>

class NSURL : public NSObject {
  public:
    // A file URL; a path naming an existing directory gets the directory form (a trailing "/").
    static std::shared_ptr<NSURL> fileURLWithPath(const std::string& path);
    static std::shared_ptr<NSURL> fileURLWithPath(const std::string& path, bool isDirectory);
    // A relative path is resolved against the base URL's path (the base taken as a directory).
    static std::shared_ptr<NSURL> fileURLWithPath(const std::string& path,
                                                  const std::shared_ptr<NSURL>& relativeToURL);

    NSURL(std::string path, bool isDirectory);

    bool isFileURL() const { return true; }
    bool hasDirectoryPath() const { return is_directory_; }
    // The path without a trailing "/" (except for the root).
    std::string path() const { return path_; }
    // "file://" and the percent-escaped path, "/" at the end for a directory.
    std::string absoluteString() const;
    std::string lastPathComponent() const;
    std::shared_ptr<NSURL> URLByAppendingPathComponent(const std::string& component) const;
    bool isEqual(const NSURL& other) const {
        return path_ == other.path_ && is_directory_ == other.is_directory_;
    }
    std::string description() const override { return absoluteString(); }

  private:
    std::string path_;
    bool is_directory_;
};
