/*
 * Creates and wraps platform objects so that C++ lifetimes settle most of the reference counting.
 * Factories and constructors obtain a reference and store it through set_native, which also
 * discards the cached view; the base class only stores, so each owning type releases in its own
 * destructor. Surfaces and pixel buffers first turn their properties into a CFDictionary holder
 * and keep it as long as themselves. release() clears native, which is what tells a later
 * release() or destructor that nothing is left to give back.
 */
#include "cf/cf.h"

#include <cstdio>

namespace cf {

namespace {

std::string text_of(CFStringRef s) {
    // The pointer refers to storage of s, so the text is copied out before s can go. It may be
    // null, from which std::string must not be built.
    const char* p = CFStringGetCStringPtr(s, kCFStringEncodingUTF8);
    return p != nullptr ? p : std::string();
}

std::string pointer_text(const void* p) {
    if (p == nullptr) return "none";
    // Ample for a 64-bit address: "0x", 16 digits and the terminator take 19 bytes.
    char text[32];
    std::snprintf(text, sizeof text, "%p", p);
    return text;
}

}  // namespace

namespace key {
// The leading :: picks the platform's constant; without it the name would mean the string being
// defined. These are run-time initialisers, so a static initialiser in another source file must
// not count on them having run.
const std::string kCVPixelBufferWidthKey = text_of(::kCVPixelBufferWidthKey);
const std::string kCVPixelBufferHeightKey = text_of(::kCVPixelBufferHeightKey);
const std::string kCVPixelBufferPixelFormatTypeKey = text_of(::kCVPixelBufferPixelFormatTypeKey);
const std::string kCVPixelBufferIOSurfacePropertiesKey =
    text_of(::kCVPixelBufferIOSurfacePropertiesKey);
const std::string kCVPixelBufferIOSurfaceCoreAnimationCompatibilityKey =
    text_of(::kCVPixelBufferIOSurfaceCoreAnimationCompatibilityKey);
const std::string kCVPixelBufferCGImageCompatibilityKey =
    text_of(::kCVPixelBufferCGImageCompatibilityKey);
const std::string kIOSurfaceWidth = text_of(::kIOSurfaceWidth);
const std::string kIOSurfaceHeight = text_of(::kIOSurfaceHeight);
const std::string kIOSurfacePixelFormat = text_of(::kIOSurfacePixelFormat);
const std::string kIOSurfaceBytesPerElement = text_of(::kIOSurfaceBytesPerElement);
const std::string kIOSurfaceBytesPerRow = text_of(::kIOSurfaceBytesPerRow);
}  // namespace key

// ObjectView

ObjectView::ObjectView(CFTypeRef ref) : ref_(::CFRetain(ref)) {}

ObjectView::~ObjectView() {
    ::CFRelease(ref_);
}

std::string ObjectView::description() const {
    CFStringRef d = CFCopyDescription(ref_);
    // Copied before the release below, since the text may point into d.
    std::string out = text_of(d);
    ::CFRelease(d);
    return out;
}

// ObjCObject

ObjectViewPtr ObjCObject::objc_object() {
    // Repeated calls share one view until set_native drops it. The null test matters because
    // ObjectView retains what it is given.
    if (object_ == nullptr && native_ != nullptr) object_ = std::make_shared<ObjectView>(native_);
    return object_;
}

ObjectViewPtr objc_object(ObjCObject& holder) {
    return holder.objc_object();
}

// Neither retains the new reference nor releases the old one: callers balance the counts
// themselves.
void ObjCObject::set_native(CFTypeRef native) {
    native_ = native;
    object_.reset();
}

ObjCObject& ObjCObject::retain() {
    if (native_ == nullptr)
        throw std::runtime_error(std::string(holder_name()) + ": retain of an empty holder");
    // The pointer is unchanged, yet the cached view is dropped; the next objc_object() builds
    // another.
    set_native(::CFRetain(native_));
    return *this;
}

void ObjCObject::release() {
    if (native_ != nullptr) ::CFRelease(native_);
    set_native(nullptr);
}

std::string ObjCObject::description() const {
    return std::string(holder_name()) + "(native=" + pointer_text(native_) + ")";
}

// CFNumber

CFNumber::CFNumber(int64_t x) : value_(static_cast<int32_t>(static_cast<uint32_t>(x))) {
    // CFNumberCreate reads four bytes at &value_, so the type constant must match int32_t. x is
    // already narrowed here: 4294967295 arrives as -1, 4294967297 as 1.
    set_native(CFNumberCreate(kCFAllocatorSystemDefault, kCFNumberSInt32Type, &value_));
}

// Runs before the base drops its view, which holds a separate reference. After release() native is
// null, so nothing is released twice.
CFNumber::~CFNumber() {
    if (native() != nullptr) ::CFRelease(native());
}

std::string CFNumber::description() const {
    return "CFNumber(native=" + pointer_text(native()) + ", value=" + std::to_string(value_) + ")";
}

// CFString

CFString::CFString(const std::string& x) {
    set_native(
        CFStringCreateWithCString(kCFAllocatorSystemDefault, x.c_str(), kCFStringEncodingUTF8));
}

CFString::~CFString() {
    if (native() != nullptr) ::CFRelease(native());
}

// CFDictionary

CFDictionary::CFDictionary(const Entries& xs) {
    CFMutableDictionaryRef dictionary =
        CFDictionaryCreateMutable(kCFAllocatorSystemDefault, 0, nullptr, nullptr);
    if (dictionary == nullptr)
        throw std::runtime_error("CFDictionary: CFDictionaryCreateMutable failed");
    set_native(dictionary);
    for (const auto& [name, value] : xs) {
        auto k = std::make_unique<CFString>(name);
        std::unique_ptr<ObjCObject> v;
        if (const bool* b = std::get_if<bool>(&value)) {
            // The plain base holder suits these shared constants: it never releases them.
            v = std::make_unique<ObjCObject>(*b ? kCFBooleanTrue : kCFBooleanFalse);
        } else {
            v = std::make_unique<CFNumber>(std::get<int64_t>(value));
        }
        if (k->native() == nullptr || v->native() == nullptr) continue;  // both holders go now
        CFDictionaryAddValue(dictionary, k->native(), v->native());
        // Moving the holders leaves the platform objects where they are, so the bare pointers just
        // stored in the dictionary stay valid.
        dict_.emplace_back(std::move(k), std::move(v));
    }
}

CFDictionary::CFDictionary(Adopt, CFDictionaryRef ref) {
    // The caller still owns its reference and must release it, as IOSurface's adopting constructor
    // does.
    set_native(::CFRetain(ref));
}

std::unique_ptr<CFDictionary> CFDictionary::from_native(CFDictionaryRef ref) {
    if (ref == nullptr) throw std::invalid_argument("CFDictionary.from_native: null reference");
    // The constructor is private, out of reach of std::make_unique.
    return std::unique_ptr<CFDictionary>(new CFDictionary(Adopt{}, ref));
}

CFDictionary::~CFDictionary() {
    // The dictionary keeps no references of its own: drop the entries, then the dictionary.
    dict_.clear();
    if (native() != nullptr) ::CFRelease(native());
}

std::string CFDictionary::description() const {
    // Counts the holder's own entries, so a dictionary from from_native shows 0 whatever it
    // contains.
    std::string out = "CFDictionary(native=" + pointer_text(native()) +
                      ", entries=" + std::to_string(dict_.size()) + ")";
    return out;
}

// CVPixelBuffer

namespace {

std::string status_text(CVReturn status) {
    return "CVPixelBufferCreate failed with status " + std::to_string(status);
}

}  // namespace

CVReturnError::CVReturnError(CVReturn status)
    : std::runtime_error(status_text(status)), status_(status) {}

CVPixelBuffer::CVPixelBuffer(size_t width, size_t height, OSType pixel_format_type,
                             const std::optional<Entries>& attributes)
    : attributes_(std::make_unique<CFDictionary>(attributes.value_or(Entries{}))) {
    CVPixelBufferRef out = nullptr;
    CVReturn status =
        CVPixelBufferCreate(kCFAllocatorSystemDefault, width, height, pixel_format_type,
                            static_cast<CFDictionaryRef>(attributes_->native()), &out);
    // Throwing here skips this class's destructor, but attributes_ is a finished member and is
    // still freed.
    if (status != kCVReturnSuccess) throw CVReturnError(status);
    set_native(out);
}

CVPixelBuffer::~CVPixelBuffer() {
    if (native() != nullptr)
        CVPixelBufferRelease(static_cast<CVPixelBufferRef>(const_cast<void*>(native())));
    attributes_.reset();
}

// IOSurface

namespace {

Entries to_entries(const std::vector<std::pair<std::string, int64_t>>& properties) {
    Entries out;
    out.reserve(properties.size());
    // An int64_t selects the integer alternative, so a property of 0 or 1 becomes a CFNumber, not
    // a boolean.
    for (const auto& [name, value] : properties) out.emplace_back(name, value);
    return out;
}

}  // namespace

IOSurface::IOSurface(const std::vector<std::pair<std::string, int64_t>>& properties)
    : properties_(std::make_unique<CFDictionary>(to_entries(properties))) {
    set_native(IOSurfaceCreate(static_cast<CFDictionaryRef>(properties_->native())));
}

IOSurface::IOSurface(Adopt, IOSurfaceRef ref) {
    // No retain, unlike CFDictionary::from_native: the caller's reference becomes the holder's.
    set_native(ref);
    CFDictionaryRef values = IOSurfaceCopyAllValues(ref);
    properties_ = CFDictionary::from_native(values);
    ::CFRelease(values);  // from_native took its own: the holder now owns the copy's one reference
}

std::unique_ptr<IOSurface> IOSurface::from_native(IOSurfaceRef ref) {
    if (ref == nullptr) throw std::invalid_argument("IOSurface.from_native: null reference");
    return std::unique_ptr<IOSurface>(new IOSurface(Adopt{}, ref));
}

IOSurface::~IOSurface() {
    if (native() != nullptr) IOSurface::release();
    properties_.reset();
}

IOSurface& IOSurface::retain() {
    if (native() == nullptr) throw std::runtime_error("IOSurface: retain of an empty holder");
    set_native(::CFRetain(native()));
    IOSurfaceIncrementUseCount(surface());
    ++uses_taken_;
    return *this;
}

void IOSurface::release() {
    if (native() != nullptr) {
        // Made, retained once, then released: uses_taken_ goes 0, 1, 0 and one of the two
        // references remains. The holder is then empty, so its destructor leaves that one to the
        // new owner. The use count is given back first, while the surface is certainly alive.
        if (uses_taken_ > 0) {
            IOSurfaceDecrementUseCount(surface());
            --uses_taken_;
        }
        ::CFRelease(native());
    }
    set_native(nullptr);
}

int32_t IOSurface::get_use_count() const {
    return native() == nullptr ? 0 : IOSurfaceGetUseCount(surface());
}

std::pair<int64_t, int64_t> IOSurface::size() const {
    if (native() == nullptr) return {0, 0};
    return {static_cast<int64_t>(IOSurfaceGetWidth(surface())),
            static_cast<int64_t>(IOSurfaceGetHeight(surface()))};
}

std::string IOSurface::description() const {
    // Both queries answer zeros for an empty holder, so it prints native=none, size=(0, 0),
    // use_count=0.
    auto [width, height] = size();
    return "IOSurface(native=" + pointer_text(native()) + ", size=(" + std::to_string(width) +
           ", " + std::to_string(height) + "), use_count=" + std::to_string(get_use_count()) + ")";
}

}  // namespace cf
