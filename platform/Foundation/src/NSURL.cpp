/*
 * Builds file URLs from paths and renders them as text. The factory functions resolve a path with
 * join(), and the constructor strips trailing slashes, keeping the directory form only in
 * is_directory_. That flag comes from the caller or from one stat at creation; it does not follow
 * later changes on disk, and isEqual() compares it along with the path.
 */
#include <Foundation/NSURL.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>

namespace {

std::string current_directory() {
    std::string buffer(4096, '\0');
    if (!getcwd(buffer.data(), buffer.size())) return "/";
    // The buffer starts as all NULs, and the first one left ends what getcwd wrote; without the
    // cut the string would keep its 4096 bytes.
    buffer.resize(buffer.find('\0'));
    return buffer;
}

// Joins lexically and drops trailing slashes (the root stays "/").
std::string join(const std::string& base, const std::string& component) {
    // An empty path thus stands for the base itself, and an absolute one ignores the base.
    if (component.empty()) return base;
    if (component.front() == '/') return component;
    if (base.empty() || base.back() == '/') return base + component;
    return base + "/" + component;
}

std::string strip_trailing_slashes(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

bool is_directory(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool unreserved(unsigned char c) {
    return std::isalnum(c) || c == '/' || c == '-' || c == '.' || c == '_' || c == '~' ||
           c == '!' || c == '$' || c == '&' || c == '\'' || c == '(' || c == ')' || c == '*' ||
           c == '+' || c == ',' || c == ';' || c == '=' || c == ':' || c == '@';
}

}  // namespace

NSURL::NSURL(std::string path, bool isDirectory)
    : path_(strip_trailing_slashes(std::move(path))), is_directory_(isDirectory) {}

std::shared_ptr<NSURL> NSURL::fileURLWithPath(const std::string& path) {
    std::string absolute = join(current_directory(), path);
    return std::make_shared<NSURL>(absolute, is_directory(absolute));
}

std::shared_ptr<NSURL> NSURL::fileURLWithPath(const std::string& path, bool isDirectory) {
    return std::make_shared<NSURL>(join(current_directory(), path), isDirectory);
}

std::shared_ptr<NSURL> NSURL::fileURLWithPath(const std::string& path,
                                              const std::shared_ptr<NSURL>& relativeToURL) {
    std::string base = relativeToURL ? relativeToURL->path() : current_directory();
    std::string absolute = join(base, path);
    return std::make_shared<NSURL>(absolute, is_directory(absolute));
}

std::string NSURL::absoluteString() const {
    static const char* const digits = "0123456789ABCDEF";
    std::string out = "file://";
    // Unsigned bytes keep c >> 4 within 0 to 15 and give isalnum() a valid argument. A space
    // (0x20) gives "%20", and the two UTF-8 bytes of "é" give "%C3%A9".
    for (unsigned char c : path_) {
        if (unreserved(c)) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(digits[c >> 4]);
            out.push_back(digits[c & 15]);
        }
    }
    if (is_directory_ && out.back() != '/') out.push_back('/');
    return out;
}

std::string NSURL::lastPathComponent() const {
    if (path_ == "/") return "/";
    size_t slash = path_.rfind('/');
    return slash == std::string::npos ? path_ : path_.substr(slash + 1);
}

std::shared_ptr<NSURL> NSURL::URLByAppendingPathComponent(const std::string& component) const {
    // Unlike in join(), a component with a leading slash is still appended: "/b" on "/a" gives
    // "/a//b".
    std::string appended = path_ == "/" ? "/" + component : path_ + "/" + component;
    return std::make_shared<NSURL>(appended, is_directory(appended));
}
