/*
 * Resolves the data folder through a chain of environment variables read afresh at each call, then
 * strips trailing slashes so that the result can be compared with the home folder and shortened to
 * the "~" form.
 */
#include <Foundation/NSPathUtilities.h>

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace {

std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

}  // namespace

std::string NSHomeDirectory() {
    std::string home = environment("HOME");
    if (!home.empty()) return home;
    // entry points to storage that a later getpwuid() call may overwrite; returning pw_dir as a
    // std::string copies it first.
    if (const passwd* entry = getpwuid(getuid()); entry && entry->pw_dir) return entry->pw_dir;
    return "/";
}

std::vector<std::string> NSSearchPathForDirectoriesInDomains(NSSearchPathDirectory directory,
                                                             NSSearchPathDomainMask domainMask,
                                                             bool expandTilde) {
    if (directory != NSApplicationSupportDirectory || !(domainMask & NSUserDomainMask)) return {};
    std::string path = environment("PLIMO_APPLICATION_SUPPORT_DIR");
    if (path.empty()) {
        // The XDG base directory rules: a relative XDG_DATA_HOME is invalid and ignored.
        path = environment("XDG_DATA_HOME");
        if (path.empty() || path.front() != '/') path = NSHomeDirectory() + "/.local/share";
    }
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    if (!expandTilde) {
        std::string home = NSHomeDirectory();
        while (home.size() > 1 && home.back() == '/') home.pop_back();
        // The added slash stops a home of "/home/u" from matching "/home/u2/x".
        // "/home/u/.local/share" becomes "~" plus the text from index 7, "~/.local/share".
        if (home != "/" && path.compare(0, home.size() + 1, home + "/") == 0) {
            path = "~" + path.substr(home.size());
        }
    }
    return {path};
}
