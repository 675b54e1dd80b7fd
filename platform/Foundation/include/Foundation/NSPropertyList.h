// The values a property list (Info.plist) holds, as Foundation hands them out from NSDictionary:
// strings, integers, reals, booleans, arrays and dictionaries. Dates and data are left out.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

struct NSPropertyListValue;
using NSPropertyListArray = std::vector<NSPropertyListValue>;
using NSPropertyListDictionary = std::map<std::string, NSPropertyListValue, std::less<>>;

struct NSPropertyListValue : std::variant<std::string, int64_t, double, bool, NSPropertyListArray,
                                          NSPropertyListDictionary> {
    using variant::variant;
    // Each answers null when the value is of another kind.
    const std::string* string() const { return std::get_if<std::string>(this); }
    const int64_t* integer() const { return std::get_if<int64_t>(this); }
    const bool* boolean() const { return std::get_if<bool>(this); }
    const NSPropertyListArray* array() const { return std::get_if<NSPropertyListArray>(this); }
    const NSPropertyListDictionary* dictionary() const {
        return std::get_if<NSPropertyListDictionary>(this);
    }
};

// Reads a property list file (XML or binary) whose top level is a dictionary; null when the file
// is missing, unreadable, not a property list, or has another top level.
std::optional<NSPropertyListDictionary> NSPropertyListReadDictionary(const std::string& path);
