// What the first bytes of an H.264 NAL unit say, read one way by everyone who needs it: the unit's
// type, whether a slice begins a picture, whether an SEI carries a recovery point. The unit is
// given from its header byte on, without a start code (payload() strips one).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace h264 {

constexpr int kNonIdrSlice = 1;
constexpr int kIdrSlice = 5;
constexpr int kSei = 6;

// The unit after its start code (any zero bytes, then a 1); empty when nothing follows it.
inline std::span<const std::uint8_t> payload(std::span<const std::uint8_t> unit) {
    std::size_t i = 0;
    while (i < unit.size() && unit[i] == 0) ++i;
    if (i < unit.size() && unit[i] == 1) ++i;
    return unit.subspan(i);
}

inline int unit_type(std::span<const std::uint8_t> unit) {
    return unit.empty() ? 0 : unit[0] & 0x1F;
}

// Slice data of a picture (types 1 to 5: partitions included).
inline bool is_slice(int type) {
    return type >= kNonIdrSlice && type <= kIdrSlice;
}

// A slice whose first_mb_in_slice is 0 (coded as a single 1 bit right after the header byte):
// the first slice of its picture.
inline bool starts_picture(std::span<const std::uint8_t> unit) {
    return is_slice(unit_type(unit)) && unit.size() > 1 && (unit[1] & 0x80);
}

// An SEI unit whose first message is a recovery point (payload type 6), where a decoder that
// missed earlier pictures can become whole again.
inline bool recovery_point(std::span<const std::uint8_t> unit) {
    return unit_type(unit) == kSei && unit.size() > 1 && unit[1] == 6;
}

// nal_ref_idc 0: no other picture refers to this one.
inline bool unreferenced(std::span<const std::uint8_t> unit) {
    return !unit.empty() && (unit[0] & 0x60) == 0;
}

}  // namespace h264
