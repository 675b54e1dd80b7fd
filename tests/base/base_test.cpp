// The basics: the log line, the owning descriptor, starting another program, the translation hook.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/log.h"
#include "base/process.h"
#include "base/replace_file.h"
#include "base/translate.h"
#include "base/unique_fd.h"

namespace {

// What the calls of `write` put on standard error.
template <typename F>
std::string standard_error_of(F write) {
    // Redirects descriptor 2 itself, so that text is caught whether it goes through the stderr
    // stream or straight to the descriptor.
    char path[] = "/tmp/plimo-base-test-XXXXXX";
    const int file = mkstemp(path);
    EXPECT_GE(file, 0);
    // Anything still buffered belongs to the old destination and must leave before the switch. The
    // flush after `write` does the same for the captured text before the switch back.
    std::fflush(stderr);
    const int saved = dup(STDERR_FILENO);
    dup2(file, STDERR_FILENO);
    write();
    std::fflush(stderr);
    dup2(saved, STDERR_FILENO);
    close(saved);
    close(file);
    // Opened anew by its path, so reading begins at the start and not where the writes left off.
    std::ifstream in(path);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    unlink(path);
    return text;
}

// Whether `text` is "YYYY-MM-DD HH:MM:SS,mmm" (every letter a digit, the rest as written).
bool timestamp_shaped(const std::string& text) {
    const std::string shape = "dddd-dd-dd dd:dd:dd,ddd";
    // Comes first because the loop indexes `text` by the length of `shape`, 23 characters.
    if (text.size() != shape.size()) return false;
    for (std::size_t i = 0; i < shape.size(); ++i)
        if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(text[i]))
                            : text[i] != shape[i])
            return false;
    return true;
}

// The lines of `text`, each split into its timestamp and what follows the four spaces.
std::vector<std::pair<std::string, std::string>> log_lines(const std::string& text) {
    std::vector<std::pair<std::string, std::string>> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        // Only the first run of four spaces splits the line, so later ones stay in the message. A
        // line without one becomes all timestamp with an empty message, which the shape check then
        // refuses.
        const auto gap = line.find("    ");
        lines.emplace_back(line.substr(0, gap),
                           gap == std::string::npos ? "" : line.substr(gap + 4));
    }
    return lines;
}

TEST(Log, TimestampFormat) {
    std::string stamp = base::log_timestamp(1700000000123LL);
    EXPECT_TRUE(timestamp_shaped(stamp)) << stamp;
    // Only the milliseconds are compared exactly. The date and clock are checked by shape, so the
    // test does not depend on the time zone.
    EXPECT_EQ(stamp.substr(stamp.size() - 4), ",123");
    // Position 19 is the comma, and 5 ms must be padded to three digits.
    EXPECT_EQ(base::log_timestamp(5).substr(19), ",005");
}

TEST(Log, OneLinePerMessageAtTheConfiguredLevel) {
    configure_logging(LogLevel::info);
    std::string text = standard_error_of([] {
        log_debug("not shown ", 1);
        log_info("camera service: ", 2, " clients");
        log_error("failed");
    });
    const auto lines = log_lines(text);
    ASSERT_EQ(lines.size(), 2u) << text;
    EXPECT_TRUE(timestamp_shaped(lines[0].first)) << text;
    EXPECT_EQ(lines[0].second, "camera service: 2 clients");
    EXPECT_TRUE(timestamp_shaped(lines[1].first)) << text;
    EXPECT_EQ(lines[1].second, "failed");
    // Splitting into lines gives the same result with or without a final newline, so it is checked
    // on the raw text.
    EXPECT_EQ(text.back(), '\n');

    configure_logging(LogLevel::debug);
    EXPECT_NE(standard_error_of([] { log_debug("shown"); }).find("    shown\n"), std::string::npos);
    configure_logging(LogLevel::error);
    EXPECT_EQ(standard_error_of([] { log_info("quiet"); }), "");
    // The level belongs to the whole process, so it is put back for the tests that follow.
    configure_logging(LogLevel::info);
}

bool is_open(int fd) {
    // Asking for the descriptor's flags changes nothing and fails when the number is not open.
    return fcntl(fd, F_GETFD) != -1;
}

int open_null() {
    return ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

TEST(UniqueFd, ClosesOnceWhateverHappensToIt) {
    int fd = open_null();
    ASSERT_GE(fd, 0);
    {
        base::UniqueFd a(fd);
        base::UniqueFd b(std::move(a));
        // The source of a move must be left empty, or both owners would close the same number.
        EXPECT_FALSE(a.valid());
        EXPECT_EQ(b.get(), fd);
        base::UniqueFd c;
        c = std::move(b);
        c = std::move(c);  // moving onto itself keeps it
        EXPECT_TRUE(is_open(fd));
        c.reset(fd);  // its own number again: still owned, not closed under it
        EXPECT_TRUE(is_open(fd));
    }
    // Nothing may be opened between the end of the scope and this line: a new descriptor could
    // take the freed number and look like one that was never closed.
    EXPECT_FALSE(is_open(fd));

    int first = open_null(), second = open_null();
    base::UniqueFd held(first);
    held.reset(second);
    EXPECT_FALSE(is_open(first));
    EXPECT_EQ(held.get(), second);
    // The new descriptor is opened while `second` is still held, so it cannot get the same number
    // and hide that `second` was closed.
    held = base::UniqueFd(open_null());
    EXPECT_FALSE(is_open(second));
}

TEST(UniqueFd, ReleaseHandsTheNumberOver) {
    int fd = open_null();
    {
        base::UniqueFd held(fd);
        // After the release, closing is up to the caller, which is why the test closes `fd` itself
        // at the end.
        EXPECT_EQ(held.release(), fd);
        EXPECT_FALSE(held);
    }
    EXPECT_TRUE(is_open(fd));
    ::close(fd);
}

// The names in `folder`, "." and ".." left out.
std::vector<std::string> names_in(const std::string& folder) {
    std::vector<std::string> names;
    // The order of a directory listing is unspecified, so a comparison with more than one name
    // would need sorting first.
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        names.push_back(entry.path().filename());
    return names;
}

TEST(ReplaceFile, WritersAtOnceEachLeaveAWholeFile) {
    char folder[] = "/tmp/plimo-replace-XXXXXX";
    ASSERT_TRUE(mkdtemp(folder));
    const std::string path = std::string(folder) + "/state";
    // Two writers replace the same file over and over: with one shared name for the new copy,
    // one would write into the other's, or rename it away under it.
    auto writer = [&](char letter, int* failures) {
        // Each writer fills the file with one letter, so a mixture or a short file matches neither
        // of the two whole texts compared at the end.
        const std::string bytes(64 * 1024, letter);
        for (int i = 0; i < 200; ++i)
            if (base::replace_file(path, bytes, 0444, base::Sync::none) != 0) ++*failures;
    };
    // One counter per thread needs no lock, as both are read only after the joins.
    int failures_a = 0, failures_b = 0;
    std::thread a(writer, 'a', &failures_a), b(writer, 'b', &failures_b);
    a.join();
    b.join();
    EXPECT_EQ(failures_a + failures_b, 0);
    std::ifstream in(path, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(text == std::string(64 * 1024, 'a') || text == std::string(64 * 1024, 'b'));
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0444u) << "the mode asked for, whatever the umask";
    // A single name left after 400 replacements shows that no temporary copy stayed behind.
    EXPECT_EQ(names_in(folder), std::vector<std::string>{"state"});
    std::filesystem::remove_all(folder);
}

TEST(ReplaceFile, AFailedReplaceSaysWhyAndLeavesNothingBehind) {
    char folder[] = "/tmp/plimo-replace-XXXXXX";
    ASSERT_TRUE(mkdtemp(folder));
    // A folder that is not empty stands where the file should go: the rename cannot take it.
    const std::string path = std::string(folder) + "/state";
    std::filesystem::create_directories(path + "/inside");
    // The result is the error number, 0 meaning success. The new copy must be gone too, which the
    // listing on the next line checks.
    EXPECT_EQ(base::replace_file(path, "text", 0600, base::Sync::to_disk), EISDIR);
    EXPECT_EQ(names_in(folder), std::vector<std::string>{"state"});
    // The parent folder is not created on the way: a missing one is an error.
    EXPECT_EQ(base::replace_file(std::string(folder) + "/missing/state", "text", 0600,
                                 base::Sync::to_disk),
              ENOENT);
    std::filesystem::remove_all(folder);
}

TEST(Program, RunsByAbsolutePathWithItsArgumentsAsTheyAre) {
    // Words a shell would expand or split reach the program untouched.
    EXPECT_EQ(base::run_program({"/bin/echo", "$(id)", "a;b", "*", "'q'"}, 1 << 20),
              "$(id) a;b * 'q'\n");
    // A bare name is refused even though echo exists, since no search path is used.
    EXPECT_EQ(base::run_program({"echo", "no search path"}, 1 << 20), std::nullopt);
    EXPECT_EQ(base::run_program({}, 1 << 20), std::nullopt);
    EXPECT_EQ(base::run_program({"/nonexistent/program"}, 1 << 20), std::nullopt);
    // A program that ends with a non-zero status gives no value, which differs from an empty
    // string, the result of a program that succeeds and prints nothing.
    EXPECT_EQ(base::run_program({"/bin/false"}, 1 << 20), std::nullopt);
    // Past the limit it is ended, not waited for.
    EXPECT_EQ(base::run_program({"/usr/bin/yes"}, 4096), std::nullopt);
}

TEST(Program, StartsWithTheStreamsGiven) {
    char path[] = "/tmp/plimo-base-test-XXXXXX";
    base::UniqueFd file(mkstemp(path));
    ASSERT_TRUE(file);
    base::ProgramStreams streams;
    // Only the number is lent. `file` stays the owner and has to remain open until the program has
    // started.
    streams.out = file.get();
    auto pid = base::start_program({"/bin/sh", "-c", "echo out; echo err >&2", "sh"}, streams);
    ASSERT_TRUE(pid);
    // The text is complete only once the program has ended, so the wait comes before the read.
    int status = base::wait_for_program(*pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    std::ifstream in(path);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // "err" must not appear, since only standard output was redirected.
    EXPECT_EQ(text, "out\n");
    unlink(path);
    EXPECT_FALSE(base::start_program({"sh", "-c", "true"}));
}

TEST(Program, DetachedRunsInASessionOfItsOwn) {
    // A program that cannot be started has to be reported to the caller, although a started one
    // runs on by itself.
    EXPECT_FALSE(base::start_detached({"/nonexistent/program"}));
    EXPECT_FALSE(base::start_detached({"relative/program"}));
    char dir[] = "/tmp/plimo-base-test-XXXXXX";
    ASSERT_TRUE(mkdtemp(dir));
    // Handed to the script as $1, with "sh" filling $0, so the path never becomes part of the
    // script's text.
    const std::string out = std::string(dir) + "/session";
    // The session id is field 6 of /proc/self/stat; written to a file, renamed when whole.
    ASSERT_TRUE(base::start_detached(
        {"/bin/sh", "-c", "cut -d' ' -f6 /proc/self/stat > \"$1.part\" && mv \"$1.part\" \"$1\"",
         "sh", out}));
    std::string session;
    // The test has nothing to wait on for the detached program, so it polls for the file: at most
    // 500 times 10 ms, about five seconds. The rename means that a file found here already holds
    // the whole number.
    for (int i = 0; i < 500 && session.empty(); ++i) {
        std::ifstream in(out);
        std::getline(in, session);
        if (session.empty()) usleep(10'000);
    }
    ASSERT_FALSE(session.empty());
    // getsid(0) is the session of the test itself, which a program started in the ordinary way
    // would share.
    EXPECT_NE(std::stol(session), static_cast<long>(getsid(0)));
    unlink(out.c_str());
    rmdir(dir);
}

TEST(Translate, UnchangedUntilATranslatorIsInstalled) {
    EXPECT_EQ(_("Connected"), "Connected");
    base::set_translator([](const std::string& text) {
        return text == "Connected" ? std::string("Connecté") : text;
    });
    EXPECT_EQ(_("Connected"), "Connecté");
    EXPECT_EQ(_("Other"), "Other");
    // The translator is shared by the process. Removing it brings back the unchanged text, checked
    // below, and keeps it from reaching other tests.
    base::set_translator(nullptr);
    EXPECT_EQ(_("Connected"), "Connected");
}

}  // namespace
