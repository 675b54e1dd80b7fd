// The camera service directory and its device descriptors.
#include "camera_service/Directory.h"

#include "camera_service/Log.h"

#include "base/mutex.h"
#include "base/replace_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

namespace plimo_camera_service {

namespace {

// Publishes and finds camera devices through one per-user directory, where a device is a JSON
// descriptor and a socket path that share its uid. serviceDirectory() picks and checks the
// directory, and writeDescriptor() puts a descriptor there. Reading runs the other way:
// readDevice() loads the file with a size bound, fromJson() checks its fields, and
// publisherAlive() confirms the process that wrote it still runs. listDevices() sends each
// descriptor name it finds down that same path. Reading can also delete: a descriptor whose
// publisher is gone is removed together with its socket.
constexpr size_t kMaxDescriptorSize = 64 * 1024;
constexpr size_t kMaxStreams = 64;
constexpr size_t kMaxText = 1024;

// An environment variable set to the empty string counts as unset. The /tmp fallback carries the
// effective user id, the same id that checkDirectory() compares with the owner, so two users do
// not meet in one directory.
std::string defaultDirectory() {
    if (const char* dir = std::getenv("PLIMO_CAMERA_SERVICE_DIR"); dir && *dir) return dir;
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime)
        return std::string(runtime) + "/plimo-camera";
    return "/tmp/plimo-camera-" + std::to_string(::geteuid());
}

// Logs a refusal once per path, so a client polling every second does not flood the log.
void logOnce(const std::string& path, const std::string& why) {
    static base::Mutex mutex;
    // Shared by all callers for the life of the process. The key is the path alone, so a second,
    // different reason for the same path is not logged.
    static std::set<std::string> logged GUARDED_BY(mutex);
    base::MutexLock lock(mutex);
    if (logged.insert(path).second)
        log("camera service: directory %s unusable: %s", path.c_str(), why.c_str());
}

bool checkDirectory(const std::string& path) {
    struct stat st;
    // lstat() looks at the path itself, so a symbolic link to a directory fails the S_ISDIR test
    // below instead of being followed.
    if (::lstat(path.c_str(), &st) != 0) {
        logOnce(path, std::strerror(errno));
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        logOnce(path, "not a directory");
        return false;
    }
    if (st.st_uid != ::geteuid()) {
        logOnce(path, "owned by another user");
        return false;
    }
    // Both halves are needed: 0750 fails the first (0750 & 077 is 050), and 0500 passes the first
    // but fails the second because the owner cannot write.
    if ((st.st_mode & 077) != 0 || (st.st_mode & 0700) != 0700) {
        logOnce(path, "mode is not 0700");
        return false;
    }
    return true;
}

std::optional<std::string> readSmallFile(const std::string& path) {
    // O_NOFOLLOW makes the open fail when the last path component is a symbolic link.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return std::nullopt;
    std::string text;
    char buf[4096];
    // Reads to end of file rather than asking for the size first, because files under /proc, which
    // processStartTime() reads through here, report a size of 0.
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buf, static_cast<size_t>(n));
        // Tested after each append, so the text never grows more than one buffer past the limit; a
        // file of exactly 65536 bytes is still accepted.
        if (text.size() > kMaxDescriptorSize) {
            ::close(fd);
            return std::nullopt;
        }
    }
    ::close(fd);
    return text;
}

bool endsWith(const std::string& s, const std::string& suffix) {
    // The length test has to come first: with a shorter s the unsigned subtraction would wrap
    // round.
    return s.size() >= suffix.size() &&
           s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

std::optional<std::string> serviceDirectory(bool create) {
    std::string path = defaultDirectory();
    // EEXIST is no failure, so repeated or simultaneous creators all get through; a directory that
    // was already there still has to pass checkDirectory().
    if (create && ::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        logOnce(path, std::string("cannot create: ") + std::strerror(errno));
        return std::nullopt;
    }
    if (!create && ::access(path.c_str(), F_OK) != 0) return std::nullopt;  // nothing published yet
    if (!checkDirectory(path)) return std::nullopt;
    return path;
}

// Neither '/' nor '.' is allowed, so a uid put into a path stays a single name in the directory
// and cannot be "..". fromJson() holds stream ids to the same rule.
bool validUID(const std::string& uid) {
    if (uid.empty() || uid.size() > 64) return false;
    return std::all_of(uid.begin(), uid.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
               c == '-';
    });
}

std::string socketPath(const std::string& dir, const std::string& uid) {
    return dir + "/" + uid + ".sock";
}
std::string descriptorPath(const std::string& dir, const std::string& uid) {
    return dir + "/" + uid + ".json";
}

// Keys and nesting must match fromJson(), which reads each one with at() and so refuses the whole
// descriptor if one is missing. A frame duration is an array of value and timescale: 1/30 second
// is stored as [1, 30].
std::string toJson(const DeviceDescriptor& d) {
    nlohmann::json streams = nlohmann::json::array();
    for (const auto& s : d.streams) {
        streams.push_back({
            {"id", s.id},
            {"name", s.name},
            {"direction", s.direction},
            {"format",
             {{"pixel_format", s.pixel_format},
              {"width", s.width},
              {"height", s.height},
              {"frame_duration", {s.frame_duration_value, s.frame_duration_timescale}}}},
        });
    }
    nlohmann::json j = {
        {"version", kDescriptorVersion},
        {"uid", d.uid},
        {"name", d.name},
        {"model", d.model},
        {"transport_type", d.transport_type},
        {"pid", d.pid},
        {"start_time", d.start_time},
        {"published_ns", d.published_ns},
        {"streams", streams},
    };
    return j.dump(2) + "\n";
}

std::optional<DeviceDescriptor> fromJson(const std::string& text) {
    // parse(), at() and get() report bad syntax, a missing key or a wrong type by throwing; the
    // catch below turns all of these into nullopt, so a caller sees one kind of failure.
    try {
        auto j = nlohmann::json::parse(text);
        // Checked before the other fields, so a descriptor of another version is refused without
        // reading its fields by this version's rules.
        if (j.at("version").get<int>() != kDescriptorVersion) return std::nullopt;
        DeviceDescriptor d;
        d.uid = j.at("uid").get<std::string>();
        d.name = j.at("name").get<std::string>();
        d.model = j.at("model").get<std::string>();
        d.transport_type = j.at("transport_type").get<uint32_t>();
        d.pid = j.at("pid").get<pid_t>();
        d.start_time = j.at("start_time").get<uint64_t>();
        d.published_ns = j.at("published_ns").get<uint64_t>();
        // The pid must be positive because kill(), which publisherAlive() calls with it, takes 0
        // and negative values as process groups.
        if (!validUID(d.uid) || d.pid <= 0 || d.name.size() > kMaxText || d.model.size() > kMaxText)
            return std::nullopt;
        const auto& streams = j.at("streams");
        if (!streams.is_array() || streams.size() > kMaxStreams) return std::nullopt;
        for (const auto& s : streams) {
            StreamDescriptor sd;
            sd.id = s.at("id").get<std::string>();
            sd.name = s.at("name").get<std::string>();
            sd.direction = s.at("direction").get<long>();
            const auto& f = s.at("format");
            sd.pixel_format = f.at("pixel_format").get<uint32_t>();
            sd.width = f.at("width").get<int32_t>();
            sd.height = f.at("height").get<int32_t>();
            const auto& fd = f.at("frame_duration");
            // The size must be known before indexing: operator[] on a constant json array does no
            // range check.
            if (!fd.is_array() || fd.size() != 2) return std::nullopt;
            sd.frame_duration_value = fd[0].get<int64_t>();
            sd.frame_duration_timescale = fd[1].get<int32_t>();
            if (!validUID(sd.id) || sd.name.size() > kMaxText ||
                (sd.direction != 0 && sd.direction != 1))
                return std::nullopt;
            d.streams.push_back(std::move(sd));
        }
        return d;
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
}

bool writeDescriptor(const std::string& dir, const DeviceDescriptor& d) {
    const std::string path = descriptorPath(dir, d.uid);
    // The result is 0 on success and otherwise an error number, which is why it goes to strerror()
    // rather than errno being read.
    if (int err = base::replace_file(path, toJson(d), 0600, base::Sync::none)) {
        log("camera service: cannot publish %s: %s", path.c_str(), std::strerror(err));
        return false;
    }
    return true;
}

// The descriptor goes first, so a reader does not discover the device while its socket has already
// been removed. Results are ignored, since either file may be gone already.
void removeDevice(const std::string& dir, const std::string& uid) {
    ::unlink(descriptorPath(dir, uid).c_str());
    ::unlink(socketPath(dir, uid).c_str());
}

// Returns the start time in clock ticks since boot, or 0 when it cannot be read or parsed.
uint64_t processStartTime(pid_t pid) {
    auto text = readSmallFile("/proc/" + std::to_string(pid) + "/stat");
    if (!text) return 0;
    // The command name (field 2) is in parentheses and may hold spaces or ')': fields after the
    // last ')' are plain numbers; start time is field 22, the 20th after it.
    auto close = text->rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream in(text->substr(close + 1));
    std::string field;
    // The counter is the field number in the stat line. The first word read is field 3, the state
    // letter, and each pass overwrites the last, so field 22 is what remains after the loop.
    for (int i = 3; i <= 22; ++i) {
        if (!(in >> field)) return 0;
    }
    return std::strtoull(field.c_str(), nullptr, 10);
}

// A pid alone proves little, since the system reuses pids. If the descriptor says pid 500 with
// start time 1000, and pid 500 now belongs to a process started at 9000, the publisher counts as
// gone.
bool publisherAlive(const DeviceDescriptor& d) {
    if (d.pid <= 0) return false;
    // Signal 0 delivers nothing and only tests for existence. Only ESRCH means there is no such
    // process; EPERM means it exists but may not be signalled.
    if (::kill(d.pid, 0) != 0 && errno == ESRCH) return false;
    return processStartTime(d.pid) == d.start_time;
}

std::optional<DeviceDescriptor> readDevice(const std::string& uid) {
    if (!validUID(uid)) return std::nullopt;
    auto dir = serviceDirectory(false);
    if (!dir) return std::nullopt;
    auto text = readSmallFile(descriptorPath(*dir, uid));
    if (!text) return std::nullopt;
    auto d = fromJson(*text);
    // The uid inside must match the file name, so a descriptor copied or renamed to another name
    // does not appear as a second device.
    if (!d || d->uid != uid) return std::nullopt;
    if (!publisherAlive(*d)) {
        debugLog("camera service: removing stale device %s (process %d is gone)", uid.c_str(),
                 d->pid);
        removeDevice(*dir, uid);
        return std::nullopt;
    }
    return d;
}

std::vector<DeviceDescriptor> listDevices() {
    std::vector<DeviceDescriptor> devices;
    auto dir = serviceDirectory(false);
    if (!dir) return devices;
    DIR* d = ::opendir(dir->c_str());
    if (!d) return devices;
    // Names are collected and the directory closed before any device is read, because readDevice()
    // may unlink files here and readdir() does not define what a scan shows of entries removed
    // meanwhile.
    std::vector<std::string> uids;
    while (dirent* e = ::readdir(d)) {
        std::string name = e->d_name;
        if (!endsWith(name, ".json")) continue;
        // Drops the five characters of ".json": "cam-1.json" gives "cam-1".
        std::string uid = name.substr(0, name.size() - 5);
        if (validUID(uid)) uids.push_back(uid);
    }
    ::closedir(d);
    for (const auto& uid : uids) {
        if (auto device = readDevice(uid)) devices.push_back(std::move(*device));
    }
    // Oldest publication first. The uid breaks ties, so the order does not depend on the order in
    // which readdir() returned the names.
    std::sort(devices.begin(), devices.end(),
              [](const DeviceDescriptor& a, const DeviceDescriptor& b) {
                  return a.published_ns != b.published_ns ? a.published_ns < b.published_ns
                                                          : a.uid < b.uid;
              });
    return devices;
}

}  // namespace plimo_camera_service
