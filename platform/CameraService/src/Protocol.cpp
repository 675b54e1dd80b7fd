// Encoding and validation of the camera service's messages (layout in camera_service/Protocol.h).
#include "camera_service/Protocol.h"

namespace plimo_camera_service {

namespace {

// Converts messages to their wire bytes and back. payloadSize() and fdCount() are the shared
// rules: encode() fills the header from them and decode() compares a received header with them.
// The switch in encode() and the one in decode() must list the same fields in the same order,
// since nothing in the payload names its fields. Reader does no range checks, so decode() has to
// settle the length before it reads a payload.
constexpr size_t kTimeSize = 24;
constexpr size_t kSurfaceSize = 48;
// 32 bytes of leading fields, 72 of timing and 48 of surface make 152, within kMaxPayloadSize.
constexpr size_t kFramePayload = 4 + 4 + 8 + 8 + 8 + 3 * kTimeSize + kSurfaceSize;

// Payload size of each type; nullopt for an unknown type.
std::optional<size_t> payloadSize(uint16_t type) {
    // The type may be a number straight off the wire. The enum has a fixed underlying type, so
    // casting an unknown value is well defined, and it simply matches no case.
    switch (static_cast<MessageType>(type)) {
        case MessageType::Hello:
            return 0;
        case MessageType::Welcome:
            return 4;
        case MessageType::Start:
        case MessageType::Stop:
        case MessageType::Result:
            return 8;
        case MessageType::Consume:
        case MessageType::Empty:
        case MessageType::Ack:
            return 16;
        case MessageType::Frame:
            return kFramePayload;
        case MessageType::Scheduled:
            return 24;
    }
    return std::nullopt;
}

// Appends integers byte by byte, so neither the host's byte order nor struct padding reaches the
// wire.
class Writer {
  public:
    explicit Writer(std::vector<uint8_t>& out) : out_(out) {}
    void u16(uint16_t v) { put(v, 2); }
    void u32(uint32_t v) { put(v, 4); }
    void i32(int32_t v) { put(static_cast<uint32_t>(v), 4); }
    void u64(uint64_t v) { put(v, 8); }
    void i64(int64_t v) { put(static_cast<uint64_t>(v), 8); }
    void time(const WireTime& t) {
        i64(t.value);
        i32(t.timescale);
        u32(t.flags);
        i64(t.epoch);
    }
    void surface(const WireSurface& s) {
        u32(s.magic);
        u32(s.version);
        u32(s.id);
        u32(s.width);
        u32(s.height);
        u32(s.pixel_format);
        u32(s.bytes_per_element);
        u32(s.bytes_per_row);
        u64(s.alloc_size);
        u64(s.file_size);
    }

  private:
    void put(uint64_t v, int bytes) {
        // Lowest byte first: 0x0102 written as two bytes comes out as 02 01.
        for (int i = 0; i < bytes; ++i) out_.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
    std::vector<uint8_t>& out_;
};

// Walks forward through bytes that the caller has already shown to be present; it knows no end and
// cannot report one.
class Reader {
  public:
    explicit Reader(const uint8_t* p) : p_(p) {}
    uint16_t u16() { return static_cast<uint16_t>(get(2)); }
    uint32_t u32() { return static_cast<uint32_t>(get(4)); }
    int32_t i32() { return static_cast<int32_t>(u32()); }
    uint64_t u64() { return get(8); }
    int64_t i64() { return static_cast<int64_t>(get(8)); }
    // One statement per field fixes the order of the reads, which must follow Writer::time().
    WireTime time() {
        WireTime t;
        t.value = i64();
        t.timescale = i32();
        t.flags = u32();
        t.epoch = i64();
        return t;
    }
    WireSurface surface() {
        WireSurface s;
        s.magic = u32();
        s.version = u32();
        s.id = u32();
        s.width = u32();
        s.height = u32();
        s.pixel_format = u32();
        s.bytes_per_element = u32();
        s.bytes_per_row = u32();
        s.alloc_size = u64();
        s.file_size = u64();
        return s;
    }

  private:
    uint64_t get(int bytes) {
        uint64_t v = 0;
        // The cast comes before the shift because a byte is otherwise promoted to int, where the
        // shifts of 32 and more needed for 8-byte values are undefined.
        for (int i = 0; i < bytes; ++i) v |= static_cast<uint64_t>(p_[i]) << (8 * i);
        p_ += bytes;
        return v;
    }
    const uint8_t* p_;
};

}  // namespace

size_t fdCount(MessageType type) {
    return type == MessageType::Frame ? 1 : 0;
}

std::vector<uint8_t> encode(const Message& m) {
    std::vector<uint8_t> out;
    // Dereferenced without a test, so m.type must be one of the enumerators.
    const size_t payload = *payloadSize(static_cast<uint16_t>(m.type));
    out.reserve(kHeaderSize + payload);
    Writer w(out);
    w.u32(kProtocolMagic);
    w.u16(kProtocolVersion);
    w.u16(static_cast<uint16_t>(m.type));
    w.u32(static_cast<uint32_t>(payload));
    w.u32(static_cast<uint32_t>(fdCount(m.type)));
    // What each case writes must add up to the payloadSize() already put in the header, for
    // example 4 + 4 = 8 for Result. Otherwise the receiver would cut the stream in the wrong
    // place.
    switch (m.type) {
        case MessageType::Hello:
            break;
        case MessageType::Welcome:
            w.i32(m.status);
            break;
        case MessageType::Start:
        case MessageType::Stop:
            w.u32(m.request);
            w.u32(m.stream);
            break;
        case MessageType::Result:
            w.u32(m.request);
            w.i32(m.status);
            break;
        case MessageType::Consume:
        case MessageType::Empty:
        case MessageType::Ack:
            w.u32(m.stream);
            // Reserved word; decode() refuses the message if it is not zero.
            w.u32(0);
            w.u64(m.id);
            break;
        case MessageType::Frame:
            w.u32(m.stream);
            w.u32(m.discontinuity);
            w.u64(m.id);
            w.u64(m.sequence);
            w.u64(m.host_time_ns);
            w.time(m.duration);
            w.time(m.presentation);
            w.time(m.decode);
            w.surface(m.surface);
            break;
        case MessageType::Scheduled:
            w.u32(m.stream);
            w.u32(0);
            w.u64(m.sequence);
            w.u64(m.host_time_ns);
            break;
    }
    return out;
}

DecodeResult decode(const uint8_t* data, size_t size) {
    DecodeResult r;
    // A fresh result already says NeedMore, so returning it untouched asks for more bytes.
    if (size < kHeaderSize) return r;
    Reader h(data);
    const uint32_t magic = h.u32();
    const uint16_t version = h.u16();
    const uint16_t type = h.u16();
    const uint32_t length = h.u32();
    const uint32_t fds = h.u32();
    auto bad = [&](std::string why) {
        r.status = DecodeResult::Status::Bad;
        r.error = std::move(why);
        return r;
    };
    // All header checks run before the wait for the payload, so a malformed header is refused
    // after 16 bytes instead of waiting for a length that may never arrive.
    if (magic != kProtocolMagic) return bad("bad magic");
    if (version != kProtocolVersion)
        return bad("protocol version " + std::to_string(version) + ", expected " +
                   std::to_string(kProtocolVersion));
    const auto expected = payloadSize(type);
    if (!expected) return bad("unknown message type " + std::to_string(type));
    // An exact match also limits length to 152 at most, so the sums with kHeaderSize below cannot
    // overflow.
    if (length != *expected)
        return bad("payload length " + std::to_string(length) + " does not fit message type " +
                   std::to_string(type));
    if (fds != fdCount(static_cast<MessageType>(type)))
        return bad("descriptor count " + std::to_string(fds) + " does not fit message type " +
                   std::to_string(type));
    // A Start needs 16 + 8 = 24 bytes: with 20 the answer is still NeedMore, and the caller
    // decodes again from the same start once more has come.
    if (size < kHeaderSize + length) return r;

    Message& m = r.message;
    m.type = static_cast<MessageType>(type);
    Reader p(data + kHeaderSize);
    switch (m.type) {
        case MessageType::Hello:
            break;
        case MessageType::Welcome:
            m.status = p.i32();
            break;
        case MessageType::Start:
        case MessageType::Stop:
            m.request = p.u32();
            m.stream = p.u32();
            break;
        case MessageType::Result:
            m.request = p.u32();
            m.status = p.i32();
            break;
        case MessageType::Consume:
        case MessageType::Empty:
        case MessageType::Ack:
            m.stream = p.u32();
            // Fields read before this point stay in the message, so it means something only when
            // the status is Ok.
            if (p.u32() != 0) return bad("reserved field set");
            m.id = p.u64();
            break;
        case MessageType::Frame:
            m.stream = p.u32();
            m.discontinuity = p.u32();
            m.id = p.u64();
            m.sequence = p.u64();
            m.host_time_ns = p.u64();
            m.duration = p.time();
            m.presentation = p.time();
            m.decode = p.time();
            m.surface = p.surface();
            break;
        case MessageType::Scheduled:
            m.stream = p.u32();
            if (p.u32() != 0) return bad("reserved field set");
            m.sequence = p.u64();
            m.host_time_ns = p.u64();
            break;
    }
    r.status = DecodeResult::Status::Ok;
    // Covers this message alone; bytes after it belong to the next one and are left for another
    // call.
    r.consumed = kHeaderSize + length;
    return r;
}

}  // namespace plimo_camera_service
