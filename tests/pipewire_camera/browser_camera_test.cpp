// The camera in the browsers people call with: Debian's Chromium and Firefox ESR find it through
// the camera portal (xdg-desktop-portal, with the camera permission granted in the permission
// store as a user's Allow does), open it with getUserMedia on a local page, and read the producer's
// frame codes from a canvas. What is asserted is what the page saw.
#include "pipewire_session.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace plimo::pipewire_test;

namespace {

// One picture as the page read it.
struct PagePicture {
    std::optional<uint32_t> number;
    uint64_t send_ns = 0;
    double page_ms = 0;  // the page's clock: milliseconds since the epoch
    int width = 0, height = 0;
};

// What the page reported.
struct PageReport {
    std::vector<std::string> listed;  // labels of the video inputs
    std::optional<std::string> label, device_id;
    int width = 0, height = 0;
    std::vector<PagePicture> pictures;
    std::vector<std::string> errors;
    int ended = 0;  // captures that ended under the page, which asked again
    bool done = false;
};

// What the page reported in one phase: 1, then 2 once it asked again by the saved deviceId.
PageReport read_report(const fs::path& path, int phase) {
    PageReport r;
    // The page's reports may reach its server out of order; each entry carries its place.
    std::vector<nlohmann::json> items;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        const auto entry = nlohmann::json::parse(line, nullptr, false);
        if (!entry.is_object() || !entry["report"].is_array()) continue;
        for (const auto& item : entry["report"])
            if (item.value("phase", 0) == phase) items.push_back(item);
    }
    std::sort(items.begin(), items.end(), [](const nlohmann::json& a, const nlohmann::json& b) {
        return a.value("seq", 0) < b.value("seq", 0);
    });
    for (const auto& item : items) {
        const std::string kind = item.value("kind", "");
        if (kind == "devices") {
            r.listed.clear();
            for (const auto& d : item["devices"]) r.listed.push_back(d.value("label", ""));
        } else if (kind == "opened") {
            r.label = item.value("label", "");
            r.device_id = item.value("deviceId", "");
            r.width = item.value("width", 0);
            r.height = item.value("height", 0);
        } else if (kind == "frame") {
            PagePicture p;
            if (item["number"].is_number()) p.number = item["number"].get<uint32_t>();
            if (item["send_ns"].is_string())
                p.send_ns = std::stoull(item["send_ns"].get<std::string>());
            p.page_ms = item.value("page_ms", 0.0);
            p.width = item.value("width", 0);
            p.height = item.value("height", 0);
            r.pictures.push_back(p);
        } else if (kind == "error") {
            r.errors.push_back(item.value("name", "") + ": " + item.value("message", ""));
        } else if (kind == "ended") {
            ++r.ended;
        } else if (kind == "done") {
            r.done = true;
        }
    }
    return r;
}

// CLOCK_REALTIME minus CLOCK_MONOTONIC, in nanoseconds: turns the page's clock into host time.
int64_t realtime_offset_ns() {
    timespec real{}, mono{};
    clock_gettime(CLOCK_REALTIME, &real);
    clock_gettime(CLOCK_MONOTONIC, &mono);
    return (static_cast<int64_t>(real.tv_sec) - mono.tv_sec) * 1000000000ll +
           (static_cast<int64_t>(real.tv_nsec) - mono.tv_nsec);
}

enum class Browser { kChromium, kFirefox };

const char* name_of(Browser b) {
    return b == Browser::kChromium ? "chromium" : "firefox";
}

class BrowserCamera : public PipeWireCamera, public ::testing::WithParamInterface<Browser> {
  protected:
    void SetUp() override {
        const char* program =
            GetParam() == Browser::kChromium ? "/usr/bin/chromium" : "/usr/bin/firefox-esr";
        for (const char* p : {program, "/usr/libexec/xdg-desktop-portal", "/usr/bin/dbus-send",
                              "/usr/bin/python3"}) {
            if (!program_exists(p))
                GTEST_SKIP() << p << " is missing (scripts/deps.sh installs it)";
        }
        if (std::getenv("DISPLAY") == nullptr)
            GTEST_SKIP() << "no display for the portal's access dialog backend";
        PipeWireCamera::SetUp();
        if (HasFatalFailure() || IsSkipped()) return;
        start_portal();
        start_page_server();
    }

    void TearDown() override {
        browser.kill_now();
        page_server.kill_now();
        portal.kill_now();
        PipeWireCamera::TearDown();
    }

    bool bus_has(const std::string& name) const {
        return output_of(
                   "dbus-send --session --print-reply --dest=org.freedesktop.DBus "
                   "/org/freedesktop/DBus org.freedesktop.DBus.NameHasOwner string:" +
                   name + " 2>/dev/null")
                   .find("boolean true") != std::string::npos;
    }

    void start_portal() {
        portal = Child({"/usr/libexec/xdg-desktop-portal", "--verbose"}, tmp / "portal.log", {},
                       {.own_group = true});
        ASSERT_TRUE(eventually([&] { return bus_has("org.freedesktop.portal.Desktop"); }, 20s))
            << "the desktop portal did not start";
        // As a user's Allow does: the camera for applications that are not sandboxed (the portal
        // knows them by the empty application id).
        const std::string set = output_of(
            "dbus-send --session --print-reply "
            "--dest=org.freedesktop.impl.portal.PermissionStore "
            "/org/freedesktop/impl/portal/PermissionStore "
            "org.freedesktop.impl.portal.PermissionStore.SetPermission string:devices "
            "boolean:true string:camera string: array:string:yes 2>&1");
        ASSERT_NE(set.find("method return"), std::string::npos) << set;
    }

    void start_page_server() {
        const std::string here = env("PLIMO_SOURCE_DIR") + "/tests/pipewire_camera/";
        page_server = Child(
            {"/usr/bin/python3", here + "page_server.py", here + "camera_page.html",
             (tmp / "reports.jsonl").string(), (tmp / "port").string(), (tmp / "control").string()},
            tmp / "page-server.log");
        ASSERT_TRUE(eventually([&] { return fs::exists(tmp / "port"); }, 10s))
            << "the page server did not start: " << slurp(tmp / "page-server.log");
        port = slurp(tmp / "port");
    }

    // Opens the page in the browser; it reads pictures for `seconds` once it has the camera, and
    // with `again`, once more when told (ask_again) by the deviceId it had.
    void open_page(double seconds, bool again = false) {
        std::string url = "http://127.0.0.1:" + port +
                          "/?label=Plimo%20Phone%20Webcam&seconds=" + std::to_string(seconds);
        if (again) url += "&again=1";
        const fs::path profile = tmp / (std::string(name_of(GetParam())) + "-profile");
        std::vector<std::string> args;
        if (GetParam() == Browser::kChromium) {
            args = {"/usr/bin/chromium", "--headless=new", "--no-sandbox",
                    "--user-data-dir=" + profile.string(),
                    // The PipeWire camera (through the portal) is behind this flag; the fake UI
                    // answers the page's permission prompt as a user's Allow does.
                    "--enable-features=WebRtcPipeWireCamera", "--use-fake-ui-for-media-stream",
                    "--no-first-run", "--autoplay-policy=no-user-gesture-required", url};
        } else {
            fs::create_directories(profile);
            std::ofstream prefs(profile / "user.js");
            prefs << "user_pref(\"media.webrtc.camera.allow-pipewire\", true);\n"
                     "user_pref(\"media.navigator.permission.disabled\", true);\n"
                     "user_pref(\"media.navigator.streams.fake\", false);\n"
                     "user_pref(\"browser.shell.checkDefaultBrowser\", false);\n"
                     "user_pref(\"browser.startup.homepage_override.mstone\", \"ignore\");\n"
                     "user_pref(\"datareporting.policy.dataSubmissionEnabled\", false);\n"
                     "user_pref(\"toolkit.telemetry.reportingpolicy.firstRun\", false);\n";
            args = {"/usr/bin/firefox-esr", "--headless", "--no-remote", "--profile",
                    profile.string(),       url};
        }
        browser =
            Child(args, tmp / (std::string(name_of(GetParam())) + ".log"), {}, {.own_group = true});
    }

    void ask_again() { std::ofstream(tmp / "control") << "again\n"; }
    // The browser wrote a crash dump of its own (its profile's minidumps folder).
    bool browser_crashed() const {
        const fs::path dumps = tmp / (std::string(name_of(GetParam())) + "-profile") / "minidumps";
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(dumps, error))
            if (entry.path().extension() == ".dmp") return true;
        return false;
    }

    // What the page reported so far in a phase.
    PageReport report(int phase = 1) const { return read_report(tmp / "reports.jsonl", phase); }

    // Waits until the page has read pictures for its time in the phase.
    PageReport finish(int phase, std::chrono::milliseconds within) {
        eventually([&] { return report(phase).done; }, within);
        return report(phase);
    }

    // The page opened the camera by its label, at the stream's size, and read the producer's
    // frame codes (checked by their CRC): at least `minimum` pictures, in order, each drawn before
    // the page read it.
    void expect_pictures(const PageReport& r, size_t minimum) {
        const std::string who = name_of(GetParam());
        ASSERT_TRUE(r.label) << who << " did not open a camera; errors: "
                             << ::testing::PrintToString(r.errors);
        EXPECT_EQ(*r.label, "Plimo Phone Webcam") << who;
        EXPECT_EQ(r.width, kWidth) << who;
        EXPECT_EQ(r.height, kHeight) << who;
        EXPECT_NE(std::find(r.listed.begin(), r.listed.end(), "Plimo Phone Webcam"), r.listed.end())
            << who << " did not list the camera";
        const int64_t offset = realtime_offset_ns();
        size_t coded = 0;
        std::optional<uint32_t> last;
        for (const auto& p : r.pictures) {
            if (!p.number) continue;
            ++coded;
            // The page's clock and the host's agree to a millisecond or so.
            EXPECT_LT(static_cast<double>(p.send_ns), p.page_ms * 1e6 - offset + 5e6)
                << who << ": frame " << *p.number << " read before it was drawn";
            if (last) {
                EXPECT_GT(*p.number, *last) << who << ": frame numbers went back";
            }
            last = p.number;
        }
        EXPECT_GE(coded, minimum) << who << " read too few pictures";
        EXPECT_EQ(coded, r.pictures.size()) << who << " got pictures without a readable code";
        // Chromium 156's PipeWire capture sometimes fails a check of its own when a stream starts
        // (video_capture_pipewire.cc, "race_checker ... RaceDetected") and its capture process
        // ends; the page then asks again. Counted, so that the note says how often.
        if (r.ended > 0)
            std::printf("%s: the capture ended %d time(s) under the page\n", who.c_str(), r.ended);
        EXPECT_LE(r.ended, 2) << who << ": the capture kept ending";
    }

    // Pictures a second and the time from the producer drawing a picture to the page reading it.
    void print_figures(const PageReport& r, const std::string& what) const {
        std::vector<double> latency_ms;
        const int64_t offset = realtime_offset_ns();
        for (const auto& p : r.pictures)
            if (p.number)
                latency_ms.push_back((p.page_ms * 1e6 - offset - static_cast<double>(p.send_ns)) /
                                     1e6);
        if (latency_ms.size() < 2) return;
        const double seconds = (r.pictures.back().page_ms - r.pictures.front().page_ms) / 1000;
        std::sort(latency_ms.begin(), latency_ms.end());
        std::printf("%s %s: pictures=%zu fps=%.1f latency_median_ms=%.1f latency_p95_ms=%.1f\n",
                    name_of(GetParam()), what.c_str(), latency_ms.size(),
                    (latency_ms.size() - 1) / seconds, latency_ms[latency_ms.size() / 2],
                    latency_ms[latency_ms.size() * 95 / 100]);
    }

    Child portal, page_server, browser;
    std::string port;
};

TEST_P(BrowserCamera, ThePageReceivesThePicturesThroughThePortal) {
    Child feed = producer(30, 120);
    open_page(6);
    const PageReport r = finish(1, 60s);
    browser.kill_now();
    expect_pictures(r, 10);
    print_figures(r, "30 fps");
    EXPECT_TRUE(eventually([&] { return stopped() == started() && started() > 0; }, 15s))
        << "the stream went on after the browser closed";
}

// A page that was open before the camera appeared (and asked again, as a call page does) gets it
// when the extension comes; after the extension crashed and came back, the page asks for the
// deviceId it saved and gets pictures again.
TEST_P(BrowserCamera, ThePageFindsTheCameraWhenItAppearsAndAgainByItsSavedIdAfterACrash) {
    extension.signal(SIGKILL);
    extension.wait_exit(10s);
    ASSERT_TRUE(eventually([&] { return !node().has_value(); }, 10s));
    open_page(4, true);
    // The page is asking and finds no camera yet.
    ASSERT_TRUE(eventually([&] { return !report().errors.empty(); }, 40s))
        << "the page never asked: " << browser.log().substr(0, 2000);
    start_extension(true);
    Child feed = producer(30, 120);
    const PageReport first = finish(1, 60s);
    // Firefox ESR's own capture code aborts now and then while the node comes (libwebrtc's
    // "Check failed: !race_checker301.RaceDetected()" in video_capture_pipewire.cc, a minidump in
    // its profile): nothing was then left to find the camera, which says nothing about it.
    if (!first.label && browser_crashed()) {
        const std::string log = browser.log();
        GTEST_SKIP() << name_of(GetParam()) << " crashed in its own capture code; its log ends: "
                     << log.substr(log.size() > 1500 ? log.size() - 1500 : 0);
    }
    expect_pictures(first, 10);
    ASSERT_TRUE(first.device_id);
    // Firefox ESR 153 (headless) itself crashed now and then here while the camera's node went
    // away and came back (a minidump in its profile, its page gone), more often on a busy
    // machine; its saved deviceId is only good within one browser session anyway. So the second
    // asking is Chromium's.
    if (GetParam() == Browser::kFirefox) return;

    extension.signal(SIGKILL);
    extension.wait_exit(10s);
    start_extension(true);
    ASSERT_TRUE(eventually([&] { return node().has_value(); }, 15s));
    ask_again();
    const PageReport again = finish(2, 60s);
    browser.kill_now();
    expect_pictures(again, 10);
    ASSERT_TRUE(again.device_id);
    EXPECT_EQ(*again.device_id, *first.device_id) << "the camera's deviceId changed";
}

INSTANTIATE_TEST_SUITE_P(Browsers, BrowserCamera,
                         ::testing::Values(Browser::kChromium, Browser::kFirefox),
                         [](const auto& test) { return std::string(name_of(test.param)); });

}  // namespace
