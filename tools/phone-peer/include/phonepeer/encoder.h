// H.264 encoding with libx264 through libavcodec, tuned for zero latency: every picture comes
// out of encode() at once, as the units of one access unit.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "phonepeer/annexb.h"

struct AVCodecContext;
struct AVFrame;
struct AVPacket;

namespace plimo::phonepeer {

struct EncoderSettings {
    int width = 640;
    int height = 480;
    int fps = 30;
    std::int64_t bitrate = 2'000'000;  // bits per second
    std::string profile = "high";      // baseline, main or high
    int idr_interval = 60;             // pictures from one IDR to the next
    int slices = 1;                    // slices per picture
    std::optional<bool> cabac;         // entropy coder; unset: the profile's default
    std::string preset = "veryfast";
    // B-frames between references. Pictures then leave the encoder up to this many pictures
    // late, in decoding order; 0 gives zero-latency encoding.
    int bframes = 0;
    // More x264 options ("key=value:..."), applied last so that they override the ones above:
    // other encoders' ways of refreshing a stream (intra-refresh=1, open-gop=1, keyint=600,
    // repeat-headers=0).
    std::string x264_params;
    // Parameter sets only once, before the first picture, as encoders that keep them out of the
    // stream after its start do (default: before every IDR).
    bool headers_once = false;
};

class Encoder {
  public:
    // Throws std::invalid_argument for settings libx264 refuses, std::runtime_error otherwise.
    explicit Encoder(const EncoderSettings& settings);
    ~Encoder();
    Encoder(const Encoder&) = delete;
    Encoder& operator=(const Encoder&) = delete;

    const EncoderSettings& settings() const { return settings_; }

    // The YUV 4:2:0 picture to draw the next frame into (width x height, BT.601 limited range).
    AVFrame* picture() { return frame_.get(); }

    // Encodes picture() and returns the units of the access units that are ready, without start
    // codes: exactly its own without B-frames, none or several with them.
    std::vector<Bytes> encode();
    // The units of every picture the encoder still holds back (B-frames); the encoder takes no
    // further pictures afterwards.
    std::vector<Bytes> flush();

  private:
    std::vector<Bytes> receive();

    struct FrameFree {
        void operator()(AVFrame* f) const;
    };
    struct ContextFree {
        void operator()(AVCodecContext* c) const;
    };
    struct PacketFree {
        void operator()(AVPacket* p) const;
    };
    EncoderSettings settings_;
    std::unique_ptr<AVCodecContext, ContextFree> context_;
    std::unique_ptr<AVFrame, FrameFree> frame_;
    std::unique_ptr<AVPacket, PacketFree> packet_;
    std::int64_t pts_ = 0;
    // The parameter sets still to send before the next picture (headers_once).
    std::vector<Bytes> headers_;
};

// Encodes `count` pictures of the moving test pattern, each stamped with its frame number (send
// time = frame number), into one Annex B stream with 4-byte start codes.
Bytes encode_test_stream(const EncoderSettings& settings, int count);

}  // namespace plimo::phonepeer
