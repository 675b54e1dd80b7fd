// The stream fuzzers' plain reading of where units start, to hold the cutter against.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// Start codes of `stream`, searched as the cutter defines a unit: each unit starts at a start
// code and runs to the next start code at least a start code's length further on.
inline std::vector<std::size_t> unit_starts(const std::vector<std::uint8_t>& stream) {
    std::vector<std::size_t> starts;
    for (std::size_t at = 0; at + 4 <= stream.size(); ++at) {
        if (stream[at] != 0 || stream[at + 1] != 0 || stream[at + 2] != 0 || stream[at + 3] != 1)
            continue;
        starts.push_back(at);
        at += 3;  // the next unit begins after this start code at the earliest
    }
    return starts;
}
