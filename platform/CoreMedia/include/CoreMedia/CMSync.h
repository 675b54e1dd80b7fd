// CMClock: the host time clock, on CLOCK_MONOTONIC, in nanoseconds (timescale 1000000000).
#pragma once

#include <CoreMedia/CMTime.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct OpaqueCMClock* CMClockRef;

// The one host clock ("Get" rule: do not release it).
CMClockRef CMClockGetHostTimeClock(void);
CMTime CMClockGetTime(CMClockRef clock);

#ifdef __cplusplus
}
#endif
