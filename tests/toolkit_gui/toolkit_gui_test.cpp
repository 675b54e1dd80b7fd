// The binding on our libui.so under a real display: loading from the bundle, typing, closing,
// quitting through the menu, window sizes.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "gui.h"
#include "toolkit/toolkit.h"

namespace fs = std::filesystem;
using namespace toolkit;

namespace {

fs::path frameworks() {
    return fs::path(std::getenv("PLIMO_BUNDLE_DIR")) / "Contents" / "Frameworks";
}

struct Toolkit : ::testing::Environment {
    void SetUp() override {
        // Nothing in the current folder and no system search: only the bundle's library folder
        // can provide libui.
        empty_ = fs::temp_directory_path() / ("toolkit-gui-" + std::to_string(getpid()));
        fs::create_directories(empty_);
        load({.system_search = false, .current_dir = empty_, .library_dir = frameworks()});
        ui_ = new UI();
        file_ = new Menu("File");
        // The toolkit takes no click handler on its Quit item: this one must never run.
        file_->append({.type = "Quit", .on_clicked = [this] { ++quit_item_clicks_; }});
        view_ = new Menu("View");
        view_->append({.name = "System Extension", .type = "Check"});
    }
    void TearDown() override {
        delete ui_;
        fs::remove_all(empty_);
    }
    fs::path empty_;
    UI* ui_ = nullptr;
    Menu* file_ = nullptr;
    Menu* view_ = nullptr;
    int quit_item_clicks_ = 0;
};

Toolkit* const environment =
    static_cast<Toolkit*>(::testing::AddGlobalTestEnvironment(new Toolkit));

TEST(ToolkitGui, LoadsOurLibuiFromTheBundlesLibraryFolder) {
    EXPECT_EQ(load().path(), (frameworks() / "libui.so").string());
    EXPECT_NE(api().uiMenuDeleteItem, nullptr);  // ours has the addition
}

TEST(ToolkitGui, TypingRunsTheChangeHandlerAndProgramTextDoesNot) {
    gui::Scoped<toolkit::Window> window("Typing", {.size = std::pair{320.0, 80.0}});
    int changes = 0;
    Entry entry({.text = "set at start", .on_changed = [&] { ++changes; }});
    window.set_child(entry);
    window.visible(true);
    entry.text("set by the program");
    gui::pumpFor(0.2);
    EXPECT_EQ(changes, 0);

    ASSERT_TRUE(gui::activate(window.handle()));
    gtk_widget_grab_focus(gui::widget(entry.handle()));
    ASSERT_TRUE(gui::xdotool({"key", "End"}));
    ASSERT_TRUE(gui::xdotool({"type", "--delay", "30", "abc"}));
    EXPECT_TRUE(gui::pumpUntil([&] { return entry.text() == "set by the programabc"; }))
        << entry.text();
    EXPECT_EQ(changes, 3);  // one per typed character
}

TEST(ToolkitGui, WindowContentSizes) {
    struct Case {
        std::optional<std::pair<double, double>> given;
        std::pair<int, int> content;
    } cases[] = {{std::nullopt, {100, 100}}, {std::pair{480.9, 300.2}, {480, 300}}};
    // Unmargined: our libui counts the margin out of the content area.
    for (const auto& c : cases) {
        gui::Scoped<toolkit::Window> window("Sizes", {.size = c.given, .margined = false});
        window.visible(true);
        EXPECT_TRUE(gui::pumpUntil([&] { return window.size() == c.content; }))
            << window.size().first << "x" << window.size().second;
    }
    gui::Scoped<toolkit::Window> window("Resized", {.margined = false});
    window.visible(true);
    window.size({480.9, 300.2});
    EXPECT_TRUE(gui::pumpUntil([&] { return window.size() == std::pair{480, 300}; }));
}

TEST(ToolkitGui, ClosingAWindowReachesOnClosing) {
    // The window manager's close request (Alt+F4 in openbox) reaches the current handler; its
    // answer decides whether the toolkit destroys the window.
    gui::Scoped<toolkit::Window> window("Closing", {.size = std::pair{200.0, 80.0}});
    int closings = 0;
    window.set_on_closing([&] {
        ++closings;
        return 0;
    });
    window.visible(true);
    ASSERT_TRUE(gui::activate(window.handle()));
    ASSERT_TRUE(gui::xdotool({"key", "alt+F4"}));
    EXPECT_TRUE(gui::pumpUntil([&] { return closings == 1; }));
    gui::pumpFor(0.2);
    EXPECT_TRUE(window.visible());

    window.set_on_closing([&] {
        ++closings;
        return 1;
    });
    ASSERT_TRUE(gui::activate(window.handle()));
    ASSERT_TRUE(gui::xdotool({"key", "alt+F4"}));
    EXPECT_TRUE(gui::pumpUntil([&] { return closings == 2; }));
    EXPECT_EQ(window.control(), nullptr);

    // The default handler destroys the window itself.
    gui::Scoped<toolkit::Window> plain("Plain closing", {.size = std::pair{200.0, 80.0}});
    plain.visible(true);
    ASSERT_TRUE(gui::activate(plain.handle()));
    ASSERT_TRUE(gui::xdotool({"key", "alt+F4"}));
    EXPECT_TRUE(gui::pumpUntil([&] { return plain.control() == nullptr; }));
}

TEST(ToolkitGui, QuitMenuItemReachesOnShouldQuitAndEndsTheLoop) {
    gui::Scoped<toolkit::Window> window("Quitting",
                                        {.size = std::pair{300.0, 120.0}, .menubar = true});
    window.visible(true);
    ASSERT_TRUE(gui::activate(window.handle()));
    int asked = 0;
    gui::ui().set_on_should_quit([&] {
        ++asked;
        return 1;
    });
    // Keyboard through the menu bar: F10 opens File, Down picks Quit (after its separator).
    pid_t keys = gui::startXdotool(
        {"key", "F10", "sleep", "0.3", "key", "Down", "sleep", "0.2", "key", "Return"});
    ASSERT_NE(keys, 0);
    // A guard ends the loop if the menu never answers, so that a failure cannot hang the test.
    bool ended = false;
    Timer guard;
    guard.after(10, [&] {
        if (!ended) gui::ui().quit();
        return false;
    });
    gui::ui().main();
    ended = true;
    int status = 0;
    waitpid(keys, &status, 0);
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(environment->quit_item_clicks_, 0);
    gui::ui().set_on_should_quit([] { return 0; });
}

}  // namespace

toolkit::UI& gui::ui() {
    return *environment->ui_;
}
