/*
 * These tests fix the behaviour expected of pixel buffers, times, the host clock, format
 * descriptions, sample buffers and the simple queue. Frames are built in layers: a pixel buffer
 * wraps a surface, a format description is derived from it, and a sample buffer ties both to
 * timing, so many checks follow reference and use counts from one layer to the next. Error cases
 * pass a null output variable and confirm afterwards that it is still null. Objects are released
 * in the tests themselves or in the fixture's teardown.
 */
#include <CoreMedia/CoreMedia.h>
#include <CoreVideo/CoreVideo.h>
#include <gtest/gtest.h>

#include <cmath>
#include <ctime>

namespace {

// The caller owns the returned buffer. A failed creation is recorded without ending the test and
// gives null, so callers that depend on the buffer need a check of their own.
CVPixelBufferRef make_buffer(size_t width, size_t height,
                             OSType format = kCVPixelFormatType_32BGRA) {
    CVPixelBufferRef b = nullptr;
    EXPECT_EQ(CVPixelBufferCreate(kCFAllocatorSystemDefault, width, height, format, nullptr, &b),
              kCVReturnSuccess);
    return b;
}

TEST(CoreVideo, PixelBufferHoldsSurfaceAndOneUseCount) {
    CVPixelBufferRef made = make_buffer(100, 50);
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(CVPixelBufferGetWidth(made), 100u);
    EXPECT_EQ(CVPixelBufferGetHeight(made), 50u);
    EXPECT_EQ(CVPixelBufferGetPixelFormatType(made), kCVPixelFormatType_32BGRA);
    // A Get call gives no ownership; the surface lives only as long as the pixel buffer until the
    // test retains it.
    IOSurfaceRef surface = CVPixelBufferGetIOSurface(made);
    ASSERT_NE(surface, nullptr);
    EXPECT_EQ(IOSurfaceGetBytesPerRow(surface), 448u);  // 400 aligned to 64
    EXPECT_EQ(IOSurfaceGetUseCount(surface), 1);

    // Wrapping the same surface again: one more use and one more reference while it lives.
    CFRetain(surface);
    CVPixelBufferRelease(made);
    // Destroying the pixel buffer ends its use of the surface and drops its reference, leaving the
    // one taken by the test.
    EXPECT_EQ(IOSurfaceGetUseCount(surface), 0);
    EXPECT_EQ(CFGetRetainCount(surface), 1);
    CVPixelBufferRef wrapped = nullptr;
    ASSERT_EQ(CVPixelBufferCreateWithIOSurface(nullptr, surface, nullptr, &wrapped),
              kCVReturnSuccess);
    EXPECT_EQ(CVPixelBufferGetIOSurface(wrapped), surface);
    EXPECT_EQ(IOSurfaceGetUseCount(surface), 1);
    EXPECT_EQ(CFGetRetainCount(surface), 2);
    // Retain hands back the same buffer with one more reference, so two releases are needed before
    // the surface's use count returns to 0.
    EXPECT_EQ(CVPixelBufferRetain(wrapped), wrapped);
    CVPixelBufferRelease(wrapped);
    CVPixelBufferRelease(wrapped);
    EXPECT_EQ(IOSurfaceGetUseCount(surface), 0);
    EXPECT_EQ(CFGetRetainCount(surface), 1);
    CFRelease(surface);
    CVPixelBufferRelease(nullptr);  // allowed
}

// Each refused call breaks one rule: no place for the result, zero width, an unsupported format,
// attributes that are not a dictionary, and no surface. The shared output must still be null after
// them.
TEST(CoreVideo, CreationErrors) {
    CVPixelBufferRef out = nullptr;
    EXPECT_EQ(CVPixelBufferCreate(nullptr, 10, 10, kCVPixelFormatType_32BGRA, nullptr, nullptr),
              kCVReturnInvalidArgument);
    EXPECT_EQ(CVPixelBufferCreate(nullptr, 0, 10, kCVPixelFormatType_32BGRA, nullptr, &out),
              kCVReturnInvalidSize);
    EXPECT_EQ(CVPixelBufferCreate(nullptr, 10, 10, 0x79343230 /*'y420'*/, nullptr, &out),
              kCVReturnInvalidPixelFormat);
    EXPECT_EQ(CVPixelBufferCreate(nullptr, 10, 10, kCVPixelFormatType_32BGRA,
                                  reinterpret_cast<CFDictionaryRef>(kCFBooleanTrue), &out),
              kCVReturnInvalidPixelBufferAttributes);
    EXPECT_EQ(CVPixelBufferCreateWithIOSurface(nullptr, nullptr, nullptr, &out),
              kCVReturnInvalidArgument);
    EXPECT_EQ(out, nullptr);

    // An attributes dictionary with no entries is accepted, even one made without callbacks.
    CFMutableDictionaryRef empty =
        CFDictionaryCreateMutable(kCFAllocatorSystemDefault, 0, nullptr, nullptr);
    ASSERT_EQ(CVPixelBufferCreate(nullptr, 10, 10, kCVPixelFormatType_32RGBA, empty, &out),
              kCVReturnSuccess);
    CVPixelBufferRelease(out);
    CFRelease(empty);
}

TEST(CoreMedia, TimeValues) {
    struct Case {
        CMTime time;
        double seconds;  // NaN: expect NaN
    };
    const Case cases[] = {
        {CMTimeMake(1, 60), 1.0 / 60},
        {CMTimeMake(-3, 2), -1.5},
        {kCMTimeInvalid, NAN},
        {kCMTimeIndefinite, NAN},
        {kCMTimePositiveInfinity, INFINITY},
        {kCMTimeNegativeInfinity, -INFINITY},
        {CMTimeMake(1, 0), NAN},  // no timescale: invalid
    };
    for (const Case& c : cases) {
        double s = CMTimeGetSeconds(c.time);
        // NaN compares unequal to itself, so those cases need isnan instead of an equality check.
        if (std::isnan(c.seconds)) {
            EXPECT_TRUE(std::isnan(s)) << s;
        } else {
            EXPECT_DOUBLE_EQ(s, c.seconds);
        }
    }
    // The layout is fixed: 8 bytes of value, 4 of timescale, 4 of flags and 8 of epoch make 24,
    // and the timing info holds three such times.
    EXPECT_EQ(sizeof(CMTime), 24u);
    EXPECT_EQ(sizeof(CMSampleTimingInfo), 72u);
    EXPECT_FALSE(CMTIME_IS_VALID(kCMTimeInvalid));
    // Zero is an ordinary number here; indefinite is valid but not numeric.
    EXPECT_TRUE(CMTIME_IS_NUMERIC(CMTimeMake(0, 1)));
    EXPECT_FALSE(CMTIME_IS_NUMERIC(kCMTimeIndefinite));

    // Times compare by value across timescales, so 1/3 equals 2/6. The infinities lie outside the
    // finite range, and an invalid time sorts above even positive infinity.
    EXPECT_EQ(CMTimeCompare(CMTimeMake(1, 3), CMTimeMake(2, 6)), 0);
    EXPECT_EQ(CMTimeCompare(CMTimeMake(1, 3), CMTimeMake(1, 2)), -1);
    EXPECT_EQ(CMTimeCompare(kCMTimeNegativeInfinity, CMTimeMake(INT64_MIN, 1)), -1);
    EXPECT_EQ(CMTimeCompare(kCMTimePositiveInfinity, kCMTimeInvalid), -1);

    // The nonzero epoch makes the round trip notice if that field is dropped. The dictionary has
    // one entry for each of value, timescale, flags and epoch.
    CMTime t = CMTimeMakeWithEpoch(123456789, 1000000000, 7);
    CFDictionaryRef d = CMTimeCopyAsDictionary(t, kCFAllocatorDefault);
    EXPECT_EQ(CFDictionaryGetCount(d), 4);
    int64_t value = 0;
    // The number is borrowed from the dictionary, so only the dictionary is released at the end.
    ASSERT_TRUE(CFNumberGetValue(static_cast<CFNumberRef>(CFDictionaryGetValue(d, CFSTR("value"))),
                                 kCFNumberSInt64Type, &value));
    EXPECT_EQ(value, 123456789);
    CMTime back = CMTimeMakeFromDictionary(d);
    EXPECT_EQ(back.value, t.value);
    EXPECT_EQ(back.timescale, t.timescale);
    EXPECT_EQ(back.flags, t.flags);
    EXPECT_EQ(back.epoch, t.epoch);
    CFRelease(d);
}

TEST(CoreMedia, HostClockIsMonotonicNanoseconds) {
    CMClockRef clock = CMClockGetHostTimeClock();
    // The host clock is one shared object obtained through a Get call, so it is not released.
    EXPECT_EQ(clock, CMClockGetHostTimeClock());
    timespec before;
    // Read first to give a lower bound: the clock's value must be no earlier, which also shows
    // that both count from the same origin.
    clock_gettime(CLOCK_MONOTONIC, &before);
    CMTime now = CMClockGetTime(clock);
    CMTime later = CMClockGetTime(clock);
    EXPECT_EQ(now.timescale, 1000000000);
    EXPECT_TRUE(CMTIME_IS_NUMERIC(now));
    EXPECT_GE(now.value, int64_t(before.tv_sec) * 1000000000 + before.tv_nsec);
    // Two quick readings may be equal, so only going backwards is an error.
    EXPECT_LE(CMTimeCompare(now, later), 0);
    EXPECT_NEAR(CMTimeGetSeconds(now), double(before.tv_sec) + before.tv_nsec / 1e9, 0.5);
}

TEST(CoreMedia, FormatDescriptions) {
    CMVideoFormatDescriptionRef d = nullptr;
    ASSERT_EQ(CMVideoFormatDescriptionCreate(kCFAllocatorDefault, kCVPixelFormatType_32BGRA, 1440,
                                             1080, nullptr, &d),
              noErr);
    EXPECT_EQ(CMFormatDescriptionGetMediaSubType(d), uint32_t(kCVPixelFormatType_32BGRA));
    CMVideoDimensions dims = CMVideoFormatDescriptionGetDimensions(d);
    EXPECT_EQ(dims.width, 1440);
    EXPECT_EQ(dims.height, 1080);

    CVPixelBufferRef buffer = make_buffer(1440, 1080);
    CMVideoFormatDescriptionRef from_buffer = nullptr;
    ASSERT_EQ(CMVideoFormatDescriptionCreateForImageBuffer(kCFAllocatorSystemDefault, buffer,
                                                           &from_buffer),
              noErr);
    EXPECT_TRUE(CMVideoFormatDescriptionMatchesImageBuffer(from_buffer, buffer));
    // A description made from bare dimensions must match as well as one derived from the buffer,
    // since format and size agree.
    EXPECT_TRUE(CMVideoFormatDescriptionMatchesImageBuffer(d, buffer));

    // Shared by both refused calls, a negative width and a missing image buffer, and must come out
    // null.
    CMVideoFormatDescriptionRef bad = nullptr;
    EXPECT_EQ(
        CMVideoFormatDescriptionCreate(nullptr, kCVPixelFormatType_32BGRA, -1, 10, nullptr, &bad),
        kCMFormatDescriptionError_InvalidParameter);
    EXPECT_EQ(CMVideoFormatDescriptionCreateForImageBuffer(nullptr, nullptr, &bad),
              kCMFormatDescriptionError_InvalidParameter);
    EXPECT_EQ(bad, nullptr);
    CFRelease(from_buffer);
    CFRelease(d);
    CVPixelBufferRelease(buffer);
}

// Gives each test a fresh 64 by 48 buffer and the description derived from it. Tests release only
// what they create themselves, as teardown drops the fixture's references.
class SampleBuffers : public ::testing::Test {
  protected:
    void SetUp() override {
        buffer = make_buffer(64, 48);
        ASSERT_EQ(CMVideoFormatDescriptionCreateForImageBuffer(nullptr, buffer, &format), noErr);
    }
    void TearDown() override {
        CFRelease(format);
        CVPixelBufferRelease(buffer);
    }
    CVPixelBufferRef buffer = nullptr;
    CMVideoFormatDescriptionRef format = nullptr;
};

TEST_F(SampleBuffers, CreationChecksItsInputs) {
    CMSampleTimingInfo empty = {};  // every field invalid, as the application sends
    CMSampleBufferRef out = nullptr;
    ASSERT_EQ(CMSampleBufferCreateForImageBuffer(kCFAllocatorSystemDefault, buffer, true, nullptr,
                                                 nullptr, format, &empty, &out),
              noErr);
    // The same objects come back, not copies of the picture or its format.
    EXPECT_EQ(CMSampleBufferGetImageBuffer(out), buffer);
    EXPECT_EQ(CMSampleBufferGetFormatDescription(out), format);
    EXPECT_FALSE(CMTIME_IS_VALID(CMSampleBufferGetPresentationTimeStamp(out)));
    EXPECT_EQ(CFGetRetainCount(buffer), 2);  // the sample buffer holds the image buffer
    CFRelease(out);
    // Releasing the sample buffer gives up its hold on the image, so the count returns to the
    // fixture's own reference.
    EXPECT_EQ(CFGetRetainCount(buffer), 1);

    CMSampleBufferRef none = nullptr;
    // The image and the timing are both required, and leaving out either gives the same error.
    EXPECT_EQ(CMSampleBufferCreateForImageBuffer(nullptr, nullptr, true, nullptr, nullptr, format,
                                                 &empty, &none),
              kCMSampleBufferError_RequiredParameterMissing);
    EXPECT_EQ(CMSampleBufferCreateForImageBuffer(nullptr, buffer, true, nullptr, nullptr, format,
                                                 nullptr, &none),
              kCMSampleBufferError_RequiredParameterMissing);
    CMVideoFormatDescriptionRef other = nullptr;
    ASSERT_EQ(CMVideoFormatDescriptionCreate(nullptr, kCVPixelFormatType_32BGRA, 1440, 1080,
                                             nullptr, &other),
              noErr);
    // The description says 1440 by 1080 but the buffer is 64 by 48, so the pair is refused.
    EXPECT_EQ(CMSampleBufferCreateReadyWithImageBuffer(nullptr, buffer, other, &empty, &none),
              kCMSampleBufferError_InvalidMediaFormat);
    EXPECT_EQ(none, nullptr);
    CFRelease(other);
}

TEST_F(SampleBuffers, CopyWithNewTimingSharesTheImageAndCarriesTheTiming) {
    // The fields are duration, presentation time and decode time; only the middle one is set.
    CMSampleTimingInfo original_timing = {kCMTimeInvalid, CMTimeMake(5, 60), kCMTimeInvalid};
    CMSampleBufferRef original = nullptr;
    ASSERT_EQ(CMSampleBufferCreateReadyWithImageBuffer(nullptr, buffer, format, &original_timing,
                                                       &original),
              noErr);

    CMSampleTimingInfo now = {kCMTimeInvalid, CMTimeMake(123456789, 1000000000), kCMTimeInvalid};
    CMSampleBufferRef copy = nullptr;
    // The count of 1 is the number of timing entries, which replace the original's timing in the
    // copy.
    ASSERT_EQ(CMSampleBufferCreateCopyWithNewTiming(kCFAllocatorDefault, original, 1, &now, &copy),
              noErr);
    ASSERT_NE(copy, original);
    EXPECT_EQ(CMSampleBufferGetImageBuffer(copy), buffer);
    EXPECT_EQ(CMSampleBufferGetFormatDescription(copy), format);
    CMSampleTimingInfo got;
    ASSERT_EQ(CMSampleBufferGetSampleTimingInfo(copy, 0, &got), noErr);
    EXPECT_EQ(got.presentationTimeStamp.value, 123456789);
    EXPECT_EQ(got.presentationTimeStamp.timescale, 1000000000);
    EXPECT_FALSE(CMTIME_IS_VALID(got.duration));
    EXPECT_FALSE(CMTIME_IS_VALID(got.decodeTimeStamp));
    EXPECT_EQ(CMSampleBufferGetPresentationTimeStamp(original).value, 5);  // untouched

    // The copy keeps the frame alive on its own.
    CFRelease(original);
    // The original is gone by now, so reading the width works only if the copy holds its own
    // reference to the image.
    EXPECT_EQ(CVPixelBufferGetWidth(CMSampleBufferGetImageBuffer(copy)), 64u);

    CMSampleBufferRef untimed = nullptr;
    // Zero entries with no array is allowed and yields a copy without timing, even though its
    // source had some.
    ASSERT_EQ(CMSampleBufferCreateCopyWithNewTiming(nullptr, copy, 0, nullptr, &untimed), noErr);
    EXPECT_EQ(CMSampleBufferGetSampleTimingInfo(untimed, 0, &got),
              kCMSampleBufferError_BufferHasNoSampleTimingInfo);
    CMSampleBufferRef refused = nullptr;
    CMSampleTimingInfo two[2] = {now, now};
    // There is one image and so one sample; two timing entries do not fit it. A count of 1 without
    // an array is a missing parameter instead.
    EXPECT_EQ(CMSampleBufferCreateCopyWithNewTiming(nullptr, copy, 2, two, &refused),
              kCMSampleBufferError_InvalidEntryCount);
    EXPECT_EQ(CMSampleBufferCreateCopyWithNewTiming(nullptr, copy, 1, nullptr, &refused),
              kCMSampleBufferError_RequiredParameterMissing);
    EXPECT_EQ(refused, nullptr);
    CFRelease(untimed);
    CFRelease(copy);
}

TEST(CMSimpleQueue, CreationErrors) {
    CMSimpleQueueRef q = nullptr;
    EXPECT_EQ(CMSimpleQueueCreate(nullptr, 0, &q), kCMSimpleQueueError_ParameterOutOfRange);
    EXPECT_EQ(CMSimpleQueueCreate(nullptr, -4, &q), kCMSimpleQueueError_ParameterOutOfRange);
    EXPECT_EQ(CMSimpleQueueCreate(nullptr, 4, nullptr),
              kCMSimpleQueueError_RequiredParameterMissing);
    EXPECT_EQ(q, nullptr);
    // A null queue is tolerated: enqueueing reports an error, dequeueing gives null, and capacity
    // and count read as 0. The address of q merely serves as a non-null element.
    EXPECT_EQ(CMSimpleQueueEnqueue(nullptr, &q), kCMSimpleQueueError_RequiredParameterMissing);
    EXPECT_EQ(CMSimpleQueueDequeue(nullptr), nullptr);
    EXPECT_EQ(CMSimpleQueueGetCapacity(nullptr), 0);
    EXPECT_EQ(CMSimpleQueueGetCount(nullptr), 0);
}

TEST(CMSimpleQueue, FullAndEmpty) {
    // The queue stores pointers, so only the addresses of these variables matter and their values
    // are not read.
    int a, b, c;
    CMSimpleQueueRef q = nullptr;
    ASSERT_EQ(CMSimpleQueueCreate(kCFAllocatorDefault, 2, &q), noErr);
    EXPECT_EQ(CMSimpleQueueGetCapacity(q), 2);
    EXPECT_EQ(CMSimpleQueueDequeue(q), nullptr);
    EXPECT_EQ(CMSimpleQueueGetHead(q), nullptr);
    // Null is refused as an element; dequeueing returns null for an empty queue, so the two could
    // not be told apart.
    EXPECT_EQ(CMSimpleQueueEnqueue(q, nullptr), kCMSimpleQueueError_RequiredParameterMissing);

    ASSERT_EQ(CMSimpleQueueEnqueue(q, &a), noErr);
    ASSERT_EQ(CMSimpleQueueEnqueue(q, &b), noErr);
    EXPECT_EQ(CMSimpleQueueEnqueue(q, &c), kCMSimpleQueueError_QueueIsFull);
    EXPECT_EQ(CMSimpleQueueGetCount(q), 2);
    // Fullness is count divided by capacity, here 2 / 2.
    EXPECT_FLOAT_EQ(CMSimpleQueueGetFullness(q), 1.0f);
    // Looking at the head does not remove it, so the following dequeue returns the same element.
    EXPECT_EQ(CMSimpleQueueGetHead(q), &a);
    EXPECT_EQ(CMSimpleQueueDequeue(q), &a);
    EXPECT_EQ(CMSimpleQueueDequeue(q), &b);  // the refused element never got in
    EXPECT_EQ(CMSimpleQueueDequeue(q), nullptr);

    // Wrapping around the ring many times keeps the order.
    int values[7];
    // One element goes in and out per round, so seven rounds on a capacity of two pass the end of
    // the storage repeatedly.
    for (int round = 0; round < 7; ++round) {
        ASSERT_EQ(CMSimpleQueueEnqueue(q, &values[round]), noErr);
        ASSERT_EQ(CMSimpleQueueDequeue(q), &values[round]);
    }
    CFRelease(q);
}

}  // namespace
