/*
 * Checks the helpers between raw CoreMediaIO property data and typed values: decoding identifier
 * lists, the defaults of a property address, and the answers for an object that does not exist.
 * None of it needs a published camera.
 */
#include "camera/cmio.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// Lays out each identifier as four bytes in the machine's own order and leaves the extra bytes at
// 0xAB. Two identifiers with an extra of 2 make 10 bytes, whose last 2 cannot form a third.
std::vector<uint8_t> bytes_of(std::initializer_list<uint32_t> ids, size_t extra = 0) {
    std::vector<uint8_t> out(ids.size() * 4 + extra, 0xAB);
    size_t at = 0;
    for (uint32_t id : ids) {
        std::memcpy(out.data() + at, &id, 4);
        at += 4;
    }
    return out;
}

TEST(CmioObjects, DecodesWholeIdentifiersInMachineOrderAndIgnoresTrailingBytes) {
    struct Case {
        const char* what;
        std::optional<std::vector<uint8_t>> data;
        std::vector<CMIOObjectID> expected;
    };
    const Case cases[] = {
        {"nothing", std::nullopt, {}},
        {"empty", std::vector<uint8_t>{}, {}},
        {"3 bytes", std::vector<uint8_t>{1, 2, 3}, {}},
        {"10 bytes", bytes_of({7, 0xDEADBEEF}, 2), {7, 0xDEADBEEF}},
        {"exact", bytes_of({1, 2, 3}), {1, 2, 3}},
    };
    for (const auto& c : cases) EXPECT_EQ(camera::cmio_objects(c.data), c.expected) << c.what;
}

TEST(CmioObjects, AddressDefaultsToGlobalScopeAndMainElement) {
    const auto a = camera::CMIOObjectPropertyAddress(kCMIODevicePropertyStreams);
    EXPECT_EQ(a.mSelector, kCMIODevicePropertyStreams);
    EXPECT_EQ(a.mScope, kCMIOObjectPropertyScopeGlobal);
    EXPECT_EQ(a.mElement, kCMIOObjectPropertyElementMain);
    // Two different numbers, so that swapping scope and element would show.
    const auto b = camera::CMIOObjectPropertyAddress(kCMIODevicePropertyStreams, 5u, 6u);
    EXPECT_EQ(b.mScope, 5u);
    EXPECT_EQ(b.mElement, 6u);
}

TEST(CmioObjects, MissingPropertiesGiveNothing) {
    // No such object: no bytes, no streams, no device.
    EXPECT_FALSE(camera::cmio_get_property(
        0xFFFF0000u, camera::CMIOObjectPropertyAddress(kCMIODevicePropertyStreams)));
    EXPECT_TRUE(camera::cmio_get_streams(0xFFFF0000u).empty());
}

}  // namespace
