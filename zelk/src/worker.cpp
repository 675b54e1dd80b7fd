/*
 * Runs a decoder on a thread of its own, between two queues guarded by one lock. Callers append
 * units, gap marks and partial switches to items_, so a switch takes effect at its place among the
 * units. run() removes them one by one, decodes outside the lock and appends pictures to ready_
 * for take(). It sleeps on wake_ until there is an item and room for a picture, or the destructor
 * ends it.
 */
#include "worker.h"

#include <CoreFoundation/CoreFoundation.h>

#include <algorithm>
#include <utility>

#include "base/h264.h"

namespace zelk {
// thread_ is the last member declared, so the locks, queues and flags run() uses are initialised
// before the thread starts.
Worker::Worker(Decoder& decoder) : decoder_(decoder), thread_([this] { run(); }) {}

Worker::~Worker() {
    {
        // Set under the lock so that the change cannot fall between run()'s test of ending_ and
        // its sleep, which would lose the wake-up and hang the join.
        base::MutexLock guard(lock_);
        ending_ = true;
    }
    wake_.notify_all();
    thread_.join();
    // Pictures nobody took still carry the reference run() retained.
    for (Picture& p : ready_) CFRelease(p.surface);
}

void Worker::on_ready(Ready ready, void* context) {
    base::MutexLock guard(callback_lock_);
    ready_callback_ = ready;
    ready_context_ = context;
}

void Worker::enqueue(Item item) {
    {
        base::MutexLock guard(lock_);
        held_bytes_ += item.unit.size();
        items_.push_back(std::move(item));
    }
    wake_.notify_all();
}

bool Worker::push(const std::uint8_t* data, std::size_t size, float tag) {
    {
        base::MutexLock guard(lock_);
        if (held_bytes_ + size > kHeldBytesLimit) {
            refusing_ = true;
            refused_.fetch_add(1, std::memory_order_relaxed);
            return false;
        }
        if (refusing_) {
            // What was refused is lost to the decoder: it resumes as after any other gap.
            refusing_ = false;
            items_.push_back(Item{Item::kGap, {}, 0, false});
        }
    }
    Item item{Item::kUnit, std::vector<std::uint8_t>(data, data + size), tag,
              h264::starts_picture(h264::payload({data, size}))};
    // Counted before the item is queued: the worker could otherwise take it first and bring the
    // backlog below zero.
    if (item.begins_picture) backlog_.fetch_add(1, std::memory_order_relaxed);
    enqueue(std::move(item));
    return true;
}

void Worker::gap() {
    enqueue(Item{Item::kGap, {}, 0, false});
}

void Worker::set_partial(bool on) {
    enqueue(Item{on ? Item::kPartialOn : Item::kPartialOff, {}, 0, false});
}

std::optional<Worker::Picture> Worker::take() {
    std::optional<Picture> taken;
    {
        base::MutexLock guard(lock_);
        if (ready_.empty()) return std::nullopt;
        taken = ready_.front();
        ready_.pop_front();
    }
    wake_.notify_all();  // room for another picture
    return taken;
}

// Sized by the oldest waiting picture: 8,294,400 bytes fit three times into kReadyBytes
// (25,165,824), so three may wait; 33,177,600 gives 0, raised to 2, and small ones stop at 4.
bool Worker::room_for_pictures() const {
    if (ready_.empty()) return true;
    const Picture& p = ready_.front();
    const std::size_t bytes = IOSurfaceGetAllocSize(p.surface);
    return ready_.size() <
           std::clamp<std::size_t>(kReadyBytes / std::max<std::size_t>(bytes, 1), 2, kReadyLimit);
}

void Worker::run() {
    for (;;) {
        Item item;
        {
            base::UniqueLock guard(lock_);
            guard.wait(wake_, [this]() REQUIRES(lock_) {
                return ending_ || (!items_.empty() && room_for_pictures());
            });
            if (ending_) return;
            item = std::move(items_.front());
            items_.pop_front();
            held_bytes_ -= item.unit.size();
        }
        switch (item.kind) {
            case Item::kGap:
                decoder_.gap();
                decoder_.set_partial(false);  // a new wait begins
                continue;
            case Item::kPartialOn:
            case Item::kPartialOff:
                decoder_.set_partial(item.kind == Item::kPartialOn);
                continue;
            case Item::kUnit:
                break;
        }
        if (item.begins_picture) backlog_.fetch_sub(1, std::memory_order_relaxed);
        if (decoder_.decode(item.unit.data(), item.unit.size()) != Decoder::Result::kPicture)
            continue;
        // The decoder's pool writes a surface again only once nobody else references it: this
        // reference keeps the picture as it is until its taker lets go.
        IOSurfaceRef surface = decoder_.surface();
        CFRetain(surface);
        {
            base::MutexLock guard(lock_);
            ready_.push_back(Picture{surface, decoder_.width(), decoder_.height(), item.tag});
        }
        // lock_ is released by now, so the callback may call take() itself.
        base::MutexLock guard(callback_lock_);
        if (ready_callback_) ready_callback_(ready_context_);
    }
}

}  // namespace zelk
