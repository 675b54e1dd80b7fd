#include "decoder.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <thread>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include <libyuv/convert_argb.h>
#include <libyuv/convert_from.h>

#include "base/h264.h"
#include "base/mutex.h"

namespace zelk {
namespace {

// Slice threads only: frame threads would hold each picture back by one frame per thread. Two
// at least, even on one processor: with one thread and units fed one at a time, libavcodec runs
// its error concealment over the rest of the picture after every slice but the last (six times
// the cost of decoding a 4-slice 1440x1080 picture), and without concealment it flags every
// such picture damaged; with slice threads it does neither.
int decoding_threads() {
    unsigned cores = std::thread::hardware_concurrency();
    return static_cast<int>(std::clamp(cores, 2u, 8u));
}

// The decoders alive in the process, so that the log callback can tell whose message it has.
base::Mutex registry_lock;
std::vector<Decoder*>& registry() REQUIRES(registry_lock) {
    static std::vector<Decoder*> decoders;
    return decoders;
}

bool debugging() {
    const char* debug = std::getenv("DEBUG");
    return debug && *debug;
}

}  // namespace

// libavcodec reports damaged slices only through its log: count them per decoder, and keep the
// messages of our decoders off standard error unless debugging (the application logs in its own
// format). Messages of anyone else's FFmpeg use pass on unchanged.
void Decoder::log(void* object, int level, const char* format, va_list args) {
    bool ours = false;
    {
        base::MutexLock lock(registry_lock);
        for (Decoder* d : registry()) {
            if (object == d->context_.get() || object == d->context_->priv_data) {
                ours = true;
                if (level <= AV_LOG_ERROR) d->errors_.fetch_add(1, std::memory_order_relaxed);
                break;
            }
        }
    }
    if (!ours || debugging()) av_log_default_callback(object, level, format, args);
}

void Decoder::ContextFree::operator()(AVCodecContext* c) const {
    avcodec_free_context(&c);
}
void Decoder::FrameFree::operator()(AVFrame* f) const {
    av_frame_free(&f);
}
void Decoder::PacketFree::operator()(AVPacket* p) const {
    av_packet_free(&p);
}
void Decoder::ScalerFree::operator()(SwsContext* s) const {
    sws_freeContext(s);
}

Decoder::Decoder() {
    frame_.reset(av_frame_alloc());
    packet_.reset(av_packet_alloc());
    if (!frame_ || !packet_) throw std::runtime_error("out of memory");
    static std::once_flag installed;
    std::call_once(installed, [] { av_log_set_callback(&Decoder::log); });
    {
        base::MutexLock lock(registry_lock);
        registry().push_back(this);
    }
    try {
        open_context();
    } catch (...) {
        base::MutexLock lock(registry_lock);
        std::erase(registry(), this);
        throw;
    }
}

void Decoder::open_context() {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    if (!codec) throw std::runtime_error("libavcodec has no H.264 decoder");
    std::unique_ptr<AVCodecContext, ContextFree> context(avcodec_alloc_context3(codec));
    if (!context) throw std::runtime_error("out of memory");
    AVCodecContext* c = context.get();
    // No reordering delay beyond what the stream itself declares: a picture leaves the decoder
    // as soon as it is complete, or with B-frames as soon as the reorder depth allows.
    c->flags |= AV_CODEC_FLAG_LOW_DELAY;
    c->has_b_frames = 0;
    // Units arrive one at a time; a picture is complete when its last macroblock row is decoded,
    // not when a packet ends.
    c->flags2 |= AV_CODEC_FLAG2_CHUNKS;
    // Pictures that libavcodec's recovery tracking does not yet find whole come out flagged
    // AV_FRAME_FLAG_CORRUPT rather than not at all, so that they can be handed out on request.
    c->flags |= AV_CODEC_FLAG_OUTPUT_CORRUPT;
    c->thread_type = FF_THREAD_SLICE;
    c->thread_count = decoding_threads();
    {
        // The log callback may look at the context from libavcodec's threads.
        base::MutexLock lock(registry_lock);
        context_.swap(context);
    }
    picture_open_ = picture_damaged_ = recovered_ = awaiting_intra_ = false;
    has_recovery_points_ = false;
    if (avcodec_open2(context_.get(), codec, nullptr) < 0)
        throw std::runtime_error("cannot open the H.264 decoder");
    threads_.store(context_->thread_count, std::memory_order_relaxed);
    // The old context (if any) goes here, outside the lock.
}

Decoder::~Decoder() {
    base::MutexLock lock(registry_lock);
    std::erase(registry(), this);
}

void Decoder::gap() {
    if (recovered_ && !has_recovery_points_) {
        // A flush would drop every reference: until the next I-picture (seconds away in a long
        // GOP) the decoder could only give pictures decoded against nothing.
        awaiting_intra_ = true;
        picture_open_ = picture_damaged_ = recovered_ = false;
        return;
    }
    restart();
}

void Decoder::restart() {
    // A flush also restarts libavcodec's recovery tracking: pictures come out flagged corrupt
    // until an IDR or a recovery point's picture.
    avcodec_flush_buffers(context_.get());
    awaiting_intra_ = false;
    picture_open_ = picture_damaged_ = recovered_ = false;
}

Decoder::Result Decoder::decode(const std::uint8_t* data, std::size_t size) {
    // A unit with nothing after its start code (two start codes back to back) carries nothing
    // to decode; libavcodec would only complain about it.
    const auto body = h264::payload({data, size});
    if (body.empty()) return Result::kNoPicture;
    if (size > static_cast<std::size_t>(INT32_MAX - AV_INPUT_BUFFER_PADDING_SIZE))
        return Result::kError;

    const int type = h264::unit_type(body);
    // Another sequence parameter set starts another stream (a new size, profile or reorder
    // depth): begin it on a fresh decoder, so that nothing of the old one (a raised reorder delay,
    // damage, half a picture) holds the new one back. The pictures the old stream still held
    // back for reordering go with it.
    if (h264::recovery_point(body)) has_recovery_points_ = true;
    if (type == 7) {
        std::vector<std::uint8_t> sps(body.begin(), body.end());
        if (!sps_.empty() && sps != sps_) {
            try {
                open_context();
            } catch (const std::exception&) {
                return Result::kError;
            }
        }
        sps_ = std::move(sps);
    }

    // A unit that opens a new picture while a damaged one never came out (its last slice was
    // lost or broken): libavcodec would refuse every later slice against the unfinished picture,
    // so start afresh; pictures come out again from the next whole one. An undamaged picture that
    // has not come out is only held back for reordering: it stays.
    const bool slice = h264::is_slice(type);
    const bool first_slice = h264::starts_picture(body);
    const bool opens = first_slice || (type >= 6 && type <= 9);
    bool failed = false;
    if (opens && picture_open_ && picture_damaged_) {
        ++damaged_;
        restart();
    }
    if (first_slice && !picture_open_) picture_damaged_ = false;
    if (slice) picture_open_ = true;

    // libavcodec copies a packet that it does not own into padded memory of its own.
    errors_.store(0, std::memory_order_relaxed);
    packet_->data = const_cast<std::uint8_t*>(data);
    packet_->size = static_cast<int>(size);
    int sent = avcodec_send_packet(context_.get(), packet_.get());
    packet_->data = nullptr;
    packet_->size = 0;

    bool picture = false;
    bool damaged_out = false;  // a damaged picture came out of this unit
    failed = sent < 0;
    for (;;) {
        int status = avcodec_receive_frame(context_.get(), frame_.get());
        if (status == AVERROR(EAGAIN) || status == AVERROR_EOF) break;
        if (status < 0) {
            failed = true;
            break;
        }
        picture_open_ = picture_damaged_ = false;
        // Slices that did not decode, or references that were missing. (Concealment is left out:
        // libavcodec 5.1 flags it on intact pictures too when error resilience runs.)
        constexpr int kDamage = FF_DECODE_ERROR_INVALID_BITSTREAM |
                                FF_DECODE_ERROR_MISSING_REFERENCE | FF_DECODE_ERROR_DECODE_SLICES;
        const bool damaged = errors_.load(std::memory_order_relaxed) > 0 || failed ||
                             (frame_->decode_error_flags & kDamage);
        // B-pictures that come out before the picture at which the stream is whole again are
        // displayed before it and may refer to what was lost (an open GOP's leading pictures),
        // though libavcodec 5.1's guess from a lone I-picture calls them whole.
        if (awaiting_intra_ && !damaged && frame_->pict_type == AV_PICTURE_TYPE_I)
            awaiting_intra_ = false;  // every picture shown from here on is decoded whole
        const bool whole = !awaiting_intra_ && !(frame_->flags & AV_FRAME_FLAG_CORRUPT) &&
                           (recovered_ || frame_->pict_type != AV_PICTURE_TYPE_B);
        if (damaged && recovered_) {
            // The caller keeps showing the last good picture.
            ++damaged_;
            damaged_out = true;
        } else if (damaged && !(partial_ && awaiting_intra_)) {
            // Errors of pictures decoded against what was lost (shown only as the best pictures
            // of a stream whose references were kept).
            ++withheld_;
        } else if (whole || partial_) {
            if (convert(frame_.get())) {
                picture = true;
                if (whole) set_partial(false), recovered_ = true;
            } else {
                failed = true;
            }
        } else {
            ++withheld_;
        }
        av_frame_unref(frame_.get());
    }
    if (errors_.load(std::memory_order_relaxed) > 0) failed = true;
    if (damaged_out) {
        // Later pictures refer to the damaged one: start again as after lost units, so that none
        // comes out until the stream is whole again.
        restart();
        return Result::kError;
    }
    if (failed) {
        // While not yet whole again, errors are those of references that were lost: letting go
        // of the pictures held would lose the recovery point held back for reordering.
        if (picture_open_ && recovered_) picture_damaged_ = true;
        return Result::kError;
    }
    return picture ? Result::kPicture : Result::kNoPicture;
}

namespace {

// libyuv's matrix for an 8-bit 4:2:0 picture of this colour description, as libswscale would
// read it (a matrix it does not know is BT.601); null where libswscale must convert: another
// layout, a matrix libyuv lacks (FCC, SMPTE 240M), and limited-range BT.709 and BT.2020, whose
// constants in Debian 12's libyuv are off by up to 12 and 15 steps on colours in the gamut (its
// BT.601 and full-range ones are within 2).
const libyuv::YuvConstants* libyuv_matrix(const AVFrame* frame, bool full_range) {
    if (frame->format != AV_PIX_FMT_YUV420P && frame->format != AV_PIX_FMT_YUVJ420P) return nullptr;
    switch (frame->colorspace) {
        case AVCOL_SPC_BT709:
            return full_range ? &libyuv::kYuvF709Constants : nullptr;
        case AVCOL_SPC_BT2020_NCL:
        case AVCOL_SPC_BT2020_CL:
            return full_range ? &libyuv::kYuvV2020Constants : nullptr;
        case AVCOL_SPC_FCC:
        case AVCOL_SPC_SMPTE240M:
            return nullptr;
        default:
            return full_range ? &libyuv::kYuvJPEGConstants : &libyuv::kYuvI601Constants;
    }
}

}  // namespace

bool Decoder::convert(const AVFrame* frame) {
    const int w = frame->width, h = frame->height;
    if (w <= 0 || h <= 0) return false;
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(frame->format));
    const bool full_range = frame->color_range == AVCOL_RANGE_JPEG ||
                            (desc && std::string_view(desc->name).starts_with("yuvj"));
    // libyuv where it has the matrix: the same picture as libswscale's (within a step or two of
    // rounding) in some two thirds of the time (bench_convert_turn).
    const libyuv::YuvConstants* matrix = libyuv_matrix(frame, full_range);
    const int key[5] = {w, h, frame->format, frame->colorspace, frame->color_range};
    if (!matrix && (!scaler_ || !std::equal(key, key + 5, scaler_key_))) {
        scaler_.reset(sws_getContext(w, h, static_cast<AVPixelFormat>(frame->format), w, h,
                                     AV_PIX_FMT_BGRA, SWS_BICUBIC, nullptr, nullptr, nullptr));
        if (!scaler_) return false;
        // Honour the colour matrix and range that the stream signals (BT.601 when it says none).
        int* inv_table;
        int* table;
        int src_range, dst_range, brightness, contrast, saturation;
        if (sws_getColorspaceDetails(scaler_.get(), &inv_table, &src_range, &table, &dst_range,
                                     &brightness, &contrast, &saturation) >= 0) {
            const int* coefficients = sws_getCoefficients(
                frame->colorspace == AVCOL_SPC_UNSPECIFIED ? SWS_CS_DEFAULT : frame->colorspace);
            sws_setColorspaceDetails(scaler_.get(), coefficients, full_range ? 1 : 0, table,
                                     dst_range, brightness, contrast, saturation);
        }
        std::copy(key, key + 5, scaler_key_);
    }

    // BT.601 in two planes: a copy of the decoder's planes, a third of the bytes of BGRA; the
    // caller's renderer converts them as it turns the picture.
    const OSType planar = !planar_                               ? 0
                          : matrix == &libyuv::kYuvI601Constants ? kVideoRange420
                          : matrix == &libyuv::kYuvJPEGConstants ? kFullRange420
                                                                 : 0;
    IOSurfaceRef target = pool_.acquire(w, h, planar ? planar : kSurfacePixelFormat);
    if (!target) return false;
    IOSurfaceLock(target, 0, nullptr);
    bool whole;
    if (planar) {
        whole = libyuv::I420ToNV12(
                    frame->data[0], frame->linesize[0], frame->data[1], frame->linesize[1],
                    frame->data[2], frame->linesize[2],
                    static_cast<std::uint8_t*>(IOSurfaceGetBaseAddressOfPlane(target, 0)),
                    static_cast<int>(IOSurfaceGetBytesPerRowOfPlane(target, 0)),
                    static_cast<std::uint8_t*>(IOSurfaceGetBaseAddressOfPlane(target, 1)),
                    static_cast<int>(IOSurfaceGetBytesPerRowOfPlane(target, 1)), w, h) == 0;
    } else if (matrix) {
        // libyuv's ARGB is B, G, R, A in memory: the surfaces' BGRA.
        whole = libyuv::I420ToARGBMatrix(
                    frame->data[0], frame->linesize[0], frame->data[1], frame->linesize[1],
                    frame->data[2], frame->linesize[2],
                    static_cast<std::uint8_t*>(IOSurfaceGetBaseAddress(target)),
                    static_cast<int>(IOSurfaceGetBytesPerRow(target)), matrix, w, h) == 0;
    } else {
        std::uint8_t* dst[4] = {static_cast<std::uint8_t*>(IOSurfaceGetBaseAddress(target)),
                                nullptr, nullptr, nullptr};
        int dst_stride[4] = {static_cast<int>(IOSurfaceGetBytesPerRow(target)), 0, 0, 0};
        whole = sws_scale(scaler_.get(), frame->data, frame->linesize, 0, h, dst, dst_stride) == h;
    }
    IOSurfaceUnlock(target, 0, nullptr);
    if (!whole) return false;
    surface_ = target;
    width_ = w;
    height_ = h;
    ++pictures_;
    return true;
}

}  // namespace zelk
