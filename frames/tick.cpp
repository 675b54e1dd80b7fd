#include "tick.h"

#include <CoreFoundation/CoreFoundation.h>
#include <CoreVideo/CoreVideo.h>
#include <dispatch/dispatch.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <string>

#include "base/h264.h"
#include "base/log.h"
#include "cf/surface.h"
#include "stream/metadata.h"

std::pair<int, int> FrameSurface::size() const {
    return iosurface_size(*this);
}

std::pair<int, int> iosurface_size(IOSurfaceRef surface) {
    if (!surface) throw std::invalid_argument("size of no surface");
    return {static_cast<int>(IOSurfaceGetWidth(surface)),
            static_cast<int>(IOSurfaceGetHeight(surface))};
}

std::pair<int, int> iosurface_size(const FrameSurface& surface) {
    return iosurface_size(surface.get());
}

FrameSurface SurfacePool::take(long long width, long long height, OSType format,
                               std::size_t element, std::size_t row) {
    auto fits = [&](IOSurfaceRef s) {
        return static_cast<long long>(IOSurfaceGetWidth(s)) == width &&
               static_cast<long long>(IOSurfaceGetHeight(s)) == height &&
               IOSurfaceGetPixelFormat(s) == format && IOSurfaceGetBytesPerElement(s) == element &&
               IOSurfaceGetBytesPerRow(s) == row;
    };
    // Only the pool's own reference and no use count: not shown, not the current picture, not in
    // the virtual camera. Nobody can take a new reference without holding one.
    auto free = [](IOSurfaceRef s) { return CFGetRetainCount(s) == 1 && !IOSurfaceIsInUse(s); };
    std::erase_if(surfaces_, [&](const FrameSurface& kept) { return !fits(kept.get()); });
    FrameSurface chosen;
    std::size_t spare = 0;
    // Large pictures keep fewer spares: at 3840x2160 each is 33 MB.
    const std::size_t bytes = row * static_cast<std::size_t>(std::max(height, 1LL));
    const std::size_t spares = std::clamp<std::size_t>(spare_bytes / bytes, 1, spares_);
    for (auto it = surfaces_.begin(); it != surfaces_.end();) {
        if (!free(it->get())) {
            ++it;
        } else if (!chosen) {
            chosen = *it++;
        } else if (spare < spares) {
            ++spare;
            ++it;
        } else {
            it = surfaces_.erase(it);  // more free surfaces than needed after a burst of holding
        }
    }
    if (chosen) return chosen;
    FrameSurface made = cf::create_surface({width, height, format, element, row});
    if (!made) return made;
    ++made_;
    surfaces_.push_back(made);
    return made;
}

FrameSurface rotate_iosurface(const FrameSurface& surface, int rotation, CIContext& context,
                              CGColorSpaceRef color_space, SurfacePool* pool) {
    if (!surface) return {};
    // A picture in one plane is upright already; one in 4:2:0 planes is converted even unturned,
    // into BGRA, which the preview and the camera take. Others keep their pixel format.
    const bool planar = IOSurfaceGetPlaneCount(surface.get()) > 0;
    if (rotation == 0 && !planar) return surface;
    CGImagePropertyOrientation orientation;
    switch (rotation) {
        case 0:
            orientation = kCGImagePropertyOrientationUp;
            break;
        case 90:
            orientation = kCGImagePropertyOrientationRight;
            break;
        case 180:
            orientation = kCGImagePropertyOrientationDown;
            break;
        case 270:
            orientation = kCGImagePropertyOrientationLeft;
            break;
        default:
            throw std::invalid_argument("no orientation for a rotation of " +
                                        std::to_string(rotation));
    }
    auto [width, height] = surface.size();
    const bool quarter = rotation == 90 || rotation == 270;
    long long out_width = quarter ? height : width, out_height = quarter ? width : height;
    const OSType format = planar ? static_cast<OSType>(kCVPixelFormatType_32BGRA)
                                 : IOSurfaceGetPixelFormat(surface.get());
    const std::size_t element = planar ? 4 : IOSurfaceGetBytesPerElement(surface.get());
    std::size_t row = IOSurfaceAlignProperty(kIOSurfaceBytesPerRow, out_width * element);

    FrameSurface output = pool ? pool->take(out_width, out_height, format, element, row)
                               : cf::create_surface({out_width, out_height, format, element, row});
    if (!output)
        throw std::runtime_error("cannot create a " + std::to_string(out_width) + "x" +
                                 std::to_string(out_height) + " surface");

    // No colour space on the image: Core Image takes the pixels as they are.
    CFTypeRef space = color_space ? static_cast<CFTypeRef>(color_space) : kCFNull;
    auto image = CIImage::imageWithIOSurface(surface.get(), {{kCIImageColorSpace, space}});
    if (!image) throw std::runtime_error("Core Image makes no image of the decoded surface");
    auto turned = image->imageByApplyingOrientation(orientation);
    if (!context.render(turned, output.get(), CGRectMake(0, 0, out_width, out_height), color_space))
        throw std::runtime_error("Core Image cannot render into the turned surface");
    return output;
}

FrameTick::FrameTick(std::shared_ptr<ReceiveBuffer> buffer)
    : buffer_(std::move(buffer)), ci_context_(CIContext::contextWithOptions({})) {}

std::optional<NALU> FrameTick::next_nalu() {
    return buffer_->next_nalu();
}

FrameSurface FrameTick::correct_surface(const FrameSurface& surface, int rotation) {
    return rotate_iosurface(surface, rotation, *ci_context_, color_space_, &pool_);
}

FrameSurface FrameTick::surface() const {
    base::MutexLock guard(surface_lock_);
    return surface_;
}

int FrameTick::update() {
    if (stopped()) return 0;
    if (auto dropped = buffer_->cap()) {
        log_debug("receive buffer went past 2 MiB: dropped ", dropped->bytes, " bytes");
        if (dropped->rotation) set_rotation(*dropped->rotation);
    }
    if (buffer_->take_gap()) {
        lost_units();
        // Bytes are lost when the phone falls silent: the bound runs once its stream goes on.
        if (waiting_since_ && !quiet_since_) quiet_since_ = now();
    }
    // Every complete unit waiting is worked off; every picture that comes out goes to the camera,
    // the newest of them to the preview. Each picture keeps the rotation it was taken with.
    const auto start = std::chrono::steady_clock::now();
    std::vector<Decoded> pictures;
    bool waiting = false;  // the budget ran out with units still to cut
    for (;;) {
        if (std::chrono::steady_clock::now() - start >= work_budget) {
            waiting = buffer_->has_unit();
            break;
        }
        auto unit = next_nalu();
        if (!unit) break;
        if (quiet_since_) {
            if (waiting_since_) *waiting_since_ += now() - *quiet_since_;
            quiet_since_.reset();
        }
        if (unit->type() == NALU::META) {
            try {
                handle_metadata(*unit);
            } catch (const std::exception& error) {
                log_error(error.what());
                break;  // a bad metadata unit ends the tick
            }
            continue;
        }
        if (!wanted(*unit)) continue;
        auto [frame, size] = decode_frame(*unit);
        const bool picture = frame && size > 0;
        if (picture) take_decoded(pictures);
        follow_decoder(picture);
    }
    // A decoder beside hands out what it finished meanwhile.
    for (;;) {
        auto [frame, size] = collect_frame();
        if (!frame || !size) break;
        take_decoded(pictures);
        follow_decoder(true);
    }
    follow_pace(waiting);
    if (waiting_since_ && !quiet_since_ && !partial_asked_ &&
        now() - *waiting_since_ >= resume_bound && decoder_partial()) {
        log_debug("no whole picture for ", resume_bound.count(),
                  " ms: showing the decoder's best pictures until there is one");
        partial_asked_ = true;
    }
    deliver(pictures);
    return 1;
}

void FrameTick::follow_pace(bool waiting) {
    const bool backlog = decoder_backlog() >= behind_backlog;
    behind_ticks_ = waiting ? behind_ticks_ + 1 : 0;
    if (!backlog) behind_since_.reset();
    if (!waiting && !backlog) dropping_unreferenced_ = false;  // caught up
    bool behind = behind_ticks_ >= behind_ticks_limit;
    if (backlog) {
        if (!behind_since_) behind_since_ = now();
        behind = behind || now() - *behind_since_ >= behind_time;
    }
    if (!behind || awaiting_idr_ || skipping_since_) return;
    behind_ticks_ = 0;
    if (behind_since_) behind_since_ = now();  // the next step only if this one is not enough
    if (!dropping_unreferenced_) {
        log_debug("decoding cannot keep up with the phone: passing over unreferenced pictures");
        dropping_unreferenced_ = true;
    } else {
        log_debug("decoding cannot keep up with the phone: skipping to the next resume point");
        skipping_since_ = now();
        skipped_ = 0;
    }
}

void FrameTick::take_decoded(std::vector<Decoded>& pictures) {
    FrameSurface decoded = FrameSurface::retain(decoded_surface());
    if (!decoded) {
        log_debug("the decoder reported a picture but gave no surface");
        return;
    }
    pictures.push_back({std::move(decoded), decoded_rotation().value_or(rotation_)});
}

void FrameTick::lost_units() {
    if (!decoder_gap()) {
        awaiting_idr_ = true;
        return;
    }
    if (!waiting_since_) waiting_since_ = now();
    partial_asked_ = false;
    held_back_ = decoder_held_back();
}

void FrameTick::follow_decoder(bool picture) {
    if (awaiting_idr_) return;
    if (picture && waiting_since_ && (!partial_asked_ || !decoder_partial_pending())) {
        log_debug(
            "whole pictures again after ",
            std::chrono::duration_cast<std::chrono::milliseconds>(now() - *waiting_since_).count(),
            " ms");
        waiting_since_.reset();
        partial_asked_ = false;
    }
    // Pictures held back without a gap of ours: damage the decoder found.
    const double held = decoder_held_back();
    if (held > held_back_ && !waiting_since_ && !picture) waiting_since_ = now();
    held_back_ = held;
}

void FrameTick::Wake::queue() {
    if (queued.exchange(true)) return;  // the queued one will take this unit or picture too
    dispatch_async(target ? target : dispatch_get_main_queue(), [wake = shared_from_this()] {
        // Lowered first: a unit or picture completed while this tick runs queues the next one.
        wake->queued = false;
        if (!wake->ended) wake->tick->update();
    });
}

void FrameTick::wake_on_complete_units() {
    wake_->tick = this;
    buffer_->on_unit_complete([wake = wake_] { wake->queue(); });
}

void FrameTick::run_beside(std::chrono::milliseconds interval) {
    wake_->tick = this;
    render_queue_ = cf::DispatchRef(dispatch_queue_create("com.plimo.render", nullptr));
    wake_->target = render_queue_.get();
    road_timer_ = cf::DispatchRef(
        dispatch_source_create(DISPATCH_SOURCE_TYPE_TIMER, 0, 0, render_queue_.get()));
    const auto ns = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(interval).count());
    dispatch_source_set_timer(road_timer_.get(), dispatch_time(DISPATCH_TIME_NOW, ns), ns, 0);
    dispatch_source_set_event_handler(road_timer_.get(), [wake = wake_] {
        if (!wake->ended) wake->tick->update();
    });
    dispatch_resume(road_timer_.get());
}

void FrameTick::stop_rendering() {
    wake_->ended = true;
    if (road_timer_) dispatch_source_cancel(road_timer_.get());
    if (render_queue_) dispatch_sync(render_queue_.get(), [] {});
}

bool FrameTick::decode_beside() {
    wake_->tick = this;
    return decoder_beside(&Wake::queue_from, wake_.get());
}

void FrameTick::stop_waking() {
    wake_->ended = true;
}

FrameTick::~FrameTick() {
    stop_waking();
    stop_rendering();
}

bool FrameTick::wanted(const NALU& unit) {
    const auto body = h264::payload(unit.buffer());
    const int type = h264::unit_type(body);
    const bool slice = h264::is_slice(type);
    const bool first_slice = h264::starts_picture(body);
    if (skipping_since_) {
        if (type == h264::kIdrSlice || h264::recovery_point(body) ||
            now() - *skipping_since_ >= resume_bound) {
            log_debug("decoding again after skipping ", skipped_, " pictures");
            // The bound of the wait counts from the skip's start: the pictures were stale since.
            waiting_since_ = skipping_since_;
            skipping_since_.reset();
            skipped_ = 0;
            lost_units();
            // A decoder that cannot hold pictures back resumes at an IDR: this one, if it is.
            if (type == h264::kIdrSlice) awaiting_idr_ = false;
            return !awaiting_idr_ || !slice;
        }
        if (slice) {
            if (first_slice) ++skipped_;
            return false;
        }
        return true;  // parameter sets cost nothing and may be needed by what follows
    }
    // nal_ref_idc 0: no other picture refers to this one, so passing it over loses nothing else.
    if (dropping_unreferenced_ && slice && type != h264::kIdrSlice && h264::unreferenced(body))
        return false;
    if (!awaiting_idr_) return true;
    if (type == h264::kIdrSlice) {
        log_debug("decoding again from an IDR; ", skipped_, " pictures skipped");
        awaiting_idr_ = false;
        skipped_ = 0;
        return true;
    }
    if (slice) {
        if (first_slice) ++skipped_;
        return false;
    }
    return true;  // parameter sets and the rest cost nothing and may be needed by the IDR
}

void FrameTick::handle_metadata(const NALU& unit) {
    if (auto rotation = parse_rotation(unit)) set_rotation(*rotation);
}

void FrameTick::set_rotation(int rotation) {
    if (rotation == rotation_) return;
    log_debug("rotation ", rotation_, " -> ", rotation);
    rotation_ = rotation;
    decoder_tag(rotation);
    on_ui_thread([](FrameTick& tick) { tick.rotation_changed(); });
}

void FrameTick::on_ui_thread(std::function<void(FrameTick&)> call) {
    if (!render_queue_) {
        call(*this);
        return;
    }
    dispatch_async(dispatch_get_main_queue(), [wake = wake_, call = std::move(call)] {
        if (!wake->ended) call(*wake->tick);
    });
}

void FrameTick::deliver(std::vector<Decoded>& pictures) {
    FrameSurface newest;
    for (Decoded& picture : pictures) {
        FrameSurface corrected;
        try {
            corrected = correct_surface(picture.surface, picture.rotation);
        } catch (const std::exception& error) {
            // The picture is dropped; its references go with `picture` and `corrected`.
            log_error("dropping a picture: ", error.what());
            continue;
        }
        picture.surface = {};  // the decoder may write its surface again as soon as it is turned
        feed(corrected);
        newest = std::move(corrected);
    }
    if (!newest) return;
    on_ui_thread([newest = std::move(newest)](FrameTick& tick) { tick.present(newest); });
}

void FrameTick::present(FrameSurface picture) {
    if (!picture) return;
    show(picture);
    {
        base::MutexLock guard(surface_lock_);
        std::swap(surface_, picture);
    }
    // `picture` now holds the previous one, released here, outside the lock.
}
