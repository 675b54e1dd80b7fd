// One owned dispatch object (queue or source): the holder gives its reference back
// (dispatch_release) when it goes or is reset; it moves, never copies. Header only, like ref.h,
// so the camera extension may use it without linking the rest of cf/.
#pragma once

#include <dispatch/dispatch.h>

#include <utility>

namespace cf {

template <class T>
class DispatchRef {
  public:
    DispatchRef() = default;
    // Takes over the reference the caller owns (from a create call).
    explicit DispatchRef(T object) : object_(object) {}
    DispatchRef(DispatchRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    DispatchRef& operator=(DispatchRef&& other) noexcept {
        if (this != &other) {
            reset();
            object_ = std::exchange(other.object_, nullptr);
        }
        return *this;
    }
    DispatchRef(const DispatchRef&) = delete;
    DispatchRef& operator=(const DispatchRef&) = delete;
    ~DispatchRef() { reset(); }

    T get() const { return object_; }
    explicit operator bool() const { return object_ != nullptr; }
    void reset() {
        if (object_) dispatch_release(object_);
        object_ = nullptr;
    }

  private:
    T object_ = nullptr;
};

}  // namespace cf
