// Streams of other encoders' kinds through the whole chain (the phone peer in a network namespace,
// Plimo under the display, the camera extension, a camera client), each with a fault on the way:
// the phone silent for 3 s (Plimo drops the unit it was cutting: bytes lost), Plimo stopped for
// 2.5 s, the receive buffer past its cap. What the client sees afterwards: fresh pictures again
// within the stream's refresh period (intra refresh) or the 1 s bound (a long open GOP), and never
// a wrong picture: every picture it receives carries a readable frame code, in order.
#include <gtest/gtest.h>

#include <signal.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <memory>

#include "e2e_support/phone_network.h"
#include "e2e_support/plimo_window.h"

using namespace plimo::e2e;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr int kFps = 30;
// The phone's fault comes after this picture, two seconds into its stream.
constexpr long kFaultAfter = 2 * kFps;
constexpr double kSilenceS = 3.0;
constexpr auto kStopFor = 2500ms;

enum class Fault { kSilence, kStop, kOverflow };

struct Row {
    const char* name;
    std::vector<std::string> stream;  // the phone peer's options for its pictures
    Fault fault;
    // The longest time the client may see no fresh picture once the fault is over.
    double bound_s;
    // Bytes lost in a stream with no whole picture for seconds: once the 1 s bound has passed
    // the decoder's best pictures are shown, smeared where the bytes were lost, and their frame
    // codes need not read. Before the bound nothing but whole pictures may be shown.
    bool smeared_after_bound = false;
};

// One line of the camera client's log.
struct Receipt {
    std::int64_t receive_ns = 0;
    std::optional<long> frame;  // none when the picture's frame code does not read
    std::int64_t send_ns = 0;   // the phone's, from the same code
    std::string crc;            // of the picture's pixels
};

std::vector<Receipt> read_log(const fs::path& csv) {
    std::vector<Receipt> out;
    std::ifstream in(csv);
    std::string line;
    std::getline(in, line);  // the header
    while (std::getline(in, line)) {
        std::vector<std::string> cells;
        std::stringstream row(line);
        for (std::string cell; std::getline(row, cell, ',');) cells.push_back(cell);
        if (cells.size() < 7) continue;  // a line still being written
        Receipt r;
        r.receive_ns = std::stoll(cells[0]);
        if (!cells[2].empty()) r.frame = std::stol(cells[2]);
        if (!cells[3].empty()) r.send_ns = std::stoll(cells[3]);
        r.crc = cells[6];
        out.push_back(r);
    }
    return out;
}

// The clock of the client's receipts and the phone's send times.
std::int64_t monotonic_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// What the client saw of one phone, around its fault.
struct Seen {
    int unreadable = 0;           // receipts whose frame code does not read
    int unreadable_pictures = 0;  // of them, distinct pictures (by their pixels)
    int backwards = 0;            // receipts whose frame number is below an earlier one
    int fresh_after = 0;          // new pictures after the fault
    double longest_s = 0;         // the longest time without a fresh picture after the fault
    double recorded_after_s = 0;  // how long the client received after the fault
};

// `from` is the first receipt of this phone's pictures; `fault_end_ns` when the phone's pictures
// could flow again.
Seen look(const std::vector<Receipt>& log, std::size_t from, std::int64_t fault_end_ns) {
    Seen seen;
    std::string unreadable_crc;
    for (std::size_t i = from; i < log.size(); ++i)
        if (const Receipt& r = log[i]; !r.frame) {
            ++seen.unreadable;
            if (r.crc != unreadable_crc) ++seen.unreadable_pictures;
            unreadable_crc = r.crc;
        }
    long newest = -1;
    std::int64_t since = fault_end_ns;
    for (std::size_t i = from; i < log.size(); ++i) {
        const Receipt& r = log[i];
        if (!r.frame) continue;
        if (*r.frame < newest) ++seen.backwards;
        if (*r.frame <= newest) continue;
        newest = *r.frame;
        if (r.receive_ns < fault_end_ns) continue;
        seen.longest_s = std::max(seen.longest_s, (r.receive_ns - since) / 1e9);
        since = r.receive_ns;
        ++seen.fresh_after;
    }
    // Until the client stopped: a picture that never came counts too.
    if (!log.empty()) {
        seen.longest_s = std::max(seen.longest_s, (log.back().receive_ns - since) / 1e9);
        seen.recorded_after_s = (log.back().receive_ns - fault_end_ns) / 1e9;
    }
    return seen;
}

}  // namespace

// One Plimo and one extension; a phone after another, each with its stream kind and fault, and a
// camera client watching each.
TEST(ResumeE2E, AfterAFaultFreshPicturesComeBackSoonAndNoneIsWrong) {
    if (env("DISPLAY").empty()) GTEST_SKIP() << "needs a display (scripts/with-display.sh)";
    if (geteuid() != 0) GTEST_SKIP() << "needs root for the network namespace";
    for (const char* tool : {"ip", "xdotool"})
        ASSERT_TRUE(ok(std::string("command -v ") + tool)) << tool << " is missing";
    fs::path artifacts = fs::path(env("PLIMO_BUILD_DIR")) / "test-artifacts" / "resume_e2e";
    fs::create_directories(artifacts);
    char pattern[] = "/tmp/plimo-resume-XXXXXX";
    fs::path home = mkdtemp(pattern);
    struct Cleanup {
        fs::path dir;
        ~Cleanup() { fs::remove_all(dir); }
    } cleanup{home};
    const fs::path bundle = env("PLIMO_BUNDLE_DIR"), tools = env("PLIMO_TOOLS_DIR");
    const std::string service = "PLIMO_CAMERA_SERVICE_DIR=" + (home / "service").string();
    std::string extension =
        trimmed(run("ls " + bundle.string() +
                    "/Contents/Library/SystemExtensions/*/Contents/MacOS/plimo-camera-extension"));
    ASSERT_FALSE(extension.empty());

    // An intra-refresh encoder begins its next round of refresh (a recovery point) within one
    // period of a gap and is whole again one period later: a period of 10 pictures, a third of a
    // second, keeps both well inside the 1 s bound, which would show smeared pictures. The open
    // GOP's next I-picture is 10 s away: after a gap only the bound brings pictures back.
    const std::vector<std::string> intra_refresh{"--x264-params", "intra-refresh=1",
                                                 "--idr-interval", "10"};
    const std::vector<std::string> open_gop{"--bframes",      "2",  "--x264-params", "open-gop=1",
                                            "--idr-interval", "300"};
    const Row rows[] = {
        // Two refresh periods and slack for the way through Plimo and the camera.
        {"intra refresh, phone silent", intra_refresh, Fault::kSilence, 1.0},
        {"intra refresh, Plimo stopped", intra_refresh, Fault::kStop, 1.0},
        {"intra refresh, receive buffer overflow", intra_refresh, Fault::kOverflow, 1.0},
        // The 1 s bound and slack: the stream has no recovery points and its next I-picture is
        // 10 s on, so after lost bytes the decoder's best pictures (its references kept, mended
        // where bytes were lost) are shown once the bound has passed.
        {"open GOP keyint 300, phone silent", open_gop, Fault::kSilence, 1.5, true},
        {"open GOP keyint 300, Plimo stopped", open_gop, Fault::kStop, 1.5},
        {"open GOP keyint 300, receive buffer overflow", open_gop, Fault::kOverflow, 1.5, true},
    };

    PhoneNetwork network;
    ASSERT_TRUE(network.ready) << "could not set up the network namespace";
    Child camera({extension}, artifacts / "extension.log", {service});
    fs::create_directories(home / "sysext");
    std::ofstream(home / "sysext" / "inventory.json")
        << R"({"developer": false, "extensions": [{"teamID": "PLIMOTEAM0",
             "bundleID": "com.plimo.webcam.camera-extension", "shortVersion": "1.0.0",
             "bundleVersion": "1.0.0", "name": "Plimo Phone Webcam",
             "state": "activated enabled", "enabled": true, "active": true}]})";
    Child app({(bundle / "Contents" / "MacOS" / "plimo").string()}, artifacts / "plimo.log",
              {"DEBUG=1", service, "PLIMO_TEST_CONNECT_PAUSE_MS=100",
               "PLIMO_APPLICATION_SUPPORT_DIR=" + home.string(),
               "PLIMO_SYSEXT_STATE_DIR=" + (home / "sysext").string()},
              {.own_group = true});
    std::string window = window_of(app.pid());
    ASSERT_FALSE(window.empty()) << app.log();
    // Whatever happens to the test, Plimo is not left stopped.
    struct Continue {
        const Child& app;
        ~Continue() { app.signal(SIGCONT); }
    } keep_going{app};

    std::unique_ptr<Child> phone;
    bool address_typed = false;
    int number = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string tag = std::to_string(++number);
        phone.reset();  // the last phone goes: Plimo connects to the next by itself
        std::vector<std::string> args{"/usr/sbin/ip",
                                      "netns",
                                      "exec",
                                      network.ns,
                                      (tools / "plimo-phone-peer").string(),
                                      "--address",
                                      network.phone_address,
                                      "--port",
                                      "31415",
                                      "--size",
                                      "320x240",
                                      "--fps",
                                      std::to_string(kFps),
                                      "--preset",
                                      "ultrafast"};
        args.insert(args.end(), row.stream.begin(), row.stream.end());
        if (row.fault == Fault::kSilence)
            args.insert(args.end(), {"--stall-at", std::to_string(kFaultAfter) + ":" +
                                                       std::to_string(kSilenceS)});
        if (row.fault == Fault::kOverflow)
            args.insert(args.end(), {"--burst-at", std::to_string(kFaultAfter)});
        const std::int64_t phone_started_ns = monotonic_ns();
        phone = std::make_unique<Child>(args, artifacts / ("phone-" + tag + ".log"));
        ASSERT_TRUE(
            eventually([&] { return phone->log().find("listening on") != std::string::npos; }, 10s))
            << phone->log();
        if (!address_typed) {
            await_address_proposal([&] { return app.log(); });
            ASSERT_TRUE(type_phone_address(window, network.phone_address));
            address_typed = true;
        }

        // Two seconds before the fault, the fault, three seconds after it.
        const double fault_s = row.fault == Fault::kSilence ? kSilenceS
                               : row.fault == Fault::kStop
                                   ? std::chrono::duration<double>(kStopFor).count()
                                   : 0;
        const double seconds = 2.5 + fault_s + 3.0;
        const fs::path csv = artifacts / ("client-" + tag + ".csv");
        fs::remove(csv);
        Child client({(tools / "plimo-camera-client").string(), "--seconds",
                      std::to_string(seconds), "--wait", "20", "--log", csv.string()},
                     artifacts / ("client-" + tag + ".log"), {service});
        // The first receipt of this phone's pictures (the camera may still repeat the last one's).
        auto first_of_phone = [&](const std::vector<Receipt>& log) {
            return std::find_if(
                       log.begin(), log.end(),
                       [&](const Receipt& r) { return r.frame && r.send_ns >= phone_started_ns; }) -
                   log.begin();
        };
        std::int64_t fault_end_ns = 0;
        if (row.fault == Fault::kStop) {
            // Stopped once the client has watched this phone for a second and a half.
            ASSERT_TRUE(eventually(
                [&] {
                    auto log = read_log(csv);
                    auto from = std::size_t(first_of_phone(log));
                    return from < log.size() &&
                           log.back().receive_ns - log[from].receive_ns > 1'500'000'000;
                },
                20s))
                << app.log();
            app.signal(SIGSTOP);
            std::this_thread::sleep_for(kStopFor);
            fault_end_ns = monotonic_ns();
            app.signal(SIGCONT);
        }
        auto status = client.wait_exit(std::chrono::seconds(int(seconds) + 40));
        ASSERT_TRUE(status) << client.log();
        ASSERT_EQ(*status, 0) << client.log();

        auto log = read_log(csv);
        const std::size_t from = std::size_t(first_of_phone(log));
        ASSERT_LT(from, log.size()) << "no picture of this phone reached the client";
        if (row.fault != Fault::kStop) {
            // The phone sends picture n at its start plus n / fps, and after a silence that much
            // later: the schedule's start is read from the pictures before the fault.
            std::int64_t origin = std::numeric_limits<std::int64_t>::max();
            for (std::size_t i = from; i < log.size(); ++i)
                if (log[i].frame && *log[i].frame <= kFaultAfter)
                    origin =
                        std::min(origin, log[i].send_ns - *log[i].frame * 1'000'000'000 / kFps);
            ASSERT_NE(origin, std::numeric_limits<std::int64_t>::max())
                << "the client saw nothing before the fault";
            fault_end_ns = origin + (kFaultAfter + 1) * 1'000'000'000 / kFps +
                           (row.fault == Fault::kSilence ? std::int64_t(kSilenceS * 1e9) : 0);
        }
        const Seen seen = look(log, from, fault_end_ns);
        std::printf(
            "%s: longest without a fresh picture after the fault %.0f ms (bound %.0f ms), "
            "%d receipts without a readable frame code (%d pictures), %d fresh pictures "
            "after the fault\n",
            row.name, seen.longest_s * 1000, row.bound_s * 1000, seen.unreadable,
            seen.unreadable_pictures, seen.fresh_after);
        std::fflush(stdout);
        ASSERT_GT(seen.recorded_after_s, row.bound_s + 1) << "the client stopped too early";
        EXPECT_GT(seen.fresh_after, 0);
        EXPECT_LE(seen.longest_s, row.bound_s);
        if (row.smeared_after_bound) {
            // Within the bound (less a little for the phone's clock against ours) only whole
            // pictures; smeared ones only after it.
            int before_bound = 0;
            for (std::size_t i = from; i < log.size(); ++i)
                if (!log[i].frame && log[i].receive_ns < fault_end_ns + 900'000'000) ++before_bound;
            EXPECT_EQ(before_bound, 0) << "pictures not whole shown before the bound";
        } else {
            EXPECT_EQ(seen.unreadable, 0) << "pictures whose frame code does not read";
        }
        EXPECT_EQ(seen.backwards, 0) << "pictures out of order";
    }
}
