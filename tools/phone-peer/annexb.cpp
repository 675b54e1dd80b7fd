#include "phonepeer/annexb.h"

namespace plimo::phonepeer {

std::vector<std::span<const std::uint8_t>> split_units(std::span<const std::uint8_t> stream) {
    std::vector<std::span<const std::uint8_t>> units;
    const std::size_t n = stream.size();
    std::size_t start = n;  // first byte of the current unit, n while none
    std::size_t i = 0;
    while (i + 2 < n) {
        if (stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 1) {
            if (start != n) {
                // A 4-byte start code leaves its leading zero at the end of the previous unit;
                // trailing zeros are never part of a unit (they are stuffing).
                std::size_t end = i;
                while (end > start && stream[end - 1] == 0) --end;
                units.push_back(stream.subspan(start, end - start));
            }
            i += 3;
            start = i;
        } else {
            ++i;
        }
    }
    if (start < n) units.push_back(stream.subspan(start));
    return units;
}

void append_unit(Bytes& out, std::span<const std::uint8_t> unit) {
    static const std::uint8_t kStart[4] = {0, 0, 0, 1};
    out.insert(out.end(), kStart, kStart + 4);
    out.insert(out.end(), unit.begin(), unit.end());
}

std::vector<std::vector<std::span<const std::uint8_t>>> group_pictures(
    const std::vector<std::span<const std::uint8_t>>& units) {
    std::vector<std::vector<std::span<const std::uint8_t>>> pictures;
    bool has_slice = false;
    for (auto unit : units) {
        int type = unit_type(unit);
        bool opener = type == kSei || type == kSps || type == kPps ||
                      type == kAccessUnitDelimiter || type == kMetadata || starts_picture(unit);
        if (pictures.empty() || (opener && has_slice)) {
            pictures.emplace_back();
            has_slice = false;
        }
        pictures.back().push_back(unit);
        if (type == kSlice || type == kIdr) has_slice = true;
    }
    return pictures;
}

}  // namespace plimo::phonepeer
