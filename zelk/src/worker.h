// Decoding beside the caller, as a hardware decoder does: units are handed over in order to a
// thread of the library's own, which decodes and converts them; the pictures that come out wait,
// in order, until the caller takes them. The caller's thread only copies units in and takes
// pictures out, so a caller that is late now and then (a busy window, a loaded machine) delays
// no decoding, and decoding delays no caller.
#pragma once

#include <IOSurface/IOSurface.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "decoder.h"

namespace zelk {

class Worker {
  public:
    // Called on the worker's thread each time a picture is ready to take.
    using Ready = void (*)(void* context);

    // Units held for decoding, in bytes, beyond which a unit is refused: the caller is then far
    // behind, and the units after it are decoded as after lost bytes.
    static constexpr std::size_t kHeldBytesLimit = 8u << 20;
    // Pictures that may wait to be taken before the worker stops decoding for them: each holds
    // a surface, and a caller that takes none for that long has no use for more. Fewer for large
    // pictures (up to kReadyBytes of them, two at least): at 3840x2160 each is 12 MB in 4:2:0, 33
    // in BGRA.
    static constexpr std::size_t kReadyLimit = 4;
    static constexpr std::size_t kReadyBytes = 24u << 20;

    // Takes `decoder` over from the caller's thread: from now on only the worker's thread uses it.
    explicit Worker(Decoder& decoder);
    // Ends the thread once the item being worked on is done; units not decoded yet are dropped.
    ~Worker();
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    void on_ready(Ready ready, void* context);

    // A copy of the unit, with the tag of the pictures it may complete. False when refused.
    bool push(const std::uint8_t* data, std::size_t size, float tag);
    // Units were lost before the next one handed over.
    void gap();
    void set_partial(bool on);

    struct Picture {
        IOSurfaceRef surface = nullptr;  // one reference, the taker's
        int width = 0;
        int height = 0;
        float tag = 0;
    };
    // The oldest picture ready, if any.
    std::optional<Picture> take();

    // Pictures handed over and not decoded yet (units that begin one).
    long long backlog() const { return backlog_.load(std::memory_order_relaxed); }
    // Units refused so far.
    long long refused() const { return refused_.load(std::memory_order_relaxed); }

  private:
    struct Item {
        enum Kind { kUnit, kGap, kPartialOn, kPartialOff } kind = kUnit;
        std::vector<std::uint8_t> unit;
        float tag = 0;
        bool begins_picture = false;
    };
    void run();
    void enqueue(Item item);
    bool room_for_pictures() const REQUIRES(lock_);

    Decoder& decoder_;  // the worker's thread only, once constructed
    mutable base::Mutex lock_;
    std::condition_variable wake_;  // items, room for pictures, or the end
    std::deque<Item> items_ GUARDED_BY(lock_);
    std::size_t held_bytes_ GUARDED_BY(lock_) = 0;
    bool refusing_ GUARDED_BY(lock_) = false;  // a unit was refused, gap next
    std::deque<Picture> ready_ GUARDED_BY(lock_);
    bool ending_ GUARDED_BY(lock_) = false;
    // Held through each call of the callback, so that once on_ready() has returned the old
    // callback is neither running nor called again.
    base::Mutex callback_lock_;
    Ready ready_callback_ GUARDED_BY(callback_lock_) = nullptr;
    void* ready_context_ GUARDED_BY(callback_lock_) = nullptr;
    std::atomic<long long> backlog_{0};
    std::atomic<long long> refused_{0};
    std::thread thread_;
};

}  // namespace zelk
