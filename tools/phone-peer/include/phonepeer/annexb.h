// H.264 Annex B byte streams: finding units behind start codes, and writing units behind the
// 4-byte start code 00 00 00 01 that the phone stream uses for every unit.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/h264.h"

namespace plimo::phonepeer {

// NAL unit types that the peer and its tests look at.
enum UnitType : int {
    kSlice = 1,
    kIdr = 5,
    kSei = 6,
    kSps = 7,
    kPps = 8,
    kAccessUnitDelimiter = 9,
    kFiller = 12,
    kMetadata = 31,
};

using Bytes = std::vector<std::uint8_t>;

// The units of a byte stream, without their start codes. Both 3- and 4-byte start codes
// delimit here (encoders write either); bytes before the first start code are skipped.
std::vector<std::span<const std::uint8_t>> split_units(std::span<const std::uint8_t> stream);

// Appends 00 00 00 01 and the unit.
void append_unit(Bytes& out, std::span<const std::uint8_t> unit);

// The type of a unit without its start code, and whether a slice begins its picture: read as
// the receiving side reads them.
using h264::starts_picture;
using h264::unit_type;

// Groups the units of a stream into pictures (access units): parameter sets, SEI, delimiters and
// the phone's metadata (which it sends ahead of the picture it applies to) open a new group after
// a slice; so does the first slice of a picture.
std::vector<std::vector<std::span<const std::uint8_t>>> group_pictures(
    const std::vector<std::span<const std::uint8_t>>& units);

}  // namespace plimo::phonepeer
