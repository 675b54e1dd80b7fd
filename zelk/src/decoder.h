// The H.264 decoder behind a ZelkVideo: libavcodec fed one NAL unit at a time, pictures handed
// out the moment libavcodec releases them (the unit that completes them, or with B-frames as
// many pictures later as the stream's reorder depth), converted by libyuv (libswscale for the
// layouts and matrices libyuv lacks) straight into pooled surfaces. A new stream (another sequence
// parameter set) starts on a fresh decoder. Only whole pictures leave: libavcodec's own recovery
// tracking (restarted by a flush after a gap or after damage) says which pictures were decoded
// against references that never arrived, its frame flags and log say which were damaged.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "surface_pool.h"

struct AVCodecContext;
struct AVFrame;
struct AVPacket;
struct SwsContext;

namespace zelk {

class Decoder {
  public:
    // Throws std::runtime_error when libavcodec cannot set up an H.264 decoder.
    Decoder();
    ~Decoder();
    Decoder(const Decoder&) = delete;
    Decoder& operator=(const Decoder&) = delete;

    enum class Result { kNoPicture, kPicture, kError };
    Result decode(const std::uint8_t* data, std::size_t size);

    // Units were lost before the next one: forget the pictures held, and hand out pictures again
    // from the first whole one.
    void gap();
    // Lets go of every picture held and starts libavcodec's recovery tracking again.
    void restart();
    // Hand out pictures that are not whole only for lack of references, until a whole one comes.
    void set_partial(bool on) { partial_.store(on, std::memory_order_relaxed); }
    // These four may be read from another thread than the decoding one.
    bool partial() const { return partial_.load(std::memory_order_relaxed); }
    long long withheld() const { return withheld_.load(std::memory_order_relaxed); }
    long long damaged() const { return damaged_.load(std::memory_order_relaxed); }
    long long pictures() const { return pictures_.load(std::memory_order_relaxed); }
    int threads() const { return threads_.load(std::memory_order_relaxed); }

    // Whole pictures in BT.601 colours come out in two-plane 4:2:0 surfaces ('420v', '420f'), as
    // a hardware decoder hands them, for a caller whose renderer converts while it turns; others
    // (and every picture when off) in BGRA. Set before the first unit.
    void set_planar(bool on) { planar_ = on; }

    IOSurfaceRef surface() const { return surface_; }
    int width() const { return width_; }
    int height() const { return height_; }

  private:
    // A libavcodec context set up for unit-by-unit, low-delay decoding.
    void open_context();
    bool convert(const AVFrame* frame);
    static void log(void* object, int level, const char* format, va_list args);

    struct ContextFree {
        void operator()(AVCodecContext* c) const;
    };
    struct FrameFree {
        void operator()(AVFrame* f) const;
    };
    struct PacketFree {
        void operator()(AVPacket* p) const;
    };
    struct ScalerFree {
        void operator()(SwsContext* s) const;
    };
    // Replaced under the registry's lock, which the log callback holds while it looks at it from
    // libavcodec's threads; read without it by the decoder's own thread, the only one that
    // replaces it. One lock cannot say both, so it carries no annotation.
    std::unique_ptr<AVCodecContext, ContextFree> context_;
    std::unique_ptr<AVFrame, FrameFree> frame_;
    std::unique_ptr<AVPacket, PacketFree> packet_;
    std::unique_ptr<SwsContext, ScalerFree> scaler_;
    // The source the scaler was made for: a new size, format or colour description needs a new one.
    int scaler_key_[5] = {-1, -1, -1, -1, -1};
    SurfacePool pool_;
    bool planar_ = false;
    IOSurfaceRef surface_ = nullptr;  // newest picture; the pool holds the reference
    int width_ = 0;
    int height_ = 0;
    std::atomic<long long> pictures_{0};
    std::atomic<int> threads_{0};
    // A slice went in and its picture has not come out yet (with B-frames a whole picture may
    // stay in libavcodec, held back for reordering).
    bool picture_open_ = false;
    // Decoding reported an error since the open picture began: it may never come out.
    bool picture_damaged_ = false;
    std::atomic<bool> partial_{false};
    // A whole picture came out since the decoder started or last let go of its pictures.
    bool recovered_ = false;
    // The stream marks recovery points (an encoder that refreshes by intra refresh does): after
    // lost units libavcodec's own recovery tracking finds the picture that is whole again.
    bool has_recovery_points_ = false;
    // Lost units in a stream without recovery points: the decoder keeps its references (so
    // that its best pictures are the old ones mended where bytes were lost, not pictures
    // decoded against nothing), and the stream is whole again from the next I-picture on.
    bool awaiting_intra_ = false;
    std::atomic<long long> withheld_{0};  // pictures not whole, held back
    std::atomic<long long> damaged_{0};   // damaged pictures, held back
    // The payload of the last sequence parameter set: another one starts a new stream.
    std::vector<std::uint8_t> sps_;
    // Errors that libavcodec reported while decoding the current unit. Written by libavcodec's
    // slice threads through log(), read by the decoding thread after they have finished.
    std::atomic<int> errors_{0};
};

}  // namespace zelk
