/*
 * Creates the platform provider, then the device source, and publishes the device last, since
 * addDevice needs both. After that it only answers the platform: connecting clients are accepted
 * without being recorded, and the manufacturer is the one property offered.
 */
#include "PlimoExtensionProviderSource.h"

std::shared_ptr<PlimoExtensionProviderSource> PlimoExtensionProviderSource::initWithClientQueue(
    dispatch_queue_t clientQueue) {
    auto self = std::make_shared<PlimoExtensionProviderSource>();
    // The provider takes its source as a shared_ptr, so the object must already be held by one; a
    // constructor could not pass itself.
    self->_provider = CMIOExtensionProvider::providerWithSource(
        std::static_pointer_cast<CMIOExtensionProviderSource>(self), clientQueue);
    self->_deviceSource = PlimoExtensionDeviceSource::initWithLocalizedName(kPlimoDeviceName);
    if (NSErrorPtr error = self->_provider->addDevice(self->_deviceSource->device()))
        throw NSException(NSInternalInconsistencyException,
                          "Failed to add device: " + error->localizedDescription());
    return self;
}

NSErrorPtr PlimoExtensionProviderSource::connectClient(std::shared_ptr<CMIOExtensionClient>) {
    return nullptr;
}

void PlimoExtensionProviderSource::disconnectClient(std::shared_ptr<CMIOExtensionClient>) {}

std::set<CMIOExtensionProperty> PlimoExtensionProviderSource::availableProperties() {
    return {CMIOExtensionPropertyProviderManufacturer};
}

std::shared_ptr<CMIOExtensionProviderProperties>
PlimoExtensionProviderSource::providerPropertiesForProperties(
    const std::set<CMIOExtensionProperty>& properties, NSErrorPtr*) {
    // Starts empty, so a request that does not name the manufacturer gets an empty result, not an
    // error.
    auto result = CMIOExtensionProviderProperties::providerPropertiesWithDictionary({});
    if (properties.count(CMIOExtensionPropertyProviderManufacturer))
        result->manufacturer(PLIMO_MANUFACTURER_NAME);
    return result;
}

NSErrorPtr PlimoExtensionProviderSource::setProviderProperties(
    std::shared_ptr<CMIOExtensionProviderProperties>) {
    return nullptr;
}
