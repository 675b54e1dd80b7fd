// Core Foundation's counted-object model: CFTypeRef, retain/release, type identifiers,
// descriptions, equality and hashing, allocators, CFBoolean and CFNull. Mirrors CF's contracts;
// allocators are accepted for source compatibility but every object comes from the C++ heap.
#pragma once

#include <MacTypes.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef const void* CFTypeRef;
typedef long CFIndex;
typedef unsigned long CFTypeID;
typedef unsigned long CFHashCode;
typedef unsigned long CFOptionFlags;

typedef enum {
    kCFCompareLessThan = -1,
    kCFCompareEqualTo = 0,
    kCFCompareGreaterThan = 1
} CFComparisonResult;

typedef const struct __CFString* CFStringRef;
typedef struct __CFString* CFMutableStringRef;
typedef const struct __CFAllocator* CFAllocatorRef;
typedef const struct __CFBoolean* CFBooleanRef;
typedef const struct __CFNull* CFNullRef;

// Allocators. kCFAllocatorDefault is NULL, as on the platform; the others are real objects.
#define kCFAllocatorDefault ((CFAllocatorRef)NULL)
extern const CFAllocatorRef kCFAllocatorSystemDefault;
extern const CFAllocatorRef kCFAllocatorMalloc;
extern const CFAllocatorRef kCFAllocatorNull;

// Counted references. Counts are atomic, so references may be retained and released from any
// thread. Passing NULL or a pointer that is no Core Foundation object aborts with a message, as
// the platform crashes there. Constant objects (kCFBooleanTrue, CFSTR strings, key constants)
// are never freed.
CFTypeRef CFRetain(CFTypeRef cf);
void CFRelease(CFTypeRef cf);
CFIndex CFGetRetainCount(CFTypeRef cf);
CFTypeID CFGetTypeID(CFTypeRef cf);
// Debug text, e.g. <CFString 0x... [0x...]>{contents = "text"}. The caller owns the result.
CFStringRef CFCopyDescription(CFTypeRef cf);
Boolean CFEqual(CFTypeRef cf1, CFTypeRef cf2);
CFHashCode CFHash(CFTypeRef cf);

// CFBoolean: two constant objects.
extern const CFBooleanRef kCFBooleanTrue;
extern const CFBooleanRef kCFBooleanFalse;

// CFNull: the one null object, for collections that cannot hold NULL.
extern const CFNullRef kCFNull;

#ifdef __cplusplus
}
#endif
