// The PipeWire side's connection to the daemon: its own pw_thread_loop, the connection, and its
// retry. Without a PipeWire daemon one line is logged and the service goes on alone; the
// connection is retried every second, so a daemon that starts later, or comes back after going
// away, gets the nodes (again).
#include "PipeWireImpl.h"

#include "camera_service/Log.h"

#include <cerrno>
#include <cstring>
#include <ctime>

namespace plimo_camera_service {

PipeWireNodes::Impl::Impl(std::weak_ptr<CMIOExtensionProvider> provider, Post post)
    : provider_(std::move(provider)), post_(std::move(post)) {
    static std::once_flag once;
    std::call_once(once, [] { pw_init(nullptr, nullptr); });
    loop_ = pw_thread_loop_new("plimo-pipewire", nullptr);
    if (loop_) context_ = pw_context_new(pw_thread_loop_get_loop(loop_), nullptr, 0);
    if (!context_) {
        log("camera service: PipeWire cannot start here (%s): the camera is served to "
            "camera-service "
            "clients only",
            std::strerror(errno));
        if (loop_) pw_thread_loop_destroy(loop_);
        loop_ = nullptr;
        return;
    }
    pw_loop* l = pw_thread_loop_get_loop(loop_);
    event_ = pw_loop_add_event(l, &Impl::onEvent, this);
    timer_ = pw_loop_add_timer(l, &Impl::onTimer, this);
    // The first connection is tried on the PipeWire thread, so that starting never waits.
    armTimer(0);
    if (!event_ || !timer_ || pw_thread_loop_start(loop_) < 0) {
        log("camera service: PipeWire thread not started: the camera is served to "
            "camera-service clients only");
        destroyLoop();
    }
}

void PipeWireNodes::Impl::stop() {
    std::vector<std::shared_ptr<PipeWireNode>> nodes;
    {
        std::lock_guard lock(mutex_);
        if (stopped_) return;
        stopped_ = true;
        nodes.swap(nodes_);
    }
    if (!loop_) return;
    pw_thread_loop_stop(loop_);
    // The PipeWire thread has ended: what it owned is this thread's now.
    disconnect();
    destroyLoop();
}

void PipeWireNodes::Impl::wakeLocked() {
    if (loop_ && event_ && !stopped_) pw_loop_signal_event(pw_thread_loop_get_loop(loop_), event_);
}

void PipeWireNodes::Impl::armTimer(uint64_t delay_ns) {
    // A zero time would disarm the timer.
    timespec value{static_cast<time_t>(delay_ns / 1000000000ull),
                   static_cast<long>(delay_ns % 1000000000ull)};
    if (delay_ns == 0) value.tv_nsec = 1;
    timespec interval{0, 0};
    pw_loop_update_timer(pw_thread_loop_get_loop(loop_), timer_, &value, &interval, false);
}

void PipeWireNodes::Impl::onTimer(void* data, uint64_t) {
    auto* self = static_cast<Impl*>(data);
    if (self->core_ && self->core_lost_) self->disconnect();
    if (!self->core_) self->connect();
}

void PipeWireNodes::Impl::onEvent(void* data, uint64_t) {
    auto* self = static_cast<Impl*>(data);
    self->reconcile();
    for (auto& n : self->live_) {
        bool has_picture;
        {
            std::lock_guard lock(n->mutex);
            has_picture = n->pending != nullptr;
        }
        if (has_picture && n->pw && n->pw_streaming) pw_stream_trigger_process(n->pw);
    }
}

void PipeWireNodes::Impl::connect() {
    core_ = pw_context_connect(context_, nullptr, 0);
    if (!core_) {
        const int error = errno;
        if (reported_ == Reported::kNothing) {
            log("camera service: no PipeWire daemon (%s): the camera is served to "
                "camera-service clients only",
                std::strerror(error));
            reported_ = Reported::kAbsent;
        }
        armTimer(kRetryInterval_ns);
        return;
    }
    core_lost_ = false;
    static const pw_core_events events = [] {
        pw_core_events e{};
        e.version = PW_VERSION_CORE_EVENTS;
        e.error = &Impl::onCoreError;
        return e;
    }();
    pw_core_add_listener(core_, &core_listener_, &events, this);
    if (reported_ == Reported::kAbsent || reported_ == Reported::kLost)
        log("camera service: connected to PipeWire: the camera's nodes are published");
    else
        debugLog("camera service: connected to PipeWire");
    reported_ = Reported::kConnected;
    reconcile();
}

void PipeWireNodes::Impl::disconnect() {
    for (auto& n : live_) destroyStream(*n);
    live_.clear();
    if (core_) {
        spa_hook_remove(&core_listener_);
        pw_core_disconnect(core_);
        core_ = nullptr;
    }
}

void PipeWireNodes::Impl::onCoreError(void* data, uint32_t id, int, int res, const char* message) {
    auto* self = static_cast<Impl*>(data);
    if (id == PW_ID_CORE && res == -EPIPE) {
        if (self->core_lost_) return;
        self->core_lost_ = true;
        log("camera service: PipeWire went away (%s): the camera's nodes come back when it "
            "does",
            message ? message : "connection closed");
        self->reported_ = Reported::kLost;
        // Not from inside the core's own callback: the timer tears down and reconnects.
        self->armTimer(0);
        return;
    }
    debugLog("camera service: PipeWire error on object %u: %s (%d)", id, message ? message : "",
             res);
}

void PipeWireNodes::Impl::destroyLoop() {
    if (!loop_) return;
    pw_loop* l = pw_thread_loop_get_loop(loop_);
    if (event_) pw_loop_destroy_source(l, event_);
    if (timer_) pw_loop_destroy_source(l, timer_);
    event_ = timer_ = nullptr;
    if (context_) pw_context_destroy(context_);
    context_ = nullptr;
    pw_thread_loop_destroy(loop_);
    loop_ = nullptr;
}

}  // namespace plimo_camera_service
