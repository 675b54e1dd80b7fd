// The loader's search order, with toolkit libraries placed in temporary folders.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>

#include "fake_toolkit.h"

using namespace toolkit;
namespace fs = std::filesystem;

namespace {

// Compares names only, so the folders need not exist. The two bare names come first; then each
// folder gives .dll, .dylib and .so in that order. System search is not set here, so this also
// pins its default to on.
TEST(LoaderCandidates, SystemSearchThenCurrentThenLibraryFolder) {
    auto list = library_candidates({.current_dir = fs::path("/work/here"),
                                    .library_dir = fs::path("/opt/P.app/Contents/Frameworks")});
    std::vector<std::string> expected = {"libui.so",
                                         "libui.so.0",
                                         "/work/here/libui.dll",
                                         "/work/here/libui.dylib",
                                         "/work/here/libui.so",
                                         "/opt/P.app/Contents/Frameworks/libui.dll",
                                         "/opt/P.app/Contents/Frameworks/libui.dylib",
                                         "/opt/P.app/Contents/Frameworks/libui.so"};
    EXPECT_EQ(list, expected);
    // An empty library folder adds no candidates: three paths remain, not six.
    auto without = library_candidates(
        {.system_search = false, .current_dir = fs::path("/c"), .library_dir = fs::path{}});
    EXPECT_EQ(without, (std::vector<std::string>{"/c/libui.dll", "/c/libui.dylib", "/c/libui.so"}));
}

TEST(LoaderCandidates, InstallationFolderIsTheBundlesFrameworks) {
    // Two levels up from the program, then Frameworks: MacOS/plimo leads to Contents, and so to
    // Contents/Frameworks.
    EXPECT_EQ(installation_library_dir("/Apps/Plimo.app/Contents/MacOS/plimo"),
              fs::path("/Apps/Plimo.app/Contents/Frameworks"));
    // The running program's: next to the folder that holds it.
    char self[4096];
    // readlink writes no terminator, so one byte is held back and self[n] stays inside the buffer
    // even for a full read.
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    self[n] = 0;
    EXPECT_EQ(installation_library_dir(),
              (fs::path(self).parent_path().parent_path() / "Frameworks"));
}

class LoaderOrder : public ::testing::Test {
  protected:
    void SetUp() override {
        // The process id and test name keep tests that run at the same time out of each other's
        // folders.
        root_ = fs::temp_directory_path() /
                ("toolkit-loader-" + std::to_string(getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(root_ / "cwd");
        fs::create_directories(root_ / "lib");
    }
    void TearDown() override { fs::remove_all(root_); }
    // Copies (never links: each copy is a library of its own) a variant under `name` into `dir`.
    void place(const char* dir, const char* name, const char* variant = "fake_full") {
        // copy_file throws if the target exists, so a name can be placed once per folder until the
        // folder is emptied.
        fs::copy_file(fake_ui_dir(variant) / "libui.so", root_ / dir / name);
    }
    // A file that exists but cannot be loaded, to show that the search goes on past it.
    void junk(const char* dir, const char* name) {
        std::ofstream(root_ / dir / name) << "not a library";
    }
    SearchOptions options() const {
        // System search is off so that a libui installed on the machine cannot win.
        return {.system_search = false, .current_dir = root_ / "cwd", .library_dir = root_ / "lib"};
    }
    fs::path root_;
};

// In the third case both files in cwd are junk, so the search passes libui.dll and libui.so there
// and settles on lib/libui.so. The second and fourth show the extension order within one folder.
TEST_F(LoaderOrder, FirstLoadableCandidateWins) {
    struct Case {
        std::vector<std::pair<const char*, const char*>> good, bad;
        std::string winner;
    } cases[] = {
        {{{"cwd", "libui.so"}, {"lib", "libui.so"}}, {}, "cwd/libui.so"},
        {{{"cwd", "libui.so"}, {"cwd", "libui.dylib"}}, {}, "cwd/libui.dylib"},
        {{{"lib", "libui.so"}}, {{"cwd", "libui.so"}, {"cwd", "libui.dll"}}, "lib/libui.so"},
        {{{"lib", "libui.dll"}, {"lib", "libui.so"}}, {}, "lib/libui.dll"},
    };
    for (const auto& c : cases) {
        // Each case starts from empty folders, or a library left by the one before could win.
        fs::remove_all(root_ / "cwd");
        fs::remove_all(root_ / "lib");
        fs::create_directories(root_ / "cwd");
        fs::create_directories(root_ / "lib");
        for (auto [dir, name] : c.good) place(dir, name);
        for (auto [dir, name] : c.bad) junk(dir, name);
        auto library = Library::open(options());
        EXPECT_EQ(library->path(), (root_ / c.winner).string());
        EXPECT_NE(library->api().uiMenuDeleteItem, nullptr);
    }
}

TEST_F(LoaderOrder, NothingLoadableFailsNamingWhatWasTried) {
    junk("lib", "libui.so");
    try {
        Library::open(options());
        FAIL() << "loaded";
    } catch (const std::runtime_error& e) {
        std::string text = e.what();
        // The first and the last of the six candidates: the message must name absent files as well
        // as the junk one.
        EXPECT_NE(text.find((root_ / "cwd" / "libui.dll").string()), std::string::npos) << text;
        EXPECT_NE(text.find((root_ / "lib" / "libui.so").string()), std::string::npos) << text;
    }
}

// A library that loads but lacks a required function ends the search with an error naming that
// function; the complete one in lib is not used instead.
TEST_F(LoaderOrder, MissingEntryPointFailsEvenWithABetterLibraryLater) {
    place("cwd", "libui.so", "fake_no_label_text");
    place("lib", "libui.so");
    try {
        Library::open(options());
        FAIL() << "loaded";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("uiLabelText"), std::string::npos) << e.what();
    }
}

TEST_F(LoaderOrder, MenuDeleteIsOptional) {
    place("cwd", "libui.so", "fake_no_menu_delete");
    auto library = Library::open(options());
    // The missing optional function shows as a null pointer, which callers must test before use,
    // while the rest of the table is still filled.
    EXPECT_EQ(library->api().uiMenuDeleteItem, nullptr);
    EXPECT_NE(library->api().uiMenuItemDisable, nullptr);
}

}  // namespace
