// NSFileManager: existence checks, directory creation and directory listings on the real file
// system. Listings come sorted by name (the platform promises no order). Failures answer an
// NSError of NSCocoaErrorDomain with the platform's file error codes.
#pragma once

#include <Foundation/FoundationErrors.h>
#include <Foundation/NSObject.h>
#include <Foundation/NSURL.h>

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

typedef enum : unsigned long {
    NSDirectoryEnumerationSkipsSubdirectoryDescendants = 1UL << 0,
    NSDirectoryEnumerationSkipsPackageDescendants = 1UL << 1,
    NSDirectoryEnumerationSkipsHiddenFiles = 1UL << 2,
} NSDirectoryEnumerationOptions;

// The attributes createDirectoryAtPath takes (NSFilePosixPermissions); absent = the default mode.
struct NSFileAttributes {
    std::optional<mode_t> posixPermissions;
};

class NSFileManager : public NSObject {
  public:
    static std::shared_ptr<NSFileManager> defaultManager();

    bool fileExistsAtPath(const std::string& path) const;
    bool fileExistsAtPath(const std::string& path, bool* isDirectory) const;
    // Null on success. With intermediate directories an existing directory is a success; without
    // them an existing path or a missing parent is an error.
    NSErrorPtr createDirectoryAtPath(const std::string& path, bool withIntermediateDirectories,
                                     const NSFileAttributes& attributes = {}) const;
    // Entry names without "." and ".." (hidden entries included); absent on failure.
    std::optional<std::vector<std::string>> contentsOfDirectoryAtPath(const std::string& path,
                                                                      NSErrorPtr* error) const;
    // URLs of the entries; property keys are accepted and not prefetched; hidden entries (names
    // starting with ".") are left out with NSDirectoryEnumerationSkipsHiddenFiles.
    std::optional<std::vector<std::shared_ptr<NSURL>>> contentsOfDirectoryAtURL(
        const std::shared_ptr<NSURL>& url,
        const std::vector<std::string>& includingPropertiesForKeys,
        NSDirectoryEnumerationOptions options, NSErrorPtr* error) const;
};
