// plimo-camera-client: a video application. Finds a camera by its name the way any application
// does (AVFoundation, then CoreMediaIO), opens its source stream and receives frames; shows them in
// a window, saves one as PNG, and reports rate, repeats, drops and latency from the frame codes
// that the phone peer draws into its pictures (with PLIMO_PHONE_EPOCH_FILE set, send times of a
// replayed stream count from its start, written in that file: framecode/epoch.h). When the camera
// goes away while it receives (its extension ended or crashed), it looks for the camera by name
// again and reopens it.
#include "base/log.h"
#include "camera/cmio.h"
#include "stats.h"

#include <AVFoundation/AVFoundation.h>
#include <CoreMedia/CoreMedia.h>
#include <CoreMediaIO/CMIOHardware.h>
#include <CoreVideo/CoreVideo.h>
#include <IOSurface/IOSurface.h>
#include <framecode/epoch.h>
#include <framecode/framecode.h>
#include <gtk/gtk.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using camera_client::FrameRecord;

constexpr const char* kUsage =
    "usage: plimo-camera-client [options]\n"
    "  --list             list the video capture devices and exit\n"
    "  --name TEXT        camera to open (default \"Plimo Phone Webcam\")\n"
    "  --frames N         stop after N frames\n"
    "  --seconds T        stop after T seconds of receiving (default 5 when no --frames)\n"
    "  --wait T           seconds to wait for the camera (also after it went away or while it\n"
    "                     refuses to start) and for the first frame (default 10)\n"
    "  --png PATH         save the last frame received as a PNG image\n"
    "  --log PATH         write one CSV line per frame (receipt, time stamp, code, size, CRC-32)\n"
    "  --no-crc           skip the checksums (at 60 frames a second they make a client fall "
    "behind)\n"
    "  --window           show the frames in a window\n";

// Defaults of a run without arguments. wait_s serves three waits: finding and starting the camera,
// getting the first frame, and reopening a camera that went away.
struct Options {
    bool list = false;
    std::string name = camera::kDeviceName;
    double wait_s = 10;
    std::optional<std::string> png;
    bool window = false;
    camera_client::Measuring measuring;
};

// The callback is asked only about flags that parse_command_line does not handle itself. A
// std::stod failure on --wait may escape the callback, because parse_command_line catches
// std::logic_error and answers false.
std::optional<Options> parse(int argc, char** argv) {
    Options o;
    const bool read =
        camera_client::parse_command_line(argc, argv, {"--list", "--window"}, o.measuring,
                                          [&](const std::string& flag, const std::string& value) {
                                              if (flag == "--list") {
                                                  o.list = true;
                                              } else if (flag == "--window") {
                                                  o.window = true;
                                              } else if (flag == "--name") {
                                                  o.name = value;
                                              } else if (flag == "--png") {
                                                  o.png = value;
                                              } else if (flag == "--wait") {
                                                  o.wait_s = std::stod(value);
                                              } else {
                                                  return false;
                                              }
                                              return true;
                                          });
    // Written as a negated comparison so that NaN, which std::stod accepts, is refused along with
    // negative values. Zero is allowed and means a single attempt.
    if (!read || !(o.wait_s >= 0)) return std::nullopt;
    // The five seconds apply only when neither limit was given: --frames 100 alone runs until 100
    // frames have come, however long that takes.
    if (!o.measuring.frames && !o.measuring.seconds) o.measuring.seconds = 5;
    return o;
}

// The one stop request for the whole program, set by the signal handlers, by closing the window
// and by main after the GTK loop. Nothing resets it, so every loop that polls it ends for good.
std::atomic<bool> interrupted{false};

// The frame the window shows next: only the newest is kept.
struct Shown {
    // Written by the receiving thread and read by show_newest on the GTK thread. A frame that
    // arrives before the last one was drawn overwrites it, so a slow display skips frames and
    // never holds up receiving.
    std::mutex lock;
    std::vector<uint8_t> rgba;  // guarded by lock
    int width = 0, height = 0;  // guarded by lock
    bool fresh = false;         // guarded by lock
};

// Wakes the receiving loop when the service puts a frame into the queue.
struct Wakeup {
    // The flag is needed beside the condition variable: a notification sent while the receiver is
    // busy would be lost, but pending stays set and makes the next wait return at once.
    std::mutex lock;
    std::condition_variable cv;
    bool pending = false;  // guarded by lock
};

// ref_con is the Wakeup given to CMIOStreamCopyBufferQueue, so that object must outlive the
// stream. The callback only raises the flag; the frames are taken out by the receiving loop.
void queue_altered(CMIOStreamID, void*, void* ref_con) {
    auto* w = static_cast<Wakeup*>(ref_con);
    {
        std::lock_guard g(w->lock);
        w->pending = true;
    }
    w->cv.notify_one();
}

// Pixels of one received frame, as tight RGBA rows.
struct Pixels {
    int width = 0, height = 0;
    std::vector<uint8_t> rgba;
};

bool save_png(const Pixels& p, const std::string& path) {
    // The pixbuf borrows p.rgba and gets no function to free it, so p must stay unchanged until
    // the pixbuf is released below. The row length of width * 4 holds because Pixels has no
    // padding.
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(p.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                                 p.width, p.height, p.width * 4, nullptr, nullptr);
    if (!pixbuf) return false;
    GError* error = nullptr;
    const bool ok = gdk_pixbuf_save(pixbuf, path.c_str(), "png", &error, nullptr);
    if (error) {
        log_error("plimo-camera-client: cannot save ", path, ": ", error->message);
        g_error_free(error);
    }
    g_object_unref(pixbuf);
    return ok;
}

// When the pixels cannot be read, readable stays false and size and checksum stay 0, but the
// record still counts as a received frame.
struct Received {
    FrameRecord record;
    int width = 0, height = 0;
    uint32_t crc = 0;
    bool readable = false;
};

// Reads one sample buffer: time stamp, frame code, checksum of its pixels, and (when asked) its
// pixels as RGBA. With an epoch, the codes' send times count from the stream's start.
Received inspect(CMSampleBufferRef buffer, Pixels* copy, bool checksum,
                 plimo::framecode::Epoch* epoch) {
    Received r;
    // Taken before any other work, so that the checksum and the pixel copy do not add to the
    // measured latency.
    r.record.receive_ns = camera_client::now_ns();
    const CMTime pts = CMSampleBufferGetPresentationTimeStamp(buffer);
    if (pts.flags & kCMTimeFlags_Valid)
        r.record.presentation_ns = static_cast<int64_t>(CMTimeGetSeconds(pts) * 1e9);
    CVImageBufferRef image = CMSampleBufferGetImageBuffer(buffer);
    IOSurfaceRef surface = image ? CVPixelBufferGetIOSurface(image) : nullptr;
    // Returning here needs no unlock, since the lock was not obtained. The record then holds the
    // receipt time and, if valid, the presentation time.
    if (!surface || IOSurfaceLock(surface, kIOSurfaceLockReadOnly, nullptr) != 0) return r;
    const auto* base = static_cast<const uint8_t*>(IOSurfaceGetBaseAddress(surface));
    const int width = static_cast<int>(IOSurfaceGetWidth(surface));
    const int height = static_cast<int>(IOSurfaceGetHeight(surface));
    const int stride = static_cast<int>(IOSurfaceGetBytesPerRow(surface));
    const OSType format = IOSurfaceGetPixelFormat(surface);
    const bool rgba = format == kCVPixelFormatType_32RGBA;
    if (base && (format == kCVPixelFormatType_32BGRA || rgba) && width > 0 && height > 0) {
        r.readable = true;
        r.width = width;
        r.height = height;
        if (checksum) {
            uLong crc = crc32(0L, Z_NULL, 0);
            // Only the width * 4 picture bytes of each row go into the running checksum. Padding
            // at the row ends stays out, so equal pictures give equal checksums even when their
            // strides differ.
            for (int y = 0; y < height; ++y)
                crc = crc32(crc, base + static_cast<size_t>(y) * stride, width * 4);
            r.crc = static_cast<uint32_t>(crc);
        }
        const auto reading = plimo::framecode::decode(
            base, width, height, stride,
            rgba ? plimo::framecode::PixelFormat::kRGBA : plimo::framecode::PixelFormat::kBGRA);
        if (reading) {
            r.record.frame_number = reading->stamp.frame_number;
            // With an epoch, the conversion may give no stamp. The frame number is kept even then,
            // so repeats and drops are still counted and only the latency of this frame is
            // missing.
            const auto stamp = epoch ? epoch->host_stamp(reading->stamp) : reading->stamp;
            if (stamp) r.record.send_ns = stamp->send_time_ns;
        }
        if (copy) {
            copy->width = width;
            copy->height = height;
            copy->rgba.resize(static_cast<size_t>(width) * height * 4);
            for (int y = 0; y < height; ++y) {
                const uint8_t* src = base + static_cast<size_t>(y) * stride;
                uint8_t* dst = copy->rgba.data() + static_cast<size_t>(y) * width * 4;
                for (int x = 0; x < width; ++x) {
                    // For BGRA the first and third bytes change places: source bytes 10, 20, 30
                    // become 30, 20, 10. The fourth byte is set to 255 whatever the source holds,
                    // so the picture is opaque when saved or shown.
                    dst[4 * x + 0] = rgba ? src[4 * x + 0] : src[4 * x + 2];
                    dst[4 * x + 1] = src[4 * x + 1];
                    dst[4 * x + 2] = rgba ? src[4 * x + 2] : src[4 * x + 0];
                    dst[4 * x + 3] = 255;
                }
            }
        }
    }
    // Pairs with the successful lock above, and is reached for unsupported pixel formats too. base
    // must not be used after it.
    IOSurfaceUnlock(surface, kIOSurfaceLockReadOnly, nullptr);
    return r;
}

// The return value becomes the exit status of the program. Finding no devices prints nothing and
// still counts as success.
int list_devices() {
    auto session = AVCaptureDeviceDiscoverySession::discoverySessionWithDeviceTypes(
        {AVCaptureDeviceTypeBuiltInWideAngleCamera, AVCaptureDeviceTypeExternal}, AVMediaTypeVideo,
        AVCaptureDevicePositionUnspecified);
    if (!session) return 1;
    for (const auto& d : session->devices())
        std::cout << d->localizedName() << '\t' << d->uniqueID() << '\n';
    return 0;
}

struct Camera {
    CMIOObjectID device = 0;
    CMIOStreamID source = 0;
};

// Goes from name to unique ID to device to stream, and starts over from the name every 100 ms, so
// a camera that appears late is found. The deadline is tested after the attempt, so a wait of 0
// still looks once. An interruption ends the search with no result.
std::optional<Camera> find_camera(const std::string& name, double wait_s) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(wait_s);
    while (!interrupted) {
        if (const auto uid = camera::avf_get_device_uuid(name)) {
            if (const auto device = camera::cmio_get_device_with_id(*uid)) {
                // The stream that hands frames to this application is its input stream.
                for (CMIOStreamID s : camera::cmio_get_streams(*device)) {
                    const auto dir = camera::cmio_get_property(
                        s, camera::CMIOObjectPropertyAddress(kCMIOStreamPropertyDirection));
                    UInt32 value = 0;
                    // The property comes as raw bytes, so the size is checked before copying. With
                    // an unexpected size, value stays 0 and the stream is passed over.
                    if (dir && dir->size() == sizeof value)
                        std::memcpy(&value, dir->data(), sizeof value);
                    if (dir && value == 1) return Camera{*device, s};
                }
            }
        }
        if (std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return std::nullopt;
}

// An opened camera: its source stream started, its queue ours.
struct Opened {
    // The holder must hand this to close_camera exactly once, which stops the stream and releases
    // the queue. Copying the struct does not add a reference.
    Camera cam;
    CMSimpleQueueRef queue = nullptr;
};

// Opens the camera within wait_s. A camera that is not there yet, or that refuses the start (its
// extension is starting again, or has no room for this client yet), is tried again until then.
std::optional<Opened> open_camera(const std::string& name, double wait_s, Wakeup& wakeup) {
    using clock = std::chrono::steady_clock;
    // One deadline covers both the searches and the refused starts. With a wait of 10 s and a
    // refusal after 4 s, the next search gets what is left after the pause, about 5.75 s.
    const auto deadline = clock::now() + std::chrono::duration<double>(wait_s);
    bool refused_before = false;
    for (;;) {
        const double left_s = std::chrono::duration<double>(deadline - clock::now()).count();
        // Clamped at 0 because the deadline may pass during the pause; find_camera then still
        // makes one last attempt.
        const auto cam = find_camera(name, std::max(0.0, left_s));
        if (!cam) {
            log_error("plimo-camera-client: no camera named \"", name, "\"");
            return std::nullopt;
        }
        Opened o{*cam, nullptr};
        OSStatus status = CMIOStreamCopyBufferQueue(cam->source, queue_altered, &wakeup, &o.queue);
        // Remembers which call failed, for the message below.
        const char* call = "CMIOStreamCopyBufferQueue";
        if (status == 0 && o.queue) {
            status = CMIODeviceStartStream(cam->device, cam->source);
            if (status == 0) {
                log_info("plimo-camera-client: streaming from \"", name, "\" (device ", cam->device,
                         ", stream ", cam->source, ")");
                return o;
            }
            call = "CMIODeviceStartStream";
            // Each attempt asks for a queue again, so the one from a refused start must be
            // released here or it would leak.
            CFRelease(o.queue);
        }
        // An interruption counts as running out of time, so a signal ends the retries as well.
        const bool out_of_time = interrupted || clock::now() >= deadline;
        // Said once when it starts and once when the wait runs out, not at every attempt.
        if (!refused_before || out_of_time)
            log_error("plimo-camera-client: ", call, " status=", status,
                      out_of_time ? "" : "; trying again");
        if (out_of_time) return std::nullopt;
        refused_before = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
}

void close_camera(Opened& o) {
    // Stopping comes before emptying, so that the loop below is not chasing frames that are still
    // arriving.
    CMIODeviceStopStream(o.cam.device, o.cam.source);
    // Frames still queued are ours to give back.
    while (auto* element = CMSimpleQueueDequeue(o.queue)) CFRelease(element);
    CFRelease(o.queue);
    o.queue = nullptr;
}

// Whether the camera is still there: a device's stream list is readable only while its extension
// runs.
bool camera_present(const Camera& cam) {
    const auto address = camera::CMIOObjectPropertyAddress(kCMIODevicePropertyStreams);
    return CMIOObjectHasProperty(cam.device, &address);
}

// Runs on the GTK thread from a timer. The window is built on the first call, before any frame is
// needed, and the static pointers keep it for later calls. Returning G_SOURCE_CONTINUE keeps the
// timer going.
gboolean show_newest(gpointer data) {
    auto* shown = static_cast<Shown*>(data);
    static GtkWidget* image = nullptr;
    static GtkWidget* window = nullptr;
    if (!window) {
        window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_title(GTK_WINDOW(window), "plimo-camera-client");
        image = gtk_image_new();
        gtk_container_add(GTK_CONTAINER(window), image);
        g_signal_connect(window, "destroy",
                         G_CALLBACK(+[](GtkWidget*, gpointer) { interrupted = true; }), nullptr);
        gtk_widget_show_all(window);
    }
    std::lock_guard g(shown->lock);
    if (!shown->fresh) return G_SOURCE_CONTINUE;
    shown->fresh = false;
    GdkPixbuf* pixbuf =
        gdk_pixbuf_new_from_data(shown->rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, shown->width,
                                 shown->height, shown->width * 4, nullptr, nullptr);
    // The first pixbuf only borrows shown->rgba, which the receiver overwrites once the lock is
    // free. The copy has its own pixels, so the image can go on drawing it.
    GdkPixbuf* copy = gdk_pixbuf_copy(pixbuf);
    gtk_image_set_from_pixbuf(GTK_IMAGE(image), copy);
    // The image widget took its own reference, so both references held here are given up.
    g_object_unref(copy);
    g_object_unref(pixbuf);
    return G_SOURCE_CONTINUE;
}

}  // namespace

// Exits with 2 for a bad command line or a missing display, and with 1 when no camera opened, no
// frame came or the PNG could not be saved.
int main(int argc, char** argv) {
    const auto parsed = parse(argc, argv);
    if (!parsed) {
        std::cerr << kUsage;
        return 2;
    }
    const Options& o = *parsed;
    // The handlers do nothing but set the flag; the loops notice it and the normal cleanup still
    // runs.
    std::signal(SIGINT, [](int) { interrupted = true; });
    std::signal(SIGTERM, [](int) { interrupted = true; });
    if (o.list) return list_devices();
    if (o.window && !gtk_init_check(&argc, &argv)) {
        log_error("plimo-camera-client: no display for --window");
        return 2;
    }

    const auto epoch = plimo::framecode::Epoch::from_environment();
    // Declared before the camera is opened and used again for every reopening, since the stream's
    // callback keeps a pointer to it.
    Wakeup wakeup;
    auto opened = open_camera(o.name, o.wait_s, wakeup);
    if (!opened) return 1;

    // Opened only after the camera, so a run that finds none leaves an existing log untouched.
    std::ofstream log;
    if (o.measuring.log) {
        log.open(*o.measuring.log);
        log << camera_client::kLogHeader;
    }
    // With a window, two threads share what follows: shown is guarded by its lock and
    // receiving_done is atomic. The records, the last picture and the opened camera have no lock;
    // main touches them only after the receiver has been joined.
    Shown shown;
    std::atomic<bool> receiving_done{false};
    std::vector<FrameRecord> records;
    Pixels last;
    bool have_last = false;

    // Runs on its own thread with a window and directly in main without one. Each round checks the
    // camera and the limits, waits briefly for a wakeup, then empties the queue.
    auto receive = [&] {
        const auto start = std::chrono::steady_clock::now();
        // --seconds counts from this moment, while the wait for a first frame counts from start.
        // Neither is reset when the camera is reopened, so time spent looking for it uses up the
        // --seconds limit.
        std::optional<std::chrono::steady_clock::time_point> first;
        // When the last frame came, or when the camera was last seen there without frames.
        auto last_sign = start;
        while (!interrupted) {
            const auto now = std::chrono::steady_clock::now();
            // Asking whether the camera exists is left for quiet spells, at most about once in 250
            // ms; while frames flow, last_sign keeps moving and the question is skipped.
            if (now - last_sign > std::chrono::milliseconds(250)) {
                // Quiet: if the camera went away, find it again (a restarted extension publishes
                // it under a new identifier).
                last_sign = now;
                if (!camera_present(opened->cam)) {
                    log_info("plimo-camera-client: the camera went away; looking for it again");
                    close_camera(*opened);
                    opened = open_camera(o.name, o.wait_s, wakeup);
                    // opened is now empty, which tells main that there is nothing left to close.
                    if (!opened) break;
                    // Reopening can take up to wait_s, so the quiet time starts afresh, and the
                    // loop restarts because now is out of date.
                    last_sign = std::chrono::steady_clock::now();
                    continue;
                }
            }
            if (!first && now - start > std::chrono::duration<double>(o.wait_s)) {
                log_error("plimo-camera-client: no frame within ", o.wait_s, " s");
                break;
            }
            if (first && o.measuring.seconds &&
                now - *first >= std::chrono::duration<double>(*o.measuring.seconds))
                break;
            if (o.measuring.frames && static_cast<long>(records.size()) >= *o.measuring.frames)
                break;
            {
                std::unique_lock g(wakeup.lock);
                // The 20 ms limit lets the checks above run even when no frame comes, so time
                // limits, signals and a vanished camera are noticed.
                wakeup.cv.wait_for(g, std::chrono::milliseconds(20),
                                   [&] { return wakeup.pending; });
                // Cleared before the queue is emptied, not after. A frame that arrives during the
                // emptying sets it again, and the next wait returns at once.
                wakeup.pending = false;
            }
            // A client slower than the camera always finds more queued: SIGTERM must still end it.
            while (!interrupted) {
                auto* element = CMSimpleQueueDequeue(opened->queue);
                if (!element) break;
                last_sign = std::chrono::steady_clock::now();
                auto buffer = static_cast<CMSampleBufferRef>(const_cast<void*>(element));
                const bool want_pixels = o.png || o.window;
                Pixels pixels;
                // The checksum is only ever written to the log, so without a log it is not
                // computed. The RGBA copy is likewise made only for a window or a PNG.
                const Received r = inspect(buffer, want_pixels ? &pixels : nullptr,
                                           log.is_open() && o.measuring.crc, epoch.get());
                // The dequeued buffer is ours to release. This must follow inspect, which reads
                // the pixels in place; whatever is used later has been copied.
                CFRelease(buffer);
                if (!first) first = std::chrono::steady_clock::now();
                records.push_back(r.record);
                if (log.is_open()) {
                    log << r.record.receive_ns << ','
                        << (r.record.presentation_ns ? std::to_string(*r.record.presentation_ns)
                                                     : "")
                        << ','
                        << (r.record.frame_number ? std::to_string(*r.record.frame_number) : "")
                        << ',' << (r.record.send_ns ? std::to_string(*r.record.send_ns) : "") << ','
                        << r.width << ',' << r.height << ',' << r.crc << '\n';
                    // Line by line, so a watcher sees what arrived while this runs.
                    log.flush();
                }
                // An unreadable frame does not replace the last picture, so the PNG shows the last
                // readable one.
                if (want_pixels && r.readable) {
                    if (o.window) {
                        std::lock_guard g(shown.lock);
                        // Copied rather than moved, because the same pixels are moved into last
                        // just below.
                        shown.rgba = pixels.rgba;
                        shown.width = pixels.width;
                        shown.height = pixels.height;
                        shown.fresh = true;
                    }
                    last = std::move(pixels);
                    have_last = true;
                }
                // Checked inside the emptying loop as well, or a backlog would overshoot: with
                // --frames 10, nine recorded and three queued, it stops after one. close_camera
                // releases the other two.
                if (o.measuring.frames && static_cast<long>(records.size()) >= *o.measuring.frames)
                    break;
                // A client slower than the camera still ends on time.
                if (o.measuring.seconds && std::chrono::steady_clock::now() - *first >=
                                               std::chrono::duration<double>(*o.measuring.seconds))
                    break;
            }
        }
        // Every way out of the loop comes through here. Without it the GTK loop would go on
        // running after the receiver had ended.
        receiving_done = true;
    };

    // GTK stays on the main thread, where it was initialised, so the receiving moves to another
    // one.
    if (o.window) {
        std::thread receiver(receive);
        g_timeout_add(15, show_newest, &shown);
        g_timeout_add(
            50,
            [](gpointer d) -> gboolean {
                if (static_cast<std::atomic<bool>*>(d)->load()) {
                    gtk_main_quit();
                    return G_SOURCE_REMOVE;
                }
                return G_SOURCE_CONTINUE;
            },
            &receiving_done);
        gtk_main();
        // The GTK loop may have ended before the receiver did, so the receiver is told to stop. It
        // must be joined before the locals it captured by reference are used or destroyed.
        interrupted = true;
        receiver.join();
    } else {
        receive();
    }

    // Empty when the camera went away and could not be reopened; it was closed already in that
    // case.
    if (opened) close_camera(*opened);

    if (o.png) {
        // A failure here returns before the summary is printed, even if frames were received.
        if (!have_last || !save_png(last, *o.png)) {
            log_error("plimo-camera-client: no frame saved");
            return 1;
        }
    }
    std::cout << camera_client::format_summary(camera_client::summarize(records)) << std::endl;
    return records.empty() ? 1 : 0;
}
