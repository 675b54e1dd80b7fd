/*
 * Keeps one TCP connection to the phone and passes what it receives to a buffer. Two detached
 * threads share a State and meet in its server slot: the connector fills the slot when it is empty
 * and a host is set, and the reader receives from the socket it finds there and empties the slot
 * when the connection ends or fails. The lock guards the slot, the host, the status and the
 * generation, a counter that tells the connector when the host changed during an attempt. Blocking
 * calls are made without the lock, so callers do not wait for the network.
 */
#include "net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <regex>
#include <system_error>
#include <vector>

#include "base/log.h"
#include "base/translate.h"

namespace {

using Clock = std::chrono::steady_clock;

void pause(double seconds) {
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

// The system's message and number for an errno value.
std::string error_text(int err) {
    return std::generic_category().message(err) + " (errno " + std::to_string(err) + ")";
}

// Gives "address:port" for IPv4 and "?" for any other family.
std::string address_text(const sockaddr* address) {
    if (address->sa_family != AF_INET) return "?";
    auto* in = reinterpret_cast<const sockaddr_in*>(address);
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(in->sin_port));
}

// Connects `fd` to `address`, waiting at most `timeout_s`; an empty answer means success.
std::string connect_within(int fd, const sockaddr* address, socklen_t length, double timeout_s) {
    // The old flags are kept because the socket must be non-blocking only while it connects; the
    // reader relies on a receive that waits.
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return error_text(errno);
    if (::connect(fd, address, length) < 0) {
        // EINPROGRESS means that the attempt goes on in the background; any other error is final.
        if (errno != EINPROGRESS) return error_text(errno);
        pollfd waiting{fd, POLLOUT, 0};
        auto deadline = Clock::now() + std::chrono::duration<double>(timeout_s);
        for (;;) {
            // The time left is worked out anew in each round, so a signal that interrupts poll
            // does not lengthen the wait. Less than a millisecond rounds down to 0 and counts as
            // timed out.
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) return "timed out";
            int ready = poll(&waiting, 1, static_cast<int>(left.count()));
            if (ready > 0) break;
            if (ready == 0) return "timed out";
            if (errno != EINTR) return error_text(errno);
        }
        // poll also reports a refused connection as ready, so only SO_ERROR tells success from
        // failure.
        int err = 0;
        socklen_t size = sizeof err;
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &size) < 0) return error_text(errno);
        if (err != 0) return error_text(err);
    }
    if (fcntl(fd, F_SETFL, flags) < 0) return error_text(errno);
    return {};
}

}  // namespace

void Socket::shutdown() {
    ::shutdown(fd(), SHUT_RDWR);
}

std::string Socket::description() const {
    sockaddr_storage local{};
    socklen_t size = sizeof local;
    std::string own = getsockname(fd(), reinterpret_cast<sockaddr*>(&local), &size) == 0
                          ? address_text(reinterpret_cast<sockaddr*>(&local))
                          : "?";
    return "<socket fd=" + std::to_string(fd()) +
           ", family=AF_INET, type=SOCK_STREAM, laddr=" + own + ", raddr=" + peer() + ">";
}

// Asks the system each time, so the answer turns to "?" once the socket is no longer connected.
std::string Socket::peer() const {
    sockaddr_storage remote{};
    socklen_t size = sizeof remote;
    if (getpeername(fd(), reinterpret_cast<sockaddr*>(&remote), &size) != 0) return "?";
    return address_text(reinterpret_cast<sockaddr*>(&remote));
}

Net::Net(std::shared_ptr<ReceiveBuffer> buffer, int port)
    : Net(std::move(buffer), port, Timing{}) {}

Net::Net(std::shared_ptr<ReceiveBuffer> buffer, int port, Timing timing)
    : state_(std::make_shared<State>()) {
    // Everything is set before the threads start, since they read the port, the timing and the
    // buffer pointer without the lock.
    state_->buffer = std::move(buffer);
    state_->port = port;
    state_->timing = timing;
    // Each thread holds its own reference to the state, so the destructor can return while a
    // thread is still in a pause, a connect or a receive.
    std::thread(&Net::connect, state_).detach();
    std::thread(&Net::read, state_).detach();
}

Net::~Net() {
    cleanup();
}

bool Net::private_ip(const std::string& text) {
    // inet_aton stops at white space and accepts what follows, and c_str() ends at the first NUL,
    // so such text has to be refused beforehand. The explicit length 7 brings the NUL into the
    // set.
    if (text.find_first_of(std::string(" \t\n\v\f\r\0", 7)) != std::string::npos) return false;
    in_addr address{};
    if (inet_aton(text.c_str(), &address) == 0) return false;
    auto* bytes = reinterpret_cast<const unsigned char*>(&address.s_addr);  // network order
    unsigned a = bytes[0], b = bytes[1];
    return a == 10 || (a == 172 && b >= 16 && b <= 31) || (a == 192 && b == 168);
}

std::optional<std::string> Net::host() const {
    base::MutexLock guard(state_->lock);
    return state_->host;
}

void Net::host(std::optional<std::string> value) {
    base::MutexLock guard(state_->lock);
    state_->host = std::move(value);
    // Counts up even when the value is the same, so a connection attempt under way is dropped in
    // either case.
    ++state_->generation;
}

std::string Net::status() const {
    base::MutexLock guard(state_->lock);
    return state_->status;
}

// The caller shares ownership, so the socket object outlives its removal from the slot for as long
// as the answer is held.
std::shared_ptr<Socket> Net::server() const {
    base::MutexLock guard(state_->lock);
    return state_->server;
}

void Net::configure(const std::string& text) {
    // The host changes before the reset. The other way round, the connector could install a
    // connection to the old address just after the slot was emptied. Text that is no private
    // address leaves no host, and the connector then idles.
    host(private_ip(text) ? std::optional<std::string>(text) : std::nullopt);
    reset();
    // Cleared after the reset: the reader appends only while its socket is in the slot, so no
    // bytes of the old connection can arrive after this.
    state_->buffer->clear();
}

void Net::reset() {
    reset(*state_);
}

void Net::cleanup() {
    // Set before the reset, as the connector checks it under the lock before it fills the slot;
    // nothing can be installed once the reset has run.
    state_->stop = true;
    reset();
}

void Net::reset(State& state) {
    std::shared_ptr<Socket> socket;
    {
        base::MutexLock guard(state.lock);
        // The swap empties the slot under the lock, so of several callers only one gets the socket
        // to shut down.
        socket.swap(state.server);
    }
    // Shut down rather than close: a receive pending on it ends at once, and the descriptor
    // stays ours until the reader lets go of its reference.
    if (socket) socket->shutdown();
}

void Net::set_status(State& state, const std::string& text) {
    base::MutexLock guard(state.lock);
    state.status = text;
}

// Runs until stop is set. A failed round returns to the pause at the top, which spaces out the
// attempts.
void Net::connect(std::shared_ptr<State> state) {
    while (!state->stop) {
        pause(state->timing.connect_pause_s);
        if (state->stop) break;
        std::string host;
        unsigned long generation;
        {
            base::MutexLock guard(state->lock);
            if (state->server) continue;
            // With no connection, the last failure is shown until the next round begins; a round
            // that finds a connection leaves the status alone.
            state->status.clear();
            if (!state->host) continue;
            host = *state->host;
            // Read under the same lock as the host, so the two belong together when they are
            // compared after connecting.
            generation = state->generation;
        }
        addrinfo hints{};
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_protocol = IPPROTO_TCP;
        addrinfo* results = nullptr;
        int rc = getaddrinfo(host.c_str(), std::to_string(state->port).c_str(), &hints, &results);
        if (rc != 0) {
            // EAI_SYSTEM says only that the reason is in errno; the other codes have their own
            // texts.
            std::string failure =
                rc == EAI_SYSTEM
                    ? error_text(errno)
                    : std::string(gai_strerror(rc)) + " (getaddrinfo " + std::to_string(rc) + ")";
            log_debug("cannot resolve ", host, ": ", failure);
            set_status(*state, _(failure));
            continue;
        }
        // Tries the addresses in turn; a continue in this loop moves to the next address, not to
        // the next round, so the list is still freed at the end.
        for (addrinfo* result = results; result; result = result->ai_next) {
            if (result->ai_family != AF_INET || result->ai_socktype != SOCK_STREAM ||
                result->ai_protocol != IPPROTO_TCP)
                continue;
            int fd = ::socket(result->ai_family, result->ai_socktype, result->ai_protocol);
            // Not inherited by the programs the application starts.
            if (fd >= 0) fcntl(fd, F_SETFD, FD_CLOEXEC);
            if (fd < 0) {
                std::string failure = error_text(errno);
                log_debug("cannot create a socket: ", failure);
                set_status(*state, _(failure));
                continue;
            }
            // From here the Socket owns the descriptor, so the failure paths below need no close
            // of their own.
            auto socket = std::make_shared<Socket>(fd);
            int one = 1;
            std::string failure;
            if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) < 0 ||
                setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) < 0)
                failure = error_text(errno);
            if (failure.empty())
                failure = connect_within(fd, result->ai_addr, result->ai_addrlen,
                                         state->timing.timeout_s);
            if (failure.empty()) {
                // Keep-alive probes after 2 s of silence, 1 s apart, 3 unanswered: a peer that
                // vanished ends the connection with an error within about 5 s.
                int idle = 2, interval = 1, count = 3;
                if (setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one) < 0 ||
                    setsockopt(fd, IPPROTO_TCP, TCP_KEEPALIVE, &idle, sizeof idle) < 0 ||
                    setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval) < 0 ||
                    setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count) < 0)
                    failure = error_text(errno);
            }
            if (failure.empty()) {
                // Splits the seconds for timeval: 2.5 becomes 2 s and 500000 µs.
                auto whole = static_cast<long>(state->timing.timeout_s);
                timeval timeout{whole, static_cast<long>((state->timing.timeout_s - whole) * 1e6)};
                // Without this limit a silent connection would hold the reader in recv, and it
                // could check neither the silence limit nor stop.
                if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) < 0)
                    failure = error_text(errno);
            }
            if (!failure.empty()) {
                log_debug("cannot connect to ", address_text(result->ai_addr), ": ", failure);
                set_status(*state, _(failure));
                continue;  // the socket closes as `socket` goes
            }
            bool installed = false;
            {
                base::MutexLock guard(state->lock);
                // An edit of the address while connecting makes this connection stale.
                if (!state->stop && !state->server && state->generation == generation) {
                    state->server = socket;
                    state->status = _("Connected");
                    installed = true;
                }
            }
            if (installed) {
                log_info(socket->description());
                log_debug("connected to ", socket->peer());
            } else {
                log_debug("dropping a connection to ", host, " made before the address changed");
            }
            // One connection was made, so the remaining addresses are not tried, even if this one
            // came too late to be installed.
            break;
        }
        freeaddrinfo(results);
    }
}

void Net::read(std::shared_ptr<State> state) {
    std::vector<std::uint8_t> chunk(102400);
    // A receive that ends empty after at least 95% of the timeout counts as timed out, one that
    // ends sooner as a stray wake-up: with 2 s the border is 1.9 s.
    const auto timeout = std::chrono::duration<double>(state->timing.timeout_s * 0.95);
    const auto silence_limit = std::chrono::duration<double>(state->timing.silence_limit_s);
    auto still_installed = [&](const std::shared_ptr<Socket>& socket) {
        base::MutexLock guard(state->lock);
        return state->server == socket;
    };
    // Gives up the connection in the slot, if it is still `socket`, showing why.
    auto give_up = [&](const std::shared_ptr<Socket>& socket, const std::string& why) {
        base::MutexLock guard(state->lock);
        // The slot may have been emptied or filled anew since the receive; a newer connection must
        // lose neither its place nor its status.
        if (state->server != socket) return;
        state->server.reset();
        state->status = why;
        socket->shutdown();
    };
    std::shared_ptr<Socket> heard_on;  // the connection that last_heard belongs to
    auto last_heard = Clock::now();
    while (!state->stop) {
        std::shared_ptr<Socket> socket;
        {
            base::MutexLock guard(state->lock);
            socket = state->server;
        }
        if (!socket) {
            pause(state->timing.idle_pause_s);
            continue;
        }
        // The silence is measured anew for each connection; otherwise the time spent without one
        // would count against the next.
        if (socket != heard_on) {
            heard_on = socket;
            last_heard = Clock::now();
        }
        auto began = Clock::now();
        ssize_t n = recv(socket->fd(), chunk.data(), chunk.size(), 0);
        // Saved at once, because the locking and logging below may change errno.
        int err = errno;
        if (n > 0) {
            last_heard = Clock::now();
            // Bytes of a connection that was closed meanwhile belong to no stream any more.
            base::MutexLock guard(state->lock);
            // The check and the append share one lock, so a reset cannot come between them.
            if (state->server == socket) state->buffer->append(chunk.data(), n);
            continue;
        }
        // Comes before the test for 0, since our own shutdown also makes recv return 0 and would
        // pass for the phone closing.
        if (!still_installed(socket)) {
            // Closed under us by an address edit or shutdown: the receive ended early.
            log_debug("receive ended: the connection was closed");
            state->buffer->clear();
            continue;
        }
        if (n == 0) {
            log_debug("the phone closed the connection");
            base::MutexLock guard(state->lock);
            if (state->server == socket) state->server.reset();
            continue;  // the descriptor closes when `socket` goes
        }
        if (err == EAGAIN || err == EWOULDBLOCK) {
            if (Clock::now() - began < timeout) {
                log_debug("receive woke without data");
                // Keeps repeated early wake-ups from turning into a busy loop.
                pause(state->timing.read_pause_s);
            } else if (Clock::now() - last_heard >= silence_limit) {
                // Silence adds up over several receives: with a timeout of 2 s and a limit of 5 s,
                // the third empty one in a row gets here, after about 6 s.
                log_info("no data from the phone for ", state->timing.silence_limit_s,
                         " s: giving up the connection");
                state->buffer->clear();
                give_up(socket, _("No data from the phone"));
            } else {
                log_debug("no data for ", state->timing.timeout_s, " s; dropping partial unit");
                // The connection stays, but later bytes must not be joined to a unit that broke
                // off before the gap.
                state->buffer->clear();
            }
        } else if (err == EINTR) {
            log_debug("receive interrupted");
            pause(state->timing.read_pause_s);
        } else {
            // The connection is broken (reset, or keep-alive found the peer gone): every later
            // receive would fail the same way, so give it up and let the connector try again.
            std::string failure = error_text(err);
            log_debug("receive failed: ", failure);
            state->buffer->clear();
            give_up(socket, _(failure));
        }
    }
}

std::string address_prefix(const std::string& local_address) {
    static const std::regex four_numbers(R"((\d+\.\d+\.\d+\.)\d+)");
    return std::regex_replace(local_address, four_numbers, "$1");
}
