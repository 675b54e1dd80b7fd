// The camera extension's management as a person goes through it, keys only: a fresh Plimo offers
// Install, which asks for approval; Enable opens the security settings, where Allow finishes the
// installation and Plimo offers to restart; the new instance starts with the panel hidden and the
// address entry focused, feeds the camera a camera client opens, and Uninstall removes it again.
// Plimo runs from a copy of its bundle in an applications folder whose path has spaces and
// quotation marks, so the restart also shows that path reaching `open` intact. A second test
// starts Plimo outside the applications folder, where Install brings the move prompt.
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <set>

#include "e2e_support/phone_network.h"
#include "e2e_support/plimo_window.h"

using namespace plimo::e2e;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Processes whose program lies under `dir`: the new instance, the supervisor, the extension and
// the settings window are started detached, so they are not this test's children.
std::vector<pid_t> programs_under(const fs::path& dir) {
    std::vector<pid_t> out;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code error;
        fs::path exe = fs::read_symlink(entry.path() / "exe", error);
        if (!error && exe.string().rfind(dir.string() + "/", 0) == 0)
            out.push_back(std::stoi(name));
    }
    return out;
}

// Visible windows with this exact title, each with the process that shows it.
std::vector<std::pair<std::string, pid_t>> windows_named(const std::string& title) {
    std::vector<std::pair<std::string, pid_t>> out;
    std::stringstream ids(run("xdotool search --onlyvisible --name " +
                              shell_word("^" + title + "$") + " 2>/dev/null"));
    for (std::string id; ids >> id;) {
        std::string pid = trimmed(run("xdotool getwindowpid " + id + " 2>/dev/null"));
        if (!pid.empty()) out.emplace_back(id, std::stoi(pid));
    }
    return out;
}

class SysextE2E : public ::testing::Test {
  protected:
    void SetUp() override {
        if (env("DISPLAY").empty()) GTEST_SKIP() << "needs a display (scripts/with-display.sh)";
        for (const char* tool : {"xdotool"})
            ASSERT_TRUE(ok(std::string("command -v ") + tool)) << tool << " is missing";
        char pattern[] = "/tmp/plimo-sysext-XXXXXX";
        home = mkdtemp(pattern);
        applications = home / "My \"Apps\" and 'tools'";
        artifacts = fs::path(env("PLIMO_BUILD_DIR")) / "test-artifacts" / "sysext_e2e";
        fs::create_directories(artifacts);
        environment = {"DEBUG=1", "PLIMO_CAMERA_SERVICE_DIR=" + (home / "service").string(),
                       "PLIMO_APPLICATION_SUPPORT_DIR=" + (home / "support").string(),
                       "PLIMO_SYSEXT_STATE_DIR=" + (home / "sysext").string(),
                       "PLIMO_APPLICATIONS_DIR=" + applications.string(),
                       // Connecting to the phone is not waited out (the connector's pause is 1 s).
                       "PLIMO_TEST_CONNECT_PAUSE_MS=100"};
    }
    void TearDown() override {
        if (home.empty()) return;
        for (int round = 0; round < 3; ++round)
            for (pid_t pid : programs_under(home)) ::kill(pid, SIGKILL);
        std::error_code ignored;
        fs::remove_all(home, ignored);
    }

    // The platform's own listing, from the Helpers folder of `bundle`.
    std::string list(const fs::path& bundle) {
        std::string command;
        for (const auto& e : environment) command += shell_word(e) + " ";
        return run("env " + command +
                   shell_word((bundle / "Contents/Helpers/systemextensionsctl").string()) +
                   " list 2>&1");
    }
    std::string camera_list() {
        return run("env " + shell_word(environment[1]) + " " +
                   shell_word(env("PLIMO_TOOLS_DIR") + "/plimo-camera-client") + " --list 2>&1");
    }

    fs::path home, applications, artifacts;
    std::vector<std::string> environment;
};

}  // namespace

TEST_F(SysextE2E, InstallAllowRestartFeedAndUninstall) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for the phone's network namespace";
    const fs::path bundle = applications / "Plimo \"Phone\" Webcam.app";
    fs::create_directories(applications);
    fs::copy(env("PLIMO_BUNDLE_DIR"), bundle,
             fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    const fs::path program = bundle / "Contents/MacOS/plimo";

    PhoneNetwork network;
    ASSERT_TRUE(network.ready) << "could not set up the network namespace";
    Child phone({"/usr/sbin/ip", "netns", "exec", network.ns,
                 env("PLIMO_TOOLS_DIR") + "/plimo-phone-peer", "--address", network.phone_address,
                 "--port", "31415", "--size", "640x480", "--fps", "15", "--preset", "ultrafast"},
                artifacts / "phone.log");

    // A fresh inventory: nothing installed, Install has the focus.
    fs::path log_path = artifacts / "plimo.log";
    auto first =
        std::make_unique<Child>(std::vector<std::string>{program.string()}, log_path, environment);
    auto log = [&] { return first->log(); };
    std::string window = window_of(first->pid(), "Plimo Phone Webcam", 20s);
    ASSERT_FALSE(window.empty()) << log();
    ASSERT_TRUE(eventually(
        [&] { return log().find("extension panel: Status: not installed") != std::string::npos; },
        10s))
        << log();

    ASSERT_TRUE(press(window, "space"));
    ASSERT_TRUE(eventually(
        [&] {
            return log().find("requestNeedsUserApproval_") != std::string::npos &&
                   log().find("extension panel: Status: installed, not enabled") !=
                       std::string::npos;
        },
        10s))
        << "Install did not ask for approval\n"
        << log();
    EXPECT_NE(list(bundle).find("[activated waiting for user]"), std::string::npos) << list(bundle);

    // The focus moved to Enable, which opens the security settings.
    ASSERT_TRUE(press(window, "space"));
    std::string settings;
    ASSERT_TRUE(eventually(
        [&] {
            auto found = windows_named("Privacy & Security");
            if (!found.empty()) settings = found.front().first;
            return !settings.empty();
        },
        30s))
        << "Enable opened no settings window\n"
        << log();

    // Allow (the focused button) finishes the request: the restart prompt.
    ASSERT_TRUE(press(settings, "Return"));
    std::string sheet = window_of(first->pid(), "Restart the application", 15s);
    ASSERT_FALSE(sheet.empty()) << log() << list(bundle);
    EXPECT_NE(list(bundle).find("[activated enabled]"), std::string::npos) << list(bundle);

    // Return restarts: a new instance from the same bundle, and this one quits half a second
    // later. The new instance writes where the first did: `open` leaves standard error alone.
    const std::size_t first_part = log().size();
    ASSERT_TRUE(press(sheet, "Return"));
    auto status = first->wait_exit(10s);
    ASSERT_TRUE(status) << "the first instance did not quit\n" << log();
    EXPECT_EQ(*status, 0);
    std::string second_window;
    pid_t second = -1;
    ASSERT_TRUE(eventually(
        [&] {
            for (const auto& [id, owner] : windows_named("Plimo Phone Webcam"))
                if (owner != first->pid()) second_window = id, second = owner;
            return !second_window.empty();
        },
        20s))
        << "no new instance\n"
        << log();
    std::error_code error;
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(second) + "/exe", error), program)
        << "the new instance runs another program";
    auto later = [&] { return log().substr(first_part); };
    ASSERT_TRUE(eventually(
        [&] { return later().find("extension panel hidden") != std::string::npos; }, 10s))
        << later();
    await_address_proposal(later);

    // The address entry has the focus: the phone's address typed at once connects.
    ASSERT_TRUE(type_phone_address(second_window, network.phone_address));
    ASSERT_TRUE(eventually(
        [&] { return later().find("status label: Connected") != std::string::npos; }, 20s))
        << later();

    // Any video application now finds the camera and receives the phone's pictures.
    Child client(
        {env("PLIMO_TOOLS_DIR") + "/plimo-camera-client", "--frames", "10", "--wait", "20"},
        artifacts / "client.log", {environment[1]});
    auto client_status = client.wait_exit(40s);
    ASSERT_TRUE(client_status) << client.log();
    EXPECT_EQ(*client_status, 0) << client.log() << later();
    EXPECT_NE(client.log().find("frames=10 "), std::string::npos) << client.log();

    // View > System Extension shows the panel again; Uninstall, the next control after the
    // address entry, removes the extension.
    ASSERT_TRUE(press(second_window, "F10 Right Down Return"));
    ASSERT_TRUE(
        eventually([&] { return later().find("extension panel shown") != std::string::npos; }, 5s))
        << later();
    ASSERT_TRUE(press(second_window, "Tab space"));
    ASSERT_TRUE(eventually(
        [&] {
            return list(bundle).find("[terminated waiting to uninstall on reboot]") !=
                   std::string::npos;
        },
        15s))
        << list(bundle) << later();
    EXPECT_TRUE(eventually(
        [&] { return camera_list().find("Plimo Phone Webcam") == std::string::npos; }, 10s))
        << camera_list();
}

TEST_F(SysextE2E, OutsideTheApplicationsFolderInstallBringsTheMovePrompt) {
    // The build's own bundle, which is not in the applications folder; developer mode is off.
    const fs::path program = fs::path(env("PLIMO_BUNDLE_DIR")) / "Contents/MacOS/plimo";
    Child app({program.string()}, artifacts / "plimo-move.log", environment);
    std::string window = window_of(app.pid(), "Plimo Phone Webcam", 20s);
    ASSERT_FALSE(window.empty()) << app.log();
    ASSERT_TRUE(eventually(
        [&] {
            return app.log().find("extension panel: Status: not installed") != std::string::npos;
        },
        10s))
        << app.log();

    // Escape dismisses the prompt and changes nothing else.
    ASSERT_TRUE(press(window, "space"));
    std::string sheet = window_of(app.pid(), "Move to /Applications folder", 15s);
    ASSERT_FALSE(sheet.empty()) << app.log();
    ASSERT_TRUE(press(sheet, "Escape"));
    ASSERT_TRUE(
        eventually([&] { return windows_named("Move to /Applications folder").empty(); }, 5s));
    std::this_thread::sleep_for(500ms);
    EXPECT_FALSE(app.wait_exit(0ms)) << "Dismiss ended Plimo";
    EXPECT_EQ(list(env("PLIMO_BUNDLE_DIR")).find("com.plimo.webcam"), std::string::npos)
        << "a refused request left a record";

    // Again, and Return quits.
    ASSERT_TRUE(press(window, "space"));
    sheet = window_of(app.pid(), "Move to /Applications folder", 15s);
    ASSERT_FALSE(sheet.empty()) << app.log();
    ASSERT_TRUE(press(sheet, "Return"));
    auto status = app.wait_exit(5s);
    ASSERT_TRUE(status) << "Quit did not end Plimo\n" << app.log();
    EXPECT_EQ(*status, 0);
}

TEST_F(SysextE2E, LongAndMissingNamesInTheInventoryStillShowTheExtension) {
    // The carried extension listed without a display name, beside another extension whose name
    // is 50,000 characters long: Plimo starts, and its panel finds the carried one.
    fs::create_directories(home / "sysext");
    std::ofstream(home / "sysext" / "inventory.json")
        << R"({"developer": false, "extensions": [{"teamID": "EXAMPLE000",
             "bundleID": "com.example.long-name", "shortVersion": "1.0", "bundleVersion": "1",
             "name": ")"
        << std::string(50000, 'n') << R"(", "state": "activated enabled",
             "enabled": true, "active": true}, {"teamID": "PLIMOTEAM0",
             "bundleID": "com.plimo.webcam.camera-extension", "shortVersion": "1.0.0",
             "bundleVersion": "1.0.0", "name": "", "state": "activated waiting for user",
             "enabled": false, "active": true}]})";
    const fs::path program = fs::path(env("PLIMO_BUNDLE_DIR")) / "Contents/MacOS/plimo";
    Child app({program.string()}, artifacts / "plimo-names.log", environment);
    std::string window = window_of(app.pid(), "Plimo Phone Webcam", 20s);
    ASSERT_FALSE(window.empty()) << "no window\n" << app.log().substr(0, 4000);
    EXPECT_TRUE(eventually(
        [&] {
            return app.log().find("extension panel: Status: installed, not enabled") !=
                   std::string::npos;
        },
        10s))
        << app.log().substr(0, 4000);
}
