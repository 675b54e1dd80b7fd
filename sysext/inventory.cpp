#include "sysext/inventory.h"

#include <SystemExtensions/SystemPrograms.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <span>

#include "base/unique_fd.h"

extern char** environ;

namespace sysext {
namespace {

// One column of a row: its least length and the text that ends it.
struct Column {
    size_t least;
    std::string_view end;
};

// A row: enabled mark, active mark, team, "bundle id (version)", name, "[state]", all separated
// by tabs; anything may follow the "]". The tool leaves the name column out when it cannot
// resolve the extension's name, so rows of five fields are read too, and so are rows whose name
// column is empty.
constexpr Column kRowWithName[] = {{0, "\t"}, {0, "\t"}, {1, "\t"}, {1, " ("},
                                   {1, ")\t"}, {1, "\t["}, {0, "]"}};
constexpr Column kRowWithoutName[] = {{0, "\t"}, {0, "\t"}, {1, "\t"},
                                      {1, " ("},  {1, ")\t["}, {0, "]"}};
constexpr Column kRowWithEmptyName[] = {{0, "\t"}, {0, "\t"}, {1, "\t"}, {1, " ("},
                                        {1, ")\t"}, {0, "\t["}, {0, "]"}};
constexpr size_t kMaxColumns = 7;

// Cuts `line` from its first character into `columns`. Columns may themselves hold tabs,
// brackets and parentheses; where a line can be cut in more than one way, each column from the
// left takes as much as the columns after it leave (as a greedy regular expression would). So
// each column ends at the last place where its end text stands and the rest still fits, which a
// scan from the right finds without backtracking, in time linear in the line, however long.
bool cut(std::string_view line, std::span<const Column> columns,
         std::array<std::string_view, kMaxColumns>& out) {
    // A carriage return ends what a row may span (CRLF output).
    line = line.substr(0, line.find('\r'));
    const size_t n = columns.size();
    std::array<size_t, kMaxColumns> stop{};  // where each column's end text starts
    size_t limit = line.size();              // the last place the end text may start
    for (size_t k = n; k-- > 0;) {
        const Column& c = columns[k];
        if (k + 1 < n) {
            size_t room = columns[k + 1].least + c.end.size();
            if (stop[k + 1] < room) return false;
            limit = stop[k + 1] - room;
        }
        stop[k] = line.rfind(c.end, limit);
        if (stop[k] == std::string_view::npos) return false;
    }
    size_t begin = 0;
    for (size_t k = 0; k < n; ++k) {
        if (stop[k] < begin + columns[k].least) return false;
        out[k] = line.substr(begin, stop[k] - begin);
        begin = stop[k] + columns[k].end.size();
    }
    return true;
}

}  // namespace

Inventory parse_system_extensions(std::string_view output) {
    Inventory inventory;
    size_t start = 0;
    while (start <= output.size()) {
        size_t end = output.find('\n', start);
        if (end == std::string_view::npos) end = output.size();
        std::string_view line = output.substr(start, end - start);
        start = end + 1;
        std::array<std::string_view, kMaxColumns> f;
        std::string_view name, state;
        if (cut(line, kRowWithName, f)) {
            name = f[5];
            state = f[6];
        } else if (cut(line, kRowWithoutName, f)) {
            state = f[5];
        } else if (cut(line, kRowWithEmptyName, f)) {
            state = f[6];
        } else {
            continue;
        }
        std::string id(f[3]);
        if (id == "bundleID") continue;  // the column header
        if (state.find("terminated") != std::string_view::npos) continue;
        inventory[id] = ExtensionRecord{f[0] == "*", f[1] == "*", std::string(f[2]),
                                        std::string(f[4]), std::string(name), std::string(state)};
    }
    return inventory;
}

std::optional<std::string> run_program(const std::vector<std::string>& argv, size_t max_output) {
    if (argv.empty() || argv[0].empty() || argv[0][0] != '/') return std::nullopt;
    int fds[2];
    if (pipe(fds) != 0) return std::nullopt;
    base::UniqueFd reading(fds[0]), writing(fds[1]);
    // Neither end is inherited by other programs started meanwhile; the child gets its own copy.
    for (int fd : fds) fcntl(fd, F_SETFD, FD_CLOEXEC);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, writing.get(), STDOUT_FILENO);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid;
    int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    writing.reset();
    if (rc != 0) return std::nullopt;
    std::string out;
    bool too_much = false;
    char buf[65536];
    for (;;) {
        ssize_t n = read(reading.get(), buf, sizeof buf);
        if (n > 0) {
            out.append(buf, static_cast<size_t>(n));
            if (out.size() > max_output) {
                // Nothing more of it is read; it must not wait on a pipe no one empties.
                too_much = true;
                kill(pid, SIGKILL);
                break;
            }
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    reading.reset();
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (too_much || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return out;
}

std::string system_program(std::string_view name) { return SystemProgramPath(name); }

Inventory list_system_extensions() {
    auto out = run_program({system_program("systemextensionsctl"), "list"}, kMaxListOutputBytes);
    return out ? parse_system_extensions(*out) : Inventory{};
}

}  // namespace sysext
