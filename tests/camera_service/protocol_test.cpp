// The camera service's pure parts: message encoding and validation, descriptors, the directory.
#include "camera_service/Directory.h"
#include "camera_service/Protocol.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

using namespace plimo_camera_service;

namespace {

// The values are chosen to tell fields apart: each byte of id differs, so a wrong byte order or a
// cut to 32 bits shows, and the file size is a little larger than the 1440 * 1080 * 4 = 6220800
// bytes of pixels, so the two cannot be mixed up unnoticed.
Message frameMessage() {
    Message m;
    m.type = MessageType::Frame;
    m.stream = 1;
    m.discontinuity = 2;
    m.id = 0x1122334455667788ull;
    m.sequence = 7;
    m.host_time_ns = 123456789;
    m.presentation = {1001, 60000, 1, 0};
    m.surface = {0x494F5346u, 1, 9, 1440, 1080, 0x42475241, 4, 5760, 1440 * 1080 * 4, 6225920};
    return m;
}

}  // namespace

// The loop reuses one filled message for each type, so types that carry no surface must still
// encode to something decode accepts, although their surface fields are set. The field values are
// compared afterwards on a Frame, which does carry its descriptor.
TEST(CameraServiceProtocol, EveryMessageSurvivesTheWire) {
    for (auto type :
         {MessageType::Hello, MessageType::Welcome, MessageType::Start, MessageType::Stop,
          MessageType::Result, MessageType::Consume, MessageType::Frame, MessageType::Empty,
          MessageType::Ack, MessageType::Scheduled}) {
        Message m = frameMessage();
        m.type = type;
        m.status = -5;
        m.request = 42;
        auto bytes = encode(m);
        auto r = decode(bytes.data(), bytes.size());
        ASSERT_EQ(r.status, DecodeResult::Status::Ok) << static_cast<int>(type) << ": " << r.error;
        EXPECT_EQ(r.consumed, bytes.size());
        EXPECT_EQ(r.message.type, type);
        // Every byte short of the whole message asks for more.
        for (size_t n = 0; n < bytes.size(); ++n)
            ASSERT_EQ(decode(bytes.data(), n).status, DecodeResult::Status::NeedMore) << n;
    }
    auto bytes = encode(frameMessage());
    Message back = decode(bytes.data(), bytes.size()).message;
    EXPECT_EQ(back.id, 0x1122334455667788ull);
    EXPECT_EQ(back.sequence, 7u);
    EXPECT_EQ(back.discontinuity, 2u);
    EXPECT_EQ(back.presentation.value, 1001);
    EXPECT_EQ(back.presentation.timescale, 60000);
    EXPECT_EQ(back.surface.bytes_per_row, 5760u);
    EXPECT_EQ(back.surface.file_size, 6225920u);
}

// Each case starts from a valid Ack and overwrites one header field, so a rejection can only come
// from that field. The longest payload length, 0xFFFFFFFF, must be Bad and not NeedMore, or a
// receiver would go on waiting for bytes that never come.
TEST(CameraServiceProtocol, MalformedHeadersAreRejected) {
    struct Case {
        const char* what;
        size_t offset;  // byte of the header to change
        uint32_t value;
        int width;  // bytes
    };
    const Case cases[] = {
        {"magic", 0, 0xDEADBEEF, 4},        {"version", 4, kProtocolVersion + 1, 2},
        {"old version", 4, 0, 2},           {"unknown type", 6, 99, 2},
        {"payload too long", 8, 17, 4},     {"payload far too long", 8, 0xFFFFFFFF, 4},
        {"descriptor on an Ack", 12, 1, 4},
    };
    for (const auto& c : cases) {
        Message m;
        m.type = MessageType::Ack;
        auto bytes = encode(m);
        // Header fields are little-endian, so the lowest byte goes first: type 99 at offset 6
        // becomes 0x63, 0x00.
        for (int i = 0; i < c.width; ++i)
            bytes[c.offset + i] = static_cast<uint8_t>(c.value >> (8 * i));
        EXPECT_EQ(decode(bytes.data(), bytes.size()).status, DecodeResult::Status::Bad) << c.what;
    }
    // A Frame must declare its descriptor.
    auto frame = encode(frameMessage());
    // Byte 12 is the field the last case above set to 1 on an Ack; here clearing it on a Frame is
    // just as wrong.
    frame[12] = 0;
    EXPECT_EQ(decode(frame.data(), frame.size()).status, DecodeResult::Status::Bad);
    // Reserved bytes must stay zero.
    Message ack;
    ack.type = MessageType::Ack;
    auto bytes = encode(ack);
    bytes[kHeaderSize + 4] = 1;
    EXPECT_EQ(decode(bytes.data(), bytes.size()).status, DecodeResult::Status::Bad);
}

// The name holds quotes and non-ASCII letters to put the JSON escaping to the test, and the second
// stream has no picture format, so zeros there must be accepted.
TEST(CameraServiceDescriptor, RoundTripsAndRejectsImplausibleText) {
    DeviceDescriptor d;
    d.uid = "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0";
    d.name = "Webcam \"quoted\" ünïcode";
    d.model = "Model 1";
    d.transport_type = 0x76697274;
    d.pid = 1234;
    d.start_time = 987654;
    d.published_ns = 5;
    d.streams.push_back(
        {"AAAAAAAA-0000-0000-0000-000000000001", "Src", 0, 0x42475241, 1440, 1080, 1, 60});
    d.streams.push_back({"AAAAAAAA-0000-0000-0000-000000000002", "Sink", 1, 0, 0, 0, 0, 0});
    auto back = fromJson(toJson(d));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->name, d.name);
    EXPECT_EQ(back->transport_type, d.transport_type);
    ASSERT_EQ(back->streams.size(), 2u);
    EXPECT_EQ(back->streams[0].width, 1440);
    EXPECT_EQ(back->streams[1].direction, 1);

    const std::string text = toJson(d);
    // The edited texts are copies of a valid one with a single value changed, so nothing else can
    // cause the refusal. The searches depend on how toJson spaces its output: if a text is not
    // found, replace throws and the test fails instead of passing on unchanged JSON.
    const std::string bad[] = {
        "",
        "not json",
        text.substr(0, text.size() / 2),
        R"({"version": 2})",
        [&] {
            // Both strings are 8 characters long, so the UID keeps its length and only its
            // characters are wrong. They matter because the UID becomes part of file paths, where
            // this one would climb out of the directory.
            auto t = text;
            t.replace(t.find("0F1E2D3C"), 8, "../../x/");
            return t;
        }(),
        [&] {
            // Only the sink stream has direction 1, so this changes the second stream.
            auto t = text;
            t.replace(t.find("\"direction\": 1"), 14, "\"direction\": 7");
            return t;
        }(),
        [&] {
            auto t = text;
            t.replace(t.find("1234"), 4, "-1");
            return t;
        }(),
    };
    for (const auto& t : bad) EXPECT_FALSE(fromJson(t)) << t;
}

// Gives each test its own service directory through the environment variable, so that the tests
// neither see nor disturb a running service's devices.
class CameraServiceDirectoryTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp replaces the X characters in place, so this must be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/camsvc-dir-XXXXXX";
        root_ = ::mkdtemp(tmpl);
        // Only the parent exists at this point; creating svc is left to serviceDirectory(true),
        // which the tests check.
        dir_ = root_ + "/svc";
        ::setenv("PLIMO_CAMERA_SERVICE_DIR", dir_.c_str(), 1);
    }
    void TearDown() override {
        ::unsetenv("PLIMO_CAMERA_SERVICE_DIR");
        std::filesystem::remove_all(root_);
    }
    std::string root_, dir_;
};

TEST_F(CameraServiceDirectoryTest, IsCreatedPrivateAndRefusedOtherwise) {
    EXPECT_FALSE(serviceDirectory(false)) << "a client does not create it";
    ASSERT_TRUE(serviceDirectory(true));
    struct stat st;
    ASSERT_EQ(::stat(dir_.c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also holds.
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    ::chmod(dir_.c_str(), 0755);
    // An existing directory with wider permissions is refused even when creation is allowed; it is
    // not repaired. The mode then goes back to 0700 so that the next refusal can only be due to
    // the link.
    EXPECT_FALSE(serviceDirectory(true)) << "readable by others";
    ::chmod(dir_.c_str(), 0700);

    // A symbolic link to a private directory is still refused: it could be swapped.
    std::filesystem::rename(dir_, root_ + "/real");
    std::filesystem::create_directory_symlink(root_ + "/real", dir_);
    EXPECT_FALSE(serviceDirectory(true));
    // This removes the link itself and not the directory it points to, which frees the path for a
    // plain file.
    std::filesystem::remove(dir_);
    std::ofstream(dir_) << "a file";
    EXPECT_FALSE(serviceDirectory(true));
}

// A link left where a descriptor's new copy would be written (the name the publisher once always
// used) is neither written through nor in the way: the device is published, the linked file kept.
TEST_F(CameraServiceDirectoryTest, PublishingNeverWritesThroughALink) {
    auto dir = serviceDirectory(true);
    ASSERT_TRUE(dir);
    DeviceDescriptor d;
    d.uid = "44444444-4444-4444-4444-444444444444";
    d.name = "linked";
    d.pid = ::getpid();
    d.start_time = processStartTime(d.pid);
    // The links are planted at this path, the descriptor's own path followed by .tmp and the pid.
    const std::string beside = descriptorPath(*dir, d.uid) + ".tmp" + std::to_string(::getpid());
    const std::string victim = root_ + "/victim";
    // Both kinds are needed because a hard link is not a link to follow: it is a second name of
    // the same file, so opening it for truncation would empty the victim even where symbolic links
    // are refused.
    for (bool symbolic : {true, false}) {
        SCOPED_TRACE(symbolic ? "symbolic link" : "hard link");
        std::ofstream(victim, std::ios::trunc) << "keep me";
        if (symbolic)
            std::filesystem::create_symlink(victim, beside);
        else
            std::filesystem::create_hard_link(victim, beside);
        EXPECT_TRUE(writeDescriptor(*dir, d));
        std::ifstream in(victim);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "keep me");
        const auto published = readDevice(d.uid);
        EXPECT_EQ(published ? published->name : "(not published)", "linked");
        // Both paths must be free for the second pass: an existing link would make the creation of
        // the next one throw, and a descriptor left from the first pass could hide a failure to
        // publish.
        std::filesystem::remove(beside);
        std::filesystem::remove(descriptorPath(*dir, d.uid));
    }
}

// A descriptor counts as live only when its pid exists and that process has the recorded start
// time. The three devices cover a match, a pid without a process, and a pid that now belongs to
// someone else.
TEST_F(CameraServiceDirectoryTest, StaleDescriptorsAreIgnoredAndRemoved) {
    auto dir = serviceDirectory(true);
    ASSERT_TRUE(dir);
    DeviceDescriptor live;
    live.uid = "11111111-1111-1111-1111-111111111111";
    live.name = "live";
    live.pid = ::getpid();
    live.start_time = processStartTime(live.pid);
    ASSERT_NE(live.start_time, 0u);
    DeviceDescriptor gone = live;
    gone.uid = "22222222-2222-2222-2222-222222222222";
    gone.name = "gone";
    // A child that has exited: its pid is free.
    pid_t child = ::fork();
    // _exit skips the exit handlers and buffered output the child inherited from the test process.
    // The parent then waits for it, because an exited child keeps its pid until it is reaped.
    if (child == 0) ::_exit(0);
    int status;
    ::waitpid(child, &status, 0);
    gone.pid = child;
    DeviceDescriptor reused = live;  // our pid, but another process's start time
    reused.uid = "33333333-3333-3333-3333-333333333333";
    reused.start_time = live.start_time + 1;
    for (const auto* d : {&live, &gone, &reused}) {
        ASSERT_TRUE(writeDescriptor(*dir, *d));
        // Plain files stand in for the sockets, which is enough to see whether they are removed
        // along with their descriptors.
        std::ofstream(socketPath(*dir, d->uid)) << "";
    }
    std::ofstream(*dir + "/junk.json") << "{";

    // Listing is also what cleans up, so the checks on the files below have to come after this
    // call. The unparsable junk.json must neither appear as a device nor stop the listing.
    auto devices = listDevices();
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].name, "live");
    for (const auto* d : {&gone, &reused}) {
        EXPECT_FALSE(std::filesystem::exists(descriptorPath(*dir, d->uid))) << d->name;
        EXPECT_FALSE(std::filesystem::exists(socketPath(*dir, d->uid))) << d->name;
    }
    EXPECT_TRUE(std::filesystem::exists(descriptorPath(*dir, live.uid)));
}
