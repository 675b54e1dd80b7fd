// The camera service across processes: an extension process (camera_service_peer server), this
// process as a client that feeds the sink and receives from the source, and a second client
// process. Frames go through real sockets and shared surfaces between real processes.
#include "service_fixture.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <algorithm>
#include <fstream>
#include <iterator>

extern char** environ;

using namespace camera_service_test;
using plimo_camera_service::Message;
using plimo_camera_service::MessageType;

namespace {

// A child process whose standard output is collected line by line.
class Peer {
  public:
    explicit Peer(std::vector<std::string> args) {
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, out[1], 2);  // the service's log lines too
        const std::string exe =
            std::filesystem::read_symlink("/proc/self/exe").parent_path() / "camera_service_peer";
        args.insert(args.begin(), exe);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, exe.c_str(), &actions, nullptr, argv.data(), environ) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        reader_ = std::thread([this, fd = out[0]] {
            std::string line;
            char c;
            while (::read(fd, &c, 1) == 1) {
                if (c != '\n') {
                    line += c;
                    continue;
                }
                std::lock_guard lock(mutex_);
                lines_.push_back(std::move(line));
                line.clear();
            }
            ::close(fd);
        });
    }
    ~Peer() {
        kill();
        if (reader_.joinable()) reader_.join();
    }

    bool running() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }

    void kill() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }

    std::vector<std::string> lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    void clearLines() {
        std::lock_guard lock(mutex_);
        lines_.clear();
    }

    size_t count(const std::string& line) {
        auto all = lines();
        return static_cast<size_t>(std::count(all.begin(), all.end(), line));
    }

    // The rest of the first line that starts with prefix, waiting for it.
    std::optional<std::string> waitFor(const std::string& prefix,
                                       std::chrono::milliseconds timeout = 5000ms) {
        std::optional<std::string> found;
        waitUntil(
            [&] {
                for (const auto& l : lines()) {
                    if (l.rfind(prefix, 0) == 0) {
                        found = l.substr(prefix.size());
                        return true;
                    }
                }
                return false;
            },
            timeout);
        return found;
    }

  private:
    pid_t pid_ = -1;
    std::thread reader_;
    std::mutex mutex_;
    std::vector<std::string> lines_;  // guarded by mutex_
};

// The peak resident memory of a process, in kB (VmHWM), or -1.
long peakResidentKB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
}

// The descriptors this process has open.
size_t openDescriptors() {
    size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        ++n;
    return n;
}

class CameraServiceAcrossProcesses : public ::testing::Test {
  protected:
    void SetUp() override { root_ = useTemporaryServiceDir("camsvc-e2e"); }
    void TearDown() override { std::filesystem::remove_all(root_); }
    std::string root_;
};

TEST_F(CameraServiceAcrossProcesses, AnExtensionsDeviceComesAndGoesWithItsProcess) {
    Peer server({"server", "Peer Camera"});
    ASSERT_TRUE(server.running());
    auto uid = server.waitFor("ready ");
    ASSERT_TRUE(uid);
    CMIODeviceID dev = findDevice(*uid);
    ASSERT_NE(dev, kCMIOObjectUnknown);
    EXPECT_EQ(objectList(dev, kCMIODevicePropertyStreams).size(), 2u);
    auto devices =
        AVCaptureDeviceDiscoverySession::discoverySessionWithDeviceTypes(
            {AVCaptureDeviceTypeExternal}, AVMediaTypeVideo, AVCaptureDevicePositionUnspecified)
            ->devices();
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0]->localizedName(), "Peer Camera");
    EXPECT_EQ(devices[0]->uniqueID(), *uid);

    // Killed without a chance to clean up: its device disappears all the same.
    server.kill();
    EXPECT_TRUE(objectList(kCMIOObjectSystemObject, kCMIOHardwarePropertyDevices).empty());
    EXPECT_EQ(deviceUID(dev), std::nullopt);
    EXPECT_TRUE(std::filesystem::is_empty(root_ + "/svc")) << "stale files cleaned";
}

TEST_F(CameraServiceAcrossProcesses, FramesReachTwoClientsAndAKilledClientDisturbsNoOne) {
    Peer server({"server", "Relay Camera"});
    auto uid = server.waitFor("ready ");
    ASSERT_TRUE(uid);
    CMIODeviceID dev = findDevice(*uid);
    ASSERT_NE(dev, kCMIOObjectUnknown);
    auto streams = objectList(dev, kCMIODevicePropertyStreams);
    ASSERT_EQ(streams.size(), 2u);
    CMSimpleQueueRef sink = nullptr, source = nullptr;
    ASSERT_EQ(CMIOStreamCopyBufferQueue(streams[1], nullptr, nullptr, &sink), kCMIOHardwareNoError);
    ASSERT_EQ(CMIOStreamCopyBufferQueue(streams[0], nullptr, nullptr, &source),
              kCMIOHardwareNoError);
    ASSERT_EQ(CMIODeviceStartStream(dev, streams[1]), kCMIOHardwareNoError);
    ASSERT_EQ(CMIODeviceStartStream(dev, streams[0]), kCMIOHardwareNoError);

    Peer other({"client", *uid});
    ASSERT_TRUE(other.waitFor("started"));
    ASSERT_TRUE(server.waitFor("start source"));
    EXPECT_TRUE(waitUntil([&] { return server.count("start source") == 2; }));

    // Feeds the sink at about 60 frames per second and collects what comes back on the source.
    std::vector<uint8_t> received;
    auto feed = [&](uint8_t first, uint8_t last) {
        for (int mark = first; mark <= last; ++mark) {
            CMSampleBufferRef frame = makeFrame(static_cast<uint8_t>(mark));
            ASSERT_EQ(CMSimpleQueueEnqueue(sink, frame), 0);  // the queue takes our reference
            const auto until = std::chrono::steady_clock::now() + 16ms;
            while (std::chrono::steady_clock::now() < until) {
                while (auto back = static_cast<CMSampleBufferRef>(
                           const_cast<void*>(CMSimpleQueueDequeue(source)))) {
                    const uint8_t m = markOf(back);
                    EXPECT_TRUE(pixelsIntact(back, m)) << int(m);
                    received.push_back(m);
                    CFRelease(back);
                }
                std::this_thread::sleep_for(1ms);
            }
        }
    };
    feed(1, 30);
    // The other client receives the same frames, intact. (A client that falls behind by several
    // frames loses some; on a loaded machine that may happen to either client, so the counts
    // below allow a few.)
    auto ok_frames = [&] {
        size_t n = 0;
        for (const auto& l : other.lines())
            n += l.rfind("frame ", 0) == 0 && l.find(" ok") != std::string::npos;
        return n;
    };
    EXPECT_TRUE(waitUntil([&] { return ok_frames() >= 27; }));
    for (const auto& l : other.lines()) EXPECT_EQ(l.find("bad"), std::string::npos) << l;

    // Killed mid-stream, the other client counts as having stopped; this one goes on.
    other.kill();
    EXPECT_TRUE(waitUntil([&] { return server.count("stop source") == 1; }));
    feed(31, 60);
    waitUntil([&] {
        while (auto back = static_cast<CMSampleBufferRef>(
                   const_cast<void*>(CMSimpleQueueDequeue(source)))) {
            received.push_back(markOf(back));
            CFRelease(back);
        }
        return !received.empty() && received.back() == 60;
    });
    EXPECT_GE(received.size(), 54u) << "nearly every frame";
    EXPECT_TRUE(std::is_sorted(received.begin(), received.end()) &&
                std::adjacent_find(received.begin(), received.end()) == received.end())
        << "each frame once, in order";
    EXPECT_TRUE(
        std::all_of(received.begin(), received.end(), [](uint8_t m) { return m >= 1 && m <= 60; }));

    // A raw socket that sends garbage is shown the door; the service keeps serving.
    RawClient garbage(root_ + "/svc/" + *uid + ".sock");
    ASSERT_TRUE(garbage.sendRaw(std::vector<uint8_t>(100, 0x5A)));
    EXPECT_TRUE(garbage.closedByService());
    EXPECT_EQ(CMIODeviceStopStream(dev, streams[0]), kCMIOHardwareNoError);
    EXPECT_TRUE(server.waitFor("stop source") &&
                waitUntil([&] { return server.count("stop source") == 2; }));
    CFRelease(sink);
    CFRelease(source);
}

// A client that floods the extension with requests and never reads a reply is disconnected with
// one log line, whether its requests outrun the extension (a burst) or its replies pile up (a
// steady stream); the extension process stays small (without the bounds, a million requests grow
// it by well over 100 MB) and serves everyone else.
TEST_F(CameraServiceAcrossProcesses, AClientThatNeverReadsIsLetGoAndTheServiceStaysSmall) {
    Peer server({"server", "Flood Camera"});
    auto uid = server.waitFor("ready ");
    ASSERT_TRUE(uid);
    CMIODeviceID dev = findDevice(*uid);
    ASSERT_NE(dev, kCMIOObjectUnknown);
    auto streams = objectList(dev, kCMIODevicePropertyStreams);
    ASSERT_EQ(streams.size(), 2u);
    // Warm up the service's own paths first, so that the peak below is the flood's.
    ASSERT_EQ(CMIODeviceStartStream(dev, streams[0]), kCMIOHardwareNoError);
    ASSERT_EQ(CMIODeviceStopStream(dev, streams[0]), kCMIOHardwareNoError);

    struct Case {
        const char* what;
        uint32_t batch;                  // requests per write
        std::chrono::microseconds pace;  // between writes
        const char* why;                 // in the service's log line
    };
    const Case cases[] = {
        {"burst", 1000, 0us, "requests without waiting for the answers"},
        // One request every 2 ms: the extension answers each long before 64 wait (unless it
        // stalls for 128 ms), so it is the unread replies that let this client go.
        {"steady", 1, 2000us, "does not read its replies"},
    };
    constexpr size_t kMaxRequests = 1000000;
    for (const auto& c : cases) {
        server.clearLines();
        const long before_kb = peakResidentKB(server.pid());
        ASSERT_GT(before_kb, 0) << c.what;
        RawClient flood(root_ + "/svc/" + *uid + ".sock");
        ASSERT_EQ(flood.hello(), kCMIOHardwareNoError) << c.what;
        std::vector<uint8_t> batch;
        for (uint32_t i = 0; i < c.batch; ++i) {
            Message stop;
            stop.type = MessageType::Stop;
            stop.request = i + 1;
            const auto bytes = plimo_camera_service::encode(stop);
            batch.insert(batch.end(), bytes.begin(), bytes.end());
        }
        size_t sent = 0;
        bool refused = false;
        while (sent < kMaxRequests) {
            if (!flood.sendRaw(batch)) {
                refused = true;
                break;
            }
            sent += c.batch;
            if (c.pace.count()) std::this_thread::sleep_for(c.pace);
        }
        EXPECT_TRUE(refused || flood.closedByService())
            << c.what << ": " << sent << " requests, still connected";
        const long after_kb = peakResidentKB(server.pid());
        EXPECT_LT(after_kb - before_kb, 8 * 1024)
            << c.what << ": peak grew from " << before_kb << " kB to " << after_kb << " kB";
        EXPECT_TRUE(waitUntil([&] {
            size_t n = 0;
            for (const auto& l : server.lines())
                n += l.find("camera service: disconnected process") != std::string::npos;
            return n == 1;
        })) << c.what;
        size_t said = 0;
        for (const auto& l : server.lines()) {
            if (l.find("camera service: disconnected process") != std::string::npos) {
                EXPECT_NE(l.find(c.why), std::string::npos) << c.what << ": " << l;
                ++said;
            }
        }
        EXPECT_EQ(said, 1u) << c.what;

        // Everyone else is still served.
        ASSERT_EQ(CMIODeviceStartStream(dev, streams[0]), kCMIOHardwareNoError) << c.what;
        EXPECT_TRUE(server.waitFor("start source")) << c.what;
        EXPECT_EQ(CMIODeviceStopStream(dev, streams[0]), kCMIOHardwareNoError) << c.what;
    }
}

// A video application told to wait for the camera (plimo-camera-client --wait) keeps trying when
// the camera refuses its start, as an extension that is starting again or has no room yet does,
// and streams once it is let in.
TEST_F(CameraServiceAcrossProcesses, AWaitingApplicationTriesAgainAfterARefusedStart) {
    const char* tools = std::getenv("PLIMO_TOOLS_DIR");
    const std::string client = tools ? std::string(tools) + "/plimo-camera-client" : "";
    if (client.empty() || ::access(client.c_str(), X_OK) != 0)
        GTEST_SKIP() << "plimo-camera-client is not built";
    constexpr int kRefusals = 3;
    Peer server({"server", "Refusing Camera", std::to_string(kRefusals)});
    auto uid = server.waitFor("ready ");
    ASSERT_TRUE(uid);
    CMIODeviceID dev = findDevice(*uid);
    ASSERT_NE(dev, kCMIOObjectUnknown);
    auto streams = objectList(dev, kCMIODevicePropertyStreams);
    ASSERT_EQ(streams.size(), 2u);
    // This process feeds the sink; the extension relays each picture to the application.
    CMSimpleQueueRef sink = nullptr;
    ASSERT_EQ(CMIOStreamCopyBufferQueue(streams[1], nullptr, nullptr, &sink), kCMIOHardwareNoError);
    ASSERT_EQ(CMIODeviceStartStream(dev, streams[1]), kCMIOHardwareNoError);

    const std::string output = root_ + "/client.out";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<std::string> args = {client,   "--name", "Refusing Camera", "--frames", "5",
                                     "--wait", "20"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, client.c_str(), &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);

    int status = -1;
    const auto until = std::chrono::steady_clock::now() + 30s;
    for (uint8_t mark = 1; std::chrono::steady_clock::now() < until; ++mark) {
        if (::waitpid(pid, &status, WNOHANG) == pid) break;
        if (CMSimpleQueueGetCount(sink) < 2) CMSimpleQueueEnqueue(sink, makeFrame(mark));
        std::this_thread::sleep_for(16ms);
    }
    if (status == -1) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    }
    std::ifstream in(output);
    const std::string said((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << said;
    EXPECT_EQ(server.count("refused source"), static_cast<size_t>(kRefusals));
    EXPECT_EQ(server.count("start source"), 1u);
    EXPECT_EQ(CMIODeviceStopStream(dev, streams[1]), kCMIOHardwareNoError);
    while (auto rest = CMSimpleQueueDequeue(sink)) CFRelease(rest);
    CFRelease(sink);
}

// An application that stays while the extension crashes and starts again, as Plimo does, keeps
// nothing of a device that is gone: after 20 restarts it has no more descriptors open than after
// the first (the connection's socket and wake-up descriptor, the surfaces that crossed).
TEST_F(CameraServiceAcrossProcesses, AClientKeepsNothingOfAnExtensionThatIsGone) {
    std::optional<size_t> after_first;
    for (int round = 1; round <= 20; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        Peer server({"server", "Restarted Camera"});
        auto uid = server.waitFor("ready ");
        ASSERT_TRUE(uid);
        CMIODeviceID dev = findDevice(*uid);
        ASSERT_NE(dev, kCMIOObjectUnknown);
        auto streams = objectList(dev, kCMIODevicePropertyStreams);
        ASSERT_EQ(streams.size(), 2u);
        CMSimpleQueueRef sink = nullptr, source = nullptr;
        ASSERT_EQ(CMIOStreamCopyBufferQueue(streams[1], nullptr, nullptr, &sink),
                  kCMIOHardwareNoError);
        ASSERT_EQ(CMIOStreamCopyBufferQueue(streams[0], nullptr, nullptr, &source),
                  kCMIOHardwareNoError);
        ASSERT_EQ(CMIODeviceStartStream(dev, streams[1]), kCMIOHardwareNoError);
        ASSERT_EQ(CMIODeviceStartStream(dev, streams[0]), kCMIOHardwareNoError);
        // Pictures cross both ways, so surfaces of both processes are mapped here.
        uint8_t mark = 0;
        EXPECT_TRUE(waitUntil([&] {
            if (CMSimpleQueueGetCount(sink) < 2) CMSimpleQueueEnqueue(sink, makeFrame(++mark));
            if (auto back = CMSimpleQueueDequeue(source)) {
                CFRelease(back);
                return true;
            }
            return false;
        }));

        // It crashes; the application sees its device go and lets go of its queues.
        server.kill();
        EXPECT_TRUE(waitUntil([&] { return !deviceUID(dev); }));
        for (CMSimpleQueueRef q : {sink, source}) {
            while (auto rest = CMSimpleQueueDequeue(q)) CFRelease(rest);
            CFRelease(q);
        }
        // The connection's reader ends on its own thread once it sees the extension gone.
        if (!after_first) {
            std::this_thread::sleep_for(200ms);
            after_first = openDescriptors();
        }
    }
    size_t now = 0;
    EXPECT_TRUE(waitUntil([&] { return (now = openDescriptors()) <= *after_first; }))
        << now << " descriptors open after 20 restarts, " << *after_first << " after the first";
}

}  // namespace
