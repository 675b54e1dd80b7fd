// The virtual camera as a PipeWire video source, against real parts: a PipeWire daemon and its
// session manager (started here under dbus-run-session with a private runtime folder), the
// extension process, a producer feeding its sink as the application does, and consumers that we
// did not write (GStreamer's pipewiresrc, writing raw pictures to plimo-frame-reader).
#include "pipewire_session.h"

#include <gtest/gtest.h>

using namespace plimo::pipewire_test;

namespace {

// Browsers read an EnumFormat only when it fixes one pixel format, and take BGRA or YUV, not BGRx:
// each EnumFormat fixes one, and a consumer that converts anything gets the pictures' own layout
// (one copy) because it comes first.
TEST_F(PipeWireCamera, NodeOffersTheCameraAsAVideoSourceInOneFixedFormatEach) {
    const auto object = node();
    ASSERT_TRUE(object);
    const auto& props = (*object)["info"]["props"];
    EXPECT_EQ(props.value("media.class", ""), "Video/Source");
    EXPECT_EQ(props.value("media.role", ""), "Camera");
    EXPECT_EQ(props.value("node.description", ""), "Plimo Phone Webcam");
    const auto& formats = (*object)["info"]["params"]["EnumFormat"];
    ASSERT_TRUE(formats.is_array()) << formats.dump();
    std::vector<std::string> offered;
    for (const auto& f : formats) {
        EXPECT_EQ(f["mediaType"], "video");
        EXPECT_EQ(f["mediaSubtype"], "raw");
        EXPECT_TRUE(f["format"].is_string()) << "a choice of formats: " << f.dump();
        EXPECT_EQ(f["size"]["width"], kWidth) << f.dump();
        EXPECT_EQ(f["size"]["height"], kHeight) << f.dump();
        EXPECT_EQ(f["framerate"]["num"], 60) << f.dump();
        EXPECT_EQ(f["framerate"]["denom"], 1) << f.dump();
        offered.push_back(f["format"].is_string() ? f["format"].get<std::string>() : "");
    }
    ASSERT_FALSE(offered.empty());
    EXPECT_EQ(offered.front(), "BGRA");
    // What Firefox (BGRA), Chromium (I420), V4L2 programs (YUY2) and GStreamer ask for.
    for (const char* wanted : {"BGRA", "BGRx", "NV12", "I420", "YUY2"})
        EXPECT_NE(std::find(offered.begin(), offered.end(), wanted), offered.end()) << wanted;
}

// Consumers one after another, each asking for another format (the node negotiates anew once it
// is idle), and GStreamer's automatic conversion with no format asked of the node: each reads the
// producer's frame codes from the pictures it gets.
TEST_F(PipeWireCamera, EachFormatReachesTheConsumerThatAsksForIt) {
    Child feed = producer(30, 120);
    // pipewiresrc converts nothing: with a format asked, pictures come only in that format, and
    // the reader finds their codes only in that format's layout.
    struct Case {
        const char* name;
        Asking asking;
    };
    const Case cases[] = {
        {"nv12", {"NV12"}}, {"i420", {"I420"}},          {"yuy2", {"YUY2"}},
        {"bgrx", {"BGRx"}}, {"convert", {"I420", true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Consumer consumer = consume(c.name, 30, false, c.asking);
        EXPECT_EQ(consumer.reader.wait_exit(40s), 0)
            << slurp(tmp / (std::string(c.name) + "-reader.log"));
        EXPECT_EQ(consumer.gst.wait_exit(10s), 0) << slurp(consumer.gst_log).substr(0, 2000);
        // GStreamer's conversion may start the node twice while it settles on a format.
        ASSERT_TRUE(eventually([&] { return stopped() == started(); }, 10s))
            << "the stream went on after its consumer ended";
        const auto rows = consumer.rows();
        ASSERT_EQ(rows.size(), 30u);
        std::optional<uint32_t> last;
        for (size_t i = 0; i < rows.size(); ++i) {
            // The code's CRC shows it is the producer's; its pixels went through a conversion.
            ASSERT_TRUE(rows[i].number) << "picture " << i << " carries no readable frame code";
            if (last) {
                EXPECT_GE(*rows[i].number, *last) << "picture " << i;
            }
            last = rows[i].number;
        }
        EXPECT_GT(*rows.back().number, *rows.front().number) << "frame codes did not advance";
    }
    feed.signal(SIGTERM);
    EXPECT_EQ(feed.wait_exit(15s), 0);
}

TEST_F(PipeWireCamera, GStreamerReceivesTheProducersPicturesAndStoppingItStopsTheStream) {
    Child feed = producer(30, 30);
    EXPECT_EQ(started(), 0u) << "the stream started with no consumer";
    const uint64_t before_ns = now_ns();
    Consumer a = consume("a", 150, true);
    EXPECT_TRUE(eventually([&] { return started() == 1; }, 20s))
        << "the consumer did not start the stream";
    EXPECT_EQ(a.reader.wait_exit(40s), 0) << slurp(tmp / "a-reader.log");
    EXPECT_EQ(a.gst.wait_exit(10s), 0) << slurp(a.gst_log).substr(0, 2000);
    const uint64_t after_ns = now_ns();
    EXPECT_TRUE(eventually([&] { return stopped() == 1; }, 10s))
        << "the stream went on after its consumer ended";
    EXPECT_EQ(started(), 1u);

    feed.signal(SIGTERM);
    EXPECT_EQ(feed.wait_exit(15s), 0);
    const auto rows = a.rows();
    EXPECT_EQ(rows.size(), 150u);
    expect_producers_pictures(rows, read_sent(tmp / "sent.csv"), "pipewiresrc");

    // Each picture's presentation time, as the node gave it: host time, between the producer
    // drawing the picture and GStreamer delivering it, rising from picture to picture.
    std::vector<int64_t> pts;
    const std::string log = slurp(a.gst_log);
    const std::regex line(R"(pts (-?\d+), dts_offset)");
    for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator();
         ++it)
        pts.push_back(std::stoll((*it)[1]));
    ASSERT_GE(pts.size(), rows.size()) << "pipewiresrc did not log the presentation times";
    for (size_t i = 0; i < rows.size(); ++i) {
        EXPECT_GT(pts[i], static_cast<int64_t>(before_ns)) << "picture " << i;
        EXPECT_LT(pts[i], static_cast<int64_t>(after_ns)) << "picture " << i;
        if (rows[i].send_ns) {
            EXPECT_GE(pts[i], static_cast<int64_t>(*rows[i].send_ns)) << "picture " << i;
        }
        EXPECT_LE(pts[i], static_cast<int64_t>(rows[i].receive_ns)) << "picture " << i;
        if (i > 0) {
            EXPECT_GT(pts[i], pts[i - 1]) << "picture " << i;
        }
    }
}

// The node's size is fixed when a consumer negotiates it; a picture of another size (rows that
// are not tightly packed, too) arrives scaled to fit, with its frame code still readable.
TEST_F(PipeWireCamera, PicturesOfAnotherSizeArriveScaledToTheNodesSize) {
    Child feed = producer(30, 30, 721, 541);
    Consumer a = consume("a", 60);
    EXPECT_EQ(a.reader.wait_exit(40s), 0) << slurp(tmp / "a-reader.log");
    feed.signal(SIGTERM);
    EXPECT_EQ(feed.wait_exit(15s), 0);
    const auto rows = a.rows();
    ASSERT_EQ(rows.size(), 60u);
    const auto sent = read_sent(tmp / "sent.csv");
    for (size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i].width, kWidth);
        EXPECT_EQ(rows[i].height, kHeight);
        ASSERT_TRUE(rows[i].number) << "picture " << i << " carries no readable frame code";
        EXPECT_TRUE(sent.count(*rows[i].number)) << "picture " << i;
        if (i > 0) {
            EXPECT_GE(*rows[i].number, *rows[i - 1].number) << "picture " << i;
        }
    }
    EXPECT_GT(*rows.back().number, *rows.front().number) << "frame codes did not advance";
}

TEST_F(PipeWireCamera, TwoConsumersEachGetThePicturesAndAStalledOneHoldsBackNobody) {
    Child feed = producer(30, 60);
    Consumer a = consume("a");
    Consumer b = consume("b");
    Child camera_client({tools + "/plimo-camera-client", "--seconds", "40", "--wait", "20", "--log",
                         (tmp / "client.csv").string()},
                        tmp / "client.log", {}, kGroup);
    ASSERT_TRUE(eventually([&] { return a.rows().size() >= 30 && b.rows().size() >= 30; }, 30s))
        << "both consumers did not receive pictures";
    EXPECT_EQ(started(), 1u) << "two PipeWire consumers count as one client of the stream";

    // b stops reading altogether: its process no longer runs.
    const uint64_t stall_ns = now_ns();
    b.gst.signal(SIGSTOP);
    EXPECT_TRUE(
        eventually([&] { return rows_between(a.rows(), stall_ns, UINT64_MAX) >= 120; }, 30s))
        << "a stopped receiving while b stalled";
    const uint64_t resume_ns = now_ns();
    b.gst.signal(SIGCONT);
    EXPECT_TRUE(
        eventually([&] { return rows_between(b.rows(), resume_ns, UINT64_MAX) >= 30; }, 30s))
        << "b did not receive again once it ran again";

    a.gst.kill_now();
    b.gst.kill_now();
    EXPECT_TRUE(eventually([&] { return stopped() == 1; }, 15s))
        << "the stream went on after both consumers left";
    camera_client.signal(SIGTERM);
    EXPECT_EQ(camera_client.wait_exit(15s), 0);
    a.reader.wait_exit(10s);
    b.reader.wait_exit(10s);
    feed.signal(SIGTERM);
    EXPECT_EQ(feed.wait_exit(15s), 0);

    const auto sent = read_sent(tmp / "sent.csv");
    const auto a_rows = a.rows(), b_rows = b.rows();
    expect_producers_pictures(a_rows, sent, "a");
    expect_producers_pictures(b_rows, sent, "b");
    // At most the picture that was on its way when b stopped.
    EXPECT_LE(rows_between(b_rows, stall_ns + 500000000ull, resume_ns), 1u)
        << "b went on reading: it never stalled";
    // Neither the other consumer nor the extension's own client waited for b.
    EXPECT_LT(longest_gap_ns(a_rows, stall_ns, resume_ns), 500000000u) << "a waited for b";
    // The buffers b kept are passed over, not waited for: a picture is skipped only while a and
    // b hold every buffer at once (a few times on a busy machine: 6 seen beside other tests).
    // Waiting for them instead skips one picture per buffer b holds, round after round: 8 when
    // quiet, 16-85 when busy.
    const auto skipped = skipped_for_want_of_a_buffer();
    ASSERT_TRUE(skipped) << extension_log();
    EXPECT_LT(*skipped, 8u) << "pictures skipped while b held buffers";
    const auto client_rows = read_rows(tmp / "client.csv");
    EXPECT_GE(rows_between(client_rows, stall_ns, resume_ns), 30u)
        << "the camera-service client starved";
    EXPECT_LT(longest_gap_ns(client_rows, stall_ns, resume_ns), 500000000u)
        << "the extension waited for b";
}

TEST_F(PipeWireCamera, NodeComesBackWhenPipeWireDoes) {
    Child feed = producer(30, 60);
    Consumer a = consume("a");
    ASSERT_TRUE(eventually([&] { return a.rows().size() >= 10; }, 30s))
        << "no pictures before the restart";

    stop_daemons();
    EXPECT_TRUE(eventually(
        [&] { return extension_log().find("PipeWire went away") != std::string::npos; }, 10s));
    EXPECT_TRUE(eventually([&] { return stopped() == 1; }, 10s))
        << "the consumers' stream was not stopped";
    a.gst.kill_now();
    a.reader.wait_exit(10s);

    start_daemons();
    EXPECT_TRUE(eventually([&] { return node().has_value(); }, 20s))
        << "the node did not come back";
    Consumer b = consume("b", 30);
    EXPECT_EQ(b.reader.wait_exit(40s), 0) << slurp(tmp / "b-reader.log");
    EXPECT_EQ(started(), 2u);
    feed.signal(SIGTERM);
    EXPECT_EQ(feed.wait_exit(15s), 0);
    const auto sent = read_sent(tmp / "sent.csv");
    expect_producers_pictures(b.rows(), sent, "after the restart");
    EXPECT_EQ(b.rows().size(), 30u);
}

// V4L2 programs through PipeWire's V4L2 emulation: ffmpeg's v4l2 input opens /dev/video0, which
// pw-v4l2 turns into the camera's node, and checksums every fifth picture it reads. PipeWire hands
// a source's buffer back to it as soon as the consumers' cycle has passed, so a reader that holds
// pictures longer than the node's 16 buffers last gets ones already rewritten: hence few
// checksums, and one packet at most waiting between ffmpeg's reading and its processing.
TEST_F(PipeWireCamera, V4L2ProgramsReadTheCameraThroughPwV4l2) {
    for (const char* program : {"/usr/bin/pw-v4l2", "/usr/bin/ffmpeg"}) {
        if (!program_exists(program))
            GTEST_SKIP() << program << " is missing (pipewire-v4l2, ffmpeg)";
    }
    const auto object = node();
    ASSERT_TRUE(object);
    const auto serial = (*object)["info"]["props"].value("object.serial", 0);
    ASSERT_GT(serial, 0);
    Child feed = producer(30, 60);
    const fs::path hashes = tmp / "v4l2.hashes";
    Child ffmpeg({"/usr/bin/pw-v4l2", "/usr/bin/ffmpeg", "-hide_banner", "-nostdin",
                  "-thread_queue_size", "1", "-f", "v4l2",
                  // the pictures' own bytes, so that their checksums are the producer's
                  "-input_format", "bgr0", "-i", "/dev/video0", "-vf", "select=not(mod(n\\,5))",
                  "-fps_mode", "passthrough", "-frames:v", "30", "-pix_fmt", "bgr0", "-f",
                  "framehash", "-hash", "CRC32", hashes.string()},
                 tmp / "ffmpeg.log", {"PIPEWIRE_V4L2_TARGET=" + std::to_string(serial)}, kGroup);
    EXPECT_EQ(ffmpeg.wait_exit(60s), 0) << slurp(tmp / "ffmpeg.log");
    // ffmpeg starts the device once to look at it, then again to read.
    EXPECT_GE(started(), 1u);
    EXPECT_TRUE(eventually([&] { return stopped() == started(); }, 10s))
        << "the stream went on after ffmpeg ended";
    feed.signal(SIGTERM);
    EXPECT_EQ(feed.wait_exit(15s), 0);

    // Each line: stream, dts, pts, duration, size, CRC-32 of the picture's bytes.
    std::map<uint32_t, uint32_t> number_of;  // CRC -> frame number
    for (const auto& [number, crc] : read_sent(tmp / "sent.csv")) number_of[crc] = number;
    std::vector<uint32_t> numbers;
    std::size_t torn = 0;
    std::stringstream lines(slurp(hashes));
    for (std::string line; std::getline(lines, line);) {
        if (line.empty() || line[0] == '#') continue;
        std::vector<std::string> fields;
        std::stringstream cells(line);
        for (std::string cell; std::getline(cells, cell, ',');) fields.push_back(cell);
        ASSERT_EQ(fields.size(), 6u) << line;
        EXPECT_EQ(std::stoul(fields[4]), static_cast<unsigned long>(kWidth) * kHeight * 4) << line;
        const auto it = number_of.find(static_cast<uint32_t>(std::stoul(fields[5], nullptr, 16)));
        if (it == number_of.end()) {
            // pw-v4l2 (PipeWire 0.3.65) gives a buffer back to the node one cycle after a slow
            // reader took it, so on a loaded machine a picture can be read while it is rewritten.
            std::cout << "ffmpeg read a picture the producer never sent (torn): " << line
                      << std::endl;
            ++torn;
            continue;
        }
        if (!numbers.empty()) {
            EXPECT_GE(it->second, numbers.back()) << "frame numbers went back";
        }
        numbers.push_back(it->second);
    }
    EXPECT_EQ(numbers.size() + torn, 30u);
    EXPECT_GE(numbers.size(), 20u) << torn << " of 30 pictures torn";
    ASSERT_FALSE(numbers.empty());
    EXPECT_GT(numbers.back(), numbers.front()) << "frame codes did not advance";
}

// A V4L2 program through pw-v4l2 that ends while it holds node buffers leaves them marked as held.
// The sequence a user met: ffmpeg through pw-v4l2 asking for YUYV, then again naming the node,
// then GStreamer. Each must get pictures at once, whatever the one before left behind (the second
// ffmpeg got none at all in 30 s while every buffer counted as held).
TEST_F(PipeWireCamera, HoldsThatAV4L2ProgramLeftBehindHoldNobodyBack) {
    for (const char* program : {"/usr/bin/pw-v4l2", "/usr/bin/ffmpeg"}) {
        if (!program_exists(program))
            GTEST_SKIP() << program << " is missing (pipewire-v4l2, ffmpeg)";
    }
    const int serial = node_serial();
    ASSERT_GT(serial, 0);
    Child feed = producer(30, 120);
    // ffmpeg reads 30 pictures and writes their luma (and chroma) as I420 to the frame reader.
    auto v4l2_read = [&](const std::string& name, std::vector<std::string> input,
                         std::vector<std::string> environment) {
        int pipe_fds[2];
        EXPECT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
        std::vector<std::string> args = {
            "/usr/bin/pw-v4l2", "/usr/bin/ffmpeg", "-hide_banner", "-nostdin", "-f", "v4l2"};
        args.insert(args.end(), input.begin(), input.end());
        for (const char* a : {"-i", "/dev/video0", "-frames:v", "30", "-pix_fmt", "yuv420p", "-f",
                              "rawvideo", "pipe:1"})
            args.push_back(a);
        const uint64_t start_ns = now_ns();
        Child ffmpeg(args, tmp / (name + ".log"), environment,
                     {.out = pipe_fds[1], .own_group = true});
        Child reader({tools + "/plimo-frame-reader", "--width", std::to_string(kWidth), "--height",
                      std::to_string(kHeight), "--format", "I420", "--log",
                      (tmp / (name + ".csv")).string()},
                     tmp / (name + "-reader.log"), {}, {.in = pipe_fds[0], .own_group = true});
        ::close(pipe_fds[0]);
        ::close(pipe_fds[1]);
        EXPECT_EQ(ffmpeg.wait_exit(20s), 0) << slurp(tmp / (name + ".log")).substr(0, 3000);
        EXPECT_EQ(reader.wait_exit(10s), 0);
        const auto rows = read_rows(tmp / (name + ".csv"));
        EXPECT_EQ(rows.size(), 30u) << name;
        if (!rows.empty()) {
            EXPECT_TRUE(rows.front().number) << name << ": no frame code";
            EXPECT_LT(rows.front().receive_ns - start_ns, 5000000000ull)
                << name << ": first picture late";
        }
        return slurp(tmp / (name + ".log"));
    };
    const std::string first = v4l2_read("ffmpeg-yuyv", {"-input_format", "yuyv422"}, {});
    EXPECT_NE(first.find("yuyv422"), std::string::npos) << "pw-v4l2 did not give YUYV";
    v4l2_read("ffmpeg-target", {}, {"PIPEWIRE_V4L2_TARGET=" + std::to_string(serial)});

    const uint64_t start_ns = now_ns();
    Consumer c = consume("gst", 30);
    EXPECT_EQ(c.reader.wait_exit(20s), 0);
    const auto rows = c.rows();
    ASSERT_EQ(rows.size(), 30u);
    EXPECT_LT(rows.front().receive_ns - start_ns, 3000000000ull) << "GStreamer waited";
    // pictures at the stream's pace from the first on: none held back for want of a buffer
    EXPECT_LT(longest_gap_ns(rows, rows.front().receive_ns, rows.back().receive_ns), 200000000u);
    feed.signal(SIGTERM);
    EXPECT_EQ(feed.wait_exit(15s), 0);
}

// Browsers remember a camera by its node.name (the page's saved deviceId) and so does the session
// manager: it must be the same after the extension starts again, though the device's UID is new.
TEST_F(PipeWireCamera, TheNodeKeepsItsNameWhenTheExtensionStartsAgain) {
    const std::string first_uid = device_uid;
    extension.signal(SIGKILL);
    extension.wait_exit(10s);
    ASSERT_TRUE(eventually([&] { return !node().has_value(); }, 10s)) << "the node outlived it";
    start_extension(true);
    EXPECT_NE(device_uid, first_uid) << "the device's UID is made anew at each start";
    EXPECT_TRUE(eventually([&] { return node().has_value(); }, 15s))
        << "no node named " << node_name << " after the restart";
}

// Without PipeWire the camera service goes on alone; this needs none of PipeWire's programs.
class NoPipeWire : public CameraProcesses {
  protected:
    void SetUp() override {
        make_folders();
        start_extension(false);
    }
};

TEST_F(NoPipeWire, OneLineAndTheCameraServiceAlone) {
    Child feed = producer(30, 20, 640, 480);
    // Longer than several of the extension's attempts to reach PipeWire.
    Child client({tools + "/plimo-camera-client", "--seconds", "3", "--wait", "15", "--log",
                  (tmp / "client.csv").string()},
                 tmp / "client.log", {}, kGroup);
    EXPECT_EQ(client.wait_exit(30s), 0) << slurp(tmp / "client.log");
    feed.signal(SIGTERM);
    EXPECT_EQ(feed.wait_exit(15s), 0);
    const auto rows = read_rows(tmp / "client.csv");
    EXPECT_GE(rows.size(), 30u);
    expect_producers_pictures(rows, read_sent(tmp / "sent.csv"), "camera client", 640, 480);

    std::vector<std::string> lines;
    std::stringstream log(extension_log());
    for (std::string line; std::getline(log, line);)
        if (line.find("PipeWire") != std::string::npos) lines.push_back(line);
    ASSERT_EQ(lines.size(), 1u) << extension_log();
    EXPECT_NE(lines[0].find("no PipeWire daemon"), std::string::npos) << lines[0];
}

}  // namespace
