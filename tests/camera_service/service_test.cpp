// The camera service in one process: an extension's provider served over the service's socket,
// and this process as its client through CoreMediaIO and AVFoundation (plus hand-made protocol
// clients where a second process or a bad peer is needed).
#include "camera_service/Directory.h"
#include "service_fixture.h"

#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>

using namespace camera_service_test;
using plimo_camera_service::Message;
using plimo_camera_service::MessageType;
using plimo_camera_service::Received;

namespace {

// Records the queue-altered calls.
struct Altered {
    std::mutex mutex;
    std::vector<std::pair<CMIOStreamID, void*>> calls;
    static void proc(CMIOStreamID stream, void* token, void* refCon) {
        auto* self = static_cast<Altered*>(refCon);
        std::lock_guard lock(self->mutex);
        self->calls.emplace_back(stream, token);
    }
    size_t count() {
        std::lock_guard lock(mutex);
        return calls.size();
    }
};

// One consume, waited for.
struct Consumed {
    CMSampleBufferRef buffer = nullptr;  // retained
    uint64_t sequence = 0;
    NSErrorPtr error;
    ~Consumed() {
        if (buffer) CFRelease(buffer);
    }
};

std::unique_ptr<Consumed> consumeOne(CMIOExtensionStream& sink,
                                     std::shared_ptr<CMIOExtensionClient> client) {
    auto result = std::make_shared<std::pair<std::mutex, std::unique_ptr<Consumed>>>();
    sink.consumeSampleBufferFromClient(
        client, [result](CMSampleBufferRef buffer, uint64_t sequence,
                         CMIOExtensionStreamDiscontinuityFlags, bool, NSErrorPtr error) {
            auto c = std::make_unique<Consumed>();
            if (buffer)
                c->buffer = static_cast<CMSampleBufferRef>(const_cast<void*>(CFRetain(buffer)));
            c->sequence = sequence;
            c->error = std::move(error);
            std::lock_guard lock(result->first);
            result->second = std::move(c);
        });
    waitUntil([&] {
        std::lock_guard lock(result->first);
        return result->second != nullptr;
    });
    std::lock_guard lock(result->first);
    return std::move(result->second);
}

class CameraService : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { root_ = useTemporaryServiceDir("camsvc-test"); }
    static void TearDownTestSuite() { std::filesystem::remove_all(root_); }

    void SetUp() override {
        provider = CMIOExtensionProvider::providerWithSource(provider_source, nullptr);
        ASSERT_EQ(provider->addDevice(cam.device), nullptr);
        CMIOExtensionProvider::startServiceWithProvider(provider);
        dev = findDevice(cam.uid());
        ASSERT_NE(dev, kCMIOObjectUnknown);
        auto streams = objectList(dev, kCMIODevicePropertyStreams);
        ASSERT_EQ(streams.size(), 2u);
        source = streams[0];
        sink = streams[1];
    }

    void TearDown() override { CMIOExtensionProvider::stopServiceWithProvider(provider); }

    std::string socketPath() const { return root_ + "/svc/" + cam.uid() + ".sock"; }

    static inline std::string root_;
    std::shared_ptr<TestProviderSource> provider_source = std::make_shared<TestProviderSource>();
    std::shared_ptr<CMIOExtensionProvider> provider;
    TestDevice cam{"Test Camera"};
    CMIODeviceID dev = kCMIOObjectUnknown;
    CMIOStreamID source = 0, sink = 0;
};

TEST_F(CameraService, DevicesAppearWithTheirPropertiesAndGoWithTheService) {
    EXPECT_EQ(numberProperty(dev, kCMIODevicePropertyTransportType), 0x76697274u);
    EXPECT_EQ(numberProperty(source, kCMIOStreamPropertyDirection), 1u)
        << "input stream, seen from the client";
    EXPECT_EQ(numberProperty(sink, kCMIOStreamPropertyDirection), 0u);
    EXPECT_EQ(findDevice(cam.uid()), dev) << "identifiers stay the same";
    EXPECT_EQ(objectList(dev, kCMIODevicePropertyStreams),
              (std::vector<CMIOObjectID>{source, sink}));

    // AVFoundation lists the same device, under its name, with the same UID.
    auto session = AVCaptureDeviceDiscoverySession::discoverySessionWithDeviceTypes(
        {AVCaptureDeviceTypeBuiltInWideAngleCamera, AVCaptureDeviceTypeExternal}, AVMediaTypeVideo,
        AVCaptureDevicePositionUnspecified);
    auto devices = session->devices();
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0]->localizedName(), "Test Camera");
    EXPECT_EQ(devices[0]->uniqueID(), cam.uid());
    EXPECT_EQ(devices[0]->modelID(), "Test Camera 1");
    // Sessions for other kinds of device do not list it.
    EXPECT_TRUE(AVCaptureDeviceDiscoverySession::discoverySessionWithDeviceTypes(
                    {AVCaptureDeviceTypeBuiltInWideAngleCamera}, AVMediaTypeVideo,
                    AVCaptureDevicePositionUnspecified)
                    ->devices()
                    .empty());
    EXPECT_TRUE(AVCaptureDeviceDiscoverySession::discoverySessionWithDeviceTypes(
                    {AVCaptureDeviceTypeExternalUnknown}, AVMediaTypeAudio,
                    AVCaptureDevicePositionUnspecified)
                    ->devices()
                    .empty());
    EXPECT_TRUE(AVCaptureDeviceDiscoverySession::discoverySessionWithDeviceTypes(
                    {AVCaptureDeviceTypeExternal}, AVMediaTypeVideo, AVCaptureDevicePositionFront)
                    ->devices()
                    .empty());

    // A device added while the service runs is published too, after the first.
    TestDevice second("Second Camera");
    ASSERT_EQ(provider->addDevice(second.device), nullptr);
    auto both = objectList(kCMIOObjectSystemObject, kCMIOHardwarePropertyDevices);
    ASSERT_EQ(both.size(), 2u);
    EXPECT_EQ(both[0], dev);
    EXPECT_EQ(deviceUID(both[1]), second.uid());

    CMIOExtensionProvider::stopServiceWithProvider(provider);
    EXPECT_TRUE(objectList(kCMIOObjectSystemObject, kCMIOHardwarePropertyDevices).empty());
    EXPECT_TRUE(session->devices().empty());
    auto a = address(kCMIODevicePropertyDeviceUID);
    EXPECT_FALSE(CMIOObjectHasProperty(dev, &a));
    EXPECT_EQ(deviceUID(dev), std::nullopt);
    EXPECT_EQ(CMIODeviceStartStream(dev, source), kCMIOHardwareBadDeviceError);
    EXPECT_TRUE(std::filesystem::is_empty(root_ + "/svc")) << "socket and descriptor removed";
}

TEST_F(CameraService, PropertyReadsAnswerThePlatformsErrors) {
    TestDevice second("Second Camera");
    ASSERT_EQ(provider->addDevice(second.device), nullptr);
    auto devices = address(kCMIOHardwarePropertyDevices);
    UInt32 ids[4] = {}, used = 99;
    // Only whole identifiers are written: 10 bytes of room hold two, 3 bytes none.
    ASSERT_EQ(
        CMIOObjectGetPropertyData(kCMIOObjectSystemObject, &devices, 0, nullptr, 10, &used, ids),
        0);
    EXPECT_EQ(used, 8u);
    ASSERT_EQ(
        CMIOObjectGetPropertyData(kCMIOObjectSystemObject, &devices, 0, nullptr, 3, &used, ids), 0);
    EXPECT_EQ(used, 0u);

    struct Case {
        const char* what;
        CMIOObjectID object;
        CMIOObjectPropertyAddress address;
        UInt32 size;
        OSStatus status;
    };
    const Case cases[] = {
        {"unknown object", 0x7FFFFFF0, address(kCMIODevicePropertyDeviceUID), 8,
         kCMIOHardwareBadObjectError},
        {"system object has no UID", kCMIOObjectSystemObject, address(kCMIODevicePropertyDeviceUID),
         8, kCMIOHardwareUnknownPropertyError},
        {"stream has no device list", source, address(kCMIOHardwarePropertyDevices), 8,
         kCMIOHardwareUnknownPropertyError},
        {"UID needs a pointer's room", dev, address(kCMIODevicePropertyDeviceUID), 4,
         kCMIOHardwareBadPropertySizeError},
        {"output scope",
         dev,
         {kCMIODevicePropertyStreams, 0x6F757470 /* 'outp' */, 0},
         8,
         kCMIOHardwareUnknownPropertyError},
        {"wildcard scope and element",
         dev,
         {kCMIODevicePropertyStreams, kCMIOObjectPropertyScopeWildcard,
          kCMIOObjectPropertyElementWildcard},
         8,
         kCMIOHardwareNoError},
    };
    for (const auto& c : cases) {
        uint8_t data[8];
        used = 0;
        EXPECT_EQ(CMIOObjectGetPropertyData(c.object, &c.address, 0, nullptr, c.size, &used, data),
                  c.status)
            << c.what;
        EXPECT_EQ(CMIOObjectHasProperty(c.object, &c.address),
                  c.status == kCMIOHardwareNoError || c.status == kCMIOHardwareBadPropertySizeError)
            << c.what;
        if (c.status == kCMIOHardwareNoError) {
            EXPECT_EQ(used, 8u) << c.what;
        }
    }
    EXPECT_EQ(CMIOObjectGetPropertyData(dev, &devices, 0, nullptr, 8, nullptr, ids),
              kCMIOHardwareIllegalOperationError);
    EXPECT_EQ(CMIOObjectGetPropertyDataSize(dev, nullptr, 0, nullptr, &used),
              kCMIOHardwareIllegalOperationError);
    CMSimpleQueueRef q = nullptr;
    EXPECT_EQ(CMIOStreamCopyBufferQueue(dev, nullptr, nullptr, &q), kCMIOHardwareBadStreamError);
    EXPECT_EQ(q, nullptr);
    EXPECT_EQ(CMIODeviceStartStream(dev, objectList(second.device ? findDevice(second.uid()) : 0,
                                                    kCMIODevicePropertyStreams)[0]),
              kCMIOHardwareBadStreamError)
        << "a stream of another device";
}

TEST_F(CameraService, SinkBuffersAreConsumedInOrderWithoutCopying) {
    Altered altered;
    CMSimpleQueueRef queue = nullptr;
    ASSERT_EQ(CMIOStreamCopyBufferQueue(sink, &Altered::proc, &altered, &queue),
              kCMIOHardwareNoError);
    ASSERT_NE(queue, nullptr);
    ASSERT_EQ(CMIODeviceStartStream(dev, sink), kCMIOHardwareNoError);
    EXPECT_EQ(cam.in->starts, 1);
    auto client = cam.in->client();
    ASSERT_TRUE(client);
    EXPECT_EQ(client->pid(), ::getpid());
    EXPECT_EQ(cam.sink_stream->streamingClients().size(), 1u);

    std::vector<CMSampleBufferRef> sent;
    for (uint8_t mark : {11, 22, 33}) {
        CMSampleBufferRef frame = makeFrame(mark);
        sent.push_back(frame);
        CFRetain(frame);  // the queue's reference
        ASSERT_EQ(CMSimpleQueueEnqueue(queue, frame), 0);
    }
    uint64_t last_sequence = 0;
    for (size_t i = 0; i < sent.size(); ++i) {
        auto c = consumeOne(*cam.sink_stream, client);
        ASSERT_TRUE(c);
        ASSERT_NE(c->buffer, nullptr) << i;
        EXPECT_EQ(c->error, nullptr);
        const uint8_t mark = markOf(sent[i]);
        EXPECT_TRUE(pixelsIntact(c->buffer, mark)) << i;
        if (i > 0) {
            EXPECT_GT(c->sequence, last_sequence);
        }
        last_sequence = c->sequence;
        // The same memory: what one side writes, the other reads.
        auto* mine = static_cast<uint8_t*>(IOSurfaceGetBaseAddress(surfaceOf(sent[i])));
        mine[0] = static_cast<uint8_t>(mark + 1);
        EXPECT_EQ(markOf(c->buffer), mark + 1);
        EXPECT_EQ(IOSurfaceGetWidth(surfaceOf(c->buffer)), 64u);
    }
    EXPECT_EQ(CMSimpleQueueGetCount(queue), 0);
    ASSERT_EQ(altered.count(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(altered.calls[i].first, sink);
        EXPECT_EQ(altered.calls[i].second, sent[i]);
    }
    // Once consumed and acknowledged, the client gives its queue reference back.
    EXPECT_TRUE(waitUntil([&] { return CFGetRetainCount(sent[2]) == 1; }));

    EXPECT_EQ(CMIODeviceStopStream(dev, sink), kCMIOHardwareNoError);
    EXPECT_EQ(cam.in->stops, 1);
    EXPECT_EQ(CMIODeviceStopStream(dev, sink), kCMIOHardwareNotRunningError);
    EXPECT_EQ(cam.in->stops, 1);
    for (auto f : sent) CFRelease(f);
    CFRelease(queue);
}

// With the client's queue empty, a consume waits for the buffer the application queues next and
// completes with it, no other request needed; one made meanwhile completes at once with nothing.
TEST_F(CameraService, AConsumeOnAnEmptyQueueIsAnsweredByTheNextBufferQueued) {
    CMSimpleQueueRef queue = nullptr;
    ASSERT_EQ(CMIOStreamCopyBufferQueue(sink, nullptr, nullptr, &queue), kCMIOHardwareNoError);
    ASSERT_EQ(CMIODeviceStartStream(dev, sink), kCMIOHardwareNoError);
    auto client = cam.in->client();
    ASSERT_TRUE(client);

    struct Outcome {
        std::mutex mutex;
        int calls = 0;  // guarded by mutex, as are the fields below
        CMSampleBufferRef buffer = nullptr;
        NSErrorPtr error;
        int completed() {
            std::lock_guard lock(mutex);
            return calls;
        }
    };
    auto consume = [&](std::shared_ptr<Outcome> outcome) {
        cam.sink_stream->consumeSampleBufferFromClient(
            client, [outcome](CMSampleBufferRef b, uint64_t, CMIOExtensionStreamDiscontinuityFlags,
                              bool, NSErrorPtr e) {
                std::lock_guard lock(outcome->mutex);
                ++outcome->calls;
                outcome->buffer =
                    b ? static_cast<CMSampleBufferRef>(const_cast<void*>(CFRetain(b))) : nullptr;
                outcome->error = std::move(e);
            });
    };
    auto waiting = std::make_shared<Outcome>();
    consume(waiting);
    // Two round trips through this process's connection: the first one's answer comes after the
    // request for a buffer, so the client has handled that request; the second one's request
    // follows whatever the client answered, so the service has handled that answer. Had the
    // client answered with nothing, the consume would be complete by now.
    ASSERT_EQ(CMIODeviceStartStream(dev, source), kCMIOHardwareNoError);
    ASSERT_EQ(CMIODeviceStopStream(dev, source), kCMIOHardwareNoError);
    EXPECT_EQ(waiting->completed(), 0) << "answered although the queue was empty";

    auto meanwhile = std::make_shared<Outcome>();
    consume(meanwhile);
    ASSERT_TRUE(waitUntil([&] { return meanwhile->completed() == 1; }));
    EXPECT_EQ(meanwhile->buffer, nullptr);
    EXPECT_EQ(meanwhile->error, nullptr);
    EXPECT_EQ(waiting->completed(), 0);

    CMSampleBufferRef frame = makeFrame(77);
    CFRetain(frame);  // the queue's reference
    ASSERT_EQ(CMSimpleQueueEnqueue(queue, frame), 0);
    ASSERT_TRUE(waitUntil([&] { return waiting->completed() == 1; }));
    {
        std::lock_guard lock(waiting->mutex);
        ASSERT_NE(waiting->buffer, nullptr);
        EXPECT_EQ(waiting->error, nullptr);
        EXPECT_TRUE(pixelsIntact(waiting->buffer, 77));
        CFRelease(waiting->buffer);
    }
    EXPECT_EQ(CMSimpleQueueGetCount(queue), 0);
    EXPECT_TRUE(waitUntil([&] { return CFGetRetainCount(frame) == 1; }))
        << "the client gave its reference back";
    EXPECT_EQ(CMIODeviceStopStream(dev, sink), kCMIOHardwareNoError);
    CFRelease(frame);
    CFRelease(queue);
}

TEST_F(CameraService, SourceFramesReachEveryStartedClientAndAFullQueueDropsAlone) {
    Altered altered;
    CMSimpleQueueRef queue = nullptr;
    ASSERT_EQ(CMIOStreamCopyBufferQueue(source, &Altered::proc, &altered, &queue),
              kCMIOHardwareNoError);
    ASSERT_EQ(CMIODeviceStartStream(dev, source), kCMIOHardwareNoError);
    ASSERT_EQ(CMIODeviceStartStream(dev, source), kCMIOHardwareNoError)
        << "a second start of this process";
    EXPECT_EQ(cam.out->starts, 1);

    // Sends one frame; the service holds it until every client that got it has its own hold.
    auto send = [&](uint8_t mark, int64_t pts) {
        CMSampleTimingInfo timing{};
        timing.presentationTimeStamp = CMTimeMake(pts, 60);
        CMSampleBufferRef frame = makeFrame(mark, 32, 16, &timing);
        const auto before = std::chrono::steady_clock::now();
        cam.source_stream->sendSampleBuffer(frame, CMIOExtensionStreamDiscontinuityFlagNone,
                                            5000 + pts);
        EXPECT_LT(std::chrono::steady_clock::now() - before, 100ms) << "the sender never waits";
        return frame;
    };
    auto dequeue = [&]() {
        return static_cast<CMSampleBufferRef>(const_cast<void*>(CMSimpleQueueDequeue(queue)));
    };

    // Nobody takes frames out of this process's queue: once it is full, new frames are dropped.
    const int capacity = CMSimpleQueueGetCapacity(queue);
    for (int i = 0; i < capacity + 4; ++i) {
        CMSampleBufferRef frame = send(static_cast<uint8_t>(100 + i), i);
        EXPECT_TRUE(waitUntil([&] { return CFGetRetainCount(frame) == 1; }))
            << "acknowledged " << i;
        CFRelease(frame);
    }
    EXPECT_EQ(altered.count(), static_cast<size_t>(capacity));
    ASSERT_EQ(CMSimpleQueueGetCount(queue), capacity);
    for (int i = 0; i < capacity; ++i) {
        CMSampleBufferRef frame = dequeue();
        ASSERT_NE(frame, nullptr);
        EXPECT_TRUE(pixelsIntact(frame, static_cast<uint8_t>(100 + i))) << i;
        EXPECT_EQ(CMSampleBufferGetPresentationTimeStamp(frame).value, i);
        EXPECT_EQ(CMSampleBufferGetPresentationTimeStamp(frame).timescale, 60);
        CFRelease(frame);
    }

    // A second client that takes frames but never acknowledges them falls behind at once; this
    // process, keeping up, receives every frame all the same.
    RawClient slow(socketPath());
    ASSERT_EQ(slow.hello(), kCMIOHardwareNoError);
    ASSERT_EQ(slow.request(MessageType::Start, 0), kCMIOHardwareNoError);
    EXPECT_EQ(cam.out->starts, 2);
    EXPECT_EQ(cam.source_stream->streamingClients().size(), 2u);
    const int more = 12;
    // Frames a client may leave unacknowledged before the service drops frames for it.
    const int window = 3;
    for (int i = 0; i < more; ++i) {
        CMSampleBufferRef frame = send(static_cast<uint8_t>(i), 1000 + i);
        CMSampleBufferRef got = nullptr;
        EXPECT_TRUE(waitUntil([&] { return (got = dequeue()) != nullptr; })) << i;
        if (got) {
            EXPECT_EQ(markOf(got), i);
            CFRelease(got);
        }
        // Keeping up as the service sees it: this process's Ack has been read before the next
        // frame goes out, so the service holds the frame only for the slow client, if at all.
        // (Sent back to back, frames could otherwise outrun the service's reading of Acks on a
        // busy machine and fill this process's window too.)
        const CFIndex held_by_slow = i < window ? 1 : 0;
        EXPECT_TRUE(waitUntil([&] { return CFGetRetainCount(frame) == 1 + held_by_slow; })) << i;
        CFRelease(frame);
    }
    std::vector<uint64_t> host_times;
    Received r;
    while (slow.receive(r, 300)) {
        if (r.message.type == MessageType::Frame) host_times.push_back(r.message.host_time_ns);
    }
    ASSERT_EQ(host_times.size(), static_cast<size_t>(window));
    for (size_t i = 0; i < host_times.size(); ++i)
        EXPECT_EQ(host_times[i], 6000u + i) << "the first frames, in order";

    EXPECT_EQ(CMIODeviceStopStream(dev, source), kCMIOHardwareNoError);
    CFRelease(queue);
}

TEST_F(CameraService, AClientThatGoesAwayCountsAsStopping) {
    // 0: not yet completed; 1: completed with nothing and an error; 2: anything else.
    auto outcome = std::make_shared<std::atomic<int>>(0);
    {
        RawClient gone(socketPath());
        ASSERT_EQ(gone.hello(), kCMIOHardwareNoError);
        ASSERT_EQ(gone.request(MessageType::Start, 0), kCMIOHardwareNoError);
        ASSERT_EQ(gone.request(MessageType::Start, 1), kCMIOHardwareNoError);
        EXPECT_EQ(cam.out->starts, 1);
        EXPECT_EQ(cam.in->starts, 1);
        EXPECT_EQ(provider->connectedClients().size(), 1u);
        // Asked for a sink buffer, and gone before it answers.
        cam.sink_stream->consumeSampleBufferFromClient(
            cam.in->client(),
            [outcome](CMSampleBufferRef b, uint64_t, CMIOExtensionStreamDiscontinuityFlags, bool,
                      NSErrorPtr e) { *outcome = (b == nullptr && e != nullptr) ? 1 : 2; });
        Received r;
        ASSERT_TRUE(gone.receive(r));
        EXPECT_EQ(r.message.type, MessageType::Consume);
    }  // the connection closes here, as a killed process's would
    EXPECT_TRUE(waitUntil([&] { return cam.out->stops == 1 && cam.in->stops == 1; }));
    EXPECT_TRUE(waitUntil([&] { return provider_source->disconnects == 1; }));
    EXPECT_TRUE(waitUntil([&] { return *outcome != 0; }));
    EXPECT_EQ(*outcome, 1);
    EXPECT_TRUE(provider->connectedClients().empty());
    EXPECT_TRUE(cam.source_stream->streamingClients().empty());
}

TEST_F(CameraService, BadPeersAreDisconnectedAndTheServiceKeepsServing) {
    Message hello;
    hello.type = MessageType::Hello;
    auto good_hello = plimo_camera_service::encode(hello);
    auto with_version = [&](uint16_t version) {
        auto bytes = good_hello;
        bytes[4] = static_cast<uint8_t>(version);
        bytes[5] = static_cast<uint8_t>(version >> 8);
        return bytes;
    };
    Message ack;
    ack.type = MessageType::Ack;
    ack.id = 12345;
    Message start;
    start.type = MessageType::Start;
    auto hello_then = [&](const Message& m) {
        auto bytes = good_hello;
        auto more = plimo_camera_service::encode(m);
        bytes.insert(bytes.end(), more.begin(), more.end());
        return bytes;
    };
    Message empty;
    empty.type = MessageType::Empty;
    empty.id = 77;
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
    };
    const Case cases[] = {
        {"garbage", std::vector<uint8_t>(64, 0xA5)},
        {"newer protocol version", with_version(plimo_camera_service::kProtocolVersion + 1)},
        {"older protocol version", with_version(0)},
        {"request before Hello", plimo_camera_service::encode(start)},
        {"second Hello", hello_then(hello)},
        {"Ack of a frame never sent", hello_then(ack)},
        {"answer to a request never made", hello_then(empty)},
    };
    for (const auto& c : cases) {
        RawClient peer(socketPath());
        ASSERT_TRUE(peer.connected()) << c.what;
        ASSERT_TRUE(peer.sendRaw(c.bytes)) << c.what;
        EXPECT_TRUE(peer.closedByService()) << c.what;
    }
    {
        // A Frame must come with its descriptor; one that answers no request is refused either way.
        RawClient peer(socketPath());
        ASSERT_EQ(peer.hello(), kCMIOHardwareNoError);
        Message frame;
        frame.type = MessageType::Frame;
        frame.id = 1;
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        ASSERT_TRUE(peer.send(frame, fds[0]));
        ::close(fds[0]);
        ::close(fds[1]);
        EXPECT_TRUE(peer.closedByService());
    }
    // The service still serves: this process starts and stops a stream.
    EXPECT_EQ(CMIODeviceStartStream(dev, source), kCMIOHardwareNoError);
    EXPECT_EQ(CMIODeviceStopStream(dev, source), kCMIOHardwareNoError);
    EXPECT_EQ(cam.out->starts, 1);
    EXPECT_EQ(cam.out->stops, 1);
}

TEST_F(CameraService, TheExtensionDecidesWhoMayStart) {
    cam.out->authorize = false;
    EXPECT_EQ(CMIODeviceStartStream(dev, source), kCMIODevicePermissionsError);
    EXPECT_EQ(cam.out->authorizations, 1);
    EXPECT_EQ(cam.out->starts, 0);
    EXPECT_EQ(CMIODeviceStopStream(dev, source), kCMIOHardwareNotRunningError);

    RawClient refused(socketPath());
    provider_source->refuse = true;
    EXPECT_EQ(refused.hello(), kCMIODevicePermissionsError);
    EXPECT_TRUE(refused.closedByService());
}

// The service refuses a peer of another user even when it can reach the socket (here: after the
// directory was opened up behind the service's back).
TEST_F(CameraService, APeerOfAnotherUserIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    ASSERT_EQ(::chmod((root_ + "/svc").c_str(), 0711), 0);
    ASSERT_EQ(::chmod(root_.c_str(), 0711), 0);
    ASSERT_EQ(::chmod(socketPath().c_str(), 0777), 0);
    pid_t child = ::fork();
    if (child == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
        RawClient peer(socketPath());
        if (!peer.connected()) ::_exit(3);
        auto welcome = peer.hello();
        ::_exit(welcome ? 4 : 0);  // 0: closed without a welcome
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ::chmod((root_ + "/svc").c_str(), 0700);
    ::chmod(root_.c_str(), 0700);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(provider_source->connects, 0);
}

}  // namespace

namespace {

// With a client queue, the provider's sources are called there and nowhere else: while the queue
// is suspended, a client's start waits; once it resumes, the start goes through.
TEST(CameraServiceQueue, SourcesAreCalledOnTheProvidersQueue) {
    const std::string root = useTemporaryServiceDir("camsvc-queue");
    dispatch_queue_t queue =
        dispatch_queue_create("test.camera-service.client-queue", DISPATCH_QUEUE_SERIAL);
    auto provider_source = std::make_shared<TestProviderSource>();
    auto provider = CMIOExtensionProvider::providerWithSource(provider_source, queue);
    TestDevice cam("Queued Camera");
    ASSERT_EQ(provider->addDevice(cam.device), nullptr);
    CMIOExtensionProvider::startServiceWithProvider(provider);
    CMIODeviceID dev = findDevice(cam.uid());
    ASSERT_NE(dev, kCMIOObjectUnknown);
    auto streams = objectList(dev, kCMIODevicePropertyStreams);
    ASSERT_EQ(streams.size(), 2u);
    ASSERT_EQ(CMIODeviceStartStream(dev, streams[0]),
              kCMIOHardwareNoError);  // connects this process

    dispatch_suspend(queue);
    std::atomic<OSStatus> status{-1};
    std::thread starter([&] { status = CMIODeviceStartStream(dev, streams[1]); });
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(cam.in->starts, 0) << "called while its queue was suspended";
    dispatch_resume(queue);
    starter.join();
    EXPECT_EQ(status, kCMIOHardwareNoError);
    EXPECT_EQ(cam.in->starts, 1);

    CMIOExtensionProvider::stopServiceWithProvider(provider);
    EXPECT_EQ(cam.out->stops, 1) << "the service's stop counts as this process stopping";
    EXPECT_EQ(cam.in->stops, 1);
    dispatch_release(queue);
    std::filesystem::remove_all(root);
}

}  // namespace

namespace {

// A stream source that lets the test act while a start is under way.
class HookedStreamSource : public TestStreamSource {
  public:
    void duringStart(std::function<void()> hook) {
        std::lock_guard lock(hook_mutex_);
        hook_ = std::move(hook);
    }
    NSErrorPtr startStreamAndReturnError() override {
        auto result = TestStreamSource::startStreamAndReturnError();
        std::function<void()> hook;
        {
            std::lock_guard lock(hook_mutex_);
            hook = hook_;
        }
        if (hook) hook();
        return result;
    }

  private:
    std::mutex hook_mutex_;
    std::function<void()> hook_;  // guarded by hook_mutex_
};

// One device served in a temporary service folder of its own, as this process's client sees it.
struct ServedDevice {
    std::string root;
    std::shared_ptr<TestProviderSource> provider_source = std::make_shared<TestProviderSource>();
    std::shared_ptr<HookedStreamSource> out = std::make_shared<HookedStreamSource>();
    std::shared_ptr<HookedStreamSource> in = std::make_shared<HookedStreamSource>();
    TestDevice cam;
    std::shared_ptr<CMIOExtensionProvider> provider;
    CMIODeviceID dev = kCMIOObjectUnknown;
    CMIOStreamID source = 0, sink = 0;

    ServedDevice(const std::string& prefix, const std::string& name)
        : root(useTemporaryServiceDir(prefix)), cam(name, out, in) {
        provider = CMIOExtensionProvider::providerWithSource(provider_source, nullptr);
        EXPECT_EQ(provider->addDevice(cam.device), nullptr);
        CMIOExtensionProvider::startServiceWithProvider(provider);
        dev = findDevice(cam.uid());
        auto streams = objectList(dev, kCMIODevicePropertyStreams);
        if (streams.size() == 2) {
            source = streams[0];
            sink = streams[1];
        }
    }
    ~ServedDevice() {
        CMIOExtensionProvider::stopServiceWithProvider(provider);
        std::filesystem::remove_all(root);
    }
    std::string socketPath() const { return root + "/svc/" + cam.uid() + ".sock"; }

    // Starts the source stream as this process, sends one frame on it and answers whether it
    // arrived; stops the stream again.
    bool streamsOneFrame() {
        CMSimpleQueueRef queue = nullptr;
        if (CMIOStreamCopyBufferQueue(source, nullptr, nullptr, &queue) != kCMIOHardwareNoError)
            return false;
        bool arrived = false;
        if (CMIODeviceStartStream(dev, source) == kCMIOHardwareNoError) {
            CMSampleBufferRef frame = makeFrame(42);
            arrived = waitUntil([&] {
                cam.source_stream->sendSampleBuffer(frame, 0, 0);
                if (auto got = CMSimpleQueueDequeue(queue)) {
                    const bool ours =
                        markOf(static_cast<CMSampleBufferRef>(const_cast<void*>(got))) == 42;
                    CFRelease(got);
                    return ours;
                }
                return false;
            });
            CFRelease(frame);
            EXPECT_EQ(CMIODeviceStopStream(dev, source), kCMIOHardwareNoError);
        }
        while (auto rest = CMSimpleQueueDequeue(queue)) CFRelease(rest);
        CFRelease(queue);
        return arrived;
    }
};

// Each client dies while the extension is starting a stream for it (the start returns only once
// the service has seen it go). Each such start must be matched by a stop, or the extension keeps
// counting a client that is gone and serves the next ones from it.
TEST(CameraServiceClients, AClientGoneDuringItsStartLeavesNothingRunning) {
    ServedDevice served("camsvc-gone", "Gone Camera");
    ASSERT_NE(served.source, 0u);
    std::unique_ptr<RawClient> dying;
    auto die = [&] {
        ::shutdown(dying->fd(), SHUT_RDWR);
        EXPECT_TRUE(waitUntil([&] { return served.provider->connectedClients().empty(); }));
    };
    served.out->duringStart(die);
    served.in->duringStart(die);
    constexpr int kClients = 100;
    for (int i = 0; i < kClients; ++i) {
        dying = std::make_unique<RawClient>(served.socketPath());
        ASSERT_EQ(dying->hello(), kCMIOHardwareNoError) << i;
        Message start;
        start.type = MessageType::Start;
        start.request = 1;
        start.stream = static_cast<uint32_t>(i % 2);  // the source, then the sink
        ASSERT_TRUE(dying->send(start)) << i;
        ASSERT_TRUE(waitUntil([&] { return served.provider_source->disconnects == i + 1; })) << i;
    }
    served.out->duringStart(nullptr);
    served.in->duringStart(nullptr);
    EXPECT_EQ(served.out->starts + served.in->starts, kClients);
    EXPECT_EQ(served.out->stops, served.out->starts);
    EXPECT_EQ(served.in->stops, served.in->starts);

    // A normal client streams, and is the only one the extension counts while it does.
    const int out_before = served.out->starts;
    EXPECT_TRUE(served.streamsOneFrame());
    EXPECT_EQ(served.out->starts, out_before + 1);
    EXPECT_EQ(served.out->stops, served.out->starts);
    EXPECT_EQ(CMIODeviceStartStream(served.dev, served.sink), kCMIOHardwareNoError);
    EXPECT_EQ(served.cam.sink_stream->streamingClients().size(), 1u);
    EXPECT_EQ(served.in->starts - served.in->stops, 1);
    EXPECT_EQ(CMIODeviceStopStream(served.dev, served.sink), kCMIOHardwareNoError);
}

// More connections than the service takes, none of which ever says Hello: the oldest make way for
// the last ones, the others are closed at the Hello deadline (shortened here), and a real client is
// served after them.
TEST(CameraServiceClients, ConnectionsThatNeverSayHelloGiveWayToARealClient) {
    ::setenv("PLIMO_CAMERA_SERVICE_HELLO_DEADLINE_MS", "300", 1);
    ServedDevice served("camsvc-idle", "Idle Camera");
    ::unsetenv("PLIMO_CAMERA_SERVICE_HELLO_DEADLINE_MS");
    ASSERT_NE(served.source, 0u);
    constexpr size_t kIdle = 70;  // the service takes 64 clients
    std::vector<std::unique_ptr<RawClient>> idle;
    for (size_t i = 0; i < kIdle; ++i) {
        idle.push_back(std::make_unique<RawClient>(served.socketPath()));
        ASSERT_TRUE(idle.back()->connected()) << i;
    }
    // Every one of them sees the service close its connection.
    size_t closed = 0;
    const auto until = std::chrono::steady_clock::now() + 5s;
    std::vector<bool> done(kIdle, false);
    while (closed < kIdle && std::chrono::steady_clock::now() < until) {
        for (size_t i = 0; i < kIdle; ++i) {
            if (done[i]) continue;
            char byte;
            const ssize_t n = ::recv(idle[i]->fd(), &byte, 1, MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
                done[i] = true;
                ++closed;
            }
        }
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(closed, kIdle);
    EXPECT_EQ(served.provider_source->connects, 0);
    // The idle ones are still open on this side; the service has room all the same.
    EXPECT_TRUE(served.streamsOneFrame());
}

// Every place is taken by a connection that says nothing, long before its Hello deadline: a real
// client is served at once all the same, in the place of the oldest of them, and the others stay.
TEST(CameraServiceClients, ARealClientIsServedWhileSilentConnectionsTakeEveryPlace) {
    ::setenv("PLIMO_CAMERA_SERVICE_HELLO_DEADLINE_MS", "60000", 1);
    ServedDevice served("camsvc-full", "Full Camera");
    ::unsetenv("PLIMO_CAMERA_SERVICE_HELLO_DEADLINE_MS");
    ASSERT_NE(served.source, 0u);
    constexpr size_t kPlaces = 64;
    std::vector<std::unique_ptr<RawClient>> silent;
    for (size_t i = 0; i < kPlaces; ++i) {
        silent.push_back(std::make_unique<RawClient>(served.socketPath()));
        ASSERT_TRUE(silent.back()->connected()) << i;
    }
    auto closed_by_service = [](RawClient& c) {
        char byte;
        const ssize_t n = ::recv(c.fd(), &byte, 1, MSG_DONTWAIT);
        return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
    };
    // All of them hold a place: none was turned away.
    std::this_thread::sleep_for(200ms);
    for (size_t i = 0; i < kPlaces; ++i) ASSERT_FALSE(closed_by_service(*silent[i])) << i;

    EXPECT_TRUE(served.streamsOneFrame());
    EXPECT_EQ(served.provider_source->connects, 1);
    EXPECT_TRUE(closed_by_service(*silent[0])) << "the oldest made way";
    for (size_t i = 1; i < kPlaces; ++i) EXPECT_FALSE(closed_by_service(*silent[i])) << i;
}

}  // namespace
