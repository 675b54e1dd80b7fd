#include "camera/CMIOStreamBufferQueue.h"

#include "camera/describe.h"

namespace camera {

CMIOStreamBufferQueue::CMIOStreamBufferQueue(CMIOStreamID stream, DebugLog debug)
    : stream_(stream), debug_(std::move(debug)) {
    CMSimpleQueueRef copied = nullptr;
    const OSStatus status = CMIOStreamCopyBufferQueue(stream_, callbacks_, nullptr, &copied);
    if (status != 0) {
        debug_("CMIOStreamCopyBufferQueue status=" + std::to_string(status));
        copied = nullptr;
    }
    native_ = cf::Ref<CMSimpleQueueRef>::adopt(copied);
}

CMIOStreamBufferQueue::~CMIOStreamBufferQueue() {
    // A simple queue does not release what it holds: the last holder of the queue lets go of the
    // pictures still in it (the extension that would have taken them is gone).
    if (native_ && CFGetRetainCount(native_.get()) == 1) {
        while (const void* element = CMSimpleQueueDequeue(native_.get())) CFRelease(element);
    }
}

int CMIOStreamBufferQueue::count() const {
    return native_ ? CMSimpleQueueGetCount(native_.get()) : 0;
}

int CMIOStreamBufferQueue::capacity() const {
    return native_ ? CMSimpleQueueGetCapacity(native_.get()) : 0;
}

OSStatus CMIOStreamBufferQueue::enqueue(CMSampleBufferRef sample_buffer) {
    const OSStatus status =
        native_ ? CMSimpleQueueEnqueue(native_.get(), sample_buffer)
                : static_cast<OSStatus>(kCMSimpleQueueError_RequiredParameterMissing);
    if (status != 0)
        debug_("CMSimpleQueueEnqueue(" + describe(native_.get()) + ", " + describe(sample_buffer) +
               ") status=" + std::to_string(status));
    return status;
}

void CMIOStreamBufferQueue::queue_altered(CMIOStreamID, void*, void*) {}

}  // namespace camera
