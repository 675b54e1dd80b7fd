// One counted reference owned by the platform layer's own code (internal to the platform layer):
// a std::unique_ptr that gives its reference back with CFRelease, for any type that CFRetain and
// CFRelease count. The application's holders (cf/) are above the platform, so it has its own.
#pragma once

#include <CoreFoundation/CFBase.h>

#include <memory>
#include <type_traits>

namespace plimo_cf {

struct Releaser {
    void operator()(const void* ref) const {
        if (ref) CFRelease(ref);
    }
};

// Owned<CMSampleBufferRef>: one reference, given back when the holder goes or is reset.
template <class Ref>
using Owned = std::unique_ptr<std::remove_pointer_t<Ref>, Releaser>;

// Takes over a reference the caller owns (from a Create or Copy call, or a queue's element).
template <class Ref>
Owned<Ref> adopt(Ref ref) {
    return Owned<Ref>(ref);
}

// Takes a reference of its own on ref (may be null: an empty holder).
template <class Ref>
Owned<Ref> retain(Ref ref) {
    if (ref) CFRetain(ref);
    return Owned<Ref>(ref);
}

}  // namespace plimo_cf
