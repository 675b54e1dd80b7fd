// Metadata units (type 31): UTF-8 text from offset 5; "r=<digits>" reports the rotation of the
// phone's picture in degrees clockwise.
#pragma once

#include <optional>
#include <string_view>

#include "nalu.h"

// True when `bytes` are well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool valid_utf8(std::string_view bytes);

// The rotation a metadata unit reports, or nothing when its text does not begin with "r=" and a
// digit (anything after the digits is ignored). A number too large for an int is ignored too.
// A payload that is not UTF-8 throws std::invalid_argument.
std::optional<int> parse_rotation(const NALU& unit);
