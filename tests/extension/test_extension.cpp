#include "PlimoExtensionDeviceSource.h"
#include "PlimoExtensionProviderSource.h"
#include "PlimoExtensionStreams.h"

#include <CoreMedia/CoreMedia.h>
#include <CoreVideo/CoreVideo.h>
#include <Foundation/NSUUID.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

// The tests keep the camera service's state in a directory of their own, gone at exit.
struct ServiceDir {
    ServiceDir() {
        char pattern[] = "/tmp/plimo-extension-test-XXXXXX";
        if (mkdtemp(pattern)) {
            path = pattern;
            setenv("PLIMO_CAMERA_SERVICE_DIR", pattern, 1);
        }
    }
    ~ServiceDir() {
        std::error_code ignored;
        if (!path.empty()) std::filesystem::remove_all(path, ignored);
    }
    std::string path;
};
const ServiceDir service_dir;

// A sample buffer over a new pixel buffer, with no timing, as the application makes them.
CMSampleBufferRef make_frame(int width, int height, OSType format) {
    CVPixelBufferRef pixels = nullptr;
    EXPECT_EQ(CVPixelBufferCreate(kCFAllocatorDefault, width, height, format, nullptr, &pixels),
              kCVReturnSuccess);
    CMVideoFormatDescriptionRef description = nullptr;
    EXPECT_EQ(
        CMVideoFormatDescriptionCreateForImageBuffer(kCFAllocatorDefault, pixels, &description), 0);
    const CMSampleTimingInfo timing{};
    CMSampleBufferRef sample = nullptr;
    EXPECT_EQ(CMSampleBufferCreateForImageBuffer(kCFAllocatorDefault, pixels, true, nullptr,
                                                 nullptr, description, &timing, &sample),
              0);
    CFRelease(description);
    CVPixelBufferRelease(pixels);
    return sample;
}

std::shared_ptr<CMIOExtensionClient> make_client() {
    return std::make_shared<CMIOExtensionClient>(NSUUID::UUID(), std::nullopt, getpid());
}

// The device source with its platform streams replaced by recorders: what it sends, which
// clients it pulls from (answered from a script, or held until the test answers, as a platform
// does whose requests wait for the client's next buffer), and what it notifies.
class RecordingDeviceSource : public PlimoExtensionDeviceSource {
  public:
    static std::shared_ptr<RecordingDeviceSource> make() {
        return std::static_pointer_cast<RecordingDeviceSource>(
            setUp(std::make_shared<RecordingDeviceSource>(), "Plimo Phone Webcam"));
    }
    ~RecordingDeviceSource() override {
        for (auto& s : sent) CFRelease(s.buffer);
        for (auto& r : script)
            if (r.buffer) CFRelease(r.buffer);
    }

    struct Sent {
        CMSampleBufferRef buffer;
        uint64_t host_ns;
    };
    struct Answer {
        CMSampleBufferRef buffer;  // owned by the script until answered
        uint64_t sequence;
        NSErrorPtr error;
    };

    std::vector<Sent> sent_frames() {
        std::lock_guard g(lock);
        return sent;
    }
    size_t sent_count() {
        std::lock_guard g(lock);
        return sent.size();
    }
    std::vector<std::shared_ptr<CMIOExtensionClient>> pulled_clients() {
        std::lock_guard g(lock);
        return pulled;
    }
    std::vector<uint64_t> notified_sequences() {
        std::lock_guard g(lock);
        return notified;
    }
    void answer(CMSampleBufferRef buffer, uint64_t sequence, NSErrorPtr error = nullptr) {
        std::lock_guard g(lock);
        script.push_back({buffer, sequence, std::move(error)});
    }
    // What the platform says streams the sink, as it would when the next stop arrives.
    void platform_streaming(std::vector<std::shared_ptr<CMIOExtensionClient>> clients) {
        std::lock_guard g(lock);
        streaming = std::move(clients);
    }
    // The next send waits inside the platform call until release_send(), as a slow platform would.
    void stall_next_send() {
        std::lock_guard g(lock);
        stall = Stall::Armed;
    }
    bool send_stalled() {
        std::lock_guard g(lock);
        return stall == Stall::Stalled;
    }
    void release_send() {
        std::lock_guard g(lock);
        stall = Stall::None;
        stall_changed.notify_all();
    }
    // From now on requests wait until deliver() answers them.
    void hold_requests() {
        std::lock_guard g(lock);
        holding = true;
    }
    size_t held_for(const std::shared_ptr<CMIOExtensionClient>& client) {
        std::lock_guard g(lock);
        return static_cast<size_t>(std::count_if(held.begin(), held.end(),
                                                 [&](const auto& h) { return h.first == client; }));
    }
    // Completes the oldest request held for the client, on this thread, as the platform's
    // completion thread would; false when none waits.
    bool deliver(const std::shared_ptr<CMIOExtensionClient>& client, CMSampleBufferRef buffer,
                 uint64_t sequence, NSErrorPtr error = nullptr) {
        CMIOExtensionStream::ConsumeCompletion completion;
        {
            std::lock_guard g(lock);
            auto it = std::find_if(held.begin(), held.end(),
                                   [&](const auto& h) { return h.first == client; });
            if (it == held.end()) return false;
            completion = std::move(it->second);
            held.erase(it);
        }
        completion(buffer, sequence, 0, false, std::move(error));
        return true;
    }

  protected:
    void sendSampleBuffer(CMSampleBufferRef sampleBuffer, uint64_t hostTimeInNanoseconds) override {
        CFRetain(sampleBuffer);
        std::unique_lock g(lock);
        if (stall == Stall::Armed) {
            stall = Stall::Stalled;
            stall_changed.wait(g, [&] { return stall == Stall::None; });
        }
        sent.push_back({sampleBuffer, hostTimeInNanoseconds});
    }
    void consumeSampleBufferFromClient(std::shared_ptr<CMIOExtensionClient> client,
                                       CMIOExtensionStream::ConsumeCompletion completion) override {
        Answer a{nullptr, 0, nullptr};
        {
            std::lock_guard g(lock);
            pulled.push_back(client);
            if (holding) {
                held.emplace_back(client, std::move(completion));
                return;
            }
            if (!script.empty()) {
                a = script.front();
                script.pop_front();
            }
        }
        // The platform lends the buffer for the call only.
        completion(a.buffer, a.sequence, 0, false, a.error);
        if (a.buffer) CFRelease(a.buffer);
    }
    void notifyScheduledOutputChanged(
        std::shared_ptr<CMIOExtensionScheduledOutput> output) override {
        std::lock_guard g(lock);
        notified.push_back(output->sequenceNumber());
    }
    std::vector<std::shared_ptr<CMIOExtensionClient>> sinkStreamingClients() override {
        std::lock_guard g(lock);
        return streaming;
    }

  private:
    std::mutex lock;
    std::vector<Sent> sent;                                         // guarded by lock
    std::vector<std::shared_ptr<CMIOExtensionClient>> pulled;       // guarded by lock
    std::vector<uint64_t> notified;                                 // guarded by lock
    std::deque<Answer> script;                                      // guarded by lock
    std::vector<std::shared_ptr<CMIOExtensionClient>> streaming;    // guarded by lock
    bool holding = false;                                           // guarded by lock
    enum class Stall { None, Armed, Stalled } stall = Stall::None;  // guarded by lock
    std::condition_variable stall_changed;
    using Held =
        std::pair<std::shared_ptr<CMIOExtensionClient>, CMIOExtensionStream::ConsumeCompletion>;
    std::deque<Held> held;  // guarded by lock
};

template <typename F>
bool eventually(F condition, std::chrono::milliseconds within = 2000ms) {
    const auto until = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < until) {
        if (condition()) return true;
        std::this_thread::sleep_for(2ms);
    }
    return condition();
}

// ---- the device contract and properties ----

TEST(DeviceSource, PublishesOneDeviceWithSourceThenSinkInOneBGRAFormat) {
    auto source = PlimoExtensionDeviceSource::initWithLocalizedName("Plimo Phone Webcam");
    auto device = source->device();
    ASSERT_TRUE(device);
    EXPECT_EQ(device->localizedName(), "Plimo Phone Webcam");
    EXPECT_FALSE(device->legacyDeviceID());
    EXPECT_EQ(device->source(), std::static_pointer_cast<CMIOExtensionDeviceSource>(source));
    const auto streams = device->streams();
    ASSERT_EQ(streams.size(), 2u);
    EXPECT_EQ(streams[0], source->streamSource()->stream());
    EXPECT_EQ(streams[0]->localizedName(), "Plimo Phone Webcam Source");
    EXPECT_EQ(streams[0]->direction(), CMIOExtensionStreamDirectionSource);
    EXPECT_EQ(streams[1], source->streamSink()->stream());
    EXPECT_EQ(streams[1]->localizedName(), "Plimo Phone Webcam Sink");
    EXPECT_EQ(streams[1]->direction(), CMIOExtensionStreamDirectionSink);
    for (const auto& s : streams) EXPECT_EQ(s->clockType(), CMIOExtensionStreamClockTypeHostTime);

    // A new identity on every start.
    auto other = PlimoExtensionDeviceSource::initWithLocalizedName("Plimo Phone Webcam");
    EXPECT_NE(other->device()->deviceID()->UUIDString(), device->deviceID()->UUIDString());

    for (const auto& endpoint : std::vector<std::shared_ptr<PlimoExtensionStreamEndpoint>>{
             std::static_pointer_cast<PlimoExtensionStreamEndpoint>(source->streamSource()),
             std::static_pointer_cast<PlimoExtensionStreamEndpoint>(source->streamSink())}) {
        const auto formats = endpoint->formats();
        ASSERT_EQ(formats.size(), 1u);
        const CMFormatDescriptionRef d = formats[0]->formatDescription();
        EXPECT_EQ(CMFormatDescriptionGetMediaSubType(d), kCVPixelFormatType_32BGRA);
        const CMVideoDimensions dims = CMVideoFormatDescriptionGetDimensions(d);
        EXPECT_EQ(dims.width, 1440);
        EXPECT_EQ(dims.height, 1080);
        EXPECT_EQ(CMTimeCompare(formats[0]->minFrameDuration(), CMTimeMake(1, 60)), 0);
        EXPECT_EQ(CMTimeCompare(formats[0]->maxFrameDuration(), CMTimeMake(1, 60)), 0);
        EXPECT_FALSE(formats[0]->validFrameDurations());
    }
}

TEST(DeviceSource, AnswersOnlyTheRequestedDeviceProperties) {
    auto source = PlimoExtensionDeviceSource::initWithLocalizedName("Plimo Phone Webcam");
    EXPECT_EQ(source->availableProperties(),
              (std::set<CMIOExtensionProperty>{CMIOExtensionPropertyDeviceTransportType,
                                               CMIOExtensionPropertyDeviceModel}));
    auto both =
        source->devicePropertiesForProperties({CMIOExtensionPropertyDeviceTransportType,
                                               CMIOExtensionPropertyDeviceModel, "SomethingElse"},
                                              nullptr);
    EXPECT_EQ(both->transportType(), 0x76697274u);  // 'virt'
    EXPECT_EQ(both->model(), "Plimo Phone Webcam 1");
    EXPECT_EQ(both->propertiesDictionary().size(), 2u);
    EXPECT_TRUE(source->devicePropertiesForProperties({}, nullptr)->propertiesDictionary().empty());
    EXPECT_TRUE(source->devicePropertiesForProperties({"SomethingElse"}, nullptr)
                    ->propertiesDictionary()
                    .empty());
    EXPECT_EQ(source->setDeviceProperties(both), nullptr);
}

// The lines of the system log that the platform writes to the file PLIMO_SYSTEM_LOG names.
std::vector<std::string> system_log_lines(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

TEST(StreamEndpoints, FrameDurationIsOneSixtiethAndOnlyFormatIndexZeroExists) {
    auto source = PlimoExtensionDeviceSource::initWithLocalizedName("Plimo Phone Webcam");
    char dir[] = "/tmp/plimo-extension-log-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string log = std::string(dir) + "/system.log";
    setenv("PLIMO_SYSTEM_LOG", log.c_str(), 1);
    testing::internal::CaptureStderr();
    std::vector<std::string> logged;

    for (const auto& endpoint : std::vector<std::shared_ptr<PlimoExtensionStreamEndpoint>>{
             std::static_pointer_cast<PlimoExtensionStreamEndpoint>(source->streamSource()),
             std::static_pointer_cast<PlimoExtensionStreamEndpoint>(source->streamSink())}) {
        logged.clear();
        auto props =
            endpoint->streamPropertiesForProperties({CMIOExtensionPropertyStreamActiveFormatIndex,
                                                     CMIOExtensionPropertyStreamFrameDuration},
                                                    nullptr);
        EXPECT_EQ(props->activeFormatIndex(), 0u);
        ASSERT_NE(props->frameDuration(), nullptr);
        EXPECT_EQ(
            CMTimeCompare(CMTimeMakeFromDictionary(props->frameDuration()), CMTimeMake(1, 60)), 0);
        EXPECT_TRUE(
            endpoint->streamPropertiesForProperties({}, nullptr)->propertiesDictionary().empty());

        auto set_index = [&](uint64_t index) {
            auto request = CMIOExtensionStreamProperties::streamPropertiesWithDictionary({});
            request->activeFormatIndex(index);
            request->frameDuration(props->frameDuration());
            return endpoint->setStreamProperties(request);
        };
        std::remove(log.c_str());
        EXPECT_EQ(set_index(0), nullptr);
        EXPECT_TRUE(system_log_lines(log).empty());
        EXPECT_EQ(set_index(1), nullptr);  // reported, yet the request succeeds
        logged = system_log_lines(log);
        EXPECT_EQ(logged.size(), 1u);
        for (const std::string& line : logged)
            EXPECT_TRUE(line.ends_with(" <Error>: Invalid index")) << line;
        EXPECT_EQ(endpoint->activeFormatIndex(), 0u);
        EXPECT_EQ(endpoint
                      ->streamPropertiesForProperties(
                          {CMIOExtensionPropertyStreamActiveFormatIndex}, nullptr)
                      ->activeFormatIndex(),
                  0u);
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr().find("Invalid index"), std::string::npos)
        << "the error went to standard error, not to the system log";
    unsetenv("PLIMO_SYSTEM_LOG");
    std::remove(log.c_str());
    rmdir(dir);
}

TEST(ProviderSource, GrantsEveryClientAndNamesTheManufacturer) {
    auto provider = PlimoExtensionProviderSource::initWithClientQueue(nullptr);
    ASSERT_EQ(provider->provider()->devices().size(), 1u);
    EXPECT_EQ(provider->provider()->devices()[0], provider->deviceSource()->device());
    EXPECT_EQ(provider->connectClient(make_client()), nullptr);
    provider->disconnectClient(make_client());
    EXPECT_EQ(provider->availableProperties(),
              std::set<CMIOExtensionProperty>{CMIOExtensionPropertyProviderManufacturer});
    EXPECT_EQ(
        provider
            ->providerPropertiesForProperties({CMIOExtensionPropertyProviderManufacturer}, nullptr)
            ->manufacturer(),
        PLIMO_MANUFACTURER_NAME);
    EXPECT_TRUE(
        provider->providerPropertiesForProperties({}, nullptr)->propertiesDictionary().empty());
    EXPECT_EQ(provider->setProviderProperties(
                  CMIOExtensionProviderProperties::providerPropertiesWithDictionary({})),
              nullptr);
}

// ---- start/stop counting ----

TEST(Counting, EachSideCountsStartsAndKeepsOneTimer) {
    enum Op { Start, Stop };
    struct Case {
        const char* what;
        std::vector<Op> ops;
        uint32_t counter;
        bool timer;
    };
    const Case cases[] = {
        {"stop never started", {Stop}, 0, false},
        {"one start", {Start}, 1, true},
        {"two starts one stop", {Start, Start, Stop}, 1, true},
        {"two starts two stops", {Start, Start, Stop, Stop}, 0, false},
        {"third stop", {Start, Start, Stop, Stop, Stop}, 0, false},
        {"restart after idle", {Start, Stop, Start}, 1, true},
    };
    for (const auto& c : cases) {
        auto source = RecordingDeviceSource::make();
        auto client = make_client();
        for (Op op : c.ops) {
            if (op == Start) {
                source->startStreaming();
                source->startStreamingSink(client);
            } else {
                source->stopStreaming();
                source->stopStreamingSink(client);
            }
        }
        EXPECT_EQ(source->streamingCounterSource(), c.counter) << c.what;
        EXPECT_EQ(source->streamingCounterSink(), c.counter) << c.what;
        EXPECT_EQ(source->hasTimerSource(), c.timer) << c.what;
        EXPECT_EQ(source->hasTimerSink(), c.timer) << c.what;
        // Leave nothing ticking.
        while (source->streamingCounterSource()) source->stopStreaming();
        while (source->streamingCounterSink()) source->stopStreamingSink(client);
    }
}

TEST(Counting, TwoStartsTickAtOneTimersRateAndTheMatchingStopsSilenceIt) {
    auto source = RecordingDeviceSource::make();
    CMSampleBufferRef frame = make_frame(64, 48, kCVPixelFormatType_32BGRA);
    source->consumed(frame, 1);
    CFRelease(frame);

    source->startStreaming();
    source->startStreaming();
    std::this_thread::sleep_for(500ms);
    const size_t ticks = source->sent_count();
    // One 60 Hz timer gives about 30 sends in half a second; two would give about 60. A loaded
    // machine may delay ticks (they are skipped, never bunched), so only the upper bound is tight.
    EXPECT_GE(ticks, 3u);
    EXPECT_LE(ticks, 40u);
    source->stopStreaming();
    source->stopStreaming();
    std::this_thread::sleep_for(50ms);  // a run already under way may finish
    const size_t after = source->sent_count();
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(source->sent_count(), after);
}

// ---- the relay ----

TEST(Relay, SendsNothingUntilAFrameArrivesThenTheSameFrameWithIncreasingTimes) {
    auto source = RecordingDeviceSource::make();
    source->startStreaming();
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(source->sent_count(), 0u);

    // Another size and pixel format than the advertised one passes unchanged.
    CMSampleBufferRef frame = make_frame(320, 200, kCVPixelFormatType_32RGBA);
    source->consumed(frame, 7);
    ASSERT_TRUE(eventually([&] { return source->sent_count() >= 12; }));
    source->stopStreaming();

    const auto sent = source->sent_frames();
    std::optional<CMTime> previous;
    std::vector<double> intervals_ms;
    for (const auto& s : sent) {
        EXPECT_NE(s.buffer, frame);  // a copy...
        EXPECT_EQ(CMSampleBufferGetImageBuffer(s.buffer),
                  CMSampleBufferGetImageBuffer(frame));  // ...of the same frame
        const CMTime pts = CMSampleBufferGetPresentationTimeStamp(s.buffer);
        EXPECT_TRUE(pts.flags & kCMTimeFlags_Valid);
        EXPECT_FALSE(CMSampleBufferGetDuration(s.buffer).flags & kCMTimeFlags_Valid);
        EXPECT_FALSE(CMSampleBufferGetDecodeTimeStamp(s.buffer).flags & kCMTimeFlags_Valid);
        // The host time goes with the time stamp's own clock reading.
        EXPECT_EQ(s.host_ns, static_cast<uint64_t>(CMTimeGetSeconds(pts) * 1000000000.0));
        if (previous) {
            EXPECT_GT(CMTimeCompare(pts, *previous), 0);
            intervals_ms.push_back((CMTimeGetSeconds(pts) - CMTimeGetSeconds(*previous)) * 1000);
        }
        previous = pts;
    }
    double mean = 0;
    for (double v : intervals_ms) mean += v;
    mean /= static_cast<double>(intervals_ms.size());
    EXPECT_NEAR(mean, 16.67, 4.0);
    CFRelease(frame);
}

TEST(Relay, EveryFreshPictureGoesOutOnceAndRepeatsFollowOnlyWithoutOne) {
    auto source = RecordingDeviceSource::make();
    source->startStreaming();
    std::vector<CMSampleBufferRef> frames;
    for (int i = 0; i < 3; ++i) frames.push_back(make_frame(64, 48, kCVPixelFormatType_32BGRA));
    auto sent_images = [&] {
        std::vector<CVImageBufferRef> images;
        for (const auto& s : source->sent_frames())
            images.push_back(CMSampleBufferGetImageBuffer(s.buffer));
        return images;
    };
    auto image = [](CMSampleBufferRef b) { return CMSampleBufferGetImageBuffer(b); };
    // A burst: three pictures back to back, faster than any tick. None is overwritten unsent.
    for (int i = 0; i < 3; ++i) source->consumed(frames[i], static_cast<uint64_t>(i));
    // Each goes out, in order (the timer's own first tick may slip a repeat of the newest in):
    // where the sends of the three fresh pictures end, if all three went out.
    auto after_fresh =
        [&](const std::vector<CVImageBufferRef>& images) -> std::optional<std::size_t> {
        auto at = images.begin();
        for (int i = 0; i < 3; ++i) {
            at = std::find(at, images.end(), image(frames[i]));
            if (at == images.end()) return std::nullopt;
            ++at;
        }
        return static_cast<std::size_t>(at - images.begin());
    };
    ASSERT_TRUE(eventually([&] { return after_fresh(sent_images()).has_value(); }))
        << "a fresh picture was never sent";
    // Then nothing fresh: the newest is repeated at the relay's rate.
    ASSERT_TRUE(eventually([&] {
        auto images = sent_images();
        auto after = after_fresh(images);
        return after && images.size() >= *after + 5;
    }));
    source->stopStreaming();
    auto images = sent_images();
    const std::size_t after = *after_fresh(images);
    for (std::size_t i = after; i < images.size(); ++i) EXPECT_EQ(images[i], image(frames[2])) << i;
    for (CMSampleBufferRef f : frames) CFRelease(f);
}

// A repeat due while fresh pictures wait for the relay's queue must not send the newest ahead
// of an older one: the client would see the pictures out of order.
TEST(Relay, ARepeatNeverOvertakesAFreshPictureStillOnItsWay) {
    auto source = RecordingDeviceSource::make();
    source->startStreaming();
    CMSampleBufferRef older = make_frame(64, 48, kCVPixelFormatType_32BGRA);
    CMSampleBufferRef newer = make_frame(64, 48, kCVPixelFormatType_32BGRA);
    source->stall_next_send();
    source->consumed(older, 1);
    // The relay's queue is held inside the older picture's send; the newer one waits behind it.
    ASSERT_TRUE(eventually([&] { return source->send_stalled(); }));
    source->consumed(newer, 2);
    source->relay();  // a repeat tick, due now
    source->release_send();
    auto image = [](CMSampleBufferRef b) { return CMSampleBufferGetImageBuffer(b); };
    ASSERT_TRUE(eventually([&] {
        const auto sent = source->sent_frames();
        return std::any_of(sent.begin(), sent.end(),
                           [&](const auto& f) { return image(f.buffer) == image(newer); });
    }));
    source->stopStreaming();
    const auto sent = source->sent_frames();
    bool seen_newer = false;
    for (const auto& f : sent) {
        if (image(f.buffer) == image(newer)) seen_newer = true;
        EXPECT_FALSE(seen_newer && image(f.buffer) == image(older))
            << "the older picture went out after the newer";
    }
    EXPECT_EQ(image(sent.front().buffer), image(older));
    CFRelease(older);
    CFRelease(newer);
}

TEST(Relay, HostTimeInNanosecondsTruncatesTowardZero) {
    EXPECT_EQ(plimo_host_time_ns(CMTimeMake(3, 2)), 1500000000u);
    EXPECT_EQ(plimo_host_time_ns(CMTimeMake(1, 3)), 333333333u);
    EXPECT_EQ(plimo_host_time_ns(CMTimeMake(2, 3)), 666666666u);
}

// ---- the pull side and the slot ----

TEST(Pull, SlotKeepsItsFrameAndSequenceNumbersPassUnchanged) {
    auto source = RecordingDeviceSource::make();
    auto client = make_client();
    CMSampleBufferRef a = make_frame(64, 48, kCVPixelFormatType_32BGRA);
    CMSampleBufferRef b = make_frame(64, 48, kCVPixelFormatType_32BGRA);
    CFRetain(a);
    CFRetain(b);
    source->answer(a, 0xFFFFFFFF00000041ull);
    source->answer(nullptr, 99);  // empty queue
    source->answer(nullptr, 98, std::make_shared<NSError>("test", 1, "failed"));
    source->pull(client);
    source->pull(client);
    source->pull(client);
    CMSampleBufferRef held = source->copySlot();
    EXPECT_EQ(held, a);
    if (held) CFRelease(held);

    source->answer(b, 42);
    source->pull(client);
    held = source->copySlot();
    EXPECT_EQ(held, b);
    if (held) CFRelease(held);
    EXPECT_EQ(source->notified_sequences(), (std::vector<uint64_t>{0xFFFFFFFF00000041ull, 42}));
    for (const auto& c : source->pulled_clients()) EXPECT_EQ(c, client);
    // The replaced frame went back: only our own reference is left.
    EXPECT_EQ(CFGetRetainCount(a), 1);
    CFRelease(a);
    CFRelease(b);
}

TEST(Pull, TimerPullsAt120HzFromTheClientOfTheLatestAuthorisation) {
    auto source = RecordingDeviceSource::make();
    auto sink = source->streamSink();
    auto first = make_client();
    auto second = make_client();
    EXPECT_TRUE(sink->authorizedToStartStreamForClient(first));
    EXPECT_TRUE(sink->authorizedToStartStreamForClient(second));
    EXPECT_EQ(sink->startStreamAndReturnError(), nullptr);
    EXPECT_EQ(source->streamingCounterSink(), 1u);
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(sink->stopStreamAndReturnError(), nullptr);
    EXPECT_EQ(source->streamingCounterSink(), 0u);
    const auto pulled = source->pulled_clients();
    EXPECT_GE(pulled.size(), 30u);  // about 60 in half a second
    EXPECT_LE(pulled.size(), 75u);
    for (const auto& c : pulled) EXPECT_EQ(c, second);

    // The source endpoint's start and stop reach the device source once each.
    EXPECT_EQ(source->streamSource()->startStreamAndReturnError(), nullptr);
    EXPECT_EQ(source->streamingCounterSource(), 1u);
    EXPECT_EQ(source->streamSource()->stopStreamAndReturnError(), nullptr);
    EXPECT_EQ(source->streamingCounterSource(), 0u);
}

// A restarted application starts the sink while the old instance still has it, and the old one
// leaves a moment later; or the old one leaves first. Each start and stop goes through the sink
// endpoint as the platform makes it (authorisation first), and the platform no longer counts a
// client that stops as streaming. The timer asks every client that streams, and no other.
TEST(Pull, AsksEveryClientThatStreamsTheSinkAndForgetsTheOneThatLeaves) {
    enum class Op { Start, Stop };
    struct Step {
        Op op;
        char who;
        std::string streaming_after;  // the platform's streaming clients once the step is done
    };
    struct Case {
        const char* what;
        std::vector<Step> steps;
    };
    const Case cases[] = {
        {"restart order: the new one starts, then the old one leaves",
         {{Op::Start, 'A', "A"}, {Op::Start, 'B', "AB"}, {Op::Stop, 'A', "B"}}},
        {"the newest leaves first",
         {{Op::Start, 'A', "A"}, {Op::Start, 'B', "AB"}, {Op::Stop, 'B', "A"}}},
        {"the old one leaves, then the new one starts",
         {{Op::Start, 'A', "A"}, {Op::Stop, 'A', ""}, {Op::Start, 'B', "B"}}},
        {"three, the middle one leaves, then the newest",
         {{Op::Start, 'A', "A"},
          {Op::Start, 'B', "AB"},
          {Op::Start, 'C', "ABC"},
          {Op::Stop, 'B', "AC"},
          {Op::Stop, 'C', "A"},
          {Op::Stop, 'A', ""}}},
    };
    for (const auto& c : cases) {
        auto source = RecordingDeviceSource::make();
        auto sink = source->streamSink();
        std::map<char, std::shared_ptr<CMIOExtensionClient>> clients;
        for (char who : std::string("ABC")) clients[who] = make_client();
        for (size_t i = 0; i < c.steps.size(); ++i) {
            const Step& step = c.steps[i];
            const std::string where = std::string(c.what) + ", step " + std::to_string(i + 1);
            std::vector<std::shared_ptr<CMIOExtensionClient>> streaming;
            for (char who : step.streaming_after) streaming.push_back(clients[who]);
            if (step.op == Op::Start) {
                ASSERT_TRUE(sink->authorizedToStartStreamForClient(clients[step.who])) << where;
                ASSERT_EQ(sink->startStreamAndReturnError(), nullptr) << where;
                source->platform_streaming(streaming);
            } else {
                source->platform_streaming(streaming);
                ASSERT_EQ(sink->stopStreamAndReturnError(), nullptr) << where;
            }
            EXPECT_EQ(source->streamingCounterSink(), step.streaming_after.size()) << where;
            EXPECT_EQ(source->sinkClients(), streaming) << where;
            if (streaming.empty()) {
                EXPECT_FALSE(source->hasTimerSink()) << where;
                continue;
            }
            // A tick already under way may still pull from a client that left; the ones after it
            // ask each streaming client in turn.
            const size_t per_tick = streaming.size();
            const size_t before = source->pulled_clients().size();
            ASSERT_TRUE(eventually([&] {
                return source->pulled_clients().size() >= before + (3 + 3) * per_tick;
            })) << where;
            const auto pulled = source->pulled_clients();
            std::map<std::shared_ptr<CMIOExtensionClient>, int> asked;
            for (size_t k = before + 3 * per_tick; k < pulled.size(); ++k) ++asked[pulled[k]];
            for (const auto& [client, times] : asked)
                EXPECT_NE(std::find(streaming.begin(), streaming.end(), client), streaming.end())
                    << where << ": a client that does not stream was asked";
            for (const auto& client : streaming) EXPECT_GE(asked[client], 2) << where;
        }
        while (source->streamingCounterSink()) source->stopStreamingSink(nullptr);
    }
}

// Where the platform lets a request wait for the client's next buffer, one request is kept
// outstanding: a picture is taken the moment it comes, the next request follows from its
// completion, the pull timer adds none meanwhile, and takes over when a request brings nothing.
TEST(Pull, OneRequestWaitsAndTheNextFollowsEachPictureAtOnce) {
    auto source = RecordingDeviceSource::make();
    source->hold_requests();
    auto client = make_client();
    source->startStreamingSink(client);
    ASSERT_TRUE(eventually([&] { return source->held_for(client) == 1; }));
    // Ticks come and go (about a dozen in this time); none asks while the request waits.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(source->pulled_clients().size(), 1u);

    CMSampleBufferRef a = make_frame(64, 48, kCVPixelFormatType_32BGRA);
    ASSERT_TRUE(source->deliver(client, a, 41));
    // Once the completion has returned: the picture is in the slot and the next request is out.
    CMSampleBufferRef held = source->copySlot();
    EXPECT_EQ(held, a);
    if (held) CFRelease(held);
    EXPECT_EQ(source->notified_sequences(), std::vector<uint64_t>{41});
    EXPECT_EQ(source->held_for(client), 1u);
    EXPECT_EQ(source->pulled_clients().size(), 2u);

    // An answer without a picture (or an error) ends the chain; the timer asks again.
    for (NSErrorPtr error : {NSErrorPtr(), std::make_shared<NSError>("test", 1, "failed")}) {
        const size_t before = source->pulled_clients().size();
        ASSERT_TRUE(source->deliver(client, nullptr, 0, error));
        EXPECT_EQ(source->held_for(client), 0u);
        ASSERT_TRUE(eventually([&] { return source->held_for(client) == 1; }))
            << "the timer did not take over";
        EXPECT_EQ(source->pulled_clients().size(), before + 1);
    }
    source->stopStreamingSink(client);
    // The platform answers what waits when the client goes; nothing follows.
    const auto gone = std::make_shared<NSError>("test", 2, "gone");
    ASSERT_TRUE(source->deliver(client, nullptr, 0, gone));
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(source->held_for(client), 0u);
    while (source->deliver(client, nullptr, 0, gone)) {
    }
    CFRelease(a);
}

// Two instances stream the sink, the older one first; each is asked for its pictures the whole
// time. A picture is shown unless the newer instance has sent one within the last quarter second:
// the newer one takes the camera with its first picture, an older one's pictures are taken but not
// shown while the newer one sends, and shown again once it has been silent for that long.
TEST(Pull, ShowsTheNewestClientThatSendsAndTheOlderOneWhileTheNewerIsSilent) {
    auto source = RecordingDeviceSource::make();
    source->hold_requests();
    auto sink = source->streamSink();
    auto older = make_client();
    auto newer = make_client();
    ASSERT_TRUE(sink->authorizedToStartStreamForClient(older));
    ASSERT_EQ(sink->startStreamAndReturnError(), nullptr);
    ASSERT_TRUE(eventually([&] { return source->held_for(older) == 1; }));
    ASSERT_TRUE(sink->authorizedToStartStreamForClient(newer));
    ASSERT_EQ(sink->startStreamAndReturnError(), nullptr);
    ASSERT_TRUE(eventually([&] { return source->held_for(newer) == 1; }))
        << "the newer client was never asked";

    struct Step {
        const char* what;
        bool from_newer;
        bool shown;
        std::chrono::milliseconds silence_before = 0ms;
    };
    const Step steps[] = {
        {"the newer one has sent nothing: the older one's picture", false, true},
        {"the newer one's first picture takes over at once", true, true},
        {"the older one's picture while the newer one sends", false, false},
        {"the newer one goes on", true, true},
        {"the newer one silent for longer than the quiet period", false, true, 300ms},
        {"the older one goes on", false, true},
        {"the newer one sends again and takes over at once", true, true},
        {"the older one is held back again", false, false},
    };
    std::vector<CMSampleBufferRef> frames;
    std::vector<uint64_t> shown_sequences;
    for (size_t i = 0; i < std::size(steps); ++i) {
        const Step& step = steps[i];
        std::this_thread::sleep_for(step.silence_before);
        const auto& from = step.from_newer ? newer : older;
        CMSampleBufferRef frame = make_frame(64, 48, kCVPixelFormatType_32BGRA);
        frames.push_back(frame);
        CMSampleBufferRef before = source->copySlot();
        ASSERT_TRUE(source->deliver(from, frame, i + 1)) << step.what;
        CMSampleBufferRef held = source->copySlot();
        EXPECT_EQ(held, step.shown ? frame : before) << step.what;
        if (step.shown) shown_sequences.push_back(i + 1);
        for (CMSampleBufferRef b : {before, held})
            if (b) CFRelease(b);
        // Either way the client is asked for its next picture at once.
        EXPECT_EQ(source->held_for(from), 1u) << step.what;
    }
    EXPECT_EQ(source->notified_sequences(), shown_sequences);

    source->platform_streaming({older});
    ASSERT_EQ(sink->stopStreamAndReturnError(), nullptr);
    source->platform_streaming({});
    ASSERT_EQ(sink->stopStreamAndReturnError(), nullptr);
    // The platform answers what waits when the clients go (the completions hold the source).
    const auto gone = std::make_shared<NSError>("test", 2, "gone");
    for (const auto& c : {older, newer})
        while (source->deliver(c, nullptr, 0, gone)) {
        }
    for (CMSampleBufferRef f : frames) CFRelease(f);
}

TEST(Pull, LastFrameKeepsGoingOutAfterTheSinkStops) {
    auto source = RecordingDeviceSource::make();
    auto client = make_client();
    CMSampleBufferRef frame = make_frame(64, 48, kCVPixelFormatType_32BGRA);
    source->answer(frame, 5);
    source->startStreamingSink(client);
    ASSERT_TRUE(eventually([&] { return !source->notified_sequences().empty(); }));
    source->stopStreamingSink(client);
    source->startStreaming();
    ASSERT_TRUE(eventually([&] { return source->sent_count() >= 5; }));
    source->stopStreaming();
    for (const auto& s : source->sent_frames())
        EXPECT_EQ(CMSampleBufferGetImageBuffer(s.buffer), CMSampleBufferGetImageBuffer(frame));
}

}  // namespace
