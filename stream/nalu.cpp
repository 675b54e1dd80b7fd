/*
 * Renders a unit as text for messages: its type's name, or the number when the table has none, its
 * size and at most its first 16 bytes.
 */
#include "nalu.h"

#include <cstdio>

const std::map<int, std::string> NALU::types = {{5, "IDR"}, {7, "SPS"}, {8, "PPS"}, {31, "META"}};

std::string NALU::text() const {
    auto named = types.find(type());
    std::string hex;
    for (std::size_t i = 0; i < size() && i < 16; ++i) {
        char two[3];
        std::snprintf(two, sizeof two, "%02x", buffer_[i]);
        hex += two;
    }
    return "<NALU type=" + (named != types.end() ? named->second : std::to_string(type())) +
           " size=" + std::to_string(size()) + " hex=0x" + hex + (size() > 16 ? "..." : "") + ">";
}
