// The surface cache behind the camera service's frames: a surface a peer sends again is not mapped
// again, and no mapping outlives its use (owner gone, bound passed), nor serves other memory.
#include "camera_service/Frames.h"
#include "camera_service/Socket.h"

#include <IOSurface/IOSurfacePrivate.h>

#include <CoreFoundation/CoreFoundation.h>
#include <IOSurface/IOSurface.h>
#include <gtest/gtest.h>

#include <sys/mman.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "cf/surface.h"

namespace {

using plimo_camera_service::SurfaceCache;
using plimo_camera_service::UniqueFd;

IOSurfaceRef makeSurface(uint8_t fill, int width = 64, int height = 32) {
    IOSurfaceRef s = cf::create_surface({width, height}).release();
    if (s) std::memset(IOSurfaceGetBaseAddress(s), fill, IOSurfaceGetAllocSize(s));
    return s;
}

// What a peer sends for a surface: a descriptor of its memory and its description.
struct Sent {
    UniqueFd fd;
    IOSurfaceSharedInfo info{};
};

Sent handOver(IOSurfaceRef s) {
    Sent sent;
    sent.fd = UniqueFd(IOSurfaceCreateFileDescriptor(s, &sent.info));
    return sent;
}

// How many mappings of the surface's memory this process has (its memfd is named after the
// identifier it was made with).
int mappingsOf(IOSurfaceID made_as) {
    std::ifstream maps("/proc/self/maps");
    const std::string name = "/memfd:IOSurface:" + std::to_string(made_as) + " ";
    int n = 0;
    for (std::string line; std::getline(maps, line);) n += line.find(name) != std::string::npos;
    return n;
}

// Sends `s` to the cache once, as a message would, and lets go of what it answered: whether it
// answered a surface.
bool sendOnce(SurfaceCache& cache, IOSurfaceRef s) {
    Sent sent = handOver(s);
    IOSurfaceRef served = cache.surface(sent.fd.get(), sent.info);
    if (!served) return false;
    CFRelease(served);
    return true;
}

uint8_t firstByte(IOSurfaceRef s) {
    return *static_cast<const uint8_t*>(IOSurfaceGetBaseAddress(s));
}

TEST(SurfaceCache, ASurfaceSentAgainIsServedFromItsOneMapping) {
    IOSurfaceRef mine = makeSurface(0x11);
    ASSERT_NE(mine, nullptr);
    const IOSurfaceID id = IOSurfaceGetID(mine);
    SurfaceCache cache;
    std::vector<IOSurfaceRef> got;
    for (int i = 0; i < 4; ++i) {
        Sent sent = handOver(mine);  // a new descriptor each time, as each message brings
        ASSERT_TRUE(sent.fd.valid());
        got.push_back(cache.surface(sent.fd.get(), sent.info));
        ASSERT_NE(got.back(), nullptr) << i;
        EXPECT_EQ(got.back(), got.front()) << i;
    }
    EXPECT_EQ(firstByte(got.front()), 0x11);
    EXPECT_EQ(mappingsOf(id), 2) << "the creator's and the cache's, one each";
    EXPECT_EQ(cache.size(), 1u);
    for (IOSurfaceRef s : got) CFRelease(s);
    cache.clear();
    EXPECT_EQ(mappingsOf(id), 1);
    CFRelease(mine);
}

TEST(SurfaceCache, ASurfaceItsOwnerReleasedIsLetGo) {
    SurfaceCache cache;
    IOSurfaceRef old_size = makeSurface(0x22);
    const IOSurfaceID old_id = IOSurfaceGetID(old_size);
    ASSERT_TRUE(sendOnce(cache, old_size));
    ASSERT_TRUE(cache.holds(old_id));
    // The owner moves to surfaces of another size and frees the old one.
    CFRelease(old_size);
    IOSurfaceRef new_size = makeSurface(0x33, 128, 64);
    Sent sent = handOver(new_size);
    IOSurfaceRef s = cache.surface(sent.fd.get(), sent.info);
    ASSERT_NE(s, nullptr);
    EXPECT_FALSE(cache.holds(old_id));
    EXPECT_EQ(mappingsOf(old_id), 0) << "the freed surface's memory is no longer mapped";
    EXPECT_EQ(cache.size(), 1u);
    CFRelease(s);
    CFRelease(new_size);
}

TEST(SurfaceCache, AnIdentifierThatNamesOtherMemoryIsLookedUpAfresh) {
    SurfaceCache cache;
    IOSurfaceRef first = makeSurface(0x44);
    const IOSurfaceID id = IOSurfaceGetID(first);
    ASSERT_TRUE(sendOnce(cache, first));
    // Other memory under the same identifier, as a peer that reuses or forges identifiers sends it.
    IOSurfaceRef other = makeSurface(0x55);
    Sent forged = handOver(other);
    void* header = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, forged.fd.get(), 0);
    ASSERT_NE(header, MAP_FAILED);
    std::memcpy(static_cast<uint8_t*>(header) + kIOSurfaceSharedHeaderIdOffset, &id, sizeof id);
    munmap(header, 4096);
    forged.info.id = id;
    IOSurfaceRef s = cache.surface(forged.fd.get(), forged.info);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(firstByte(s), 0x55) << "the memory sent now, not the one cached under the identifier";
    EXPECT_EQ(cache.size(), 1u) << "the entry of the old memory went";
    CFRelease(s);

    // A description that does not match its memory is refused, cached identifier or not.
    Sent lying = handOver(first);
    lying.info.height += 1;
    lying.info.alloc_size += lying.info.bytes_per_row;
    EXPECT_EQ(cache.surface(lying.fd.get(), lying.info), nullptr);
    CFRelease(other);
    CFRelease(first);
}

TEST(SurfaceCache, NoMoreMappingsAreKeptThanTheBound) {
    constexpr size_t kBound = 3;
    SurfaceCache cache(kBound);
    std::vector<IOSurfaceRef> pool;
    for (int i = 0; i < 6; ++i) {
        pool.push_back(makeSurface(static_cast<uint8_t>(i)));
        ASSERT_TRUE(sendOnce(cache, pool.back()));
        EXPECT_LE(cache.size(), kBound);
    }
    // The least recently used went first: the three newest remain, the creator's own mapping of
    // the others is all that is left of them.
    for (int i = 0; i < 6; ++i) {
        const IOSurfaceID id = IOSurfaceGetID(pool[i]);
        EXPECT_EQ(cache.holds(id), i >= 3) << i;
        EXPECT_EQ(mappingsOf(id), i >= 3 ? 2 : 1) << i;
    }
    // Using an entry keeps it: after surface 3 is sent again, a newcomer pushes out surface 4.
    {
        ASSERT_TRUE(sendOnce(cache, pool[3]));
        IOSurfaceRef newcomer = makeSurface(9);
        ASSERT_TRUE(sendOnce(cache, newcomer));
        EXPECT_TRUE(cache.holds(IOSurfaceGetID(pool[3])));
        EXPECT_FALSE(cache.holds(IOSurfaceGetID(pool[4])));
        // Surfaces no longer sent go after a while even when nothing pushes them out, so that
        // a creator that died without releasing them does not keep their memory here.
        for (uint64_t i = 0; i <= SurfaceCache::kMaxIdleLookups; ++i)
            ASSERT_TRUE(sendOnce(cache, newcomer));
        EXPECT_EQ(cache.size(), 1u);
        EXPECT_TRUE(cache.holds(IOSurfaceGetID(newcomer)));
        EXPECT_EQ(mappingsOf(IOSurfaceGetID(pool[3])), 1);
        CFRelease(newcomer);
    }
    for (IOSurfaceRef s : pool) CFRelease(s);
}

}  // namespace
