// The camera service's wire protocol: what crosses the Unix stream socket between a client process
// (CoreMediaIO calls) and the extension process (CMIOExtension). Declared once here; both ends
// check the version, and every message is validated before use (see decode()).
//
// Wire layout. Every message is a 16-byte header followed by a payload; integers are
// little-endian. Descriptors travel as SCM_RIGHTS ancillary data sent with the message's first
// byte; the header says how many belong to the message.
//
//   header:  u32 magic 'PCSV'  u16 version  u16 type  u32 payload_length  u32 fd_count
//
//   type            dir  payload (bytes)                                       fds
//   Hello        1  c>s  -                                                      0
//   Welcome      2  s>c  i32 status (0 = connected, else refused)              0
//   Start        3  c>s  u32 request  u32 stream                                0
//   Stop         4  c>s  u32 request  u32 stream                                0
//   Result       5  s>c  u32 request  i32 status                                0
//   Consume      6  s>c  u32 stream  u32 0  u64 request                         0
//   Frame        7  both u32 stream  u32 discontinuity  u64 id  u64 sequence    1
//                        u64 host_time_ns  timing(72)  surface(48)
//   Empty        8  c>s  u32 stream  u32 0  u64 request                         0
//   Ack          9  both u32 stream  u32 0  u64 id                              0
//   Scheduled   10  s>c  u32 stream  u32 0  u64 sequence  u64 host_time_ns      0
//
//   timing  = 3 x CMTime (duration, presentation, decode); CMTime = i64 value  i32 timescale
//             u32 flags  i64 epoch (24 bytes)
//   surface = IOSurfaceSharedInfo: u32 magic u32 version u32 id u32 width u32 height
//             u32 pixel_format u32 bytes_per_element u32 bytes_per_row u64 alloc_size u64 file_size
//
// A Frame from the service (source stream) carries a frame id that the client Acks once it holds
// the surface; a Frame from a client answers a Consume (id = the Consume's request; sequence =
// the buffer's sequence number in the client's queue) and the service Acks it the same way. The
// sender keeps the frame until the Ack, so the surface stays in use while it is on its way.
//
// A Consume that finds the client's queue empty waits there and is answered by the buffer the
// application queues next; the service has one Consume per stream outstanding at a time, and a
// client answers a second one for a stream whose Consume waits with Empty at once. Either end
// copes with a peer that answers every Consume at once, so this needs no new version.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace plimo_camera_service {

constexpr uint32_t kProtocolMagic = 0x50435356;  // 'PCSV'
constexpr uint16_t kProtocolVersion = 1;
constexpr size_t kHeaderSize = 16;
constexpr size_t kMaxPayloadSize = 256;
constexpr size_t kMaxFdsPerMessage = 1;

enum class MessageType : uint16_t {
    Hello = 1,
    Welcome = 2,
    Start = 3,
    Stop = 4,
    Result = 5,
    Consume = 6,
    Frame = 7,
    Empty = 8,
    Ack = 9,
    Scheduled = 10,
};

struct WireTime {
    int64_t value = 0;
    int32_t timescale = 0;
    uint32_t flags = 0;
    int64_t epoch = 0;
};

struct WireSurface {
    uint32_t magic = 0;
    uint32_t version = 0;
    uint32_t id = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t pixel_format = 0;
    uint32_t bytes_per_element = 0;
    uint32_t bytes_per_row = 0;
    uint64_t alloc_size = 0;
    uint64_t file_size = 0;
};

// One decoded message. Only the fields of its type are meaningful.
struct Message {
    MessageType type = MessageType::Hello;
    int32_t status = 0;                       // Welcome, Result
    uint32_t request = 0;                     // Start, Stop, Result
    uint32_t stream = 0;                      // Start, Stop, Consume, Frame, Empty, Ack, Scheduled
    uint32_t discontinuity = 0;               // Frame
    uint64_t id = 0;                          // Consume, Frame, Empty, Ack (request or frame id)
    uint64_t sequence = 0;                    // Frame, Scheduled
    uint64_t host_time_ns = 0;                // Frame, Scheduled
    WireTime duration, presentation, decode;  // Frame
    WireSurface surface;                      // Frame
};

// How many descriptors a message of this type carries.
size_t fdCount(MessageType type);

// The message as bytes (header and payload).
std::vector<uint8_t> encode(const Message& message);

// Result of looking at the start of a receive buffer.
struct DecodeResult {
    enum class Status { NeedMore, Ok, Bad } status = Status::NeedMore;
    Message message;
    size_t consumed = 0;  // bytes of the message (Ok)
    std::string error;    // why it is bad (Bad)
};

// Decodes the first message of data. Bad for a wrong magic, a version other than ours, an unknown
// type, a payload length or descriptor count that does not fit the type. NeedMore until the whole
// message is there.
DecodeResult decode(const uint8_t* data, size_t size);

}  // namespace plimo_camera_service
