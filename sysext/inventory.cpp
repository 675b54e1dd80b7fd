#include "sysext/inventory.h"

#include <SystemExtensions/SystemPrograms.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <regex>

extern char** environ;

namespace sysext {
namespace {

// A row: enabled mark, active mark, team, "bundle id (version)", name, "[state]", all separated
// by tabs. The tool leaves the name column out when it cannot resolve the extension's name, so a
// row of five fields is read too, with an empty name.
const std::regex& row_with_name() {
    static const std::regex re("(.*)\t(.*)\t(.+)\t(.+) [(](.+)[)]\t(.+)\t\\[(.*)\\]");
    return re;
}
const std::regex& row_without_name() {
    static const std::regex re("(.*)\t(.*)\t(.+)\t(.+) [(](.+)[)]\t\\[(.*)\\]");
    return re;
}

}  // namespace

Inventory parse_system_extensions(std::string_view output) {
    Inventory inventory;
    size_t start = 0;
    while (start <= output.size()) {
        size_t end = output.find('\n', start);
        if (end == std::string_view::npos) end = output.size();
        std::string line(output.substr(start, end - start));
        start = end + 1;
        std::smatch m;
        const auto from_start = std::regex_constants::match_continuous;
        std::string enabled, active, team, id, version, name, state;
        if (std::regex_search(line, m, row_with_name(), from_start)) {
            name = m[6];
            state = m[7];
        } else if (std::regex_search(line, m, row_without_name(), from_start)) {
            state = m[6];
        } else {
            continue;
        }
        id = m[4];
        if (id == "bundleID") continue;  // the column header
        if (state.find("terminated") != std::string::npos) continue;
        inventory[id] = ExtensionRecord{m[1] == "*", m[2] == "*", m[3], m[5], name, state};
    }
    return inventory;
}

std::optional<std::string> run_program(const std::vector<std::string>& argv) {
    if (argv.empty() || argv[0].empty() || argv[0][0] != '/') return std::nullopt;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid;
    int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        return std::nullopt;
    }
    std::string out;
    char buf[4096];
    for (;;) {
        ssize_t n = read(fds[0], buf, sizeof buf);
        if (n > 0) {
            out.append(buf, static_cast<size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    close(fds[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return out;
}

std::string system_program(std::string_view name) { return SystemProgramPath(name); }

Inventory list_system_extensions() {
    auto out = run_program({system_program("systemextensionsctl"), "list"});
    return out ? parse_system_extensions(*out) : Inventory{};
}

}  // namespace sysext
