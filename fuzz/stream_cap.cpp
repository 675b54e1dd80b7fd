// A burst from the phone past the receive buffer's cap: the cap drops every byte held, says how
// many, and keeps the newest rotation among the dropped metadata units (the phone reports a turn
// only once). The input is what comes before and after a 2 MiB filler without zero bytes (so no
// start code lies in it or across its edges, and a unit running into it is not UTF-8); its first
// byte says how many units the frame tick cut before the cap.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <vector>

#include "stream/metadata.h"
#include "stream/receive_buffer.h"
#include "unit_starts.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "stream cap: %s\n", what);
    std::abort();
}

// The newest rotation that the metadata units of stream[from..] report.
std::optional<int> newest_rotation(const Bytes& stream, std::size_t from) {
    std::optional<int> rotation;
    std::vector<std::size_t> starts;
    for (std::size_t s : unit_starts(stream))
        if (s >= from) starts.push_back(s);
    for (std::size_t i = 0; i < starts.size(); ++i) {
        const std::size_t end = i + 1 < starts.size() ? starts[i + 1] : stream.size();
        if (end - starts[i] <= 4 || (stream[starts[i] + 4] & 0x1F) != NALU::META) continue;
        try {
            if (auto r = parse_rotation(NALU(stream.data() + starts[i], end - starts[i])))
                rotation = r;
        } catch (const std::invalid_argument&) {
        }
    }
    return rotation;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::size_t cuts = data[0] % 4;
    const Bytes body(data + 1, data + size);
    static const Bytes filler(ReceiveBuffer::cap_bytes, 0xFF);

    ReceiveBuffer buffer;
    buffer.append(body.data(), body.size());
    buffer.append(filler.data(), filler.size());
    buffer.append(body.data(), body.size());
    std::size_t cut = 0;
    for (std::size_t i = 0; i < cuts && buffer.next_nalu(); ++i) ++cut;
    const std::size_t held = buffer.size();

    auto dropped = buffer.cap();
    if (held <= ReceiveBuffer::cap_bytes) {
        if (dropped || buffer.size() != held) fail("a buffer within the cap lost bytes");
        return 0;
    }
    if (!dropped) fail("a buffer past the cap was kept");
    if (dropped->bytes != held) fail("the cap reports another byte count than it held");
    if (buffer.size() != 0 || !buffer.take_gap() || buffer.take_gap())
        fail("the cap left bytes or no gap");

    // A few filler bytes stand for all of them: the units and the rotations are the same.
    Bytes short_form = body;
    short_form.insert(short_form.end(), 8, 0xFF);
    short_form.insert(short_form.end(), body.begin(), body.end());
    const auto starts = unit_starts(short_form);
    const std::size_t from = cut ? starts[cut] : 0;
    if (dropped->rotation != newest_rotation(short_form, from))
        fail("the cap lost or invented a rotation");

    // After the cap the buffer cuts like a fresh one.
    buffer.append(body.data(), body.size());
    const auto body_starts = unit_starts(body);
    for (std::size_t i = 0; i + 1 < body_starts.size(); ++i) {
        auto unit = buffer.next_nalu();
        if (!unit || unit->size() != body_starts[i + 1] - body_starts[i] ||
            !std::equal(unit->buffer().begin(), unit->buffer().end(),
                        body.begin() + static_cast<std::ptrdiff_t>(body_starts[i])))
            fail("cutting after the cap differs from a fresh buffer");
    }
    if (buffer.next_nalu()) fail("a unit cut after the cap that a fresh buffer has not");
    return 0;
}
