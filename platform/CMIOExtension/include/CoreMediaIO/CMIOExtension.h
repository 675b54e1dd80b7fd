// CoreMediaIO's camera extension classes (the extension side of the camera service): a provider
// publishes devices, a device has streams, a stream sends frames to clients (source) or consumes
// the frames a client queued (sink). Mirrors the platform's classes and protocols, as C++ classes
// held by std::shared_ptr; protocols are abstract classes; sources are held weakly, as there.
// Simplifies: property values are plain C++ values (NSNumber -> std::optional of the number),
// a stream format's valid frame durations are CMTime values, property attributes and
// notifyPropertiesChanged are not offered; startServiceWithProvider publishes the devices through
// the camera service directory (PLIMO_CAMERA_SERVICE_DIR), stopServiceWithProvider withdraws them.
#pragma once

#include <CoreMediaIO/CMIOPlatformTypes.h>
#include <Foundation/NSObject.h>

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

class NSUUID;

class CMIOExtensionProviderSource;
class CMIOExtensionDeviceSource;
class CMIOExtensionStreamSource;
class CMIOExtensionDevice;
class CMIOExtensionStream;

// ---- Properties -------------------------------------------------------------------------------

// A property key (NSString on the platform).
using CMIOExtensionProperty = std::string;

// The keys our extension answers (the text of each key is its name).
extern const CMIOExtensionProperty CMIOExtensionPropertyProviderName;
extern const CMIOExtensionProperty CMIOExtensionPropertyProviderManufacturer;
extern const CMIOExtensionProperty CMIOExtensionPropertyDeviceModel;
extern const CMIOExtensionProperty CMIOExtensionPropertyDeviceTransportType;
extern const CMIOExtensionProperty CMIOExtensionPropertyStreamActiveFormatIndex;
extern const CMIOExtensionProperty CMIOExtensionPropertyStreamFrameDuration;

// CMIOExtensionPropertyState: one property's value. The value is a number, a text or a Core
// Foundation object (held with a reference of the state's own); attributes are not modelled.
class CMIOExtensionPropertyState : public NSObject {
  public:
    // A retained Core Foundation object (released when the last holder goes).
    using CFObject = std::shared_ptr<const void>;
    using Value = std::variant<std::monostate, int64_t, uint64_t, double, std::string, CFObject>;

    explicit CMIOExtensionPropertyState(Value value) : value_(std::move(value)) {}
    static std::shared_ptr<CMIOExtensionPropertyState> propertyStateWithValue(Value value) {
        return std::make_shared<CMIOExtensionPropertyState>(std::move(value));
    }
    // Wraps a Core Foundation object with a reference of its own (null gives an empty value).
    static CFObject retainedCFObject(CFTypeRef object);

    const Value& value() const { return value_; }

  private:
    Value value_;
};

using CMIOExtensionPropertyStateDictionary =
    std::map<CMIOExtensionProperty, std::shared_ptr<CMIOExtensionPropertyState>>;

// Common base of the three property sets: a dictionary of property states.
class CMIOExtensionPropertiesBase : public NSObject {
  public:
    const CMIOExtensionPropertyStateDictionary& propertiesDictionary() const { return dictionary_; }
    // Sets (or with a null state removes) the state of one key.
    void setPropertyState(std::shared_ptr<CMIOExtensionPropertyState> state,
                          const CMIOExtensionProperty& property);

  protected:
    explicit CMIOExtensionPropertiesBase(CMIOExtensionPropertyStateDictionary dictionary)
        : dictionary_(std::move(dictionary)) {}
    std::optional<std::string> textValue(const CMIOExtensionProperty& key) const;
    std::optional<uint64_t> unsignedValue(const CMIOExtensionProperty& key) const;
    void textValue(const CMIOExtensionProperty& key, std::optional<std::string> value);
    void unsignedValue(const CMIOExtensionProperty& key, std::optional<uint64_t> value);

  private:
    CMIOExtensionPropertyStateDictionary dictionary_;
};

// CMIOExtensionProviderProperties: the provider's answer to a property request.
class CMIOExtensionProviderProperties : public CMIOExtensionPropertiesBase {
  public:
    explicit CMIOExtensionProviderProperties(CMIOExtensionPropertyStateDictionary dictionary)
        : CMIOExtensionPropertiesBase(std::move(dictionary)) {}
    static std::shared_ptr<CMIOExtensionProviderProperties> providerPropertiesWithDictionary(
        CMIOExtensionPropertyStateDictionary dictionary);

    std::optional<std::string> name() const { return textValue(CMIOExtensionPropertyProviderName); }
    void name(std::optional<std::string> v) {
        textValue(CMIOExtensionPropertyProviderName, std::move(v));
    }
    std::optional<std::string> manufacturer() const {
        return textValue(CMIOExtensionPropertyProviderManufacturer);
    }
    void manufacturer(std::optional<std::string> v) {
        textValue(CMIOExtensionPropertyProviderManufacturer, std::move(v));
    }
};

// CMIOExtensionDeviceProperties: a device's answer to a property request.
class CMIOExtensionDeviceProperties : public CMIOExtensionPropertiesBase {
  public:
    explicit CMIOExtensionDeviceProperties(CMIOExtensionPropertyStateDictionary dictionary)
        : CMIOExtensionPropertiesBase(std::move(dictionary)) {}
    static std::shared_ptr<CMIOExtensionDeviceProperties> devicePropertiesWithDictionary(
        CMIOExtensionPropertyStateDictionary dictionary);

    std::optional<std::string> model() const { return textValue(CMIOExtensionPropertyDeviceModel); }
    void model(std::optional<std::string> v) {
        textValue(CMIOExtensionPropertyDeviceModel, std::move(v));
    }
    // An IOKit transport type four-character code ('virt' = 0x76697274 for a virtual camera).
    std::optional<uint32_t> transportType() const;
    void transportType(std::optional<uint32_t> v);
};

// CMIOExtensionStreamProperties: a stream's answer to a property request, or what a client sets.
class CMIOExtensionStreamProperties : public CMIOExtensionPropertiesBase {
  public:
    explicit CMIOExtensionStreamProperties(CMIOExtensionPropertyStateDictionary dictionary)
        : CMIOExtensionPropertiesBase(std::move(dictionary)) {}
    static std::shared_ptr<CMIOExtensionStreamProperties> streamPropertiesWithDictionary(
        CMIOExtensionPropertyStateDictionary dictionary);

    std::optional<uint64_t> activeFormatIndex() const {
        return unsignedValue(CMIOExtensionPropertyStreamActiveFormatIndex);
    }
    void activeFormatIndex(std::optional<uint64_t> v) {
        unsignedValue(CMIOExtensionPropertyStreamActiveFormatIndex, v);
    }
    // The frame duration in CMTime's dictionary form (CMTimeCopyAsDictionary); borrowed, null when
    // absent. The setter takes a reference of its own.
    CFDictionaryRef frameDuration() const;
    void frameDuration(CFDictionaryRef v);
};

// ---- Stream values --------------------------------------------------------------------------

typedef long CMIOExtensionStreamDirection;
enum : long {
    CMIOExtensionStreamDirectionSource = 0,  // sends buffers to clients (capture)
    CMIOExtensionStreamDirectionSink = 1,    // consumes the buffers clients queue (playback)
};

typedef long CMIOExtensionStreamClockType;
enum : long {
    CMIOExtensionStreamClockTypeHostTime = 0,
    CMIOExtensionStreamClockTypeLinkedCoreAudioDeviceUID = 1,
    CMIOExtensionStreamClockTypeCustom = 2,
};

typedef uint32_t CMIOExtensionStreamDiscontinuityFlags;
enum : uint32_t {
    CMIOExtensionStreamDiscontinuityFlagNone = 0,
    CMIOExtensionStreamDiscontinuityFlagUnknown = 1u << 0,
    CMIOExtensionStreamDiscontinuityFlagTime = 1u << 1,
    CMIOExtensionStreamDiscontinuityFlagSampleDropped = 1u << 6,
};

// CMIOExtensionClient: one client process connected to the service (one per connection).
class CMIOExtensionClient : public NSObject {
  public:
    CMIOExtensionClient(std::shared_ptr<NSUUID> clientID, std::optional<std::string> signingID,
                        pid_t pid)
        : clientID_(std::move(clientID)), signingID_(std::move(signingID)), pid_(pid) {}
    std::shared_ptr<NSUUID> clientID() const { return clientID_; }
    // The client's code signing identifier: absent on Linux (processes are not signed).
    const std::optional<std::string>& signingID() const { return signingID_; }
    pid_t pid() const { return pid_; }
    std::string description() const override;

  private:
    std::shared_ptr<NSUUID> clientID_;
    std::optional<std::string> signingID_;
    pid_t pid_;
};

// CMIOExtensionStreamFormat: one format a stream offers (a video format description and its frame
// durations). Holds a reference to the description.
class CMIOExtensionStreamFormat : public NSObject {
  public:
    // Throws std::invalid_argument for a null description.
    CMIOExtensionStreamFormat(CMFormatDescriptionRef formatDescription, CMTime maxFrameDuration,
                              CMTime minFrameDuration,
                              std::optional<std::vector<CMTime>> validFrameDurations);
    ~CMIOExtensionStreamFormat() override;
    CMIOExtensionStreamFormat(const CMIOExtensionStreamFormat&) = delete;
    CMIOExtensionStreamFormat& operator=(const CMIOExtensionStreamFormat&) = delete;
    // Null for a null description.
    static std::shared_ptr<CMIOExtensionStreamFormat> streamFormatWithFormatDescription(
        CMFormatDescriptionRef formatDescription, CMTime maxFrameDuration, CMTime minFrameDuration,
        std::optional<std::vector<CMTime>> validFrameDurations);

    // Borrowed; lives as long as this format.
    CMFormatDescriptionRef formatDescription() const { return formatDescription_; }
    CMTime maxFrameDuration() const { return maxFrameDuration_; }
    CMTime minFrameDuration() const { return minFrameDuration_; }
    const std::optional<std::vector<CMTime>>& validFrameDurations() const {
        return validFrameDurations_;
    }

  private:
    CMFormatDescriptionRef formatDescription_;
    CMTime maxFrameDuration_;
    CMTime minFrameDuration_;
    std::optional<std::vector<CMTime>> validFrameDurations_;
};

// CMIOExtensionScheduledOutput: which buffer (by sequence number) a sink output, and when.
class CMIOExtensionScheduledOutput : public NSObject {
  public:
    CMIOExtensionScheduledOutput(uint64_t sequenceNumber, uint64_t hostTimeInNanoseconds)
        : sequenceNumber_(sequenceNumber), hostTimeInNanoseconds_(hostTimeInNanoseconds) {}
    static std::shared_ptr<CMIOExtensionScheduledOutput> scheduledOutputWithSequenceNumber(
        uint64_t sequenceNumber, uint64_t hostTimeInNanoseconds) {
        return std::make_shared<CMIOExtensionScheduledOutput>(sequenceNumber,
                                                              hostTimeInNanoseconds);
    }
    uint64_t sequenceNumber() const { return sequenceNumber_; }
    uint64_t hostTimeInNanoseconds() const { return hostTimeInNanoseconds_; }

  private:
    uint64_t sequenceNumber_;
    uint64_t hostTimeInNanoseconds_;
};

// ---- Source protocols -----------------------------------------------------------------------
// The platform calls these on the provider's client queue (or, without one, on a serial queue of
// the service's own). A method that returns an object reports failure through *error (which may be
// null); one that returns NSErrorPtr answers null for success.

// CMIOExtensionProviderSource: the provider's delegate.
class CMIOExtensionProviderSource {
  public:
    virtual ~CMIOExtensionProviderSource() = default;
    // Null grants the client; an error refuses it (the client is disconnected).
    virtual NSErrorPtr connectClient(std::shared_ptr<CMIOExtensionClient> client) = 0;
    virtual void disconnectClient(std::shared_ptr<CMIOExtensionClient> client) = 0;
    virtual std::shared_ptr<CMIOExtensionProviderProperties> providerPropertiesForProperties(
        const std::set<CMIOExtensionProperty>& properties, NSErrorPtr* error) = 0;
    virtual NSErrorPtr setProviderProperties(
        std::shared_ptr<CMIOExtensionProviderProperties> providerProperties) = 0;
    virtual std::set<CMIOExtensionProperty> availableProperties() = 0;
};

// CMIOExtensionDeviceSource: a device's delegate.
class CMIOExtensionDeviceSource {
  public:
    virtual ~CMIOExtensionDeviceSource() = default;
    virtual std::shared_ptr<CMIOExtensionDeviceProperties> devicePropertiesForProperties(
        const std::set<CMIOExtensionProperty>& properties, NSErrorPtr* error) = 0;
    virtual NSErrorPtr setDeviceProperties(
        std::shared_ptr<CMIOExtensionDeviceProperties> deviceProperties) = 0;
    virtual std::set<CMIOExtensionProperty> availableProperties() = 0;
};

// CMIOExtensionStreamSource: a stream's delegate.
class CMIOExtensionStreamSource {
  public:
    virtual ~CMIOExtensionStreamSource() = default;
    virtual std::shared_ptr<CMIOExtensionStreamProperties> streamPropertiesForProperties(
        const std::set<CMIOExtensionProperty>& properties, NSErrorPtr* error) = 0;
    virtual NSErrorPtr setStreamProperties(
        std::shared_ptr<CMIOExtensionStreamProperties> streamProperties) = 0;
    // Asked before each client's start; false refuses it (the client gets
    // kCMIODevicePermissionsError).
    virtual bool authorizedToStartStreamForClient(std::shared_ptr<CMIOExtensionClient> client) = 0;
    virtual NSErrorPtr startStreamAndReturnError() = 0;
    virtual NSErrorPtr stopStreamAndReturnError() = 0;
    virtual std::vector<std::shared_ptr<CMIOExtensionStreamFormat>> formats() = 0;
    virtual std::set<CMIOExtensionProperty> availableProperties() = 0;
};

// ---- Objects --------------------------------------------------------------------------------

namespace plimo_camera_service {
class StreamState;
class DeviceState;
class ProviderState;
}  // namespace plimo_camera_service

// CMIOExtensionStream: one stream of a device.
class CMIOExtensionStream : public NSObject {
  public:
    // What a consume hands its completion: the buffer (borrowed for the call: retain it to keep
    // it; null when the client had none queued, or on error), its sequence number in the client's
    // queue, discontinuity flags, whether more buffers wait, and the error (null on success and
    // for an empty queue).
    using ConsumeCompletion =
        std::function<void(CMSampleBufferRef sampleBuffer, uint64_t sampleBufferSequenceNumber,
                           CMIOExtensionStreamDiscontinuityFlags discontinuity,
                           bool hasMoreSampleBuffers, NSErrorPtr error)>;

    CMIOExtensionStream(std::string localizedName, std::shared_ptr<NSUUID> streamID,
                        CMIOExtensionStreamDirection direction,
                        CMIOExtensionStreamClockType clockType,
                        std::weak_ptr<CMIOExtensionStreamSource> source);
    ~CMIOExtensionStream() override;
    static std::shared_ptr<CMIOExtensionStream> streamWithLocalizedName(
        std::string localizedName, std::shared_ptr<NSUUID> streamID,
        CMIOExtensionStreamDirection direction, CMIOExtensionStreamClockType clockType,
        std::weak_ptr<CMIOExtensionStreamSource> source);

    const std::string& localizedName() const;
    std::shared_ptr<NSUUID> streamID() const;
    CMIOExtensionStreamDirection direction() const;
    CMIOExtensionStreamClockType clockType() const;
    // Null once the source is gone.
    std::shared_ptr<CMIOExtensionStreamSource> source() const;
    // The clients that have started this stream and not stopped it.
    std::vector<std::shared_ptr<CMIOExtensionClient>> streamingClients() const;

    // Source streams only (a sink raises NSInternalInconsistencyException): delivers the buffer
    // to every client that started the stream, without copying pixels (its image buffer must be
    // surface-backed). A client whose queue is full, or that is slow to take frames, loses this
    // frame alone; the call never waits for a client. The caller keeps its reference.
    void sendSampleBuffer(CMSampleBufferRef sampleBuffer,
                          CMIOExtensionStreamDiscontinuityFlags discontinuity,
                          uint64_t hostTimeInNanoseconds);

    // Sink streams only (a source raises NSInternalInconsistencyException): takes the next buffer
    // the client queued, in order, one per call. The completion runs exactly once, on a thread of
    // the service's choosing, with the buffer or with none (client gone, or too many consumes
    // outstanding for that client). Where the platform leaves it open, this one chooses: with the
    // client's queue empty, the completion waits for the client's next buffer. One consume per
    // client and stream waits; one made while it waits completes at once with none and no error.
    // The call itself never blocks.
    void consumeSampleBufferFromClient(std::shared_ptr<CMIOExtensionClient> client,
                                       ConsumeCompletion completionHandler);

    // Sink streams: tells the clients of the stream which buffer was output and when.
    void notifyScheduledOutputChanged(
        std::shared_ptr<CMIOExtensionScheduledOutput> scheduledOutput);

    // The service's state of this stream (internal).
    plimo_camera_service::StreamState& state() const { return *state_; }

  private:
    std::unique_ptr<plimo_camera_service::StreamState> state_;
};

// CMIOExtensionDevice: one device of a provider, with its streams in the order they were added.
class CMIOExtensionDevice : public NSObject {
  public:
    CMIOExtensionDevice(std::string localizedName, std::shared_ptr<NSUUID> deviceID,
                        std::optional<std::string> legacyDeviceID,
                        std::weak_ptr<CMIOExtensionDeviceSource> source);
    ~CMIOExtensionDevice() override;
    static std::shared_ptr<CMIOExtensionDevice> deviceWithLocalizedName(
        std::string localizedName, std::shared_ptr<NSUUID> deviceID,
        std::optional<std::string> legacyDeviceID, std::weak_ptr<CMIOExtensionDeviceSource> source);

    const std::string& localizedName() const;
    // Its UUIDString is the device UID that clients see (kCMIODevicePropertyDeviceUID, uniqueID).
    std::shared_ptr<NSUUID> deviceID() const;
    const std::optional<std::string>& legacyDeviceID() const;
    // Null once the source is gone.
    std::shared_ptr<CMIOExtensionDeviceSource> source() const;
    std::vector<std::shared_ptr<CMIOExtensionStream>> streams() const;

    // Fails (non-null) for a null stream or one already added to a device. A stream added while the
    // device is published is published too.
    NSErrorPtr addStream(std::shared_ptr<CMIOExtensionStream> stream);

    plimo_camera_service::DeviceState& state() const { return *state_; }

  private:
    std::unique_ptr<plimo_camera_service::DeviceState> state_;
};

// CMIOExtensionProvider: the extension's root object, holding its devices.
class CMIOExtensionProvider : public NSObject {
  public:
    // clientQueue: where the sources are called; null = a serial queue of the service's own.
    CMIOExtensionProvider(std::weak_ptr<CMIOExtensionProviderSource> source,
                          dispatch_queue_t clientQueue);
    ~CMIOExtensionProvider() override;
    static std::shared_ptr<CMIOExtensionProvider> providerWithSource(
        std::weak_ptr<CMIOExtensionProviderSource> source, dispatch_queue_t clientQueue);

    // Publishes every device of the provider (and those added later) in the camera service
    // directory and serves clients on threads of its own; returns at once. The service keeps the
    // provider alive until stopServiceWithProvider. A failure (directory unusable) is logged and
    // leaves nothing published.
    static void startServiceWithProvider(std::shared_ptr<CMIOExtensionProvider> provider);
    // Withdraws the devices, disconnects every client (each counts as stopping what it started) and
    // ends the service's threads. Waits for them; must not be called from a source callback.
    static void stopServiceWithProvider(std::shared_ptr<CMIOExtensionProvider> provider);

    std::shared_ptr<CMIOExtensionProviderSource> source() const;
    dispatch_queue_t clientQueue() const;
    std::vector<std::shared_ptr<CMIOExtensionDevice>> devices() const;
    std::vector<std::shared_ptr<CMIOExtensionClient>> connectedClients() const;

    // Fails (non-null) for a null device or one already added to a provider.
    NSErrorPtr addDevice(std::shared_ptr<CMIOExtensionDevice> device);

    plimo_camera_service::ProviderState& state() const { return *state_; }

  private:
    std::unique_ptr<plimo_camera_service::ProviderState> state_;
};
