// CMTime: a rational time value with validity flags, and its functions. Mirrors the platform's
// layout (24 bytes) and flag values.
#pragma once

#include <CoreMedia/CMBase.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int64_t CMTimeValue;
typedef int32_t CMTimeScale;
typedef int64_t CMTimeEpoch;
typedef uint32_t CMTimeFlags;
enum {
    kCMTimeFlags_Valid = 1UL << 0,
    kCMTimeFlags_HasBeenRounded = 1UL << 1,
    kCMTimeFlags_PositiveInfinity = 1UL << 2,
    kCMTimeFlags_NegativeInfinity = 1UL << 3,
    kCMTimeFlags_Indefinite = 1UL << 4,
    kCMTimeFlags_ImpliedValueFlagsMask =
        kCMTimeFlags_PositiveInfinity | kCMTimeFlags_NegativeInfinity | kCMTimeFlags_Indefinite,
};
#define kCMTimeMaxTimescale 0x7fffffffL

typedef struct {
    CMTimeValue value;
    CMTimeScale timescale;
    CMTimeFlags flags;
    CMTimeEpoch epoch;
} CMTime;

#define CMTIME_IS_VALID(time) ((Boolean)(((time).flags & kCMTimeFlags_Valid) != 0))
#define CMTIME_IS_INVALID(time) (!CMTIME_IS_VALID(time))
#define CMTIME_IS_POSITIVE_INFINITY(time) \
    ((Boolean)(CMTIME_IS_VALID(time) && (((time).flags & kCMTimeFlags_PositiveInfinity) != 0)))
#define CMTIME_IS_NEGATIVE_INFINITY(time) \
    ((Boolean)(CMTIME_IS_VALID(time) && (((time).flags & kCMTimeFlags_NegativeInfinity) != 0)))
#define CMTIME_IS_INDEFINITE(time) \
    ((Boolean)(CMTIME_IS_VALID(time) && (((time).flags & kCMTimeFlags_Indefinite) != 0)))
#define CMTIME_IS_NUMERIC(time)                                                              \
    ((Boolean)(((time).flags & (kCMTimeFlags_Valid | kCMTimeFlags_ImpliedValueFlagsMask)) == \
               kCMTimeFlags_Valid))
#define CMTIME_HAS_BEEN_ROUNDED(time) \
    ((Boolean)(CMTIME_IS_NUMERIC(time) && (((time).flags & kCMTimeFlags_HasBeenRounded) != 0)))

extern const CMTime kCMTimeInvalid;  // all fields zero
extern const CMTime kCMTimeIndefinite;
extern const CMTime kCMTimePositiveInfinity;
extern const CMTime kCMTimeNegativeInfinity;
extern const CMTime kCMTimeZero;

// A valid time value/timescale; a timescale that is not positive gives kCMTimeInvalid.
CMTime CMTimeMake(int64_t value, int32_t timescale);
CMTime CMTimeMakeWithEpoch(int64_t value, int32_t timescale, int64_t epoch);
// NaN for invalid or indefinite times, +/-infinity for the infinities, else value/timescale.
Float64 CMTimeGetSeconds(CMTime time);
// -1, 0 or 1. Order: negative infinity < numeric < indefinite < positive infinity < invalid;
// numeric times of different epochs order by epoch.
int32_t CMTimeCompare(CMTime time1, CMTime time2);

extern const CFStringRef kCMTimeValueKey;  // "value"
extern const CFStringRef kCMTimeScaleKey;  // "timescale"
extern const CFStringRef kCMTimeEpochKey;  // "epoch"
extern const CFStringRef kCMTimeFlagsKey;  // "flags"
// A new dictionary with the four fields as numbers; the caller releases it.
CFDictionaryRef CMTimeCopyAsDictionary(CMTime time, CFAllocatorRef allocator);
// kCMTimeInvalid when the dictionary lacks a field.
CMTime CMTimeMakeFromDictionary(CFDictionaryRef dictionaryRepresentation);
CFStringRef CMTimeCopyDescription(CFAllocatorRef allocator, CMTime time);

#ifdef __cplusplus
}
#endif
