// The virtual camera across processes: the extension as its own process, a producer feeding its
// sink at 60 frames per second as the application does, and camera clients receiving.
#include "camera/cmio.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <fcntl.h>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

using namespace std::chrono_literals;

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

struct Process {
    pid_t pid = -1;
    Process() = default;
    explicit Process(std::vector<std::string> argv, const std::string& out = "/dev/null") {
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) pid = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    Process(Process&& o) noexcept : pid(std::exchange(o.pid, -1)) {}
    Process& operator=(Process&& o) noexcept {
        std::swap(pid, o.pid);
        return *this;
    }
    ~Process() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    // The exit status, or -1 when it did not end in time (then it is killed).
    int wait(std::chrono::milliseconds within) {
        const auto until = std::chrono::steady_clock::now() + within;
        while (std::chrono::steady_clock::now() < until) {
            int status = 0;
            if (waitpid(pid, &status, WNOHANG) == pid) {
                pid = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(10ms);
        }
        return -1;
    }
    void kill_now() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            pid = -1;
        }
    }
};

struct ClientFrame {
    uint64_t receive_ns;
    std::optional<int64_t> pts;
    std::optional<uint32_t> number;
    uint32_t crc;
};

std::vector<ClientFrame> read_client_log(const std::string& path) {
    std::vector<ClientFrame> frames;
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
        std::vector<std::string> f;
        std::stringstream ss(line);
        std::string cell;
        while (std::getline(ss, cell, ',')) f.push_back(cell);
        if (f.size() < 7) continue;
        ClientFrame c{std::stoull(f[0]), std::nullopt, std::nullopt, static_cast<uint32_t>(std::stoul(f[6]))};
        if (!f[1].empty()) c.pts = std::stoll(f[1]);
        if (!f[2].empty()) c.number = static_cast<uint32_t>(std::stoul(f[2]));
        frames.push_back(c);
    }
    return frames;
}

std::map<uint32_t, uint32_t> read_producer_log(const std::string& path) {
    std::map<uint32_t, uint32_t> crcs;
    std::ifstream in(path);
    uint32_t n;
    char comma;
    uint32_t crc;
    while (in >> n >> comma >> crc) crcs[n] = crc;
    return crcs;
}

class CameraE2E : public ::testing::Test {
protected:
    void SetUp() override {
        char dir[] = "/tmp/plimo-camera-e2e-XXXXXX";
        ASSERT_TRUE(mkdtemp(dir));
        tmp = dir;
        setenv("PLIMO_CAMERA_SERVICE_DIR", (tmp + "/service").c_str(), 1);
        extension_path = env("PLIMO_BUNDLE_DIR") +
                         "/Contents/Library/SystemExtensions/" PLIMO_EXTENSION_ID ".systemextension/Contents/MacOS/"
                         "plimo-camera-extension";
        tools = env("PLIMO_TOOLS_DIR");
        extension = Process({extension_path}, tmp + "/extension.out");
        ASSERT_GT(extension.pid, 0);
        ASSERT_TRUE(wait_for_device(true)) << "the extension's device did not appear";
    }
    void TearDown() override { std::system(("rm -rf '" + tmp + "'").c_str()); }

    bool wait_for_device(bool present, std::chrono::milliseconds within = 5000ms) {
        const auto until = std::chrono::steady_clock::now() + within;
        while (std::chrono::steady_clock::now() < until) {
            if (camera::avf_get_device_uuid("Plimo Phone Webcam").has_value() == present) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }
    Process producer(double seconds, const std::string& log) {
        return Process({tools + "/plimo-camera-producer", "640", "480", "60", std::to_string(seconds), log});
    }
    Process client(double seconds, const std::string& name) {
        return Process({tools + "/plimo-camera-client", "--seconds", std::to_string(seconds), "--wait", "10", "--log",
                        tmp + "/" + name + ".csv"},
                       tmp + "/" + name + ".out");
    }

    // Checks one client's frames against what the producer sent; answers the receiving rate.
    double check_client(const std::string& name, const std::map<uint32_t, uint32_t>& sent) {
        const auto frames = read_client_log(tmp + "/" + name + ".csv");
        EXPECT_GE(frames.size(), 60u) << name;
        if (frames.size() < 2) return 0;
        size_t coded = 0, matched = 0;
        for (size_t i = 0; i < frames.size(); ++i) {
            const auto& f = frames[i];
            EXPECT_TRUE(f.pts) << name << " frame " << i;
            if (i > 0 && f.pts && frames[i - 1].pts) {
                EXPECT_GT(*f.pts, *frames[i - 1].pts) << name << " frame " << i;
            }
            if (!f.number) continue;
            ++coded;
            const auto it = sent.find(*f.number);
            if (it != sent.end() && it->second == f.crc) {
                ++matched;
            } else {
                ADD_FAILURE() << name << ": frame " << *f.number << " arrived with other pixels";
            }
        }
        EXPECT_EQ(coded, frames.size()) << name << ": every frame carries its code";
        EXPECT_EQ(matched, coded) << name;
        const double span_s = static_cast<double>(frames.back().receive_ns - frames.front().receive_ns) / 1e9;
        return static_cast<double>(frames.size() - 1) / span_s;
    }

    std::string tmp, extension_path, tools;
    Process extension;
};

TEST_F(CameraE2E, TwoClientsEachReceiveTheProducersFramesAtSixtyPerSecond) {
    Process feed = producer(6, tmp + "/sent.csv");
    Process a = client(3, "a");
    Process b = client(3, "b");
    EXPECT_EQ(a.wait(15s), 0);
    EXPECT_EQ(b.wait(15s), 0);
    EXPECT_EQ(feed.wait(15s), 0);
    const auto sent = read_producer_log(tmp + "/sent.csv");
    ASSERT_GE(sent.size(), 300u);
    for (const char* name : {"a", "b"}) {
        const double fps = check_client(name, sent);
        EXPECT_GT(fps, 48) << name;
        EXPECT_LT(fps, 70) << name;
    }
}

TEST_F(CameraE2E, KillingOneClientLeavesTheOtherUndisturbed) {
    Process feed = producer(6, tmp + "/sent.csv");
    Process doomed = client(4, "doomed");
    Process survivor = client(4, "survivor");
    std::this_thread::sleep_for(1500ms);
    doomed.kill_now();
    EXPECT_EQ(survivor.wait(15s), 0);
    EXPECT_EQ(feed.wait(15s), 0);
    const auto sent = read_producer_log(tmp + "/sent.csv");
    const double fps = check_client("survivor", sent);
    EXPECT_GT(fps, 48);
    // No stall around the kill: no gap much longer than a frame.
    const auto frames = read_client_log(tmp + "/survivor.csv");
    for (size_t i = 1; i < frames.size(); ++i)
        EXPECT_LT(frames[i].receive_ns - frames[i - 1].receive_ns, 250000000u) << "gap before frame " << i;
}

TEST_F(CameraE2E, KillingTheExtensionMakesItsDeviceDisappear) {
    extension.kill_now();
    EXPECT_TRUE(wait_for_device(false)) << "the device is still listed";
    // A client looking for it now finds nothing and says so.
    Process late({tools + "/plimo-camera-client", "--seconds", "1", "--wait", "1"}, tmp + "/late.out");
    EXPECT_EQ(late.wait(10s), 1);
}

}  // namespace
