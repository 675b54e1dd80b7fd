// The virtual camera across processes: the extension as its own process, a producer feeding its
// sink at 60 frames per second as the application does (with the application's own feed), and
// camera clients receiving. Also the application's restart (a second producer taking over from the
// first), a second instance that sends nothing or is stopped (the camera stays with, or goes back
// to, the one that sends) and the extension's crash with the system's supervisor starting it
// again.
#include "camera/cmio.h"
#include "e2e_support/e2e_process.h"

#include <SystemExtensions/SystemExtensionsStore.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <algorithm>
#include <ctime>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;

using plimo::e2e::env;

// How long the picture may stand still while an instance sends at 60 per second (a loaded machine
// delays a few frames); how soon the camera is back with the older instance when the newest one
// stops sending (the extension's quarter-second quiet period, plus that); and how soon a picture
// of an instance that takes over reaches the client.
constexpr uint64_t kStillMs = 250;
constexpr uint64_t kBackMs = 250 + kStillMs;
constexpr uint64_t kAtOnceMs = 150;

// The programs' output goes to a file; what they say on standard error shows in the test's own.
using plimo::e2e::Child;
constexpr Child::Options kErrorsShown{.err = 2};

Child spawn(const std::vector<std::string>& argv, const std::string& out = "/dev/null") {
    return Child(argv, out, {}, kErrorsShown);
}

uint64_t now_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

bool file_has_line(const std::string& path, const std::string& text) {
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line))
        if (line == text) return true;
    return false;
}

template <typename F>
bool eventually(F condition, std::chrono::milliseconds within) {
    const auto until = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < until) {
        if (condition()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return condition();
}

struct ClientFrame {
    uint64_t receive_ns;
    std::optional<int64_t> pts;
    std::optional<uint32_t> number;
    uint32_t crc;
    std::optional<uint64_t> send_ns;  // when the producer drew the picture, from its frame code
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
        ClientFrame c{std::stoull(f[0]), std::nullopt, std::nullopt,
                      static_cast<uint32_t>(std::stoul(f[6]))};
        if (!f[1].empty()) c.pts = std::stoll(f[1]);
        if (!f[2].empty()) c.number = static_cast<uint32_t>(std::stoul(f[2]));
        if (!f[3].empty()) c.send_ns = std::stoull(f[3]);
        frames.push_back(c);
    }
    return frames;
}

// The longest time between `from_ns` and `to_ns` over which the client saw no new picture: the
// camera stood still, whether nothing came or the same picture came again.
uint64_t longest_still_ms(const std::vector<ClientFrame>& frames, uint64_t from_ns,
                          uint64_t to_ns) {
    uint64_t since = from_ns, longest = 0;
    std::optional<uint32_t> shown;
    for (const auto& f : frames) {
        if (f.receive_ns < from_ns) {
            shown = f.number;
            continue;
        }
        if (f.receive_ns > to_ns) break;
        if (f.number != shown) {
            longest = std::max(longest, f.receive_ns - since);
            since = f.receive_ns;
            shown = f.number;
        }
    }
    return std::max(longest, to_ns - since) / 1000000;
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

// Producers, clients and their logs in a temporary folder that is the camera service's.
class CameraProcesses : public ::testing::Test {
  protected:
    void SetUp() override {
        char dir[] = "/tmp/plimo-camera-e2e-XXXXXX";
        ASSERT_TRUE(mkdtemp(dir));
        tmp = dir;
        setenv("PLIMO_CAMERA_SERVICE_DIR", (tmp + "/service").c_str(), 1);
        extension_path = env("PLIMO_BUNDLE_DIR") +
                         "/Contents/Library/SystemExtensions/" PLIMO_EXTENSION_ID
                         ".systemextension/Contents/MacOS/"
                         "plimo-camera-extension";
        tools = env("PLIMO_TOOLS_DIR");
    }
    void TearDown() override { std::system(("rm -rf '" + tmp + "'").c_str()); }

    bool wait_for_device(bool present, std::chrono::milliseconds within = 5000ms) {
        const auto until = std::chrono::steady_clock::now() + within;
        while (std::chrono::steady_clock::now() < until) {
            if (camera::avf_get_device_uuid("Plimo Phone Webcam").has_value() == present)
                return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }
    Child producer(double seconds, const std::string& log) {
        return spawn(
            {tools + "/plimo-camera-producer", "640", "480", "60", std::to_string(seconds), log});
    }
    // A producer whose frame numbers start at `first`; it says "feeding" in <name>.out once it can.
    // At 0 fps it starts the sink and sends nothing.
    Child numbered_producer(const std::string& name, uint32_t first, int fps = 60) {
        return spawn({tools + "/plimo-camera-producer", "640", "480", std::to_string(fps), "60",
                      tmp + "/" + name + ".sent", std::to_string(first)},
                     tmp + "/" + name + ".out");
    }
    bool feeding(const std::string& name) {
        return eventually([&] { return file_has_line(tmp + "/" + name + ".out", "feeding"); },
                          10000ms);
    }
    Child client(double seconds, const std::string& name) {
        return spawn({tools + "/plimo-camera-client", "--seconds", std::to_string(seconds),
                      "--wait", "10", "--log", tmp + "/" + name + ".csv"},
                     tmp + "/" + name + ".out");
    }
    std::vector<ClientFrame> frames_of(const std::string& name) {
        return read_client_log(tmp + "/" + name + ".csv");
    }
    // Waits until the client has received `count` frames that match.
    template <typename F>
    bool received(const std::string& name, size_t count, F match,
                  std::chrono::milliseconds within = 10000ms) {
        return eventually(
            [&] {
                const auto frames = frames_of(name);
                return static_cast<size_t>(std::count_if(frames.begin(), frames.end(), match)) >=
                       count;
            },
            within);
    }
    // Waits until the codes of the frames that match have advanced by `by` from the first such
    // frame: pictures that keep coming, whatever share of the frames are repeats.
    template <typename F>
    bool advanced(const std::string& name, uint32_t by, F match,
                  std::chrono::milliseconds within = 15000ms) {
        return eventually(
            [&] {
                std::optional<uint32_t> first, last;
                for (const auto& f : frames_of(name))
                    if (match(f)) {
                        if (!first) first = *f.number;
                        last = *f.number;
                    }
                return first && *last - *first >= by;
            },
            within);
    }
    // Ends a process as its user would (SIGTERM) and answers its exit status.
    static int end(Child& p) {
        p.signal(SIGTERM);
        return p.wait_exit(10s).value_or(-1);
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
        const double span_s =
            static_cast<double>(frames.back().receive_ns - frames.front().receive_ns) / 1e9;
        return static_cast<double>(frames.size() - 1) / span_s;
    }

    std::string tmp, extension_path, tools;
};

// The extension started by the test itself.
class CameraE2E : public CameraProcesses {
  protected:
    void SetUp() override {
        CameraProcesses::SetUp();
        extension = spawn({extension_path}, tmp + "/extension.out");
        ASSERT_GT(extension.pid(), 0);
        ASSERT_TRUE(wait_for_device(true)) << "the extension's device did not appear";
    }

    // The application restarts: a new instance (frame numbers from kNew) starts feeding while
    // the old one (from 1) still does and the old one then ends, as the restart prompt does it;
    // or the old one ends before the new one starts. A client watches throughout.
    void restart(bool overlap) {
        constexpr uint32_t kNew = 1000000;
        auto is_new = [](const ClientFrame& f) { return f.number && *f.number >= kNew; };
        Child old_feed = numbered_producer("old", 1);
        ASSERT_TRUE(feeding("old"));
        Child watcher = client(60, "watcher");
        ASSERT_TRUE(received("watcher", 30, [](const ClientFrame& f) {
            return f.number.has_value();
        })) << "the old instance's pictures do not arrive";
        Child new_feed;
        if (overlap) {
            new_feed = numbered_producer("new", kNew);
            ASSERT_TRUE(feeding("new"));
        }
        EXPECT_EQ(end(old_feed), 0);
        const uint64_t old_gone_ns = now_ns();
        if (!overlap) {
            new_feed = numbered_producer("new", kNew);
            ASSERT_TRUE(feeding("new"));
        }
        // Two seconds' worth of the new instance's pictures after the old one has gone.
        const bool fresh = advanced("watcher", 110, [&](const ClientFrame& f) {
            return is_new(f) && f.receive_ns > old_gone_ns;
        });
        EXPECT_EQ(end(watcher), 0);
        EXPECT_EQ(end(new_feed), 0);
        const auto frames = frames_of("watcher");
        ASSERT_TRUE(fresh) << "pictures of the new instance that arrived: "
                           << std::count_if(frames.begin(), frames.end(), is_new);

        // From the new instance's first picture on, only its pictures, and they advance.
        const auto first_new = std::find_if(frames.begin(), frames.end(), is_new);
        ASSERT_NE(first_new, frames.end());
        uint32_t previous = 0;
        for (auto it = first_new; it != frames.end(); ++it) {
            ASSERT_TRUE(is_new(*it))
                << "a picture of the old instance after the new one's, at " << it - frames.begin();
            EXPECT_GE(*it->number, previous) << "went backwards at " << it - frames.begin();
            previous = *it->number;
        }
        EXPECT_GE(frames.back().number.value_or(0) - *first_new->number, 110u)
            << "the codes do not advance";
        const auto sent = read_producer_log(tmp + "/new.sent");
        for (auto it = first_new; it != frames.end(); ++it) {
            const auto crc = sent.find(*it->number);
            ASSERT_NE(crc, sent.end()) << *it->number;
            EXPECT_EQ(crc->second, it->crc)
                << "frame " << *it->number << " arrived with other pixels";
        }
        // The new instance takes the camera with its first picture: that picture is not held back
        // (waiting to see whether the new instance keeps sending would cost a quarter second).
        ASSERT_TRUE(first_new->send_ns);
        const uint64_t first_latency_ms = (first_new->receive_ns - *first_new->send_ns) / 1000000;
        std::cout << "the new instance's first picture reached the client " << first_latency_ms
                  << " ms after it was drawn" << std::endl;
        EXPECT_LT(first_latency_ms, kAtOnceMs);
        // How soon after the old instance left (overlap) or the new one started, the new pictures
        // came: reported, not judged (timing belongs to the benchmarks).
        const auto after_gone = std::find_if(first_new, frames.end(), [&](const ClientFrame& f) {
            return f.receive_ns > old_gone_ns;
        });
        if (after_gone != frames.end())
            std::cout << "first new picture " << (after_gone->receive_ns - old_gone_ns) / 1000000
                      << " ms after the old instance ended" << std::endl;
    }

    Child extension;
};

TEST_F(CameraE2E, TwoClientsEachReceiveTheProducersFramesAtSixtyPerSecond) {
    Child feed = producer(6, tmp + "/sent.csv");
    Child a = client(3, "a");
    Child b = client(3, "b");
    EXPECT_EQ(a.wait_exit(15s), 0);
    EXPECT_EQ(b.wait_exit(15s), 0);
    EXPECT_EQ(feed.wait_exit(15s), 0);
    const auto sent = read_producer_log(tmp + "/sent.csv");
    ASSERT_GE(sent.size(), 300u);
    for (const char* name : {"a", "b"}) {
        const double fps = check_client(name, sent);
        EXPECT_GT(fps, 48) << name;
        EXPECT_LT(fps, 70) << name;
    }
}

TEST_F(CameraE2E, KillingOneClientLeavesTheOtherUndisturbed) {
    Child feed = producer(6, tmp + "/sent.csv");
    Child doomed = client(4, "doomed");
    Child survivor = client(4, "survivor");
    std::this_thread::sleep_for(1500ms);
    doomed.kill_now();
    EXPECT_EQ(survivor.wait_exit(15s), 0);
    EXPECT_EQ(feed.wait_exit(15s), 0);
    const auto sent = read_producer_log(tmp + "/sent.csv");
    const double fps = check_client("survivor", sent);
    EXPECT_GT(fps, 48);
    // No stall around the kill: no gap much longer than a frame.
    const auto frames = read_client_log(tmp + "/survivor.csv");
    for (size_t i = 1; i < frames.size(); ++i)
        EXPECT_LT(frames[i].receive_ns - frames[i - 1].receive_ns, 250000000u)
            << "gap before frame " << i;
}

TEST_F(CameraE2E, KillingTheExtensionMakesItsDeviceDisappear) {
    extension.kill_now();
    EXPECT_TRUE(wait_for_device(false)) << "the device is still listed";
    // A client looking for it now finds nothing and says so.
    Child late =
        spawn({tools + "/plimo-camera-client", "--seconds", "1", "--wait", "1"}, tmp + "/late.out");
    EXPECT_EQ(late.wait_exit(10s), 1);
}

// An instance that starts the sink and sends nothing (opened with no phone, or hung) does not take
// the camera from the one that sends: the client's picture keeps moving, with the sender's
// pictures unchanged.
TEST_F(CameraE2E, ASilentNewerInstanceLeavesTheCameraToTheOneThatSends) {
    Child sender = numbered_producer("sender", 1);
    ASSERT_TRUE(feeding("sender"));
    Child watcher = client(60, "watcher");
    ASSERT_TRUE(received("watcher", 30, [](const ClientFrame& f) { return f.number.has_value(); }));
    Child silent = numbered_producer("silent", 1000000, 0);
    ASSERT_TRUE(feeding("silent"));
    const uint64_t from_ns = now_ns();
    const uint64_t to_ns = from_ns + 3000000000ull;
    const bool watched =
        received("watcher", 1, [&](const ClientFrame& f) { return f.receive_ns > to_ns; });
    EXPECT_EQ(end(watcher), 0);
    EXPECT_EQ(end(silent), 0);
    EXPECT_EQ(end(sender), 0);
    ASSERT_TRUE(watched) << "the client stopped receiving";
    const uint64_t still_ms = longest_still_ms(frames_of("watcher"), from_ns, to_ns);
    std::cout << "beside the silent instance the picture stood still for at most " << still_ms
              << " ms" << std::endl;
    EXPECT_LT(still_ms, kStillMs);
    check_client("watcher", read_producer_log(tmp + "/sender.sent"));
}

// The newest instance sends, then stops (SIGSTOP: a hung process): the camera goes back to the
// older one, which still sends, within the quiet period; once the newest sends again it has the
// camera again.
TEST_F(CameraE2E, AStoppedNewerInstanceGivesTheCameraBackToTheOlderOne) {
    constexpr uint32_t kNew = 1000000;
    auto is_new = [](const ClientFrame& f) { return f.number && *f.number >= kNew; };
    Child older = numbered_producer("older", 1);
    ASSERT_TRUE(feeding("older"));
    Child watcher = client(60, "watcher");
    ASSERT_TRUE(received("watcher", 30, [](const ClientFrame& f) { return f.number.has_value(); }));
    Child newer = numbered_producer("newer", kNew);
    ASSERT_TRUE(feeding("newer"));
    ASSERT_TRUE(advanced("watcher", 30, is_new)) << "the newer instance did not take the camera";

    newer.signal(SIGSTOP);
    const uint64_t stop_ns = now_ns();
    auto older_after = [&](uint64_t t) {
        return [&, t](const ClientFrame& f) { return !is_new(f) && f.receive_ns > t; };
    };
    const bool back = advanced("watcher", 60, older_after(stop_ns), 5000ms);
    newer.signal(SIGCONT);
    const uint64_t continued_ns = now_ns();
    const bool again = advanced(
        "watcher", 30,
        [&](const ClientFrame& f) { return is_new(f) && f.receive_ns > continued_ns; }, 5000ms);
    EXPECT_EQ(end(watcher), 0);
    EXPECT_EQ(end(newer), 0);
    EXPECT_EQ(end(older), 0);

    const auto frames = frames_of("watcher");
    const auto first_back = std::find_if(frames.begin(), frames.end(), older_after(stop_ns));
    const uint64_t still_ms = longest_still_ms(frames, stop_ns, continued_ns);
    std::cout << "after the newer instance stopped the picture stood still for " << still_ms
              << " ms" << std::endl;
    ASSERT_TRUE(back) << "the older instance's pictures did not come back";
    ASSERT_NE(first_back, frames.end());
    EXPECT_LT((first_back->receive_ns - stop_ns) / 1000000, kBackMs);
    EXPECT_LT(still_ms, kBackMs);
    const auto sent = read_producer_log(tmp + "/older.sent");
    for (auto it = first_back; it != frames.end() && it->receive_ns < continued_ns; ++it) {
        const auto crc = it->number ? sent.find(*it->number) : sent.end();
        ASSERT_NE(crc, sent.end()) << "a picture that is not the older instance's";
        EXPECT_EQ(crc->second, it->crc) << "frame " << *it->number << " arrived with other pixels";
    }
    EXPECT_TRUE(again) << "the newer instance did not take the camera again";
}

TEST_F(CameraE2E, RestartTheNewInstanceStartsBeforeTheOldOneEnds) {
    restart(true);
}

TEST_F(CameraE2E, RestartTheNewInstanceStartsAfterTheOldOneEnded) {
    restart(false);
}

// The extension as the system runs it: enabled in the inventory, started and kept running by the
// supervisor (sysextd), which starts it again when it is gone.
class CameraE2ESupervised : public CameraProcesses {
  protected:
    void SetUp() override {
        CameraProcesses::SetUp();
        setenv("PLIMO_SYSEXT_STATE_DIR", (tmp + "/state").c_str(), 1);
        sysext_store::update([&](sysext_store::Inventory& inv) {
            sysext_store::Record r;
            r.teamID = "PLIMOTEAM0";
            r.bundleID = PLIMO_EXTENSION_ID;
            r.shortVersion = "1.0";
            r.bundleVersion = "1";
            r.state = sysext_store::kStateActivatedEnabled;
            r.path = env("PLIMO_BUNDLE_DIR") +
                     "/Contents/Library/SystemExtensions/" PLIMO_EXTENSION_ID ".systemextension";
            r.executable = extension_path;
            r.enabled = true;
            r.active = true;
            inv.records.push_back(r);
        });
        supervisor = spawn({env("PLIMO_BUNDLE_DIR") + "/Contents/Helpers/sysextd"});
        ASSERT_GT(supervisor.pid(), 0);
        ASSERT_TRUE(wait_for_device(true, 10000ms)) << "the supervisor did not start the extension";
    }
    void TearDown() override {
        // No longer enabled: the supervisor ends the extension, then itself.
        sysext_store::update([](sysext_store::Inventory& inv) { inv.records.clear(); });
        if (supervisor.pid() > 0) {
            EXPECT_EQ(supervisor.wait_exit(10s), 0);
        }
        for (long pid : extension_pids)
            if (pid > 0 && kill(static_cast<pid_t>(pid), 0) == 0)
                kill(static_cast<pid_t>(pid), SIGKILL);
        CameraProcesses::TearDown();
    }

    // The extension's process as the supervisor recorded it, once it runs.
    long extension_pid() {
        long pid = 0;
        eventually(
            [&] {
                for (const auto& r : sysext_store::load().records)
                    if (r.bundleID == PLIMO_EXTENSION_ID && r.pid > 0 &&
                        kill(static_cast<pid_t>(r.pid), 0) == 0)
                        pid = r.pid;
                return pid != 0;
            },
            10000ms);
        if (pid) extension_pids.push_back(pid);
        return pid;
    }

    Child supervisor;
    std::vector<long> extension_pids;
};

// The extension crashes (SIGKILL) while the application's feed pushes pictures and a client
// watches; the supervisor starts it again under a new device identifier. The feed finds the new
// device and feeds it, the client reopens the camera, and fresh pictures (codes past the last one
// before the crash) reach the client soon after the new extension is up.
TEST_F(CameraE2ESupervised, AfterTheExtensionCrashesFreshPicturesArriveFromItsSuccessor) {
    const auto first_uid = camera::avf_get_device_uuid("Plimo Phone Webcam");
    ASSERT_TRUE(first_uid);
    Child feed = numbered_producer("feed", 1);
    ASSERT_TRUE(feeding("feed"));
    Child watcher = client(60, "watcher");
    ASSERT_TRUE(received("watcher", 30, [](const ClientFrame& f) { return f.number.has_value(); }));

    const long crashed = extension_pid();
    ASSERT_GT(crashed, 0);
    ASSERT_EQ(kill(static_cast<pid_t>(crashed), SIGKILL), 0);
    const uint64_t crash_ns = now_ns();
    // Up again, under a new identifier.
    std::optional<std::string> uid;
    ASSERT_TRUE(eventually(
        [&] {
            uid = camera::avf_get_device_uuid("Plimo Phone Webcam");
            return uid && *uid != *first_uid;
        },
        10000ms))
        << "the supervisor did not start the extension again";
    const uint64_t up_ns = now_ns();
    EXPECT_NE(extension_pid(), crashed);

    uint32_t last_before = 0;
    for (const auto& f : frames_of("watcher"))
        if (f.receive_ns < crash_ns && f.number) last_before = std::max(last_before, *f.number);
    auto fresh = [&](const ClientFrame& f) {
        return f.receive_ns > up_ns && f.number && *f.number > last_before;
    };
    // Fresh pictures, the first within a few seconds, whose codes then advance by two seconds'
    // worth (on a busy machine the producer may fall behind its 60 per second: wait for the codes,
    // not for a count of frames, some of which may be repeats).
    const bool arrived = advanced("watcher", 110, fresh);
    EXPECT_EQ(end(watcher), 0);
    EXPECT_EQ(end(feed), 0);
    const auto frames = frames_of("watcher");
    ASSERT_TRUE(arrived) << "fresh pictures after the crash: "
                         << std::count_if(frames.begin(), frames.end(), fresh);
    const auto first_fresh = std::find_if(frames.begin(), frames.end(), fresh);
    ASSERT_NE(first_fresh, frames.end());
    const uint64_t delay_ms = (first_fresh->receive_ns - up_ns) / 1000000;
    std::cout << "extension up " << (up_ns - crash_ns) / 1000000
              << " ms after the crash; first fresh picture " << delay_ms << " ms later"
              << std::endl;
    EXPECT_LT(delay_ms, 5000u) << "fresh pictures took too long";
    // They advance, and are the producer's pictures unchanged.
    const auto sent = read_producer_log(tmp + "/feed.sent");
    uint32_t previous = 0;
    for (auto it = first_fresh; it != frames.end(); ++it) {
        ASSERT_TRUE(it->number);
        EXPECT_GE(*it->number, previous);
        previous = *it->number;
        const auto crc = sent.find(*it->number);
        ASSERT_NE(crc, sent.end());
        EXPECT_EQ(crc->second, it->crc);
    }
    EXPECT_GE(frames.back().number.value_or(0) - *first_fresh->number, 110u);
}

}  // namespace
