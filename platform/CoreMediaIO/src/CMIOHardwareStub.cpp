// TEMPORARY: the client side is not implemented yet; the system object lists no devices.
#include <CoreMediaIO/CMIOHardware.h>

#include <cstring>

extern "C" {

// Answers the hardware calls without keeping any state. The test here looks at object and selector
// but not at scope or element, and both property getters pass through it first; start, stop and
// queue calls fail whatever identifiers they get.
Boolean CMIOObjectHasProperty(CMIOObjectID objectID, const CMIOObjectPropertyAddress* address) {
    return address && objectID == kCMIOObjectSystemObject && address->mSelector == kCMIOHardwarePropertyDevices;
}

OSStatus CMIOObjectGetPropertyDataSize(CMIOObjectID objectID, const CMIOObjectPropertyAddress* address, UInt32,
                                       const void*, UInt32* dataSize) {
    // A null address fails this test too, so it yields the unknown-property status, even when
    // dataSize is also null.
    if (!CMIOObjectHasProperty(objectID, address))
        return kCMIOHardwareUnknownPropertyError;
    if (!dataSize)
        return kCMIOHardwareIllegalOperationError;
    *dataSize = 0;
    return kCMIOHardwareNoError;
}

OSStatus CMIOObjectGetPropertyData(CMIOObjectID objectID, const CMIOObjectPropertyAddress* address, UInt32,
                                   const void*, UInt32, UInt32* dataUsed, void*) {
    if (!CMIOObjectHasProperty(objectID, address))
        return kCMIOHardwareUnknownPropertyError;
    // The data pointer is left untouched, so only dataUsed has to be there.
    if (!dataUsed)
        return kCMIOHardwareIllegalOperationError;
    *dataUsed = 0;
    return kCMIOHardwareNoError;
}

OSStatus CMIODeviceStartStream(CMIODeviceID, CMIOStreamID) { return kCMIOHardwareBadDeviceError; }
OSStatus CMIODeviceStopStream(CMIODeviceID, CMIOStreamID) { return kCMIOHardwareBadDeviceError; }

OSStatus CMIOStreamCopyBufferQueue(CMIOStreamID, CMIODeviceStreamQueueAlteredProc, void*, CMSimpleQueueRef* queue) {
    // Cleared before failing, so a caller that ignores the status does not pick up an
    // uninitialised reference.
    if (queue)
        *queue = nullptr;
    return kCMIOHardwareBadStreamError;
}

}  // extern "C"
