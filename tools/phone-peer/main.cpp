// plimo-phone-peer: plays the phone's companion app. Listens on TCP and sends every client the
// phone stream: H.264 units behind 4-byte start codes, parameter sets before every IDR, and
// metadata units (type 31) with the rotation "r=<degrees>".
#include <arpa/inet.h>
#include <getopt.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavutil/log.h>
}

#include "base/log.h"
#include "base/replace_file.h"
#include "base/unique_fd.h"
#include "phonepeer/annexb.h"
#include "phonepeer/encoder.h"
#include "phonepeer/pattern.h"

namespace pp = plimo::phonepeer;

namespace {

// Printed to standard output with exit code 0 for --help, and to standard error with exit code 2
// for an option getopt_long refuses. The defaults named in this text are plain words: whoever
// changes one in Options or in the encoder settings must change it here too.
const char kUsage[] = R"(Usage: plimo-phone-peer [options]

Serves the phone stream to every client that connects: H.264 units behind 4-byte start codes,
SPS and PPS before every IDR, and metadata units (type 31) "r=<degrees>" sent first, whenever the
rotation changes and before every IDR. Each client gets its own stream from frame 0 (an IDR).
Prints "listening on <address>:<port>" on standard output once it accepts connections.

Listening:
  --address ADDR         IPv4 address to listen on (default 0.0.0.0)
  --port N               TCP port (default 31415; 0 picks a free one)
  --once                 exit after the first connection ends

Generated source (the default): a moving test pattern encoded with libx264, zero-latency tuning.
Each picture carries its frame number and send time (CLOCK_MONOTONIC ns, taken just before the
picture is encoded) as a frame code, and a red square in its upright top left corner.
  --size WxH             picture size, even numbers (default 640x480)
  --fps N                frames per second (default 30)
  --bitrate N[k|M]       bits per second (default 2M)
  --profile P            baseline, main or high (default high)
  --idr-interval N       pictures from one IDR to the next (default 60)
  --slices N             slices per picture (default 1)
  --cabac | --cavlc      entropy coder (default: the profile's; baseline is always CAVLC)
  --preset NAME          x264 speed preset (default veryfast)
  --bframes N            B-frames between references (default 0); pictures then leave the
                         encoder up to N pictures late, in decoding order (not with baseline)
  --x264-params TEXT     more x264 options, "key=value:...", applied last, for streams of other
                         encoders' kinds: "intra-refresh=1" (no IDR after the first; the pictures
                         are refreshed column by column, a recovery point at each round's start),
                         "open-gop=1" (with --bframes), "keyint=600"
  --headers-once         SPS and PPS only before the first picture, not before every IDR
  --write-file PATH      write N pictures of the generated stream to PATH as one connection would
  --pictures N           get them (rotation metadata and all), and exit without listening. Their
                         codes' send times count from the stream's start (picture n at n/fps s),
                         for a replay with --epoch-file, where no encoder limits the rate

File source:
  --file PATH            replay this .h264 (Annex B) file instead, one picture at a time; a file
                         with its own metadata units is sent as it is, one without gets the
                         rotation metadata of --rotation
  --rate FPS             pictures per second of the replay (default 30): picture n leaves n/FPS s
                         after the connection's start
  --loop                 start the file again at its end (default: close the connection)
  --epoch-file PATH      write into PATH when the file's stream starts on a connection (and again
                         at each loop), CLOCK_MONOTONIC ns: what a reader adds to the send times of
                         a file from --write-file, replayed at the --fps it was written with

Rotation:
  --rotation SCHEDULE    comma-separated DEGREES[:DURATION] entries, DURATION in s or ms, e.g.
                         "0:2s,90" (0 for 2 s, then 90 for good). When every entry has a duration
                         the schedule repeats. The generated picture is drawn turned
                         counter-clockwise by the rotation, as a phone's sensor delivers it, so
                         that turning it clockwise by the rotation makes it upright.

Signals (for tests that act when they have seen something rather than after a fixed time):
  SIGUSR1                every connection's rotation moves on to the schedule's next entry at once
                         (the entry in force ends now; one that lasts for good stays)
  SIGUSR2                every connection closes after its current picture

Fault modes (frame numbers count pictures sent on the connection, from 0):
  --close-after N        close the connection after N pictures
  --stall-at N:SECONDS   after picture N, send nothing for SECONDS, then go on
  --garbage-at N[:BYTES] after picture N, send BYTES random non-zero bytes (default 1000); they
                         contain no start code, so they stick to the end of the last unit
  --burst-at N[:BYTES]   after picture N, send one filler unit (type 12) of BYTES bytes in one go
                         (default 3145728, more than 2 MiB)
  --damage-until N       pictures before N have every unit after its header byte overwritten
                         with random bytes, parameter sets included (a broken phone)
  --bad-metadata-at N    before picture N, send a metadata unit that is not UTF-8: "r=" and the
                         next rotation's digits followed by the bytes FF FE
  --help                 this text
)";

// What the command line asked for. parse fills it once; after that every connection thread reads
// the same object through a reference and without a lock, so nothing may write to it once serving
// has begun.
struct Options {
    std::string address = "0.0.0.0";
    int port = 31415;
    bool once = false;
    pp::EncoderSettings encoder;
    std::string file;
    double rate = 30;
    bool loop = false;
    std::string epoch_file;
    std::string write_file;
    long pictures = 0;
    // An entry without a duration lasts for good, so the default is 0 degrees for ever. The list
    // is never empty: --rotation clears it but adds at least one entry or ends the program, and
    // rotation_at relies on that when it takes the last one.
    std::vector<std::pair<int, std::optional<double>>> rotation{{0, std::nullopt}};
    // For this and the other optional faults, no value means the fault is off. Frame number 0 is a
    // valid place for a fault, so it could not serve as the mark for "off".
    std::optional<long> close_after;
    std::optional<std::pair<long, double>> stall;
    std::optional<std::pair<long, std::size_t>> garbage;
    std::optional<std::pair<long, std::size_t>> burst;
    std::optional<long> bad_metadata;
    long damage_until = 0;
};

// Counts of SIGUSR1 and SIGUSR2 received; each connection acts on those that came after it began.
std::atomic<int> turn_signals{0};
// These only ever grow. A flag that a connection cleared would be used up by the first one to see
// it, whereas with a count each connection compares against its own last seen value and one signal
// reaches them all.
std::atomic<int> close_signals{0};
// An atomic built on a lock could deadlock if the signal interrupted the thread that holds that
// lock.
static_assert(std::atomic<int>::is_always_lock_free, "set from a signal handler");

// Does nothing but count, since very little is allowed inside a signal handler. The sessions look
// at the counts once per picture and do the real work there.
void on_signal(int number) {
    if (number == SIGUSR1) turn_signals.fetch_add(1);
    if (number == SIGUSR2) close_signals.fetch_add(1);
}

// The seconds are widened to 64 bits before the multiplication, so 5 s and 20 ns give 5000000020
// without overflow.
std::uint64_t now_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000ull +
           static_cast<std::uint64_t>(ts.tv_nsec);
}

// Ends the whole process, all connections included, so it suits start-up errors and a failed
// accept, not trouble on one connection. Being noreturn lets the parse functions end in a call to
// it without returning a value.
[[noreturn]] void fail(const std::string& message) {
    log_error("plimo-phone-peer: ", message);
    std::exit(2);
}

// Accepts non-negative whole numbers only. stol stops at the first character it can't use, so the
// check of `used` is what refuses "12x". Empty text and numbers too large for a long make stol
// throw, and end in fail as well.
long parse_long(const std::string& text, const char* what) {
    try {
        std::size_t used = 0;
        long value = std::stol(text, &used);
        if (used == text.size() && value >= 0) return value;
    } catch (const std::exception&) {
    }
    fail(std::string("invalid ") + what + ": " + text);
}

// Gives seconds; a number without a unit counts as seconds.
double parse_seconds(std::string text) {
    double scale = 1;
    // "ms" has to be tried before "s", because "250ms" ends in both: here it becomes 250 * 0.001 =
    // 0.25, while the other branch would leave "250m", which is refused. The length checks keep a
    // bare unit from turning into an empty number.
    if (text.size() > 2 && text.ends_with("ms")) {
        scale = 0.001;
        text.resize(text.size() - 2);
    } else if (text.size() > 1 && text.back() == 's') {
        text.pop_back();
    }
    try {
        std::size_t used = 0;
        double value = std::stod(text, &used);
        if (used == text.size() && value >= 0) return value * scale;
    } catch (const std::exception&) {
    }
    fail("invalid duration: " + text);
}

// "N" or "N:X"
std::pair<long, std::string> split_at(const std::string& text) {
    // "12:5s" gives 12 and "5s". Both "12" and "12:" give an empty second part, which the callers
    // take as "use the default" or, for --stall-at, refuse.
    auto colon = text.find(':');
    if (colon == std::string::npos) return {parse_long(text, "frame number"), ""};
    return {parse_long(text.substr(0, colon), "frame number"), text.substr(colon + 1)};
}

Options parse(int argc, char** argv) {
    // The values start above the range of a char, so none can be mistaken for a character that
    // getopt_long returns itself, such as '?' for an unknown option.
    enum {
        kAddress = 256,
        kPort,
        kOnce,
        kSize,
        kFps,
        kBitrate,
        kProfile,
        kIdr,
        kSlices,
        kCabac,
        kCavlc,
        kPreset,
        kFile,
        kRate,
        kLoop,
        kRotation,
        kClose,
        kStall,
        kGarbage,
        kBurst,
        kBadMeta,
        kBframes,
        kDamage,
        kX264Params,
        kHeadersOnce,
        kWriteFile,
        kPictures,
        kEpochFile,
        kHelp
    };
    // With a null flag pointer getopt_long returns the last field, which is the enum value
    // switched on below. The all-zero entry marks the table's end.
    static const option kOptions[] = {
        {"address", required_argument, nullptr, kAddress},
        {"port", required_argument, nullptr, kPort},
        {"once", no_argument, nullptr, kOnce},
        {"size", required_argument, nullptr, kSize},
        {"fps", required_argument, nullptr, kFps},
        {"bitrate", required_argument, nullptr, kBitrate},
        {"profile", required_argument, nullptr, kProfile},
        {"idr-interval", required_argument, nullptr, kIdr},
        {"slices", required_argument, nullptr, kSlices},
        {"cabac", no_argument, nullptr, kCabac},
        {"cavlc", no_argument, nullptr, kCavlc},
        {"preset", required_argument, nullptr, kPreset},
        {"file", required_argument, nullptr, kFile},
        {"rate", required_argument, nullptr, kRate},
        {"loop", no_argument, nullptr, kLoop},
        {"rotation", required_argument, nullptr, kRotation},
        {"close-after", required_argument, nullptr, kClose},
        {"stall-at", required_argument, nullptr, kStall},
        {"garbage-at", required_argument, nullptr, kGarbage},
        {"burst-at", required_argument, nullptr, kBurst},
        {"bad-metadata-at", required_argument, nullptr, kBadMeta},
        {"bframes", required_argument, nullptr, kBframes},
        {"damage-until", required_argument, nullptr, kDamage},
        {"x264-params", required_argument, nullptr, kX264Params},
        {"headers-once", no_argument, nullptr, kHeadersOnce},
        {"write-file", required_argument, nullptr, kWriteFile},
        {"pictures", required_argument, nullptr, kPictures},
        {"epoch-file", required_argument, nullptr, kEpochFile},
        {"help", no_argument, nullptr, kHelp},
        {nullptr, 0, nullptr, 0},
    };
    Options o;
    int c;
    // The empty short option string leaves only the long names. Options are applied in the order
    // given, so a repeated one replaces the earlier value; checks that involve two options wait
    // until after the loop, when the order no longer matters.
    while ((c = getopt_long(argc, argv, "", kOptions, nullptr)) != -1) {
        // optarg is null for options that take no argument, and a std::string must not be built
        // from null.
        std::string arg = optarg ? optarg : "";
        switch (c) {
            case kAddress:
                o.address = arg;
                break;
            case kPort: {
                long port = parse_long(arg, "port");
                if (port > 65535) fail("invalid port: " + arg);
                o.port = static_cast<int>(port);
                break;
            }
            case kOnce:
                o.once = true;
                break;
            // Only the form is checked here: "640x480" is cut at the first x into 640 and 480, and
            // a missing number on either side fails in parse_long.
            case kSize: {
                auto x = arg.find('x');
                if (x == std::string::npos) fail("invalid size: " + arg);
                o.encoder.width = static_cast<int>(parse_long(arg.substr(0, x), "width"));
                o.encoder.height = static_cast<int>(parse_long(arg.substr(x + 1), "height"));
                break;
            }
            case kFps:
                o.encoder.fps = static_cast<int>(parse_long(arg, "frame rate"));
                break;
            case kBitrate: {
                std::int64_t scale = 1;
                if (!arg.empty() && (arg.back() == 'k' || arg.back() == 'K')) scale = 1000;
                if (!arg.empty() && (arg.back() == 'm' || arg.back() == 'M')) scale = 1000000;
                // The suffix goes before the number is parsed, as parse_long refuses trailing
                // letters: "2M" becomes 2 * 1000000 = 2000000. A lone "k" leaves empty text, which
                // is refused too.
                if (scale != 1) arg.pop_back();
                o.encoder.bitrate = parse_long(arg, "bitrate") * scale;
                break;
            }
            case kProfile:
                o.encoder.profile = arg;
                break;
            case kIdr:
                o.encoder.idr_interval = static_cast<int>(parse_long(arg, "IDR interval"));
                break;
            case kSlices:
                o.encoder.slices = static_cast<int>(parse_long(arg, "slice count"));
                break;
            case kBframes:
                o.encoder.bframes = static_cast<int>(parse_long(arg, "B-frame count"));
                break;
            case kDamage:
                o.damage_until = parse_long(arg, "frame number");
                break;
            case kX264Params:
                o.encoder.x264_params = arg;
                break;
            case kHeadersOnce:
                o.encoder.headers_once = true;
                break;
            case kCabac:
                o.encoder.cabac = true;
                break;
            case kCavlc:
                o.encoder.cabac = false;
                break;
            case kPreset:
                o.encoder.preset = arg;
                break;
            case kFile:
                o.file = arg;
                break;
            case kRate: {
                std::size_t used = 0;
                try {
                    o.rate = std::stod(arg, &used);
                } catch (const std::exception&) {
                    used = 0;
                }
                // Written as a negated comparison so that NaN is refused along with zero and
                // negative numbers. Session::run divides by this rate to find when a picture is
                // due.
                if (used != arg.size() || !(o.rate > 0)) fail("invalid rate: " + arg);
                break;
            }
            case kLoop:
                o.loop = true;
                break;
            case kEpochFile:
                o.epoch_file = arg;
                break;
            case kWriteFile:
                o.write_file = arg;
                break;
            case kPictures:
                o.pictures = parse_long(arg, "picture count");
                break;
            case kRotation: {
                // The schedule replaces the default entry, or an earlier --rotation, rather than
                // adding to it.
                o.rotation.clear();
                std::size_t pos = 0;
                // "0:2s,90" gives the entries {0, 2 s} and {90, none}. The bound is <= so that a
                // trailing comma, as in "0:2s,", still leads to one more round with an empty
                // entry, which parse_long refuses instead of it passing unnoticed.
                while (pos <= arg.size()) {
                    auto comma = arg.find(',', pos);
                    std::string entry = arg.substr(
                        pos, comma == std::string::npos ? std::string::npos : comma - pos);
                    auto colon = entry.find(':');
                    // Without a colon the position is npos, and substr then takes the whole entry
                    // as the degrees.
                    long degrees = parse_long(entry.substr(0, colon), "rotation");
                    std::optional<double> duration;
                    if (colon != std::string::npos)
                        duration = parse_seconds(entry.substr(colon + 1));
                    o.rotation.emplace_back(static_cast<int>(degrees), duration);
                    if (comma == std::string::npos) break;
                    pos = comma + 1;
                }
                break;
            }
            case kClose:
                o.close_after = parse_long(arg, "frame count");
                break;
            case kStall: {
                auto [n, rest] = split_at(arg);
                // Unlike the byte counts of --garbage-at and --burst-at, the length of a stall has
                // no default.
                if (rest.empty()) fail("--stall-at needs N:SECONDS");
                o.stall = {{n, parse_seconds(rest)}};
                break;
            }
            case kGarbage: {
                auto [n, rest] = split_at(arg);
                o.garbage = {{n, rest.empty()
                                     ? 1000
                                     : static_cast<std::size_t>(parse_long(rest, "byte count"))}};
                break;
            }
            case kBurst: {
                auto [n, rest] = split_at(arg);
                o.burst = {{n, rest.empty()
                                   ? 3145728
                                   : static_cast<std::size_t>(parse_long(rest, "byte count"))}};
                break;
            }
            case kBadMeta:
                o.bad_metadata = parse_long(arg, "frame number");
                break;
            case kHelp:
                std::fputs(kUsage, stdout);
                std::exit(0);
            // getopt_long has already named the unknown option or the missing argument on standard
            // error by the time this is reached.
            default:
                std::fputs(kUsage, stderr);
                std::exit(2);
        }
    }
    if (optind < argc) fail(std::string("unexpected argument: ") + argv[optind]);
    if (!o.write_file.empty() && (o.pictures <= 0 || !o.file.empty()))
        fail("--write-file needs --pictures N (N > 0) and no --file");
    if (o.write_file.empty() && o.pictures) fail("--pictures goes with --write-file");
    // Live pictures carry host times already: a start to add would make them wrong.
    if (!o.epoch_file.empty() && o.file.empty()) fail("--epoch-file goes with --file");
    return o;
}

// The length of one round of the rotation entries when every entry has a duration (they repeat),
// else none (the last entry lasts for good).
std::optional<double> rotation_cycle(const Options& o) {
    // A schedule whose durations are all zero counts as having no round. The callers divide by the
    // result or pass it to fmod, so it must never be zero.
    double total = 0;
    for (const auto& entry : o.rotation) {
        if (!entry.second) return std::nullopt;
        total += *entry.second;
    }
    if (total > 0) return total;
    return std::nullopt;
}

// The rotation in force `elapsed` seconds into a connection.
int rotation_at(const Options& o, double elapsed) {
    // With "0:2s,90:3s" a round takes 5 s. At 8 s the remainder is 3; the first entry takes 2 of
    // it, and the 1 s left falls within the second, so the result is 90. At exactly 2 s the first
    // entry is over and 90 is in force.
    if (const auto cycle = rotation_cycle(o)) elapsed = std::fmod(elapsed, *cycle);
    for (const auto& [degrees, duration] : o.rotation) {
        if (!duration || elapsed < *duration) return degrees;
        elapsed -= *duration;
    }
    // Reached when every duration is zero, as no entry then covers any time; the last one wins.
    return o.rotation.back().first;
}

// The time into a connection at which the rotation entry in force `elapsed` seconds into it ends,
// or none when that entry lasts for good.
std::optional<double> rotation_entry_end(const Options& o, double elapsed) {
    double base = 0;
    // Counts from the start of the current round, not of the connection. With "0:2s,90:3s" at 8 s,
    // base is 5 and the first entry ended at 7, so the answer is 10.
    if (const auto cycle = rotation_cycle(o)) base = std::floor(elapsed / *cycle) * *cycle;
    double end = base;
    for (const auto& [degrees, duration] : o.rotation) {
        if (!duration) return std::nullopt;
        end += *duration;
        // The strict comparison makes the result lie after `elapsed`. A caller that jumps to the
        // returned time and asks again therefore gets the end of the following entry, which is how
        // several turns in a row each advance by one.
        if (elapsed < end) return end;
    }
    return std::nullopt;
}

// The unit is one header byte holding just the type, then the text without a terminator: "r=90"
// makes five bytes. It is added to what `out` already holds, so the order of calls is the order on
// the wire.
void append_metadata(pp::Bytes& out, const std::string& text) {
    pp::Bytes unit{static_cast<std::uint8_t>(pp::kMetadata)};
    unit.insert(unit.end(), text.begin(), text.end());
    pp::append_unit(out, unit);
}

// Blocks until the kernel has taken all the bytes, so a client that reads slowly holds up its own
// session. False means the connection can't be used any more. An empty buffer succeeds without a
// call to send.
bool send_all(int fd, const pp::Bytes& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        // send may take only part of the buffer, hence the loop. MSG_NOSIGNAL turns writing to a
        // closed connection into an error; the SIGPIPE raised otherwise would end the process and
        // every other client's stream with it.
        ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

// One picture's worth of units, whichever source made them.
using Picture = std::vector<std::span<const std::uint8_t>>;

// False for an empty picture, which occurs while an encoder with B-frames still holds its first
// pictures back.
bool has_idr(const Picture& units) {
    for (auto u : units)
        if (pp::unit_type(u) == pp::kIdr) return true;
    return false;
}

// The rotation goes first, whenever it changes and before every IDR, so that a receiver that
// starts at any IDR knows it.
void announce_rotation(pp::Bytes& out, int rotation, bool idr, int& last_rotation) {
    // Callers start last_rotation at -1, a value parse_long refuses as a rotation, so the first
    // call announces whatever the schedule says even if no IDR comes with it.
    if (rotation != last_rotation || idr) {
        append_metadata(out, "r=" + std::to_string(rotation));
        last_rotation = rotation;
    }
}

// The time since the stream's start that picture n's code carries in a written stream.
std::uint64_t stream_time_ns(long n, int fps) {
    // Multiplies before dividing, so the rounding stays below 1 ns and doesn't add up: at 30 fps
    // picture 1 is at 33333333 ns and picture 30 at exactly 1000000000 ns.
    return static_cast<std::uint64_t>(n) * 1'000'000'000ull / static_cast<std::uint64_t>(fps);
}

// Writes the generated stream of o.pictures pictures to o.write_file, as one connection gets it,
// but with the pictures' times in their codes counted from the stream's start, since the time
// they will be sent is not known yet.
void write_stream(const Options& o) {
    // Built before the file is opened, so that settings the encoder rejects throw while an
    // existing file at that path is still whole.
    pp::Encoder encoder(o.encoder);
    pp::TestPattern pattern(o.encoder.width, o.encoder.height);
    std::ofstream file(o.write_file, std::ios::binary | std::ios::trunc);
    if (!file) fail("cannot write " + o.write_file);
    int last_rotation = -1;
    // Frames one batch of encoder output as Session::run does: the rotation first if it is due,
    // then each unit. last_rotation is captured by reference and carries over from call to call.
    auto put = [&](const std::vector<pp::Bytes>& encoded, int rotation) {
        Picture units(encoded.begin(), encoded.end());
        pp::Bytes out;
        announce_rotation(out, rotation, has_idr(units), last_rotation);
        for (auto u : units) pp::append_unit(out, u);
        file.write(reinterpret_cast<const char*>(out.data()),
                   static_cast<std::streamsize>(out.size()));
    };
    // Declared outside the loop because the flush after it still needs the last picture's
    // rotation.
    int rotation = 0;
    for (long n = 0; n < o.pictures; ++n) {
        rotation = rotation_at(o, static_cast<double>(n) / o.encoder.fps);
        pattern.draw(encoder.picture(), static_cast<std::uint32_t>(n),
                     stream_time_ns(n, o.encoder.fps), rotation);
        put(encoder.encode(), rotation);
    }
    // With B-frames the encoder still holds pictures when the loop ends; without this the file
    // would lack its last ones.
    put(encoder.flush(), rotation);
    // Closing writes out what is still buffered, so an error such as a full disk may show only
    // now. The stream also remembers earlier failed writes, which makes one check after the close
    // enough.
    file.close();
    if (!file) fail("cannot write " + o.write_file);
}

// The host time (CLOCK_MONOTONIC ns, which steady_clock is here) of a steady_clock time point.
std::uint64_t host_ns(std::chrono::steady_clock::time_point t) {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
}

// One client's connection, from its first picture to its end, run on a single thread. It owns
// neither the options, the descriptor nor the file's pictures; all three must outlive it.
class Session {
  public:
    Session(const Options& o, int fd, const std::vector<Picture>* file_pictures,
            bool file_has_metadata)
        : o_(o), fd_(fd), file_(file_pictures), file_has_metadata_(file_has_metadata) {}

    void run() {
        // Both stay empty when a file is replayed. Otherwise each session has its own, so clients
        // share no encoder state and each gets a stream that starts at frame 0.
        std::optional<pp::Encoder> encoder;
        std::optional<pp::TestPattern> pattern;
        if (!file_) {
            encoder.emplace(o_.encoder);
            pattern.emplace(o_.encoder.width, o_.encoder.height);
        }
        const double fps = file_ ? o_.rate : o_.encoder.fps;
        // Moves back by every SIGUSR1, so that the rotation schedule runs ahead to its next entry.
        auto started = std::chrono::steady_clock::now();
        // Sending follows this origin and the rotation follows `started`. A stall moves only this
        // one, so the schedule goes on running during the stall; a SIGUSR1 moves only the other,
        // so the pictures keep their pace.
        auto clock_origin = started;  // moves forward by every stall, so no catch-up burst follows
        int last_rotation = -1;
        // Signals that came before this connection are taken as seen and have no effect on it.
        int turns_seen = turn_signals.load(), closes_seen = close_signals.load();
        for (long n = 0;; ++n) {
            // Tested before the wait, so --close-after 3 sends pictures 0, 1 and 2 and closes
            // right after the last, not one interval later. With 0 the connection closes with
            // nothing sent.
            if (o_.close_after && n >= *o_.close_after) return;
            // Each due time is counted from the origin, not from the previous picture, so small
            // delays don't add up: at 30 fps picture 90 is due at 3 s. When sending has fallen
            // behind, this returns at once until the stream has caught up.
            std::this_thread::sleep_until(clock_origin + std::chrono::duration<double>(n / fps));
            // Placed after the wait, so that a SIGUSR2 arriving during it stops the connection
            // before another picture leaves.
            if (close_signals.load() != closes_seen) return;
            double elapsed =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
            // One round per signal not yet acted on. The count is read once, so signals that
            // arrive meanwhile wait for the next picture. With "0:2s,90" and a signal at 0.5 s,
            // `started` moves back by 1.5 s and the rotation becomes 90; a further signal finds no
            // end and changes nothing.
            for (const int turns = turn_signals.load(); turns_seen != turns; ++turns_seen) {
                if (auto end = rotation_entry_end(o_, elapsed)) {
                    started -= std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                        std::chrono::duration<double>(*end - elapsed));
                    // Set to the exact end rather than measured again: the cast above drops
                    // fractions of a clock tick, which could leave the time just short of the end
                    // and the old entry still in force.
                    elapsed = *end;
                }
            }
            const int rotation = rotation_at(o_, elapsed);

            pp::Bytes out;
            // Owns the bytes that `units` points into for a generated picture, so it has to live
            // until they have been copied into `out`.
            std::vector<pp::Bytes> encoded;
            Picture units;
            if (file_) {
                // Keeps the modulo below from dividing by zero.
                if (file_->empty()) return;
                // n goes on counting through the repeats, so due times and fault positions do too:
                // with 100 pictures, n = 205 sends picture 5 of the third pass.
                std::size_t index = static_cast<std::size_t>(n) % file_->size();
                if (!o_.loop && static_cast<std::size_t>(n) >= file_->size()) return;
                units = (*file_)[index];
                // Written before the stream's first picture leaves, so a reader that sees the
                // frame numbers start again finds this start.
                if (index == 0 && !o_.epoch_file.empty()) {
                    // The due time of the pass's first picture, not the moment it really leaves.
                    // For the second pass of 100 pictures at 25 per second that is the origin plus
                    // 4 s.
                    const auto start =
                        clock_origin +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            std::chrono::duration<double>(n / fps));
                    const std::string text = std::to_string(host_ns(start)) + "\n";
                    // The exception ends only this connection: serve catches and logs it.
                    if (const int error =
                            base::replace_file(o_.epoch_file, text, 0644, base::Sync::none))
                        throw std::runtime_error("cannot write " + o_.epoch_file + ": " +
                                                 std::strerror(error));
                }
            } else {
                pattern->draw(encoder->picture(), static_cast<std::uint32_t>(n), now_ns(),
                              rotation);
                // With B-frames this may give the units of an earlier picture or none at all.
                // `out` can then be empty, which send_all accepts.
                encoded = encoder->encode();
                for (const auto& u : encoded) units.emplace_back(u);
            }
            const bool idr = has_idr(units);

            if (o_.bad_metadata && n == *o_.bad_metadata) {
                // At rotation 270 this gives (270 + 90) % 360 = 0, so "r=0" and the two bytes,
                // neither of which can occur in UTF-8. The number differs from the true rotation,
                // so a receiver that used the digits anyway would visibly turn the picture
                // wrongly.
                std::string text = "r=" + std::to_string((rotation + 90) % 360) + "\xFF\xFE";
                append_metadata(out, text);
            }
            // last_rotation doesn't know about the malformed unit above, so that unit neither
            // causes nor suppresses a proper announcement.
            if (!file_has_metadata_) announce_rotation(out, rotation, idr, last_rotation);
            if (n < o_.damage_until) {
                // Seeded with the frame number, so a picture is damaged the same way on every run
                // and a failing test can be repeated.
                std::mt19937 random(static_cast<std::uint32_t>(n));
                for (auto u : units) {
                    pp::Bytes damaged(u.begin(), u.end());
                    // Starts at 1 to leave the header byte, and with it the unit's type, intact.
                    // The new values run from 1 to 255: without a zero byte no start code can
                    // appear inside the unit, so the receiver still finds the same unit
                    // boundaries.
                    for (std::size_t i = 1; i < damaged.size(); ++i)
                        damaged[i] = static_cast<std::uint8_t>(1 + random() % 255);
                    pp::append_unit(out, damaged);
                }
            } else {
                for (auto u : units) pp::append_unit(out, u);
            }

            if (o_.garbage && n == o_.garbage->first) {
                // The fixed seed gives the same bytes on every run and every connection.
                std::mt19937 random(12345);
                for (std::size_t i = 0; i < o_.garbage->second; ++i) {
                    out.push_back(static_cast<std::uint8_t>(1 + random() % 255));
                }
            }
            if (o_.burst && n == o_.burst->first) {
                // The size includes the header byte, so a request for 0 bytes is raised to 1 to
                // leave room for it.
                pp::Bytes filler(o_.burst->second > 0 ? o_.burst->second : 1, 0xFF);
                filler[0] = pp::kFiller;
                pp::append_unit(out, filler);
            }
            // Metadata, units, garbage and burst leave together from one buffer. A failure here
            // means the client has gone, which is an ordinary end and isn't logged.
            if (!send_all(fd_, out)) return;
            if (o_.stall && n == o_.stall->first) {
                std::this_thread::sleep_for(std::chrono::duration<double>(o_.stall->second));
                // Moves the origin by the length of the pause, so the next picture comes one
                // normal interval later. After a 2 s stall at picture 30 with 30 fps, picture 31
                // is due at 31/30 + 2, about 3.03 s.
                clock_origin += std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                    std::chrono::duration<double>(o_.stall->second));
            }
        }
    }

  private:
    const Options& o_;
    int fd_;
    // Null selects the generated source. Otherwise the pictures are shared by all sessions, which
    // only read them.
    const std::vector<Picture>* file_;
    // The file carries its own rotation metadata (one written with --write-file).
    bool file_has_metadata_;
};

// Takes the descriptor by value, so it is closed when this returns, after the session has stopped
// using it, however the session ended.
void serve(const Options& o, base::UniqueFd fd, const std::vector<Picture>* file_pictures,
           bool file_has_metadata) {
    // An exception that left a thread's function would terminate the whole process, so one
    // session's failure is logged here and the other clients carry on.
    try {
        Session(o, fd.get(), file_pictures, file_has_metadata).run();
    } catch (const std::exception& e) {
        log_error("plimo-phone-peer: ", e.what());
    }
}

}  // namespace

int main(int argc, char** argv) {
    Options o = parse(argc, argv);
    av_log_set_level(AV_LOG_ERROR);
    // The default action of both signals is to end the process, so the handlers are in place
    // before the "listening" line tells a test that it may send them. SA_RESTART lets interrupted
    // system calls resume where the system supports it.
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGUSR1, &action, nullptr);
    sigaction(SIGUSR2, &action, nullptr);

    if (!o.write_file.empty()) {
        try {
            write_stream(o);
        } catch (const std::exception& e) {
            fail(e.what());
        }
        return 0;
    }

    // Check the encoder settings before listening, so that a bad option fails at once.
    pp::Bytes file_bytes;
    // These are views into file_bytes, not copies, so that buffer must stay unchanged for as long
    // as a session may be sending from them.
    std::vector<Picture> file_pictures;
    bool file_has_metadata = false;
    if (o.file.empty()) {
        try {
            // Built only to see whether the constructor throws, then dropped; each session makes
            // its own.
            pp::Encoder check(o.encoder);
        } catch (const std::exception& e) {
            fail(e.what());
        }
    } else {
        std::ifstream in(o.file, std::ios::binary);
        if (!in) fail("cannot read " + o.file);
        file_bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        file_pictures = pp::group_pictures(pp::split_units(file_bytes));
        if (file_pictures.empty()) fail(o.file + " holds no H.264 units");
        // A single metadata unit anywhere in the file is enough to turn off the announcements from
        // --rotation for the whole replay.
        for (const auto& picture : file_pictures)
            for (auto u : picture) file_has_metadata |= pp::unit_type(u) == pp::kMetadata;
    }

    int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (server < 0) fail(std::string("socket: ") + std::strerror(errno));
    // Lets a restarted program take the same port while connections of the previous run are still
    // in TIME_WAIT.
    int yes = 1;
    ::setsockopt(server, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // parse has limited the port to 65535, so the cast loses nothing.
    addr.sin_port = htons(static_cast<std::uint16_t>(o.port));
    if (::inet_pton(AF_INET, o.address.c_str(), &addr.sin_addr) != 1)
        fail("invalid address: " + o.address);
    if (::bind(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) {
        fail("cannot listen on " + o.address + ":" + std::to_string(o.port) + ": " +
             std::strerror(errno));
    }
    if (::listen(server, 8) < 0) fail(std::string("listen: ") + std::strerror(errno));
    // getsockname puts the bound address back into addr. With --port 0 that is the only way to
    // learn which port the system picked.
    socklen_t len = sizeof addr;
    ::getsockname(server, reinterpret_cast<sockaddr*>(&addr), &len);
    std::printf("listening on %s:%d\n", o.address.c_str(), ntohs(addr.sin_port));
    // Standard output to a pipe is buffered in blocks, and this process may run on without
    // printing more, so a test waiting for the line would otherwise never see it.
    std::fflush(stdout);

    const std::vector<Picture>* source = o.file.empty() ? nullptr : &file_pictures;
    for (;;) {
        int client = ::accept4(server, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
            // A signal, or a client that gave up before it was accepted, is no reason to stop
            // serving the others.
            if (errno == EINTR || errno == ECONNABORTED) continue;
            fail(std::string("accept: ") + std::strerror(errno));
        }
        // Served on this thread, so that the program ends only when the connection has.
        if (o.once) {
            serve(o, base::UniqueFd(client), source, file_has_metadata);
            return 0;
        }
        // std::thread copies its arguments, hence cref for the options. The detached threads use o
        // and file_pictures from this stack frame; that holds because the loop never returns once
        // a thread has been started.
        std::thread(serve, std::cref(o), base::UniqueFd(client), source, file_has_metadata)
            .detach();
    }
}
