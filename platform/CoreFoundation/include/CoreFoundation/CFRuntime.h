// The counted-object runtime under every Core Foundation type of the platform layer (C++ only).
// Other frameworks of the layer (IOSurface, CoreVideo, CoreMedia, ...) derive their objects from
// __CFRuntimeBase so that CFRetain, CFRelease, CFGetTypeID and CFCopyDescription work on them.
// Simplifies the platform's runtime: one C++ base class with virtual hooks instead of class tables.
#pragma once

#ifdef __cplusplus

#include <CoreFoundation/CFBase.h>
#include <CoreFoundation/CFDictionary.h>

#include <atomic>
#include <string>

struct __CFRuntimeBase {
    // A new object has one reference, owned by its creator ("Create" rule).
    explicit __CFRuntimeBase(CFTypeID type_id) noexcept : cf_type(type_id) {}
    virtual ~__CFRuntimeBase();
    __CFRuntimeBase(const __CFRuntimeBase&) = delete;
    __CFRuntimeBase& operator=(const __CFRuntimeBase&) = delete;

    // What CFCopyDescription prints between the braces after <Class 0x... [0x...]>.
    virtual std::string cf_describe() const { return {}; }
    // CFEqual is only asked when both objects have the same type identifier.
    virtual bool cf_equal(const __CFRuntimeBase& other) const { return this == &other; }
    virtual CFHashCode cf_hash() const { return reinterpret_cast<CFHashCode>(this); }

    // Makes the object a constant: counts are ignored and it is never freed.
    void cf_make_constant() noexcept { cf_constant = true; }

    static constexpr uint32_t kMagic = 0xCF0B1EC7u;
    const uint32_t cf_magic = kMagic;
    const CFTypeID cf_type;
    bool cf_constant = false;
    // Any thread may retain or release: the count is atomic.
    std::atomic<CFIndex> cf_retain_count{1};
};

// Registers a class of objects and answers its type identifier (for CFGetTypeID and the class
// name in descriptions). Thread-safe; call once per class, e.g. from a function-local static.
CFTypeID _CFRuntimeRegisterClass(const char* class_name);
const char* _CFRuntimeGetClassName(CFTypeID type_id);

// Checked view of a reference: aborts with a message naming `caller` when cf is NULL or no
// object of this runtime, as the platform crashes on those.
__CFRuntimeBase* _CFRuntimeObject(CFTypeRef cf, const char* caller);

[[noreturn]] void _CFRuntimeWrongType(const char* caller, CFTypeID expected, CFTypeID actual);

// Checked downcast: aborts with a message when cf is NULL, no object, or of another type.
template <class T>
T* _CFRuntimeCast(CFTypeRef cf, CFTypeID expected, const char* caller) {
    __CFRuntimeBase* base = _CFRuntimeObject(cf, caller);
    if (base->cf_type != expected) _CFRuntimeWrongType(caller, expected, base->cf_type);
    return static_cast<T*>(base);
}

// Prints "caller: message" to standard error and aborts.
[[noreturn]] void _CFRuntimeFatal(const char* caller, const char* message);

// The value under a key equal (CFEqual) to `key`, whatever the dictionary's key callbacks: readers
// of property dictionaries (IOSurfaceCreate, CVPixelBufferCreate) go through the entries as the
// platform's serialisation does, so a dictionary made without callbacks works with them too.
// The dictionary's keys must be Core Foundation objects. NULL when absent.
const void* _CFDictionaryGetValueForEqualKey(CFDictionaryRef dict, CFTypeRef key);
// The same lookup for a property read as a 64-bit integer: false when the key is absent or its
// value is not a number that fits; `present` (optional) tells the two apart.
bool _CFDictionaryGetSInt64ForEqualKey(CFDictionaryRef dict, CFTypeRef key, int64_t& out,
                                       bool* present = nullptr);

// The UTF-8 text of a string (empty for NULL).
std::string _CFStringGetUTF8(CFStringRef string);
// A new string object from UTF-8 bytes, not validated (callers in the layer pass valid text).
CFStringRef _CFStringCreateFromUTF8(const std::string& utf8);

#endif
