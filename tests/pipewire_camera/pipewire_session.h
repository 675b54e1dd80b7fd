// What the tests of the camera's PipeWire node share: a private PipeWire session (dbus-run-session,
// PipeWire and WirePlumber with a runtime folder of their own), the extension process, a producer
// feeding its sink as the application does, consumers we did not write, and the reading of what
// they received.
#pragma once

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

namespace plimo::pipewire_test {

// The camera's pictures in these tests: the stream's own size, so every pixel can be compared.
constexpr int kWidth = 1440;
constexpr int kHeight = 1080;

inline uint64_t now_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

inline std::string slurp(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

// Runs a command and answers its standard output.
inline std::string output_of(const std::string& command) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return out;
    char chunk[8192];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, pipe)) > 0) out.append(chunk, n);
    pclose(pipe);
    return out;
}

inline size_t count_of(const std::string& text, const std::string& what) {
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
inline std::vector<Row> read_rows(const fs::path& path) {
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

inline std::map<uint32_t, uint32_t> read_sent(const fs::path& path) {
    std::map<uint32_t, uint32_t> crcs;
    std::ifstream in(path);
    uint32_t n, crc;
    char comma;
    while (in >> n >> comma >> crc) crcs[n] = crc;
    return crcs;
}

// Every picture has the camera's size and carries a frame code; its pixels are those the producer
// drew for that frame number; the numbers never go back and advance over the run.
inline void expect_producers_pictures(const std::vector<Row>& rows,
                                      const std::map<uint32_t, uint32_t>& sent,
                                      const std::string& who, int width = kWidth,
                                      int height = kHeight) {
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
inline uint64_t longest_gap_ns(const std::vector<Row>& rows, uint64_t from, uint64_t to) {
    uint64_t longest = 0;
    std::optional<uint64_t> previous = from;
    for (const Row& r : rows) {
        if (r.receive_ns < from || r.receive_ns > to) continue;
        longest = std::max(longest, r.receive_ns - *previous);
        previous = r.receive_ns;
    }
    return std::max(longest, to - *previous);
}

inline size_t rows_between(const std::vector<Row>& rows, uint64_t from, uint64_t to) {
    return static_cast<size_t>(std::count_if(rows.begin(), rows.end(), [&](const Row& r) {
        return r.receive_ns >= from && r.receive_ns <= to;
    }));
}

inline bool program_exists(const std::string& path) {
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
    std::string tools, device_uid;
    // The same at every start of the extension: browsers and the session manager remember it.
    const std::string node_name = "plimo-camera.Plimo-Phone-Webcam";
    Child extension;
};

// How a consumer asks for pictures: a pixel format that pipewiresrc must negotiate with the node,
// or (convert) whatever GStreamer's automatic conversion makes of the node's offer.
struct Asking {
    std::string format = "BGRx";
    bool convert = false;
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
        // A desktop portal started on the session bus starts the document portal, which mounts a
        // file system in the runtime folder and leaves it behind when the session ends.
        if (!run_dir.empty())
            output_of("umount -l '" + (run_dir / "doc").string() + "' 2>/dev/null");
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
                     bool trace_pts = false, const Asking& asking = {}) {
        Consumer c;
        c.csv = tmp / (name + ".csv");
        c.gst_log = tmp / (name + "-gst.log");
        int pipe_fds[2];
        if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return c;
        std::vector<std::string> args = {"/usr/bin/gst-launch-1.0", "-q", "pipewiresrc",
                                         "target-object=" + node_name};
        if (buffers) args.push_back("num-buffers=" + std::to_string(*buffers));
        if (asking.convert) {
            args.push_back("!");
            args.push_back("autovideoconvert");
        }
        for (const std::string& a : {std::string("!"), "video/x-raw,format=" + asking.format,
                                     std::string("!"), std::string("fdsink"), std::string("fd=1")})
            args.push_back(a);
        std::vector<std::string> gst_env = {"GST_DEBUG_NO_COLOR=1"};
        // pipewiresrc logs each buffer's presentation time as it comes from the node.
        if (trace_pts) gst_env.push_back("GST_DEBUG=pipewiresrc:6");
        c.gst = Child(args, c.gst_log, gst_env, {.out = pipe_fds[1], .own_group = true});
        c.reader =
            Child({tools + "/plimo-frame-reader", "--width", std::to_string(kWidth), "--height",
                   std::to_string(kHeight), "--format", asking.format, "--log", c.csv.string()},
                  tmp / (name + "-reader.log"), {}, {.in = pipe_fds[0], .own_group = true});
        ::close(pipe_fds[0]);
        ::close(pipe_fds[1]);
        return c;
    }

    // The node's object.serial, which V4L2 programs name it by (PIPEWIRE_V4L2_TARGET).
    int node_serial() const {
        const auto object = node();
        return object ? (*object)["info"]["props"].value("object.serial", 0) : 0;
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

}  // namespace plimo::pipewire_test
