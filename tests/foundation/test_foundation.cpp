/*
 * Checks the Foundation and StoreKit calls against real folders, environment variables and a child
 * process. Tests that need files of their own build them with write_file inside a TempDir, whose
 * destructor removes the tree again. Tests whose result depends on the environment wrap a case in
 * ScopedEnv, so its values are gone before the next case runs. The main bundle test and the
 * packaging test instead read PLIMO_TOOLS_DIR and PLIMO_BUNDLE_DIR, and stop with a hint when
 * these are unset.
 */
#include <Foundation/Foundation.h>
#include <StoreKit/StoreKit.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

namespace fs = std::filesystem;

namespace {

// Owns one uniquely named folder for the length of a scope. Keep a single instance per folder,
// because the destructor removes the tree by its path.
class TempDir {
  public:
    TempDir() {
        // mkdtemp overwrites the six X characters in place and creates the folder, so it needs a
        // writable string: /tmp/foundation-XXXXXX may become /tmp/foundation-a1B2c3.
        std::string pattern = (fs::temp_directory_path() / "foundation-XXXXXX").string();
        path_ = mkdtemp(pattern.data());
    }
    ~TempDir() { fs::remove_all(path_); }
    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

void write_file(const std::string& path, const std::string& text) {
    // The stream would not create missing folders itself. Parents that already exist are accepted,
    // so several files can go into one tree.
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << text;
}

// Mixes string, integer, boolean and nested dictionary values so that one file serves the typed
// lookups. The tests below repeat these values literally, so change both together. The
// $(TeamIdentifierPrefix) text is expected back unexpanded.
const char* const kInfoPlist = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
    <key>CFBundleIdentifier</key><string>com.example.fake</string>
    <key>CFBundleExecutable</key><string>fake</string>
    <key>CFBundleVersion</key><string>42</string>
    <key>LSMinimumSystemVersion</key><integer>12</integer>
    <key>NSHighResolutionCapable</key><true/>
    <key>CMIOExtension</key>
    <dict><key>CMIOExtensionMachServiceName</key><string>$(TeamIdentifierPrefix)fake</string></dict>
</dict>
</plist>
)";

// Sets or clears environment variables for one scope, restoring them afterwards.
class ScopedEnv {
  public:
    // A null value removes the variable, while "" leaves it set but empty. The search path and
    // locale tables below have rows for both, so the two must not be merged.
    explicit ScopedEnv(const std::map<std::string, const char*>& values) {
        for (const auto& [name, value] : values) {
            const char* old = std::getenv(name.c_str());
            // The text is copied because the pointer from getenv may stop being valid once the
            // variable is changed below. An empty optional records that the variable did not
            // exist.
            saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
            if (value) {
                setenv(name.c_str(), value, 1);
            } else {
                unsetenv(name.c_str());
            }
        }
    }
    // A variable that was absent before is removed again rather than left behind as an empty one.
    ~ScopedEnv() {
        for (const auto& [name, value] : saved_) {
            if (value) {
                setenv(name.c_str(), value->c_str(), 1);
            } else {
                unsetenv(name.c_str());
            }
        }
    }

  private:
    std::map<std::string, std::optional<std::string>> saved_;
};

// Runs the program through popen's shell and returns its standard output. The single quotes keep a
// path with a space, such as "Fake App.app", in one word, so the path itself must contain no
// single quote. The exit status is not examined: a program that fails to start shows up as
// unexpected output.
std::string run_and_capture(const std::string& program) {
    std::string output;
    FILE* pipe = popen(("'" + program + "'").c_str(), "r");
    if (!pipe) return output;
    // Longer output arrives in pieces of at most 512 bytes. A read of zero bytes ends the loop,
    // and appending by count keeps the pieces exact without a terminator.
    char buffer[512];
    while (size_t n = fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
    pclose(pipe);
    return output;
}

}  // namespace

// Opens a bundle that consists of nothing but its Info.plist, which is enough for the lookups
// below.
TEST(NSBundleTest, ReadsIdentifierAndInfoValuesOfAnAppBundle) {
    TempDir dir;
    std::string app = dir.path() + "/Fake.app";
    write_file(app + "/Contents/Info.plist", kInfoPlist);

    auto bundle = NSBundle::bundleWithPath(app);
    ASSERT_TRUE(bundle);
    EXPECT_EQ(bundle->bundleIdentifier(), "com.example.fake");
    EXPECT_EQ(bundle->bundlePath(), app);
    // The URL ends in a slash because the path is an existing folder.
    EXPECT_EQ(bundle->bundleURL()->absoluteString(), "file://" + app + "/");
    // The path is put together from CFBundleExecutable, here "fake". No such file was written, so
    // the answer does not depend on the executable being there.
    EXPECT_EQ(bundle->executablePath(), app + "/Contents/MacOS/fake");
    // A bundle opened by path reports itself as not yet loaded, whereas the running program's own
    // bundle says "(loaded)" in the main bundle test.
    EXPECT_EQ(bundle->description(), "NSBundle <" + app + "> (not yet loaded)");
    ASSERT_TRUE(bundle->objectForInfoDictionaryKey("LSMinimumSystemVersion"));
    EXPECT_EQ(*bundle->objectForInfoDictionaryKey("LSMinimumSystemVersion")->integer(), 12);
    EXPECT_EQ(*bundle->objectForInfoDictionaryKey("NSHighResolutionCapable")->boolean(), true);
    // The pointer is null for an absent key, and dictionary() is null for a value of another type,
    // so both are checked before at() is used.
    const auto* cmio = bundle->objectForInfoDictionaryKey("CMIOExtension");
    ASSERT_TRUE(cmio && cmio->dictionary());
    EXPECT_EQ(*cmio->dictionary()->at("CMIOExtensionMachServiceName").string(),
              "$(TeamIdentifierPrefix)fake");
    EXPECT_EQ(bundle->objectForInfoDictionaryKey("Missing"), nullptr);

    // The same bundle through a URL, as the extension folder's listing hands it out.
    auto by_url = NSBundle::bundleWithURL(NSURL::fileURLWithPath(app));
    ASSERT_TRUE(by_url);
    EXPECT_EQ(by_url->bundleIdentifier(), "com.example.fake");
}

// Separates two outcomes. A folder is a bundle even when its Info.plist is absent, malformed or of
// the wrong shape, and then has no identifier and an empty dictionary. A regular file, a missing
// path or a null URL gives no bundle at all.
TEST(NSBundleTest, FoldersWithoutAUsableInfoPlistAndThingsThatAreNoBundle) {
    TempDir dir;
    write_file(dir.path() + "/Plain/readme.txt", "not a bundle's Info.plist");
    // The plist is cut off before its closing tags, so it cannot be parsed.
    write_file(dir.path() + "/Broken.app/Contents/Info.plist", "<plist><dict><key>x</key>");
    // This plist is well formed, but its root is an array, so it offers no keys to look up.
    write_file(dir.path() + "/Array.app/Contents/Info.plist",
               "<plist version=\"1.0\"><array><string>a</string></array></plist>");
    write_file(dir.path() + "/file.systemextension", "a file, not a folder");

    for (const char* name : {"Plain", "Broken.app", "Array.app"}) {
        auto bundle = NSBundle::bundleWithPath(dir.path() + "/" + name);
        ASSERT_TRUE(bundle) << name;
        EXPECT_EQ(bundle->bundleIdentifier(), std::nullopt) << name;
        EXPECT_TRUE(bundle->infoDictionary().empty()) << name;
    }
    EXPECT_EQ(NSBundle::bundleWithPath(dir.path() + "/file.systemextension"), nullptr);
    EXPECT_EQ(NSBundle::bundleWithPath(dir.path() + "/missing"), nullptr);
    EXPECT_EQ(NSBundle::bundleWithURL(nullptr), nullptr);
}

// The main bundle depends on where the running executable lies, which a test cannot change for its
// own process. The probe is therefore copied into a bundle and run as a child, and its three
// printed lines are compared.
TEST(NSBundleTest, MainBundleIsTheAppFolderThatHoldsTheRunningProgram) {
    const char* tools = std::getenv("PLIMO_TOOLS_DIR");
    ASSERT_TRUE(tools) << "run through ctest";
    std::string probe = std::string(tools) + "/foundation_bundle_probe";
    TempDir dir;
    std::string app = dir.path() + "/Fake App.app";
    write_file(app + "/Contents/Info.plist", kInfoPlist);
    fs::create_directories(app + "/Contents/MacOS");
    // The copy is named after CFBundleExecutable in the plist. copy_file carries the permission
    // bits over, so the copy can be executed.
    fs::copy_file(probe, app + "/Contents/MacOS/fake");

    EXPECT_EQ(run_and_capture(app + "/Contents/MacOS/fake"),
              app + "\ncom.example.fake\nNSBundle <" + app + "> (loaded)\n");
    // A program outside any bundle: its folder, with no identifier.
    EXPECT_EQ(run_and_capture(probe), fs::canonical(tools).string() + "\n-\nNSBundle <" +
                                          fs::canonical(tools).string() + "> (loaded)\n");
}

// The override comes before XDG_DATA_HOME, which comes before .local/share in the home folder. A
// trailing slash is dropped, and a relative or empty XDG value counts as unset.
TEST(NSSearchPathTest, ApplicationSupportFolderFromOverridesAndXdg) {
    const std::string home = "/home/someone";
    // With expand_tilde false the home part is shortened to "~", so /home/someone/support becomes
    // ~/support. The match has to end at a path separator: /home/someoneelse starts with the same
    // characters as the home but stays as it is.
    struct Case {
        const char* override_dir;
        const char* xdg_data_home;
        bool expand_tilde;
        std::string expected;
    } cases[] = {
        {"/tmp/support/", "/xdg", true, "/tmp/support"},  // the override wins
        {nullptr, "/xdg/data", true, "/xdg/data"},
        {nullptr, "relative/data", true, home + "/.local/share"},  // invalid XDG value ignored
        {nullptr, nullptr, true, home + "/.local/share"},
        {nullptr, "", true, home + "/.local/share"},
        {nullptr, nullptr, false, "~/.local/share"},
        {"/home/someone/support", nullptr, false, "~/support"},
        {"/home/someoneelse", nullptr, false, "/home/someoneelse"},  // not inside the home
    };
    for (const auto& c : cases) {
        // Sets or clears all three variables for each row, so values from the machine running the
        // test cannot decide the result.
        ScopedEnv env({{"HOME", home.c_str()},
                       {"PLIMO_APPLICATION_SUPPORT_DIR", c.override_dir},
                       {"XDG_DATA_HOME", c.xdg_data_home}});
        auto paths = NSSearchPathForDirectoriesInDomains(NSApplicationSupportDirectory,
                                                         NSUserDomainMask, c.expand_tilde);
        // Stops here on a wrong count, since the next line reads the first element.
        ASSERT_EQ(paths.size(), 1u);
        EXPECT_EQ(paths[0], c.expected) << (c.override_dir ? c.override_dir : "-") << " "
                                        << (c.xdg_data_home ? c.xdg_data_home : "-");
    }
    // Another directory kind, or a domain other than the user's, gives an empty list rather than a
    // fallback path.
    EXPECT_TRUE(
        NSSearchPathForDirectoriesInDomains(NSCachesDirectory, NSUserDomainMask, true).empty());
    EXPECT_TRUE(
        NSSearchPathForDirectoriesInDomains(NSApplicationSupportDirectory, NSLocalDomainMask, true)
            .empty());
}

// createDirectoryAtPath returns null on success and an error object on failure, so
// ASSERT_TRUE(error) below means that the call was refused.
TEST(NSFileManagerTest, CreatesDirectoriesWithAndWithoutIntermediates) {
    TempDir dir;
    auto manager = NSFileManager::defaultManager();
    std::string deep = dir.path() + "/a/b/c";

    NSErrorPtr error = manager->createDirectoryAtPath(deep, false);
    ASSERT_TRUE(error);  // the parents are missing
    EXPECT_EQ(error->domain(), NSCocoaErrorDomain);
    // The refused call must not leave the target behind.
    EXPECT_FALSE(manager->fileExistsAtPath(deep));

    EXPECT_EQ(manager->createDirectoryAtPath(deep, true), nullptr);
    bool is_directory = false;
    EXPECT_TRUE(manager->fileExistsAtPath(deep, &is_directory));
    EXPECT_TRUE(is_directory);
    EXPECT_EQ(manager->createDirectoryAtPath(deep, true), nullptr);  // already there: fine

    // Without intermediates an existing folder is an error, although the same path was accepted
    // just above with intermediates allowed.
    error = manager->createDirectoryAtPath(deep, false);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), NSFileWriteFileExistsError);

    write_file(dir.path() + "/file", "x");
    EXPECT_TRUE(
        manager->createDirectoryAtPath(dir.path() + "/file/sub", true));  // a file is no parent
    // The failed call must not have replaced the file by a folder.
    EXPECT_TRUE(manager->fileExistsAtPath(dir.path() + "/file", &is_directory));
    EXPECT_FALSE(is_directory);

    EXPECT_EQ(manager->createDirectoryAtPath(dir.path() + "/private", true, NSFileAttributes{0700}),
              nullptr);
    struct stat st {};
    ASSERT_EQ(stat((dir.path() + "/private").c_str(), &st), 0);
    // The mask removes the file type bits from st_mode and leaves the nine permission bits, which
    // must be exactly those requested.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// The folder holds a hidden file, a hidden folder and two visible folders. The listing by path
// returns all four, and the listing by URL with the skip option returns the two visible ones.
TEST(NSFileManagerTest, ListingsSkipHiddenEntriesOnlyWhenAsked) {
    TempDir dir;
    std::string folder = dir.path() + "/SystemExtensions";
    write_file(folder + "/.DS_Store", "");
    fs::create_directories(folder + "/.hidden.systemextension");
    // b is created before a, so the expected order below cannot come from the order of creation.
    fs::create_directories(folder + "/b.systemextension");
    fs::create_directories(folder + "/a.systemextension");
    auto manager = NSFileManager::defaultManager();

    NSErrorPtr error;
    auto names = manager->contentsOfDirectoryAtPath(folder, &error);
    ASSERT_TRUE(names);
    EXPECT_EQ(error, nullptr);
    // Names are in byte order, which puts those starting with a dot before the letters. "." and
    // ".." are not part of the listing.
    EXPECT_EQ(*names, (std::vector<std::string>{".DS_Store", ".hidden.systemextension",
                                                "a.systemextension", "b.systemextension"}));

    auto urls = manager->contentsOfDirectoryAtURL(NSURL::fileURLWithPath(folder), {},
                                                  NSDirectoryEnumerationSkipsHiddenFiles, &error);
    ASSERT_TRUE(urls);
    // Both elements are indexed below, so a wrong count has to end the test here.
    ASSERT_EQ(urls->size(), 2u);
    EXPECT_EQ((*urls)[0]->path(), folder + "/a.systemextension");
    EXPECT_TRUE((*urls)[0]->hasDirectoryPath());
    EXPECT_EQ((*urls)[1]->lastPathComponent(), "b.systemextension");

    fs::create_directories(dir.path() + "/Empty");
    // An empty folder gives a list without elements. That differs from a failure, which gives no
    // list, as the next test shows.
    urls = manager->contentsOfDirectoryAtURL(NSURL::fileURLWithPath(dir.path() + "/Empty"), {},
                                             NSDirectoryEnumerationSkipsHiddenFiles, &error);
    ASSERT_TRUE(urls);
    EXPECT_TRUE(urls->empty());
}

// A failed listing returns no list and fills the error through the out parameter. The description
// has to contain the folder's name, so that a message shown from it says what was missing.
TEST(NSFileManagerTest, ListingAMissingFolderFailsWithADescribedError) {
    TempDir dir;
    NSErrorPtr error;
    auto urls = NSFileManager::defaultManager()->contentsOfDirectoryAtURL(
        NSURL::fileURLWithPath(dir.path() + "/Contents/Library/SystemExtensions"), {},
        NSDirectoryEnumerationSkipsHiddenFiles, &error);
    EXPECT_FALSE(urls);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), NSFileReadNoSuchFileError);
    EXPECT_NE(error->description().find("SystemExtensions"), std::string::npos)
        << error->description();
}

// path() keeps the plain text while absoluteString() escapes it: "My App.app" in the path is
// "My%20App.app/" in the URL.
TEST(NSURLTest, FileURLsRelativePathsAndEscaping) {
    TempDir dir;
    fs::create_directories(dir.path() + "/My App.app/Contents/Library/SystemExtensions");
    auto base = NSURL::fileURLWithPath(dir.path() + "/My App.app");
    EXPECT_TRUE(base->hasDirectoryPath());
    EXPECT_EQ(base->absoluteString(), "file://" + dir.path() + "/My%20App.app/");

    // The relative path is appended below the base, whose last component is kept because the base
    // is a folder.
    auto folder = NSURL::fileURLWithPath("Contents/Library/SystemExtensions", base);
    EXPECT_EQ(folder->path(), dir.path() + "/My App.app/Contents/Library/SystemExtensions");
    EXPECT_EQ(folder->lastPathComponent(), "SystemExtensions");

    // An absolute path needs no base and comes back unchanged.
    auto security = NSURL::fileURLWithPath("/System/Library/PreferencePanes/Security.prefPane");
    EXPECT_EQ(security->path(), "/System/Library/PreferencePanes/Security.prefPane");
}

// The language list comes from LANGUAGE when that has content, and otherwise from the first of
// LC_ALL, LC_MESSAGES and LANG that is set. The identifier ignores LANGUAGE: "fr:en" with en_GB
// gives fr and en as languages but en_GB as locale.
TEST(NSLocaleTest, PreferredLanguageAndLocaleIdentifierFromTheEnvironment) {
    // Rows hold the four variables, then the two answers. In "C:pt_BR::pt_BR" the C entry, the
    // empty entry and the repeat are dropped, leaving pt-BR. The codeset and "@euro" vanish, but
    // "@latin" turns into a script, so sr_RS.UTF-8@latin gives sr-Latn-RS and sr-Latn_RS. C and
    // POSIX stand for en_US.
    struct Case {
        const char *language, *lc_all, *lc_messages, *lang;
        std::vector<std::string> preferred;
        std::string identifier;
    } cases[] = {
        {nullptr, nullptr, nullptr, "fr_CA.UTF-8", {"fr-CA"}, "fr_CA"},
        {"fr:en", nullptr, nullptr, "en_GB.UTF-8", {"fr", "en"}, "en_GB"},
        {nullptr, nullptr, nullptr, "C", {"en-US"}, "en_US"},
        {nullptr, "POSIX", nullptr, "fr_FR.UTF-8", {"en-US"}, "en_US"},  // LC_ALL overrides
        {nullptr, "C.UTF-8", nullptr, nullptr, {"en-US"}, "en_US"},
        {nullptr, nullptr, nullptr, nullptr, {"en-US"}, "en_US"},
        {"", nullptr, "de_DE.UTF-8@euro", "fr_FR", {"de-DE"}, "de_DE"},
        {"C:pt_BR::pt_BR", nullptr, nullptr, nullptr, {"pt-BR"}, "en_US"},
        {nullptr, nullptr, nullptr, "sr_RS.UTF-8@latin", {"sr-Latn-RS"}, "sr-Latn_RS"},
        {nullptr, nullptr, nullptr, "de", {"de"}, "de"},
    };
    for (const auto& c : cases) {
        ScopedEnv env({{"LANGUAGE", c.language},
                       {"LC_ALL", c.lc_all},
                       {"LC_MESSAGES", c.lc_messages},
                       {"LANG", c.lang}});
        // Null pointers are replaced by "-" because they cannot be appended to a string. This also
        // tells an unset variable from an empty one in a failure message.
        std::string label = std::string(c.language ? c.language : "-") + "|" +
                            (c.lc_all ? c.lc_all : "-") + "|" +
                            (c.lc_messages ? c.lc_messages : "-") + "|" + (c.lang ? c.lang : "-");
        EXPECT_EQ(NSLocale::preferredLanguages(), c.preferred) << label;
        EXPECT_EQ(NSLocale::currentLocale()->localeIdentifier(), c.identifier) << label;
    }
}

// The text has 32 hexadecimal digits and four hyphens in groups of 8, 4, 4, 4 and 12. Index 14 is
// thus the first digit of the third group, and index 19 the first of the fourth.
TEST(NSUUIDTest, RandomUUIDs) {
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i) {
        NSUUID uuid;
        std::string text = uuid.UUIDString();
        ASSERT_EQ(text.size(), 36u);
        EXPECT_EQ(text[14], '4') << text;                                  // version 4
        EXPECT_NE(std::string("89AB").find(text[19]), std::string::npos);  // RFC 4122 variant
        // Letters must be upper case, as the set of variant digits above also assumes.
        EXPECT_EQ(text.find_first_of("abcdef"), std::string::npos) << text;
        seen.insert(text);
    }
    // A set drops repeats, so a size of 100 means that no two values were equal.
    EXPECT_EQ(seen.size(), 100u);
}

// Inspects the bundle made by the build instead of a made-up one. It finds the extension by
// listing its folder relative to the bundle's URL, so the extension's file name is not fixed here.
TEST(PackagingTest, BuiltBundleCarriesTheExtensionWhereTheApplicationLooksForIt) {
    const char* bundle_dir = std::getenv("PLIMO_BUNDLE_DIR");
    ASSERT_TRUE(bundle_dir) << "run through ctest";
    auto app = NSBundle::bundleWithPath(bundle_dir);
    ASSERT_TRUE(app);
    EXPECT_EQ(app->bundleIdentifier(), PLIMO_BUNDLE_ID);
    EXPECT_EQ(app->executablePath(), std::string(bundle_dir) + "/Contents/MacOS/plimo");

    NSErrorPtr error;
    auto entries = NSFileManager::defaultManager()->contentsOfDirectoryAtURL(
        NSURL::fileURLWithPath("Contents/Library/SystemExtensions", app->bundleURL()), {},
        NSDirectoryEnumerationSkipsHiddenFiles, &error);
    ASSERT_TRUE(entries) << (error ? error->description() : "");
    // front() below requires at least one entry. An empty folder lists successfully, so the check
    // above does not cover it.
    ASSERT_FALSE(entries->empty());
    auto extension = NSBundle::bundleWithURL(entries->front());
    ASSERT_TRUE(extension);
    EXPECT_EQ(extension->bundleIdentifier(), PLIMO_EXTENSION_ID);
    const auto* cmio = extension->objectForInfoDictionaryKey("CMIOExtension");
    ASSERT_TRUE(cmio && cmio->dictionary());
    // Checks just that the key is present, as its value may differ between builds.
    EXPECT_TRUE(cmio->dictionary()->count("CMIOExtensionMachServiceName"));
}

TEST(StoreKitTest, ReviewRequestIsNotOfferedAndOnlyLeavesADebugLine) {
    EXPECT_FALSE(SKStoreReviewController::available());
    {
        ScopedEnv env(std::map<std::string, const char*>{{"DEBUG", "1"}});
        // Standard error is redirected from here until GetCapturedStderr, so the request has to be
        // made between the two calls.
        testing::internal::CaptureStderr();
        SKStoreReviewController::requestReview();
        std::string line = testing::internal::GetCapturedStderr();
        EXPECT_NE(line.find("    SKStoreReviewController requestReview"), std::string::npos)
            << line;
        // The first line break must also be the last character, which rules out a second line.
        EXPECT_EQ(line.find('\n'), line.size() - 1) << "one line: " << line;
    }
    // The silent case is checked only when standard error is not a terminal. The question is asked
    // before capturing starts, because capturing replaces the stream.
    if (!isatty(STDERR_FILENO)) {
        ScopedEnv env(std::map<std::string, const char*>{{"DEBUG", ""}});
        testing::internal::CaptureStderr();
        SKStoreReviewController::requestReview();
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    }
}
