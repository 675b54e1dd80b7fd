// The phone peer, run as a program: the stream it serves cuts at its 4-byte start codes, carries
// parameter sets before every IDR and rotation metadata, decodes into pictures whose frame code
// gives consecutive frame numbers, fresh send times and the orientation the metadata announced,
// and each fault mode does what it says; a stream written ahead of time replays on schedule with
// its connection's start in the epoch file, so that its codes give the host times it was sent at.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
}

#include "framecode/epoch.h"
#include "framecode/framecode.h"
#include "phonepeer/annexb.h"
#include "phonepeer/encoder.h"

extern char** environ;

namespace fc = plimo::framecode;
namespace pp = plimo::phonepeer;

namespace {

std::uint64_t now_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000ull +
           static_cast<std::uint64_t>(ts.tv_nsec);
}

std::string peer_path() {
    const char* dir = std::getenv("PLIMO_TOOLS_DIR");
    return std::string(dir ? dir : ".") + "/plimo-phone-peer";
}

// Runs the peer for one connection on a free loopback port.
class Peer {
  public:
    explicit Peer(std::vector<std::string> args) {
        args.insert(args.begin(), {peer_path(), "--address", "127.0.0.1", "--port", "0", "--once"});
        int out[2];
        EXPECT_EQ(pipe(out), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        EXPECT_EQ(posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        FILE* stream = fdopen(out[0], "r");
        char line[128] = {};
        if (stream && fgets(line, sizeof line, stream)) {
            std::string text(line);
            port_ = std::atoi(text.substr(text.rfind(':') + 1).c_str());
        }
        if (stream) fclose(stream);
    }
    ~Peer() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    int port() const { return port_; }
    pid_t pid() const { return pid_; }
    // The exit status once the peer ends within `within`, or nothing.
    std::optional<int> wait_exit(std::chrono::milliseconds within) {
        auto deadline = std::chrono::steady_clock::now() + within;
        while (pid_ > 0 && std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            usleep(10000);
        }
        return std::nullopt;
    }

    // Everything the peer sends until it closes the connection (or 20 s pass), with the
    // arrival time of each chunk.
    struct Received {
        pp::Bytes bytes;
        std::vector<std::pair<std::size_t, std::uint64_t>> arrivals;  // (end offset, time)
    };
    Received receive_all() const {
        Received r;
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<std::uint16_t>(port_));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        timeval timeout{20, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            ADD_FAILURE() << "cannot connect to the peer";
            close(fd);
            return r;
        }
        std::uint8_t buffer[65536];
        ssize_t n;
        while ((n = recv(fd, buffer, sizeof buffer, 0)) > 0) {
            r.bytes.insert(r.bytes.end(), buffer, buffer + n);
            r.arrivals.emplace_back(r.bytes.size(), now_ns());
        }
        close(fd);
        return r;
    }

  private:
    pid_t pid_ = -1;
    int port_ = 0;
};

// Runs the peer with these arguments to its end (standard error dropped): its exit status.
int run_peer(std::vector<std::string> args) {
    args.insert(args.begin(), peer_path());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Cuts as the receiver does: from one 00 00 00 01 to the next, start code included; a 3-byte
// start code does not delimit. Bytes before the first start code are dropped.
std::vector<pp::Bytes> cut_units(const pp::Bytes& stream) {
    static const std::uint8_t start[4] = {0, 0, 0, 1};
    std::vector<std::size_t> at;
    for (auto it = stream.begin();
         (it = std::search(it, stream.end(), start, start + 4)) != stream.end(); it += 4) {
        at.push_back(static_cast<std::size_t>(it - stream.begin()));
    }
    std::vector<pp::Bytes> units;
    for (std::size_t i = 0; i < at.size(); ++i) {
        std::size_t end = i + 1 < at.size() ? at[i + 1] : stream.size();
        units.emplace_back(stream.begin() + static_cast<std::ptrdiff_t>(at[i]),
                           stream.begin() + static_cast<std::ptrdiff_t>(end));
    }
    return units;
}

int type_of(const pp::Bytes& unit) {
    return unit.size() > 4 ? unit[4] & 0x1F : 0;
}
std::string text_of(const pp::Bytes& unit) {
    return std::string(unit.begin() + 5, unit.end());
}

// Decodes units one by one with libavcodec, calling `picture` with each decoded picture.
class ReferenceDecoder {
  public:
    ReferenceDecoder() {
        av_log_set_level(AV_LOG_QUIET);
        const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
        c_ = avcodec_alloc_context3(codec);
        c_->flags |= AV_CODEC_FLAG_LOW_DELAY;
        c_->flags2 |= AV_CODEC_FLAG2_CHUNKS;
        EXPECT_EQ(avcodec_open2(c_, codec, nullptr), 0);
        packet_ = av_packet_alloc();
        frame_ = av_frame_alloc();
    }
    ~ReferenceDecoder() {
        av_frame_free(&frame_);
        av_packet_free(&packet_);
        avcodec_free_context(&c_);
    }
    // The frame code of the picture that this unit completes, or nothing.
    std::optional<std::optional<fc::Reading>> decode(const pp::Bytes& unit) {
        packet_->data = const_cast<std::uint8_t*>(unit.data());
        packet_->size = static_cast<int>(unit.size());
        avcodec_send_packet(c_, packet_);
        std::optional<std::optional<fc::Reading>> result;
        while (avcodec_receive_frame(c_, frame_) == 0) {
            result = fc::decode(frame_->data[0], frame_->width, frame_->height, frame_->linesize[0],
                                fc::PixelFormat::kYUV420P);
            av_frame_unref(frame_);
        }
        return result;
    }

  private:
    AVCodecContext* c_ = nullptr;
    AVPacket* packet_ = nullptr;
    AVFrame* frame_ = nullptr;
};

TEST(PhonePeer, ServesTheStreamWithStampsAndOrientation) {
    const std::uint64_t began = now_ns();
    Peer peer({"--size", "320x240", "--fps", "50", "--close-after", "14", "--idr-interval", "5",
               "--slices", "3", "--profile", "main", "--rotation", "90:150ms,180"});
    ASSERT_GT(peer.port(), 0);
    auto received = peer.receive_all();
    auto units = cut_units(received.bytes);
    ASSERT_FALSE(units.empty());
    EXPECT_EQ(units.front().size() > 4 ? 0 : 1, 0);
    ASSERT_EQ(std::vector<std::uint8_t>(received.bytes.begin(), received.bytes.begin() + 4),
              (std::vector<std::uint8_t>{0, 0, 0, 1}));

    ReferenceDecoder decoder;
    int rotation = -1;
    bool sps = false, pps = false;
    int slices_in_picture = 0;
    std::vector<fc::Reading> readings;
    for (const auto& unit : units) {
        const int type = type_of(unit);
        if (type == pp::kMetadata) {
            std::string text = text_of(unit);
            ASSERT_EQ(text.rfind("r=", 0), 0u) << text;
            rotation = std::stoi(text.substr(2));
            continue;
        }
        if (type == pp::kSps) sps = true;
        if (type == pp::kPps) pps = true;
        if (type == pp::kIdr && slices_in_picture == 0) {
            EXPECT_TRUE(sps && pps) << "IDR without parameter sets before it";
            EXPECT_GE(rotation, 0) << "no rotation sent before the IDR";
        }
        if (type == pp::kSlice || type == pp::kIdr) ++slices_in_picture;
        auto picture = decoder.decode(unit);
        if (picture) {
            EXPECT_EQ(slices_in_picture, 3);
            slices_in_picture = 0;
            sps = pps = false;
            ASSERT_TRUE(*picture) << "no frame code in picture " << readings.size();
            // The picture is drawn turned back by the announced rotation.
            EXPECT_EQ((*picture)->rotation, (360 - rotation) % 360)
                << "picture " << readings.size();
            readings.push_back(**picture);
        }
    }
    ASSERT_EQ(readings.size(), 14u);
    std::set<int> rotations;
    for (std::size_t n = 0; n < readings.size(); ++n) {
        EXPECT_EQ(readings[n].stamp.frame_number, n);
        EXPECT_GT(readings[n].stamp.send_time_ns, began);
        EXPECT_LT(readings[n].stamp.send_time_ns, received.arrivals.back().second);
        if (n) {
            EXPECT_GT(readings[n].stamp.send_time_ns, readings[n - 1].stamp.send_time_ns);
        }
        rotations.insert(readings[n].rotation);
    }
    // Both entries of the schedule: 90 holds at the first picture, 180 by the last (14 pictures
    // at 50 per second take at least 260 ms however slow the machine is).
    EXPECT_EQ(rotations, (std::set<int>{270, 180}));
}

TEST(PhonePeer, FaultModes) {
    auto units_of = [](const std::vector<std::string>& args) {
        std::vector<std::string> all = {"--size", "192x128", "--fps", "50", "--close-after", "4"};
        all.insert(all.end(), args.begin(), args.end());
        Peer peer(all);
        return cut_units(peer.receive_all().bytes);
    };
    auto pictures_in = [](const std::vector<pp::Bytes>& units) {
        int n = 0;
        for (const auto& u : units) {
            pp::Bytes payload(u.begin() + 4, u.end());
            n += pp::starts_picture(payload);
        }
        return n;
    };

    {
        SCOPED_TRACE("garbage after picture 1 sticks to its last unit");
        auto units = units_of({"--garbage-at", "1:300"});
        std::mt19937 random(12345);
        pp::Bytes garbage;
        for (int i = 0; i < 300; ++i)
            garbage.push_back(static_cast<std::uint8_t>(1 + random() % 255));
        int found = 0;
        for (const auto& u : units) {
            found += u.size() > 300 && std::equal(garbage.begin(), garbage.end(), u.end() - 300);
        }
        EXPECT_EQ(found, 1);
        EXPECT_EQ(pictures_in(units), 4);
    }
    {
        SCOPED_TRACE("a burst larger than 2 MiB");
        auto units = units_of({"--burst-at", "2"});
        auto burst = std::find_if(units.begin(), units.end(),
                                  [](const pp::Bytes& u) { return type_of(u) == pp::kFiller; });
        ASSERT_NE(burst, units.end());
        EXPECT_GT(burst->size(), 2097152u);
        EXPECT_EQ(pictures_in(units), 4);
    }
    {
        SCOPED_TRACE("a metadata unit that is not UTF-8");
        auto units = units_of({"--bad-metadata-at", "2", "--rotation", "90"});
        int bad = 0;
        for (const auto& u : units) {
            if (type_of(u) != pp::kMetadata) continue;
            std::string text = text_of(u);
            if (text.find('\xFF') != std::string::npos) {
                ++bad;
                EXPECT_EQ(text, "r=180\xFF\xFE");
            } else {
                EXPECT_EQ(text, "r=90");
            }
        }
        EXPECT_EQ(bad, 1);
    }
    {
        SCOPED_TRACE("a stall");
        auto started = std::chrono::steady_clock::now();
        auto units = units_of({"--stall-at", "1:600ms"});
        auto elapsed = std::chrono::steady_clock::now() - started;
        EXPECT_GE(elapsed, std::chrono::milliseconds(600));
        EXPECT_EQ(pictures_in(units), 4);
    }
}

// SIGUSR1 ends the rotation entry in force at once and SIGUSR2 closes the connection, so that a
// test turns and closes the phone when it has seen what it waits for.
TEST(PhonePeer, SignalsTurnTheRotationAndCloseTheConnection) {
    Peer peer({"--size", "192x128", "--fps", "50", "--idr-interval", "10", "--rotation",
               "0:3600s,90:3600s,180"});
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(peer.port()));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval timeout{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    pp::Bytes stream;
    bool closed = false;
    // Reads until `done` holds, the peer closes or 10 s pass; answers `done()`.
    auto receive_until = [&](const std::function<bool()>& done) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        std::uint8_t buffer[65536];
        while (!done() && !closed && std::chrono::steady_clock::now() < deadline) {
            ssize_t n = recv(fd, buffer, sizeof buffer, 0);
            if (n == 0) closed = true;
            if (n > 0) stream.insert(stream.end(), buffer, buffer + n);
        }
        return done();
    };
    // The rotations announced, in order, and the pictures sent after the last announcement.
    auto rotations = [&] {
        std::vector<int> announced;
        for (const auto& u : cut_units(stream))
            if (type_of(u) == pp::kMetadata) announced.push_back(std::stoi(text_of(u).substr(2)));
        return announced;
    };
    auto now_turned = [&](int degrees) {
        return [&, degrees] { return !rotations().empty() && rotations().back() == degrees; };
    };

    ASSERT_TRUE(receive_until(now_turned(0)));
    for (int degrees : {90, 180}) {
        ASSERT_EQ(kill(peer.pid(), SIGUSR1), 0);
        EXPECT_TRUE(receive_until(now_turned(degrees))) << "no turn to " << degrees;
    }
    // The last entry lasts for good: a further signal leaves it, over several IDRs.
    ASSERT_EQ(kill(peer.pid(), SIGUSR1), 0);
    std::size_t seen = rotations().size();
    EXPECT_TRUE(receive_until([&] { return rotations().size() >= seen + 3; }));
    auto announced = rotations();
    EXPECT_EQ(
        std::set<int>(announced.begin() + static_cast<std::ptrdiff_t>(seen) - 1, announced.end()),
        std::set<int>{180});
    EXPECT_EQ(announced.front(), 0);
    EXPECT_FALSE(closed);

    ASSERT_EQ(kill(peer.pid(), SIGUSR2), 0);
    receive_until([] { return false; });
    EXPECT_TRUE(closed) << "the connection stayed open";
    close(fd);
    EXPECT_EQ(peer.wait_exit(std::chrono::seconds(10)), 0)
        << "--once: the peer ends with its connection";
}

TEST(PhonePeer, ReplaysAFileBehindFourByteStartCodes) {
    av_log_set_level(AV_LOG_QUIET);
    pp::EncoderSettings settings;
    settings.width = 160;
    settings.height = 120;
    settings.slices = 2;
    pp::Bytes stream = pp::encode_test_stream(settings, 5);
    // Write it with 3-byte start codes, as some encoders do.
    auto units = pp::split_units(stream);
    pp::Bytes file_bytes;
    for (auto u : units) {
        file_bytes.insert(file_bytes.end(), {0, 0, 1});
        file_bytes.insert(file_bytes.end(), u.begin(), u.end());
    }
    auto path = std::filesystem::temp_directory_path() /
                ("phone-peer-" + std::to_string(getpid()) + ".h264");
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(file_bytes.data()),
               static_cast<std::streamsize>(file_bytes.size()));
    Peer peer({"--file", path.string(), "--rate", "100"});
    auto received = cut_units(peer.receive_all().bytes);
    std::filesystem::remove(path);

    std::vector<pp::Bytes> media;
    for (const auto& u : received) {
        if (type_of(u) != pp::kMetadata) media.emplace_back(u.begin() + 4, u.end());
    }
    ASSERT_EQ(media.size(), units.size());
    for (std::size_t i = 0; i < units.size(); ++i) {
        EXPECT_TRUE(std::equal(units[i].begin(), units[i].end(), media[i].begin(), media[i].end()))
            << i;
    }
}

// A stream written ahead of time carries the times since its start; replayed, picture n leaves
// no earlier than the start in the epoch file + n periods, the rotation metadata written with it
// leaves with the picture it announces (not with the one before), and nothing is added to it.
TEST(PhonePeer, ReplaysAWrittenStreamFromTheStartInTheEpochFile) {
    const auto dir =
        std::filesystem::temp_directory_path() / ("phone-peer-replay-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    struct RemoveAll {
        std::filesystem::path dir;
        ~RemoveAll() { std::filesystem::remove_all(dir); }
    } remove_dir{dir};
    const std::string stream = (dir / "stream.h264").string(), epoch = (dir / "epoch").string();
    ASSERT_EQ(run_peer({"--write-file", stream, "--pictures", "12", "--size", "192x128", "--fps",
                        "50", "--idr-interval", "5", "--rotation", "90"}),
              0);

    const std::uint64_t before = now_ns();
    Peer peer({"--file", stream, "--rate", "50", "--epoch-file", epoch});
    ASSERT_GT(peer.port(), 0);
    const auto received = peer.receive_all();
    const auto start = fc::read_epoch_file(epoch);
    ASSERT_TRUE(start) << "no start in the epoch file";
    EXPECT_GE(*start, before);
    ASSERT_FALSE(received.arrivals.empty());
    EXPECT_LE(*start, received.arrivals.front().second);

    constexpr std::uint64_t kPeriodNs = 20'000'000;
    fc::Epoch host(epoch);
    ReferenceDecoder decoder;
    std::size_t end = 0, arrival = 0, pictures = 0, metadata = 0, idrs = 0;
    for (const auto& unit : cut_units(received.bytes)) {
        end += unit.size();
        while (received.arrivals[arrival].first < end) ++arrival;
        const std::uint64_t arrived = received.arrivals[arrival].second;
        // Everything before a picture's first slice is sent with it; a later slice, with it too.
        const pp::Bytes payload(unit.begin() + 4, unit.end());
        const bool continues = (type_of(unit) == pp::kSlice || type_of(unit) == pp::kIdr) &&
                               !pp::starts_picture(payload);
        const std::size_t picture = continues ? pictures - 1 : pictures;
        EXPECT_GE(arrived, *start + picture * kPeriodNs) << "a unit of picture " << picture;
        pictures += pp::starts_picture(payload);
        if (type_of(unit) == pp::kMetadata) {
            ++metadata;
            EXPECT_EQ(text_of(unit), "r=90");
        }
        idrs += type_of(unit) == pp::kIdr;
        const auto decoded = decoder.decode(unit);
        if (!decoded) continue;
        ASSERT_TRUE(*decoded) << "no frame code in picture " << picture;
        const fc::Stamp stamp = (*decoded)->stamp;
        EXPECT_EQ(stamp.frame_number, picture);
        EXPECT_EQ(stamp.send_time_ns, picture * kPeriodNs);
        EXPECT_EQ((*decoded)->rotation, 270);
        // With the start added: when it was due to leave, before it arrived, well within 5 s.
        const auto sent = host.host_stamp(stamp);
        ASSERT_TRUE(sent);
        EXPECT_EQ(sent->send_time_ns, *start + picture * kPeriodNs);
        EXPECT_LE(sent->send_time_ns, arrived);
        EXPECT_LT(arrived - sent->send_time_ns, 5'000'000'000u);
    }
    EXPECT_EQ(pictures, 12u);
    // Once before each IDR, as the file has it: the replay adds none of its own.
    EXPECT_EQ(idrs, 3u);
    EXPECT_EQ(metadata, idrs);
}

// Readers add the start of the connection a picture came on: the file is read again when the
// frame numbers start again (a new connection), not while they go on.
TEST(Epoch, AddsTheConnectionsStartAndReadsItAgainWhenTheNumbersRestart) {
    const auto path =
        std::filesystem::temp_directory_path() / ("phone-peer-epoch-" + std::to_string(getpid()));
    auto write = [&](const std::string& text) { std::ofstream(path) << text; };
    fc::Epoch epoch(path.string());
    EXPECT_FALSE(epoch.host_stamp({0, 5})) << "no file yet";
    write("1000\n");
    EXPECT_EQ(epoch.host_stamp({1, 5}), (fc::Stamp{1, 1005}));
    write("9000\n");
    EXPECT_EQ(epoch.host_stamp({2, 7}), (fc::Stamp{2, 1007})) << "the same connection";
    EXPECT_EQ(epoch.host_stamp({0, 3}), (fc::Stamp{0, 9003})) << "a new connection";
    for (const char* bad : {"", "x12\n", "12x\n", "-5\n"}) {
        write(bad);
        EXPECT_EQ(fc::read_epoch_file(path.string()), std::nullopt) << bad;
    }
    std::filesystem::remove(path);
}

TEST(PhonePeer, RejectsBadOptions) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--size", "321x240"},
          {"--profile", "extreme"},
          {"--port", "70000"},
          {"--rotation", "ninety"},
          {"--rate", "0"},
          {"--write-file", "unused.h264"},  // without --pictures
          {"--epoch-file", "unused"}}) {    // live pictures carry host times
        EXPECT_EQ(run_peer(args), 2) << args[0] << " " << args[1];
    }
}

}  // namespace
