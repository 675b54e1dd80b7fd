// The pure parts of the phone link: the address rule, the proposed prefix, cutting the receive
// buffer into units, its cap, the unit's text form and the metadata units.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "stream/metadata.h"
#include "stream/net.h"
#include "stream/receive_buffer.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Takes ints so that a value like 0xFF can stand in the list without a cast; each value is cut to
// its low eight bits.
Bytes bytes(std::initializer_list<int> values) {
    Bytes out;
    for (int v : values) out.push_back(static_cast<std::uint8_t>(v));
    return out;
}

// The left side is taken by value and grown in place, so a chain of joins leaves its named parts,
// kStart above all, unchanged.
Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

const Bytes kStart = bytes({0, 0, 0, 1});

// 0x1F gives type 31 in the low five bits. No start code follows the text, so a stream that must
// yield this unit has to add one after it.
Bytes meta(const std::string& text) {
    return kStart + bytes({0x1F}) + Bytes(text.begin(), text.end());
}

// The whole content goes in as one append, so cases built on this never exercise a start code
// split between appends.
std::unique_ptr<ReceiveBuffer> filled(const Bytes& content) {
    auto buffer = std::make_unique<ReceiveBuffer>();
    buffer->append(content.data(), content.size());
    return buffer;
}

}  // namespace

TEST(AddressRule, PrivateRangesByInetAtonRules) {
    struct Case {
        const char* text;
        bool expected;
    } cases[] = {
        {"10.1.2.3", true},
        {"172.16.0.1", true},
        {"172.31.255.255", true},
        {"192.168.0.10", true},
        {"10.5", true},
        {"0xA.1.2.3", true},
        {"012.1.2.3", true},  // octal 012 is 10
        {"172.15.0.1", false},
        {"172.32.0.1", false},
        {"192.169.0.1", false},
        {"8.8.8.8", false},
        {"phone.local", false},
        {"192.168.1.", false},
        {"", false},
        {"10.1.2.256", false},
        {"192.168", false},  // = 192.0.0.168
        // The whole text is the address: inet_aton alone would stop at the space.
        {"10.1.2.3 ", false},
        {"10.1.2.3 x", false},
        {" 10.1.2.3", false},
        {"10.1.2.3\n", false},
    };
    for (const auto& c : cases) EXPECT_EQ(Net::private_ip(c.text), c.expected) << c.text;
    // The length of 10 keeps the zero byte and the x after the eight address characters. Built
    // from the bare literal, the string would end at the zero byte and be a valid private address.
    EXPECT_FALSE(Net::private_ip(std::string("10.1.2.3\0x", 10)));
}

TEST(AddressRule, ProposedPrefixNeverConnects) {
    struct Case {
        const char* local;
        const char* proposed;
    } cases[] = {
        {"192.168.1.23", "192.168.1."},
        {"10.0.0.1", "10.0.0."},
        {"not an address", "not an address"},
        {"1.2.3", "1.2.3"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(address_prefix(c.local), c.proposed) << c.local;
        EXPECT_FALSE(Net::private_ip(address_prefix(c.local))) << c.local;
    }
}

// A unit is cut only once a second start code follows it, and it keeps its own leading start code.
// Noise is dropped only together with a cut: while no unit can be cut, the buffer stays as it was.
TEST(Cutting, EdgeCases) {
    struct Case {
        const char* what;
        Bytes buffer;
        std::optional<Bytes> unit;
        Bytes left;
    } cases[] = {
        {"only a start code", kStart, std::nullopt, kStart},
        {"four bytes of noise", bytes({9, 9, 9, 9}), std::nullopt, bytes({9, 9, 9, 9})},
        {"no start code at all", bytes({1, 2, 3, 4, 5, 6, 7}), std::nullopt,
         bytes({1, 2, 3, 4, 5, 6, 7})},
        {"last unit waits for the next start code", kStart + bytes({0x65, 1, 2}), std::nullopt,
         kStart + bytes({0x65, 1, 2})},
        {"noise before the unit is dropped", bytes({7, 7}) + kStart + bytes({0x65, 1}) + kStart,
         kStart + bytes({0x65, 1}), kStart},
        {"back to back start codes give a 4-byte unit", kStart + kStart + bytes({0x67}), kStart,
         kStart + bytes({0x67})},
        {"a 3-byte start code does not split",
         kStart + bytes({0x41, 0, 0, 1, 5}) + kStart + bytes({9}),
         kStart + bytes({0x41, 0, 0, 1, 5}), kStart + bytes({9})},
        {"zeros before a start code stay with the unit before it",
         kStart + bytes({0x41, 0, 0}) + kStart, kStart + bytes({0x41, 0, 0}), kStart},
    };
    for (auto& c : cases) {
        auto buffer = filled(c.buffer);
        auto unit = buffer->next_nalu();
        // Stops the test on a mismatch, so that below a present unit means the expected one is
        // present too and may be dereferenced.
        ASSERT_EQ(unit.has_value(), c.unit.has_value()) << c.what;
        if (unit) {
            EXPECT_EQ(unit->buffer(), *c.unit) << c.what;
        }
        EXPECT_EQ(buffer->snapshot(), c.left) << c.what;
    }
}

TEST(Cutting, UnitsComeOutInOrderAndTypesRead) {
    // The closing start code ends the metadata unit, and as it has no end itself it is the 4 bytes
    // left over. The low five bits of each header give the type: 0x67 is 7, 0x68 is 8, 0x65 is 5.
    Bytes stream = kStart + bytes({0x67, 1}) + kStart + bytes({0x68, 2}) + kStart +
                   bytes({0x65, 3, 3}) + meta("r=90") + kStart;
    auto buffer = filled(stream);
    std::vector<int> types;
    while (auto unit = buffer->next_nalu()) types.push_back(unit->type());
    EXPECT_EQ(types, (std::vector<int>{7, 8, 5, 31}));
    EXPECT_EQ(buffer->size(), 4u);
}

// The callback runs on each append that leaves a complete unit in the buffer, not once per unit,
// so the single byte 0x41 brings the second call while the first unit is still uncut.
TEST(Cutting, AppendsThatCompleteAUnitSayItAtOnce) {
    ReceiveBuffer buffer;
    int calls = 0;
    buffer.on_unit_complete([&] { ++calls; });
    struct Step {
        const char* what;
        Bytes appended;
        int calls_after;
    } steps[] = {
        {"a unit without its end", kStart + bytes({0x65, 1}), 0},
        {"half of the next start code", bytes({0, 0}), 0},
        {"the start code completed across appends", bytes({0, 1}), 1},
        {"more bytes while a unit waits uncut", bytes({0x41}), 2},
    };
    for (const auto& step : steps) {
        buffer.append(step.appended.data(), step.appended.size());
        EXPECT_EQ(calls, step.calls_after) << step.what;
    }
    ASSERT_TRUE(buffer.next_nalu().has_value());
    // Adds a single zero. The buffer then holds a start code, 0x41 and that zero, which is no
    // complete unit.
    buffer.append(kStart.data() + 1, 1);
    EXPECT_EQ(calls, 2) << "the unit left has no end yet";
}

TEST(Cap, ClearsOnlyAboveTwoMebibytes) {
    for (std::size_t extra : {0, 1}) {
        // The 0x55 filler contains no zeros, so the start codes copied to both ends are the only
        // ones and the content is exactly one complete unit.
        Bytes content(2097152 + extra, 0x55);
        std::copy(kStart.begin(), kStart.end(), content.begin());
        std::copy(kStart.begin(), kStart.end(), content.end() - 4);
        auto buffer = filled(content);
        // A value comes back only when the buffer was cleared. Exactly 2097152 bytes are kept and
        // can still be cut; one byte more empties the buffer, complete unit included.
        EXPECT_EQ(buffer->cap().has_value(), extra == 1);
        EXPECT_EQ(buffer->size(), extra ? 0u : content.size());
        EXPECT_EQ(buffer->next_nalu().has_value(), extra == 0);
    }
}

// The hex shows at most 16 bytes, and the dots appear only when more follow: 20 bytes are
// shortened, 16 are not. Types 5 and 7 have names here, type 1 stays a number, and a bare start
// code without a header byte reads as type 0.
TEST(NaluText, NamesSizeAndHead) {
    Bytes idr = kStart + bytes({0x65}) + Bytes(15, 0xAB);  // 20 bytes
    EXPECT_EQ(NALU(idr).text(),
              "<NALU type=IDR size=20 hex=0x0000000165ababababababababababab...>");
    Bytes sixteen = kStart + bytes({0x67}) + Bytes(11, 0x0F);
    EXPECT_EQ(NALU(sixteen).text(),
              "<NALU type=SPS size=16 hex=0x00000001670f0f0f0f0f0f0f0f0f0f0f>");
    EXPECT_EQ(NALU(kStart + bytes({0x41, 0xFF})).text(), "<NALU type=1 size=6 hex=0x0000000141ff>");
    EXPECT_EQ(NALU(kStart).text(), "<NALU type=0 size=4 hex=0x00000001>");
    EXPECT_EQ(NALU(meta("")).type(), 31);
    EXPECT_EQ(NALU(bytes({0, 0, 0, 1, 0xFF})).type(), 31);  // upper bits not examined
}

// The text must start with a lower-case "r=" followed by at least one ASCII digit; reading stops
// at the first other character. Leading zeros do not count towards overflow, but a value too large
// gives no rotation. The 45 shows that the parser does not insist on quarter turns.
TEST(Metadata, RotationFromText) {
    struct Case {
        std::string text;
        std::optional<int> rotation;
    } cases[] = {
        {"r=90", 90},
        {"r=0090", 90},
        {"r=90;x=1", 90},
        {"r=270", 270},
        {"r=0", 0},
        {"r=45", 45},
        {"r=", std::nullopt},
        {"x r=90", std::nullopt},
        {"", std::nullopt},
        {"R=90", std::nullopt},
        {"r=-90", std::nullopt},
        {"r=\xd9\xa0", std::nullopt},  // an Arabic-Indic zero is a digit, but not an ASCII one
        {"r=99999999999999999999", std::nullopt},
        {"r=00000000000000000000180", 180},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_rotation(NALU(meta(c.text))), c.rotation) << c.text;
}

TEST(Metadata, PayloadThatIsNotUtf8IsAnError) {
    // In order: a byte that UTF-8 never uses, an overlong form, a surrogate and a sequence cut
    // short. Two of them begin with a readable rotation, so the whole payload is checked and not
    // just the digits.
    for (std::string bad : {"r=90\xff", "\xc0\xaf", "r=9\xed\xa0\x80", "\xe2\x82"})
        EXPECT_THROW(parse_rotation(NALU(meta(bad))), std::invalid_argument);
    // Covers well-formed sequences of one, two, three and four bytes.
    EXPECT_TRUE(valid_utf8("r=90 \xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\xb7"));
}
