// Format descriptions and image-buffer sample buffers.
#include <CoreFoundation/CFRuntime.h>
#include <CoreMedia/CMSampleBuffer.h>

#include <cstdio>
#include <optional>

namespace {

// The function-local static registers the class on first use, once even when threads race. The
// constructors and as_format both use this id, so what is created here is what the cast expects.
CFTypeID format_type_id() {
    static const CFTypeID id = _CFRuntimeRegisterClass("CMFormatDescription");
    return id;
}

CFTypeID sample_type_id() {
    static const CFTypeID id = _CFRuntimeRegisterClass("CMSampleBuffer");
    return id;
}

// Reads the code from its top byte down: 0x32767579 gives '2', 'v', 'u', 'y'. A byte outside
// printable ASCII becomes '?', so a small numeric code such as 0x20 shows as three question marks
// and a space.
std::string fourcc(FourCharCode code) {
    std::string s;
    for (int shift = 24; shift >= 0; shift -= 8) {
        char c = static_cast<char>(code >> shift);
        s += (c >= 0x20 && c <= 0x7e) ? c : '?';
    }
    return s;
}

}  // namespace

// Immutable after construction: the fields are const, so readers on several threads need no lock.
struct opaqueCMFormatDescription : __CFRuntimeBase {
    // Takes over the reference to ext without retaining it, and the destructor gives it back. A
    // caller that passes a dictionary it does not own must copy or retain it first.
    opaqueCMFormatDescription(CMMediaType type, FourCharCode sub, CMVideoDimensions d,
                              CFDictionaryRef ext)
        : __CFRuntimeBase(format_type_id()),
          media_type(type),
          subtype(sub),
          dimensions(d),
          extensions(ext) {}
    ~opaqueCMFormatDescription() override {
        if (extensions != nullptr) CFRelease(extensions);
    }
    std::string cf_describe() const override {
        char text[160];
        // The fourcc temporaries live until the end of this full expression, so their c_str
        // pointers stay valid during the call.
        std::snprintf(text, sizeof text,
                      "mediaType:'%s' mediaSubType:'%s' dimensions: %d x %d, extensions: %s",
                      fourcc(media_type).c_str(), fourcc(subtype).c_str(), dimensions.width,
                      dimensions.height, extensions != nullptr ? "yes" : "(null)");
        return text;
    }
    // The cast is unchecked, so the other object must also be a format description. Extensions
    // take part in equality: two descriptions with the same codec and size differ if only one has
    // a dictionary.
    bool cf_equal(const __CFRuntimeBase& other_base) const override {
        const auto& other = static_cast<const opaqueCMFormatDescription&>(other_base);
        if (media_type != other.media_type || subtype != other.subtype ||
            dimensions.width != other.dimensions.width ||
            dimensions.height != other.dimensions.height)
            return false;
        // Past this line both dictionaries are present or both are absent, so CFEqual gets two
        // real objects.
        if ((extensions == nullptr) != (other.extensions == nullptr)) return false;
        return extensions == nullptr || CFEqual(extensions, other.extensions);
    }
    // Leaves the extensions out. That keeps the rule that equal objects hash alike, at the price
    // of a collision when only the extensions differ. The shift separates swapped sizes: 1920 x
    // 1080 contributes 0x07800438, 1080 x 1920 contributes 0x04380780.
    CFHashCode cf_hash() const override {
        return subtype ^ (CFHashCode(dimensions.width) << 16) ^ dimensions.height;
    }

    const CMMediaType media_type;
    const FourCharCode subtype;
    const CMVideoDimensions dimensions;
    const CFDictionaryRef extensions;  // owned, or NULL
};

namespace {

const opaqueCMFormatDescription* as_format(CMFormatDescriptionRef d, const char* caller) {
    return _CFRuntimeCast<const opaqueCMFormatDescription>(d, format_type_id(), caller);
}

}  // namespace

// The output is cleared before the other arguments are checked, so after any failure past the
// first test the caller finds NULL there and not a stale reference. On success the caller owns the
// new description.
OSStatus CMVideoFormatDescriptionCreate(CFAllocatorRef allocator, CMVideoCodecType codecType,
                                        int32_t width, int32_t height, CFDictionaryRef extensions,
                                        CMVideoFormatDescriptionRef* formatDescriptionOut) {
    if (formatDescriptionOut == nullptr) return kCMFormatDescriptionError_InvalidParameter;
    *formatDescriptionOut = nullptr;
    // Zero is accepted. Keeping negatives out lets CMVideoFormatDescriptionMatchesImageBuffer
    // convert the dimensions to size_t without a change of value.
    if (width < 0 || height < 0) return kCMFormatDescriptionError_InvalidParameter;
    if (extensions != nullptr && CFGetTypeID(extensions) != CFDictionaryGetTypeID())
        return kCMFormatDescriptionError_InvalidParameter;
    // The copy is detached from later changes to the caller's dictionary. Its one reference passes
    // to the new description, so it must not be released here.
    CFDictionaryRef copy =
        extensions != nullptr ? CFDictionaryCreateCopy(allocator, extensions) : nullptr;
    *formatDescriptionOut =
        new opaqueCMFormatDescription(kCMMediaType_Video, codecType, {width, height}, copy);
    return noErr;
}

OSStatus CMVideoFormatDescriptionCreateForImageBuffer(
    CFAllocatorRef allocator, CVImageBufferRef imageBuffer,
    CMVideoFormatDescriptionRef* formatDescriptionOut) {
    if (formatDescriptionOut == nullptr) return kCMFormatDescriptionError_InvalidParameter;
    *formatDescriptionOut = nullptr;
    // The null test has to come first, because CFGetTypeID needs an object. Image buffers of any
    // type other than pixel buffer are refused, since the format and size are read with
    // CVPixelBuffer calls.
    if (imageBuffer == nullptr || CFGetTypeID(imageBuffer) != CVPixelBufferGetTypeID())
        return kCMFormatDescriptionError_InvalidParameter;
    // The pixel format becomes the codec type, so a description made here matches the same buffer
    // later in CMVideoFormatDescriptionMatchesImageBuffer. No extensions are derived from the
    // buffer.
    return CMVideoFormatDescriptionCreate(allocator, CVPixelBufferGetPixelFormatType(imageBuffer),
                                          static_cast<int32_t>(CVPixelBufferGetWidth(imageBuffer)),
                                          static_cast<int32_t>(CVPixelBufferGetHeight(imageBuffer)),
                                          nullptr, formatDescriptionOut);
}

CMVideoDimensions CMVideoFormatDescriptionGetDimensions(CMVideoFormatDescriptionRef videoDesc) {
    return as_format(videoDesc, "CMVideoFormatDescriptionGetDimensions")->dimensions;
}

FourCharCode CMFormatDescriptionGetMediaSubType(CMFormatDescriptionRef desc) {
    return as_format(desc, "CMFormatDescriptionGetMediaSubType")->subtype;
}

// Compares media type, pixel format and both dimensions; the extensions are ignored. A 1280 x 720
// description thus fails against a 1280 x 721 buffer, and a missing or non-pixel buffer answers
// false rather than an error.
Boolean CMVideoFormatDescriptionMatchesImageBuffer(CMVideoFormatDescriptionRef videoDesc,
                                                   CVImageBufferRef imageBuffer) {
    const auto* d = as_format(videoDesc, "CMVideoFormatDescriptionMatchesImageBuffer");
    if (imageBuffer == nullptr || CFGetTypeID(imageBuffer) != CVPixelBufferGetTypeID())
        return false;
    return d->media_type == kCMMediaType_Video &&
           d->subtype == CVPixelBufferGetPixelFormatType(imageBuffer) &&
           size_t(d->dimensions.width) == CVPixelBufferGetWidth(imageBuffer) &&
           size_t(d->dimensions.height) == CVPixelBufferGetHeight(imageBuffer);
}

// Sample buffers.

const CMSampleTimingInfo kCMTimingInfoInvalid = {{0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}};

// Ties an image buffer to its description and timing. Everything but data_ready is const, so new
// timing means a new object, which CMSampleBufferCreateCopyWithNewTiming makes around the same
// image.
struct opaqueCMSampleBuffer : __CFRuntimeBase {
    opaqueCMSampleBuffer(CVImageBufferRef image_buffer, CMFormatDescriptionRef format,
                         std::optional<CMSampleTimingInfo> t, bool ready,
                         CMSampleBufferMakeDataReadyCallback callback, void* refcon)
        : __CFRuntimeBase(sample_type_id()),
          image(image_buffer),
          description(format),
          timing(t),
          data_ready(ready),
          make_ready(callback),
          make_ready_refcon(refcon) {
        // The object holds its own references, released in the destructor, so callers may release
        // theirs as soon as creation returns. Both pointers must be non-null here; the creating
        // functions see to that.
        CFRetain(image);
        CFRetain(description);
    }
    ~opaqueCMSampleBuffer() override {
        CFRelease(description);
        CFRelease(image);
    }
    std::string cf_describe() const override {
        // A Copy function returns an owned string, hence the CFRelease below once its text has
        // been formatted. A buffer without timing prints the description of kCMTimeInvalid.
        CFStringRef pts =
            CMTimeCopyDescription(nullptr, timing ? timing->presentationTimeStamp : kCMTimeInvalid);
        char text[200];
        std::snprintf(
            text, sizeof text,
            "numSamples = 1, dataReady = %s, imageBuffer = %p, formatDescription = %p, pts = %s",
            data_ready.load() ? "YES" : "NO", static_cast<const void*>(image),
            static_cast<const void*>(description), _CFStringGetUTF8(pts).c_str());
        CFRelease(pts);
        return text;
    }

    const CVImageBufferRef image;              // retained
    const CMFormatDescriptionRef description;  // retained
    // Empty means that no timing was given, which differs from timing whose fields are invalid:
    // CMSampleBufferGetSampleTimingInfo fails for the first and succeeds for the second.
    const std::optional<CMSampleTimingInfo> timing;
    std::atomic<bool> data_ready;
    const CMSampleBufferMakeDataReadyCallback make_ready;
    void* const make_ready_refcon;
};

namespace {

opaqueCMSampleBuffer* as_sample(CMSampleBufferRef s, const char* caller) {
    return _CFRuntimeCast<opaqueCMSampleBuffer>(s, sample_type_id(), caller);
}

}  // namespace

CFTypeID CMSampleBufferGetTypeID(void) {
    return sample_type_id();
}

// The checks run from missing arguments to mismatched ones, and nothing is retained until all have
// passed. On success the caller owns the new buffer, which keeps a copy of the timing struct, so
// sampleTiming need not outlive the call.
OSStatus CMSampleBufferCreateForImageBuffer(
    CFAllocatorRef, CVImageBufferRef imageBuffer, Boolean dataReady,
    CMSampleBufferMakeDataReadyCallback makeDataReadyCallback, void* makeDataReadyRefcon,
    CMVideoFormatDescriptionRef formatDescription, const CMSampleTimingInfo* sampleTiming,
    CMSampleBufferRef* sampleBufferOut) {
    if (sampleBufferOut == nullptr) return kCMSampleBufferError_RequiredParameterMissing;
    *sampleBufferOut = nullptr;
    // Only the timing pointer is tested, not its contents, so the address of kCMTimingInfoInvalid
    // is accepted. The null tests must precede the match below, which reads the description.
    if (imageBuffer == nullptr || formatDescription == nullptr || sampleTiming == nullptr)
        return kCMSampleBufferError_RequiredParameterMissing;
    if (!CMVideoFormatDescriptionMatchesImageBuffer(formatDescription, imageBuffer))
        return kCMSampleBufferError_InvalidMediaFormat;
    *sampleBufferOut =
        new opaqueCMSampleBuffer(imageBuffer, formatDescription, *sampleTiming, dataReady,
                                 makeDataReadyCallback, makeDataReadyRefcon);
    return noErr;
}

OSStatus CMSampleBufferCreateReadyWithImageBuffer(CFAllocatorRef allocator,
                                                  CVImageBufferRef imageBuffer,
                                                  CMVideoFormatDescriptionRef formatDescription,
                                                  const CMSampleTimingInfo* sampleTiming,
                                                  CMSampleBufferRef* sampleBufferOut) {
    // Marked ready from the start, so there is no callback or refcon to pass. All argument checks
    // are left to the general function.
    return CMSampleBufferCreateForImageBuffer(allocator, imageBuffer, true, nullptr, nullptr,
                                              formatDescription, sampleTiming, sampleBufferOut);
}

OSStatus CMSampleBufferCreateCopyWithNewTiming(CFAllocatorRef, CMSampleBufferRef originalSBuf,
                                               CMItemCount numSampleTimingEntries,
                                               const CMSampleTimingInfo* sampleTimingArray,
                                               CMSampleBufferRef* sampleBufferOut) {
    if (sampleBufferOut == nullptr || originalSBuf == nullptr)
        return kCMSampleBufferError_RequiredParameterMissing;
    *sampleBufferOut = nullptr;
    // One buffer holds one sample, so 0 and 1 are the only counts that make sense; 2 or -1 is
    // refused before the array is looked at.
    if (numSampleTimingEntries < 0 || numSampleTimingEntries > 1)
        return kCMSampleBufferError_InvalidEntryCount;
    if (numSampleTimingEntries == 1 && sampleTimingArray == nullptr)
        return kCMSampleBufferError_RequiredParameterMissing;
    const opaqueCMSampleBuffer* original =
        as_sample(originalSBuf, "CMSampleBufferCreateCopyWithNewTiming");
    // Stays empty for zero entries. The original's timing is not inherited, so such a copy answers
    // kCMTimeInvalid for its time stamps and duration.
    std::optional<CMSampleTimingInfo> timing;
    if (numSampleTimingEntries == 1) timing = sampleTimingArray[0];
    *sampleBufferOut = new opaqueCMSampleBuffer(original->image, original->description, timing,
                                                original->data_ready.load(), original->make_ready,
                                                original->make_ready_refcon);
    return noErr;
}

CVImageBufferRef CMSampleBufferGetImageBuffer(CMSampleBufferRef sbuf) {
    return as_sample(sbuf, "CMSampleBufferGetImageBuffer")->image;
}

CMFormatDescriptionRef CMSampleBufferGetFormatDescription(CMSampleBufferRef sbuf) {
    return as_sample(sbuf, "CMSampleBufferGetFormatDescription")->description;
}

// The stored stamp is returned as it is, so kCMTimeInvalid can mean either no timing or a stamp
// that was given as invalid. CMSampleBufferGetSampleTimingInfo tells the two apart.
CMTime CMSampleBufferGetPresentationTimeStamp(CMSampleBufferRef sbuf) {
    const auto* s = as_sample(sbuf, "CMSampleBufferGetPresentationTimeStamp");
    return s->timing ? s->timing->presentationTimeStamp : kCMTimeInvalid;
}

CMTime CMSampleBufferGetDecodeTimeStamp(CMSampleBufferRef sbuf) {
    const auto* s = as_sample(sbuf, "CMSampleBufferGetDecodeTimeStamp");
    return s->timing ? s->timing->decodeTimeStamp : kCMTimeInvalid;
}

CMTime CMSampleBufferGetDuration(CMSampleBufferRef sbuf) {
    const auto* s = as_sample(sbuf, "CMSampleBufferGetDuration");
    return s->timing ? s->timing->duration : kCMTimeInvalid;
}

OSStatus CMSampleBufferGetSampleTimingInfo(CMSampleBufferRef sbuf, CMItemIndex sampleIndex,
                                           CMSampleTimingInfo* timingInfoOut) {
    const auto* s = as_sample(sbuf, "CMSampleBufferGetSampleTimingInfo");
    // The output is written only on success; after an error it keeps its earlier contents.
    if (timingInfoOut == nullptr) return kCMSampleBufferError_RequiredParameterMissing;
    // A single sample has index 0 only. This is tested before the timing, so index 1 on a buffer
    // without timing reports the range error.
    if (sampleIndex != 0) return kCMSampleBufferError_SampleIndexOutOfRange;
    if (!s->timing) return kCMSampleBufferError_BufferHasNoSampleTimingInfo;
    *timingInfoOut = *s->timing;
    return noErr;
}
