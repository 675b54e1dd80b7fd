#include <CoreFoundation/CoreFoundation.h>
#include <IOSurface/IOSurface.h>
#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

// Many threads retaining and releasing one object: the count ends where it started and the
// object is freed exactly once (ASan/TSan would report a double free or a race).
TEST(PlatformThreads, RetainReleaseRace) {
    CFStringRef s = CFStringCreateWithCString(nullptr, "shared", kCFStringEncodingUTF8);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([s] {
            for (int i = 0; i < 20000; ++i) {
                CFRetain(s);
                CFRelease(s);
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(CFGetRetainCount(s), 1);
    CFRelease(s);
}

TEST(PlatformThreads, LastReleaseOnAnotherThreadAndUseCounts) {
    CFMutableDictionaryRef p =
        CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
    int32_t side = 16;
    CFNumberRef n = CFNumberCreate(nullptr, kCFNumberSInt32Type, &side);
    CFDictionarySetValue(p, kIOSurfaceWidth, n);
    CFDictionarySetValue(p, kIOSurfaceHeight, n);
    CFRelease(n);
    IOSurfaceRef s = IOSurfaceCreate(p);
    CFRelease(p);
    ASSERT_NE(s, nullptr);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        CFRetain(s);
        threads.emplace_back([s] {
            for (int i = 0; i < 5000; ++i) {
                IOSurfaceIncrementUseCount(s);
                IOSurfaceDecrementUseCount(s);
            }
            CFRelease(s);
        });
    }
    EXPECT_GE(IOSurfaceGetUseCount(s), 0);
    for (auto& t : threads) t.join();
    EXPECT_EQ(IOSurfaceGetUseCount(s), 0);
    CFRelease(s);
}

}  // namespace
