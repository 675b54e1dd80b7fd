// A metadata unit's payload is whatever the phone sends. valid_utf8 is checked against the
// well-formed byte sequences of the Unicode standard (its table 3-7), and parse_rotation against
// the rule that its header states: UTF-8 or an exception, and a rotation only for "r=<digits>"
// that fits an int.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "stream/metadata.h"

namespace {

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "metadata: %s\n", what);
    std::abort();
}

// Table 3-7: the lead byte fixes the length and the range of the second byte; every later byte
// is 80..BF.
bool well_formed(std::string_view text) {
    struct Row {
        unsigned char lead_low, lead_high, second_low, second_high;
        int length;
    };
    static constexpr Row rows[] = {
        {0x00, 0x7F, 0, 0, 1},       {0xC2, 0xDF, 0x80, 0xBF, 2}, {0xE0, 0xE0, 0xA0, 0xBF, 3},
        {0xE1, 0xEC, 0x80, 0xBF, 3}, {0xED, 0xED, 0x80, 0x9F, 3}, {0xEE, 0xEF, 0x80, 0xBF, 3},
        {0xF0, 0xF0, 0x90, 0xBF, 4}, {0xF1, 0xF3, 0x80, 0xBF, 4}, {0xF4, 0xF4, 0x80, 0x8F, 4},
    };
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        const Row* row = nullptr;
        for (const Row& r : rows)
            if (lead >= r.lead_low && lead <= r.lead_high) row = &r;
        if (!row) return false;
        if (text.size() - i < static_cast<std::size_t>(row->length)) return false;
        for (int k = 1; k < row->length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            const unsigned char low = k == 1 ? row->second_low : 0x80,
                                high = k == 1 ? row->second_high : 0xBF;
            if (next < low || next > high) return false;
        }
        i += static_cast<std::size_t>(row->length);
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    if (valid_utf8(bytes) != well_formed(bytes))
        fail("valid_utf8 disagrees with the standard's table");

    // The input as the payload of a metadata unit.
    std::vector<std::uint8_t> unit{0, 0, 0, 1, NALU::META};
    unit.insert(unit.end(), data, data + size);
    std::optional<int> rotation;
    bool threw = false;
    try {
        rotation = parse_rotation(NALU(std::move(unit)));
    } catch (const std::invalid_argument&) {
        threw = true;
    }
    if (threw != !well_formed(bytes))
        fail("parse_rotation throws for UTF-8 or accepts what is not");
    if (threw) return 0;

    std::optional<long long> expected;
    if (size >= 3 && bytes[0] == 'r' && bytes[1] == '=' && bytes[2] >= '0' && bytes[2] <= '9') {
        long long value = 0;
        for (std::size_t i = 2;
             i < size && bytes[i] >= '0' && bytes[i] <= '9' && value <= INT32_MAX; ++i)
            value = value * 10 + (bytes[i] - '0');
        if (value <= std::numeric_limits<int>::max()) expected = value;
    }
    if (rotation.has_value() != expected.has_value() || (rotation && *rotation != *expected))
        fail("parse_rotation reads another rotation than the text says");
    return 0;
}
