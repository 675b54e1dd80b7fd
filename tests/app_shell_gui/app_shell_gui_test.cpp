// Plimo started and quit as a person does: the window title follows the user's language, every
// run ending through File > Quit counts itself in state.json, and the first start after five runs
// asks for a review once, its delay after start-up (shortened here).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "e2e_support/e2e_process.h"
#include "e2e_support/plimo_window.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using plimo::e2e::Child;
using plimo::e2e::env;
using plimo::e2e::eventually;
using plimo::e2e::ok;
using plimo::e2e::run;
using plimo::e2e::window_of;

namespace {

// Matched word for word in Plimo's log. The runs that expect it zero times would pass with any
// wording, so it is the sixth start, which must find it, that proves the text right.
const std::string kReviewLine =
    "SKStoreReviewController requestReview: no store on this system, no review requested";
// The review's delay in these tests (the product's is 10 s).
constexpr std::chrono::milliseconds kReviewDelay{1500};

std::size_t count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    // Searching again one character further on also counts overlapping matches: "aa" is found
    // twice in "aaa".
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

std::string read_all(const fs::path& file) {
    // A file that cannot be opened gives an empty string, so a missing state file shows up as a
    // failed comparison.
    std::ifstream in(file, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

class AppShellGui : public ::testing::Test {
  protected:
    void SetUp() override {
        if (env("DISPLAY").empty()) GTEST_SKIP() << "needs a display (scripts/with-display.sh)";
        // A fatal failure in set-up keeps the test body from running, so a missing tool is named
        // here instead of surfacing later as a window that never came.
        for (const char* tool : {"xdotool", "import", "identify"})
            ASSERT_TRUE(ok(std::string("command -v ") + tool)) << tool << " is missing";
        // Logs and screenshots go under the build directory, not under the home, and so outlive
        // the test.
        artifacts = fs::path(env("PLIMO_BUILD_DIR")) / "test-artifacts" / "app_shell_gui";
        fs::create_directories(artifacts);
        // mkdtemp writes the chosen name over the X's, so this has to be a writable array.
        char pattern[] = "/tmp/plimo-shell-gui-XXXXXX";
        home = mkdtemp(pattern);
        for (const char* dir : {"support", "camera", "sysext"}) fs::create_directories(home / dir);
        plimo = fs::path(env("PLIMO_BUNDLE_DIR")) / "Contents" / "MacOS" / "plimo";
        // The last folder on this path is not created here: the first run that saves its count has
        // to do it.
        statefile = home / "support" / "com.plimo.webcam" / "state.json";
    }
    void TearDown() override {
        // The clean-up also runs after a skipped or failed set-up, when `home` may still be empty.
        if (!home.empty()) fs::remove_all(home);
    }

    // All the state folders lie under the test's home, so starts within one test share a run count
    // and separate tests do not. The log is named after the start, which keeps the output of each
    // run apart.
    std::unique_ptr<Child> start(const std::string& name, const std::string& language) {
        return std::make_unique<Child>(
            std::vector<std::string>{plimo.string()}, artifacts / (name + ".log"),
            std::vector<std::string>{
                "DEBUG=1", "LANGUAGE=" + language,
                "PLIMO_TEST_REVIEW_DELAY_MS=" + std::to_string(kReviewDelay.count()),
                "PLIMO_APPLICATION_SUPPORT_DIR=" + (home / "support").string(),
                "PLIMO_CAMERA_SERVICE_DIR=" + (home / "camera").string(),
                "PLIMO_SYSEXT_STATE_DIR=" + (home / "sysext").string()},
            // The extension panel's listing, running as Plimo quits, ends with it, before the
            // home goes.
            Child::Options{.own_group = true});
    }

    // File > Quit with the pointer and the keyboard; answers whether Plimo ended with status 0.
    ::testing::AssertionResult quit_through_menu(Child& app, const std::string& window) {
        if (!ok("xdotool windowactivate --sync " + window))
            return ::testing::AssertionFailure() << "cannot activate the window";
        // The position is relative to the window. The results of the click and of the keys are not
        // looked at, since a miss shows below as a Plimo that does not end.
        ok("xdotool mousemove --window " + window + " 20 10 click 1");
        // The menu needs time to open, or the keys would arrive before it can take them.
        std::this_thread::sleep_for(500ms);
        ok("xdotool key Down Return");
        // No status after five seconds means that Plimo is still running, which is reported apart
        // from an exit with a wrong status.
        auto status = app.wait_exit(5s);
        if (!status)
            return ::testing::AssertionFailure() << "File > Quit did not end Plimo\n" << app.log();
        if (*status != 0) return ::testing::AssertionFailure() << "Plimo ended with " << *status;
        return ::testing::AssertionSuccess();
    }

    fs::path artifacts, home, plimo, statefile;
};

TEST_F(AppShellGui, WindowTitleFollowsTheUsersLanguage) {
    struct Case {
        std::string language, title, locale;
    };
    // The title and the logged locale are checked separately because they can differ: "de" has no
    // translation and keeps the English title, yet is logged as de. "en_GB" is logged with en as
    // its first part.
    for (const Case& c : {Case{"fr", "Webcam Portable Plimo", "locale=(fr, "},
                          Case{"en_GB", "Plimo Phone Webcam", "locale=(en, "},
                          Case{"de", "Plimo Phone Webcam", "locale=(de, "}}) {
        SCOPED_TRACE("LANGUAGE=" + c.language);
        auto app = start("title-" + c.language, c.language);
        std::string window = window_of(app->pid(), c.title);
        ASSERT_FALSE(window.empty()) << "no window titled " << c.title << "\n" << app->log();
        EXPECT_EQ(count(app->log(), c.locale), 1u) << app->log();
        if (c.language == "fr") {
            std::this_thread::sleep_for(500ms);  // let the first frame draw
            fs::path png = artifacts / "title-fr.png";
            ASSERT_TRUE(ok("import -window " + window + " " + png.string()));
            // identify prints the width of an image it can read, so empty output means that the
            // screenshot is not usable.
            EXPECT_FALSE(run("identify -format '%w' " + png.string()).empty());
        }
        EXPECT_TRUE(quit_through_menu(*app, window));
    }
}

TEST_F(AppShellGui, CountsRunsAndAsksForAReviewOnceOnTheSixthStart) {
    for (int runs = 1; runs <= 5; ++runs) {
        SCOPED_TRACE("run " + std::to_string(runs));
        auto app = start("run-" + std::to_string(runs), "en_GB");
        std::string window = window_of(app->pid());
        ASSERT_FALSE(window.empty()) << app->log();
        // The fifth run starts with four counted: stay past the review time to see it asks not.
        if (runs == 5) std::this_thread::sleep_for(kReviewDelay + 1s);
        ASSERT_TRUE(quit_through_menu(*app, window));
        // Read after Plimo has ended, so the log covers the whole run, quitting included.
        EXPECT_EQ(count(app->log(), kReviewLine), 0u) << app->log();
        EXPECT_EQ(read_all(statefile), "{\n    \"runs\": " + std::to_string(runs) + "\n}");
        struct stat info {};
        ASSERT_EQ(stat(statefile.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0444u);
    }

    // Taken before the process starts, so the measured time includes start-up. That cannot make
    // the review look early, and the upper bound leaves four seconds for it: the line has to
    // appear between 1.5 s and 5.5 s.
    auto started = std::chrono::steady_clock::now();
    auto app = start("run-6", "en_GB");
    std::string window = window_of(app->pid());
    ASSERT_FALSE(window.empty()) << app->log();
    // The wait is longer than the upper bound checked below, so a late request is reported as late
    // and not as absent.
    ASSERT_TRUE(eventually([&] { return count(app->log(), kReviewLine) > 0; }, kReviewDelay + 6s))
        << app->log();
    auto after = std::chrono::steady_clock::now() - started;
    EXPECT_GE(after, kReviewDelay);
    EXPECT_LE(after, kReviewDelay + 4s);
    std::this_thread::sleep_for(kReviewDelay);  // a second request would come by now
    ASSERT_TRUE(quit_through_menu(*app, window));
    EXPECT_EQ(count(app->log(), kReviewLine), 1u) << app->log();
    EXPECT_EQ(read_all(statefile), "{\n    \"runs\": 6\n}");
}

}  // namespace
