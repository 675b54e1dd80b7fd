/*
 * Wraps stat, mkdir, opendir and readdir, and turns errno values into NSErrors with a Cocoa code
 * and an English sentence. read_error() serves the listings and write_error() the directory
 * creation, since the same errno needs a different code and text in each. The URL listing runs
 * through the path listing, then filters the names and builds URLs. The shared manager holds no
 * state of its own.
 */
#include <Foundation/NSFileManager.h>

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

// Gives the last path component in curly quotes, for the messages. The search for the slash starts
// at the second-last character, so a trailing slash does not count as the separator: for "/a/b/"
// it starts at index 3, finds the slash at 2, and "b/" is then cut to "b".
std::string quoted_name(const std::string& path) {
    size_t slash = path.find_last_of('/', path.size() > 1 ? path.size() - 2 : 0);
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    while (name.size() > 1 && name.back() == '/') name.pop_back();
    return "\u201c" + name + "\u201d";
}

NSErrorPtr read_error(const std::string& path, int error) {
    switch (error) {
        case ENOENT:
        // A path that runs through or ends at a plain file gives ENOTDIR, reported here like a
        // missing folder.
        case ENOTDIR:
            return std::make_shared<NSError>(
                NSCocoaErrorDomain, NSFileReadNoSuchFileError,
                "The folder " + quoted_name(path) + " doesn\u2019t exist.");
        case EACCES:
        case EPERM:
            return std::make_shared<NSError>(
                NSCocoaErrorDomain, NSFileReadNoPermissionError,
                "The folder " + quoted_name(path) +
                    " couldn\u2019t be opened because you don\u2019t have permission to view it.");
        default:
            return std::make_shared<NSError>(
                NSCocoaErrorDomain, NSFileReadUnknownError,
                "The folder " + quoted_name(path) +
                    " couldn\u2019t be opened: " + std::strerror(error));
    }
}

NSErrorPtr write_error(const std::string& path, int error) {
    switch (error) {
        case EEXIST:
            return std::make_shared<NSError>(NSCocoaErrorDomain, NSFileWriteFileExistsError,
                                             "The file " + quoted_name(path) +
                                                 " couldn\u2019t be saved because a file with the "
                                                 "same name already exists.");
        case EACCES:
        case EPERM:
        case EROFS:
            return std::make_shared<NSError>(
                NSCocoaErrorDomain, NSFileWriteNoPermissionError,
                "You don\u2019t have permission to save the file " + quoted_name(path) + ".");
        // mkdir reports ENOENT when the parent is missing, hence the wording;
        // createDirectoryAtPath() also sends the empty path here.
        case ENOENT:
            return std::make_shared<NSError>(NSCocoaErrorDomain, NSFileNoSuchFileError,
                                             "The folder " + quoted_name(path) +
                                                 " couldn\u2019t be created: a parent folder "
                                                 "doesn\u2019t exist.");
        default:
            return std::make_shared<NSError>(
                NSCocoaErrorDomain, NSFileWriteUnknownError,
                "The folder " + quoted_name(path) +
                    " couldn\u2019t be created: " + std::strerror(error));
    }
}

bool is_directory(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::shared_ptr<NSFileManager> NSFileManager::defaultManager() {
    static const auto manager = std::make_shared<NSFileManager>();
    return manager;
}

bool NSFileManager::fileExistsAtPath(const std::string& path) const {
    return fileExistsAtPath(path, nullptr);
}

// stat follows symbolic links, so a dangling link does not exist here. isDirectory may be null;
// otherwise it is written on failure too, as false.
bool NSFileManager::fileExistsAtPath(const std::string& path, bool* isDirectory) const {
    struct stat st {};
    bool exists = !path.empty() && stat(path.c_str(), &st) == 0;
    if (isDirectory) *isDirectory = exists && S_ISDIR(st.st_mode);
    return exists;
}

NSErrorPtr NSFileManager::createDirectoryAtPath(const std::string& path,
                                                bool withIntermediateDirectories,
                                                const NSFileAttributes& attributes) const {
    if (path.empty()) return write_error(path, ENOENT);
    // Without explicit permissions the umask trims this default: 0777 under umask 022 gives 0755.
    mode_t mode = attributes.posixPermissions.value_or(0777);
    // Returns 0 or the errno of mkdir. The same mode goes to each directory made here, ancestors
    // included.
    auto make = [&](const std::string& dir) -> int {
        if (mkdir(dir.c_str(), mode) == 0) {
            // mkdir's mode passes through the umask; explicit permissions are exact.
            if (attributes.posixPermissions) chmod(dir.c_str(), mode);
            return 0;
        }
        return errno;
    };
    if (!withIntermediateDirectories) {
        int error = make(path);
        return error ? write_error(path, error) : nullptr;
    }
    // Each missing ancestor in turn, the way `mkdir -p` does; one that appears meanwhile is fine.
    for (size_t end = path.find('/', 1);; end = path.find('/', end + 1)) {
        // For "/a/b/c" the prefixes are "/a", "/a/b" and "/a/b/c". The search starts at index 1 to
        // skip the leading slash, and end is npos for the last prefix, which takes the whole path.
        std::string prefix = path.substr(0, end);
        if (!prefix.empty() && !is_directory(prefix)) {
            int error = make(prefix);
            // EEXIST is forgiven only if a directory is now there; a plain file in the way is
            // still an error, named by the prefix that failed.
            if (error && !(error == EEXIST && is_directory(prefix)))
                return write_error(prefix, error);
        }
        if (end == std::string::npos) break;
    }
    return nullptr;
}

std::optional<std::vector<std::string>> NSFileManager::contentsOfDirectoryAtPath(
    const std::string& path, NSErrorPtr* error) const {
    // Cleared up front so that a success leaves no stale error from an earlier call.
    if (error) *error = nullptr;
    DIR* dir = opendir(path.c_str());
    if (!dir) {
        if (error) *error = read_error(path, errno);
        return std::nullopt;
    }
    std::vector<std::string> names;
    while (dirent* entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(std::move(name));
    }
    closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

std::optional<std::vector<std::shared_ptr<NSURL>>> NSFileManager::contentsOfDirectoryAtURL(
    const std::shared_ptr<NSURL>& url, const std::vector<std::string>&,
    NSDirectoryEnumerationOptions options, NSErrorPtr* error) const {
    if (error) *error = nullptr;
    if (!url) {
        if (error) *error = read_error("", ENOENT);
        return std::nullopt;
    }
    auto names = contentsOfDirectoryAtPath(url->path(), error);
    if (!names) return std::nullopt;
    std::vector<std::shared_ptr<NSURL>> urls;
    for (const std::string& name : *names) {
        // name.front() needs a non-empty name, which a directory entry has. The other enumeration
        // options have no effect here, as the listing covers one level.
        if ((options & NSDirectoryEnumerationSkipsHiddenFiles) && name.front() == '.') continue;
        // Each append runs stat on the entry, so subdirectories get the directory form.
        urls.push_back(url->URLByAppendingPathComponent(name));
    }
    return urls;
}
