/*
 * Exercises a run counter kept in a JSON file: a load reads it, a question to the loaded state
 * tells whether a review is due, and a save writes the count raised by one. The fixture gives each
 * test its own empty folder, named after the process and the test, so that runs side by side do
 * not share a file. Tables then take load and save through damaged contents, read-only files and
 * links, and the last tests cover a data folder that is gone, not given or impossible to make.
 */
#include "app/state_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

class StateFileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir = fs::temp_directory_path() /
              ("plimo-state-" + std::to_string(getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Process ids come round again, so a folder left by an earlier run is cleared first.
        fs::remove_all(dir);
        fs::create_directories(dir);
        file = state_file::path_for(dir);
    }
    void TearDown() override {
        std::error_code ec;
        // A save leaves the file without write permission, so the owner's bits are added before
        // the clean-up. The error code absorbs the case of a test that made no file.
        fs::permissions(file, fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(dir);
    }
    void write(const std::string& text,
               fs::perms mode = fs::perms::owner_read | fs::perms::owner_write) {
        // The unnamed stream closes at the end of this statement, so the text is written out
        // before the mode is set.
        std::ofstream(file, std::ios::binary) << text;
        fs::permissions(file, mode);
    }
    std::string read() {
        std::ifstream in(file, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    unsigned mode() {
        // Zeroed first, so that a failed stat reads as mode 0 and cannot pass for 0444.
        struct stat st {};
        stat(file.c_str(), &st);
        return st.st_mode & 07777;
    }
    fs::path dir, file;
};

// `runs_after` is what the save writes: the loaded count plus one, or 1 when the load found no
// count it could use. A file with 4 becomes 5, while "5" as a string starts again at 1.
struct StartCase {
    const char* name;
    std::optional<std::string> content;  // absent: no file
    bool review;
    // Deletion is for content that does not parse, a count out of range or a file too large. Valid
    // JSON of the wrong kind, such as [5], stays until the save replaces it.
    bool deleted_at_start;
    long long runs_after;
};

TEST_F(StateFileTest, StartAndShutdownTable) {
    const StartCase cases[] = {
        {"none", std::nullopt, false, false, 1},
        {"runs 4", R"({"runs": 4})", false, false, 5},
        {"runs 5 with another member", R"({"runs": 5, "theme": "dark"})", true, false, 6},
        {"runs as a string", R"({"runs": "5"})", false, false, 1},
        {"not JSON", "runs=5", false, true, 1},
        {"not UTF-8", "{\"runs\": \"\xff\"}", false, true, 1},
        {"JSON that is not an object", "[5]", false, false, 1},
        {"runs 6 read-only", R"({"runs": 6})", false, false, 7},
        // No count reaches these: an invalid state file, not an overflowing counter.
        {"runs 1e300", R"({"runs": 1e300})", false, true, 1},
        {"runs -1e300", R"({"runs": -1e300})", false, true, 1},
        {"runs past a long long", R"({"runs": 9223372036854775807})", false, true, 1},
        {"far larger than a state file", R"({"runs": 3})" + std::string(state_file::max_bytes, ' '),
         false, true, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ec;
        fs::permissions(file, fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove(file, ec);
        if (c.content)
            write(*c.content,
                  fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);

        auto state = state_file::load(file);
        // The count must be exactly 5: the rows with 4 and 6 are not due.
        EXPECT_EQ(state_file::review_due(state), c.review);
        // Looked at between load and save, because the save puts a file there in every row and
        // would hide a deletion.
        EXPECT_EQ(fs::exists(file), c.content.has_value() && !c.deleted_at_start);

        ASSERT_TRUE(state_file::save(state, file, dir));
        EXPECT_EQ(read(), "{\n    \"runs\": " + std::to_string(c.runs_after) + "\n}");
        EXPECT_EQ(mode(), 0444u);
    }
}

TEST_F(StateFileTest, FiveCountedRunsThenOneReview) {
    int reviews = 0;
    // Start n loads a count of n - 1, so start 6 is the one that sees 5. The seventh sees 6 and
    // must not ask again.
    for (int start = 1; start <= 7; ++start) {
        auto state = state_file::load(file);
        if (state_file::review_due(state)) {
            ++reviews;
            EXPECT_EQ(start, 6);
        }
        ASSERT_TRUE(state_file::save(state, file, dir));
    }
    EXPECT_EQ(reviews, 1);
    EXPECT_EQ(read(), "{\n    \"runs\": 7\n}");
}

TEST_F(StateFileTest, VanishedDataFolderIsRecreated) {
    fs::remove_all(dir);
    // An empty object has no count, so the save writes 1.
    EXPECT_TRUE(state_file::save(nlohmann::json::object(), file, dir));
    EXPECT_EQ(read(), "{\n    \"runs\": 1\n}");
}

// Someone who can write into the data folder (another program of the user's, a careless script)
// leaves a link where the file is or where a writer would put its new copy: the save goes on and
// the file the link leads to is left as it was.
TEST_F(StateFileTest, ALinkIsNeverWrittenThrough) {
    const fs::path victim = dir / "victim";
    const struct {
        const char* what;
        fs::path at;
        bool symbolic;
    } cases[] = {
        {"symbolic link at the file", file, true},
        {"hard link at the file", file, false},
        {"symbolic link at the name beside it", fs::path(file) += ".tmp", true},
        {"hard link at the name beside it", fs::path(file) += ".tmp", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::error_code ec;
        fs::remove(file, ec);
        // The file of the row before is removed as well as the place for the link, since creating
        // a link fails where a name already exists.
        fs::remove(c.at, ec);
        std::ofstream(victim, std::ios::binary | std::ios::trunc) << "keep me";
        if (c.symbolic)
            fs::create_symlink(victim, c.at);
        else
            fs::create_hard_link(victim, c.at);

        ASSERT_TRUE(state_file::save(nlohmann::json::object(), file, dir));
        EXPECT_EQ(read(), "{\n    \"runs\": 1\n}");
        // Reading follows a symbolic link, so the read above would pass even if the save had
        // written through it. This check and the victim's unchanged text tell the two apart.
        EXPECT_FALSE(fs::is_symlink(file));
        std::ifstream in(victim, std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "keep me");
        fs::remove(c.at, ec);
    }
}

TEST_F(StateFileTest, NoDataFolderMeansCurrentDirectory) {
    EXPECT_EQ(state_file::path_for(std::nullopt), fs::path("state.json"));
}

TEST_F(StateFileTest, UnwritableLocationReportsFailure) {
    fs::path nowhere = dir / "missing" / "deeper";
    // A file standing where the folder should be makes the folder impossible to create.
    std::ofstream(dir / "missing") << "x";
    EXPECT_FALSE(state_file::save(nlohmann::json::object(), nowhere / "state.json", nowhere));
}

}  // namespace
