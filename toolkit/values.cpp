/*
 * Checks and copies text in both directions and narrows doubles to int. Both text directions walk
 * the input with the same UTF-8 check, but outgoing text with a bad byte is refused with an
 * exception, while incoming text is repaired. The detail functions wrap this for calls into the
 * library, including the freeing of received text.
 */
#include "toolkit/values.h"

#include <climits>
#include <cmath>
#include <stdexcept>

#include "toolkit/library.h"

namespace toolkit {

namespace {

// Length of the well-formed UTF-8 sequence at the start of `s`, or 0 (no overlong forms, no
// surrogates, nothing above U+10FFFF).
size_t utf8_sequence(std::string_view s) {
    // Reads byte 0 unconditionally, so `s` must not be empty; both callers loop only while i <
    // size().
    auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
    unsigned char b0 = byte(0);
    if (b0 < 0x80) return 1;
    size_t length;
    unsigned char low = 0x80, high = 0xBF;  // range of the second byte
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        length = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        length = 3;
        // Narrowing the second byte is enough: E0 80 would start an overlong form, ED A0 a
        // surrogate.
        if (b0 == 0xE0) low = 0xA0;
        if (b0 == 0xED) high = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        length = 4;
        if (b0 == 0xF0) low = 0x90;
        if (b0 == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    // Must precede the reads below, which would otherwise run past a cut-off sequence.
    if (s.size() < length) return 0;
    if (byte(1) < low || byte(1) > high) return 0;
    for (size_t i = 2; i < length; ++i) {
        if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
    }
    return length;
}

}  // namespace

std::optional<std::string> encode(std::optional<std::string_view> text) {
    if (!text) return std::nullopt;
    for (size_t i = 0; i < text->size();) {
        size_t n = utf8_sequence(text->substr(i));
        if (n == 0) {
            throw std::invalid_argument("Text is not valid UTF-8 (byte " + std::to_string(i) + ")");
        }
        i += n;
    }
    std::string bytes(*text);
    bytes.append(2, '\0');
    return bytes;
}

std::optional<std::string> decode(const char* text) {
    if (!text) return std::nullopt;
    std::string_view in(text);
    std::string out;
    out.reserve(in.size());
    for (size_t i = 0; i < in.size();) {
        size_t n = utf8_sequence(in.substr(i));
        if (n == 0) {
            out += "\xEF\xBF\xBD";  // U+FFFD for one undecodable byte
            // Advancing one byte resynchronises early: E2 82 41 gives two U+FFFD, then "A".
            ++i;
        } else {
            out.append(in.substr(i, n));
            i += n;
        }
    }
    return out;
}

namespace detail {

CText to_toolkit(std::optional<std::string_view> text) {
    return CText{encode(text)};
}

std::string from_toolkit(char* text) {
    auto copy = decode(text);
    // Free only after decode() has copied the bytes.
    if (text) api().uiFreeText(text);
    return copy.value_or(std::string{});
}

int truncate_to_int(double value, const char* what) {
    // The bounds are exclusive because the fraction is dropped: 2147483647.9 passes as 2147483647,
    // 2147483648.0 throws. Casting an out-of-range double is undefined.
    if (!std::isfinite(value) || value <= double(INT_MIN) - 1.0 || value >= double(INT_MAX) + 1.0) {
        throw std::invalid_argument(std::string(what) +
                                    " is out of range: " + std::to_string(value));
    }
    return static_cast<int>(value);  // toward zero
}

}  // namespace detail

}  // namespace toolkit
