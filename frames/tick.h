// The frame tick: every 10 ms, and as soon as the reader completes a unit or the decoder has a
// picture ready, every complete unit out of the receive buffer (within a time budget) goes on its
// way: metadata sets the rotation, anything else goes to the decoder. Every picture that comes out
// is turned upright with Core Image by the rotation it was taken with and fed to the virtual
// camera; the newest is shown and becomes the current picture whose size the window shows. The
// tick runs on the UI thread, or beside it on a render queue of its own (run_beside), where the
// UI thread then only shows the preview and refits the window. After a gap in the stream, or once
// it has to skip ahead, pictures are held back until the decoder can make a whole one again, or
// for at most resume_bound, after which the decoder's best pictures are shown.
#pragma once

#include <CoreImage/CoreImage.h>
#include <IOSurface/IOSurface.h>
#include <dispatch/dispatch.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "cf/dispatch_ref.h"
#include "cf/ref.h"
#include "stream/receive_buffer.h"

// One counted reference to an IOSurface: a copy retains, destruction releases. Whoever keeps a
// picture keeps one of these.
class FrameSurface : public cf::Ref<IOSurfaceRef> {
  public:
    FrameSurface() = default;
    FrameSurface(cf::Ref<IOSurfaceRef> ref) : Ref(std::move(ref)) {}
    // Takes a reference of its own on `surface` (may be null: an empty holder).
    static FrameSurface retain(IOSurfaceRef surface) { return Ref::retain(surface); }
    // Takes over the reference the caller owns (from a Create call).
    static FrameSurface adopt(IOSurfaceRef surface) { return Ref::adopt(surface); }
    // (width, height) in pixels.
    std::pair<int, int> size() const;
};

// (width, height) of a surface; a null reference is an error (std::invalid_argument).
std::pair<int, int> iosurface_size(IOSurfaceRef surface);
std::pair<int, int> iosurface_size(const FrameSurface& surface);

// Turned pictures kept for reuse: writing into a fresh surface first faults in all its pages,
// which costs far more than the turn itself (tens of milliseconds for a 1440x1080 picture), so a
// surface nobody holds or uses any more is written again instead. A surface still shown, current
// or in the virtual camera is never given up for a new one: that would only make another fresh
// surface later. The thread that turns only.
class SurfacePool {
  public:
    explicit SurfacePool(std::size_t spares = 4) : spares_(spares) {}
    // Free surfaces are kept up to `spares`, and up to this many bytes of them (at least one).
    static constexpr std::size_t spare_bytes = 48u << 20;
    // A kept surface with exactly these properties that only the pool references and no process
    // uses, else a new one (kept too). Kept surfaces of another geometry go, and free ones beyond
    // `spares` besides the one answered. Null when no surface can be made.
    FrameSurface take(long long width, long long height, OSType format, std::size_t element,
                      std::size_t row);
    std::size_t size() const { return surfaces_.size(); }
    // How many surfaces take() had to make.
    unsigned long made() const { return made_; }

  private:
    std::size_t spares_;
    std::vector<FrameSurface> surfaces_;
    unsigned long made_ = 0;
};

// The picture turned clockwise by `rotation` (0, 90, 180 or 270 degrees): rotation 0 answers the
// input itself; the others a new surface with the input's pixel format and an aligned row
// length (taken from `pool` when given, so it may be one this function answered before, once
// nobody else holds or uses it). An empty input answers an empty holder. Throws
// std::invalid_argument for any other rotation and std::runtime_error when the output or the image
// cannot be made.
FrameSurface rotate_iosurface(const FrameSurface& surface, int rotation, CIContext& context,
                              CGColorSpaceRef color_space, SurfacePool* pool = nullptr);

class FrameTick {
  public:
    explicit FrameTick(std::shared_ptr<ReceiveBuffer> buffer);
    virtual ~FrameTick();

    // A tick cuts and decodes every complete unit waiting, for at most this long, so that the
    // window stays responsive however much is waiting; then it shows the newest picture.
    static constexpr std::chrono::milliseconds work_budget{20};
    // After this many ticks in a row that spent their budget with units still waiting, decoding
    // cannot keep up with the phone: first the pictures that no other picture refers to are
    // passed over, which loses nothing else; if that is not enough, slices are skipped up to the
    // next point where the stream can be whole again (an IDR or a recovery point), for at most
    // resume_bound.
    static constexpr int behind_ticks_limit = 25;
    // A decoder beside the UI thread is behind while this many pictures wait for it, and falls
    // back as above once it has been for behind_time (ticks come at every unit and picture then,
    // so their count says little).
    static constexpr double behind_backlog = 3;
    static constexpr std::chrono::milliseconds behind_time{250};
    // How long pictures may be held back after a gap, waiting for a whole one, before the
    // decoder's best pictures are shown again (a stream with neither IDRs nor recovery points
    // close together would otherwise freeze for seconds). It counts while the stream flows, not
    // while the phone is silent.
    static constexpr std::chrono::milliseconds resume_bound{1000};

    // The tick: 1 to run again, 0 once stop is set.
    int update();
    // From now on the reader wakes the tick on the main queue the moment a unit is complete,
    // besides the 10 ms timer, so a picture does not wait for the timer's next turn; at most one
    // wake-up is queued at a time. Call once, before bytes arrive.
    void wake_on_complete_units();
    // Ends the wake-ups; one already queued does nothing. UI thread.
    void stop_waking();
    // Asks the decoder to work beside the UI thread from now on, waking the tick on the main
    // queue as each picture is ready. False when it cannot: it keeps decoding in the tick. The
    // decoder must be gone before the tick is.
    bool decode_beside();
    // From now on the whole road runs on a render queue of its own, beside the UI thread, as a
    // GPU renders: the tick every `interval` and at every wake-up, the turns and the camera's
    // feed; only the preview and the current picture follow on the UI thread. A UI thread that
    // is late (drawing, a busy machine) then delays only the preview. show() and
    // rotation_changed() are called on the UI thread; everything else the subclass answers, on
    // the render queue. Call once.
    void run_beside(std::chrono::milliseconds interval = std::chrono::milliseconds(10));
    // Waits for the tick under way on the render queue; none runs after, and nothing more is
    // shown. UI thread, before anything that feed() reaches goes.
    void stop_rendering();
    // Cuts the next unit from the receive buffer.
    std::optional<NALU> next_nalu();
    // rotate_iosurface with this object's Core Image context and colour space.
    FrameSurface correct_surface(const FrameSurface& surface, int rotation);

    // The current picture, with a reference of the caller's own. Any thread.
    FrameSurface surface() const;
    int rotation() const { return rotation_; }

  protected:
    virtual bool stopped() const = 0;
    // Hands one whole unit to the decoder: (frame pointer, frame size), null/0 for no picture.
    virtual std::pair<const std::uint8_t*, std::size_t> decode_frame(const NALU& unit) = 0;
    // The decoder's newest picture; no reference is handed over.
    virtual IOSurfaceRef decoded_surface() = 0;
    // Shows a corrected picture in the preview: the newest of each tick.
    virtual void show(const FrameSurface& surface) = 0;
    // Feeds a corrected picture to the virtual camera: every one, in order.
    virtual void feed(const FrameSurface&) {}
    // The rotation changed: the window should take the new proportions.
    virtual void rotation_changed() = 0;
    // Tells the decoder that units were lost before the next one, so that it holds pictures back
    // until it can make a whole one. False when it cannot: the tick then waits for an IDR itself.
    virtual bool decoder_gap() { return false; }
    // Asks the decoder for its best pictures, whole or not, until a whole one comes out.
    virtual bool decoder_partial() { return false; }
    // Whether that request still holds (no whole picture has come out since).
    virtual bool decoder_partial_pending() { return false; }
    // How many pictures the decoder has held back so far as not whole or damaged.
    virtual double decoder_held_back() { return 0; }
    // The decoder works beside the UI thread from now on and calls `ready(context)` on its own
    // thread whenever a picture is ready; false when it cannot.
    virtual bool decoder_beside(void (*)(void*), void*) { return false; }
    // Beside: the next picture ready, as decode_frame answers one.
    virtual std::pair<const std::uint8_t*, std::size_t> collect_frame() { return {nullptr, 0}; }
    // Pictures handed to the decoder beside and not decoded yet.
    virtual double decoder_backlog() { return 0; }
    // The rotation now in force goes with the pictures of the units handed over from now on.
    virtual void decoder_tag(int) {}
    // The rotation that went with the picture answered last; nothing: the one in force.
    virtual std::optional<int> decoded_rotation() { return std::nullopt; }
    // The clock of the resume bound.
    virtual std::chrono::steady_clock::time_point now() const {
        return std::chrono::steady_clock::now();
    }

    std::shared_ptr<ReceiveBuffer> buffer_;
    int rotation_ = 0;  // the thread the tick runs on
    std::shared_ptr<CIContext> ci_context_;
    CGColorSpaceRef color_space_ = nullptr;  // none: colour management off
    SurfacePool pool_;  // the thread that turns: the UI thread, or the render queue beside

  private:
    void handle_metadata(const NALU& unit);
    void set_rotation(int rotation);
    // The decoder's picture just answered, with the rotation it was taken with.
    struct Decoded {
        FrameSurface surface;
        int rotation = 0;
    };
    void take_decoded(std::vector<Decoded>& pictures);
    // Turns each picture by its rotation and feeds it to the camera; shows the last (posted to
    // the UI thread when the road runs beside it).
    void deliver(std::vector<Decoded>& pictures);
    // Shows the picture and makes it the current one. UI thread.
    void present(FrameSurface picture);
    // Runs `call` on the UI thread: at once when the tick runs there, else posted, and dropped
    // once the tick has ended.
    void on_ui_thread(std::function<void(FrameTick&)> call);
    // Whether the decoder fell behind the phone in this tick (`waiting`: units left over).
    void follow_pace(bool waiting);
    // Whether `unit` is decoded: not while skipping ahead (up to a resume point), nor a picture
    // that nothing refers to while behind; and with a decoder that cannot hold pictures back
    // itself, after a gap only from the next IDR on.
    bool wanted(const NALU& unit);
    // Units were lost (a gap, or skipped): the decoder holds pictures back from now on.
    void lost_units();
    // After a decode: whether the decoder is holding pictures back, and whether it is whole again.
    void follow_decoder(bool picture);

    // Shared with the reader's callback and the queued wake-up, which may outlive a tick that
    // is gone: `ended` keeps them from reaching it.
    struct Wake : std::enable_shared_from_this<Wake> {
        std::atomic<bool> queued{false};
        std::atomic<bool> ended{false};
        FrameTick* tick = nullptr;
        dispatch_queue_t target = nullptr;  // where the tick runs: none, the main queue
        // Queues one update where the tick runs unless one is queued already. Any thread.
        void queue();
        static void queue_from(void* wake) { static_cast<Wake*>(wake)->queue(); }
    };
    std::shared_ptr<Wake> wake_ = std::make_shared<Wake>();
    // Both none until run_beside(): the tick then runs on the UI thread.
    cf::DispatchRef<dispatch_queue_t> render_queue_;
    cf::DispatchRef<dispatch_source_t> road_timer_;  // the tick's timer, on the render queue

    // The thread the tick runs on only, all of these.
    bool awaiting_idr_ = false;  // the decoder cannot hold pictures back: wait for an IDR
    unsigned long skipped_ = 0;  // pictures passed over while awaiting an IDR or skipping
    int behind_ticks_ = 0;
    std::optional<std::chrono::steady_clock::time_point> behind_since_;  // the decoder beside
    bool dropping_unreferenced_ = false;  // behind: pictures nothing refers to are passed over
    std::optional<std::chrono::steady_clock::time_point> skipping_since_;  // behind: skipping
    // Since when pictures are held back, waiting for a whole one.
    std::optional<std::chrono::steady_clock::time_point> waiting_since_;
    // Since when no unit has come after a gap: a silent phone has no pictures to give, so that
    // time does not count against the bound (a refresh would otherwise be cut short by smeared
    // pictures the moment the phone goes on).
    std::optional<std::chrono::steady_clock::time_point> quiet_since_;
    bool partial_asked_ = false;  // the decoder's best pictures are shown meanwhile
    double held_back_ = 0;        // the decoder's count, last read

    // The tick replaces surface_, the refresh thread reads it.
    mutable base::Mutex surface_lock_;
    FrameSurface surface_ GUARDED_BY(surface_lock_);
};
