// The two stream endpoints of the device: the source (frames out to video applications) and the
// sink (frames in from the application). Each owns its platform stream, offers the one format,
// and passes the platform's starts and stops on to the device source.
#pragma once

#include <CoreMediaIO/CMIOExtension.h>
#include <Foundation/NSObject.h>

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/mutex.h"

class PlimoExtensionDeviceSource;

// What both endpoints share: properties, formats and the active format index.
class PlimoExtensionStreamEndpoint : public NSObject, public CMIOExtensionStreamSource {
  public:
    std::shared_ptr<CMIOExtensionStreamProperties> streamPropertiesForProperties(
        const std::set<CMIOExtensionProperty>& properties, NSErrorPtr* error) override;
    NSErrorPtr setStreamProperties(
        std::shared_ptr<CMIOExtensionStreamProperties> streamProperties) override;
    std::vector<std::shared_ptr<CMIOExtensionStreamFormat>> formats() override;
    std::set<CMIOExtensionProperty> availableProperties() override;

    uint64_t activeFormatIndex() const { return _activeFormatIndex; }
    // Only index 0 exists; another is reported and never stored.
    void setActiveFormatIndex(uint64_t index);

    std::shared_ptr<CMIOExtensionStream> stream() const { return _stream; }

  protected:
    void setUp(const std::string& localizedName, std::shared_ptr<NSUUID> streamID,
               std::shared_ptr<CMIOExtensionStreamFormat> streamFormat,
               std::shared_ptr<CMIOExtensionDevice> device, CMIOExtensionStreamDirection direction);
    // The device's source, which is the device source that made the device.
    std::shared_ptr<PlimoExtensionDeviceSource> deviceSource() const;

    std::weak_ptr<CMIOExtensionDevice> _device;  // not owned: the device owns the stream
    std::shared_ptr<CMIOExtensionStreamFormat> _streamFormat;
    const uint64_t _activeFormatIndex = 0;
    std::shared_ptr<CMIOExtensionStream> _stream;
};

class PlimoExtensionStreamSource : public PlimoExtensionStreamEndpoint {
  public:
    static std::shared_ptr<PlimoExtensionStreamSource> initWithLocalizedName(
        const std::string& localizedName, std::shared_ptr<NSUUID> streamID,
        std::shared_ptr<CMIOExtensionStreamFormat> streamFormat,
        std::shared_ptr<CMIOExtensionDevice> device);

    bool authorizedToStartStreamForClient(std::shared_ptr<CMIOExtensionClient> client) override;
    NSErrorPtr startStreamAndReturnError() override;
    NSErrorPtr stopStreamAndReturnError() override;
};

class PlimoExtensionStreamSink : public PlimoExtensionStreamEndpoint {
  public:
    static std::shared_ptr<PlimoExtensionStreamSink> initWithLocalizedName(
        const std::string& localizedName, std::shared_ptr<NSUUID> streamID,
        std::shared_ptr<CMIOExtensionStreamFormat> streamFormat,
        std::shared_ptr<CMIOExtensionDevice> device);

    bool authorizedToStartStreamForClient(std::shared_ptr<CMIOExtensionClient> client) override;
    NSErrorPtr startStreamAndReturnError() override;
    NSErrorPtr stopStreamAndReturnError() override;

    std::shared_ptr<CMIOExtensionClient> client() const;

  private:
    // The client of the latest authorisation; written by the authorisation, read by the start and
    // stop (all platform calls, possibly on different threads).
    mutable base::Mutex clientLock_;
    std::shared_ptr<CMIOExtensionClient> _client GUARDED_BY(clientLock_);
};
