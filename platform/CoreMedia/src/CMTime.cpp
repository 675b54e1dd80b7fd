// CMTime arithmetic and the host time clock.
#include <CoreFoundation/CFRuntime.h>
#include <CoreMedia/CMSync.h>
#include <CoreMedia/CMTime.h>

#include <cmath>
#include <cstdio>
#include <ctime>

// With the valid flag clear, the CMTIME_IS_ macros answer false for numeric, infinite and
// indefinite alike.
const CMTime kCMTimeInvalid = {0, 0, 0, 0};
const CMTime kCMTimeIndefinite = {0, 0, kCMTimeFlags_Valid | kCMTimeFlags_Indefinite, 0};
const CMTime kCMTimePositiveInfinity = {0, 0, kCMTimeFlags_Valid | kCMTimeFlags_PositiveInfinity,
                                        0};
const CMTime kCMTimeNegativeInfinity = {0, 0, kCMTimeFlags_Valid | kCMTimeFlags_NegativeInfinity,
                                        0};
// The timescale is 1, not 0, so this is a numeric time that divides and compares like any other.
const CMTime kCMTimeZero = {0, 1, kCMTimeFlags_Valid, 0};

const CFStringRef kCMTimeValueKey = CFSTR("value");
const CFStringRef kCMTimeScaleKey = CFSTR("timescale");
const CFStringRef kCMTimeEpochKey = CFSTR("epoch");
const CFStringRef kCMTimeFlagsKey = CFSTR("flags");

CMTime CMTimeMake(int64_t value, int32_t timescale) {
    return CMTimeMakeWithEpoch(value, timescale, 0);
}

CMTime CMTimeMakeWithEpoch(int64_t value, int32_t timescale, int64_t epoch) {
    // Times made here therefore have a positive timescale, which the division in CMTimeGetSeconds
    // and the cross-multiplication in CMTimeCompare rely on.
    if (timescale <= 0) return kCMTimeInvalid;
    return CMTime{value, timescale, kCMTimeFlags_Valid, epoch};
}

Float64 CMTimeGetSeconds(CMTime time) {
    if (!CMTIME_IS_VALID(time) || CMTIME_IS_INDEFINITE(time)) return NAN;
    if (CMTIME_IS_POSITIVE_INFINITY(time)) return INFINITY;
    if (CMTIME_IS_NEGATIVE_INFINITY(time)) return -INFINITY;
    // CMTimeMake cannot produce this, but a struct filled in by hand or read from a dictionary
    // can.
    if (time.timescale == 0) return NAN;
    // The cast comes before the division, which would otherwise drop the fraction: 1001/30000
    // gives about 0.0334, not 0. Values beyond 2^53 may lose low digits.
    return static_cast<Float64>(time.value) / time.timescale;
}

namespace {

// Maps each kind of time to its place in the order that CMTimeCompare promises. Only rank 1,
// numeric, needs its fields compared.
int rank(CMTime t) {
    if (!CMTIME_IS_VALID(t)) return 4;
    if (CMTIME_IS_NEGATIVE_INFINITY(t)) return 0;
    if (CMTIME_IS_POSITIVE_INFINITY(t)) return 3;
    if (CMTIME_IS_INDEFINITE(t)) return 2;
    return 1;
}

}  // namespace

int32_t CMTimeCompare(CMTime time1, CMTime time2) {
    int r1 = rank(time1), r2 = rank(time2);
    if (r1 != r2) return r1 < r2 ? -1 : 1;
    // Two times of the same special kind are equal, whatever their value, timescale or epoch hold.
    if (r1 != 1) return 0;
    // The epoch outweighs the value: 100 s in epoch 0 sorts before 0 s in epoch 1.
    if (time1.epoch != time2.epoch) return time1.epoch < time2.epoch ? -1 : 1;
    // Cross-multiplying in 128 bits is exact for every value and timescale.
    __int128 a = static_cast<__int128>(time1.value) * time2.timescale;
    __int128 b = static_cast<__int128>(time2.value) * time1.timescale;
    // For 1/2 against 2/4 both products are 4, so they compare equal although their fields differ.
    return a < b ? -1 : a > b ? 1 : 0;
}

CFDictionaryRef CMTimeCopyAsDictionary(CMTime time, CFAllocatorRef allocator) {
    CFMutableDictionaryRef d = CFDictionaryCreateMutable(
        allocator, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
    // The dictionary retains the number through its value callbacks, so the reference from
    // CFNumberCreate is released here.
    auto put = [d, allocator](CFStringRef key, CFNumberType type, const void* value) {
        CFNumberRef n = CFNumberCreate(allocator, type, value);
        CFDictionarySetValue(d, key, n);
        CFRelease(n);
    };
    // CFNumber has no unsigned 32-bit type, so the flags travel as a signed number;
    // CMTimeMakeFromDictionary casts them back to the same bits.
    int32_t flags = static_cast<int32_t>(time.flags);
    put(kCMTimeValueKey, kCFNumberSInt64Type, &time.value);
    put(kCMTimeScaleKey, kCFNumberSInt32Type, &time.timescale);
    put(kCMTimeEpochKey, kCFNumberSInt64Type, &time.epoch);
    put(kCMTimeFlagsKey, kCFNumberSInt32Type, &flags);
    return d;
}

CMTime CMTimeMakeFromDictionary(CFDictionaryRef dict) {
    if (dict == nullptr) return kCMTimeInvalid;
    // Succeeds only if the key is present, holds a CFNumber and converts to the wanted type.
    // Checking the type first keeps a string under "value" from being read as a number.
    auto get = [dict](CFStringRef key, CFNumberType type, void* out) {
        const void* v = CFDictionaryGetValue(dict, key);
        return v != nullptr && CFGetTypeID(v) == CFNumberGetTypeID() &&
               CFNumberGetValue(static_cast<CFNumberRef>(v), type, out);
    };
    CMTime t{};
    int32_t flags = 0;
    // The first failure stops the chain, and the partly filled time is dropped in favour of
    // kCMTimeInvalid.
    if (!get(kCMTimeValueKey, kCFNumberSInt64Type, &t.value) ||
        !get(kCMTimeScaleKey, kCFNumberSInt32Type, &t.timescale) ||
        !get(kCMTimeEpochKey, kCFNumberSInt64Type, &t.epoch) ||
        !get(kCMTimeFlagsKey, kCFNumberSInt32Type, &flags))
        return kCMTimeInvalid;
    // Flags are restored as stored, so infinities, indefinite times and the rounded mark survive
    // the round trip.
    t.flags = static_cast<CMTimeFlags>(flags);
    return t;
}

CFStringRef CMTimeCopyDescription(CFAllocatorRef, CMTime time) {
    char text[128];
    if (!CMTIME_IS_VALID(time)) {
        std::snprintf(text, sizeof text, "{INVALID}");
    } else if (CMTIME_IS_INDEFINITE(time)) {
        std::snprintf(text, sizeof text, "{INDEFINITE}");
    } else if (CMTIME_IS_POSITIVE_INFINITY(time)) {
        std::snprintf(text, sizeof text, "{+INFINITY}");
    } else if (CMTIME_IS_NEGATIVE_INFINITY(time)) {
        std::snprintf(text, sizeof text, "{-INFINITY}");
    } else {
        // Only numeric times get here; 1001/30000 prints as {1001/30000 = 0.033}.
        std::snprintf(text, sizeof text, "{%lld/%d = %.3f%s}", static_cast<long long>(time.value),
                      time.timescale, CMTimeGetSeconds(time),
                      CMTIME_HAS_BEEN_ROUNDED(time) ? ", rounded" : "");
    }
    return _CFStringCreateFromUTF8(text);
}

// The host clock.

namespace {

CFTypeID clock_type_id() {
    static const CFTypeID id = _CFRuntimeRegisterClass("CMClock");
    return id;
}

}  // namespace

struct OpaqueCMClock : __CFRuntimeBase {
    OpaqueCMClock() : __CFRuntimeBase(clock_type_id()) { cf_make_constant(); }
    std::string cf_describe() const override { return "HostTimeClock, CLOCK_MONOTONIC"; }
};

CMClockRef CMClockGetHostTimeClock(void) {
    // Created on the first call, once even across threads, and never deleted, so the reference
    // stays usable during static destruction at exit.
    static OpaqueCMClock* host = new OpaqueCMClock;
    return host;
}

CMTime CMClockGetTime(CMClockRef clock) {
    _CFRuntimeCast<OpaqueCMClock>(clock, clock_type_id(), "CMClockGetTime");
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    // Seconds are widened to 64 bits before multiplying, so the product does not overflow a 32-bit
    // time_t. 5 s and 250000000 ns give 5250000000/1000000000, or 5.25 s. The monotonic clock does
    // not jump when the wall clock is set, so differences between readings are meaningful but a
    // reading is not a date.
    return CMTimeMake(static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec, 1000000000);
}
