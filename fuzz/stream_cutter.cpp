// The phone's bytes arrive in reads of whatever size the network gives. The units cut from a
// stream must not depend on how it was split: the whole stream in one read, and the same stream
// in reads of fuzzed sizes with cuts (and has_unit looks) between them, give the same units and
// leave the same bytes, which are those of a plain start-code search.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <vector>

#include "stream/receive_buffer.h"
#include "unit_starts.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "stream cutter: %s\n", what);
    std::abort();
}

struct Cut {
    std::vector<Bytes> units;
    Bytes rest;
};

// Units as the frame tick cuts them: after every read, cut until nothing is complete.
void cut_all(ReceiveBuffer& buffer, std::vector<Bytes>& units) {
    for (;;) {
        const bool announced = buffer.has_unit();
        auto unit = buffer.next_nalu();
        if (announced != unit.has_value()) fail("has_unit disagrees with next_nalu");
        if (!unit) return;
        units.push_back(unit->buffer());
    }
}

Cut reference(const Bytes& stream) {
    Cut cut;
    const auto starts = unit_starts(stream);
    for (std::size_t i = 0; i + 1 < starts.size(); ++i)
        cut.units.emplace_back(stream.begin() + static_cast<std::ptrdiff_t>(starts[i]),
                               stream.begin() + static_cast<std::ptrdiff_t>(starts[i + 1]));
    // Bytes before the first start code stay until the first unit is cut, and go with it.
    const std::size_t kept = starts.size() >= 2 ? starts.back() : 0;
    cut.rest.assign(stream.begin() + static_cast<std::ptrdiff_t>(kept), stream.end());
    return cut;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    const std::uint8_t mode = input.ConsumeIntegral<std::uint8_t>();
    const std::uint32_t split_seed = input.ConsumeIntegral<std::uint32_t>();
    Bytes body = input.ConsumeRemainingBytes<std::uint8_t>();
    if (body.empty()) return 0;

    // Copies of the body reach the sizes where the buffer gives its front back (64 KiB).
    Bytes stream;
    const std::size_t copies =
        (mode & 0x80) ? 1 + std::min<std::size_t>(96 * 1024 / body.size(), 64) : 1;
    for (std::size_t i = 0; i < copies; ++i) stream.insert(stream.end(), body.begin(), body.end());

    Cut whole;
    {
        ReceiveBuffer buffer;
        buffer.append(stream.data(), stream.size());
        cut_all(buffer, whole.units);
        whole.rest = buffer.snapshot();
        if (buffer.size() != whole.rest.size()) fail("size disagrees with snapshot");
        if (buffer.take_gap()) fail("a gap without a cap or clear");
    }

    Cut pieces;
    {
        ReceiveBuffer buffer;
        std::uint32_t state = split_seed | 1;
        const std::size_t longest = 1 + (mode & 0x3F) * 3;
        for (std::size_t at = 0; at < stream.size();) {
            state ^= state << 13, state ^= state >> 17, state ^= state << 5;  // xorshift
            const std::size_t length =
                std::min<std::size_t>(1 + state % longest, stream.size() - at);
            buffer.append(stream.data() + at, length);
            at += length;
            // Some reads are cut at once, others pile up before the next tick.
            if (state & 0x100) cut_all(buffer, pieces.units);
        }
        cut_all(buffer, pieces.units);
        pieces.rest = buffer.snapshot();
    }

    if (whole.units != pieces.units)
        fail("the units depend on how the stream was split into reads");
    if (whole.rest != pieces.rest)
        fail("the bytes left depend on how the stream was split into reads");
    const Cut expected = reference(stream);
    if (whole.units != expected.units || whole.rest != expected.rest)
        fail("the units are not those between start codes");
    return 0;
}
