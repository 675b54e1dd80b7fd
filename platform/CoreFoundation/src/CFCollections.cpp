// CFDictionary: a small vector that honours the callback contract. Dictionaries look
// keys up by a linear scan with the equal callback: the dictionaries of this system hold a handful
// of properties, where a scan beats hashing.
#include <CoreFoundation/CFDictionary.h>
#include <CoreFoundation/CFNumber.h>
#include <CoreFoundation/CFRuntime.h>
#include <CoreFoundation/CFString.h>

#include <cstdio>
#include <utility>
#include <vector>

namespace {

// Given to each dictionary at construction and compared by _CFRuntimeCast before a downcast, so no
// other type may share this number.
constexpr CFTypeID kTypeDictionary = 6;

// The CFType callbacks hand straight over to the counted-object functions. CFRetain aborts on
// NULL, so a dictionary made with them cannot take a NULL key or value.
const void* type_retain(CFAllocatorRef, const void* value) {
    return CFRetain(value);
}
void type_release(CFAllocatorRef, const void* value) {
    CFRelease(value);
}
CFStringRef type_copy_description(const void* value) {
    return CFCopyDescription(value);
}
Boolean type_equal(const void* a, const void* b) {
    return CFEqual(a, b);
}
CFHashCode type_hash(const void* value) {
    return CFHash(value);
}
// Used as a retain callback: the dictionary stores the string returned here, which may be another
// object than the caller's, and type_release later gives back that reference.
const void* string_copy(CFAllocatorRef allocator, const void* value) {
    return CFStringCreateCopy(allocator, static_cast<CFStringRef>(value));
}

// Text for one key or value. The callback's string is owned by the caller, hence the release once
// its text is copied; without a callback, an item or a result, the bare pointer is printed.
std::string describe_item(const void* item, CFStringRef (*copy_description)(const void*)) {
    if (copy_description != nullptr && item != nullptr) {
        CFStringRef text = copy_description(item);
        if (text != nullptr) {
            std::string out = _CFStringGetUTF8(text);
            CFRelease(text);
            return out;
        }
    }
    char text[32];
    std::snprintf(text, sizeof text, "<%p>", item);
    return text;
}

}  // namespace

const CFDictionaryKeyCallBacks kCFTypeDictionaryKeyCallBacks = {
    0, type_retain, type_release, type_copy_description, type_equal, type_hash};
const CFDictionaryKeyCallBacks kCFCopyStringDictionaryKeyCallBacks = {
    0, string_copy, type_release, type_copy_description, type_equal, type_hash};
const CFDictionaryValueCallBacks kCFTypeDictionaryValueCallBacks = {
    0, type_retain, type_release, type_copy_description, type_equal};

// The one object behind both the mutable and immutable references. Its members do not check
// mutable_; the public functions do that through as_mutable_dict before changing anything.
struct __CFDictionary : __CFRuntimeBase {
    // The callback tables are copied, so the caller's structs need not outlive the call. A null
    // table leaves the zeroed defaults: no retain, no release, comparison by pointer.
    __CFDictionary(const CFDictionaryKeyCallBacks* k, const CFDictionaryValueCallBacks* v,
                   bool is_mutable)
        : __CFRuntimeBase(kTypeDictionary), mutable_(is_mutable) {
        if (k != nullptr) keys = *k;
        if (v != nullptr) values = *v;
    }
    // Gives back the references taken by add and replace_at when the last reference to the
    // dictionary goes.
    ~__CFDictionary() override { clear(); }

    std::string cf_describe() const override {
        std::string out = std::string("type = ") + (mutable_ ? "mutable" : "immutable") +
                          ", count = " + std::to_string(entries.size()) + ", entries =>\n";
        for (size_t i = 0; i < entries.size(); ++i) {
            out += "\t" + std::to_string(i) + " : " +
                   describe_item(entries[i].first, keys.copyDescription) + " = " +
                   describe_item(entries[i].second, values.copyDescription) + "\n";
        }
        return out;
    }
    // Insertion order does not matter: each key is looked up in the other dictionary with that
    // one's key callbacks, and values are compared with this one's. The sizes are equal and keys
    // are distinct, so one direction is enough.
    bool cf_equal(const __CFRuntimeBase& other_base) const override {
        const auto& other = static_cast<const __CFDictionary&>(other_base);
        if (other.entries.size() != entries.size()) return false;
        for (const auto& [key, value] : entries) {
            long i = other.find(key);
            if (i < 0) return false;
            const void* theirs = other.entries[static_cast<size_t>(i)].second;
            // The equal callback is not given NULL. Two NULL values leave same false here, and the
            // pointer comparison below then accepts them.
            bool same = values.equal != nullptr
                            ? (value != nullptr && theirs != nullptr && values.equal(value, theirs))
                            : value == theirs;
            if (!same && value != theirs) return false;
        }
        return true;
    }
    // Equal dictionaries have equal counts and so equal hashes, whatever their order. Different
    // dictionaries of three entries all hash to 3, and cf_equal tells them apart.
    CFHashCode cf_hash() const override { return entries.size(); }

    // Index of the entry, or -1. Pointers are compared first, which spares the callback for the
    // same object and lets a NULL key match a stored NULL key.
    long find(const void* key) const {
        for (size_t i = 0; i < entries.size(); ++i) {
            const void* k = entries[i].first;
            if (k == key ||
                (keys.equal != nullptr && k != nullptr && key != nullptr && keys.equal(k, key)))
                return static_cast<long>(i);
        }
        return -1;
    }
    // Store the result, not the argument: string_copy may answer with a different pointer, and
    // that is the one to release.
    const void* retain_key(const void* key) const {
        return keys.retain ? keys.retain(nullptr, key) : key;
    }
    const void* retain_value(const void* value) const {
        return values.retain ? values.retain(nullptr, value) : value;
    }
    void release_key(const void* key) const {
        if (keys.release) keys.release(nullptr, key);
    }
    void release_value(const void* value) const {
        if (values.release) values.release(nullptr, value);
    }

    // Does not look for an existing key. Callers run find first, or copy from a dictionary whose
    // keys are already distinct.
    void add(const void* key, const void* value) {
        entries.emplace_back(retain_key(key), retain_value(value));
    }
    // The stored key and its place in the order stay; only the value changes.
    void replace_at(size_t i, const void* value) {
        // Retain the new value before releasing the old one: they may be the same object.
        const void* kept = retain_value(value);
        release_value(entries[i].second);
        entries[i].second = kept;
    }
    void remove_at(size_t i) {
        auto entry = entries[i];
        entries.erase(entries.begin() + static_cast<long>(i));
        release_key(entry.first);
        release_value(entry.second);
    }
    // The entries are moved out before the first release, so a release callback that reaches this
    // dictionary finds it empty and not holding references already given back.
    void clear() {
        auto old = std::move(entries);
        entries.clear();
        for (const auto& [key, value] : old) {
            release_key(key);
            release_value(value);
        }
    }

    CFDictionaryKeyCallBacks keys{};
    CFDictionaryValueCallBacks values{};
    const bool mutable_;
    std::vector<std::pair<const void*, const void*>> entries;  // insertion order
};

namespace {

// Accepts mutable and immutable dictionaries alike, for reading. The caller's name goes into the
// abort message.
const __CFDictionary* as_dict(CFDictionaryRef d, const char* caller) {
    return _CFRuntimeCast<const __CFDictionary>(d, kTypeDictionary, caller);
}

__CFDictionary* as_mutable_dict(CFMutableDictionaryRef d, const char* caller) {
    auto* dict = _CFRuntimeCast<__CFDictionary>(d, kTypeDictionary, caller);
    if (!dict->mutable_) _CFRuntimeFatal(caller, "attempt to mutate an immutable dictionary");
    return dict;
}

}  // namespace

CFTypeID CFDictionaryGetTypeID(void) {
    return kTypeDictionary;
}

// A capacity that is not negative has no effect: 0 and 100 give the same empty dictionary, which
// can grow without a limit.
CFMutableDictionaryRef CFDictionaryCreateMutable(CFAllocatorRef, CFIndex capacity,
                                                 const CFDictionaryKeyCallBacks* keyCallBacks,
                                                 const CFDictionaryValueCallBacks* valueCallBacks) {
    if (capacity < 0) return nullptr;
    return new __CFDictionary(keyCallBacks, valueCallBacks, true);
}

// A shallow copy with the same callbacks: keys and values are retained through them, not cloned.
// Calling add directly lets an immutable copy be filled too.
static __CFDictionary* copy_dict(const __CFDictionary* from, bool is_mutable) {
    auto* dict = new __CFDictionary(&from->keys, &from->values, is_mutable);
    for (const auto& [key, value] : from->entries) dict->add(key, value);
    return dict;
}

CFDictionaryRef CFDictionaryCreateCopy(CFAllocatorRef, CFDictionaryRef theDict) {
    return copy_dict(as_dict(theDict, "CFDictionaryCreateCopy"), false);
}

CFMutableDictionaryRef CFDictionaryCreateMutableCopy(CFAllocatorRef, CFIndex capacity,
                                                     CFDictionaryRef theDict) {
    if (capacity < 0) return nullptr;
    return copy_dict(as_dict(theDict, "CFDictionaryCreateMutableCopy"), true);
}

CFIndex CFDictionaryGetCount(CFDictionaryRef theDict) {
    return static_cast<CFIndex>(as_dict(theDict, "CFDictionaryGetCount")->entries.size());
}

// The value is borrowed, so retain it to keep it beyond the entry. NULL means an absent key or,
// without value callbacks, possibly a stored NULL.
const void* CFDictionaryGetValue(CFDictionaryRef theDict, const void* key) {
    const auto* dict = as_dict(theDict, "CFDictionaryGetValue");
    long i = dict->find(key);
    return i < 0 ? nullptr : dict->entries[static_cast<size_t>(i)].second;
}

// Two passes: the first finds the same key object without any CFEqual call, the second compares
// contents. A pointer match therefore wins even when an equal key stands earlier, which can happen
// in a dictionary that compares keys by identity.
const void* _CFDictionaryGetValueForEqualKey(CFDictionaryRef theDict, CFTypeRef key) {
    const auto* dict = as_dict(theDict, "_CFDictionaryGetValueForEqualKey");
    for (const auto& [k, v] : dict->entries) {
        if (k == key) return v;
    }
    for (const auto& [k, v] : dict->entries) {
        if (k != nullptr && key != nullptr && CFEqual(k, key)) return v;
    }
    return nullptr;
}

// Use out only after true. For a stored 2.5, present is true but the result is false, because the
// conversion is not exact, and out may hold the truncated 2.
bool _CFDictionaryGetSInt64ForEqualKey(CFDictionaryRef theDict, CFTypeRef key, int64_t& out,
                                       bool* present) {
    const void* value = _CFDictionaryGetValueForEqualKey(theDict, key);
    if (present != nullptr) *present = value != nullptr;
    return value != nullptr && CFGetTypeID(value) == CFNumberGetTypeID() &&
           CFNumberGetValue(static_cast<CFNumberRef>(value), kCFNumberSInt64Type, &out);
}

// Either array may be NULL when not wanted; otherwise it needs room for CFDictionaryGetCount
// pointers. Index i in both belongs to the same entry, and the pointers are borrowed.
void CFDictionaryGetKeysAndValues(CFDictionaryRef theDict, const void** keys, const void** values) {
    const auto* dict = as_dict(theDict, "CFDictionaryGetKeysAndValues");
    for (size_t i = 0; i < dict->entries.size(); ++i) {
        if (keys != nullptr) keys[i] = dict->entries[i].first;
        if (values != nullptr) values[i] = dict->entries[i].second;
    }
}

// When the key exists nothing changes, and the new value is not retained.
void CFDictionaryAddValue(CFMutableDictionaryRef theDict, const void* key, const void* value) {
    auto* dict = as_mutable_dict(theDict, "CFDictionaryAddValue");
    if (dict->find(key) < 0) dict->add(key, value);
}

// On a replacement the original key object is kept and the key passed in is not retained.
void CFDictionarySetValue(CFMutableDictionaryRef theDict, const void* key, const void* value) {
    auto* dict = as_mutable_dict(theDict, "CFDictionarySetValue");
    long i = dict->find(key);
    if (i >= 0) {
        dict->replace_at(static_cast<size_t>(i), value);
    } else {
        dict->add(key, value);
    }
}
