// The virtual camera as a PipeWire video source, against real parts: a PipeWire daemon and its
// session manager (started here under dbus-run-session with a private runtime folder), the
// extension process, a producer feeding its sink as the application does, and consumers that we
// did not write (GStreamer's pipewiresrc, writing raw pictures to plimo-frame-reader).
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e_support/e2e_process.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using plimo::e2e::Child;
using plimo::e2e::env;
using plimo::e2e::eventually;

namespace {

// The camera's pictures in these tests: the stream's own size, so every pixel can be compared.
constexpr int kWidth = 1440;
constexpr int kHeight = 1080;

uint64_t now_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

std::string slurp(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

// Runs a command and answers its standard output.
std::string output_of(const std::string& command) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return out;
    char chunk[8192];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, pipe)) > 0) out.append(chunk, n);
    pclose(pipe);
    return out;
}

size_t count_of(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// The daemons and consumers start programs of their own: each runs in a process group that goes
// with it.
constexpr Child::Options kGroup{.own_group = true};

struct Row {
    uint64_t receive_ns = 0;
    std::optional<uint32_t> number;
    std::optional<uint64_t> send_ns;
    int width = 0, height = 0;
    uint32_t crc = 0;
};

// The per-frame log of plimo-frame-reader and plimo-camera-client.
std::vector<Row> read_rows(const fs::path& path) {
    std::vector<Row> rows;
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
        std::vector<std::string> f;
        std::stringstream ss(line);
        std::string cell;
        while (std::getline(ss, cell, ',')) f.push_back(cell);
        if (f.size() < 7) continue;  // a line still being written
        Row r;
        r.receive_ns = std::stoull(f[0]);
        if (!f[2].empty()) r.number = static_cast<uint32_t>(std::stoul(f[2]));
        if (!f[3].empty()) r.send_ns = std::stoull(f[3]);
        r.width = std::stoi(f[4]);
        r.height = std::stoi(f[5]);
        r.crc = static_cast<uint32_t>(std::stoul(f[6]));
        rows.push_back(r);
    }
    return rows;
}

std::map<uint32_t, uint32_t> read_sent(const fs::path& path) {
    std::map<uint32_t, uint32_t> crcs;
    std::ifstream in(path);
    uint32_t n, crc;
    char comma;
    while (in >> n >> comma >> crc) crcs[n] = crc;
    return crcs;
}

// Every picture has the camera's size and carries a frame code; its pixels are those the producer
// drew for that frame number; the numbers never go back and advance over the run.
void expect_producers_pictures(const std::vector<Row>& rows,
                               const std::map<uint32_t, uint32_t>& sent, const std::string& who,
                               int width = kWidth, int height = kHeight) {
    ASSERT_FALSE(rows.empty()) << who << " received nothing";
    size_t matched = 0;
    std::optional<uint32_t> last;
    for (size_t i = 0; i < rows.size(); ++i) {
        const Row& r = rows[i];
        EXPECT_EQ(r.width, width) << who << " picture " << i;
        EXPECT_EQ(r.height, height) << who << " picture " << i;
        if (!r.number) {
            ADD_FAILURE() << who << " picture " << i << " carries no frame code";
            continue;
        }
        if (last) {
            EXPECT_GE(*r.number, *last) << who << " picture " << i << ": frame numbers went back";
        }
        last = r.number;
        const auto it = sent.find(*r.number);
        if (it != sent.end() && it->second == r.crc)
            ++matched;
        else
            ADD_FAILURE() << who << " picture " << i << " (frame " << *r.number
                          << ") has other pixels than sent";
    }
    EXPECT_EQ(matched, rows.size()) << who;
    EXPECT_GT(rows.back().number.value_or(0), rows.front().number.value_or(0))
        << who << ": frame codes did not advance";
}

// The longest time between two pictures received within [from, to].
uint64_t longest_gap_ns(const std::vector<Row>& rows, uint64_t from, uint64_t to) {
    uint64_t longest = 0;
    std::optional<uint64_t> previous = from;
    for (const Row& r : rows) {
        if (r.receive_ns < from || r.receive_ns > to) continue;
        longest = std::max(longest, r.receive_ns - *previous);
        previous = r.receive_ns;
    }
    return std::max(longest, to - *previous);
}

size_t rows_between(const std::vector<Row>& rows, uint64_t from, uint64_t to) {
    return static_cast<size_t>(std::count_if(rows.begin(), rows.end(), [&](const Row& r) {
        return r.receive_ns >= from && r.receive_ns <= to;
    }));
}

bool program_exists(const std::string& path) {
    return ::access(path.c_str(), X_OK) == 0;
}

// Common parts: a private folder, the extension process and the programs that feed and read it.
class CameraProcesses : public ::testing::Test {
  protected:
    void make_folders() {
        char dir[] = "/tmp/plimo-pipewire-XXXXXX";
        ASSERT_TRUE(mkdtemp(dir));
        tmp = dir;
        run_dir = tmp / "run";
        fs::create_directories(run_dir);
        ::chmod(run_dir.c_str(), 0700);
        // Every process of the test finds PipeWire, the session bus and the camera service here.
        setenv("XDG_RUNTIME_DIR", run_dir.c_str(), 1);
        setenv("PLIMO_CAMERA_SERVICE_DIR", (tmp / "service").c_str(), 1);
        unsetenv("PIPEWIRE_REMOTE");
        unsetenv("DBUS_SESSION_BUS_ADDRESS");
        tools = env("PLIMO_TOOLS_DIR");
    }

    void start_extension(bool debug) {
        const std::string path = env("PLIMO_BUNDLE_DIR") +
                                 "/Contents/Library/SystemExtensions/" PLIMO_EXTENSION_ID
                                 ".systemextension/Contents/MacOS/plimo-camera-extension";
        extension = Child({path}, tmp / "extension.log", {debug ? "DEBUG=1" : "DEBUG="}, kGroup);
        ASSERT_GT(extension.pid(), 0);
        ASSERT_TRUE(eventually(
            [&] {
                const std::string list =
                    output_of("'" + tools + "/plimo-camera-client' --list 2>/dev/null");
                const auto at = list.find("Plimo Phone Webcam\t");
                if (at == std::string::npos) return false;
                const auto end = list.find('\n', at);
                device_uid = list.substr(at + 19, end - at - 19);
                return !device_uid.empty();
            },
            10s))
            << "the extension's device did not appear";
        node_name = "plimo-camera." + device_uid;
    }

    Child producer(double fps, double seconds, int width = kWidth, int height = kHeight) {
        return Child(
            {tools + "/plimo-camera-producer", std::to_string(width), std::to_string(height),
             std::to_string(fps), std::to_string(seconds), (tmp / "sent.csv").string()},
            tmp / "producer.log", {}, kGroup);
    }

    std::string extension_log() const { return slurp(tmp / "extension.log"); }

    void TearDown() override {
        extension.kill_now();
        if (!tmp.empty() && !HasFailure()) fs::remove_all(tmp);
        if (HasFailure()) std::fprintf(stderr, "logs kept in %s\n", tmp.c_str());
    }

    fs::path tmp, run_dir;
    std::string tools, device_uid, node_name;
    Child extension;
};

// GStreamer's pipewiresrc writing raw pictures into plimo-frame-reader.
struct Consumer {
    Child gst;
    Child reader;
    fs::path csv;
    fs::path gst_log;

    std::vector<Row> rows() const { return read_rows(csv); }
};

class PipeWireCamera : public CameraProcesses {
  protected:
    void SetUp() override {
        for (const char* program :
             {"/usr/bin/pipewire", "/usr/bin/wireplumber", "/usr/bin/dbus-run-session",
              "/usr/bin/gst-launch-1.0", "/usr/bin/pw-dump"}) {
            if (!program_exists(program))
                GTEST_SKIP() << program << " is missing (scripts/deps.sh installs it)";
        }
        if (output_of("gst-inspect-1.0 pipewiresrc 2>/dev/null").find("pipewiresrc") ==
            std::string::npos)
            GTEST_SKIP() << "GStreamer's pipewiresrc is missing (gstreamer1.0-pipewire)";
        make_folders();
        start_session_bus();
        start_daemons();
        start_extension(true);
        ASSERT_TRUE(eventually([&] { return node().has_value(); }, 15s))
            << "no PipeWire node " << node_name;
    }

    void TearDown() override {
        extension.kill_now();
        stop_daemons();
        session.kill_now();
        CameraProcesses::TearDown();
    }

    // A session bus of our own: dbus-run-session runs it for as long as its child lives.
    void start_session_bus() {
        const fs::path address = tmp / "bus-address";
        session = Child(
            {"/usr/bin/dbus-run-session", "--", "/bin/sh", "-c",
             "echo \"$DBUS_SESSION_BUS_ADDRESS\" > '" + address.string() + "'; exec sleep 100000"},
            tmp / "dbus.log", {}, kGroup);
        ASSERT_TRUE(eventually([&] { return slurp(address).size() > 1; }, 10s)) << "no session bus";
        std::string text = slurp(address);
        text.erase(text.find_last_not_of("\n") + 1);
        setenv("DBUS_SESSION_BUS_ADDRESS", text.c_str(), 1);
    }

    void start_daemons() {
        pipewire = Child({"/usr/bin/pipewire"},
                         tmp / ("pipewire-" + std::to_string(daemon_runs) + ".log"), {}, kGroup);
        ASSERT_TRUE(eventually([&] { return fs::exists(run_dir / "pipewire-0"); }, 10s))
            << "PipeWire did not start";
        wireplumber =
            Child({"/usr/bin/wireplumber"},
                  tmp / ("wireplumber-" + std::to_string(daemon_runs) + ".log"), {}, kGroup);
        ++daemon_runs;
        ASSERT_TRUE(eventually(
            [&] {
                return output_of("pw-cli ls Client 2>/dev/null").find("\"WirePlumber\"") !=
                       std::string::npos;
            },
            15s))
            << "WirePlumber did not start";
    }

    void stop_daemons() {
        wireplumber.kill_now();
        pipewire.kill_now();
    }

    // The camera's node as pw-dump shows it.
    std::optional<nlohmann::json> node() const {
        const auto dump = nlohmann::json::parse(output_of("pw-dump 2>/dev/null"), nullptr, false);
        if (!dump.is_array()) return std::nullopt;
        for (const auto& object : dump) {
            const auto info =
                object.is_object() ? object.value("info", nlohmann::json()) : nlohmann::json();
            const auto props =
                info.is_object() ? info.value("props", nlohmann::json()) : nlohmann::json();
            if (props.is_object() && props.value("node.name", "") == node_name) return object;
        }
        return std::nullopt;
    }

    Consumer consume(const std::string& name, std::optional<int> buffers = std::nullopt,
                     bool trace_pts = false) {
        Consumer c;
        c.csv = tmp / (name + ".csv");
        c.gst_log = tmp / (name + "-gst.log");
        int pipe_fds[2];
        if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return c;
        std::vector<std::string> args = {"/usr/bin/gst-launch-1.0", "-q", "pipewiresrc",
                                         "target-object=" + node_name};
        if (buffers) args.push_back("num-buffers=" + std::to_string(*buffers));
        for (const char* a : {"!", "video/x-raw,format=BGRx", "!", "fdsink", "fd=1"})
            args.push_back(a);
        std::vector<std::string> gst_env = {"GST_DEBUG_NO_COLOR=1"};
        // pipewiresrc logs each buffer's presentation time as it comes from the node.
        if (trace_pts) gst_env.push_back("GST_DEBUG=pipewiresrc:6");
        c.gst = Child(args, c.gst_log, gst_env, {.out = pipe_fds[1], .own_group = true});
        c.reader =
            Child({tools + "/plimo-frame-reader", "--width", std::to_string(kWidth), "--height",
                   std::to_string(kHeight), "--format", "BGRx", "--log", c.csv.string()},
                  tmp / (name + "-reader.log"), {}, {.in = pipe_fds[0], .own_group = true});
        ::close(pipe_fds[0]);
        ::close(pipe_fds[1]);
        return c;
    }

    size_t started() const {
        return count_of(extension_log(), "PipeWire consumers started the stream of " + node_name);
    }
    size_t stopped() const {
        return count_of(extension_log(), "PipeWire consumers stopped the stream of " + node_name);
    }
    // The pictures the node skipped because no buffer was free, as it said when the stream
    // stopped; nothing when it has not said so.
    std::optional<size_t> skipped_for_want_of_a_buffer() const {
        const std::string log = extension_log();
        std::smatch found;
        if (!std::regex_search(log, found,
                               std::regex("stopped the stream of " + node_name +
                                          R"( \(.*no free buffer (\d+)\))")))
            return std::nullopt;
        return std::stoul(found[1]);
    }

    Child session, pipewire, wireplumber;
    int daemon_runs = 0;
};

TEST_F(PipeWireCamera, NodeOffersTheCameraAsAVideoSource) {
    const auto object = node();
    ASSERT_TRUE(object);
    const auto& props = (*object)["info"]["props"];
    EXPECT_EQ(props.value("media.class", ""), "Video/Source");
    EXPECT_EQ(props.value("media.role", ""), "Camera");
    EXPECT_EQ(props.value("node.description", ""), "Plimo Phone Webcam");
    const auto& formats = (*object)["info"]["params"]["EnumFormat"];
    ASSERT_TRUE(formats.is_array() && formats.size() == 1u) << formats.dump();
    const auto& f = formats[0];
    EXPECT_EQ(f["mediaType"], "video");
    EXPECT_EQ(f["mediaSubtype"], "raw");
    EXPECT_EQ(f["size"]["width"], kWidth);
    EXPECT_EQ(f["size"]["height"], kHeight);
    EXPECT_EQ(f["framerate"]["num"], 60);
    EXPECT_EQ(f["framerate"]["denom"], 1);
    std::vector<std::string> pixel_formats;
    for (const auto& [key, value] : f["format"].items()) pixel_formats.push_back(value);
    EXPECT_NE(std::find(pixel_formats.begin(), pixel_formats.end(), "BGRx"), pixel_formats.end())
        << f.dump();
    EXPECT_NE(std::find(pixel_formats.begin(), pixel_formats.end(), "BGRA"), pixel_formats.end())
        << f.dump();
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
    // b hold every buffer at once.
    const auto skipped = skipped_for_want_of_a_buffer();
    ASSERT_TRUE(skipped) << extension_log();
    EXPECT_LT(*skipped, 4u) << "pictures skipped while b held buffers";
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
    Child ffmpeg({"/usr/bin/pw-v4l2",
                  "/usr/bin/ffmpeg",
                  "-hide_banner",
                  "-nostdin",
                  "-thread_queue_size",
                  "1",
                  "-f",
                  "v4l2",
                  "-i",
                  "/dev/video0",
                  "-vf",
                  "select=not(mod(n\\,5))",
                  "-fps_mode",
                  "passthrough",
                  "-frames:v",
                  "30",
                  "-pix_fmt",
                  "bgr0",
                  "-f",
                  "framehash",
                  "-hash",
                  "CRC32",
                  hashes.string()},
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
