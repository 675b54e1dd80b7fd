// Stream formats and Core Foundation values held by the camera extension classes.
#include <CoreMediaIO/CMIOExtension.h>

CMIOExtensionPropertyState::CFObject CMIOExtensionPropertyState::retainedCFObject(
    CFTypeRef object) {
    // A null object becomes an empty CFObject, so neither CFRetain nor the deleter's CFRelease is
    // ever called with null, which Core Foundation does not accept.
    if (!object) return nullptr;
    // The deleter gives back exactly the reference taken here, so the caller keeps its own and may
    // release it at once.
    return CFObject(CFRetain(object), [](const void* o) { CFRelease(o); });
}

CMIOExtensionStreamFormat::CMIOExtensionStreamFormat(
    CMFormatDescriptionRef formatDescription, CMTime maxFrameDuration, CMTime minFrameDuration,
    std::optional<std::vector<CMTime>> validFrameDurations)
    : formatDescription_(formatDescription),
      maxFrameDuration_(maxFrameDuration),
      minFrameDuration_(minFrameDuration),
      validFrameDurations_(std::move(validFrameDurations)) {
    if (!formatDescription_)
        throw std::invalid_argument("CMIOExtensionStreamFormat: formatDescription is required");
    // Retained only after the null check. A constructor that throws never runs the destructor, so
    // each CFRelease there pairs with one CFRetain here.
    CFRetain(formatDescription_);
}

CMIOExtensionStreamFormat::~CMIOExtensionStreamFormat() {
    CFRelease(formatDescription_);
}

std::shared_ptr<CMIOExtensionStreamFormat>
CMIOExtensionStreamFormat::streamFormatWithFormatDescription(
    CMFormatDescriptionRef formatDescription, CMTime maxFrameDuration, CMTime minFrameDuration,
    std::optional<std::vector<CMTime>> validFrameDurations) {
    // The factory reports a missing description as null, where calling the constructor directly
    // would throw.
    if (!formatDescription) return nullptr;
    return std::make_shared<CMIOExtensionStreamFormat>(
        formatDescription, maxFrameDuration, minFrameDuration, std::move(validFrameDurations));
}
