// What the platform's own services add to a simple queue (internal to the platform layer).
#pragma once

#include <CoreMedia/CMSimpleQueue.h>

// Calls observer(context) on the enqueuing thread after every element that enters the queue, so
// that whoever drains it on another thread can wake at once instead of polling. The observer
// must be quick and must not touch the queue. Set it before the queue is handed to anyone, once;
// NULL leaves the queue unobserved.
void plimo_simple_queue_observe_enqueue(CMSimpleQueueRef queue, void (*observer)(void* context),
                                        void* context);
