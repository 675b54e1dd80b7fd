// CoreVideo status codes, with the platform's values.
#pragma once

#include <MacTypes.h>

// Gives the status numbers of the CoreVideo calls: 0 for success and negative numbers from -6660
// down to -6699 for the rest, so a caller can detect failure by comparing with kCVReturnSuccess.
typedef int32_t CVReturn;
enum {
    kCVReturnSuccess = 0,
    kCVReturnFirst = -6660,
    // Same number as kCVReturnFirst, so a switch cannot have a case for both.
    kCVReturnError = kCVReturnFirst,
    kCVReturnInvalidArgument = -6661,
    kCVReturnAllocationFailed = -6662,
    kCVReturnUnsupported = -6663,
    kCVReturnInvalidDisplay = -6670,
    kCVReturnDisplayLinkAlreadyRunning = -6671,
    kCVReturnDisplayLinkNotRunning = -6672,
    kCVReturnDisplayLinkCallbacksNotSet = -6673,
    kCVReturnInvalidPixelFormat = -6680,
    kCVReturnInvalidSize = -6681,
    kCVReturnInvalidPixelBufferAttributes = -6682,
    kCVReturnPixelBufferNotOpenGLCompatible = -6683,
    kCVReturnPixelBufferNotMetalCompatible = -6684,
    kCVReturnWouldExceedAllocationThreshold = -6689,
    kCVReturnPoolAllocationFailed = -6690,
    kCVReturnInvalidPoolAttributes = -6691,
    kCVReturnRetry = -6692,
    kCVReturnLast = -6699,
};
