// The receive buffer: phone bytes not yet cut into units. The reader thread appends, the frame
// tick caps and cuts, address edits and receive errors clear. Every operation takes the
// buffer's own lock, so a cut never removes bytes appended or cleared after it looked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "nalu.h"

class ReceiveBuffer {
public:
    // Above this many bytes the frame tick drops everything (exactly this many stay).
    static constexpr std::size_t cap_bytes = 2 * 1024 * 1024;

    void append(const std::uint8_t* data, std::size_t length);
    void clear();
    std::size_t size() const;
    // A copy of the bytes held now.
    std::vector<std::uint8_t> snapshot() const;
    // Clears the buffer when it holds more than cap_bytes; answers whether it did.
    bool cap();
    // Cuts the first complete unit: from the first start code up to, not including, the next.
    // Bytes before the first start code go with it. Nothing when no second start code has come.
    std::optional<NALU> next_nalu();

private:
    mutable std::mutex lock_;
    std::vector<std::uint8_t> bytes_;  // guarded by lock_
};
