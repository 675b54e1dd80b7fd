// The sink stream's buffer queue, as this application's producer side sees it.
#pragma once

#include <CoreMedia/CoreMedia.h>
#include <CoreMediaIO/CMIOHardware.h>

#include <functional>
#include <string>

#include "cf/ref.h"

namespace camera {

using DebugLog = std::function<void(const std::string&)>;

class CMIOStreamBufferQueue {
  public:
    // Asks the platform for the stream's queue once; a failure leaves the wrapper without a queue
    // (count and capacity then read 0, so every frame is dropped).
    CMIOStreamBufferQueue(CMIOStreamID stream, DebugLog debug);
    ~CMIOStreamBufferQueue();
    CMIOStreamBufferQueue(const CMIOStreamBufferQueue&) = delete;
    CMIOStreamBufferQueue& operator=(const CMIOStreamBufferQueue&) = delete;

    CMIOStreamID stream() const { return stream_; }
    CMSimpleQueueRef queue() const { return native_.get(); }
    int count() const;
    int capacity() const;
    // Hands one reference of `sample_buffer` to the queue; answers the queue's status.
    OSStatus enqueue(CMSampleBufferRef sample_buffer);

    // The queue-altered callback: the platform may call it on its own thread; nothing to do.
    static void queue_altered(CMIOStreamID stream_id, void* token, void* ref_con);

  private:
    CMIOStreamID stream_;
    // Kept for the wrapper's whole life so the platform's callback stays valid.
    CMIODeviceStreamQueueAlteredProc callbacks_ = &CMIOStreamBufferQueue::queue_altered;
    // A copied queue belongs to whoever copied it.
    cf::Ref<CMSimpleQueueRef> native_;
    DebugLog debug_;
};

}  // namespace camera
