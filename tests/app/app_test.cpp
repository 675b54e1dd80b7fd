// The application's start-up rules that need no display: the per-user data folder and the
// debug flag.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "app/plimo.h"

namespace fs = std::filesystem;

// Checks which folder find_datadir picks and creates, and when debug_wanted says yes. Each DataDir
// test gets a fresh temporary root, builds parent folders under it, and compares both the returned
// path and what is left on disk. The debug cases are a plain table and touch no files.
class DataDir : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X's, so this must be a writable array.
        char pattern[] = "/tmp/plimo-datadir-XXXXXX";
        root = mkdtemp(pattern);
    }
    void TearDown() override {
        // Removing root's entries needs owner write and search permission on it.
        fs::permissions(root, fs::perms::owner_all, fs::perm_options::add);
        fs::remove_all(root);
    }
    fs::path root;
};

TEST_F(DataDir, LastExistingFolderWinsAndIsCreated) {
    fs::create_directories(root / "a");
    fs::create_directories(root / "b");
    auto found =
        find_datadir("com.plimo.webcam",
                     {(root / "a").string(), (root / "missing").string(), (root / "b").string()});
    ASSERT_TRUE(found);
    EXPECT_EQ(*found, root / "b" / "com.plimo.webcam");
    EXPECT_TRUE(fs::is_directory(*found));
    EXPECT_TRUE(fs::is_directory(root / "a" / "com.plimo.webcam"))
        << "each existing folder gets one";
    EXPECT_FALSE(fs::exists(root / "missing"));
}

TEST_F(DataDir, NoneWithoutIdentifierOrExistingFolder) {
    EXPECT_FALSE(find_datadir(std::nullopt, {root.string()}));
    EXPECT_FALSE(find_datadir("com.plimo.webcam", {}));
    EXPECT_FALSE(find_datadir("com.plimo.webcam", {(root / "nope").string()}));
    // A refused call must leave nothing behind, even where root itself was offered.
    EXPECT_TRUE(fs::is_empty(root));
}

TEST_F(DataDir, AFolderThatCannotBeCreatedIsPassedOver) {
    fs::create_directories(root / "a");
    fs::create_directories(root / "b");
    // The temporary stream closes at the semicolon, so the file already blocks b/id when the
    // search runs.
    std::ofstream(root / "b" / "id") << "a file where the folder should be";
    auto found = find_datadir("id", {(root / "a").string(), (root / "b").string()});
    EXPECT_EQ(found, root / "a" / "id");
}

TEST(Debug, FlagRules) {
    struct Case {
        bool terminal;
        // Null means unset and counts like empty; "0" is non-empty, so it turns debugging on.
        const char* variable;
        bool expected;
    } cases[] = {
        {false, nullptr, false}, {false, "", false},    {false, "0", true},
        {false, "1", true},      {true, nullptr, true}, {true, "", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(debug_wanted(c.terminal, c.variable), c.expected)
            << c.terminal << " " << (c.variable ? c.variable : "(unset)");
}
