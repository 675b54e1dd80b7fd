// A camera extension inside the test process: devices with any names and numbers of streams,
// published in the test's own camera service directory. Its sink streams are never consumed.
#pragma once

#include <CoreMediaIO/CMIOExtension.h>
#include <Foundation/NSUUID.h>

#include <memory>
#include <string>
#include <vector>

// Publishes a virtual camera whose sources accept every request and report no properties or
// formats, so that tests can exercise lookup and feeding without real video. FakeCamera::publish
// builds the provider, then each device with its streams, giving every device and stream a source
// object of its own, and starts the service once all of it is complete. The returned FakeCamera
// holds the provider, devices and sources; withdraw, which the destructor also calls, stops the
// service.
class FakeStreamSource : public NSObject, public CMIOExtensionStreamSource {
  public:
    std::shared_ptr<CMIOExtensionStreamProperties> streamPropertiesForProperties(
        const std::set<CMIOExtensionProperty>&, NSErrorPtr*) override {
        return CMIOExtensionStreamProperties::streamPropertiesWithDictionary({});
    }
    // Null means no error: the new properties are accepted and then dropped.
    NSErrorPtr setStreamProperties(std::shared_ptr<CMIOExtensionStreamProperties>) override {
        return nullptr;
    }
    bool authorizedToStartStreamForClient(std::shared_ptr<CMIOExtensionClient>) override {
        return true;
    }
    NSErrorPtr startStreamAndReturnError() override { return nullptr; }
    NSErrorPtr stopStreamAndReturnError() override { return nullptr; }
    std::vector<std::shared_ptr<CMIOExtensionStreamFormat>> formats() override { return {}; }
    std::set<CMIOExtensionProperty> availableProperties() override { return {}; }
};

class FakeDeviceSource : public NSObject, public CMIOExtensionDeviceSource {
  public:
    std::shared_ptr<CMIOExtensionDeviceProperties> devicePropertiesForProperties(
        const std::set<CMIOExtensionProperty>&, NSErrorPtr*) override {
        return CMIOExtensionDeviceProperties::devicePropertiesWithDictionary({});
    }
    NSErrorPtr setDeviceProperties(std::shared_ptr<CMIOExtensionDeviceProperties>) override {
        return nullptr;
    }
    std::set<CMIOExtensionProperty> availableProperties() override { return {}; }
};

class FakeCamera : public NSObject, public CMIOExtensionProviderSource {
  public:
    // The plan for one device. {"cam", 2} gives a source named "cam 0" and a sink named "cam 1"; a
    // count of 1 gives a source alone, and 0 a device without streams.
    struct Device {
        std::string name;
        int streams;  // the first is a source, the rest sinks
    };

    // The provider takes its source as a shared_ptr to this object, which a constructor could not
    // hand out, so the object is made first and filled in here.
    static std::shared_ptr<FakeCamera> publish(const std::vector<Device>& devices) {
        auto self = std::make_shared<FakeCamera>();
        self->provider = CMIOExtensionProvider::providerWithSource(
            std::static_pointer_cast<CMIOExtensionProviderSource>(self), nullptr);
        for (const auto& d : devices) {
            auto source = std::make_shared<FakeDeviceSource>();
            // Each device gets a fresh random identifier, so two entries with the same name, or
            // one name published twice, can still be told apart.
            auto device = CMIOExtensionDevice::deviceWithLocalizedName(
                d.name, NSUUID::UUID(), std::nullopt,
                std::static_pointer_cast<CMIOExtensionDeviceSource>(source));
            for (int i = 0; i < d.streams; ++i) {
                auto stream_source = std::make_shared<FakeStreamSource>();
                auto stream = CMIOExtensionStream::streamWithLocalizedName(
                    d.name + " " + std::to_string(i), NSUUID::UUID(),
                    i == 0 ? CMIOExtensionStreamDirectionSource : CMIOExtensionStreamDirectionSink,
                    CMIOExtensionStreamClockTypeHostTime,
                    std::static_pointer_cast<CMIOExtensionStreamSource>(stream_source));
                device->addStream(stream);
                self->stream_sources.push_back(stream_source);
            }
            self->provider->addDevice(device);
            self->device_sources.push_back(source);
            self->devices.push_back(device);
        }
        // Comes last, so that the service starts with every device and stream in place.
        CMIOExtensionProvider::startServiceWithProvider(self->provider);
        return self;
    }
    // Stops the service early, as when the extension ends. Resetting the provider makes a second
    // call, such as the destructor's, do nothing. The devices stay, so their identifiers can still
    // be read afterwards.
    void withdraw() {
        if (provider) CMIOExtensionProvider::stopServiceWithProvider(provider);
        provider.reset();
    }
    ~FakeCamera() override { withdraw(); }

    NSErrorPtr connectClient(std::shared_ptr<CMIOExtensionClient>) override { return nullptr; }
    void disconnectClient(std::shared_ptr<CMIOExtensionClient>) override {}
    std::shared_ptr<CMIOExtensionProviderProperties> providerPropertiesForProperties(
        const std::set<CMIOExtensionProperty>&, NSErrorPtr*) override {
        return CMIOExtensionProviderProperties::providerPropertiesWithDictionary({});
    }
    NSErrorPtr setProviderProperties(std::shared_ptr<CMIOExtensionProviderProperties>) override {
        return nullptr;
    }
    std::set<CMIOExtensionProperty> availableProperties() override { return {}; }

    std::shared_ptr<CMIOExtensionProvider> provider;
    // In the order given to publish: devices[i] and device_sources[i] belong to entry i.
    std::vector<std::shared_ptr<CMIOExtensionDevice>> devices;
    std::vector<std::shared_ptr<FakeDeviceSource>> device_sources;
    // One flat list over all devices in order of creation: with stream counts 2 and 1, index 2 is
    // the first stream of the second device.
    std::vector<std::shared_ptr<FakeStreamSource>> stream_sources;
};
