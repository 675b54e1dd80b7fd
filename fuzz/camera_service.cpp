// What another process sends the camera service: bytes over a Unix stream socket with
// descriptors riding along. The input is a list of sends that go through a real socket pair into
// the Receiver, as the service reads them; every Frame with its descriptor is turned into a
// sample buffer as the service does, and the pixels of any buffer made are read through. Every
// message decoded must encode back to exactly its bytes.
//
// Input: records [op u8][length u16 LE][length bytes]. The op's low 3 bits pick the descriptors
// sent with the bytes (see Kind); bit 3 makes a Frame that begins the bytes describe the real
// surface: its surface section is XORed with the real description, so zeros there describe it
// exactly; bits 4-5 grow or shrink a crafted memfd by pages, bit 6 leaves it growable, bit 7
// sends the bytes in two halves (the descriptors with the first). An op of 0xFF sends nothing:
// its bytes become the mask XORed onto the crafted memfd's header.
//
// PLIMO_FUZZ_SEEDS=<folder> writes the seed corpus (real messages from encode()) and exits.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <CoreMedia/CoreMedia.h>
#include <CoreVideo/CoreVideo.h>
#include <IOSurface/IOSurface.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "camera_service/Frames.h"
#include "camera_service/Protocol.h"
#include "camera_service/Socket.h"
#include "cf/surface.h"

using namespace plimo_camera_service;

namespace {

using Bytes = std::vector<std::uint8_t>;

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "camera service: %s\n", what);
    std::abort();
}

enum Kind : std::uint8_t {
    kNone = 0,
    kSurface = 1,   // the real surface's descriptor
    kCrafted = 2,   // a sealed memfd holding a copy of it, header XORed with the mask
    kUnsealed = 3,  // the same copy, not sealed
    kPipe = 4,      // a pipe's read end
    kDevNull = 5,   // /dev/null
    kTwo = 6,       // the real surface and a pipe in one send
    kSocket = 7,    // a socket
};
constexpr std::uint8_t kDescribeReal = 0x08;
constexpr std::uint8_t kInHalves = 0x80;
constexpr std::uint8_t kMaskOp = 0xFF;

constexpr std::size_t kFrameSize = kHeaderSize + 152;
constexpr std::size_t kSurfaceOffset = kHeaderSize + 104;  // where a Frame's surface section begins
constexpr std::size_t kPage = 4096;

struct RealSurface {
    IOSurfaceRef surface = nullptr;
    int fd = -1;
    IOSurfaceSharedInfo info{};
    Bytes file;  // the descriptor's whole contents
};

const RealSurface& real() {
    static const RealSurface made = [] {
        RealSurface r;
        r.surface = cf::create_surface({64, 48, kCVPixelFormatType_32BGRA}).release();
        if (!r.surface) fail("cannot make the real surface");
        r.fd = IOSurfaceCreateFileDescriptor(r.surface, &r.info);
        if (r.fd < 0) fail("cannot get the real surface's descriptor");
        r.file.resize(r.info.file_size);
        if (pread(r.fd, r.file.data(), r.file.size(), 0) != static_cast<ssize_t>(r.file.size()))
            fail("cannot read the real surface's descriptor");
        return r;
    }();
    return made;
}

Bytes wire_description(const IOSurfaceSharedInfo& i) {
    Message m;
    m.type = MessageType::Frame;
    m.surface = {i.magic,
                 i.version,
                 i.id,
                 i.width,
                 i.height,
                 i.pixel_format,
                 i.bytes_per_element,
                 i.bytes_per_row,
                 i.alloc_size,
                 i.file_size};
    Bytes frame = encode(m);
    return Bytes(frame.begin() + kSurfaceOffset, frame.end());
}

// A memfd with the real surface's contents, its header XORed with `mask`, `pages` pages longer
// or shorter; sealed against shrinking (and growing unless `growable`) when `sealed`.
int memfd_copy(const Bytes& mask, int pages, bool sealed, bool growable) {
    Bytes file = real().file;
    for (std::size_t i = 0; i < mask.size() && i < kPage; ++i) file[i] ^= mask[i];
    const long long length =
        static_cast<long long>(file.size()) + pages * static_cast<long long>(kPage);
    file.resize(static_cast<std::size_t>(std::max(0LL, length)));
    int fd = memfd_create("fuzz-surface", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0) fail("memfd_create");
    if (!file.empty() && write(fd, file.data(), file.size()) != static_cast<ssize_t>(file.size()))
        fail("write memfd");
    if (sealed && fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | (growable ? 0 : F_SEAL_GROW)) != 0)
        fail("seal memfd");
    return fd;
}

bool send_with(int socket, const Bytes& bytes, const std::vector<int>& fds) {
    iovec iov{const_cast<std::uint8_t*>(bytes.data()), bytes.size()};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(2 * sizeof(int))] = {};
    if (!fds.empty()) {
        msg.msg_control = control;
        msg.msg_controllen = CMSG_SPACE(fds.size() * sizeof(int));
        cmsghdr* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(fds.size() * sizeof(int));
        std::memcpy(CMSG_DATA(c), fds.data(), fds.size() * sizeof(int));
    }
    return sendmsg(socket, &msg, MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

// What the service does with a Frame: a sample buffer over the descriptor, whose pixels must all
// be readable.
void take_frame(const Received& r) {
    CMSampleBufferRef buffer = sampleBufferFromFrame(r.message, r.fd.get());
    if (!buffer) return;
    auto image = static_cast<CVPixelBufferRef>(CMSampleBufferGetImageBuffer(buffer));
    IOSurfaceRef surface = image ? CVPixelBufferGetIOSurface(image) : nullptr;
    if (!surface) fail("a frame's sample buffer has no surface");
    if (IOSurfaceGetWidth(surface) != r.message.surface.width ||
        IOSurfaceGetHeight(surface) != r.message.surface.height ||
        IOSurfaceGetBytesPerRow(surface) != r.message.surface.bytes_per_row)
        fail("the surface made differs from its description");
    IOSurfaceLock(surface, kIOSurfaceLockReadOnly, nullptr);
    const auto* pixels =
        static_cast<const volatile std::uint8_t*>(IOSurfaceGetBaseAddress(surface));
    std::uint8_t sum = 0;
    const std::size_t row = IOSurfaceGetBytesPerRow(surface);
    for (std::size_t y = 0; y < IOSurfaceGetHeight(surface); ++y) sum ^= pixels[y * row + row - 1];
    IOSurfaceUnlock(surface, kIOSurfaceLockReadOnly, nullptr);
    (void)sum;
    CFRelease(buffer);
}

// Every message decoded encodes back to the very bytes it came from.
void check_round_trip(const Bytes& stream) {
    for (std::size_t at = 0; at < stream.size();) {
        DecodeResult r = decode(stream.data() + at, stream.size() - at);
        if (r.status != DecodeResult::Status::Ok) return;
        if (r.consumed < kHeaderSize || r.consumed > stream.size() - at)
            fail("decode consumed a wrong length");
        if (encode(r.message) !=
            Bytes(stream.begin() + static_cast<std::ptrdiff_t>(at),
                  stream.begin() + static_cast<std::ptrdiff_t>(at + r.consumed)))
            fail("a decoded message does not encode back to its bytes");
        at += r.consumed;
    }
}

// Reads and handles what has arrived, as the service's reader does. False when the service
// would drop the peer.
bool receive(Receiver& receiver, int socket) {
    for (;;) {
        Receiver::Status st = receiver.read(socket);
        if (st == Receiver::Status::NeedMore) return true;
        if (st == Receiver::Status::Closed) fail("the socket closed under the receiver");
        if (st == Receiver::Status::Bad) return false;
        Received r;
        while ((st = receiver.next(r)) == Receiver::Status::Message) {
            if (fdCount(r.message.type) != (r.fd.valid() ? 1u : 0u))
                fail("a message got the wrong descriptors");
            if (r.message.type == MessageType::Frame) take_frame(r);
        }
        if (st == Receiver::Status::Bad) return false;
    }
}

void write_seeds(const char* folder);

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (const char* folder = std::getenv("PLIMO_FUZZ_SEEDS")) {
        write_seeds(folder);
        std::exit(0);
    }
    real();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) fail("socketpair");
    UniqueFd sender(pair[0]), receiving(pair[1]);
    Receiver receiver;
    Bytes mask, stream;
    bool dropped = false;  // the service would have dropped this peer
    std::vector<UniqueFd> owned;

    for (std::size_t at = 0; at + 3 <= size && !dropped;) {
        const std::uint8_t op = data[at];
        const std::size_t length =
            std::min<std::size_t>(data[at + 1] | data[at + 2] << 8, size - at - 3);
        Bytes bytes(data + at + 3, data + at + 3 + length);
        at += 3 + length;
        if (op == kMaskOp) {
            mask = bytes;
            continue;
        }
        if ((op & kDescribeReal) && bytes.size() >= kFrameSize) {
            const Bytes description = wire_description(real().info);
            for (std::size_t i = 0; i < description.size(); ++i)
                bytes[kSurfaceOffset + i] ^= description[i];
        }
        const int pages = ((op >> 4) & 3) - 1;  // -1, 0, +1, +2
        std::vector<int> fds;
        auto own = [&](int fd) {
            if (fd < 0) fail("cannot make a descriptor");
            owned.emplace_back(fd);
            fds.push_back(fd);
        };
        switch (static_cast<Kind>(op & 7)) {
            case kNone:
                break;
            case kSurface:
                fds.push_back(real().fd);
                break;
            case kCrafted:
                own(memfd_copy(mask, pages, true, op & 0x40));
                break;
            case kUnsealed:
                own(memfd_copy(mask, pages, false, true));
                break;
            case kPipe:
            case kTwo: {
                int p[2];
                if (pipe2(p, O_CLOEXEC) != 0) fail("pipe");
                close(p[1]);
                if ((op & 7) == kTwo) fds.push_back(real().fd);
                own(p[0]);
                break;
            }
            case kDevNull:
                own(open("/dev/null", O_RDONLY | O_CLOEXEC));
                break;
            case kSocket: {
                int s[2];
                if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, s) != 0) fail("socketpair");
                close(s[1]);
                own(s[0]);
                break;
            }
        }
        // Descriptors need a byte to ride on.
        if (bytes.empty()) continue;
        const std::size_t first = (op & kInHalves) ? (bytes.size() + 1) / 2 : bytes.size();
        for (const auto& [from, to] :
             {std::pair{std::size_t{0}, first}, std::pair{first, bytes.size()}}) {
            if (from == to || dropped) continue;
            if (!send_with(sender.get(),
                           Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(from),
                                 bytes.begin() + static_cast<std::ptrdiff_t>(to)),
                           from == 0 ? fds : std::vector<int>{}))
                fail("send");
            owned.clear();  // the receiving end holds its own copies now
            dropped = !receive(receiver, receiving.get());
        }
        stream.insert(stream.end(), bytes.begin(), bytes.end());
    }
    check_round_trip(stream);
    return 0;
}

namespace {

void write_seed(const std::string& folder, const std::string& name,
                const std::vector<std::pair<std::uint8_t, Bytes>>& sends) {
    Bytes file;
    for (const auto& [op, bytes] : sends) {
        file.push_back(op);
        file.push_back(static_cast<std::uint8_t>(bytes.size()));
        file.push_back(static_cast<std::uint8_t>(bytes.size() >> 8));
        file.insert(file.end(), bytes.begin(), bytes.end());
    }
    std::ofstream out(folder + "/" + name, std::ios::binary);
    out.write(reinterpret_cast<const char*>(file.data()),
              static_cast<std::streamsize>(file.size()));
}

Bytes message(MessageType type, std::uint32_t stream = 0, std::uint64_t id = 0) {
    Message m;
    m.type = type;
    m.stream = stream;
    m.request = 7;
    m.id = id;
    m.sequence = 3;
    m.host_time_ns = 123456789;
    return encode(m);
}

// A Frame as a client sends it, whose surface section, XORed with the real surface's description
// by kDescribeReal, describes that surface.
Bytes frame_relative_to_real(std::uint32_t stream, std::uint64_t id) {
    Message m;
    m.type = MessageType::Frame;
    m.stream = stream;
    m.id = id;
    m.sequence = 1;
    m.host_time_ns = 1000000;
    m.duration = {1, 30, 1, 0};
    m.presentation = {90000, 90000, 1, 0};
    m.decode = {0, 0, 0, 0};
    return encode(m);  // surface section all zeros
}

void write_seeds(const char* where) {
    const std::string folder(where);
    auto join = [](std::initializer_list<Bytes> parts) {
        Bytes all;
        for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
        return all;
    };
    write_seed(folder, "hello-start-stop",
               {{kNone, join({message(MessageType::Hello), message(MessageType::Start, 1),
                              message(MessageType::Stop, 1)})}});
    write_seed(
        folder, "service-replies",
        {{kNone, join({message(MessageType::Welcome), message(MessageType::Result),
                       message(MessageType::Consume, 1, 9), message(MessageType::Scheduled, 0),
                       message(MessageType::Ack, 0, 4)})}});
    const Bytes frame = frame_relative_to_real(1, 9);
    write_seed(folder, "frame-real-surface",
               {{kNone, join({message(MessageType::Hello), message(MessageType::Start, 1)})},
                {kSurface | kDescribeReal, frame},
                {kNone, message(MessageType::Empty, 1, 10)}});
    write_seed(folder, "frame-crafted-memfd",
               {{kMaskOp, Bytes(16, 0)}, {kCrafted | kDescribeReal | 0x10, frame}});
    write_seed(folder, "frame-in-halves", {{kSurface | kDescribeReal | kInHalves, frame}});
    write_seed(folder, "frame-pipe", {{kPipe | kDescribeReal, frame}});
    write_seed(folder, "descriptor-without-message", {{kDevNull, message(MessageType::Hello)}});
}

}  // namespace
