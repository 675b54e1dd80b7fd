// The camera service's connections: the I/O thread that accepts clients, reads their messages
// and sends what waits for them, and the disconnection of a client.
#include "ServerImpl.h"

#include "camera_service/Log.h"
#include "camera_service/Socket.h"

#include <Foundation/NSUUID.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

namespace plimo_camera_service {

// Makes poll() in run() return. Several wake-ups before the thread looks add up in the eventfd and
// cost one round. A write can fail when the counter is full, but then the descriptor is readable
// anyway, so the result is ignored.
void ServerImpl::wakeUp() {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_.get(), &one, sizeof one);
}

// Sends as much as the socket takes; the caller holds c.out_mutex. False means that the socket is
// full and messages still wait, so the caller has to wake the I/O thread, which then polls for
// POLLOUT.
bool ServerImpl::flushLocked(ClientConnection& c) {
    while (!c.out.empty() && !c.out_closed) {
        Outgoing& o = c.out.front();
        ssize_t n = sendPart(c.fd.get(), o.bytes, o.offset, o.fd ? o.fd->get() : -1);
        if (n < 0) {
            // The I/O thread sees the broken connection and disconnects it.
            c.out.clear();
            return true;
        }
        if (n == 0) return false;
        o.offset += static_cast<size_t>(n);
        // A message leaves the queue only when it has been sent whole. If 60 of 100 bytes went
        // out, the offset stays at 60 and the next call goes on from there, before any later
        // message.
        if (o.offset == o.bytes.size()) c.out.pop_front();
    }
    return true;
}

// Tries to send on the calling thread and leaves the rest to the I/O thread. There are two limits:
// a message that is not essential is left out at kMaxQueuedMessages, and at kMaxOutgoingMessages
// the connection is marked as overflowed, which makes run() drop it.
void ServerImpl::queueMessage(ClientConnection& c, const Message& m, bool essential) {
    bool need_poll = false;
    {
        std::lock_guard lock(c.out_mutex);
        if (c.out_closed || c.overflowed) return;
        if (!essential && c.out.size() >= kMaxQueuedMessages) return;
        if (c.out.size() >= kMaxOutgoingMessages) {
            // It does not read: nothing more is queued for it, and the I/O thread lets it go.
            c.overflowed = true;
            need_poll = true;
        } else {
            c.out.push_back({encode(m), nullptr, 0});
            need_poll = !flushLocked(c);
        }
    }
    if (need_poll) wakeUp();
}

// Each round collects the descriptors afresh, drops the connections that are due, waits in poll()
// and then serves what is ready. The shared pointers copied here keep the entries alive while
// poll() runs without mutex_.
void ServerImpl::run() {
    while (!stopping_) {
        std::vector<pollfd> fds;
        std::vector<std::shared_ptr<Published>> listeners;
        std::vector<std::shared_ptr<ClientConnection>> conns;
        std::vector<std::pair<std::shared_ptr<ClientConnection>, std::string>> kicked;
        int timeout_ms = -1;  // until the nearest Hello deadline
        const auto now = std::chrono::steady_clock::now();
        fds.push_back({wake_.get(), POLLIN, 0});
        {
            std::lock_guard lock(mutex_);
            for (auto& p : published_) {
                listeners.push_back(p);
                fds.push_back({p->listener.get(), POLLIN, 0});
            }
            for (auto& c : conns_) {
                if (c->kick) {
                    kicked.emplace_back(c, "client refused");
                    continue;
                }
                if (!c->hello) {
                    const auto deadline = c->accepted + hello_deadline_;
                    if (now >= deadline) {
                        kicked.emplace_back(c, "no Hello within " +
                                                   std::to_string(hello_deadline_.count()) + " ms");
                        continue;
                    }
                    // Rounded up: with 0.4 ms left, a timeout of 0 would make the loop spin until
                    // the deadline, while 1 lets it pass.
                    const auto left =
                        std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
                    if (timeout_ms < 0 || left < timeout_ms) timeout_ms = static_cast<int>(left);
                }
                conns.push_back(c);
            }
        }
        std::vector<std::shared_ptr<ClientConnection>> polled;
        for (auto& c : conns) {
            short events = POLLIN;
            {
                // Taken after mutex_ has been released, as in send().
                std::lock_guard lock(c->out_mutex);
                if (c->overflowed) {
                    kicked.emplace_back(c, "does not read its replies (" +
                                               std::to_string(kMaxOutgoingMessages) +
                                               " messages unsent)");
                    continue;
                }
                // Asked for only while something waits; a socket with room would otherwise end
                // each poll() at once.
                if (!c->out.empty()) events |= POLLOUT;
            }
            fds.push_back({c->fd.get(), events, 0});
            polled.push_back(c);
        }
        // Done with no lock held, since drop() takes both mutex_ and the connection's out_mutex.
        for (auto& [c, why] : kicked) drop(c, why);
        // Starts the round over, so that the lists and the timeout are worked out again after the
        // drops.
        if (!kicked.empty()) continue;
        int n = ::poll(fds.data(), fds.size(), timeout_ms);
        // An interrupted poll() leaves nothing to look at, so the round is repeated.
        if (n < 0) continue;
        if (fds[0].revents) {
            uint64_t v;
            // Empties the counter, or the next poll() would return at once. The read that finds it
            // empty fails instead of blocking and ends the loop.
            while (::read(wake_.get(), &v, sizeof v) > 0) {
            }
        }
        for (size_t i = 0; i < listeners.size(); ++i) {
            if (fds[1 + i].revents) acceptAll(*listeners[i]);
        }
        for (size_t i = 0; i < polled.size(); ++i) {
            // fds holds the wake-up descriptor, then the listeners, then the polled connections.
            // With 2 listeners, the first connection is at index 3.
            const short revents = fds[1 + listeners.size() + i].revents;
            if (!revents) continue;
            auto& c = polled[i];
            if (revents & POLLOUT) {
                std::lock_guard lock(c->out_mutex);
                flushLocked(*c);
            }
            // A hang-up or error also goes through readFrom(), where the read reports it and the
            // connection is dropped.
            if (revents & (POLLIN | POLLHUP | POLLERR)) readFrom(c);
        }
    }
}

// Accepts until accept4() has no more to give, so the listener has to be non-blocking. The
// kernel's credentials decide: a peer under another user id is refused. When kMaxClients is
// reached, the oldest connection without a Hello makes room, and if there is none the newcomer is
// turned away.
void ServerImpl::acceptAll(Published& p) {
    for (;;) {
        UniqueFd fd(::accept4(p.listener.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (!fd.valid()) return;
        pid_t pid = 0;
        uid_t uid = 0;
        if (!peerCredentials(fd.get(), pid, uid) || uid != ::geteuid()) {
            log("camera service: refused a client of another user (uid %u)",
                static_cast<unsigned>(uid));
            // Leaving the iteration closes the descriptor, because fd still owns it.
            continue;
        }
        auto c = std::make_shared<ClientConnection>();
        c->fd = std::move(fd);
        c->client = std::make_shared<CMIOExtensionClient>(NSUUID::UUID(), std::nullopt, pid);
        c->device = p.device;
        c->accepted = std::chrono::steady_clock::now();
        std::shared_ptr<ClientConnection> silent;
        {
            std::lock_guard lock(mutex_);
            if (conns_.size() >= kMaxClients) {
                silent = oldestWithoutHello();
                if (!silent) {
                    log("camera service: too many clients, refused process %d", pid);
                    continue;
                }
            }
        }
        // Only this thread adds connections and marks Hello, so the place stays free.
        if (silent) drop(silent, "no Hello yet and its place was needed");
        std::lock_guard lock(mutex_);
        conns_.push_back(c);
        debugLog("camera service: process %d connected to %s", pid, p.uid.c_str());
    }
}

std::shared_ptr<ClientConnection> ServerImpl::oldestWithoutHello() {
    for (auto& c : conns_) {
        if (!c->hello && !c->closed) return c;  // conns_ is in the order of acceptance
    }
    return nullptr;
}

// Reads once, then handles each complete message the receiver has. An unfinished one stays in the
// receiver until more bytes arrive. After a drop it returns at once, as the connection is no
// longer usable.
void ServerImpl::readFrom(const std::shared_ptr<ClientConnection>& c) {
    Receiver::Status st = c->receiver.read(c->fd.get());
    if (st == Receiver::Status::Closed) return drop(c, "disconnected");
    if (st == Receiver::Status::Bad) return drop(c, c->receiver.error());
    Received r;
    for (;;) {
        st = c->receiver.next(r);
        if (st == Receiver::Status::NeedMore) return;
        if (st == Receiver::Status::Bad) return drop(c, c->receiver.error());
        // handle() returns the reason to disconnect, and an empty text means carry on.
        if (auto why = handle(c, r); !why.empty()) return drop(c, why);
    }
}

// Disconnects a client in three steps. Under mutex_ the connection leaves conns_ and its requests
// and started streams are taken over. Under out_mutex its sending side is closed. Then the
// provider's side is told on the executor, so its code runs without these locks.
void ServerImpl::drop(const std::shared_ptr<ClientConnection>& c, const std::string& why) {
    std::map<uint64_t, PendingConsume> consumes;
    std::vector<std::shared_ptr<CMIOExtensionStream>> started;
    bool connected;
    {
        std::lock_guard lock(mutex_);
        // A second call for the same connection does nothing, so completions run once and streams
        // are stopped once.
        if (c->closed) return;
        c->closed = true;
        conns_.erase(std::remove(conns_.begin(), conns_.end(), c), conns_.end());
        consumes.swap(c->consumes);
        started.swap(c->started);
        connected = c->connected;
    }
    std::map<uint64_t, plimo_cf::Owned<CMSampleBufferRef>> in_flight;
    {
        std::lock_guard lock(c->out_mutex);
        // A sender that picked this connection before it was closed checks the flag under the same
        // lock and queues nothing more.
        c->out_closed = true;
        c->out.clear();
        in_flight.swap(c->in_flight);
        // Closed under out_mutex because flushLocked() uses the descriptor under it; otherwise a
        // send could reach another file that was given the same number.
        c->fd.reset();
    }
    in_flight.clear();  // the frames on their way are given back, outside the lock
    c->surfaces.clear();
    debugLog("camera service: process %d disconnected (%s)", c->client->pid(), why.c_str());
    // These three reasons are part of normal running and appear only in the debug log.
    if (why != "disconnected" && why != "service stopped" && why != "client refused")
        log("camera service: disconnected process %d: %s", c->client->pid(), why.c_str());
    // Held by the task, so the server outlives it even if its owner lets go first.
    auto self = shared_from_this();
    executor_->post(
        [self, c, consumes = std::move(consumes), started = std::move(started), connected] {
            // Waiting requests are answered first, then the client's streams are stopped, and last
            // the provider is told that the client has gone.
            for (auto& [id, pending] : consumes)
                pending.completion(nullptr, 0, CMIOExtensionStreamDiscontinuityFlagNone, false,
                                   makeError("The client disconnected."));
            for (auto& stream : started) {
                if (auto source = stream->source()) source->stopStreamAndReturnError();
            }
            // The provider hears of the disconnection only for a client whose connection had been
            // completed.
            if (connected) {
                if (auto provider = self->provider_.lock()) {
                    if (auto source = provider->source()) source->disconnectClient(c->client);
                }
            }
        });
}

}  // namespace plimo_camera_service
