// The camera service's handling of its clients' messages: Hello, Start and Stop, and the frames
// they send in answer to the extension's requests for buffers.
#include "ServerImpl.h"

#include "camera_service/Frames.h"
#include "camera_service/Log.h"

#include <CoreMediaIO/CMIOHardware.h>

#include <algorithm>

namespace plimo_camera_service {

// Each client message is checked against the connection's state, and one that breaks the protocol
// yields the reason its sender must go; an empty string keeps the connection. Calls into the
// extension's sources and the consume completions are posted to the executor, so they run in the
// order of the messages: a Start sent right after Hello runs once the provider has decided about
// the client. State shared with drop() is read and changed under mutex_, which is released before
// a source is called. Answers leave through queueMessage.
std::string ServerImpl::handle(const std::shared_ptr<ClientConnection>& c, Received& r) {
    const Message& m = r.message;
    {
        std::lock_guard lock(mutex_);
        if (m.type != MessageType::Hello && !c->hello) return "message before Hello";
    }
    switch (m.type) {
        case MessageType::Hello:
            return onHello(c);
        case MessageType::Start:
        case MessageType::Stop:
            return onStartStop(c, m);
        case MessageType::Frame:
            return onFrame(c, m, r.fd);
        case MessageType::Empty:
            return onEmpty(c, m);
        case MessageType::Ack:
            return onAck(c, m);
        // Welcome and Result, which are sent from here, also end up in this branch when a client
        // sends them.
        default:
            return "unexpected message type " + std::to_string(static_cast<int>(m.type));
    }
}

std::string ServerImpl::onHello(const std::shared_ptr<ClientConnection>& c) {
    {
        std::lock_guard lock(mutex_);
        if (c->hello) return "second Hello";
        // Set before the provider has decided, so that later messages pass handle() meanwhile;
        // whether the client was admitted is kept apart, in connected.
        c->hello = true;
    }
    auto self = shared_from_this();
    executor_->post([self, c] {
        // Stays in place when the provider or its source is gone, so the client is refused;
        // otherwise connectClient's result replaces it, and null means admitted.
        NSErrorPtr error = makeError("The extension has no provider source.");
        if (auto provider = self->provider_.lock()) {
            if (auto source = provider->source()) error = source->connectClient(c->client);
        }
        Message w;
        w.type = MessageType::Welcome;
        w.status = error ? kCMIODevicePermissionsError : kCMIOHardwareNoError;
        bool gone;
        {
            // Testing closed and setting connected under one lock leaves no gap for drop(): either
            // it sees the client connected, or this task sees it closed, so one of the two tells
            // the provider.
            std::lock_guard lock(self->mutex_);
            gone = c->closed;
            if (!gone) {
                if (error)
                    c->kick = true;
                else
                    c->connected = true;
            }
        }
        if (gone) {
            // Gone while the provider admitted it: drop() saw it unconnected, so the provider
            // hears of its leaving from here.
            if (!error) {
                if (auto provider = self->provider_.lock()) {
                    if (auto source = provider->source()) source->disconnectClient(c->client);
                }
            }
            return;
        }
        self->queueMessage(*c, w, true);
        if (error) {
            debugLog("camera service: provider refused process %d: %s", c->client->pid(),
                     error->localizedDescription().c_str());
            self->wakeUp();
        }
    });
    return {};
}

std::string ServerImpl::onStartStop(const std::shared_ptr<ClientConnection>& c, const Message& m) {
    {
        std::lock_guard lock(mutex_);
        if (c->pending_requests >= kMaxPendingRequests)
            return "more than " + std::to_string(kMaxPendingRequests) +
                   " requests without waiting for the answers";
        ++c->pending_requests;
    }
    auto self = shared_from_this();
    const bool start = m.type == MessageType::Start;
    // The request number and stream index are copied because the task can run after the message is
    // gone.
    executor_->post([self, c, start, request = m.request, index = m.stream] {
        OSStatus status = self->startStop(c, start, index);
        {
            std::lock_guard lock(self->mutex_);
            // Lowered before the Result is queued: a client that sends its next request on
            // receiving the answer must not find the old one still counted.
            --c->pending_requests;
        }
        Message reply;
        reply.type = MessageType::Result;
        reply.request = request;
        reply.status = status;
        self->queueMessage(*c, reply, true);
    });
    return {};
}

OSStatus ServerImpl::startStop(const std::shared_ptr<ClientConnection>& c, bool start,
                               uint32_t index) {
    // The index comes from the client, so one that matches no stream is answered with an error
    // status, and the connection stays.
    auto stream = streamAt(*c->device, index);
    if (!stream) return kCMIOHardwareBadStreamError;
    bool started;
    {
        std::lock_guard lock(mutex_);
        if (c->closed || !c->connected) return kCMIOHardwareIllegalOperationError;
        started = std::find(c->started.begin(), c->started.end(), stream) != c->started.end();
    }
    auto source = stream->source();
    if (!source) return kCMIOHardwareBadStreamError;
    if (start) {
        // A repeated Start succeeds without reaching the source, so a stream is in started once at
        // most: Start, Start, Stop makes one start and one stop.
        if (started) return kCMIOHardwareNoError;
        if (!source->authorizedToStartStreamForClient(c->client))
            return kCMIODevicePermissionsError;
        if (auto error = source->startStreamAndReturnError()) {
            debugLog("camera service: start refused: %s", error->localizedDescription().c_str());
            return kCMIOHardwareUnspecifiedError;
        }
        {
            std::lock_guard lock(mutex_);
            // The source was called without mutex_, so the client may have closed since the first
            // check.
            if (!c->closed) {
                c->started.push_back(stream);
                return kCMIOHardwareNoError;
            }
        }
        // The client went away while the stream was starting for it: drop() found no start of
        // its own to undo, so this one is undone here, or the stream would run for no one.
        source->stopStreamAndReturnError();
        return kCMIOHardwareIllegalOperationError;
    }
    if (!started) return kCMIOHardwareNotRunningError;
    {
        std::lock_guard lock(mutex_);
        c->started.erase(std::find(c->started.begin(), c->started.end(), stream));
    }
    // The stream has already left started, so if the source fails here, another Stop gets
    // kCMIOHardwareNotRunningError and does not call it again.
    if (auto error = source->stopStreamAndReturnError()) {
        debugLog("camera service: stop failed: %s", error->localizedDescription().c_str());
        return kCMIOHardwareUnspecifiedError;
    }
    return kCMIOHardwareNoError;
}

std::string ServerImpl::onFrame(const std::shared_ptr<ClientConnection>& c, const Message& m,
                                UniqueFd& fd) {
    PendingConsume pending;
    {
        std::lock_guard lock(mutex_);
        auto it = c->consumes.find(m.id);
        if (it == c->consumes.end()) return "Frame that answers no request";
        auto index = streamIndex(*c->device, *it->second.stream);
        // Checked before the entry is moved out: on a mismatch the request stays in consumes,
        // where drop() still finds it to answer it.
        if (!index || *index != m.stream) return "Frame for another stream than requested";
        pending = std::move(it->second);
        // Taken out under the lock, so a second Frame or Empty with the same id finds nothing and
        // the completion runs once.
        c->consumes.erase(it);
    }
    CMSampleBufferRef buffer = sampleBufferFromFrame(m, fd.get(), &c->surfaces);
    fd.reset();
    if (!buffer) {
        // The client's request is answered, with nothing, before it goes.
        executor_->post([pending = std::move(pending)] {
            pending.completion(nullptr, 0, CMIOExtensionStreamDiscontinuityFlagNone, false,
                               makeError("The client sent an invalid surface."));
        });
        return "invalid surface";
    }
    Message ack;
    ack.type = MessageType::Ack;
    ack.stream = m.stream;
    ack.id = m.id;
    // Sent once the buffer is built, without waiting for the completion, which may still be queued
    // on the executor.
    queueMessage(*c, ack, true);
    executor_->post(
        [pending = std::move(pending), buffer, sequence = m.sequence, flags = m.discontinuity] {
            pending.completion(buffer, sequence, flags, false, nullptr);
            // Gives up this side's reference; a completion that needs the buffer for longer has to
            // retain it.
            CFRelease(buffer);
        });
    return {};
}

std::string ServerImpl::onEmpty(const std::shared_ptr<ClientConnection>& c, const Message& m) {
    PendingConsume pending;
    {
        std::lock_guard lock(mutex_);
        auto it = c->consumes.find(m.id);
        if (it == c->consumes.end()) return "Empty that answers no request";
        pending = std::move(it->second);
        c->consumes.erase(it);
    }
    // No buffer and no error: the client simply had nothing to give, unlike the invalid surface in
    // onFrame, which passes an error.
    executor_->post([pending = std::move(pending)] {
        pending.completion(nullptr, 0, CMIOExtensionStreamDiscontinuityFlagNone, false, nullptr);
    });
    return {};
}

// Frames on their way to the client are held in in_flight under out_mutex, not mutex_. An Ack ends
// that hold, so a second Ack for id 7 finds no entry and the client must go.
std::string ServerImpl::onAck(const std::shared_ptr<ClientConnection>& c, const Message& m) {
    plimo_cf::Owned<CMSampleBufferRef> buffer;  // given back after the lock
    {
        std::lock_guard lock(c->out_mutex);
        auto it = c->in_flight.find(m.id);
        if (it == c->in_flight.end()) return "Ack of no frame";
        buffer = std::move(it->second);
        c->in_flight.erase(it);
    }
    return {};
}

}  // namespace plimo_camera_service
