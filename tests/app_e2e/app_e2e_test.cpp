// Plimo as a person uses it: the phone peer runs in a network namespace made here, at an address
// that exists only between this namespace and a veth end in the root namespace; Plimo runs under
// the display, the address is typed into its entry, and what the window shows is checked: the
// status and size texts (as Plimo's debug log reports them set), the picture the right way up
// (a screenshot and the peer's orientation mark and frame code), the refit after the phone turns,
// the preview emptied when the phone goes and the link coming back by itself, and both ways of
// quitting.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e_support/phone_network.h"
#include "e2e_support/plimo_window.h"
#include "framecode/framecode.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace plimo::e2e;

namespace {

struct Shot {
    int width = 0, height = 0;
    std::vector<std::uint8_t> rgba;
    const std::uint8_t* at(int x, int y) const { return &rgba[(std::size_t(y) * width + x) * 4]; }
};

std::optional<Shot> screenshot(const std::string& window, const fs::path& png) {
    if (!ok("import -window " + window + " " + png.string())) return std::nullopt;
    Shot shot;
    fs::path raw = png;
    raw.replace_extension(".rgba");
    // One conversion gives both the size and the pixels.
    std::istringstream(
        run("convert " + png.string() + " -print '%w %h' -depth 8 rgba:" + raw.string())) >>
        shot.width >> shot.height;
    std::ifstream in(raw, std::ios::binary);
    shot.rgba.assign(std::istreambuf_iterator<char>(in), {});
    fs::remove(raw);
    if (shot.rgba.size() != std::size_t(shot.width) * shot.height * 4) return std::nullopt;
    return shot;
}

struct Box {
    int x0 = 0, y0 = 0, x1 = -1, y1 = -1;
    bool empty() const { return x1 < x0 || y1 < y0; }
    int width() const { return x1 - x0 + 1; }
    int height() const { return y1 - y0 + 1; }
};

// Where the picture is: the rows and columns that mostly differ from the window's background
// (taken at the bottom right corner, in the address row).
Box picture_area(const Shot& shot) {
    const std::uint8_t* bg = shot.at(shot.width - 2, shot.height - 2);
    auto differs = [&](int x, int y) {
        const std::uint8_t* p = shot.at(x, y);
        return std::abs(p[0] - bg[0]) + std::abs(p[1] - bg[1]) + std::abs(p[2] - bg[2]) > 40;
    };
    Box box{shot.width, shot.height, -1, -1};
    for (int y = 0; y < shot.height; ++y) {
        int count = 0;
        for (int x = 0; x < shot.width; ++x) count += differs(x, y);
        if (count > shot.width / 2) box.y0 = std::min(box.y0, y), box.y1 = std::max(box.y1, y);
    }
    if (box.y1 < 0) return Box{};
    for (int x = 0; x < shot.width; ++x) {
        int count = 0;
        for (int y = box.y0; y <= box.y1; ++y) count += differs(x, y);
        if (count > (box.y1 - box.y0 + 1) / 2)
            box.x0 = std::min(box.x0, x), box.x1 = std::max(box.x1, x);
    }
    return box;
}

// The centre of the orientation mark (the red square) relative to the picture area, as
// fractions of its width and height.
std::optional<std::pair<double, double>> red_mark(const Shot& shot, const Box& area) {
    long sx = 0, sy = 0, n = 0;
    for (int y = area.y0; y <= area.y1; ++y)
        for (int x = area.x0; x <= area.x1; ++x) {
            const std::uint8_t* p = shot.at(x, y);
            if (p[0] > 180 && p[1] < 70 && p[2] < 70) sx += x, sy += y, ++n;
        }
    if (n < 20) return std::nullopt;
    return std::make_pair((double(sx) / n - area.x0) / area.width(),
                          (double(sy) / n - area.y0) / area.height());
}

// The frame code of the picture area, scaled back (bilinear) to the picture's own size first (the
// window's minimum size may stretch the preview).
std::optional<plimo::framecode::Reading> read_code(const Shot& shot, const Box& area, int width,
                                                   int height) {
    std::vector<std::uint8_t> pixels(std::size_t(width) * height * 4);
    const double sx = double(area.width()) / width, sy = double(area.height()) / height;
    for (int y = 0; y < height; ++y) {
        double fy = std::clamp((y + 0.5) * sy - 0.5, 0.0, double(area.height() - 1));
        int y0 = int(fy), y1 = std::min(y0 + 1, area.height() - 1);
        double wy = fy - y0;
        for (int x = 0; x < width; ++x) {
            double fx = std::clamp((x + 0.5) * sx - 0.5, 0.0, double(area.width() - 1));
            int x0 = int(fx), x1 = std::min(x0 + 1, area.width() - 1);
            double wx = fx - x0;
            const std::uint8_t* a = shot.at(area.x0 + x0, area.y0 + y0);
            const std::uint8_t* b = shot.at(area.x0 + x1, area.y0 + y0);
            const std::uint8_t* c = shot.at(area.x0 + x0, area.y0 + y1);
            const std::uint8_t* d = shot.at(area.x0 + x1, area.y0 + y1);
            std::uint8_t* out = &pixels[(std::size_t(y) * width + x) * 4];
            for (int k = 0; k < 4; ++k)
                out[k] = std::uint8_t((a[k] * (1 - wx) + b[k] * wx) * (1 - wy) +
                                      (c[k] * (1 - wx) + d[k] * wx) * wy + 0.5);
        }
    }
    return plimo::framecode::decode(pixels.data(), width, height, width * 4,
                                    plimo::framecode::PixelFormat::kRGBA);
}

struct Geometry {
    int width = 0, height = 0;
};

Geometry window_size(const std::string& window) {
    std::string out = run("xdotool getwindowgeometry --shell " + window);
    Geometry g;
    std::smatch m;
    if (std::regex_search(out, m, std::regex("WIDTH=(\\d+)"))) g.width = std::stoi(m[1]);
    if (std::regex_search(out, m, std::regex("HEIGHT=(\\d+)"))) g.height = std::stoi(m[1]);
    return g;
}

class AppE2E : public ::testing::Test {
  protected:
    void SetUp() override {
        if (env("DISPLAY").empty()) GTEST_SKIP() << "needs a display (scripts/with-display.sh)";
        if (geteuid() != 0) GTEST_SKIP() << "needs root for the network namespace";
        for (const char* tool : {"ip", "xdotool", "import", "convert", "identify"})
            ASSERT_TRUE(ok(std::string("command -v ") + tool)) << tool << " is missing";
        artifacts = fs::path(env("PLIMO_BUILD_DIR")) / "test-artifacts" / "app_e2e";
        fs::create_directories(artifacts);
        char pattern[] = "/tmp/plimo-e2e-XXXXXX";
        home = mkdtemp(pattern);
        plimo = fs::path(env("PLIMO_BUNDLE_DIR")) / "Contents" / "MacOS" / "plimo";
        peer = fs::path(env("PLIMO_TOOLS_DIR")) / "plimo-phone-peer";
    }
    void TearDown() override {
        if (!home.empty()) fs::remove_all(home);
    }

    // The connector's pause between attempts is shortened (from 1 s) so that connecting, and
    // connecting again after each phone, is not waited out; `extra_env` adds further settings.
    std::unique_ptr<Child> start_plimo(const std::string& name,
                                       const std::vector<std::string>& extra_env = {}) {
        // The camera extension is installed and enabled, so the address entry has the focus at
        // start (with no extension installed, Install would have it).
        fs::create_directories(home / "sysext");
        std::ofstream(home / "sysext" / "inventory.json")
            << R"({"developer": false, "extensions": [{"teamID": "PLIMOTEAM0",
                 "bundleID": "com.plimo.webcam.camera-extension", "shortVersion": "1.0.0",
                 "bundleVersion": "1.0.0", "name": "Plimo Phone Webcam",
                 "state": "activated enabled", "enabled": true, "active": true}]})";
        std::vector<std::string> environment{
            "DEBUG=1", "PLIMO_APPLICATION_SUPPORT_DIR=" + home.string(),
            "PLIMO_SYSEXT_STATE_DIR=" + (home / "sysext").string(),
            "PLIMO_CAMERA_SERVICE_DIR=" + (home / "camera").string(),
            "PLIMO_TEST_CONNECT_PAUSE_MS=100"};
        environment.insert(environment.end(), extra_env.begin(), extra_env.end());
        // In a group of its own: the extension panel's listing, running as Plimo ends, ends
        // with it, before the home goes.
        return std::make_unique<Child>(std::vector<std::string>{plimo.string()},
                                       artifacts / (name + ".log"), environment,
                                       Child::Options{.own_group = true});
    }

    // What keeps a screenshot of the window from showing the phone's picture the right way up
    // and whole (its frame code reads), or "" when nothing does.
    std::string upright_fault(const std::string& window, const std::string& name, int width,
                              int height) {
        fs::path png = artifacts / (name + ".png");
        auto shot = screenshot(window, png);
        if (!shot) return "no screenshot";
        Box area = picture_area(*shot);
        if (area.empty()) return "no picture in the window";
        // The window's minimum size may stretch the preview, but never across the diagonal.
        std::ostringstream fault;
        if ((area.width() > area.height()) != (width > height)) {
            fault << "preview " << area.width() << "x" << area.height();
            return fault.str();
        }
        auto mark = red_mark(*shot, area);
        if (!mark) return "no orientation mark";
        if (mark->first >= 0.25 || mark->second >= 0.25) {
            fault << "the mark is not at the top left but at " << mark->first << ", "
                  << mark->second;
            return fault.str();
        }
        auto code = read_code(*shot, area, width, height);
        if (!code) return "the frame code does not read";
        if (code->rotation != 0) {
            fault << "the frame code reads turned by " << code->rotation;
            return fault.str();
        }
        return "";
    }

    // The window comes to show the picture upright and whole: at once, or after the window's
    // one-second fit has given it the picture's proportions.
    void expect_upright(const std::string& window, const std::string& name, int width, int height) {
        std::string fault;
        EXPECT_TRUE(eventually(
            [&] { return (fault = upright_fault(window, name, width, height)).empty(); }, 15s))
            << name << ": " << fault;
    }

    fs::path artifacts, home, plimo, peer;
};

// The last text a label was set to, as Plimo's debug log reports it.
std::optional<std::string> last_label(const std::string& log, const std::string& label) {
    std::optional<std::string> last;
    std::regex line(label + " label: ([^\\n]*)");
    for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator();
         ++it)
        last = (*it)[1].str();
    return last;
}

// Whether a part of the log says that Plimo connected and showed a picture of `size`.
bool connected_showing(const std::string& log_part, const std::string& size) {
    return log_part.find("status label: Connected") != std::string::npos &&
           log_part.find("size label: " + size) != std::string::npos;
}

}  // namespace

TEST_F(AppE2E, ConnectsShowsUprightRefitsReconnectsAndQuits) {
    PhoneNetwork network;
    ASSERT_TRUE(network.ready) << "could not set up the network namespace";
    // Upright until the test has seen it (SIGUSR1 turns the phone), then turned; SIGUSR2 makes
    // it close the connection and go away. 10 pictures a second, so that a loaded machine keeps up.
    auto phone_args = [&](bool closing) {
        std::vector<std::string> args{"/usr/sbin/ip",
                                      "netns",
                                      "exec",
                                      network.ns,
                                      peer.string(),
                                      "--address",
                                      network.phone_address,
                                      "--port",
                                      "31415",
                                      "--size",
                                      "1440x1080",
                                      "--fps",
                                      "10",
                                      "--preset",
                                      "ultrafast",
                                      "--rotation",
                                      "0:3600s,90"};
        if (closing) args.push_back("--once");
        return args;
    };
    auto phone = std::make_unique<Child>(phone_args(true), artifacts / "phone.log");
    ASSERT_TRUE(
        eventually([&] { return phone->log().find("listening on") != std::string::npos; }, 10s))
        << phone->log();

    auto app = start_plimo("plimo-quit");
    std::string window = window_of(app->pid());
    ASSERT_FALSE(window.empty()) << app->log();
    // Let the address proposal come first, then replace it as a person would.
    await_address_proposal([&] { return app->log(); });
    ASSERT_TRUE(type_phone_address(window, network.phone_address));

    ASSERT_TRUE(eventually([&] { return last_label(app->log(), "status") == "Connected"; }, 10s))
        << app->log();
    ASSERT_TRUE(eventually([&] { return last_label(app->log(), "size") == "1440\u00d71080"; }, 10s))
        << app->log();
    expect_upright(window, "upright-0", 1440, 1080);
    Geometry landscape = window_size(window);

    // The phone turns; the window refits to the turned proportions.
    ASSERT_EQ(::kill(phone->pid(), SIGUSR1), 0);
    ASSERT_TRUE(eventually([&] { return last_label(app->log(), "size") == "1080\u00d71440"; }, 20s))
        << app->log();
    Geometry portrait;
    eventually(
        [&] {
            portrait = window_size(window);
            return portrait.height > portrait.width && portrait.height > landscape.height * 5 / 4;
        },
        10s);
    EXPECT_GT(portrait.height, portrait.width) << "the window took the turned proportions";
    EXPECT_GT(portrait.height, landscape.height * 5 / 4);
    expect_upright(window, "upright-90", 1080, 1440);

    // The phone closes and goes: the preview empties, the size clears, the status shows why.
    ASSERT_EQ(::kill(phone->pid(), SIGUSR2), 0);
    ASSERT_TRUE(phone->wait_exit(25s)) << phone->log();
    ASSERT_TRUE(eventually([&] { return last_label(app->log(), "size") == ""; }, 10s))
        << app->log();
    EXPECT_TRUE(eventually(
        [&] {
            auto status = last_label(app->log(), "status");
            return status && *status != "Connected" && !status->empty();
        },
        5s))
        << app->log();
    EXPECT_TRUE(eventually(
        [&] {
            auto shot = screenshot(window, artifacts / "closed.png");
            if (!shot) return false;
            Box area = picture_area(*shot);
            return area.empty() || !red_mark(*shot, area);
        },
        10s))
        << "the preview still shows a picture";
    // The phone comes back; Plimo connects again by itself and shows the new stream.
    std::size_t closed_at = app->log().size();
    phone = std::make_unique<Child>(phone_args(false), artifacts / "phone-again.log");
    ASSERT_TRUE(eventually(
        [&] { return connected_showing(app->log().substr(closed_at), "1440\u00d71080"); }, 20s))
        << app->log();

    // File > Quit, with the pointer and the keyboard as a person does.
    ASSERT_TRUE(ok("xdotool windowactivate --sync " + window));
    ASSERT_TRUE(ok("xdotool mousemove --window " + window + " 20 10 click 1"));
    std::this_thread::sleep_for(500ms);
    auto quit_asked = std::chrono::steady_clock::now();
    ASSERT_TRUE(ok("xdotool key Down Return"));
    auto status = app->wait_exit(3s);
    ASSERT_TRUE(status) << "File > Quit did not end Plimo\n" << app->log();
    EXPECT_EQ(*status, 0);
    EXPECT_LT(std::chrono::steady_clock::now() - quit_asked, 2500ms);
}

TEST_F(AppE2E, ClosingTheWindowEndsPlimo) {
    auto app = start_plimo("plimo-close");
    std::string window = window_of(app->pid());
    ASSERT_FALSE(window.empty()) << app->log();
    std::this_thread::sleep_for(500ms);
    ASSERT_TRUE(ok("xdotool windowactivate --sync " + window));
    auto asked = std::chrono::steady_clock::now();
    ok("xdotool key --clearmodifiers alt+F4");
    auto status = app->wait_exit(2500ms);
    ASSERT_TRUE(status) << "closing the window did not end Plimo\n" << app->log();
    EXPECT_EQ(*status, 0);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 2500ms);
}

namespace {

// Starts the phone peer in the namespace with the given picture options, and waits until it
// listens.
std::unique_ptr<Child> start_phone(const PhoneNetwork& network, const fs::path& peer,
                                   const std::vector<std::string>& options, const fs::path& log) {
    std::vector<std::string> args{
        "/usr/sbin/ip",        "netns",  "exec",  network.ns, peer.string(), "--address",
        network.phone_address, "--port", "31415", "--preset", "ultrafast"};
    args.insert(args.end(), options.begin(), options.end());
    auto phone = std::make_unique<Child>(args, log);
    if (!eventually([&] { return phone->log().find("listening on") != std::string::npos; }, 10s))
        ADD_FAILURE() << phone->log();
    return phone;
}

}  // namespace

// Streams from another encoder's settings, one phone after another on the same Plimo: B-frames,
// then none, several slices, portrait and odd sizes, each rotation, and a broken phone whose
// first seconds are damage. Each shows upright and whole (its frame code reads).
TEST_F(AppE2E, EveryStreamKindPlaysUprightOnOnePlimo) {
    PhoneNetwork network;
    ASSERT_TRUE(network.ready) << "could not set up the network namespace";
    struct Row {
        const char* name;
        std::vector<std::string> options;
        int width, height;  // as shown, turned
    } rows[] = {
        {"main-bframes-90",
         {"--size", "1280x720", "--profile", "main", "--bframes", "2", "--rotation", "90"},
         720,
         1280},
        {"baseline-0", {"--size", "640x480", "--profile", "baseline", "--rotation", "0"}, 640, 480},
        {"high-slices-bframes-180",
         {"--size", "854x480", "--profile", "high", "--slices", "4", "--bframes", "3", "--rotation",
          "180"},
         854,
         480},
        {"portrait-270",
         {"--size", "480x848", "--profile", "high", "--bframes", "1", "--rotation", "270"},
         848,
         480},
        // Three seconds of damaged parameter sets and slices, then the phone's next IDR.
        {"damaged-then-good",
         {"--size", "1280x720", "--damage-until", "45", "--idr-interval", "15"},
         1280,
         720},
        // Garbage between units, a burst past the receive buffer's cap, metadata that is not
        // text, and a stall longer than a receive's timeout.
        {"faulty-phone",
         {"--size", "640x360", "--idr-interval", "15", "--garbage-at", "5", "--burst-at",
          "10:3000000", "--bad-metadata-at", "15", "--stall-at", "20:2.5"},
         640,
         360},
    };
    std::unique_ptr<Child> phone;
    std::unique_ptr<Child> app = start_plimo("plimo-streams");
    std::string window = window_of(app->pid());
    ASSERT_FALSE(window.empty()) << app->log();
    bool address_typed = false;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        phone.reset();  // the last phone goes: Plimo sees the end of its stream
        std::size_t from = app->log().size();
        std::vector<std::string> options = row.options;
        options.insert(options.end(), {"--fps", "15"});
        phone = start_phone(network, peer, options,
                            artifacts / (std::string("phone-") + row.name + ".log"));
        if (!address_typed) {
            await_address_proposal([&] { return app->log(); });
            ASSERT_TRUE(type_phone_address(window, network.phone_address));
            address_typed = true;
        }
        std::string size = std::to_string(row.width) + "\u00d7" + std::to_string(row.height);
        ASSERT_TRUE(eventually(
            [&] { return app->log().find("size label: " + size, from) != std::string::npos; }, 20s))
            << app->log().substr(from);
        expect_upright(window, row.name, row.width, row.height);
    }
}

// A phone that vanishes without closing (its link goes down): Plimo gives the connection up (TCP
// keep-alive or its silence limit, whichever notices first), says so, and connects again by itself
// once the phone is back.
TEST_F(AppE2E, ASilentLinkIsGivenUpAndComesBack) {
    PhoneNetwork network;
    ASSERT_TRUE(network.ready) << "could not set up the network namespace";
    auto phone = start_phone(network, peer, {"--size", "640x480", "--fps", "15"},
                             artifacts / "phone-silent.log");
    // The silence limit shortened from 6 s (TCP keep-alive would notice after about 5 s).
    auto app = start_plimo("plimo-silent", {"PLIMO_TEST_SILENCE_LIMIT_MS=3000"});
    std::string window = window_of(app->pid());
    ASSERT_FALSE(window.empty()) << app->log();
    await_address_proposal([&] { return app->log(); });
    ASSERT_TRUE(type_phone_address(window, network.phone_address));
    ASSERT_TRUE(eventually([&] { return last_label(app->log(), "size") == "640\u00d7480"; }, 15s))
        << app->log();

    ASSERT_TRUE(ok("ip netns exec " + network.ns + " ip link set " + network.inside + " down"));
    std::size_t down_at = app->log().size();
    // Given up: the reason in the log, and the status no longer reads Connected (the reason shows
    // until the connector's next attempt, which may come before the window's next refresh).
    ASSERT_TRUE(eventually(
        [&] {
            std::string later = app->log().substr(down_at);
            return (later.find("no data from the phone for") != std::string::npos ||
                    later.find("receive failed: Connection timed out") != std::string::npos) &&
                   later.find("status label: ") != std::string::npos &&
                   last_label(app->log(), "status") != "Connected";
        },
        15s))
        << app->log().substr(down_at);
    ASSERT_TRUE(ok("ip netns exec " + network.ns + " ip link set " + network.inside + " up"));
    std::size_t up_at = app->log().size();
    EXPECT_TRUE(eventually(
        [&] { return connected_showing(app->log().substr(up_at), "640\u00d7480"); }, 20s))
        << app->log().substr(up_at);
}

// SIGTERM and SIGINT end Plimo through its ordered quit: the run is counted, the exit is clean.
TEST_F(AppE2E, TerminationSignalsQuitInOrderAndCountTheRun) {
    fs::path state = home / "com.plimo.webcam" / "state.json";
    int run = 0;
    for (int signal_number : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signal_number);
        auto app = start_plimo("plimo-signal-" + std::to_string(signal_number));
        ASSERT_FALSE(window_of(app->pid()).empty()) << app->log();
        ASSERT_EQ(::kill(app->pid(), signal_number), 0);
        auto status = app->wait_exit(5s);
        ASSERT_TRUE(status) << "the signal did not end Plimo\n" << app->log();
        EXPECT_EQ(*status, 0) << app->log();
        std::ifstream in(state);
        std::stringstream text;
        text << in.rdbuf();
        EXPECT_EQ(text.str(), "{\n    \"runs\": " + std::to_string(++run) + "\n}");
    }
}
