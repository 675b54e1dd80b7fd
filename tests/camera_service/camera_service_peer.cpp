// A tiny second process for the camera service's cross-process tests.
//   camera_service_peer server NAME [REFUSALS]
//                                    publishes a device NAME (source and sink stream) and relays
//                                    every buffer consumed from the sink to the source's clients;
//                                    prints "ready UID", then "start|stop source|sink" as they
//                                    come. Refuses the first REFUSALS starts of its source
//                                    ("refused source" for each).
//   camera_service_peer client UID   receives the device's source frames and prints "frame MARK ok"
//                                    (or "bad") for each; runs until killed.
// Lines go to standard output, flushed one by one.
#include "service_fixture.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>

using namespace camera_service_test;

namespace {

class RelaySource : public TestStreamSource {
  public:
    explicit RelaySource(const char* name, int refusals = 0) : name_(name), refusals_(refusals) {}
    bool authorizedToStartStreamForClient(std::shared_ptr<CMIOExtensionClient> client) override {
        TestStreamSource::authorizedToStartStreamForClient(std::move(client));
        if (authorizations > refusals_) return true;
        std::printf("refused %s\n", name_);
        std::fflush(stdout);
        return false;
    }
    NSErrorPtr startStreamAndReturnError() override {
        std::printf("start %s\n", name_);
        std::fflush(stdout);
        return TestStreamSource::startStreamAndReturnError();
    }
    NSErrorPtr stopStreamAndReturnError() override {
        std::printf("stop %s\n", name_);
        std::fflush(stdout);
        return TestStreamSource::stopStreamAndReturnError();
    }

  private:
    const char* name_;
    const int refusals_;
};

int serve(const std::string& name, int refusals) {
    auto provider_source = std::make_shared<TestProviderSource>();
    auto provider = CMIOExtensionProvider::providerWithSource(provider_source, nullptr);
    auto out = std::make_shared<RelaySource>("source", refusals);
    auto in = std::make_shared<RelaySource>("sink");
    TestDevice cam(name, out, in);
    auto device = cam.device;
    auto source_stream = cam.source_stream;
    auto sink_stream = cam.sink_stream;
    provider->addDevice(device);
    CMIOExtensionProvider::startServiceWithProvider(provider);
    std::printf("ready %s\n", device->deviceID()->UUIDString().c_str());
    std::fflush(stdout);
    // Pulls at 250 Hz from the client that last started the sink, and passes each buffer on.
    for (;;) {
        std::this_thread::sleep_for(4ms);
        if (in->starts - in->stops <= 0) continue;
        auto client = in->client();
        sink_stream->consumeSampleBufferFromClient(
            client, [source_stream](CMSampleBufferRef buffer, uint64_t,
                                    CMIOExtensionStreamDiscontinuityFlags, bool, NSErrorPtr) {
                if (buffer) source_stream->sendSampleBuffer(buffer, 0, 0);
            });
    }
}

int receive(const std::string& uid) {
    CMIODeviceID dev = kCMIOObjectUnknown;
    CMIOStreamID source = 0;
    waitUntil([&] {
        CMIOObjectPropertyAddress a{kCMIOHardwarePropertyDevices, kCMIOObjectPropertyScopeGlobal,
                                    kCMIOObjectPropertyElementMain};
        CMIODeviceID ids[16];
        UInt32 used = 0;
        CMIOObjectGetPropertyData(kCMIOObjectSystemObject, &a, 0, nullptr, sizeof ids, &used, ids);
        for (UInt32 i = 0; i < used / 4; ++i) {
            CMIOObjectPropertyAddress u{kCMIODevicePropertyDeviceUID,
                                        kCMIOObjectPropertyScopeGlobal, 0};
            CFStringRef s = nullptr;
            UInt32 n = 0;
            if (CMIOObjectGetPropertyData(ids[i], &u, 0, nullptr, sizeof s, &n, &s) != 0) continue;
            const bool match = uid == CFStringGetCStringPtr(s, kCFStringEncodingUTF8);
            CFRelease(s);
            if (match) dev = ids[i];
        }
        return dev != kCMIOObjectUnknown;
    });
    CMIOObjectPropertyAddress st{kCMIODevicePropertyStreams, kCMIOObjectPropertyScopeGlobal, 0};
    CMIOStreamID streams[2];
    UInt32 used = 0;
    if (dev == kCMIOObjectUnknown ||
        CMIOObjectGetPropertyData(dev, &st, 0, nullptr, sizeof streams, &used, streams) != 0 ||
        used != 8)
        return 1;
    source = streams[0];
    CMSimpleQueueRef queue = nullptr;
    if (CMIOStreamCopyBufferQueue(source, nullptr, nullptr, &queue) != 0 ||
        CMIODeviceStartStream(dev, source) != 0)
        return 1;
    std::printf("started\n");
    std::fflush(stdout);
    for (;;) {
        auto frame = static_cast<CMSampleBufferRef>(const_cast<void*>(CMSimpleQueueDequeue(queue)));
        if (!frame) {
            std::this_thread::sleep_for(1ms);
            continue;
        }
        const uint8_t mark = markOf(frame);
        std::printf("frame %d %s\n", mark, pixelsIntact(frame, mark) ? "ok" : "bad");
        std::fflush(stdout);
        CFRelease(frame);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if ((argc == 3 || argc == 4) && std::string(argv[1]) == "server")
        return serve(argv[2], argc == 4 ? std::atoi(argv[3]) : 0);
    if (argc == 3 && std::string(argv[1]) == "client") return receive(argv[2]);
    std::fprintf(stderr, "usage: %s server NAME [REFUSALS] | client UID\n", argv[0]);
    return 2;
}
