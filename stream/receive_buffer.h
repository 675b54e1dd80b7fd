// The receive buffer: phone bytes not yet cut into units. The reader thread appends, the frame
// tick caps and cuts, address edits and receive errors clear. Every operation takes the
// buffer's own lock, so a cut never removes bytes appended or cleared after it looked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "base/mutex.h"
#include "nalu.h"

class ReceiveBuffer {
  public:
    // Above this many bytes the frame tick drops everything (exactly this many stay).
    static constexpr std::size_t cap_bytes = 2 * 1024 * 1024;

    // What a cap threw away.
    struct Dropped {
        std::size_t bytes = 0;
        // The newest rotation among the dropped metadata units: the phone reports a turn only
        // once, so it must outlive the bytes that carried it.
        std::optional<int> rotation;
    };

    // Called by append(), outside the lock, whenever a unit is complete after it: the consumer
    // can cut at once instead of polling. Set before the first append; any thread may append.
    void on_unit_complete(std::function<void()> callback) {
        on_unit_complete_ = std::move(callback);
    }

    void append(const std::uint8_t* data, std::size_t length);
    void clear();
    std::size_t size() const;
    // A copy of the bytes held now.
    std::vector<std::uint8_t> snapshot() const;
    // Clears the buffer when it holds more than cap_bytes and says what went.
    std::optional<Dropped> cap();
    // Cuts the first complete unit: from the first start code up to, not including, the next.
    // Bytes before the first start code go with it. Nothing when no second start code has come.
    std::optional<NALU> next_nalu();
    // Whether next_nalu would cut a unit now.
    bool has_unit();
    // Whether bytes were thrown away (a cap or a clear) since the last call: the units after
    // such a gap may refer to pictures that never arrived.
    bool take_gap();

  private:
    void drop_all() REQUIRES(lock_);
    // Where the first complete unit starts and ends (the next start code), or nothing.
    std::optional<std::pair<std::size_t, std::size_t>> find_unit() REQUIRES(lock_);

    mutable base::Mutex lock_;
    // The held bytes are bytes_[head_..]; cutting moves head_ and the front is given back only now
    // and then, so a cut costs the unit's length, not the buffer's.
    std::vector<std::uint8_t> bytes_ GUARDED_BY(lock_);
    std::size_t head_ GUARDED_BY(lock_) = 0;
    // Where the search for the start code that ends the first unit goes on: bytes before it
    // were searched already.
    std::size_t searched_ GUARDED_BY(lock_) = 0;
    // Where the search for the first start code goes on while there is none: bytes before it
    // hold none. Without it every look would search all the bytes that came without one again.
    std::size_t first_searched_ GUARDED_BY(lock_) = 0;
    bool gap_ GUARDED_BY(lock_) = false;
    std::function<void()> on_unit_complete_;  // set before appends start, read-only after
};
