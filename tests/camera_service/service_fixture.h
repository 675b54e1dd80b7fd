// Test fixtures of the camera service: an extension with one device (a source and a sink stream)
// whose sources record what the service asks of them, frames over real surfaces, a client that
// speaks the wire protocol by hand, the client's property queries, and small waiting helpers.
#pragma once

#include "camera_service/Protocol.h"
#include "camera_service/Socket.h"

#include <AVFoundation/AVFoundation.h>
#include <CoreFoundation/CoreFoundation.h>
#include <CoreMedia/CoreMedia.h>
#include <CoreMediaIO/CoreMediaIO.h>
#include <CoreVideo/CoreVideo.h>
#include <Foundation/NSUUID.h>
#include <IOSurface/IOSurface.h>

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace camera_service_test {

using namespace std::chrono_literals;

// Checks the condition about every 2 ms on the calling thread and returns as soon as it holds. The
// steady clock keeps the timeout right when the system time changes.
inline bool waitUntil(const std::function<bool()>& condition,
                      std::chrono::milliseconds timeout = 3000ms) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) return true;
        std::this_thread::sleep_for(2ms);
    }
    // One last check, for a condition that came true during the final sleep; it also means that a
    // timeout of zero still checks once.
    return condition();
}

// A new temporary folder named after prefix whose "svc" subfolder becomes the camera service's
// (PLIMO_CAMERA_SERVICE_DIR); answers the folder, for the caller to remove.
inline std::string useTemporaryServiceDir(const std::string& prefix) {
    // mkdtemp writes the generated name into the string's own buffer, so path holds the real
    // folder afterwards. The svc subfolder is only named here and not created. Since setenv is not
    // safe against threads that read the environment at the same time, call this before starting
    // any.
    std::string path = "/tmp/" + prefix + "-XXXXXX";
    if (!::mkdtemp(path.data()))
        throw std::runtime_error("cannot create a temporary folder: " +
                                 std::string(std::strerror(errno)));
    ::setenv("PLIMO_CAMERA_SERVICE_DIR", (path + "/svc").c_str(), 1);
    return path;
}

// The client's view through CoreMediaIO: object lists, a device's UID, numeric properties.
inline CMIOObjectPropertyAddress address(CMIOObjectPropertySelector selector) {
    return {selector, kCMIOObjectPropertyScopeGlobal, kCMIOObjectPropertyElementMain};
}

// Asks for the size first and then for the data. The list may shrink between the two calls, so the
// result is cut to what was really filled in: with 12 bytes used, 3 ids of 4 bytes each remain. A
// failed query gives an empty list, which a caller cannot tell from an object that has none.
inline std::vector<CMIOObjectID> objectList(CMIOObjectID object,
                                            CMIOObjectPropertySelector selector) {
    auto a = address(selector);
    UInt32 size = 0;
    if (CMIOObjectGetPropertyDataSize(object, &a, 0, nullptr, &size) != kCMIOHardwareNoError)
        return {};
    std::vector<CMIOObjectID> ids(size / 4);
    UInt32 used = 0;
    if (CMIOObjectGetPropertyData(object, &a, 0, nullptr, size, &used, ids.data()) !=
        kCMIOHardwareNoError)
        return {};
    ids.resize(used / 4);
    return ids;
}

// The query hands over a reference to the string, so its text is copied out before the reference
// is released.
inline std::optional<std::string> deviceUID(CMIODeviceID device) {
    auto a = address(kCMIODevicePropertyDeviceUID);
    CFStringRef uid = nullptr;
    UInt32 used = 0;
    if (CMIOObjectGetPropertyData(device, &a, 0, nullptr, sizeof uid, &used, &uid) !=
        kCMIOHardwareNoError)
        return std::nullopt;
    std::string text = CFStringGetCStringPtr(uid, kCFStringEncodingUTF8);
    CFRelease(uid);
    return text;
}

// Suits only properties that hold a 4 byte number, since the query offers room for exactly one
// UInt32.
inline std::optional<UInt32> numberProperty(CMIOObjectID object,
                                            CMIOObjectPropertySelector selector) {
    auto a = address(selector);
    UInt32 value = 0, used = 0;
    if (CMIOObjectGetPropertyData(object, &a, 0, nullptr, sizeof value, &used, &value) !=
        kCMIOHardwareNoError)
        return std::nullopt;
    return value;
}

// The published device with this UID, or kCMIOObjectUnknown.
inline CMIODeviceID findDevice(const std::string& uid) {
    // A device that disappears between the listing and its UID query yields no value, which never
    // equals uid, so it is passed over.
    for (auto id : objectList(kCMIOObjectSystemObject, kCMIOHardwarePropertyDevices)) {
        if (deviceUID(id) == uid) return id;
    }
    return kCMIOObjectUnknown;
}

// A BGRA sample buffer over a new surface whose first pixel row holds `mark` in every byte, with
// no timing (as the application makes them) unless one is given.
inline CMSampleBufferRef makeFrame(uint8_t mark, size_t width = 64, size_t height = 48,
                                   const CMSampleTimingInfo* timing = nullptr) {
    // The caller owns the returned sample buffer and has to release it. Null comes back when the
    // pixel buffer cannot be created.
    CVPixelBufferRef pixels = nullptr;
    if (CVPixelBufferCreate(kCFAllocatorDefault, width, height, kCVPixelFormatType_32BGRA, nullptr,
                            &pixels) != kCVReturnSuccess)
        return nullptr;
    IOSurfaceRef surface = CVPixelBufferGetIOSurface(pixels);
    IOSurfaceLock(surface, 0, nullptr);
    auto* base = static_cast<uint8_t*>(IOSurfaceGetBaseAddress(surface));
    // Every row after the first holds its own number, cut to a byte by memset, so row 5 is all 5
    // and row 256 is all 0. Only width * 4 bytes are set, which leaves the padding at the end of a
    // row alone. pixelsIntact relies on this same pattern.
    for (size_t y = 0; y < height; ++y)
        std::memset(base + y * IOSurfaceGetBytesPerRow(surface),
                    y == 0 ? mark : static_cast<int>(y), width * 4);
    IOSurfaceUnlock(surface, 0, nullptr);
    CMVideoFormatDescriptionRef format = nullptr;
    CMVideoFormatDescriptionCreateForImageBuffer(kCFAllocatorDefault, pixels, &format);
    // Zeroed times lack the valid flag, so they count as having no timing and not as time zero.
    CMSampleTimingInfo none{};
    CMSampleBufferRef buffer = nullptr;
    CMSampleBufferCreateForImageBuffer(kCFAllocatorDefault, pixels, true, nullptr, nullptr, format,
                                       timing ? timing : &none, &buffer);
    // The sample buffer keeps its own references to the format and the pixels, so the ones created
    // here are given back.
    CFRelease(format);
    CVPixelBufferRelease(pixels);
    return buffer;
}

// The surface is borrowed: it is usable only while the sample buffer, or another owner, keeps it
// alive.
inline IOSurfaceRef surfaceOf(CMSampleBufferRef buffer) {
    return CVPixelBufferGetIOSurface(
        static_cast<CVPixelBufferRef>(CMSampleBufferGetImageBuffer(buffer)));
}

// The first byte of the frame's first row (its mark).
inline uint8_t markOf(CMSampleBufferRef buffer) {
    return *static_cast<uint8_t*>(IOSurfaceGetBaseAddress(surfaceOf(buffer)));
}

// True when every row of the frame holds what makeFrame wrote.
inline bool pixelsIntact(CMSampleBufferRef buffer, uint8_t mark) {
    // Compares visible bytes only, leaving out row padding. With mark 7, row 0 must be all 7 and
    // row 5 all 5. A frame that carries another mark therefore fails in row 0, while a row in the
    // wrong place or partly overwritten fails further down.
    IOSurfaceRef s = surfaceOf(buffer);
    const auto* base = static_cast<const uint8_t*>(IOSurfaceGetBaseAddress(s));
    for (size_t y = 0; y < IOSurfaceGetHeight(s); ++y) {
        const uint8_t want = y == 0 ? mark : static_cast<uint8_t>(y);
        for (size_t x = 0; x < IOSurfaceGetWidth(s) * 4; ++x) {
            if (base[y * IOSurfaceGetBytesPerRow(s) + x] != want) return false;
        }
    }
    return true;
}

// Accepts whatever the service asks and counts it. The counters are atomic and the client sits
// behind the mutex, so a test can poll them, with waitUntil for instance, while calls arrive on
// other threads.
class TestStreamSource : public NSObject, public CMIOExtensionStreamSource {
  public:
    std::atomic<int> starts{0}, stops{0}, authorizations{0};
    // Set to false to have clients turned away; the attempt is still counted and its client still
    // kept.
    std::atomic<bool> authorize{true};
    // TestDevice fills this in. It has no lock, so it should be set before the stream is in use
    // and then left alone.
    std::shared_ptr<CMIOExtensionStreamFormat> format;
    std::mutex mutex;
    std::shared_ptr<CMIOExtensionClient> last_client;  // guarded by mutex

    // Returns a copy taken under the lock, so the client stays alive even if another one replaces
    // it. It is null until the first authorization.
    std::shared_ptr<CMIOExtensionClient> client() {
        std::lock_guard lock(mutex);
        return last_client;
    }

    std::shared_ptr<CMIOExtensionStreamProperties> streamPropertiesForProperties(
        const std::set<CMIOExtensionProperty>&, NSErrorPtr*) override {
        return CMIOExtensionStreamProperties::streamPropertiesWithDictionary({});
    }
    NSErrorPtr setStreamProperties(std::shared_ptr<CMIOExtensionStreamProperties>) override {
        return nullptr;
    }
    // The count goes up before the client is stored, so a test that needs the client should wait
    // for client() to be non-null and not for the count.
    bool authorizedToStartStreamForClient(std::shared_ptr<CMIOExtensionClient> client) override {
        ++authorizations;
        std::lock_guard lock(mutex);
        last_client = std::move(client);
        return authorize;
    }
    // A null error means success, so a start or a stop is never refused here; only the
    // authorization can turn a client away.
    NSErrorPtr startStreamAndReturnError() override {
        ++starts;
        return nullptr;
    }
    NSErrorPtr stopStreamAndReturnError() override {
        ++stops;
        return nullptr;
    }
    std::vector<std::shared_ptr<CMIOExtensionStreamFormat>> formats() override { return {format}; }
    std::set<CMIOExtensionProperty> availableProperties() override { return {}; }
};

// Fills in only the properties that were asked for. The two keys handled here must match the set
// in availableProperties.
class TestDeviceSource : public NSObject, public CMIOExtensionDeviceSource {
  public:
    std::shared_ptr<CMIOExtensionDeviceProperties> devicePropertiesForProperties(
        const std::set<CMIOExtensionProperty>& keys, NSErrorPtr*) override {
        auto p = CMIOExtensionDeviceProperties::devicePropertiesWithDictionary({});
        if (keys.count(CMIOExtensionPropertyDeviceModel)) p->model("Test Camera 1");
        if (keys.count(CMIOExtensionPropertyDeviceTransportType))
            p->transportType(0x76697274);  // 'virt'
        return p;
    }
    NSErrorPtr setDeviceProperties(std::shared_ptr<CMIOExtensionDeviceProperties>) override {
        return nullptr;
    }
    std::set<CMIOExtensionProperty> availableProperties() override {
        return {CMIOExtensionPropertyDeviceModel, CMIOExtensionPropertyDeviceTransportType};
    }
};

class TestProviderSource : public NSObject, public CMIOExtensionProviderSource {
  public:
    // A refused client is counted in connects too, because the count goes up before refuse is
    // looked at.
    std::atomic<int> connects{0}, disconnects{0};
    std::atomic<bool> refuse{false};

    NSErrorPtr connectClient(std::shared_ptr<CMIOExtensionClient>) override {
        ++connects;
        // Returning an error refuses the client; null lets it in.
        return refuse ? std::make_shared<NSError>("test", 1, "refused") : nullptr;
    }
    void disconnectClient(std::shared_ptr<CMIOExtensionClient>) override { ++disconnects; }
    std::shared_ptr<CMIOExtensionProviderProperties> providerPropertiesForProperties(
        const std::set<CMIOExtensionProperty>&, NSErrorPtr*) override {
        return CMIOExtensionProviderProperties::providerPropertiesWithDictionary({});
    }
    NSErrorPtr setProviderProperties(std::shared_ptr<CMIOExtensionProviderProperties>) override {
        return nullptr;
    }
    std::set<CMIOExtensionProperty> availableProperties() override { return {}; }
};

// One device "name" with a source stream and a sink stream, as the extension makes it.
struct TestDevice {
    std::shared_ptr<TestDeviceSource> source = std::make_shared<TestDeviceSource>();
    std::shared_ptr<TestStreamSource> out;
    std::shared_ptr<TestStreamSource> in;
    std::shared_ptr<CMIOExtensionDevice> device;
    std::shared_ptr<CMIOExtensionStream> source_stream, sink_stream;

    // The default sources are made anew for each call, so two devices do not share counters. A
    // test can pass in its own sources instead, such as ones derived from TestStreamSource.
    explicit TestDevice(
        const std::string& name,
        std::shared_ptr<TestStreamSource> out_source = std::make_shared<TestStreamSource>(),
        std::shared_ptr<TestStreamSource> in_source = std::make_shared<TestStreamSource>())
        : out(std::move(out_source)), in(std::move(in_source)) {
        CMVideoFormatDescriptionRef desc = nullptr;
        CMVideoFormatDescriptionCreate(kCFAllocatorDefault, kCVPixelFormatType_32BGRA, 1440, 1080,
                                       nullptr, &desc);
        // The shortest and the longest frame duration are both 1/60 s, which fixes the rate at 60
        // frames per second.
        auto format = CMIOExtensionStreamFormat::streamFormatWithFormatDescription(
            desc, CMTimeMake(1, 60), CMTimeMake(1, 60), std::nullopt);
        CFRelease(desc);
        // Both sources share one format object. It is set before the streams are made from them,
        // so formats() has no null entry to return by then.
        out->format = in->format = format;
        // The random UUIDs keep devices apart even when tests reuse a name, so look a device up by
        // uid() and not by its name.
        device = CMIOExtensionDevice::deviceWithLocalizedName(name, NSUUID::UUID(), std::nullopt,
                                                              source);
        source_stream = CMIOExtensionStream::streamWithLocalizedName(
            name + " Source", NSUUID::UUID(), CMIOExtensionStreamDirectionSource,
            CMIOExtensionStreamClockTypeHostTime, out);
        sink_stream = CMIOExtensionStream::streamWithLocalizedName(
            name + " Sink", NSUUID::UUID(), CMIOExtensionStreamDirectionSink,
            CMIOExtensionStreamClockTypeHostTime, in);
        // A null result means the stream was added. EXPECT is used because the ASSERT macros
        // return from the function, which a constructor does not allow.
        EXPECT_EQ(device->addStream(source_stream), nullptr);
        EXPECT_EQ(device->addStream(sink_stream), nullptr);
    }

    std::string uid() const { return device->deviceID()->UUIDString(); }
};

// A client that speaks the wire protocol itself, to play a second process or a bad peer.
class RawClient {
  public:
    // A failed connection does not throw; check connected() before going on. The 3 second receive
    // timeout keeps a blocking read from hanging the test when the service stays silent.
    explicit RawClient(const std::string& socket_path)
        : fd_(plimo_camera_service::connectTo(socket_path)) {
        timeval tv{3, 0};
        ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    bool connected() const { return fd_.valid(); }
    int fd() const { return fd_.get(); }

    // With the default of -1 no file descriptor goes along with the message.
    bool send(const plimo_camera_service::Message& m, int fd = -1) {
        return plimo_camera_service::sendAll(fd_.get(), plimo_camera_service::encode(m), fd);
    }
    // Sends the bytes as they are, so a test can deliver broken headers or only a part of a
    // message.
    bool sendRaw(const std::vector<uint8_t>& bytes) {
        return plimo_camera_service::sendAll(fd_.get(), bytes, -1);
    }

    // The next message (waiting up to the receive timeout); false when the service closed the
    // connection or nothing came.
    bool receive(plimo_camera_service::Received& out, int timeout_ms = 3000) {
        // Asks the receiver before touching the socket, because one read may have brought in
        // several messages; polling first could wait for data that is already buffered. The
        // timeout applies to each wait and not to the whole call, so a message that trickles in
        // can take longer than timeout_ms.
        for (;;) {
            auto st = receiver_.next(out);
            if (st == plimo_camera_service::Receiver::Status::Message) return true;
            if (st == plimo_camera_service::Receiver::Status::Bad) return false;
            pollfd p{fd_.get(), POLLIN, 0};
            if (::poll(&p, 1, timeout_ms) <= 0) return false;
            if (receiver_.read(fd_.get()) != plimo_camera_service::Receiver::Status::Message)
                return false;
        }
    }

    // True when the service ends the connection (reads see end of stream) within the timeout.
    bool closedByService() {
        // Reads past the receiver and throws away whatever is still queued, so use it as the last
        // step on a connection.
        char buf[256];
        const auto end = std::chrono::steady_clock::now() + 3s;
        while (std::chrono::steady_clock::now() < end) {
            // Each call can block for up to the 3 seconds of the receive timeout, and the deadline
            // is looked at only between calls. If data arrives just before the deadline, the whole
            // wait can approach 6 seconds.
            ssize_t n = ::recv(fd_.get(), buf, sizeof buf, 0);
            if (n == 0) return true;
            // A timeout or an interrupted call says nothing about the connection, so the loop goes
            // on; another error counts as closed.
            if (n < 0 && errno != EAGAIN && errno != EINTR) return true;  // reset by the service
        }
        return false;
    }

    // Hello, and the service's Welcome status.
    std::optional<int32_t> hello() {
        // Takes only the very next message as the answer, so anything other than a Welcome gives
        // no value. A returned status may still be a refusal, which the caller has to check.
        plimo_camera_service::Message m;
        m.type = plimo_camera_service::MessageType::Hello;
        if (!send(m)) return std::nullopt;
        plimo_camera_service::Received r;
        if (!receive(r) || r.message.type != plimo_camera_service::MessageType::Welcome)
            return std::nullopt;
        return r.message.status;
    }

    // Numbers the request and waits for the Result with the same number. Other messages that
    // arrive before it, such as frames, are read and dropped, so a test cannot receive them
    // afterwards. No value means that sending failed, the connection ended or nothing came within
    // the timeout.
    std::optional<int32_t> request(plimo_camera_service::MessageType type, uint32_t stream) {
        plimo_camera_service::Message m;
        m.type = type;
        m.request = ++request_;
        m.stream = stream;
        if (!send(m)) return std::nullopt;
        plimo_camera_service::Received r;
        while (receive(r)) {
            if (r.message.type == plimo_camera_service::MessageType::Result &&
                r.message.request == m.request)
                return r.message.status;
        }
        return std::nullopt;
    }

  private:
    plimo_camera_service::UniqueFd fd_;
    plimo_camera_service::Receiver receiver_;
    // Raised before use, so the first request carries 1 and differs from the 0 this counter starts
    // with.
    uint32_t request_ = 0;
};

}  // namespace camera_service_test
