// plimo-bench-floor: the floor of the whole-road benchmark. A plain receiver of the phone stream:
// one TCP connection, units cut as the bytes arrive (a unit is complete when the next start code
// has come, as for any receiver of this stream), each handed to libzelk at once, and the frame
// code read from every picture libzelk completes. What any program could do at best with this
// stream, decoder and machine, measured the way the camera client measures Plimo.
//
//   plimo-bench-floor --address A [--port N] [--seconds T] [--warmup T] [--wait T] [--log PATH]
//
// Prints one line: "floor", the camera client's summary (frames, distinct, dropped,
// latency_median_ms, latency_p95_ms, ...) and its peak resident memory (peak_rss_kb). --log writes
// one CSV line per picture: when it was complete, its frame number and send time, when the bytes
// that completed its last unit arrived and when that unit was handed to libzelk. When
// PLIMO_PHONE_EPOCH_FILE names the replaying phone peer's --epoch-file, the codes' send times count
// from the stream's start, and the start written there is added (framecode/epoch.h).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <framecode/epoch.h>
#include <framecode/framecode.h>

#include "base/log.h"
#include "base/unique_fd.h"
#include "stats.h"
#include "zelk/zelk.h"

namespace {

std::uint64_t now_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000ull +
           static_cast<std::uint64_t>(ts.tv_nsec);
}

struct Options {
    std::string address;
    int port = 31415;
    double seconds = 10;
    double warmup_s =
        3;  // pictures of the first seconds are not counted: encoder and decoder start-up
    double wait_s = 20;
    std::optional<std::string> log;
};

std::optional<Options> parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (i + 1 >= argc) return std::nullopt;
        const std::string v = argv[++i];
        try {
            if (a == "--address")
                o.address = v;
            else if (a == "--port")
                o.port = std::stoi(v);
            else if (a == "--seconds")
                o.seconds = std::stod(v);
            else if (a == "--warmup")
                o.warmup_s = std::stod(v);
            else if (a == "--wait")
                o.wait_s = std::stod(v);
            else if (a == "--log")
                o.log = v;
            else
                return std::nullopt;
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }
    if (o.address.empty() || o.seconds <= 0 || o.warmup_s < 0) return std::nullopt;
    return o;
}

// Connects, trying again until the deadline: the phone peer may still be starting.
base::UniqueFd connect_to(const Options& o) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(o.port));
    if (inet_pton(AF_INET, o.address.c_str(), &addr.sin_addr) != 1) return {};
    const std::uint64_t deadline = now_ns() + static_cast<std::uint64_t>(o.wait_s * 1e9);
    for (;;) {
        base::UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (!fd) return {};
        if (connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
        if (now_ns() > deadline) return {};
        usleep(100'000);
    }
}

struct Picture {
    camera_client::FrameRecord record;
    std::uint64_t arrived_ns = 0;  // the receive that completed the picture's last unit
    std::uint64_t handed_ns = 0;   // that unit handed to libzelk
};

}  // namespace

int main(int argc, char** argv) {
    const auto parsed = parse(argc, argv);
    if (!parsed) {
        std::fprintf(
            stderr,
            "usage: plimo-bench-floor --address A [--port N] [--seconds T] [--warmup T] [--wait T] "
            "[--log PATH]\n");
        return 2;
    }
    const Options& o = *parsed;
    const auto epoch = plimo::framecode::Epoch::from_environment();
    ZelkVideo* video = nullptr;
    // As the application creates its decoder.
    if (zelk_video_new(&video, 0, 0, 0, 60, ZELK_COLOR_FORMAT_RGBA) != ZELK_OK) {
        log_error("plimo-bench-floor: libzelk makes no decoder");
        return 1;
    }
    base::UniqueFd connection = connect_to(o);
    const int fd = connection.get();
    if (fd < 0) {
        log_error("plimo-bench-floor: cannot connect to ", o.address, ":", o.port);
        return 1;
    }

    std::vector<std::uint8_t> bytes;  // received, not yet cut: bytes[head..]
    std::size_t head = 0;
    std::size_t searched = 0;  // where the search for the next start code goes on
    std::vector<Picture> pictures;
    std::optional<std::uint64_t> first_ns;
    unsigned long unreadable = 0;
    bool done = false;
    std::uint8_t chunk[65536];
    while (!done) {
        const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        const std::uint64_t arrived = now_ns();
        bytes.insert(bytes.end(), chunk, chunk + n);
        // Every unit that this receive completed, in order.
        for (;;) {
            // The unit starts at head (a start code); it ends at the next start code.
            std::size_t from = std::max(searched, head + 4);
            std::size_t end = std::string::npos;
            for (std::size_t i = from; i + 4 <= bytes.size(); ++i) {
                if (bytes[i] == 0 && bytes[i + 1] == 0 && bytes[i + 2] == 0 && bytes[i + 3] == 1) {
                    end = i;
                    break;
                }
            }
            if (end == std::string::npos) {
                searched = bytes.size() >= 3 ? std::max(head + 4, bytes.size() - 3) : head + 4;
                break;
            }
            const std::uint8_t* unit = bytes.data() + head;
            const std::size_t size = end - head;
            head = end;
            searched = head + 4;
            // Metadata units (the phone's rotation) are not for the decoder.
            if (size <= 4 || (unit[4] & 0x1F) == 31) continue;
            std::uint8_t* frame = nullptr;
            std::size_t frame_size = 0;
            const std::uint64_t handed = now_ns();
            zelk_video_decode_frame(video, unit, size, &frame, &frame_size);
            if (!frame) continue;
            Picture p;
            p.record.receive_ns = now_ns();
            p.arrived_ns = arrived;
            p.handed_ns = handed;
            const int width = static_cast<int>(zelk_video_get(video, "width"));
            const int height = static_cast<int>(zelk_video_get(video, "height"));
            if (width > 0 && height > 0) {
                const auto reading = plimo::framecode::decode(frame, width, height,
                                                              static_cast<int>(frame_size / height),
                                                              plimo::framecode::PixelFormat::kBGRA);
                if (reading) {
                    p.record.frame_number = reading->stamp.frame_number;
                    const auto stamp = epoch ? epoch->host_stamp(reading->stamp) : reading->stamp;
                    if (stamp) p.record.send_ns = stamp->send_time_ns;
                } else {
                    ++unreadable;
                }
            }
            if (!first_ns) first_ns = p.record.receive_ns;
            const double since_first = static_cast<double>(p.record.receive_ns - *first_ns) / 1e9;
            if (since_first >= o.warmup_s) pictures.push_back(p);
            if (since_first >= o.warmup_s + o.seconds) {
                done = true;
                break;
            }
        }
        // The cut bytes go now and then, so a cut costs the unit's length, not the buffer's.
        if (head > (1u << 20)) {
            bytes.erase(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(head));
            searched -= head;
            head = 0;
        }
    }
    connection.reset();
    zelk_video_free(video);

    if (o.log) {
        std::ofstream log(*o.log);
        log << "receive_ns,frame_number,send_ns,arrived_ns,handed_ns\n";
        for (const auto& p : pictures) {
            log << p.record.receive_ns << ','
                << (p.record.frame_number ? std::to_string(*p.record.frame_number) : "") << ','
                << (p.record.send_ns ? std::to_string(*p.record.send_ns) : "") << ','
                << p.arrived_ns << ',' << p.handed_ns << '\n';
        }
    }
    std::vector<camera_client::FrameRecord> records;
    for (const auto& p : pictures) records.push_back(p.record);
    if (unreadable)
        log_error("plimo-bench-floor: ", unreadable, " pictures without a readable code");
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("floor %s peak_rss_kb=%ld\n",
                camera_client::format_summary(camera_client::summarize(records)).c_str(),
                usage.ru_maxrss);
    return done ? 0 : 1;
}
