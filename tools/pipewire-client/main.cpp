// plimo-pipewire-client: a camera application that reads a PipeWire video source directly, the way
// browsers and streaming studios do, and reports what plimo-camera-client reports (rate, repeats,
// drops, latency from the frame codes), with the same per-frame log. It reads the pixels where
// PipeWire maps them, so it measures the node's own road without a further copy.
#include "base/log.h"
#include "stats.h"

#include <framecode/framecode.h>
#include <pipewire/pipewire.h>
#include <spa/buffer/meta.h>
#include <spa/param/video/format-utils.h>
#include <zlib.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

namespace {

// Reads frames from a PipeWire stream and measures them. main() offers four raw 32-bit formats,
// connects, and then runs a single main loop on which the callbacks do the work through one shared
// Client. The agreed format reaches on_param_changed, which asks for buffers and sets negotiated;
// on_process then turns each usable buffer into a FrameRecord and, if asked, a log line. The loop
// ends when on_process reaches a limit, on_tick sees no first frame in time, the stream fails or a
// signal arrives. After that main() prints the summary from the records.
constexpr const char* kUsage =
    "usage: plimo-pipewire-client --target NODE [options]\n"
    "  --target NODE      node.name (or object serial) of the video source to read\n"
    "  --frames N         stop after N frames\n"
    "  --seconds T        stop T seconds after the first frame (default 5 when no --frames)\n"
    "  --wait T           seconds to wait for the first frame (default 10)\n"
    "  --log PATH         write one CSV line per frame (receipt, time stamp, code, size, CRC-32)\n"
    "  --no-crc           skip the checksums\n";

struct Options {
    std::string target;
    double wait_s = 10;
    camera_client::Measuring measuring;
};

// The shared parser fills the measuring options and hands the flags of this tool to the lambda,
// where returning false marks a flag as unknown. An empty result makes main() print the usage and
// exit with 2.
std::optional<Options> parse(int argc, char** argv) {
    Options o;
    const bool read = camera_client::parse_command_line(
        argc, argv, {}, o.measuring, [&](const std::string& flag, const std::string& value) {
            if (flag == "--target") {
                o.target = value;
            } else if (flag == "--wait") {
                o.wait_s = std::stod(value);
            } else {
                return false;
            }
            return true;
        });
    // Written as a negated >= so that a NaN wait is refused along with negative ones; 0 is
    // accepted.
    if (!read || o.target.empty() || !(o.wait_s >= 0)) return std::nullopt;
    // The default applies only when neither limit is given. With both set, whichever is reached
    // first stops the run.
    if (!o.measuring.frames && !o.measuring.seconds) o.measuring.seconds = 5;
    return o;
}

// State shared by the callbacks, which receive its address as their data pointer, so it must stay
// in place until the stream and the loop are destroyed.
struct Client {
    Options options;
    pw_main_loop* loop = nullptr;
    pw_stream* stream = nullptr;
    spa_hook listener{};
    spa_video_info_raw format{};
    // False until a format has been parsed and buffers asked for; on_process records nothing
    // before that.
    bool negotiated = false;
    std::ofstream log;
    std::vector<camera_client::FrameRecord> records;
    // Receipt time of the first recorded frame. While it is empty on_tick checks the wait; once
    // set, it is the zero point for --seconds.
    std::optional<uint64_t> first_ns;
    uint64_t start_ns = 0;
    std::string failure;
};

void on_param_changed(void* data, uint32_t id, const spa_pod* param) {
    auto& c = *static_cast<Client*>(data);
    if (id != SPA_PARAM_Format || !param) return;
    // Cleared before parsing, so a format that cannot be parsed leaves on_process skipping frames
    // instead of reading them with wrong dimensions.
    c.negotiated = false;
    if (spa_format_video_raw_parse(param, &c.format) < 0) return;
    // Each offered format takes four bytes per pixel: 1440x1080 gives a stride of 5760 and a
    // buffer size of 6220800 bytes.
    const int stride = static_cast<int>(c.format.size.width) * 4;
    uint8_t buffer[1024];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
    const spa_pod* params[2];
    // One block per buffer, because on_process reads datas[0] alone. Eight buffers are preferred,
    // and anything from 2 to 16 is accepted.
    params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers,
        SPA_POD_CHOICE_RANGE_Int(8, 2, 16), SPA_PARAM_BUFFERS_blocks, SPA_POD_Int(1),
        SPA_PARAM_BUFFERS_size, SPA_POD_Int(stride * static_cast<int>(c.format.size.height)),
        SPA_PARAM_BUFFERS_stride, SPA_POD_Int(stride), SPA_PARAM_BUFFERS_dataType,
        SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemFd) | (1 << SPA_DATA_MemPtr))));
    // Asks for the header metadata, from which on_process takes the presentation time.
    params[1] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type,
        SPA_POD_Id(SPA_META_Header), SPA_PARAM_META_size, SPA_POD_Int(sizeof(spa_meta_header))));
    pw_stream_update_params(c.stream, params, 2);
    c.negotiated = true;
}

// Only the error state matters here. The message is kept in failure and logged by main() once the
// loop has ended.
void on_state_changed(void* data, pw_stream_state, pw_stream_state state, const char* error) {
    auto& c = *static_cast<Client*>(data);
    if (state == PW_STREAM_STATE_ERROR) {
        c.failure = std::string("stream error: ") + (error ? error : "unknown");
        pw_main_loop_quit(c.loop);
    }
}

void on_process(void* data) {
    auto& c = *static_cast<Client*>(data);
    // Drains everything queued, since one call may find several buffers waiting.
    while (pw_buffer* b = pw_stream_dequeue_buffer(c.stream)) {
        // Taken before decoding and checksumming, so their cost does not count as latency.
        const uint64_t receive_ns = camera_client::now_ns();
        spa_buffer* buf = b->buffer;
        const spa_data& d = buf->datas[0];
        const int width = static_cast<int>(c.format.size.width);
        const int height = static_cast<int>(c.format.size.height);
        // A producer may leave the stride at 0; rows are then taken as tightly packed.
        const int stride = d.chunk->stride > 0 ? d.chunk->stride : width * 4;
        const auto* pixels = static_cast<const uint8_t*>(d.data);
        // Buffers without mapped pixels or with less than a full image are not recorded, but still
        // go back to the stream below.
        if (c.negotiated && pixels &&
            d.chunk->size >= static_cast<uint32_t>(stride) * static_cast<uint32_t>(height)) {
            pixels += d.chunk->offset;
            camera_client::FrameRecord r;
            r.receive_ns = receive_ns;
            // The header may be absent, and a negative pts means no time is known; in both cases
            // presentation_ns stays empty.
            if (auto* h = static_cast<spa_meta_header*>(
                    spa_buffer_find_meta_data(buf, SPA_META_Header, sizeof(spa_meta_header))))
                if (h->pts >= 0) r.presentation_ns = h->pts;
            const bool rgb = c.format.format == SPA_VIDEO_FORMAT_RGBx ||
                             c.format.format == SPA_VIDEO_FORMAT_RGBA;
            const auto reading = plimo::framecode::decode(
                pixels, width, height, stride,
                rgb ? plimo::framecode::PixelFormat::kRGBA : plimo::framecode::PixelFormat::kBGRA);
            if (reading) {
                r.frame_number = reading->stamp.frame_number;
                r.send_ns = reading->stamp.send_time_ns;
            }
            uint32_t crc = 0;
            if (c.options.measuring.crc) {
                uLong sum = crc32(0L, Z_NULL, 0);
                // Sums row by row over width * 4 bytes, so padding does not affect the result:
                // with a width of 1440 and a stride of 6144, the last 384 bytes of each row are
                // left out.
                for (int y = 0; y < height; ++y)
                    sum = crc32(sum, pixels + static_cast<size_t>(y) * stride,
                                static_cast<uInt>(width) * 4);
                crc = static_cast<uint32_t>(sum);
            }
            if (!c.first_ns) c.first_ns = receive_ns;
            c.records.push_back(r);
            if (c.log.is_open()) {
                // Values that are missing become empty fields, which keeps the column count fixed.
                // With --no-crc the last column is 0.
                c.log << r.receive_ns << ','
                      << (r.presentation_ns ? std::to_string(*r.presentation_ns) : "") << ','
                      << (r.frame_number ? std::to_string(*r.frame_number) : "") << ','
                      << (r.send_ns ? std::to_string(*r.send_ns) : "") << ',' << width << ','
                      << height << ',' << crc << '\n';
            }
        }
        // Every dequeued buffer is returned, recorded or not, or the producer would run out. The
        // pixels must not be read after this.
        pw_stream_queue_buffer(c.stream, b);
        const auto& o = c.options;
        // Both limits look at recorded frames only: the count is records.size(), and the time runs
        // from first_ns, so a slow start does not shorten the measurement.
        if ((o.measuring.frames && static_cast<long>(c.records.size()) >= *o.measuring.frames) ||
            (o.measuring.seconds && c.first_ns &&
             receive_ns - *c.first_ns >= static_cast<uint64_t>(*o.measuring.seconds * 1e9))) {
            pw_main_loop_quit(c.loop);
            return;
        }
    }
}

// Runs ten times a second and enforces --wait, counted from start_ns. It does nothing more once a
// frame has been recorded.
void on_tick(void* data, uint64_t) {
    auto& c = *static_cast<Client*>(data);
    if (!c.first_ns &&
        camera_client::now_ns() - c.start_ns > static_cast<uint64_t>(c.options.wait_s * 1e9)) {
        c.failure = "no frame within the wait";
        pw_main_loop_quit(c.loop);
    }
}

// The loop delivers the signal as an ordinary callback, so quitting here is allowed. main() then
// goes on to print the summary of what was read so far.
void on_signal(void* data, int) {
    pw_main_loop_quit(static_cast<Client*>(data)->loop);
}

}  // namespace

int main(int argc, char** argv) {
    const auto parsed = parse(argc, argv);
    if (!parsed) {
        std::cerr << kUsage;
        return 2;
    }
    pw_init(nullptr, nullptr);
    Client c;
    c.options = *parsed;
    if (c.options.measuring.log) {
        c.log.open(*c.options.measuring.log);
        c.log << camera_client::kLogHeader;
    }
    c.loop = pw_main_loop_new(nullptr);
    pw_loop* loop = pw_main_loop_get_loop(c.loop);
    pw_loop_add_signal(loop, SIGINT, on_signal, &c);
    pw_loop_add_signal(loop, SIGTERM, on_signal, &c);
    spa_source* tick = pw_loop_add_timer(loop, on_tick, &c);
    // 100000000 ns is 0.1 s, used both for the first expiry and for the repeat; the final false
    // makes the times relative.
    timespec interval{0, 100000000};
    pw_loop_update_timer(loop, tick, &interval, &interval, false);

    pw_stream_events events{};
    events.version = PW_VERSION_STREAM_EVENTS;
    events.state_changed = on_state_changed;
    events.param_changed = on_param_changed;
    events.process = on_process;
    c.stream = pw_stream_new_simple(
        loop, "plimo-pipewire-client",
        pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture",
                          PW_KEY_MEDIA_ROLE, "Camera", PW_KEY_TARGET_OBJECT,
                          c.options.target.c_str(), nullptr),
        &events, &c);
    if (!c.stream) {
        log_error("plimo-pipewire-client: cannot make a stream: ", std::strerror(errno));
        return 1;
    }
    uint8_t buffer[1024];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
    spa_rectangle min_size = SPA_RECTANGLE(1, 1), max_size = SPA_RECTANGLE(16384, 16384),
                  def_size = SPA_RECTANGLE(1440, 1080);
    spa_fraction min_rate = SPA_FRACTION(0, 1), max_rate = SPA_FRACTION(1000, 1),
                 def_rate = SPA_FRACTION(60, 1);
    const spa_pod* params[1];
    // The 5 counts the default BGRx as well as the four alternatives after it. A format added here
    // must have four bytes per pixel and be matched by the channel order chosen in on_process. The
    // pod lies in buffer, which must live until the connect call.
    params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType,
        SPA_POD_Id(SPA_MEDIA_TYPE_video), SPA_FORMAT_mediaSubtype,
        SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
        SPA_POD_CHOICE_ENUM_Id(5, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRx,
                               SPA_VIDEO_FORMAT_BGRA, SPA_VIDEO_FORMAT_RGBx, SPA_VIDEO_FORMAT_RGBA),
        SPA_FORMAT_VIDEO_size, SPA_POD_CHOICE_RANGE_Rectangle(&def_size, &min_size, &max_size),
        SPA_FORMAT_VIDEO_framerate,
        SPA_POD_CHOICE_RANGE_Fraction(&def_rate, &min_rate, &max_rate)));
    c.start_ns = camera_client::now_ns();
    // MAP_BUFFERS makes PipeWire map the memory, so that on_process finds the pixels at
    // datas[0].data.
    if (pw_stream_connect(
            c.stream, PW_DIRECTION_INPUT, PW_ID_ANY,
            static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS),
            params, 1) < 0) {
        log_error("plimo-pipewire-client: cannot connect the stream");
        return 1;
    }
    pw_main_loop_run(c.loop);
    // The stream and the timer belong to the loop, so they go before it.
    pw_stream_destroy(c.stream);
    pw_loop_destroy_source(loop, tick);
    pw_main_loop_destroy(c.loop);
    c.log.flush();
    if (!c.failure.empty()) log_error("plimo-pipewire-client: ", c.failure);
    std::cout << camera_client::format_summary(camera_client::summarize(c.records)) << std::endl;
    // The status depends on the records alone: 0 if at least one frame was recorded, otherwise 1.
    return c.records.empty() ? 1 : 0;
}
