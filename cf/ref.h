// One counted platform reference, owned: a copy takes a reference of its own, a move passes it
// on, and the holder gives its reference back (CFRelease) when it goes or is reset. For any type
// that CFRetain and CFRelease count: CF objects, surfaces, pixel and sample buffers, queues.
// Header only, with no state of its own, so the camera extension may use it without linking the
// rest of cf/.
#pragma once

#include <CoreFoundation/CoreFoundation.h>

#include <cstddef>
#include <utility>

namespace cf {

template <class T>
class Ref {
  public:
    Ref() = default;
    Ref(std::nullptr_t) {}
    // Takes a reference of its own on `ref` (may be null: an empty holder).
    static Ref retain(T ref) { return Ref(ref ? counted(ref) : nullptr); }
    // Takes over the reference the caller owns (from a Create or Copy call).
    static Ref adopt(T ref) { return Ref(ref); }

    Ref(const Ref& other) : ref_(other.ref_ ? counted(other.ref_) : nullptr) {}
    Ref(Ref&& other) noexcept : ref_(std::exchange(other.ref_, nullptr)) {}
    Ref& operator=(Ref other) noexcept {
        std::swap(ref_, other.ref_);
        return *this;
    }
    ~Ref() { reset(); }

    T get() const { return ref_; }
    explicit operator bool() const { return ref_ != nullptr; }
    bool operator==(const Ref& other) const { return ref_ == other.ref_; }

    // Gives the reference back now; the holder is empty.
    void reset() {
        if (ref_) ::CFRelease(ref_);
        ref_ = nullptr;
    }
    // For a Create or Copy call that writes its new reference through a pointer: gives back what
    // is held and answers where the call writes the reference the holder then owns.
    T* out() {
        reset();
        return &ref_;
    }
    // The reference, no longer held: the caller owns it now.
    [[nodiscard]] T release() { return std::exchange(ref_, nullptr); }

  private:
    explicit Ref(T ref) : ref_(ref) {}
    static T counted(T ref) { return static_cast<T>(const_cast<void*>(::CFRetain(ref))); }

    T ref_ = nullptr;
};

}  // namespace cf
