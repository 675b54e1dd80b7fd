// The counted-object runtime, allocators, CFBoolean and CFNull.
#include <CoreFoundation/CFRuntime.h>
#include <CoreFoundation/CFString.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "base/mutex.h"

namespace {

// Type identifiers of the built-in classes, fixed so that CFGetTypeID is cheap for them.
enum : CFTypeID {
    // These values are indexes into ClassTable's names and must keep matching their order there.
    // CFNumber.cpp and CFString.cpp hold their own constants, 4 and 5, for the same table.
    kTypeAllocator = 1,
    kTypeBoolean = 2,
    kTypeNull = 3,
};

struct ClassTable {
    base::Mutex lock;  // registration may happen on any thread
    // A name's position is its type identifier, so entries may be appended but not removed or
    // reordered.
    std::vector<std::string> names GUARDED_BY(lock);
    ClassTable() {
        // Index = type identifier; 0 is "no type". The fixed built-ins come first.
        names = {"<invalid>", "CFAllocator", "CFBoolean",   "CFNull",
                 "CFNumber",  "CFString",    "CFDictionary"};
    }
};

// Being built on first call, the table can also be used while other files' static objects are
// still being initialised.
ClassTable& class_table() {
    static ClassTable* table =
        new ClassTable;  // never destroyed: objects may outlive static teardown
    return *table;
}

}  // namespace

__CFRuntimeBase::~__CFRuntimeBase() = default;

// Registering is idempotent: a known name gives its existing identifier, so "CFString" answers 5.
// The first new name is appended after the seven built-in entries and gets 7. The search starts at
// 1 to leave out the "no type" entry.
CFTypeID _CFRuntimeRegisterClass(const char* class_name) {
    ClassTable& table = class_table();
    base::MutexLock guard(table.lock);
    for (CFTypeID i = 1; i < table.names.size(); ++i) {
        if (table.names[i] == class_name) return i;
    }
    table.names.emplace_back(class_name);
    return table.names.size() - 1;
}

const char* _CFRuntimeGetClassName(CFTypeID type_id) {
    ClassTable& table = class_table();
    base::MutexLock guard(table.lock);
    // Identifiers outside the table still get a printable name, so error messages can be built
    // from them.
    if (type_id == 0 || type_id >= table.names.size()) return "<unknown>";
    return table.names[type_id]
        .c_str();  // strings are never removed or moved apart from the vector
}

// Does not return. Callers such as _CFRuntimeObject rely on that and go on to use the pointer
// without another check.
void _CFRuntimeFatal(const char* caller, const char* message) {
    std::fprintf(stderr, "%s: %s\n", caller, message);
    std::fflush(stderr);
    std::abort();
}

// Passing a string to CFNumberGetValue would read "called with a CFString where a CFNumber is
// required". Text beyond the buffer is cut off.
void _CFRuntimeWrongType(const char* caller, CFTypeID expected, CFTypeID actual) {
    char message[200];
    std::snprintf(message, sizeof message, "called with a %s where a %s is required",
                  _CFRuntimeGetClassName(actual), _CFRuntimeGetClassName(expected));
    _CFRuntimeFatal(caller, message);
}

// Turns an untyped reference into its base object, ending the process on null or a wrong magic
// value; the caller's name goes into the message.
__CFRuntimeBase* _CFRuntimeObject(CFTypeRef cf, const char* caller) {
    if (cf == nullptr) _CFRuntimeFatal(caller, "called with NULL");
    // A cast from void* adjusts nothing, so references must hold the address of the
    // __CFRuntimeBase part of the object.
    auto* base = static_cast<__CFRuntimeBase*>(const_cast<void*>(cf));
    if (base->cf_magic != __CFRuntimeBase::kMagic)
        _CFRuntimeFatal(caller, "called with a pointer that is no object");
    return base;
}

CFTypeRef CFRetain(CFTypeRef cf) {
    __CFRuntimeBase* base = _CFRuntimeObject(cf, "CFRetain");
    // Relaxed order is enough because the caller already holds a reference, so the object cannot
    // be destroyed during the increment.
    if (!base->cf_constant) base->cf_retain_count.fetch_add(1, std::memory_order_relaxed);
    return cf;
}

void CFRelease(CFTypeRef cf) {
    __CFRuntimeBase* base = _CFRuntimeObject(cf, "CFRelease");
    // Constants leave before the count is touched, so they never reach the delete below.
    if (base->cf_constant) return;
    // fetch_sub answers the count before the subtraction, so 1 means this was the last reference.
    // Acquire-release order makes other threads' earlier writes to the object visible before it is
    // deleted.
    CFIndex before = base->cf_retain_count.fetch_sub(1, std::memory_order_acq_rel);
    if (before == 1) {
        delete base;
    } else if (before <= 0) {
        _CFRuntimeFatal("CFRelease", "object released more often than retained");
    }
}

CFIndex CFGetRetainCount(CFTypeRef cf) {
    __CFRuntimeBase* base = _CFRuntimeObject(cf, "CFGetRetainCount");
    // Constants answer a very large count, as the platform's static objects do.
    if (base->cf_constant) return static_cast<CFIndex>(INT64_MAX >> 1);
    // The count is only a snapshot when other threads hold references.
    return base->cf_retain_count.load(std::memory_order_relaxed);
}

CFTypeID CFGetTypeID(CFTypeRef cf) {
    return _CFRuntimeObject(cf, "CFGetTypeID")->cf_type;
}

CFStringRef CFCopyDescription(CFTypeRef cf) {
    // Null is answered with null here, whereas most functions around it treat it as fatal.
    if (cf == nullptr) return nullptr;
    __CFRuntimeBase* base = _CFRuntimeObject(cf, "CFCopyDescription");
    char head[160];
    std::snprintf(head, sizeof head, "<%s %p [%p]>{", _CFRuntimeGetClassName(base->cf_type), cf,
                  static_cast<const void*>(kCFAllocatorSystemDefault));
    // The pieces join to something like "<CFNumber 0x... [0x...]>{value = +5, type =
    // kCFNumberSInt32Type}". The caller owns the string.
    return _CFStringCreateFromUTF8(head + base->cf_describe() + "}");
}

Boolean CFEqual(CFTypeRef cf1, CFTypeRef cf2) {
    __CFRuntimeBase* a = _CFRuntimeObject(cf1, "CFEqual");
    __CFRuntimeBase* b = _CFRuntimeObject(cf2, "CFEqual");
    if (a == b) return true;
    // The virtual cf_equal is reached only with matching types, and overrides depend on this when
    // they downcast their argument without checking.
    if (a->cf_type != b->cf_type) return false;
    return a->cf_equal(*b);
}

CFHashCode CFHash(CFTypeRef cf) {
    return _CFRuntimeObject(cf, "CFHash")->cf_hash();
}

// Allocators: accepted for source compatibility; all memory comes from the C++ heap.

struct __CFAllocator : __CFRuntimeBase {
    explicit __CFAllocator(const char* name) : __CFRuntimeBase(kTypeAllocator), name_(name) {
        cf_make_constant();
    }
    std::string cf_describe() const override { return std::string("name = ") + name_; }
    // Only the pointer is kept, so the name must outlive the allocator; the ones below are string
    // literals.
    const char* name_;
};

const CFAllocatorRef kCFAllocatorSystemDefault = new __CFAllocator("kCFAllocatorSystemDefault");
const CFAllocatorRef kCFAllocatorMalloc = new __CFAllocator("kCFAllocatorMalloc");
const CFAllocatorRef kCFAllocatorNull = new __CFAllocator("kCFAllocatorNull");

// CFBoolean and CFNull: constants.

struct __CFBoolean : __CFRuntimeBase {
    explicit __CFBoolean(bool value) : __CFRuntimeBase(kTypeBoolean), value_(value) {
        cf_make_constant();
    }
    std::string cf_describe() const override { return value_ ? "value = true" : "value = false"; }
    const bool value_;
};

// One constant object stands for each truth value, so CFEqual settles a comparison of two trues by
// pointer.
const CFBooleanRef kCFBooleanTrue = new __CFBoolean(true);
const CFBooleanRef kCFBooleanFalse = new __CFBoolean(false);

struct __CFNull : __CFRuntimeBase {
    __CFNull() : __CFRuntimeBase(kTypeNull) { cf_make_constant(); }
};

const CFNullRef kCFNull = new __CFNull;
