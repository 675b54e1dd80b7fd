// Values on their way to and from the toolkit: texts and whole numbers.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace toolkit {

// Text for the toolkit: UTF-8 followed by two zero bytes; absent stays absent (a null text).
// Throws std::invalid_argument for bytes that are not valid UTF-8.
std::optional<std::string> encode(std::optional<std::string_view> text);
// Text from the toolkit: null becomes absent; invalid UTF-8 sequences become U+FFFD. Does not free.
std::optional<std::string> decode(const char* text);

namespace detail {

// A text on its way to the toolkit (null when absent), alive until the end of the full expression.
struct CText {
    std::optional<std::string> bytes;
    const char* get() const { return bytes ? bytes->c_str() : nullptr; }
};

CText to_toolkit(std::optional<std::string_view> text);
// Copies a text that the toolkit handed out, then gives it back to the toolkit.
std::string from_toolkit(char* text);
// Toward zero; std::invalid_argument naming `what` outside the range of int.
int truncate_to_int(double value, const char* what);

}  // namespace detail
}  // namespace toolkit
