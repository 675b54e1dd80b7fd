// Preloaded (LD_PRELOAD) into the application and into each camera client for the whole-road
// benchmark; notes in the file named by PLIMO_BENCH_PROBE_FILE:
// - every sample buffer that enters a simple queue, with the frame code of its picture and its
//   time stamp, and when it leaves it (by its address). In the application that is the frame
//   tick handing a turned picture to the virtual camera's sink, and the camera service taking it
//   for the extension's pull; in a camera client, the camera service putting a frame the
//   extension sent into the client's queue, and the client taking it.
// - when the application's receives from the phone (TCP) brought the start code that ends each
//   picture's last unit, from which on the picture could be cut and decoded. The phone numbers
//   its pictures from 0 on each connection and sends every one, so the n-th picture counted in
//   a connection's bytes is frame n.
// Each call is handed on unchanged; the probe adds a frame-code reading (a few hundred pixels of an
// upright picture, 0.2 ms and more when the pages are fresh) per buffer, after it entered a queue
// or, with PLIMO_BENCH_PROBE_READ=dequeued, once it left it; a scan of the received bytes for
// start codes; and a written line per event. When PLIMO_PHONE_EPOCH_FILE names the replaying phone
// peer's --epoch-file, the start written there is added to the codes' send times
// (framecode/epoch.h).
#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include <CoreFoundation/CoreFoundation.h>
#include <CoreMedia/CoreMedia.h>
#include <CoreVideo/CoreVideo.h>
#include <IOSurface/IOSurface.h>
#include <framecode/epoch.h>
#include <framecode/framecode.h>

namespace {

using Enqueue = OSStatus (*)(CMSimpleQueueRef, const void*);
using Dequeue = const void* (*)(CMSimpleQueueRef);
using Recv = ssize_t (*)(int, void*, size_t, int);

Enqueue next_enqueue = nullptr;
Dequeue next_dequeue = nullptr;
Recv next_recv = nullptr;
int log_fd = -1;
// Where the frame code is read: as a buffer enters a queue (the default) or as it leaves it.
bool read_on_exit = false;
// Set when the phone replays a stream encoded ahead of time. Never freed: the application's
// threads may still note pictures while it exits.
plimo::framecode::Epoch* epoch = nullptr;

std::uint64_t now_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000ull +
           static_cast<std::uint64_t>(ts.tv_nsec);
}

void write_line(const char* text, int length) {
    if (length > 0 && log_fd >= 0) (void)!write(log_fd, text, static_cast<std::size_t>(length));
}

bool is_sample_buffer(const void* element) {
    return element && CFGetTypeID(element) == CMSampleBufferGetTypeID();
}

// "kind,address,frame,send_ns,presentation_ns,at_ns": frame and send time empty when the code is
// not read here or cannot be read, the presentation time empty when the buffer has none.
void note(const char* kind, CMSampleBufferRef buffer, std::uint64_t at_ns, bool read) {
    char frame[48] = ",";
    CVImageBufferRef image = read ? CMSampleBufferGetImageBuffer(buffer) : nullptr;
    IOSurfaceRef surface = image ? CVPixelBufferGetIOSurface(image) : nullptr;
    if (surface && IOSurfaceLock(surface, kIOSurfaceLockReadOnly, nullptr) == 0) {
        const OSType format = IOSurfaceGetPixelFormat(surface);
        const auto* base = static_cast<const std::uint8_t*>(IOSurfaceGetBaseAddress(surface));
        if (base && (format == kCVPixelFormatType_32BGRA || format == kCVPixelFormatType_32RGBA)) {
            const auto reading = plimo::framecode::decode(
                base, static_cast<int>(IOSurfaceGetWidth(surface)),
                static_cast<int>(IOSurfaceGetHeight(surface)),
                static_cast<int>(IOSurfaceGetBytesPerRow(surface)),
                format == kCVPixelFormatType_32BGRA ? plimo::framecode::PixelFormat::kBGRA
                                                    : plimo::framecode::PixelFormat::kRGBA);
            const auto stamp = !reading
                                   ? std::nullopt
                                   : (epoch ? epoch->host_stamp(reading->stamp) : reading->stamp);
            if (stamp)
                std::snprintf(frame, sizeof frame, "%u,%llu", stamp->frame_number,
                              static_cast<unsigned long long>(stamp->send_time_ns));
        }
        IOSurfaceUnlock(surface, kIOSurfaceLockReadOnly, nullptr);
    }
    char presented[24] = "";
    const CMTime pts = CMSampleBufferGetPresentationTimeStamp(buffer);
    if (pts.flags & kCMTimeFlags_Valid)
        std::snprintf(presented, sizeof presented, "%lld",
                      static_cast<long long>(CMTimeGetSeconds(pts) * 1e9));
    char line[160];
    const int n = std::snprintf(line, sizeof line, "%s,%p,%s,%s,%llu\n", kind,
                                static_cast<const void*>(buffer), frame, presented,
                                static_cast<unsigned long long>(at_ns));
    if (n > 0 && static_cast<std::size_t>(n) < sizeof line) write_line(line, n);
}

// The phone connection's bytes as the start codes in them tell: which picture is being received
// and whether the units since its first slice all belong to it.
class PhoneStream {
  public:
    // The bytes of one receive on the connection whose local port is `port`, received at `at_ns`.
    void received(int port, const std::uint8_t* data, std::size_t length, std::uint64_t at_ns) {
        std::lock_guard guard(lock_);
        if (port != port_) {  // a new connection: its pictures are numbered from 0 again
            port_ = port;
            tail_.clear();
            picture_ = -1;
            in_picture_ = false;
        }
        // The few bytes kept from the last receive, then these: a start code and the two bytes
        // after it may be split between receives.
        tail_.insert(tail_.end(), data, data + length);
        std::size_t i = 0;
        for (; i + 6 <= tail_.size(); ++i) {
            if (tail_[i] != 0 || tail_[i + 1] != 0 || tail_[i + 2] != 0 || tail_[i + 3] != 1)
                continue;
            unit_starts(tail_[i + 4], tail_[i + 5], at_ns);
            i += 3;
        }
        tail_.erase(tail_.begin(), tail_.begin() + static_cast<std::ptrdiff_t>(i));
    }

  private:
    void unit_starts(std::uint8_t header, std::uint8_t next, std::uint64_t at_ns) {
        const int type = header & 0x1F;
        const bool slice = type == 1 || type == 5;
        const bool first_slice = slice && (next & 0x80);  // first_mb_in_slice 0
        if (slice && !first_slice) return;                // the picture goes on
        // Whatever else starts here ends the picture's last unit: it can be cut now.
        if (in_picture_) {
            char line[80];
            const int n = std::snprintf(line, sizeof line, "received,%ld,%llu\n", picture_,
                                        static_cast<unsigned long long>(at_ns));
            if (n > 0 && static_cast<std::size_t>(n) < sizeof line) write_line(line, n);
        }
        in_picture_ = first_slice;
        if (first_slice) ++picture_;
    }

    std::mutex lock_;
    int port_ = -1;                   // guarded by lock_, like everything below
    std::vector<std::uint8_t> tail_;  // bytes not yet looked at for a start code
    long picture_ = -1;
    bool in_picture_ = false;
};

PhoneStream phone;

// The local port when `fd` is a TCP socket over IPv4 (the phone connection), else -1.
int tcp_port(int fd) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        address.sin_family != AF_INET)
        return -1;
    int type = 0;
    socklen_t type_length = sizeof type;
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &type_length) != 0 || type != SOCK_STREAM)
        return -1;
    return ntohs(address.sin_port);
}

__attribute__((constructor)) void bind_next() {
    next_enqueue = reinterpret_cast<Enqueue>(dlsym(RTLD_NEXT, "CMSimpleQueueEnqueue"));
    next_dequeue = reinterpret_cast<Dequeue>(dlsym(RTLD_NEXT, "CMSimpleQueueDequeue"));
    next_recv = reinterpret_cast<Recv>(dlsym(RTLD_NEXT, "recv"));
    if (const char* where = std::getenv("PLIMO_BENCH_PROBE_READ"))
        read_on_exit = std::string_view(where) == "dequeued";
    epoch = plimo::framecode::Epoch::from_environment().release();
    if (const char* file = std::getenv("PLIMO_BENCH_PROBE_FILE"))
        log_fd = open(file, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
}

}  // namespace

extern "C" {

OSStatus CMSimpleQueueEnqueue(CMSimpleQueueRef queue, const void* element) {
    if (!next_enqueue) return kCMSimpleQueueError_RequiredParameterMissing;
    if (log_fd < 0 || !is_sample_buffer(element)) return next_enqueue(queue, element);
    // Timed before the call: once in the queue, the buffer may be taken out at once. Its frame
    // code is read after, so that the reading delays neither the buffer nor its taker; the extra
    // reference keeps the buffer for that while the taker may already have given it back.
    const std::uint64_t at = now_ns();
    CFRetain(element);
    const OSStatus status = next_enqueue(queue, element);
    if (status == 0)
        note("enqueued", static_cast<CMSampleBufferRef>(const_cast<void*>(element)), at,
             !read_on_exit);
    CFRelease(element);
    return status;
}

ssize_t recv(int fd, void* buffer, size_t length, int flags) {
    const ssize_t n = next_recv(fd, buffer, length, flags);
    if (n > 0 && log_fd >= 0 && !(flags & MSG_PEEK)) {
        const std::uint64_t at = now_ns();
        const int port = tcp_port(fd);
        if (port >= 0)
            phone.received(port, static_cast<const std::uint8_t*>(buffer),
                           static_cast<std::size_t>(n), at);
    }
    return n;
}

const void* CMSimpleQueueDequeue(CMSimpleQueueRef queue) {
    if (!next_dequeue) return nullptr;
    const void* element = next_dequeue(queue);
    // Timed as it comes out. Its picture is read here only where the taker is the program
    // measured, which reads the same pixels next anyway (a camera client): where the taker hands
    // the buffer on (the camera service in the application), the reading would delay it.
    if (element && log_fd >= 0 && is_sample_buffer(element))
        note("dequeued", static_cast<CMSampleBufferRef>(const_cast<void*>(element)), now_ns(),
             read_on_exit);
    return element;
}

}  // extern "C"
