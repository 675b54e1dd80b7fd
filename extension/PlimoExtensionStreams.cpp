/*
 * Connects the platform's stream calls to the device source. The factories build an endpoint and
 * then its platform stream through the shared setUp. A start or stop goes from the endpoint
 * through its weak device reference to the device source, which does the counting and timing. The
 * sink also remembers the client from its authorisation, because the start and stop calls that
 * follow carry none.
 */
#include "PlimoExtensionStreams.h"

#include "PlimoExtensionDeviceSource.h"

#include <CoreMedia/CoreMedia.h>
#include <os/log.h>

#include "base/camera_contract.h"

void PlimoExtensionStreamEndpoint::setUp(const std::string& localizedName,
                                         std::shared_ptr<NSUUID> streamID,
                                         std::shared_ptr<CMIOExtensionStreamFormat> streamFormat,
                                         std::shared_ptr<CMIOExtensionDevice> device,
                                         CMIOExtensionStreamDirection direction) {
    // Kept weakly, because a strong reference back to the device that owns the stream would form a
    // cycle and neither would be freed.
    _device = device;
    _streamFormat = std::move(streamFormat);
    // Works only once a shared_ptr holds the object, so the factories call make_shared first and
    // setUp second; from a constructor shared_from_this would throw.
    auto self = std::dynamic_pointer_cast<CMIOExtensionStreamSource>(shared_from_this());
    _stream = CMIOExtensionStream::streamWithLocalizedName(
        localizedName, std::move(streamID), direction, CMIOExtensionStreamClockTypeHostTime, self);
}

std::shared_ptr<PlimoExtensionDeviceSource> PlimoExtensionStreamEndpoint::deviceSource() const {
    auto device = _device.lock();
    // With the device gone this gives null; the starts and stops then do nothing and still report
    // success.
    if (!device) return nullptr;
    return std::dynamic_pointer_cast<PlimoExtensionDeviceSource>(device->source());
}

std::vector<std::shared_ptr<CMIOExtensionStreamFormat>> PlimoExtensionStreamEndpoint::formats() {
    return {_streamFormat};
}

std::set<CMIOExtensionProperty> PlimoExtensionStreamEndpoint::availableProperties() {
    return {CMIOExtensionPropertyStreamActiveFormatIndex, CMIOExtensionPropertyStreamFrameDuration};
}

void PlimoExtensionStreamEndpoint::setActiveFormatIndex(uint64_t index) {
    // An index such as 1 changes nothing: it is logged if error logging is on, and the caller gets
    // no error.
    if (index != 0 && os_log_type_enabled(OS_LOG_DEFAULT, OS_LOG_TYPE_ERROR))
        os_log_error(OS_LOG_DEFAULT, "Invalid index");
}

std::shared_ptr<CMIOExtensionStreamProperties>
PlimoExtensionStreamEndpoint::streamPropertiesForProperties(
    const std::set<CMIOExtensionProperty>& properties, NSErrorPtr*) {
    auto result = CMIOExtensionStreamProperties::streamPropertiesWithDictionary({});
    if (properties.count(CMIOExtensionPropertyStreamActiveFormatIndex))
        result->activeFormatIndex(activeFormatIndex());
    if (properties.count(CMIOExtensionPropertyStreamFrameDuration)) {
        // The Copy function returns a reference the caller owns; adopt takes it over without
        // another retain, and it is released at the end of this block.
        const auto duration = cf::Ref<CFDictionaryRef>::adopt(
            CMTimeCopyAsDictionary(CMTimeMake(camera_contract::kFrameDurationValue,
                                              camera_contract::kFrameDurationTimescale),
                                   kCFAllocatorDefault));
        result->frameDuration(duration.get());
    }
    return result;
}

NSErrorPtr PlimoExtensionStreamEndpoint::setStreamProperties(
    std::shared_ptr<CMIOExtensionStreamProperties> streamProperties) {
    if (streamProperties) {
        // The index is optional: properties that carry none leave this step out.
        if (const auto index = streamProperties->activeFormatIndex()) setActiveFormatIndex(*index);
    }
    return nullptr;
}

std::shared_ptr<PlimoExtensionStreamSource> PlimoExtensionStreamSource::initWithLocalizedName(
    const std::string& localizedName, std::shared_ptr<NSUUID> streamID,
    std::shared_ptr<CMIOExtensionStreamFormat> streamFormat,
    std::shared_ptr<CMIOExtensionDevice> device) {
    auto self = std::make_shared<PlimoExtensionStreamSource>();
    self->setUp(localizedName, std::move(streamID), std::move(streamFormat), std::move(device),
                CMIOExtensionStreamDirectionSource);
    return self;
}

// The client is not kept, since startStreaming and stopStreaming take none: the source side only
// counts.
bool PlimoExtensionStreamSource::authorizedToStartStreamForClient(
    std::shared_ptr<CMIOExtensionClient>) {
    return true;
}

NSErrorPtr PlimoExtensionStreamSource::startStreamAndReturnError() {
    if (auto source = deviceSource()) source->startStreaming();
    return nullptr;
}

NSErrorPtr PlimoExtensionStreamSource::stopStreamAndReturnError() {
    if (auto source = deviceSource()) source->stopStreaming();
    return nullptr;
}

std::shared_ptr<PlimoExtensionStreamSink> PlimoExtensionStreamSink::initWithLocalizedName(
    const std::string& localizedName, std::shared_ptr<NSUUID> streamID,
    std::shared_ptr<CMIOExtensionStreamFormat> streamFormat,
    std::shared_ptr<CMIOExtensionDevice> device) {
    auto self = std::make_shared<PlimoExtensionStreamSink>();
    self->setUp(localizedName, std::move(streamID), std::move(streamFormat), std::move(device),
                CMIOExtensionStreamDirectionSink);
    return self;
}

bool PlimoExtensionStreamSink::authorizedToStartStreamForClient(
    std::shared_ptr<CMIOExtensionClient> client) {
    base::MutexLock g(clientLock_);
    // A later authorisation replaces the client of an earlier one.
    _client = std::move(client);
    return true;
}

std::shared_ptr<CMIOExtensionClient> PlimoExtensionStreamSink::client() const {
    base::MutexLock g(clientLock_);
    // The copy is made under the lock, so the caller holds a reference of its own that a later
    // authorisation cannot release.
    return _client;
}

NSErrorPtr PlimoExtensionStreamSink::startStreamAndReturnError() {
    // client() has released clientLock_ before startStreamingSink runs, so that lock is never held
    // while the device source takes its own.
    if (auto source = deviceSource()) source->startStreamingSink(client());
    return nullptr;
}

NSErrorPtr PlimoExtensionStreamSink::stopStreamAndReturnError() {
    if (auto source = deviceSource()) source->stopStreamingSink(client());
    return nullptr;
}
