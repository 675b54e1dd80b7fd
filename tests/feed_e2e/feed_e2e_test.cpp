// The whole chain: the phone peer serves a turned picture from its namespace, Plimo (under the
// display) connects to it, turns the pictures upright and feeds them to the virtual camera, and a
// camera client, like any video application, receives them from the extension process.
#include <gtest/gtest.h>

#include <set>

#include "e2e_support/phone_network.h"
#include "e2e_support/plimo_window.h"
#include "framecode/framecode.h"

using namespace plimo::e2e;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Frame numbers and receipt times (ns) from the client's CSV log.
struct Arrival {
    double receive_ns = 0;
    long frame = -1;
};

std::vector<Arrival> read_log(const fs::path& csv) {
    std::vector<Arrival> out;
    std::ifstream in(csv);
    std::string line;
    while (std::getline(in, line)) {
        std::vector<std::string> cells;
        std::stringstream row(line);
        for (std::string cell; std::getline(row, cell, ',');) cells.push_back(cell);
        if (cells.size() < 3) continue;
        try {
            Arrival a;
            a.receive_ns = std::stod(cells[0]);
            a.frame = cells[2].empty() ? -1 : std::stol(cells[2]);
            out.push_back(a);
        } catch (const std::exception&) {  // the header line
        }
    }
    return out;
}

}  // namespace

TEST(FeedE2E, PhonePicturesReachACameraClientUpright) {
    if (env("DISPLAY").empty()) GTEST_SKIP() << "needs a display (scripts/with-display.sh)";
    if (geteuid() != 0) GTEST_SKIP() << "needs root for the network namespace";
    for (const char* tool : {"ip", "xdotool", "convert"})
        ASSERT_TRUE(ok(std::string("command -v ") + tool)) << tool << " is missing";
    fs::path artifacts = fs::path(env("PLIMO_BUILD_DIR")) / "test-artifacts" / "feed_e2e";
    fs::create_directories(artifacts);
    char pattern[] = "/tmp/plimo-feed-XXXXXX";
    fs::path home = mkdtemp(pattern);
    struct Cleanup {
        fs::path dir;
        ~Cleanup() { fs::remove_all(dir); }
    } cleanup{home};
    const fs::path bundle = env("PLIMO_BUNDLE_DIR"), tools = env("PLIMO_TOOLS_DIR");
    const std::string service = "PLIMO_CAMERA_SERVICE_DIR=" + (home / "service").string();
    std::string extension =
        run("ls " + bundle.string() +
            "/Contents/Library/SystemExtensions/*/Contents/MacOS/plimo-camera-extension");
    while (!extension.empty() && extension.back() == '\n') extension.pop_back();
    ASSERT_FALSE(extension.empty());

    PhoneNetwork network;
    ASSERT_TRUE(network.ready) << "could not set up the network namespace";
    const int fps = 10;
    Child phone({"/usr/sbin/ip", "netns", "exec", network.ns, (tools / "plimo-phone-peer").string(),
                 "--address", network.phone_address, "--port", "31415", "--size", "640x480",
                 "--fps", std::to_string(fps), "--preset", "ultrafast", "--rotation", "90"},
                artifacts / "phone.log");
    ASSERT_TRUE(
        eventually([&] { return phone.log().find("listening on") != std::string::npos; }, 10s))
        << phone.log();
    Child camera({extension}, artifacts / "extension.log", {service});

    // The extension installed and enabled, so the address entry has the focus at start.
    fs::create_directories(home / "sysext");
    std::ofstream(home / "sysext" / "inventory.json")
        << R"({"developer": false, "extensions": [{"teamID": "PLIMOTEAM0",
             "bundleID": "com.plimo.webcam.camera-extension", "shortVersion": "1.0.0",
             "bundleVersion": "1.0.0", "name": "Plimo Phone Webcam",
             "state": "activated enabled", "enabled": true, "active": true}]})";
    Child app({(bundle / "Contents" / "MacOS" / "plimo").string()}, artifacts / "plimo.log",
              // Connecting to the phone is not waited out (the connector's pause is 1 s).
              {"DEBUG=1", service, "PLIMO_TEST_CONNECT_PAUSE_MS=100",
               "PLIMO_APPLICATION_SUPPORT_DIR=" + home.string(),
               "PLIMO_SYSEXT_STATE_DIR=" + (home / "sysext").string()},
              // The extension panel's listing, running as Plimo ends, ends with it.
              {.own_group = true});
    std::string window = window_of(app.pid());
    ASSERT_FALSE(window.empty()) << app.log();
    await_address_proposal([&] { return app.log(); });
    ASSERT_TRUE(type_phone_address(window, network.phone_address));
    ASSERT_TRUE(eventually(
        [&] { return app.log().find("size label: 480\u00d7640") != std::string::npos; }, 20s))
        << app.log();

    fs::path csv = artifacts / "client.csv", png = artifacts / "client.png";
    fs::remove(csv);
    const int seconds = 4;  // forty of the phone's pictures
    Child client({(tools / "plimo-camera-client").string(), "--seconds", std::to_string(seconds),
                  "--wait", "30", "--log", csv.string(), "--png", png.string()},
                 artifacts / "client.log", {service});
    auto status = client.wait_exit(60s);
    ASSERT_TRUE(status) << client.log();
    ASSERT_EQ(*status, 0) << client.log() << "\n" << app.log();

    // The last frame: the phone's picture, upright, with the turned proportions.
    std::string raw = (artifacts / "client.rgba").string();
    ASSERT_TRUE(ok("convert " + png.string() + " -depth 8 rgba:" + raw));
    std::ifstream in(raw, std::ios::binary);
    std::vector<std::uint8_t> pixels(std::istreambuf_iterator<char>(in), {});
    ASSERT_EQ(pixels.size(), std::size_t(480) * 640 * 4) << "not a 480x640 picture";
    auto code = plimo::framecode::decode(pixels.data(), 480, 640, 480 * 4,
                                         plimo::framecode::PixelFormat::kRGBA);
    ASSERT_TRUE(code) << "the frame code does not read";
    EXPECT_EQ(code->rotation, 0);

    // The frames are the phone's, in order, at about its rate.
    auto arrivals = read_log(csv);
    std::set<long> frames;
    long previous = -1;
    int backwards = 0;
    for (const auto& a : arrivals) {
        if (a.frame < 0) continue;
        if (a.frame < previous) ++backwards;
        previous = a.frame;
        frames.insert(a.frame);
    }
    EXPECT_EQ(backwards, 0);
    ASSERT_GE(frames.size(), 2u) << client.log();
    double rate = static_cast<double>(frames.size()) / seconds;
    EXPECT_GT(rate, fps * 0.5) << "distinct phone frames per second: " << rate;
    EXPECT_LT(rate, fps * 1.5) << "distinct phone frames per second: " << rate;
    std::cout << "client: " << client.log() << "distinct frames/s " << rate << "\n";
}
