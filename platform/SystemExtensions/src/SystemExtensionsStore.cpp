#include <SystemExtensions/SystemExtensionsStore.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/process.h"
#include "base/replace_file.h"
#include "base/unique_fd.h"

#include <cerrno>
#include <cstdint>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace fs = std::filesystem;
using nlohmann::json;

namespace sysext_store {
namespace {

std::string home() {
    const char* h = getenv("HOME");
    return h && *h ? h : "/tmp";
}

std::string make_private_dir(const std::string& path) {
    std::error_code ec;
    fs::create_directories(path, ec);
    if (!fs::is_directory(path)) {
        throw std::runtime_error("cannot create the system extension state folder " + path);
    }
    chmod(path.c_str(), 0700);
    return path;
}

// An open, locked file descriptor; the lock goes with the descriptor.
class Lock {
  public:
    Lock(const std::string& path, int operation) {
        fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd_ < 0) throw std::runtime_error("cannot open " + path + ": " + strerror(errno));
        while (flock(fd_, operation) != 0) {
            if (errno != EINTR) {
                close(fd_);
                fd_ = -1;
                return;
            }
        }
    }
    ~Lock() {
        if (fd_ >= 0) close(fd_);
    }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;
    bool held() const { return fd_ >= 0; }

  private:
    int fd_ = -1;
};

std::string lock_path() {
    return state_dir() + "/inventory.lock";
}

// The recorded process of an extension. A number that no process can have (not above 0, a
// fraction, beyond pid_t) counts as none: anyone may have written the file, and such a number
// must neither be cast out of range nor, cut to pid_t, name another process. Anything but a
// number is a field of the wrong kind, as before.
long pid_from(const json& j) {
    const auto field = j.find("pid");
    if (field == j.end()) return 0;
    if (!field->is_number()) return field->get<long>();  // throws: the wrong kind
    constexpr auto kMaxPid = static_cast<std::uint64_t>(std::numeric_limits<pid_t>::max());
    if (field->is_number_unsigned()) {
        const auto pid = field->get<std::uint64_t>();
        return pid <= kMaxPid ? static_cast<long>(pid) : 0;
    }
    if (field->is_number_integer()) {
        const auto pid = field->get<std::int64_t>();
        return pid > 0 && static_cast<std::uint64_t>(pid) <= kMaxPid ? static_cast<long>(pid) : 0;
    }
    return 0;
}

Record record_from(const json& j) {
    Record r;
    r.teamID = j.value("teamID", "");
    r.bundleID = j.value("bundleID", "");
    r.shortVersion = j.value("shortVersion", "");
    r.bundleVersion = j.value("bundleVersion", "");
    r.name = j.value("name", "");
    r.category = j.value("category", kCategoryCamera);
    r.state = j.value("state", "");
    r.path = j.value("path", "");
    r.executable = j.value("executable", "");
    r.enabled = j.value("enabled", false);
    r.active = j.value("active", false);
    r.pid = pid_from(j);
    return r;
}

json to_json(const Record& r) {
    return json{{"teamID", r.teamID},
                {"bundleID", r.bundleID},
                {"shortVersion", r.shortVersion},
                {"bundleVersion", r.bundleVersion},
                {"name", r.name},
                {"category", r.category},
                {"state", r.state},
                {"path", r.path},
                {"executable", r.executable},
                {"enabled", r.enabled},
                {"active", r.active},
                {"pid", r.pid}};
}

Inventory load_unlocked() {
    const std::string path = inventory_path();
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return Inventory{};  // nothing was ever installed
        throw InventoryDamaged("cannot read " + path + ": " + strerror(errno));
    }
    auto too_large = [&] {
        close(fd);
        return InventoryDamaged(path + " is larger than " + std::to_string(kMaxInventoryBytes) +
                                " bytes, far more than any inventory holds");
    };
    struct stat st {};
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
        static_cast<uintmax_t>(st.st_size) > kMaxInventoryBytes) {
        throw too_large();
    }
    // Read at most one byte beyond the bound (the file may grow meanwhile): that is enough to
    // know it is too large.
    std::string text;
    char buf[65536];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int err = errno;
            close(fd);
            throw InventoryDamaged("cannot read " + path + ": " + strerror(err));
        }
        if (n == 0) break;
        text.append(buf, static_cast<size_t>(n));
        if (text.size() > kMaxInventoryBytes) throw too_large();
    }
    close(fd);
    json j = json::parse(text, nullptr, false);
    if (j.is_discarded() || !j.is_object()) {
        throw InventoryDamaged(path + " is not a whole inventory");
    }
    Inventory inv;
    try {
        inv.developer = j.value("developer", false);
        if (j.contains("extensions") && j["extensions"].is_array()) {
            for (const json& e : j["extensions"]) {
                if (e.is_object()) inv.records.push_back(record_from(e));
            }
        }
    } catch (const json::exception&) {
        throw InventoryDamaged(path + " has fields of the wrong kind");
    }
    return inv;
}

// Writes the whole inventory beside the old one, then puts it in its place: a reader sees either
// the old inventory or the new one, never part of one, even if this process dies on the way.
void save_unlocked(const Inventory& inv) {
    json j{{"developer", inv.developer}, {"extensions", json::array()}};
    for (const Record& r : inv.records) j["extensions"].push_back(to_json(r));
    const std::string text = j.dump(2) + '\n';
    const std::string path = inventory_path();
    if (int err = base::replace_file(path, text, 0600, base::Sync::to_disk)) {
        throw std::runtime_error("cannot replace " + path + ": " + strerror(err));
    }
}

bool process_alive(long pid) {
    return pid > 0 && kill(static_cast<pid_t>(pid), 0) == 0;
}

}  // namespace

std::string state_dir() {
    if (const char* d = getenv("PLIMO_SYSEXT_STATE_DIR"); d && *d) return make_private_dir(d);
    const char* xdg = getenv("XDG_STATE_HOME");
    std::string base = xdg && xdg[0] == '/' ? xdg : home() + "/.local/state";
    return make_private_dir(base + "/plimo-sysext");
}

std::string inventory_path() {
    return state_dir() + "/inventory.json";
}

Inventory load() {
    Lock lock(lock_path(), LOCK_SH);
    return load_unlocked();
}

void update(const std::function<void(Inventory&)>& f) {
    Lock lock(lock_path(), LOCK_EX);
    Inventory inv = load_unlocked();
    f(inv);
    save_unlocked(inv);
}

void reset() {
    Lock lock(lock_path(), LOCK_EX);
    Inventory inv;
    try {
        inv = load_unlocked();
    } catch (const InventoryDamaged&) {
        // Nothing of it can be kept.
    }
    inv.records.clear();
    save_unlocked(inv);
}

std::string format_list(const Inventory& inv, const std::optional<std::string>& category) {
    std::ostringstream out;
    std::vector<std::string> categories;
    std::map<std::string, std::vector<const Record*>> by_category;
    size_t count = 0;
    for (const Record& r : inv.records) {
        if (category && r.category != *category) continue;
        if (!by_category.count(r.category)) categories.push_back(r.category);
        by_category[r.category].push_back(&r);
        ++count;
    }
    if (category) out << "Category: " << *category << '\n';
    out << count << " extension(s)\n";
    for (const std::string& c : categories) {
        out << "--- " << c;
        if (c == kCategoryCamera) {
            out << " (Go to 'System Settings > General > Login Items & Extensions > Camera "
                   "Extensions' to modify these system extension(s))";
        }
        out << '\n';
        out << "enabled\tactive\tteamID\tbundleID (version)\tname\t[state]\n";
        for (const Record* r : by_category[c]) {
            out << (r->enabled ? "*" : "") << '\t' << (r->active ? "*" : "") << '\t' << r->teamID
                << '\t' << r->bundleID << " (" << r->shortVersion << '/' << r->bundleVersion
                << ")\t" << (r->name.empty() ? r->bundleID : r->name) << "\t[" << r->state << "]\n";
        }
    }
    return out.str();
}

bool approve(const std::string& bundleID) {
    bool approved = false;
    update([&](Inventory& inv) {
        for (Record& r : inv.records) {
            if (r.bundleID == bundleID && r.state == kStateWaitingForUser) {
                r.state = kStateActivatedEnabled;
                r.enabled = true;
                r.active = true;
                approved = true;
            }
        }
    });
    if (approved) ensure_supervisor();
    return approved;
}

std::string system_program(std::string_view name) {
    Dl_info info{};
    std::string dir;
    if (dladdr(reinterpret_cast<void*>(&system_program), &info) && info.dli_fname) {
        std::error_code ec;
        fs::path lib = fs::canonical(info.dli_fname, ec);
        if (!ec) dir = (lib.parent_path().parent_path() / "Helpers").string();
    }
    return dir + "/" + std::string(name);
}

void ensure_supervisor() {
    std::string dir = state_dir();
    std::string path = dir + "/sysextd.lock";
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) {
        bool running = flock(fd, LOCK_EX | LOCK_NB) != 0;
        close(fd);
        if (running) return;
    }
    base::start_detached({system_program("sysextd")});
}

namespace {

struct Child {
    pid_t pid;
    std::string executable;
    std::chrono::steady_clock::time_point stop_sent{};
    bool stopping = false;
};

bool wanted(const Record& r) {
    return r.state == kStateActivatedEnabled && !r.executable.empty();
}

// The inventory, or absent while it is damaged (said once per spell of damage).
std::optional<Inventory> read_whole(bool& reported) {
    try {
        Inventory inv = load();
        reported = false;
        return inv;
    } catch (const InventoryDamaged& e) {
        if (!reported) {
            log_error("sysextd: ", e.what(), "; going on from the last inventory read");
        }
        reported = true;
        return std::nullopt;
    }
}

pid_t start_extension(const Record& r) {
    std::string log = state_dir() + "/" + r.bundleID + ".log";
    base::UniqueFd null(open("/dev/null", O_RDONLY | O_CLOEXEC));
    base::UniqueFd out(open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    base::ProgramStreams streams;
    streams.in = null.get();
    streams.out = streams.err = out.get();
    return base::start_program({r.executable}, streams).value_or(-1);
}

}  // namespace

int supervise() {
    std::string path = state_dir() + "/sysextd.lock";
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0 || flock(fd, LOCK_EX | LOCK_NB) != 0) return 0;  // one supervisor per state folder
    signal(SIGPIPE, SIG_IGN);
    std::map<std::string, Child> children;  // by bundle identifier
    // Process identifiers still to be written into the inventory (0: the process is gone), by
    // bundle identifier with the executable they belong to; kept while the file is damaged.
    std::map<std::string, std::pair<std::string, long>> unrecorded;
    // The last inventory read whole: a damaged file says nothing about what should run.
    std::optional<Inventory> known;
    bool reported = false, write_reported = false;
    for (;;) {
        // Reap what ended.
        for (auto it = children.begin(); it != children.end();) {
            int status;
            if (waitpid(it->second.pid, &status, WNOHANG) == it->second.pid) {
                unrecorded[it->first] = {it->second.executable, 0};
                it = children.erase(it);
            } else {
                ++it;
            }
        }
        if (std::optional<Inventory> now = read_whole(reported)) known = std::move(now);
        if (!known) {
            // Damaged from the start: nothing is known to start or stop yet.
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            continue;
        }
        const Inventory& inv = *known;
        std::map<std::string, const Record*> want;
        for (const Record& r : inv.records) {
            if (wanted(r)) want[r.bundleID] = &r;
        }
        // Stop the processes of records no longer enabled (or replaced by another version).
        auto now = std::chrono::steady_clock::now();
        for (auto& [id, child] : children) {
            auto w = want.find(id);
            if (w != want.end() && w->second->executable == child.executable) continue;
            if (!child.stopping) {
                kill(child.pid, SIGTERM);
                child.stopping = true;
                child.stop_sent = now;
            } else if (now - child.stop_sent > std::chrono::seconds(3)) {
                kill(child.pid, SIGKILL);
            }
        }
        // Start what should run and does not.
        for (const auto& [id, r] : want) {
            if (children.count(id)) continue;
            auto pending = unrecorded.find(id);
            long pid = pending != unrecorded.end() ? pending->second.second : r->pid;
            if (process_alive(pid)) continue;  // started by an earlier supervisor, still alive
            pid_t started = start_extension(*r);
            if (started > 0) {
                children[id] = Child{started, r->executable};
                unrecorded[id] = {r->executable, started};
            }
        }
        if (!unrecorded.empty()) {
            try {
                update([&](Inventory& current) {
                    for (Record& r : current.records) {
                        auto u = unrecorded.find(r.bundleID);
                        if (u != unrecorded.end() && r.executable == u->second.first && wanted(r))
                            r.pid = u->second.second;
                    }
                });
                unrecorded.clear();
                write_reported = false;
            } catch (const std::exception& e) {
                // Damaged or not writable now: written on a later round.
                if (!write_reported) log_error("sysextd: ", e.what());
                write_reported = true;
            }
        }
        if (want.empty() && children.empty() && unrecorded.empty()) {
            // Let go of the lock, then look once more: whoever enabled an extension after our
            // last read found us still holding it and started no supervisor of its own.
            close(fd);
            std::optional<Inventory> again = read_whole(reported);
            bool any = !again;  // damaged: what it holds is unknown, so stay
            if (again) {
                for (const Record& r : again->records) any = any || wanted(r);
            }
            if (!any) return 0;
            fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
            if (fd < 0 || flock(fd, LOCK_EX | LOCK_NB) != 0) return 0;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
}

}  // namespace sysext_store
