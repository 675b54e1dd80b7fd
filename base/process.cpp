#include "base/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "base/unique_fd.h"

extern char** environ;

namespace base {

namespace {

enum class Session { same, own };

std::optional<pid_t> spawn(const std::vector<std::string>& argv, const ProgramStreams& streams,
                           Session session) {
    if (argv.empty() || argv[0].empty() || argv[0][0] != '/') return std::nullopt;
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (streams.in >= 0) posix_spawn_file_actions_adddup2(&actions, streams.in, STDIN_FILENO);
    if (streams.out >= 0) posix_spawn_file_actions_adddup2(&actions, streams.out, STDOUT_FILENO);
    if (streams.err >= 0) posix_spawn_file_actions_adddup2(&actions, streams.err, STDERR_FILENO);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    if (session == Session::own) {
        // A program that lives on by itself starts with nothing blocked, whatever the caller's
        // thread had blocked, and away from the caller's terminal and its signals.
        sigset_t none;
        sigemptyset(&none);
        posix_spawnattr_setsigmask(&attributes, &none);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK);
    }
    pid_t pid = -1;
    // posix_spawn answers exec's failure too, so a program that cannot run is never a success.
    const int rc = posix_spawn(&pid, args[0], &actions, &attributes, args.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return std::nullopt;
    return pid;
}

}  // namespace

std::optional<pid_t> start_program(const std::vector<std::string>& argv,
                                   const ProgramStreams& streams) {
    return spawn(argv, streams, Session::same);
}

bool start_detached(const std::vector<std::string>& argv, KeepStderr keep_stderr) {
    // Never the caller's output: whoever reads it would wait for this program to end.
    UniqueFd null(::open("/dev/null", O_RDWR | O_CLOEXEC));
    ProgramStreams streams;
    if (null) {
        streams.in = streams.out = null.get();
        if (keep_stderr == KeepStderr::no) streams.err = null.get();
    }
    const auto pid = spawn(argv, streams, Session::own);
    if (!pid) return false;
    // Its end is collected as it comes, so it never lingers as a zombie of the caller; when the
    // caller ends first, the system adopts it.
    std::thread([pid = *pid] { wait_for_program(pid); }).detach();
    return true;
}

int wait_for_program(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return status;
}

std::optional<std::string> run_program(const std::vector<std::string>& argv,
                                       std::size_t max_output) {
    int ends[2];
    if (::pipe(ends) != 0) return std::nullopt;
    UniqueFd reading(ends[0]), writing(ends[1]);
    // Neither end is inherited by other programs started meanwhile; the child gets its own copy.
    ::fcntl(reading.get(), F_SETFD, FD_CLOEXEC);
    ::fcntl(writing.get(), F_SETFD, FD_CLOEXEC);
    ProgramStreams streams;
    streams.out = writing.get();
    const auto pid = start_program(argv, streams);
    writing.reset();
    if (!pid) return std::nullopt;
    std::string out;
    bool too_much = false;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(reading.get(), buffer, sizeof buffer);
        if (n > 0) {
            out.append(buffer, static_cast<std::size_t>(n));
            if (out.size() > max_output) {
                too_much = true;
                ::kill(*pid, SIGKILL);
                break;
            }
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    reading.reset();
    const int status = wait_for_program(*pid);
    if (too_much || status < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return std::nullopt;
    return out;
}

}  // namespace base
