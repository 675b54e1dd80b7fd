// The extension's provider: creates the platform provider, the one device source, and publishes
// the device on the provider.
#pragma once

#include "PlimoExtensionDeviceSource.h"

#include <CoreMediaIO/CMIOExtension.h>
#include <Foundation/NSObject.h>
#include <dispatch/dispatch.h>

#include <memory>
#include <set>

#include "base/camera_contract.h"

// The device's name, which the application finds it by.
inline constexpr const char* kPlimoDeviceName = camera_contract::kDeviceName;

class PlimoExtensionProviderSource : public NSObject, public CMIOExtensionProviderSource {
  public:
    // Raises NSInternalInconsistencyException when the device cannot be added.
    static std::shared_ptr<PlimoExtensionProviderSource> initWithClientQueue(
        dispatch_queue_t clientQueue);

    NSErrorPtr connectClient(std::shared_ptr<CMIOExtensionClient> client) override;
    void disconnectClient(std::shared_ptr<CMIOExtensionClient> client) override;
    std::shared_ptr<CMIOExtensionProviderProperties> providerPropertiesForProperties(
        const std::set<CMIOExtensionProperty>& properties, NSErrorPtr* error) override;
    NSErrorPtr setProviderProperties(
        std::shared_ptr<CMIOExtensionProviderProperties> providerProperties) override;
    std::set<CMIOExtensionProperty> availableProperties() override;

    std::shared_ptr<CMIOExtensionProvider> provider() const { return _provider; }
    std::shared_ptr<PlimoExtensionDeviceSource> deviceSource() const { return _deviceSource; }

  private:
    std::shared_ptr<PlimoExtensionDeviceSource> _deviceSource;
    std::shared_ptr<CMIOExtensionProvider> _provider;
};
