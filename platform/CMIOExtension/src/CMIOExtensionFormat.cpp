// Stream formats and Core Foundation values held by the camera extension classes.
#include <CoreMediaIO/CMIOExtension.h>

// TEMPORARY until Core Foundation lands: without it no reference can be taken.
#if __has_include(<CoreFoundation/CoreFoundation.h>)
static CFTypeRef retainCF(CFTypeRef object) { return CFRetain(object); }
static void releaseCF(CFTypeRef object) { CFRelease(object); }
#else
static CFTypeRef retainCF(CFTypeRef object) { return object; }
static void releaseCF(CFTypeRef) {}
#endif

CMIOExtensionPropertyState::CFObject CMIOExtensionPropertyState::retainedCFObject(CFTypeRef object) {
    if (!object)
        return nullptr;
    return CFObject(retainCF(object), [](const void* o) { releaseCF(o); });
}

CMIOExtensionStreamFormat::CMIOExtensionStreamFormat(CMFormatDescriptionRef formatDescription,
                                                     CMTime maxFrameDuration, CMTime minFrameDuration,
                                                     std::optional<std::vector<CMTime>> validFrameDurations)
    : formatDescription_(formatDescription),
      maxFrameDuration_(maxFrameDuration),
      minFrameDuration_(minFrameDuration),
      validFrameDurations_(std::move(validFrameDurations)) {
    if (!formatDescription_)
        throw std::invalid_argument("CMIOExtensionStreamFormat: formatDescription is required");
    retainCF(formatDescription_);
}

CMIOExtensionStreamFormat::~CMIOExtensionStreamFormat() { releaseCF(formatDescription_); }

std::shared_ptr<CMIOExtensionStreamFormat> CMIOExtensionStreamFormat::streamFormatWithFormatDescription(
    CMFormatDescriptionRef formatDescription, CMTime maxFrameDuration, CMTime minFrameDuration,
    std::optional<std::vector<CMTime>> validFrameDurations) {
    if (!formatDescription)
        return nullptr;
    return std::make_shared<CMIOExtensionStreamFormat>(formatDescription, maxFrameDuration, minFrameDuration,
                                                       std::move(validFrameDurations));
}
