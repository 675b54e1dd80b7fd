/*
 * Runs CameraFeed against cameras published by the test itself, from finding the device to filling
 * the sink's queue and recovering when the device goes. A test typically publishes a FakeCamera,
 * starts the feed, waits with eventually until the feed has set its device, source, sink or queue,
 * and then calls enqueue itself. The feed's threads run beside the test, so log lines are
 * collected under a lock. A test that starts a feed sets stop before it joins, since that flag
 * ends the threads, and declares the flag first so that it outlives the feed.
 */
#include "camera/CameraFeed.h"
#include "camera/cmio.h"
#include "fake_camera.h"

#include <CoreVideo/CoreVideo.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

namespace {

using namespace std::chrono_literals;

// A fresh camera service directory for each test: no devices but the test's own.
class Feed : public ::testing::Test {
  protected:
    // mkdtemp rewrites the X's of the pattern in place, so dir is set only once the folder exists.
    // The variable has to be set before a test publishes or looks up a camera.
    void SetUp() override {
        char pattern[] = "/tmp/plimo-camera-test-XXXXXX";
        ASSERT_TRUE(mkdtemp(pattern));
        dir = pattern;
        setenv("PLIMO_CAMERA_SERVICE_DIR", pattern, 1);
    }
    // Also runs when SetUp has failed: dir is then empty and nothing is removed. A folder that
    // cannot be removed does not fail the test.
    void TearDown() override {
        std::error_code ignored;
        if (!dir.empty()) std::filesystem::remove_all(dir, ignored);
    }

    // Collects the feed's debug lines.
    camera::DebugLog recorder() {
        // The function refers to the fixture, which outlives a feed local to the test body.
        return [this](const std::string& line) {
            std::lock_guard g(lock);
            lines.push_back(line);
        };
    }
    // Searches every line since the test began, as none are cleared. To wait for a later event,
    // use a prefix that no earlier line can match.
    bool logged(const std::string& prefix) {
        std::lock_guard g(lock);
        for (const auto& l : lines)
            if (l.rfind(prefix, 0) == 0) return true;
        return false;
    }

    std::string dir;
    std::mutex lock;
    std::vector<std::string> lines;  // guarded by lock
};

// A surface holding a picture, owned by the holder.
struct TestSurface {
    explicit TestSurface(int w = 64, int h = 48) {
        EXPECT_EQ(CVPixelBufferCreate(kCFAllocatorDefault, w, h, kCVPixelFormatType_32BGRA, nullptr,
                                      &pixels),
                  kCVReturnSuccess);
    }
    ~TestSurface() { CVPixelBufferRelease(pixels); }
    // Borrowed, not retained: keep the TestSurface alive for as long as the surface is used.
    IOSurfaceRef surface() const { return CVPixelBufferGetIOSurface(pixels); }
    CVPixelBufferRef pixels = nullptr;
};

// Polls every 5 ms. The last check after the deadline catches a condition that came true during
// the final sleep.
template <typename F>
bool eventually(F condition, std::chrono::milliseconds within = 5000ms) {
    const auto until = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < until) {
        if (condition()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return condition();
}

TEST_F(Feed, NameMatchIsExactAndTheFirstListedDeviceWins) {
    auto cams = FakeCamera::publish({{"plimo phone webcam", 2},
                                     {"Plimo Phone Webcam ", 2},
                                     {"Plimo Phone Webcam", 2},
                                     {"Plimo Phone Webcam", 1}});
    const auto uid = camera::avf_get_device_uuid("Plimo Phone Webcam");
    ASSERT_TRUE(uid);
    // Index 2, because the two entries before it differ in case or by a trailing space, and the
    // one after it has the same name but is listed later.
    EXPECT_EQ(*uid, cams->devices[2]->deviceID()->UUIDString());
    EXPECT_EQ(camera::avf_get_device_uuid("plimo phone webcam"),
              cams->devices[0]->deviceID()->UUIDString());
    EXPECT_FALSE(camera::avf_get_device_uuid("PLIMO PHONE WEBCAM"));
    EXPECT_FALSE(camera::avf_get_device_uuid("Plimo Phone"));

    const auto device = camera::cmio_get_device_with_id(*uid);
    ASSERT_TRUE(device);
    // Two streams confirm the choice: the later device of the same name has only one.
    EXPECT_EQ(camera::cmio_get_streams(*device).size(), 2u);
    EXPECT_FALSE(camera::cmio_get_device_with_id("no-such-uid"));
}

TEST_F(Feed, QuittingWhileNoDeviceWasEverFoundEndsBothThreadsPromptly) {
    std::atomic<bool> stop{false};
    camera::CameraFeed feed(stop, recorder());
    feed.start();
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(feed.device.load());
    EXPECT_TRUE(logged("uniqueID=None"));
    TestSurface s;
    // With no sink known the answer is 0 although nothing is queued; a known sink that cannot take
    // the frame gives 1, as the tests below show.
    EXPECT_EQ(feed.enqueue(s.surface()), 0);
    const auto t0 = std::chrono::steady_clock::now();
    stop = true;
    feed.join();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1500ms);
}

TEST_F(Feed, DeviceWithOneStreamIsNeverFed) {
    auto cams = FakeCamera::publish({{"Plimo Phone Webcam", 1}});
    std::atomic<bool> stop{false};
    camera::CameraFeed feed(stop, recorder());
    feed.discovery_interval = 50ms;
    feed.start();
    ASSERT_TRUE(eventually([&] { return feed.source.load().has_value(); }));
    // Four discovery intervals, time enough for a sink to turn up if the feed mistook the only
    // stream for one.
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(feed.sink.load());
    EXPECT_EQ(feed.queue.load(), nullptr);
    TestSurface s;
    EXPECT_EQ(feed.enqueue(s.surface()), 0);
    EXPECT_EQ(feed.sample_buffer(), nullptr);
    EXPECT_TRUE(logged("sink=None"));
    stop = true;
    feed.join();
}

TEST_F(Feed, FullQueueDropsBeforeAnythingIsMade) {
    auto cams = FakeCamera::publish({{"Plimo Phone Webcam", 2}});
    std::atomic<bool> stop{false};
    camera::CameraFeed feed(stop, recorder());
    feed.discovery_interval = 50ms;
    feed.start();
    ASSERT_TRUE(eventually([&] { return feed.queue.load() != nullptr; }));
    EXPECT_EQ(feed.source.load(), camera::cmio_get_streams(*feed.device.load())[0]);
    EXPECT_EQ(feed.sink.load(), camera::cmio_get_streams(*feed.device.load())[1]);

    TestSurface s;
    // A null surface takes no slot: the loop below still fits as many frames as the queue's full
    // capacity.
    EXPECT_EQ(feed.enqueue(nullptr), 0);
    camera::CMIOStreamBufferQueue* q = feed.queue.load();
    ASSERT_NE(q->queue(), nullptr);
    const int capacity = q->capacity();
    ASSERT_GT(capacity, 0);
    // Nothing consumes this sink: every push stays until the queue is full.
    for (int i = 0; i < capacity; ++i) {
        CMSampleBufferRef before = feed.sample_buffer();
        ASSERT_EQ(feed.enqueue(s.surface()), 0) << i;
        // Each accepted frame gets a buffer of its own, even though the surface is the same.
        EXPECT_NE(feed.sample_buffer(), before);
    }
    EXPECT_EQ(q->count(), capacity);
    CMSampleBufferRef last = feed.sample_buffer();
    EXPECT_EQ(feed.enqueue(s.surface()), 1);
    EXPECT_EQ(feed.sample_buffer(), last);  // no new buffer was made
    EXPECT_FALSE(logged("CMSimpleQueueEnqueue("));
    // The buffers carry the surface itself and no timing.
    CMSampleBufferRef head =
        static_cast<CMSampleBufferRef>(const_cast<void*>(CMSimpleQueueGetHead(q->queue())));
    // The head is only looked at, not taken out; it is the first frame pushed.
    ASSERT_NE(head, nullptr);
    EXPECT_EQ(CVPixelBufferGetIOSurface(CMSampleBufferGetImageBuffer(head)), s.surface());
    EXPECT_FALSE(CMSampleBufferGetPresentationTimeStamp(head).flags & kCMTimeFlags_Valid);
    stop = true;
    feed.join();
}

TEST_F(Feed, FailedQueueCopyDropsEveryFrame) {
    std::atomic<bool> stop{false};
    // This feed is not started, so no discovery replaces the identifiers stored below, and the
    // test calls init_queue itself.
    camera::CameraFeed feed(stop, recorder());
    // Identifiers of no object: the copy and every start fail.
    feed.device.store(0x7FFF0001u);
    feed.source.store(0x7FFF0002u);
    feed.sink.store(0x7FFF0003u);
    TestSurface s;
    EXPECT_EQ(feed.enqueue(s.surface()), 1);  // the queue is not made yet

    // Has its own thread so that the test can watch the queue and the log meanwhile; stop is set
    // before the join.
    std::thread setup([&] { feed.init_queue(); });
    ASSERT_TRUE(eventually([&] { return feed.queue.load() != nullptr; }));
    // The wrapper object exists but holds no queue, so a non-null feed.queue alone does not mean
    // that frames can be pushed.
    EXPECT_EQ(feed.queue.load()->queue(), nullptr);
    EXPECT_TRUE(eventually([&] { return logged("CMIOStreamCopyBufferQueue status="); }));
    // The logged numbers are the stored device and sink in decimal: 0x7FFF0001 is 2147418113 and
    // 0x7FFF0003 is 2147418115.
    EXPECT_TRUE(eventually(
        [&] { return logged("CMIODeviceStartStream(2147418113, 2147418115) status="); }));
    for (int i = 0; i < 3; ++i) EXPECT_EQ(feed.enqueue(s.surface()), 1);
    EXPECT_EQ(feed.sample_buffer(), nullptr);
    stop = true;
    setup.join();
}

// The extension ends (a crash) and comes back with a new device: the feed forgets the old
// device, gives back what was still queued for it, and feeds the new one's sink.
TEST_F(Feed, ADeviceThatGoesAwayIsFoundAgainAndItsSuccessorFed) {
    auto first = FakeCamera::publish({{"Plimo Phone Webcam", 2}});
    std::atomic<bool> stop{false};
    camera::CameraFeed feed(stop, recorder());
    feed.discovery_interval = 50ms;
    feed.start();
    ASSERT_TRUE(eventually([&] { return feed.queue.load() != nullptr; }));
    const CMIOObjectID old_device = *feed.device.load();
    CMSimpleQueueRef old_queue = feed.queue.load()->queue();
    ASSERT_NE(old_queue, nullptr);
    // The test's own reference, so that the count can still be read after the feed has given up
    // the sink; the CFRelease below balances it.
    CFRetain(old_queue);
    TestSurface s;
    // Nothing consumes the fake's sink: these stay queued.
    ASSERT_EQ(feed.enqueue(s.surface()), 0);
    ASSERT_EQ(feed.enqueue(s.surface()), 0);
    EXPECT_EQ(CMSimpleQueueGetCount(old_queue), 2);

    first->withdraw();
    auto second = FakeCamera::publish({{"Plimo Phone Webcam", 2}});
    const auto new_uid = second->devices[0]->deviceID()->UUIDString();
    // The old queue is withdrawn before this line is logged; any queue after it is the new one.
    ASSERT_TRUE(eventually(
        [&] { return logged("sink of deviceID=" + std::to_string(old_device) + " given up"); }));
    // All three conditions are needed: between the two devices the feed may have no device, or the
    // new device but no queue yet.
    ASSERT_TRUE(eventually([&] {
        const auto dev = feed.device.load();
        return dev && *dev != old_device && feed.queue.load() != nullptr;
    }));
    EXPECT_TRUE(logged("deviceID=" + std::to_string(old_device) + " gone"));
    const CMIOObjectID new_device = *feed.device.load();
    EXPECT_EQ(camera::cmio_get_device_with_id(new_uid), new_device);
    const auto streams = camera::cmio_get_streams(new_device);
    ASSERT_EQ(streams.size(), 2u);
    EXPECT_TRUE(eventually([&] { return feed.sink.load() == streams[1]; }));
    EXPECT_EQ(feed.queue.load()->stream(), streams[1]);
    EXPECT_EQ(CMSimpleQueueGetCount(old_queue), 0)
        << "what was queued for the old device is given back";
    CFRelease(old_queue);
    // Frames go into the new sink's queue.
    ASSERT_EQ(feed.enqueue(s.surface()), 0);
    // One, not three: the two frames queued for the old device do not move to the new queue.
    EXPECT_EQ(feed.queue.load()->count(), 1);
    stop = true;
    feed.join();
}

}  // namespace
