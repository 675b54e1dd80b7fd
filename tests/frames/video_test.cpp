// The Video wrapper and the library search, against stand-in libraries whose answers the test
// sets, and once against the real libzelk.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>

extern "C" {
#include <libavutil/log.h>
}

#include "fake_zelk.h"
#include "phonepeer/annexb.h"
#include "phonepeer/encoder.h"
#include "video.h"

namespace {

using Strings = std::vector<std::string>;

// Maps a variant to its build folder: "darwin" lies in fake-darwin below FAKE_ZELK_DIR.
std::string fake_dir(const std::string& variant) {
    return std::string(FAKE_ZELK_DIR) + "/fake-" + variant;
}

// One loaded stand-in with its control block.
struct Fake {
    std::shared_ptr<ZelkLibrary> library;
    FakeZelk* control;
    explicit Fake(const std::string& variant) {
        library = ZelkLibrary::load({fake_dir(variant) + "/libzelk.so"});
        // RTLD_NOLOAD opens nothing new and returns the copy that load has just brought in. The
        // control block found through it is therefore the one the library's functions use.
        void* handle = dlopen((fake_dir(variant) + "/libzelk.so").c_str(), RTLD_NOW | RTLD_NOLOAD);
        auto get = reinterpret_cast<FakeZelk* (*)()>(dlsym(handle, "fake_zelk_control"));
        // The block is static data of the library and may still hold values from an earlier test
        // if the library stayed loaded, which is why it is reset below.
        control = get();
        *control = FakeZelk{};
    }
};

// Both lists are split at colons, the dyld one first, and the runtime directory is appended last.
// Empty parts are kept: "/a::/b" gives "/a", "" and "/b", and "/c:" gives "/c" and "".
TEST(ZelkSearch, DirectoriesKeepEmptyEntriesAndEndWithTheRuntimeDirectory) {
    struct Case {
        const char* dyld;
        const char* ld;
        Strings expected;
    };
    const Case cases[] = {
        {nullptr, nullptr, {"/rt"}},
        {"", nullptr, {"", "/rt"}},  // set but empty: one empty entry
        {nullptr, "", {"", "/rt"}},
        {"/a::/b", "/c:", {"/a", "", "/b", "/c", "", "/rt"}},
        {":", "/d", {"", "", "/d", "/rt"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ZelkLibrary::search_directories(c.dyld, c.ld, "/rt"), c.expected)
            << (c.dyld ? c.dyld : "(unset)") << " | " << (c.ld ? c.ld : "(unset)");
    }
    // Each directory yields three names in a fixed order. An empty directory yields bare names
    // without a slash in front, since "/libzelk.so" would point at the root folder.
    EXPECT_EQ(ZelkLibrary::candidates({"", "/x"}),
              (Strings{"libzelk.dll", "libzelk.dylib", "libzelk.so", "/x/libzelk.dll",
                       "/x/libzelk.dylib", "/x/libzelk.so"}));
}

TEST(ZelkSearch, LoadsTheFirstCandidateThatLoads) {
    // A file that is no library, and a folder that does not exist, are passed over.
    auto bad = std::filesystem::temp_directory_path() / ("zelk-bad-" + std::to_string(getpid()));
    std::filesystem::create_directories(bad);
    std::ofstream(bad / "libzelk.so") << "not a library";
    // Both fakes at the end could be loaded. The darwin one comes first, so its platform value
    // shows that the search stopped there.
    auto library = ZelkLibrary::load(ZelkLibrary::candidates(
        {bad.string(), "/nonexistent", fake_dir("darwin"), fake_dir("linux")}));
    std::filesystem::remove_all(bad);
    EXPECT_EQ(library->platform(), "darwin");

    // An empty entry gives bare names, which the system loader resolves by its own search. Its
    // search depends on who calls it (sanitizers interpose dlopen), so make the bundle's libzelk
    // known to it by its soname first.
    ASSERT_NE(dlopen(ZELK_DIR "/libzelk.so", RTLD_NOW | RTLD_LOCAL), nullptr);
    auto bare = ZelkLibrary::load(ZelkLibrary::candidates({""}));
    EXPECT_EQ(bare->platform(), "linux");
    EXPECT_NE(bare->video_get_iosurface, nullptr);
}

// A surface is handed out only when the library's platform is "linux". For "darwin" or a null
// platform, iosurface() gives null.
TEST(ZelkSearch, PlatformDecidesWhetherSurfacesAreTaken) {
    Fake darwin("darwin");  // exports no zelk_video_get_iosurface, which it need not here
    EXPECT_FALSE(darwin.library->own_platform());
    EXPECT_EQ(darwin.library->video_get_iosurface, nullptr);
    // Stores a non-null answer that must not come through.
    darwin.control->surface = &darwin;
    Video on_darwin(0, 0, 0, 0, ColorFormat::RGBA, *darwin.library);
    EXPECT_EQ(on_darwin.iosurface(), nullptr);

    Fake null_platform("nullplatform");
    EXPECT_EQ(null_platform.library->platform(), std::nullopt);
    Video on_null(0, 0, 0, 0, ColorFormat::RGBA, *null_platform.library);
    EXPECT_EQ(on_null.iosurface(), nullptr);

    // The matching platform returns the library's pointer unchanged, so any distinct address will
    // do for the comparison.
    Fake linux("linux");
    int surface_stand_in = 0;
    linux.control->surface = &surface_stand_in;
    Video on_linux(0, 0, 0, 0, ColorFormat::RGBA, *linux.library);
    EXPECT_EQ(static_cast<void*>(on_linux.iosurface()), &surface_stand_in);
}

// The linux variant without the surface function is refused, although the darwin one in the test
// above loads without it: the symbol is required only where surfaces are taken.
TEST(ZelkSearch, MissingSymbolsFailTheLoad) {
    for (const char* variant : {"noplatform", "noget", "linux-noiosurface"}) {
        EXPECT_THROW(ZelkLibrary::load({fake_dir(variant) + "/libzelk.so"}), std::runtime_error)
            << variant;
    }
}

TEST(Video, ConstructionTruncatesAndTakesTheReportedFormat) {
    Fake fake("linux");
    {
        // Fractions are cut off, not rounded, so 59.99 frames per second becomes 59. The inner
        // scope destroys the object before the free count is checked.
        Video video(640.9, 480.2, 1000000.7, 59.99, ColorFormat::RGBA, *fake.library);
        EXPECT_EQ(fake.control->new_calls, 1);
        EXPECT_EQ(fake.control->new_args[0], 640u);
        EXPECT_EQ(fake.control->new_args[1], 480u);
        EXPECT_EQ(fake.control->new_args[2], 1000000u);
        EXPECT_EQ(fake.control->new_args[3], 59u);
        EXPECT_EQ(fake.control->new_format, 3);
        EXPECT_EQ(video.fps(), 59u);
        // RGBA was requested and passed on as 3, but the fake reports 4, and that report decides
        // the format.
        EXPECT_EQ(video.format(), ColorFormat::BGRA);  // what the library reports
        EXPECT_EQ(video.handle(), fake.control->handle);
    }
    EXPECT_EQ(fake.control->free_calls, 1);
    EXPECT_EQ(fake.control->freed, fake.control->handle);

    *fake.control = FakeZelk{};
    fake.control->new_status = 1;
    EXPECT_THROW(Video(0, 0, 0, 60, ColorFormat::RGBA, *fake.library), std::invalid_argument);
    fake.control->new_status = 7;  // any value but OK is failure
    EXPECT_THROW(Video(0, 0, 0, 60, ColorFormat::RGBA, *fake.library), std::invalid_argument);
    EXPECT_EQ(fake.control->free_calls, 0);  // nothing was created, so nothing is freed

    // Remembers the count so that the loop can show that negative, NaN and infinite values are
    // refused before the library is called.
    const int calls = fake.control->new_calls;
    for (double bad : {-1.0, std::nan(""), std::numeric_limits<double>::infinity()}) {
        EXPECT_THROW(Video(bad, 0, 0, 0, ColorFormat::RGBA, *fake.library), std::invalid_argument);
    }
    EXPECT_EQ(fake.control->new_calls, calls);
}

TEST(Video, GetSizeAndColorFormat) {
    Fake fake("linux");
    Video video(0, 0, 0, 60, ColorFormat::RGBA, *fake.library);
    fake.control->width = 1279.9f;
    fake.control->height = 720.0f;
    // Sizes are cut to whole numbers as well: 1279.9 gives 1279.
    EXPECT_EQ(video.size(), (std::pair<long, long>{1279, 720}));
    fake.control->other = 2.5f;
    EXPECT_EQ(video.get("fps"), 2.5);
    EXPECT_STREQ(fake.control->property, "fps");
    // Exactly -1.0 is failure, even for a property that could truly be -1.
    fake.control->other = -1.0f;
    EXPECT_THROW(video.get("offset"), std::invalid_argument);
    fake.control->other = -1.5f;
    EXPECT_EQ(video.get("offset"), -1.5);
    // Width is still valid here, so a failure of one dimension is enough to make size() throw.
    fake.control->height = -1.0f;
    EXPECT_THROW(video.size(), std::invalid_argument);

    fake.control->color_format = 2;
    // Without an argument the method asks the library again and returns the new answer, while
    // format() further down keeps the value taken at construction.
    EXPECT_EQ(video.color_format(), ColorFormat::YUV420P);
    const int calls = fake.control->color_format_calls;
    // With an argument the result is empty and the library is not asked, as the unchanged call
    // count shows.
    EXPECT_EQ(video.color_format(ColorFormat::RGBA), std::nullopt);
    EXPECT_EQ(fake.control->color_format_calls, calls);
    EXPECT_EQ(video.format(), ColorFormat::BGRA);  // unchanged since construction
}

// The status decides first. Zero passes the outputs through, including a null frame, and any other
// value gives a null frame of size 0 even when the library filled both outputs.
TEST(Video, DecodeFrame) {
    Fake fake("linux");
    Video video(0, 0, 0, 60, ColorFormat::RGBA, *fake.library);
    std::uint8_t pixels[4] = {};
    const std::uint8_t start_code[4] = {0, 0, 0, 1};
    struct Case {
        int status;
        std::uint8_t* frame;
        std::size_t size;
        std::pair<const std::uint8_t*, std::size_t> expected;
    };
    const Case cases[] = {
        {0, pixels, 16, {pixels, 16}},
        {0, nullptr, 0, {nullptr, 0}},  // no new picture
        {1, pixels, 16, {nullptr, 0}},  // failure hides whatever the outputs say
        {-3, pixels, 16, {nullptr, 0}},
    };
    for (const auto& c : cases) {
        fake.control->decode_status = c.status;
        fake.control->decode_frame = c.frame;
        fake.control->decode_frame_size = c.size;
        EXPECT_EQ(video.decode_frame(start_code), c.expected) << "status " << c.status;
        // The start code alone still reaches the library, with the outputs preset.
        EXPECT_EQ(fake.control->decode_size, 4u);
        EXPECT_TRUE(fake.control->decode_outputs_preset);
    }
    // One call per row: a failure is not retried, and the bare start code is not filtered out
    // beforehand.
    EXPECT_EQ(fake.control->decode_calls, 4);
}

// A null address from the library becomes an empty optional instead of being turned into a string.
TEST(Video, LocalAddress) {
    Fake fake("linux");
    fake.control->address = "192.168.1.20";
    EXPECT_EQ(get_local_ip_address(*fake.library), "192.168.1.20");
    fake.control->address = nullptr;
    EXPECT_EQ(get_local_ip_address(*fake.library), std::nullopt);
}

TEST(Video, DecodesWithTheBundledLibrary) {
    // The level applies to the whole process and keeps libav's messages out of the test output.
    av_log_set_level(AV_LOG_QUIET);
    // With no path variables pointing elsewhere, the search ends in the bundle's Frameworks folder.
    ZelkLibrary& library = ZelkLibrary::shared();
    ASSERT_EQ(library.platform(), "linux");
    Video video(0, 0, 0, 60, ColorFormat::RGBA, library);
    EXPECT_EQ(video.format(), ColorFormat::BGRA);
    EXPECT_EQ(video.iosurface(), nullptr);  // no picture yet

    plimo::phonepeer::EncoderSettings settings;
    settings.width = 176;
    settings.height = 144;
    // Three frames are encoded, which is the number of pictures counted at the end.
    auto stream = plimo::phonepeer::encode_test_stream(settings, 3);
    int pictures = 0;
    for (auto unit : plimo::phonepeer::split_units(stream)) {
        // Each unit is handed over with a four-byte start code put in front of it.
        plimo::phonepeer::Bytes bytes{0, 0, 0, 1};
        bytes.insert(bytes.end(), unit.begin(), unit.end());
        auto [frame, size] = video.decode_frame(bytes);
        // A unit that completes no picture gives a null frame. That is no error, so the loop goes
        // on.
        if (!frame) continue;
        ++pictures;
        EXPECT_GT(size, 0u);
        // Asked for only after a frame has arrived, because the surface is null until the first
        // picture.
        IOSurfaceRef surface = video.iosurface();
        ASSERT_NE(surface, nullptr);
        EXPECT_EQ(IOSurfaceGetWidth(surface), 176u);
        EXPECT_EQ(video.size(), (std::pair<long, long>{176, 144}));
    }
    EXPECT_EQ(pictures, 3);
    // A lone start code after the last unit must not bring out another picture.
    EXPECT_EQ(video.decode_frame(std::vector<std::uint8_t>{0, 0, 0, 1}),
              (std::pair<const std::uint8_t*, std::size_t>{nullptr, 0}));
    // The real library also reports an unknown property as a failure, which the wrapper turns into
    // an exception.
    EXPECT_THROW(video.get("no such property"), std::invalid_argument);
}

}  // namespace
