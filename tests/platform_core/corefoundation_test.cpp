/*
 * These tests pin down the CoreFoundation behaviour of strings, numbers and dictionaries: exact
 * reference counts, equality by content or by identity, text encodings and number conversion.
 * Small helpers build strings and copy their text out, and the tests follow the Create, Copy and
 * Get ownership convention, so an object from a Create or Copy call is balanced with CFRelease
 * while one from a Get call is left alone. Counts are compared exactly, which means an extra
 * retain or release anywhere along a test shows up in its later expectations.
 */
#include <CoreFoundation/CoreFoundation.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

// The pointer belongs to the string, so copying into std::string lets the text outlive a later
// CFRelease. The string must offer a direct UTF-8 pointer, because std::string cannot be built
// from null.
std::string text_of(CFStringRef s) {
    return CFStringGetCStringPtr(s, kCFStringEncodingUTF8);
}

std::string description_of(CFTypeRef cf) {
    CFStringRef d = CFCopyDescription(cf);
    std::string out = text_of(d);
    CFRelease(d);
    return out;
}

// Returns a reference the caller must release, or null when the bytes are not valid UTF-8.
CFStringRef make_string(const char* text) {
    return CFStringCreateWithCString(kCFAllocatorDefault, text, kCFStringEncodingUTF8);
}

TEST(CoreFoundation, CountsAndTypes) {
    CFStringRef s = make_string("abc");
    EXPECT_EQ(CFGetRetainCount(s), 1);
    EXPECT_EQ(CFRetain(s), s);
    EXPECT_EQ(CFGetRetainCount(s), 2);
    CFRelease(s);
    EXPECT_EQ(CFGetRetainCount(s), 1);
    EXPECT_NE(CFGetTypeID(s), CFNumberGetTypeID());
    EXPECT_NE(CFGetTypeID(kCFBooleanTrue), CFGetTypeID(s));
    CFRelease(s);

    // Constants survive any number of releases.
    for (int i = 0; i < 3; ++i) CFRelease(kCFBooleanTrue);
    EXPECT_TRUE(CFEqual(kCFBooleanTrue, kCFBooleanTrue));
    EXPECT_FALSE(CFEqual(kCFBooleanTrue, kCFBooleanFalse));
    // Compares pointers, not text: the same literal must yield one shared object.
    EXPECT_EQ(CFSTR("key"), CFSTR("key"));
}

// A death test runs its statement in a child process, so the parent's string survives the expected
// abort and still has to be released.
TEST(CoreFoundationDeathTest, MisuseAborts) {
    EXPECT_DEATH(CFRelease(nullptr), "CFRelease: called with NULL");
    CFStringRef s = make_string("x");
    EXPECT_DEATH(CFNumberGetType(reinterpret_cast<CFNumberRef>(s)),
                 "CFNumberGetType: called with a CFString");
    CFRelease(s);
}

TEST(CoreFoundation, Strings) {
    // U+00E9 is one UTF-16 unit, U+1F600 two.
    CFStringRef s = make_string("a\xC3\xA9\xF0\x9F\x98\x80");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(CFStringGetLength(s), 4);
    char small[4];
    // The text takes 1 + 2 + 4 = 7 bytes in UTF-8 and one more for the terminator, so 4 bytes are
    // too few and 16 are enough.
    EXPECT_FALSE(CFStringGetCString(s, small, sizeof small, kCFStringEncodingUTF8));
    char big[16];
    ASSERT_TRUE(CFStringGetCString(s, big, sizeof big, kCFStringEncodingUTF8));
    EXPECT_STREQ(big, "a\xC3\xA9\xF0\x9F\x98\x80");
    EXPECT_EQ(CFStringGetCStringPtr(s, kCFStringEncodingASCII), nullptr);
    CFRelease(s);

    // In order: a lead byte without its continuation, an overlong form, a surrogate, a code point
    // above U+10FFFF, and a byte UTF-8 does not use.
    for (const char* invalid : {"\xC3", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xFF"}) {
        EXPECT_EQ(make_string(invalid), nullptr) << "accepted invalid UTF-8";
    }
    // Byte 0xE9 lies outside ASCII and is refused, whereas Latin-1 reads it as U+00E9, which
    // becomes two bytes in UTF-8.
    EXPECT_EQ(CFStringCreateWithCString(nullptr, "caf\xE9", kCFStringEncodingASCII), nullptr);
    CFStringRef latin = CFStringCreateWithCString(nullptr, "caf\xE9", kCFStringEncodingISOLatin1);
    EXPECT_EQ(text_of(latin), "caf\xC3\xA9");
    CFRelease(latin);

    CFStringRef made = make_string("key");
    EXPECT_TRUE(CFEqual(made, CFSTR("key")));
    EXPECT_EQ(CFHash(made), CFHash(CFSTR("key")));
    EXPECT_EQ(description_of(made).find("{contents = \"key\"}") != std::string::npos, true)
        << description_of(made);
    CFRelease(made);
}

TEST(CoreFoundation, NumberConversions) {
    struct Case {
        CFNumberType from;
        int64_t integer;
        double floating;
        int32_t as_int32;
        // What CFNumberGetValue should return; the output is written even when this is false, as
        // 1.5 yields 1.
        bool exact;
    };
    const Case cases[] = {
        {kCFNumberSInt32Type, 7, 0, 7, true},
        {kCFNumberSInt64Type, int64_t(INT32_MAX) + 1, 0, INT32_MIN, false},  // low 32 bits
        {kCFNumberSInt64Type, -5, 0, -5, true},
        {kCFNumberFloat64Type, 0, 1.5, 1, false},
        {kCFNumberFloat64Type, 0, -2.0, -2, true},
    };
    for (const Case& c : cases) {
        // CFNumberCreate reads as many bytes as the type says, so the 32-bit case needs a variable
        // of that width.
        int32_t i32 = static_cast<int32_t>(c.integer);
        CFNumberRef n = c.from == kCFNumberSInt32Type ? CFNumberCreate(nullptr, c.from, &i32)
                        : c.from == kCFNumberSInt64Type
                            ? CFNumberCreate(nullptr, c.from, &c.integer)
                            : CFNumberCreate(nullptr, c.from, &c.floating);
        ASSERT_NE(n, nullptr);
        int32_t out = 0;
        EXPECT_EQ(CFNumberGetValue(n, kCFNumberSInt32Type, &out), c.exact)
            << c.integer << " " << c.floating;
        EXPECT_EQ(out, c.as_int32);
        CFRelease(n);
    }
    int32_t seven = 7;
    double seven_d = 7.0;
    CFNumberRef a = CFNumberCreate(nullptr, kCFNumberIntType, &seven);
    CFNumberRef b = CFNumberCreate(nullptr, kCFNumberDoubleType, &seven_d);
    EXPECT_EQ(CFNumberGetType(a), kCFNumberSInt32Type);
    // Equality goes by numeric value across integer and floating types, so the hashes have to
    // agree as well.
    EXPECT_TRUE(CFEqual(a, b));
    EXPECT_EQ(CFHash(a), CFHash(b));
    EXPECT_NE(description_of(a).find("value = +7, type = kCFNumberSInt32Type"), std::string::npos);
    EXPECT_EQ(CFNumberCreate(nullptr, 99, &seven), nullptr);
    CFRelease(a);
    CFRelease(b);
}

TEST(CoreFoundation, DictionaryWithoutCallbacksKeepsNoReferencesAndComparesIdentity) {
    CFMutableDictionaryRef d =
        CFDictionaryCreateMutable(kCFAllocatorSystemDefault, 0, nullptr, nullptr);
    CFStringRef key = make_string("k");
    CFStringRef twin = make_string("k");
    CFStringRef value = make_string("v");
    CFDictionaryAddValue(d, key, value);
    EXPECT_EQ(CFGetRetainCount(key), 1);
    EXPECT_EQ(CFGetRetainCount(value), 1);
    EXPECT_EQ(CFDictionaryGetValue(d, key), value);
    EXPECT_EQ(CFDictionaryGetValue(d, twin), nullptr);
    // With null callbacks keys are compared as pointers, so the twin's equal text makes a second
    // entry.
    CFDictionaryAddValue(d, twin, kCFBooleanTrue);
    EXPECT_EQ(CFDictionaryGetCount(d), 2);
    CFRelease(d);
    // Still alive and unchanged: the dictionary never owned them.
    EXPECT_EQ(CFGetRetainCount(key), 1);
    EXPECT_EQ(CFGetRetainCount(value), 1);
    CFRelease(key);
    CFRelease(twin);
    CFRelease(value);
}

TEST(CoreFoundation, DictionaryWithTypeCallbacksRetainsAndComparesByValue) {
    CFMutableDictionaryRef d = CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks,
                                                         &kCFTypeDictionaryValueCallBacks);
    CFStringRef key = make_string("k");
    CFStringRef first = make_string("first");
    CFStringRef second = make_string("second");
    CFDictionaryAddValue(d, key, first);
    EXPECT_EQ(CFGetRetainCount(key), 2);
    EXPECT_EQ(CFGetRetainCount(first), 2);
    EXPECT_EQ(CFDictionaryGetValue(d, CFSTR("k")), first);  // equal text finds it

    CFDictionaryAddValue(d, CFSTR("k"), second);  // present: Add changes nothing
    EXPECT_EQ(CFDictionaryGetValue(d, key), first);
    CFDictionarySetValue(d, CFSTR("k"), second);  // Set replaces and releases the old value
    EXPECT_EQ(CFDictionaryGetValue(d, key), second);
    // The count of the replaced value falls from 2 to 1, leaving just the test's own reference.
    EXPECT_EQ(CFGetRetainCount(first), 1);
    EXPECT_EQ(CFGetRetainCount(second), 2);

    const void* keys[1];
    const void* values[1];
    CFDictionaryGetKeysAndValues(d, keys, values);
    // Replacing the value through another equal key kept the key object stored first.
    EXPECT_EQ(keys[0], key);
    EXPECT_EQ(values[0], second);
    EXPECT_NE(description_of(d).find("count = 1"), std::string::npos);

    CFRelease(d);
    EXPECT_EQ(CFGetRetainCount(key), 1);
    EXPECT_EQ(CFGetRetainCount(second), 1);
    CFRelease(key);
    CFRelease(first);
    CFRelease(second);
}

}  // namespace
