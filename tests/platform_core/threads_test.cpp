/*
 * Puts reference counts, surface use counts and a bounded queue under contention, then checks the
 * totals after the worker threads have been joined. Balanced work in each thread must leave a
 * count where it began. The queue tests pair one producer with the test's own thread as consumer,
 * and both yield and retry when the queue is full or empty.
 */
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
        // The pointer is captured by value and the test keeps its own reference, so the count
        // cannot reach zero during the 4 * 20000 retain and release pairs.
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
    CFMutableDictionaryRef p = CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks,
                                                         &kCFTypeDictionaryValueCallBacks);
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
        // Retained before the thread starts, so each worker already owns the reference it releases
        // at its end, however late it is scheduled.
        CFRetain(s);
        threads.emplace_back([s] {
            for (int i = 0; i < 5000; ++i) {
                IOSurfaceIncrementUseCount(s);
                IOSurfaceDecrementUseCount(s);
            }
            CFRelease(s);
        });
    }
    // The workers may still be running, so the value can be anything from 0 to 4 and only the
    // lower bound is certain. The exact check has to wait for the joins.
    EXPECT_GE(IOSurfaceGetUseCount(s), 0);
    for (auto& t : threads) t.join();
    EXPECT_EQ(IOSurfaceGetUseCount(s), 0);
    CFRelease(s);
}

}  // namespace

#include <CoreMedia/CoreMedia.h>

namespace {

// One producer and one consumer through a small queue: every value arrives once, in order,
// whatever the interleaving of full and empty moments.
TEST(PlatformThreads, SimpleQueueOneProducerOneConsumer) {
    CMSimpleQueueRef q = nullptr;
    // Eight slots for 100000 values make the producer meet a full queue and wrap around many
    // times.
    ASSERT_EQ(CMSimpleQueueCreate(nullptr, 8, &q), noErr);
    constexpr uintptr_t kCount = 100000;
    std::thread producer([q] {
        // Counting starts at 1 because the value 0 would be a null pointer, which the consumer
        // takes to mean an empty queue.
        for (uintptr_t i = 1; i <= kCount; ++i) {
            while (CMSimpleQueueEnqueue(q, reinterpret_cast<const void*>(i)) ==
                   kCMSimpleQueueError_QueueIsFull)
                std::this_thread::yield();
        }
    });
    uintptr_t expected = 1;
    size_t out_of_order = 0;
    while (expected <= kCount) {
        const void* got = CMSimpleQueueDequeue(q);
        if (got == nullptr) {
            std::this_thread::yield();
            continue;
        }
        if (reinterpret_cast<uintptr_t>(got) != expected) ++out_of_order;
        // Continues from the value received, so one gap counts once: after 5, receiving 7 adds one
        // error and the next expected value is 8.
        expected = reinterpret_cast<uintptr_t>(got) + 1;
    }
    producer.join();
    EXPECT_EQ(out_of_order, 0u);
    // Nothing may be left over, which would reveal a value delivered twice.
    EXPECT_EQ(CMSimpleQueueDequeue(q), nullptr);
    CFRelease(q);
}

// Sample buffers handed over through the queue with one reference each and released by the
// consumer: the shared image buffer ends with only its creator's reference.
TEST(PlatformThreads, SampleBuffersCrossThreads) {
    CVPixelBufferRef image = nullptr;
    ASSERT_EQ(CVPixelBufferCreate(nullptr, 32, 32, kCVPixelFormatType_32BGRA, nullptr, &image),
              kCVReturnSuccess);
    CMVideoFormatDescriptionRef format = nullptr;
    ASSERT_EQ(CMVideoFormatDescriptionCreateForImageBuffer(nullptr, image, &format), noErr);
    CMSimpleQueueRef q = nullptr;
    ASSERT_EQ(CMSimpleQueueCreate(nullptr, 4, &q), noErr);
    constexpr int kFrames = 3000;
    std::thread producer([&] {
        for (int i = 0; i < kFrames; ++i) {
            // The frame number is the time value at a scale of 60, so the consumer can check the
            // order from the timestamp alone.
            CMSampleTimingInfo timing = {kCMTimeInvalid, CMTimeMake(i, 60), kCMTimeInvalid};
            CMSampleBufferRef s = nullptr;
            CMSampleBufferCreateReadyWithImageBuffer(nullptr, image, format, &timing, &s);
            // The producer does not release the buffer after queueing it. Its reference passes to
            // the consumer, which must release each buffer it takes out.
            while (CMSimpleQueueEnqueue(q, s) == kCMSimpleQueueError_QueueIsFull)
                std::this_thread::yield();
        }
    });
    int received = 0;
    // Starting at -1 makes frame 0 the first value accepted as being in order.
    int64_t last = -1;
    bool ordered = true;
    while (received < kFrames) {
        auto s = static_cast<CMSampleBufferRef>(const_cast<void*>(CMSimpleQueueDequeue(q)));
        if (s == nullptr) {
            std::this_thread::yield();
            continue;
        }
        // Read before the release below, which may free the sample buffer.
        int64_t pts = CMSampleBufferGetPresentationTimeStamp(s).value;
        ordered = ordered && pts == last + 1;
        last = pts;
        CFRelease(s);
        ++received;
    }
    producer.join();
    EXPECT_TRUE(ordered);
    EXPECT_EQ(CFGetRetainCount(image), 1);
    // One use remains while the pixel buffer itself is alive, so the 3000 sample buffers have left
    // none behind.
    EXPECT_EQ(IOSurfaceGetUseCount(CVPixelBufferGetIOSurface(image)), 1);
    CFRelease(q);
    CFRelease(format);
    CVPixelBufferRelease(image);
}

}  // namespace
