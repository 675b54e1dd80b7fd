// Owning holders of Core Foundation, Core Video and IOSurface references, and the conversion of a
// map of names to booleans or integers into a dictionary that lives as long as its holder.
//
// The holders live in namespace cf (cf::IOSurface, cf::CFNumber, ...) so that they never meet the
// platform's C names. A holder keeps `native` (the reference, or none) and a cached object view:
// a std::shared_ptr<ObjectView> that holds one reference of its own. The holder drops its share of
// the view whenever `native` changes and when it is destroyed; a caller that kept a copy of the
// view keeps the reference alive until it lets go of it, so a view never dangles.
// Holders have no locks: one belongs to the thread or the object that made it.
#pragma once

#include <CoreFoundation/CoreFoundation.h>
#include <CoreVideo/CoreVideo.h>
#include <IOSurface/IOSurface.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace cf {

// Texts of the platform's key constants, read once when the library loads.
namespace key {
extern const std::string kCVPixelBufferWidthKey;
extern const std::string kCVPixelBufferHeightKey;
extern const std::string kCVPixelBufferPixelFormatTypeKey;
extern const std::string kCVPixelBufferIOSurfacePropertiesKey;
extern const std::string kCVPixelBufferIOSurfaceCoreAnimationCompatibilityKey;
extern const std::string kCVPixelBufferCGImageCompatibilityKey;
extern const std::string kIOSurfaceWidth;
extern const std::string kIOSurfaceHeight;
extern const std::string kIOSurfacePixelFormat;
extern const std::string kIOSurfaceBytesPerElement;
extern const std::string kIOSurfaceBytesPerRow;
}  // namespace key

// A counted reference viewed as an object: holds one reference, released when the last copy of
// the shared pointer goes.
class ObjectView {
  public:
    explicit ObjectView(CFTypeRef ref);  // takes a reference of its own (ref must be non-null)
    ~ObjectView();
    ObjectView(const ObjectView&) = delete;
    ObjectView& operator=(const ObjectView&) = delete;

    CFTypeRef get() const { return ref_; }
    // The reference as a platform type, e.g. view->as<CMSimpleQueueRef>().
    template <class T>
    T as() const {
        return static_cast<T>(const_cast<void*>(ref_));
    }
    // CFCopyDescription's text.
    std::string description() const;

  private:
    CFTypeRef ref_;
};
using ObjectViewPtr = std::shared_ptr<ObjectView>;

// The base holder: it stores a reference and owns nothing, so destroying it never releases.
class ObjCObject {
  public:
    explicit ObjCObject(CFTypeRef native = nullptr) : native_(native) {}
    virtual ~ObjCObject() = default;
    ObjCObject(const ObjCObject&) = delete;
    ObjCObject& operator=(const ObjCObject&) = delete;

    CFTypeRef native() const { return native_; }
    bool empty() const { return native_ == nullptr; }
    // The cached object view, made on first request; null for an empty holder (nothing cached).
    ObjectViewPtr objc_object();
    // native becomes CFRetain(native): the same reference with one count more, for a new owner.
    // Throws std::runtime_error on an empty holder.
    virtual ObjCObject& retain();
    // CFRelease of a non-null native, then native and the view become none. Repeating is harmless.
    virtual void release();
    // One line describing the holder (class, reference, state).
    virtual std::string description() const;

  protected:
    // Replaces native and drops the view.
    void set_native(CFTypeRef native);
    virtual const char* holder_name() const { return "ObjCObject"; }

  private:
    CFTypeRef native_;
    ObjectViewPtr object_;  // cached view of native_, or null
};

// The library function form of ObjCObject::objc_object().
ObjectViewPtr objc_object(ObjCObject& holder);

// CFRetain that keeps the reference's own type.
template <class T>
T CFRetain(T ref) {
    return static_cast<T>(const_cast<void*>(::CFRetain(ref)));
}

// A number of type kCFNumberSInt32Type. The value keeps the low 32 bits of x, read as signed.
class CFNumber : public ObjCObject {
  public:
    explicit CFNumber(int64_t x);
    ~CFNumber() override;
    int32_t value() const { return value_; }
    std::string description() const override;

  protected:
    const char* holder_name() const override { return "CFNumber"; }

  private:
    int32_t value_;
};

// A string from the UTF-8 bytes of x; an embedded NUL cuts it there. Empty when x is not UTF-8.
class CFString : public ObjCObject {
  public:
    explicit CFString(const std::string& x);
    ~CFString() override;

  protected:
    const char* holder_name() const override { return "CFString"; }
};

// Entries of a dictionary holder, in order.
using Value = std::variant<bool, int64_t>;
using Entries = std::vector<std::pair<std::string, Value>>;

// A dictionary made without callbacks (no retains, keys compared by identity), whose keys and
// values the holder keeps alive in dict(). Booleans become kCFBooleanTrue/kCFBooleanFalse, integers
// CFNumber holders. An entry whose key or value could not be made is left out.
class CFDictionary : public ObjCObject {
  public:
    // Throws std::runtime_error when the dictionary cannot be created.
    explicit CFDictionary(const Entries& xs = {});
    // A holder of an existing dictionary with a reference of its own; dict() is empty. Throws
    // std::invalid_argument for a null reference.
    static std::unique_ptr<CFDictionary> from_native(CFDictionaryRef ref);
    ~CFDictionary() override;

    using Entry = std::pair<std::unique_ptr<CFString>, std::unique_ptr<ObjCObject>>;
    const std::vector<Entry>& dict() const { return dict_; }
    std::string description() const override;

  protected:
    const char* holder_name() const override { return "CFDictionary"; }

  private:
    struct Adopt {};
    CFDictionary(Adopt, CFDictionaryRef ref);
    std::vector<Entry> dict_;
};

// The status of a failed CVPixelBufferCreate.
class CVReturnError : public std::runtime_error {
  public:
    explicit CVReturnError(CVReturn status);
    CVReturn status() const { return status_; }

  private:
    CVReturn status_;
};

// A pixel buffer made with CVPixelBufferCreate. Throws CVReturnError when creation fails.
class CVPixelBuffer : public ObjCObject {
  public:
    CVPixelBuffer(size_t width, size_t height, OSType pixel_format_type,
                  const std::optional<Entries>& attributes = {});
    ~CVPixelBuffer() override;
    const CFDictionary& attributes() const { return *attributes_; }

  protected:
    const char* holder_name() const override { return "CVPixelBuffer"; }

  private:
    std::unique_ptr<CFDictionary> attributes_;
};

// A surface holder. retain() takes a reference and a use count for a new owner; release() gives
// back one use count only if this holder took one with retain(), then the reference. So a holder
// that was made or adopted and then released never decrements a use count it did not add, and
// the surface's count stays balanced however the holder is used.
class IOSurface : public ObjCObject {
  public:
    // IOSurfaceCreate from the properties; the holder is empty when creation fails.
    explicit IOSurface(const std::vector<std::pair<std::string, int64_t>>& properties);
    // Adopts ref (its reference passes to the holder) without adding a reference or a use count;
    // properties() then holds IOSurfaceCopyAllValues. Throws std::invalid_argument for null.
    static std::unique_ptr<IOSurface> from_native(IOSurfaceRef ref);
    ~IOSurface() override;

    IOSurface& retain() override;
    void release() override;
    int32_t get_use_count() const;
    std::pair<int64_t, int64_t> size() const;
    const CFDictionary& properties() const { return *properties_; }
    IOSurfaceRef surface() const { return static_cast<IOSurfaceRef>(const_cast<void*>(native())); }
    std::string description() const override;

  protected:
    const char* holder_name() const override { return "IOSurface"; }

  private:
    struct Adopt {};
    IOSurface(Adopt, IOSurfaceRef ref);
    std::unique_ptr<CFDictionary> properties_;
    int uses_taken_ = 0;  // use counts added by retain() and not yet given back
};

}  // namespace cf
