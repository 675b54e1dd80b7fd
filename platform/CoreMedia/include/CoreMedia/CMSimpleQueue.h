// CMSimpleQueue: a bounded FIFO of non-NULL pointers, lock-free, safe for one enqueuing thread
// and one dequeuing thread at a time (Reset may come from either side). Element lifetime is the
// user's business. Mirrors the platform's contract and status values.
#pragma once

#include <CoreMedia/CMBase.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    kCMSimpleQueueError_AllocationFailed = -12770,
    kCMSimpleQueueError_RequiredParameterMissing = -12771,
    kCMSimpleQueueError_ParameterOutOfRange = -12772,
    kCMSimpleQueueError_QueueIsFull = -12773,
};

typedef struct opaqueCMSimpleQueue* CMSimpleQueueRef;

// capacity must be positive (ParameterOutOfRange otherwise); the caller owns the queue.
OSStatus CMSimpleQueueCreate(CFAllocatorRef allocator, int32_t capacity,
                             CMSimpleQueueRef* queueOut);
// noErr, QueueIsFull (nothing changes) or RequiredParameterMissing (NULL queue or element).
OSStatus CMSimpleQueueEnqueue(CMSimpleQueueRef queue, const void* element);
// The oldest element, or NULL when empty.
const void* CMSimpleQueueDequeue(CMSimpleQueueRef queue);
const void* CMSimpleQueueGetHead(CMSimpleQueueRef queue);
// 0 for a NULL queue.
int32_t CMSimpleQueueGetCapacity(CMSimpleQueueRef queue);
int32_t CMSimpleQueueGetCount(CMSimpleQueueRef queue);

#define CMSimpleQueueGetFullness(queue)                                              \
    (CMSimpleQueueGetCapacity(queue)                                                 \
         ? (CMSimpleQueueGetCount(queue) / (Float32)CMSimpleQueueGetCapacity(queue)) \
         : (Float32)0.0)

#ifdef __cplusplus
}
#endif
