// Running programs from end-to-end tests: shell commands, a spawned child with its output in a
// file, and waiting for a condition. Header-only, shared by the tests that drive whole programs.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace plimo::e2e {

inline std::string env(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

// Runs a command through the shell and answers its standard output; `rc` gets the exit status.
inline std::string run(const std::string& command, int* rc = nullptr) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return out;
    char chunk[4096];
    std::size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, pipe)) > 0) out.append(chunk, n);
    int status = pclose(pipe);
    if (rc) *rc = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return out;
}

inline bool ok(const std::string& command) {
    int rc = -1;
    run(command + " >/dev/null 2>&1", &rc);
    return rc == 0;
}

inline bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds within) {
    auto deadline = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return condition();
}

// How a child is started: see Child.
struct ChildOptions {
    // Descriptors the child gets: input -1 is /dev/null, output and error -1 the log.
    int in = -1, out = -1, err = -1;
    // In a process group of its own, which is killed with it: for programs that start others.
    // What the child started and left running when it ended is ended with its holder too.
    bool own_group = false;
};

// A child process with its standard output and error in a file; killed if still running when
// the holder goes.
class Child {
  public:
    using Options = ChildOptions;

    Child() = default;
    Child(const std::vector<std::string>& argv, const std::filesystem::path& log,
          const std::vector<std::string>& extra_env = {}, Options options = {})
        : log_(log) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        if (options.in >= 0)
            posix_spawn_file_actions_adddup2(&actions, options.in, 0);
        else
            posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        // The log is opened once, as descriptor 1 or 2, and shared by both when both go there.
        const int log_fd = options.out < 0 ? 1 : 2;
        if (options.out < 0 || options.err < 0)
            posix_spawn_file_actions_addopen(&actions, log_fd, log.c_str(),
                                             O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (options.out >= 0) posix_spawn_file_actions_adddup2(&actions, options.out, 1);
        if (options.err >= 0 && options.err != 2)
            posix_spawn_file_actions_adddup2(&actions, options.err, 2);
        else if (options.err < 0 && log_fd != 2)
            posix_spawn_file_actions_adddup2(&actions, 1, 2);
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        if (options.own_group) {
            // The group's programs that outlive the child come to this process, which can then
            // wait for their end (see end_group).
            ::prctl(PR_SET_CHILD_SUBREAPER, 1);
            posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
            posix_spawnattr_setpgroup(&attributes, 0);
        }
        std::vector<std::string> environment;
        for (char** e = environ; *e; ++e) environment.emplace_back(*e);
        for (const auto& e : extra_env) environment.push_back(e);
        std::vector<char*> args, envp;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        for (auto& e : environment) envp.push_back(e.data());
        envp.push_back(nullptr);
        if (posix_spawn(&pid_, args[0], &actions, &attributes, args.data(), envp.data()) != 0)
            pid_ = -1;
        if (options.own_group) group_ = pid_;
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&actions);
    }
    Child(Child&& other) noexcept
        : log_(std::move(other.log_)),
          pid_(std::exchange(other.pid_, -1)),
          group_(std::exchange(other.group_, -1)) {}
    Child& operator=(Child&& other) noexcept {
        std::swap(log_, other.log_);
        std::swap(pid_, other.pid_);
        std::swap(group_, other.group_);
        return *this;
    }
    ~Child() { kill_now(); }

    pid_t pid() const { return pid_; }
    std::string log() const {
        std::ifstream in(log_);
        std::stringstream all;
        all << in.rdbuf();
        return all.str();
    }
    void signal(int sig) const {
        if (pid_ > 0) ::kill(pid_, sig);
    }
    // The exit status once the process ends within `within`, or nothing.
    std::optional<int> wait_exit(std::chrono::milliseconds within) {
        auto deadline = std::chrono::steady_clock::now() + within;
        while (pid_ > 0) {
            int status = 0;
            pid_t done = waitpid(pid_, &status, WNOHANG);
            if (done == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return std::nullopt;
    }
    void kill_now() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
        end_group();
    }

  private:
    // Kills what is left of the child's group (a helper program it had started just before it
    // quit, say) and waits until every one has ended, so that nothing the child started writes
    // into the test's folders once the holder is gone. They are this process's to collect as
    // their subreaper; a group already empty is left alone.
    void end_group() {
        if (group_ <= 0) return;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (::kill(-group_, SIGKILL) == 0 && std::chrono::steady_clock::now() < deadline) {
            while (waitpid(-group_, nullptr, WNOHANG) > 0) {
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        group_ = -1;
    }

    std::filesystem::path log_;
    pid_t pid_ = -1;
    pid_t group_ = -1;  // the child's own process group, while it may have members
};

}  // namespace plimo::e2e
