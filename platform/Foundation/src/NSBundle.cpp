/*
 * Finds the folder of the running program or of a given path, reads its Info.plist once and
 * answers later queries from that stored copy. Bundle paths go through canonical(), so symbolic
 * links to one folder lead to one bundle path. bundleWithPath() compares that path with the main
 * bundle's and hands back the shared main object on a match; other paths get a new object at each
 * call.
 */
#include <Foundation/NSBundle.h>

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <mutex>

namespace {

bool is_directory(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string parent(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string base_name(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string canonical(const std::string& path) {
    char resolved[PATH_MAX];
    if (!realpath(path.c_str(), resolved)) return path;
    return resolved;
}

// Tries the Contents form first, then the flat one; a first file that can't be read as a
// dictionary falls through to the second. With neither, the empty dictionary makes the key lookups
// answer null.
NSPropertyListDictionary read_info(const std::string& bundle) {
    for (const char* place : {"/Contents/Info.plist", "/Info.plist"}) {
        if (auto info = NSPropertyListReadDictionary(bundle + place)) return std::move(*info);
    }
    return {};
}

// The bundle folder of a program: X/Contents/MacOS/program gives X; a program elsewhere is a plain
// tool whose bundle is its own folder.
std::string bundle_of_executable(const std::string& executable) {
    std::string macos = parent(executable);
    std::string contents = parent(macos);
    // /opt/X.app/Contents/MacOS/x gives macos /opt/X.app/Contents/MacOS and contents
    // /opt/X.app/Contents, so the answer is /opt/X.app; /usr/bin/x gives /usr/bin.
    if (base_name(macos) == "MacOS" && base_name(contents) == "Contents") return parent(contents);
    return macos;
}

}  // namespace

NSBundle::NSBundle(std::string path, NSPropertyListDictionary info, bool loaded)
    : path_(std::move(path)), info_(std::move(info)), loaded_(loaded) {}

std::shared_ptr<NSBundle> NSBundle::mainBundle() {
    // Found once: the program does not move while it runs.
    static const std::shared_ptr<NSBundle> main = [] {
        std::string executable = canonical("/proc/self/exe");
        std::string path = bundle_of_executable(executable);
        return std::make_shared<NSBundle>(path, read_info(path), true);
    }();
    return main;
}

std::shared_ptr<NSBundle> NSBundle::bundleWithPath(const std::string& path) {
    if (path.empty() || !is_directory(path)) return nullptr;
    std::string resolved = canonical(path);
    if (resolved == mainBundle()->bundlePath()) return mainBundle();
    return std::make_shared<NSBundle>(resolved, read_info(resolved), false);
}

std::shared_ptr<NSBundle> NSBundle::bundleWithURL(const std::shared_ptr<NSURL>& url) {
    return url ? bundleWithPath(url->path()) : nullptr;
}

std::optional<std::string> NSBundle::bundleIdentifier() const {
    const NSPropertyListValue* value = objectForInfoDictionaryKey("CFBundleIdentifier");
    if (!value || !value->string()) return std::nullopt;
    return *value->string();
}

std::shared_ptr<NSURL> NSBundle::bundleURL() const {
    return std::make_shared<NSURL>(path_, true);
}

// Built from the key alone, with no check that the file exists.
std::optional<std::string> NSBundle::executablePath() const {
    const NSPropertyListValue* value = objectForInfoDictionaryKey("CFBundleExecutable");
    if (!value || !value->string()) return std::nullopt;
    return path_ + "/Contents/MacOS/" + *value->string();
}

// The pointer refers into info_, so it is valid only while the bundle object lives.
const NSPropertyListValue* NSBundle::objectForInfoDictionaryKey(const std::string& key) const {
    auto it = info_.find(key);
    return it == info_.end() ? nullptr : &it->second;
}

std::string NSBundle::description() const {
    return "NSBundle <" + path_ + "> (" + (loaded_ ? "loaded" : "not yet loaded") + ")";
}
