// CFString: UTF-8 text with its UTF-16 length computed once.
#include <CoreFoundation/CFRuntime.h>
#include <CoreFoundation/CFString.h>

#include <cstring>
#include <functional>
#include <unordered_map>

#include "base/mutex.h"

namespace {

// Strings are immutable objects holding UTF-8 bytes together with their length in UTF-16 units.
// Input in a supported encoding is checked and converted to UTF-8 on creation, and one scanner
// both validates the bytes and counts the units. Reading back hands out or copies the stored
// bytes, so it succeeds only where those bytes are also right in the requested encoding. Constant
// strings come from a locked table that keeps one object per text for the life of the process.
constexpr CFTypeID kTypeString = 5;

// Validates UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF) and counts the
// UTF-16 units the text needs. Answers -1 for invalid bytes.
CFIndex utf16_length(const char* s, size_t n) {
    CFIndex units = 0;
    size_t i = 0;
    const auto* p = reinterpret_cast<const unsigned char*>(s);
    while (i < n) {
        unsigned char c = p[i];
        size_t extra;
        uint32_t cp;
        if (c < 0x80) {
            extra = 0;
            cp = c;
        } else if ((c & 0xE0) == 0xC0) {
            // The lead byte tells how many continuation bytes follow; the mask on the next line
            // keeps its payload bits.
            extra = 1;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            extra = 2;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            extra = 3;
            cp = c & 0x07;
        } else
            return -1;
        // Checked before the loop so that p[i + k] stays inside the buffer: for the two bytes E2
        // 82, i + extra is 2 and n is 2, so the text is refused.
        if (i + extra >= n && extra > 0) return -1;  // truncated sequence
        for (size_t k = 1; k <= extra; ++k) {
            if ((p[i + k] & 0xC0) != 0x80) return -1;
            // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
            cp = (cp << 6) | (p[i + k] & 0x3F);
        }
        // Indexed by extra, the smallest code point that needs that many continuation bytes. C0 80
        // decodes to 0, which is below 0x80 and so overlong.
        static constexpr uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
        if (cp < kMin[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return -1;
        // Code points beyond U+FFFF take a surrogate pair, so the four bytes F0 9F 98 80 count as
        // 2 units.
        units += cp >= 0x10000 ? 2 : 1;
        i += extra + 1;
    }
    return units;
}

bool is_ascii(const std::string& s) {
    // The loop variable is unsigned so that bytes from 0x80 up do not appear negative where char
    // is signed.
    for (unsigned char c : s) {
        if (c >= 0x80) return false;
    }
    return true;
}

// Converts bytes in `encoding` to UTF-8; false when they are not valid in it.
bool to_utf8(const char* bytes, size_t n, CFStringEncoding encoding, std::string& out) {
    switch (encoding) {
        case kCFStringEncodingUTF8:
            // The bytes are copied before they are checked, so out may hold unusable text when the
            // answer is false.
            out.assign(bytes, n);
            return utf16_length(bytes, n) >= 0;
        case kCFStringEncodingASCII:
        case kCFStringEncodingMacRoman:  // only its ASCII half is supported
            out.assign(bytes, n);
            return is_ascii(out);
        case kCFStringEncodingISOLatin1:
            out.clear();
            for (size_t i = 0; i < n; ++i) {
                auto c = static_cast<unsigned char>(bytes[i]);
                if (c < 0x80) {
                    out += static_cast<char>(c);
                } else {
                    // Latin-1 codes equal the Unicode code points up to U+00FF, so two bytes
                    // suffice: E9 becomes C3 A9.
                    out += static_cast<char>(0xC0 | (c >> 6));
                    out += static_cast<char>(0x80 | (c & 0x3F));
                }
            }
            return true;
        default:
            return false;
    }
}

}  // namespace

struct __CFString : __CFRuntimeBase {
    __CFString(std::string utf8, CFIndex length)
        : __CFRuntimeBase(kTypeString), text(std::move(utf8)), length_utf16(length) {}

    std::string cf_describe() const override {
        // The platform prints the contents quoted, without escaping.
        return "contents = \"" + text + "\"";
    }
    // Compares bytes without Unicode normalisation: a precomposed accented letter differs from the
    // same letter followed by a combining accent.
    bool cf_equal(const __CFRuntimeBase& other) const override {
        return text == static_cast<const __CFString&>(other).text;
    }
    CFHashCode cf_hash() const override { return std::hash<std::string>()(text); }

    const std::string text;
    // Counts UTF-16 units, not bytes or characters; the constructor takes it as given and does not
    // check it against the text.
    const CFIndex length_utf16;
};

// Answers a copy, which stays valid after the string is released. Null gives an empty string.
std::string _CFStringGetUTF8(CFStringRef string) {
    if (string == nullptr) return {};
    return _CFRuntimeCast<const __CFString>(string, kTypeString, "_CFStringGetUTF8")->text;
}

CFStringRef _CFStringCreateFromUTF8(const std::string& utf8) {
    CFIndex length = utf16_length(utf8.data(), utf8.size());
    // Invalid UTF-8 is not refused here: the bytes are kept as they are and the byte count stands
    // in for the length.
    return new __CFString(utf8, length < 0 ? static_cast<CFIndex>(utf8.size()) : length);
}

CFStringRef CFStringCreateWithCString(CFAllocatorRef alloc, const char* cStr,
                                      CFStringEncoding encoding) {
    if (cStr == nullptr) return nullptr;
    std::string utf8;
    // Unlike _CFStringCreateFromUTF8, this refuses invalid or unsupported input with null. What
    // passes is valid UTF-8, so the length computed below is never -1.
    if (!to_utf8(cStr, std::strlen(cStr), encoding, utf8)) return nullptr;
    (void)alloc;
    return new __CFString(utf8, utf16_length(utf8.data(), utf8.size()));
}

// The caller must release the result like any other copy. Null is fatal, as it is in CFRetain.
CFStringRef CFStringCreateCopy(CFAllocatorRef, CFStringRef theString) {
    // Strings are immutable: a copy is the same object with one more reference.
    return static_cast<CFStringRef>(CFRetain(theString));
}

CFIndex CFStringGetLength(CFStringRef theString) {
    return _CFRuntimeCast<const __CFString>(theString, kTypeString, "CFStringGetLength")
        ->length_utf16;
}

// The pointer refers to the string's own storage: it must not be freed and is valid only while the
// string lives.
const char* CFStringGetCStringPtr(CFStringRef theString, CFStringEncoding encoding) {
    const auto* s =
        _CFRuntimeCast<const __CFString>(theString, kTypeString, "CFStringGetCStringPtr");
    if (encoding == kCFStringEncodingUTF8) return s->text.c_str();
    // ASCII text has the same bytes in all three encodings, so the UTF-8 storage can be handed out
    // unchanged.
    if ((encoding == kCFStringEncodingASCII || encoding == kCFStringEncodingMacRoman) &&
        is_ascii(s->text))
        return s->text.c_str();
    return nullptr;
}

Boolean CFStringGetCString(CFStringRef theString, char* buffer, CFIndex bufferSize,
                           CFStringEncoding encoding) {
    const auto* s = _CFRuntimeCast<const __CFString>(theString, kTypeString, "CFStringGetCString");
    // Negative sizes must be refused here, because the cast to size_t further down would turn them
    // into huge ones.
    if (buffer == nullptr || bufferSize <= 0) return false;
    if (encoding != kCFStringEncodingUTF8 &&
        !(encoding == kCFStringEncodingASCII && is_ascii(s->text)) &&
        !(encoding == kCFStringEncodingMacRoman && is_ascii(s->text)))
        return false;
    // The terminating zero needs room too: "abc" takes a buffer of 4. Nothing is written when the
    // text does not fit.
    if (static_cast<size_t>(bufferSize) < s->text.size() + 1) return false;
    std::memcpy(buffer, s->text.c_str(), s->text.size() + 1);
    return true;
}

// The result leaves out the terminating zero, so a caller sizing a buffer for CFStringGetCString
// has to add one.
CFIndex CFStringGetMaximumSizeForEncoding(CFIndex length, CFStringEncoding encoding) {
    // UTF-16 unit -> at most 3 UTF-8 bytes (a surrogate pair -> 4 bytes for 2 units).
    return encoding == kCFStringEncodingUTF8 ? length * 3 : length;
}

CFStringRef __CFStringMakeConstantString(const char* cStr) {
    // One constant object per text, made on first use and never freed.
    static auto* lock = new base::Mutex;
    static auto* table PT_GUARDED_BY(lock) = new std::unordered_map<std::string, CFStringRef>;
    // Held across both lookup and insertion, so two threads asking for the same text cannot create
    // two objects.
    base::MutexLock guard(*lock);
    auto it = table->find(cStr);
    if (it != table->end()) return it->second;
    CFStringRef made = _CFStringCreateFromUTF8(cStr);
    // Marked constant before it is shared, so a caller's CFRelease cannot free an object the table
    // still points to.
    const_cast<__CFString*>(made)->cf_make_constant();
    table->emplace(cStr, made);
    return made;
}
