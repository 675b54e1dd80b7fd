/*
 * Takes the rotation from a metadata unit's text. The whole text is checked as UTF-8 before it is
 * parsed, so malformed bytes throw even when they follow a good number.
 */
#include "metadata.h"

#include <climits>
#include <stdexcept>

#include "base/log.h"

bool valid_utf8(std::string_view bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        unsigned char c = static_cast<unsigned char>(bytes[i]);
        std::size_t extra;
        unsigned long code;
        if (c < 0x80) {
            ++i;
            continue;
        } else if (c >= 0xC2 && c <= 0xDF) {
            // 0xC0 and 0xC1 could only begin overlong forms, so leaving them out spares two-byte
            // codes the minimum check below.
            extra = 1, code = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            extra = 2, code = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            extra = 3, code = c & 0x07;
        } else {
            return false;
        }
        // Keeps bytes[i + k] in range: a three-byte lead with only two bytes left fails, as 2 <=
        // 2.
        if (bytes.size() - i <= extra) return false;
        for (std::size_t k = 1; k <= extra; ++k) {
            unsigned char next = static_cast<unsigned char>(bytes[i + k]);
            if ((next & 0xC0) != 0x80) return false;
            code = (code << 6) | (next & 0x3F);
        }
        // Overlong forms end here: E0 80 80 decodes to 0, below 0x800.
        if ((extra == 2 && code < 0x800) || (extra == 3 && code < 0x10000) || code > 0x10FFFF ||
            (code >= 0xD800 && code <= 0xDFFF))
            return false;
        i += extra + 1;
    }
    return true;
}

std::optional<int> parse_rotation(const NALU& unit) {
    std::string_view text;
    // A unit of five bytes or fewer leaves the text empty, which is valid and reports nothing.
    if (unit.size() > 5)
        text = std::string_view(reinterpret_cast<const char*>(unit.data()) + 5, unit.size() - 5);
    if (!valid_utf8(text))
        throw std::invalid_argument("metadata unit is not UTF-8: " + unit.text());
    if (text.size() < 3 || text[0] != 'r' || text[1] != '=' || text[2] < '0' || text[2] > '9')
        return std::nullopt;
    long long value = 0;
    for (std::size_t i = 2; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        value = value * 10 + (text[i] - '0');
        // Checked after each digit, so the long long cannot overflow however many digits follow.
        if (value > INT_MAX) {
            log_error("ignoring a rotation too large to hold: ", unit.text());
            return std::nullopt;
        }
    }
    return static_cast<int>(value);
}
