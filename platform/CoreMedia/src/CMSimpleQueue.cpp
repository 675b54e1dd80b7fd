// A bounded ring of pointers. tail is written only by the producer; head is advanced by the
// consumer or by Reset, always with compare-exchange, so a Reset racing a Dequeue never makes an
// element come back. Slots are atomics because a consumer that loses such a race may read a slot
// that the producer is refilling (the value is then thrown away).
#include <CoreFoundation/CFRuntime.h>
#include <CoreMedia/CMSimpleQueue.h>

#include <CoreMedia/CMSimpleQueuePrivate.h>

#include <atomic>
#include <memory>
#include <new>

namespace {

CFTypeID queue_type_id() {
    static const CFTypeID id = _CFRuntimeRegisterClass("CMSimpleQueue");
    return id;
}

}  // namespace

struct opaqueCMSimpleQueue : __CFRuntimeBase {
    explicit opaqueCMSimpleQueue(int32_t cap)
        : __CFRuntimeBase(queue_type_id()),
          capacity(cap),
          slots(new std::atomic<const void*>[static_cast<size_t>(cap)]) {}

    std::string cf_describe() const override {
        return "capacity = " + std::to_string(capacity) + ", count = " + std::to_string(count());
    }

    int32_t count() const {
        // head first: tail only grows, so tail - head is never negative; it may briefly exceed
        // the capacity when the consumer advanced in between, hence the clamp.
        uint64_t h = head.load(std::memory_order_acquire);
        uint64_t t = tail.load(std::memory_order_acquire);
        uint64_t n = t - h;
        return n > static_cast<uint64_t>(capacity) ? capacity : static_cast<int32_t>(n);
    }

    const int32_t capacity;
    std::unique_ptr<std::atomic<const void*>[]> slots;
    alignas(64) std::atomic<uint64_t> head{0};  // next to dequeue; consumer and Reset
    alignas(64) std::atomic<uint64_t> tail{0};  // next to fill; producer only
    // Set once before the queue is shared (plimo_simple_queue_observe_enqueue), read by Enqueue.
    void (*observer)(void*) = nullptr;
    void* observer_context = nullptr;
};

namespace {

opaqueCMSimpleQueue* as_queue(CMSimpleQueueRef q, const char* caller) {
    return _CFRuntimeCast<opaqueCMSimpleQueue>(q, queue_type_id(), caller);
}

}  // namespace

OSStatus CMSimpleQueueCreate(CFAllocatorRef, int32_t capacity, CMSimpleQueueRef* queueOut) {
    if (queueOut == nullptr) return kCMSimpleQueueError_RequiredParameterMissing;
    *queueOut = nullptr;
    if (capacity <= 0) return kCMSimpleQueueError_ParameterOutOfRange;
    auto* q = new (std::nothrow) opaqueCMSimpleQueue(capacity);
    if (q == nullptr) return kCMSimpleQueueError_AllocationFailed;
    *queueOut = q;
    return noErr;
}

OSStatus CMSimpleQueueEnqueue(CMSimpleQueueRef queue, const void* element) {
    if (queue == nullptr || element == nullptr) return kCMSimpleQueueError_RequiredParameterMissing;
    opaqueCMSimpleQueue* q = as_queue(queue, "CMSimpleQueueEnqueue");
    uint64_t t = q->tail.load(std::memory_order_relaxed);
    uint64_t h = q->head.load(std::memory_order_acquire);
    if (t - h >= static_cast<uint64_t>(q->capacity)) return kCMSimpleQueueError_QueueIsFull;
    q->slots[t % static_cast<uint64_t>(q->capacity)].store(element, std::memory_order_relaxed);
    q->tail.store(t + 1, std::memory_order_release);
    // After the element is visible: an observer that wakes a consumer finds it there.
    if (q->observer) q->observer(q->observer_context);
    return noErr;
}

const void* CMSimpleQueueDequeue(CMSimpleQueueRef queue) {
    if (queue == nullptr) return nullptr;
    opaqueCMSimpleQueue* q = as_queue(queue, "CMSimpleQueueDequeue");
    uint64_t h = q->head.load(std::memory_order_acquire);
    for (;;) {
        uint64_t t = q->tail.load(std::memory_order_acquire);
        if (h == t) return nullptr;
        const void* element =
            q->slots[h % static_cast<uint64_t>(q->capacity)].load(std::memory_order_relaxed);
        if (q->head.compare_exchange_weak(h, h + 1, std::memory_order_acq_rel,
                                          std::memory_order_acquire))
            return element;
    }
}

const void* CMSimpleQueueGetHead(CMSimpleQueueRef queue) {
    if (queue == nullptr) return nullptr;
    opaqueCMSimpleQueue* q = as_queue(queue, "CMSimpleQueueGetHead");
    uint64_t h = q->head.load(std::memory_order_acquire);
    uint64_t t = q->tail.load(std::memory_order_acquire);
    if (h == t) return nullptr;
    return q->slots[h % static_cast<uint64_t>(q->capacity)].load(std::memory_order_relaxed);
}

int32_t CMSimpleQueueGetCapacity(CMSimpleQueueRef queue) {
    return queue == nullptr ? 0 : as_queue(queue, "CMSimpleQueueGetCapacity")->capacity;
}

int32_t CMSimpleQueueGetCount(CMSimpleQueueRef queue) {
    return queue == nullptr ? 0 : as_queue(queue, "CMSimpleQueueGetCount")->count();
}

void plimo_simple_queue_observe_enqueue(CMSimpleQueueRef queue, void (*observer)(void*),
                                        void* context) {
    if (queue == nullptr) return;
    opaqueCMSimpleQueue* q = as_queue(queue, "plimo_simple_queue_observe_enqueue");
    q->observer = observer;
    q->observer_context = context;
}
