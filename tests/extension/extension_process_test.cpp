// The extension as the system runs it: its own process, publishing in a service folder of the
// test's own, ended with SIGTERM as the system ends it.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// Starts the extension program as a child process pointed at a fresh temporary service folder,
// then checks it only from outside. The fixture holds each test back until a .json file appears in
// that folder, so a test body starts with the device already published. One test reads from /proc
// which system call the main thread is blocked in; the other sends SIGTERM and looks at the wait
// status and the emptied folder. Both share the fixture's pid, which is positive only while there
// is a child left to kill and reap.
extern char** environ;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds within = 10s) {
    auto end = std::chrono::steady_clock::now() + within;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// Directory iteration has no defined order, so the names are sorted to give the same list for the
// same contents.
std::vector<std::string> entries(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

class ExtensionProcess : public testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/plimo-extension-process-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        service = pattern;  // mkdtemp makes it 0700, as the service requires
        std::string setting = "PLIMO_CAMERA_SERVICE_DIR=" + service.string();
        std::vector<char*> env;
        // An inherited setting is dropped, so the child's environment holds exactly one value for
        // this variable.
        for (char** e = environ; *e; ++e)
            if (std::string(*e).rfind("PLIMO_CAMERA_SERVICE_DIR=", 0) != 0) env.push_back(*e);
        // Only the pointer is stored: `setting` must stay alive and unchanged until posix_spawn
        // has returned.
        env.push_back(setting.data());
        env.push_back(nullptr);
        std::string program = PLIMO_EXTENSION_PROGRAM;
        char* argv[] = {program.data(), nullptr};
        ASSERT_EQ(posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, env.data()), 0);
        // Published once its descriptor is there: the socket comes first.
        ASSERT_TRUE(eventually([&] {
            for (const auto& name : entries(service))
                if (name.ends_with(".json")) return true;
            return false;
        })) << "the extension published no device";
    }
    void TearDown() override {
        // Once ended() has reaped the child, pid is -1, and kill(-1, SIGKILL) would signal every
        // process this user may signal.
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        std::error_code ignored;
        fs::remove_all(service, ignored);
    }
    // The exit status once the process has ended, within 10 s.
    std::optional<int> ended() {
        int status = 0;
        bool done = eventually([&] { return waitpid(pid, &status, WNOHANG) == pid; });
        // On a timeout pid is kept, so TearDown still kills and reaps the child.
        if (!done) return std::nullopt;
        pid = -1;
        // This is the raw wait status, to be read with WIFSIGNALED and WTERMSIG, not an exit code.
        return status;
    }

    fs::path service;
    pid_t pid = -1;
};

TEST_F(ExtensionProcess, TheMainThreadWaitsInItsRunLoop) {
    // /proc/<pid>/syscall: the system call the thread is blocked in, first, as a number.
    const std::string path = "/proc/" + std::to_string(pid) + "/syscall";
    long call = -1;
    bool readable = eventually(
        [&] {
            std::ifstream in(path);
            std::string first;
            if (!(in >> first)) return false;
            // The thread was not blocked at that moment, so there is no number yet; try again.
            if (first == "running") return false;
            call = std::stol(first);
            return true;
        },
        2s);
    if (!readable) GTEST_SKIP() << path << " cannot be read here";
    std::vector<long> run_loop_waits = {SYS_ppoll};
#ifdef SYS_poll
    // Some architectures, such as arm64, have ppoll but no poll system call.
    run_loop_waits.push_back(SYS_poll);
#endif
    EXPECT_NE(std::find(run_loop_waits.begin(), run_loop_waits.end(), call), run_loop_waits.end())
        << "the main thread waits in system call " << call << ", not in its run loop's poll";
}

TEST_F(ExtensionProcess, SigtermWithdrawsTheDevice) {
    const auto published = entries(service);
    ASSERT_EQ(published.size(), 2u) << "a socket and a descriptor";
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    auto status = ended();
    ASSERT_TRUE(status) << "SIGTERM did not end the extension";
    // A handler that cleaned up and then called exit(0) would fail here: the process has to die of
    // the signal itself.
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM)
        << "it should still end as terminated, status " << *status;
    EXPECT_TRUE(entries(service).empty())
        << "left behind: " << testing::PrintToString(entries(service));
}

}  // namespace
