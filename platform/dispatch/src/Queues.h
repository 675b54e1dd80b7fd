// Dispatch queues (internal to the platform layer): what timers and the public calls see of a
// queue.
#pragma once

#include "DispatchObject.h"

#include <string>

#pragma GCC visibility push(hidden)

namespace plimo_dispatch {

class Queue : public dispatch_queue_s {
  public:
    explicit Queue(std::string label) : label_(std::move(label)) {}
    const std::string& label() const { return label_; }
    // Queues the block; it runs on this queue's threads in the queue's order.
    virtual void enqueue(dispatch_block_t block) = 0;

  protected:
    const std::string label_;
};

// The queue a call names; the default-QoS global queue for DISPATCH_TARGET_QUEUE_DEFAULT (null).
Queue* as_queue(dispatch_queue_t queue);

}  // namespace plimo_dispatch

#pragma GCC visibility pop
