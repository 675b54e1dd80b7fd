/*
 * Gives the text of a CoreFoundation object for log lines: "None" for a null object or one without
 * a description, an empty string when the description cannot be converted to UTF-8. The copied
 * description is released on return, after its text is in the result.
 */
#include "camera/describe.h"

#include <cstring>

#include "cf/ref.h"

namespace camera {

std::string describe(CFTypeRef object) {
    if (!object) return "None";
    const auto held = cf::Ref<CFStringRef>::adopt(CFCopyDescription(object));
    CFStringRef text = held.get();
    if (!text) return "None";
    std::string result;
    if (const char* p = CFStringGetCStringPtr(text, kCFStringEncodingUTF8)) {
        result = p;
    } else {
        const CFIndex max =
            CFStringGetMaximumSizeForEncoding(CFStringGetLength(text), kCFStringEncodingUTF8) + 1;
        result.assign(static_cast<size_t>(max), '\0');
        if (CFStringGetCString(text, result.data(), max, kCFStringEncodingUTF8))
            result.resize(std::strlen(result.c_str()));
        else
            result.clear();
    }
    return result;
}

}  // namespace camera
