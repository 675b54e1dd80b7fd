#include "camera/CMIOStreamBufferQueue.h"

#include "camera/describe.h"

namespace camera {

CMIOStreamBufferQueue::CMIOStreamBufferQueue(CMIOStreamID stream, DebugLog debug)
    : stream_(stream), debug_(std::move(debug)) {
    const OSStatus status = CMIOStreamCopyBufferQueue(stream_, callbacks_, nullptr, &native_);
    if (status != 0) {
        debug_("CMIOStreamCopyBufferQueue status=" + std::to_string(status));
        native_ = nullptr;
    }
}

CMIOStreamBufferQueue::~CMIOStreamBufferQueue() {
    // A copied queue belongs to whoever copied it.
    if (native_) CFRelease(native_);
}

int CMIOStreamBufferQueue::count() const { return native_ ? CMSimpleQueueGetCount(native_) : 0; }

int CMIOStreamBufferQueue::capacity() const { return native_ ? CMSimpleQueueGetCapacity(native_) : 0; }

OSStatus CMIOStreamBufferQueue::enqueue(CMSampleBufferRef sample_buffer) {
    const OSStatus status = native_ ? CMSimpleQueueEnqueue(native_, sample_buffer)
                                    : static_cast<OSStatus>(kCMSimpleQueueError_RequiredParameterMissing);
    if (status != 0)
        debug_("CMSimpleQueueEnqueue(" + describe(native_) + ", " + describe(sample_buffer) +
               ") status=" + std::to_string(status));
    return status;
}

void CMIOStreamBufferQueue::queue_altered(CMIOStreamID, void*, void*) {}

}  // namespace camera
