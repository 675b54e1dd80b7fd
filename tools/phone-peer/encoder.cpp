/*
 * Runs libx264 through libavcodec and returns its output as units without start codes. The
 * constructor checks the settings and opens the codec. The caller then draws into the one shared
 * frame before each encode(), which sends it with the next timestamp and lets receive() collect
 * whatever packets are ready. flush() must come last, because a draining codec takes no more
 * frames. Parameter sets held back by headers_once wait in headers_ until the first packet
 * arrives.
 */
#include "phonepeer/encoder.h"

#include <stdexcept>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
}

#include "phonepeer/pattern.h"

namespace plimo::phonepeer {
namespace {

std::string av_error(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return text;
}

}  // namespace

// av_frame_free also nulls the pointer it is given, which here is only the local copy.
void Encoder::FrameFree::operator()(AVFrame* f) const {
    av_frame_free(&f);
}
void Encoder::ContextFree::operator()(AVCodecContext* c) const {
    avcodec_free_context(&c);
}
void Encoder::PacketFree::operator()(AVPacket* p) const {
    av_packet_free(&p);
}

Encoder::Encoder(const EncoderSettings& settings) : settings_(settings) {
    // The 4:2:0 chroma planes have half the width and height, so odd sizes are refused.
    if (settings.width <= 0 || settings.height <= 0 || settings.width % 2 || settings.height % 2) {
        throw std::invalid_argument("picture size must be positive and even");
    }
    if (settings.fps <= 0 || settings.bitrate <= 0 || settings.idr_interval <= 0 ||
        settings.slices <= 0) {
        throw std::invalid_argument(
            "frame rate, bitrate, IDR interval and slices must be positive");
    }
    if (settings.bframes < 0 || settings.bframes > 16) {
        throw std::invalid_argument("B-frames must be from 0 to 16");
    }
    if (settings.bframes > 0 && settings.profile == "baseline") {
        throw std::invalid_argument("the baseline profile has no B-frames");
    }
    if (settings.profile != "baseline" && settings.profile != "main" &&
        settings.profile != "high") {
        throw std::invalid_argument("profile must be baseline, main or high");
    }
    const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
    if (!codec) throw std::runtime_error("libavcodec has no libx264 encoder");
    context_.reset(avcodec_alloc_context3(codec));
    frame_.reset(av_frame_alloc());
    packet_.reset(av_packet_alloc());
    if (!context_ || !frame_ || !packet_) throw std::runtime_error("out of memory");

    AVCodecContext* c = context_.get();
    c->width = settings.width;
    c->height = settings.height;
    c->pix_fmt = AV_PIX_FMT_YUV420P;
    // One tick is one picture, which lets encode() count timestamps in whole pictures: at 30 fps,
    // pts 60 is two seconds.
    c->time_base = AVRational{1, settings.fps};
    c->framerate = AVRational{settings.fps, 1};
    c->bit_rate = settings.bitrate;
    c->gop_size = settings.idr_interval;
    c->keyint_min = settings.idr_interval;
    c->max_b_frames = settings.bframes;
    c->slices = settings.slices;
    // One encoder thread: x264's sliced threads would otherwise decide the slice count.
    c->thread_count = 1;
    // libavcodec's x264 then writes the parameter sets into the extradata, not into the stream.
    if (settings.headers_once) c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;

    // Options are joined by colons. With bframes = 2, cabac unset and no extra options, the result
    // is "scenecut=0:repeat-headers=1:bframes=2:b-adapt=0:rc-lookahead=3".
    std::string params = "scenecut=0:repeat-headers=1";
    if (settings.cabac) params += *settings.cabac ? ":cabac=1" : ":cabac=0";
    // Zero latency forbids B-frames; with them, a fixed pattern of exactly that many between
    // references, as a camera's hardware encoder makes.
    if (settings.bframes > 0)
        params += ":bframes=" + std::to_string(settings.bframes) +
                  ":b-adapt=0:rc-lookahead=" + std::to_string(settings.bframes + 1);
    if (!settings.x264_params.empty()) params += ":" + settings.x264_params;
    // libavcodec's x264 writes the range from the context over x264's own "range" parameter.
    if ((":" + settings.x264_params + ":").find(":range=pc:") != std::string::npos)
        c->color_range = AVCOL_RANGE_JPEG;
    AVDictionary* options = nullptr;
    av_dict_set(&options, "preset", settings.preset.c_str(), 0);
    if (settings.bframes == 0) av_dict_set(&options, "tune", "zerolatency", 0);
    av_dict_set(&options, "profile", settings.profile.c_str(), 0);
    av_dict_set(&options, "x264-params", params.c_str(), 0);
    int status = avcodec_open2(c, codec, &options);
    // avcodec_open2 leaves the entries it did not use in the dictionary, which is still ours to
    // free, and this has to happen before the throw below.
    av_dict_free(&options);
    if (status < 0)
        throw std::invalid_argument("libx264 refused the settings: " + av_error(status));
    if (settings.headers_once) {
        for (auto unit : split_units({c->extradata, static_cast<std::size_t>(c->extradata_size)}))
            headers_.emplace_back(unit.begin(), unit.end());
    }

    // av_frame_get_buffer sizes the planes from these three fields, so they must be set first.
    frame_->format = AV_PIX_FMT_YUV420P;
    frame_->width = settings.width;
    frame_->height = settings.height;
    if (av_frame_get_buffer(frame_.get(), 0) < 0) throw std::runtime_error("out of memory");
}

Encoder::~Encoder() = default;

std::vector<Bytes> Encoder::encode() {
    frame_->pts = pts_++;
    int status = avcodec_send_frame(context_.get(), frame_.get());
    if (status < 0) throw std::runtime_error("encoding failed: " + av_error(status));
    auto units = receive();
    // The next picture is drawn into the same frame: make sure the encoder does not still hold it.
    if (av_frame_make_writable(frame_.get()) < 0) throw std::runtime_error("out of memory");
    return units;
}

std::vector<Bytes> Encoder::flush() {
    // A null frame starts draining. A repeated flush() gets AVERROR_EOF here, which is tolerated,
    // and returns no units.
    int status = avcodec_send_frame(context_.get(), nullptr);
    if (status < 0 && status != AVERROR_EOF)
        throw std::runtime_error("encoding failed: " + av_error(status));
    return receive();
}

std::vector<Bytes> Encoder::receive() {
    std::vector<Bytes> units;
    int status;
    // With B-frames the first calls may find no packet. They return nothing and leave the
    // parameter sets in place, so the sets still come directly before the first picture.
    if (!headers_.empty()) {
        // Before the first picture only; the encoder's first packet is never empty.
        if (avcodec_receive_packet(context_.get(), packet_.get()) != 0) return units;
        units = std::move(headers_);
        // A vector's content is unspecified after being moved from by assignment; clearing it
        // ensures that the sets go out once.
        headers_.clear();
        for (auto unit : split_units({packet_->data, static_cast<std::size_t>(packet_->size)}))
            units.emplace_back(unit.begin(), unit.end());
        av_packet_unref(packet_.get());
    }
    while ((status = avcodec_receive_packet(context_.get(), packet_.get())) == 0) {
        for (auto unit : split_units({packet_->data, static_cast<std::size_t>(packet_->size)})) {
            // split_units() returns views into the packet, so the bytes are copied before the
            // unref below releases them.
            units.emplace_back(unit.begin(), unit.end());
        }
        av_packet_unref(packet_.get());
    }
    // EAGAIN means the encoder wants another picture first, and EOF that draining is complete;
    // both end the loop normally.
    if (status != AVERROR(EAGAIN) && status != AVERROR_EOF)
        throw std::runtime_error("encoding failed: " + av_error(status));
    return units;
}

Bytes encode_test_stream(const EncoderSettings& settings, int count) {
    Encoder encoder(settings);
    TestPattern pattern(settings.width, settings.height);
    Bytes stream;
    for (int n = 0; n < count; ++n) {
        pattern.draw(encoder.picture(), static_cast<std::uint32_t>(n),
                     static_cast<std::uint64_t>(n), 0);
        for (const auto& unit : encoder.encode()) append_unit(stream, unit);
    }
    // With B-frames the last pictures come out only here; without this call the stream would lose
    // its end.
    for (const auto& unit : encoder.flush()) append_unit(stream, unit);
    return stream;
}

}  // namespace plimo::phonepeer
