// CoreMediaIO's hardware abstraction (client side): objects, properties, devices and streams of the
// camera service. Mirrors the platform's C API, names and values. Simplifies: only the system
// object's device list, a device's UID, streams and transport type, and a stream's direction are
// offered; properties are read-only (no listeners, no setters); a stream's buffer queue is the
// only way frames move.
#pragma once

#include <CoreMediaIO/CMIOPlatformTypes.h>

extern "C" {

// Object identifiers (CMIOHardwareObject): every object, device and stream is a UInt32.
typedef UInt32 CMIOObjectID;
typedef UInt32 CMIOClassID;
typedef UInt32 CMIOObjectPropertySelector;
typedef UInt32 CMIOObjectPropertyScope;
typedef UInt32 CMIOObjectPropertyElement;
typedef CMIOObjectID CMIODeviceID;
typedef CMIOObjectID CMIOStreamID;

// A property address: which property, in which scope, of which element (12 bytes).
typedef struct {
    CMIOObjectPropertySelector mSelector;
    CMIOObjectPropertyScope mScope;
    CMIOObjectPropertyElement mElement;
} CMIOObjectPropertyAddress;

enum : CMIOObjectID {
    kCMIOObjectUnknown = 0,
    kCMIODeviceUnknown = kCMIOObjectUnknown,
    kCMIOStreamUnknown = kCMIOObjectUnknown,
    // The one system object, whose properties list the devices.
    kCMIOObjectSystemObject = 1,
};

enum : UInt32 {
    kCMIOObjectPropertyScopeGlobal = 0x676C6F62,       // 'glob'
    kCMIOObjectPropertyScopeWildcard = 0x2A2A2A2A,     // '****'
    kCMIOObjectPropertySelectorWildcard = 0x2A2A2A2A,  // '****'
    kCMIOObjectPropertyElementMain = 0,
    kCMIOObjectPropertyElementMaster = 0,  // the deprecated name of ElementMain
    kCMIOObjectPropertyElementWildcard = 0xFFFFFFFF,
};

enum : CMIOClassID {
    kCMIOSystemObjectClassID = 0x61737973,  // 'asys'
    kCMIODeviceClassID = 0x61646576,        // 'adev'
    kCMIOStreamClassID = 0x61737472,        // 'astr'
};

enum : CMIOObjectPropertySelector {
    // System object: the devices, an array of CMIODeviceID.
    kCMIOHardwarePropertyDevices = 0x64657623,  // 'dev#'
    // Device: its UID, one CFStringRef that the caller releases (the extension's device UUID).
    kCMIODevicePropertyDeviceUID = 0x75696420,  // 'uid '
    // Device: its streams, an array of CMIOStreamID in the order the extension added them.
    kCMIODevicePropertyStreams = 0x73746D23,  // 'stm#'
    // Device: its transport type, a UInt32 ('virt' for a virtual camera).
    kCMIODevicePropertyTransportType = 0x7472616E,  // 'tran'
    // Stream: a UInt32, 0 = output stream (the client feeds it: a sink), 1 = input stream (the
    // client receives from it: a source).
    kCMIOStreamPropertyDirection = 0x73646972,  // 'sdir'
};

// Status codes of the hardware calls.
enum : OSStatus {
    kCMIOHardwareNoError = 0,
    kCMIOHardwareNotStoppedError = 0x72756E20,            // 'run '
    kCMIOHardwareNotRunningError = 0x73746F70,            // 'stop'
    kCMIOHardwareUnspecifiedError = 0x77686174,           // 'what'
    kCMIOHardwareUnknownPropertyError = 0x77686F3F,       // 'who?'
    kCMIOHardwareBadPropertySizeError = 0x2173697A,       // '!siz'
    kCMIOHardwareIllegalOperationError = 0x6E6F7065,      // 'nope'
    kCMIOHardwareBadObjectError = 0x216F626A,             // '!obj'
    kCMIOHardwareBadDeviceError = 0x21646576,             // '!dev'
    kCMIOHardwareBadStreamError = 0x21737472,             // '!str'
    kCMIOHardwareUnsupportedOperationError = 0x756E6F70,  // 'unop'
    kCMIOHardwareSuspendedBySystemError = 0x64656E79,     // 'deny'
    kCMIODeviceUnsupportedFormatError = 0x21646174,       // '!dat'
    kCMIODevicePermissionsError = 0x21686F67,             // '!hog'
};

// Called after the stream put a buffer into the queue (input stream) or took one out (output
// stream); token is that buffer, refCon what was given at registration. It runs on a thread of
// the camera service's client, never on the caller's.
typedef void (*CMIODeviceStreamQueueAlteredProc)(CMIOStreamID streamID, void* token, void* refCon);

// True when the object has the property at that address (scope global or wildcard, element main
// or wildcard); false for unknown objects and properties.
Boolean CMIOObjectHasProperty(CMIOObjectID objectID, const CMIOObjectPropertyAddress* address);

// The size in bytes of the property's current value. No property here takes a qualifier.
OSStatus CMIOObjectGetPropertyDataSize(CMIOObjectID objectID,
                                       const CMIOObjectPropertyAddress* address,
                                       UInt32 qualifierDataSize, const void* qualifierData,
                                       UInt32* dataSize);

// Copies the property's value into data (capacity dataSize bytes) and sets *dataUsed to the bytes
// written. An array property fills as many whole elements as fit; a scalar property whose size
// does not fit answers kCMIOHardwareBadPropertySizeError.
OSStatus CMIOObjectGetPropertyData(CMIOObjectID objectID, const CMIOObjectPropertyAddress* address,
                                   UInt32 qualifierDataSize, const void* qualifierData,
                                   UInt32 dataSize, UInt32* dataUsed, void* data);

// Starts or stops the stream of the device for this process; the extension's stream source decides
// (authorizedToStartStreamForClient:, startStreamAndReturnError:). Starting a stream this process
// already started, or stopping one it did not start, changes nothing (NoError / NotRunning).
OSStatus CMIODeviceStartStream(CMIODeviceID deviceID, CMIOStreamID streamID);
OSStatus CMIODeviceStopStream(CMIODeviceID deviceID, CMIOStreamID streamID);

// The stream's queue of CMSampleBufferRef, one per stream for as long as its device is there,
// returned with a reference the caller releases ("Copy" rule). Registers queueAlteredProc (the
// latest registration wins; NULL unregisters). Output stream (sink): the caller enqueues sample
// buffers, each with one reference handed over, and the extension consumes them in order. Input
// stream (source): the service enqueues the frames the extension sends, each with one reference
// that the caller takes over when it dequeues; a full queue drops the new frame.
OSStatus CMIOStreamCopyBufferQueue(CMIOStreamID streamID,
                                   CMIODeviceStreamQueueAlteredProc queueAlteredProc,
                                   void* queueAlteredRefCon, CMSimpleQueueRef* queue);

}  // extern "C"
