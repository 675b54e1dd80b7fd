// The link to the phone: a connector thread that opens a TCP connection whenever there is a
// valid address and none is open (retrying every second), and a reader thread that appends
// every received byte to the application's receive buffer. Both are background threads that
// the process does not wait for: they share their state with this object by reference count,
// so they never touch freed memory whenever the owner goes away.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "base/mutex.h"
#include "base/unique_fd.h"
#include "receive_buffer.h"

// One connected socket. The descriptor is closed when the last holder lets go, so a thread
// still receiving on it keeps the number from being reused under it.
class Socket {
  public:
    explicit Socket(int fd) : fd_(fd) {}
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int fd() const { return fd_.get(); }
    // Ends every pending and later receive (they return end of stream) without closing.
    void shutdown();
    std::string description() const;
    std::string peer() const;

  private:
    base::UniqueFd fd_;
};

class Net {
  public:
    // The reader appends to `buffer`, the application's receive buffer, which must outlive
    // the threads: the application shares it with them.
    Net(std::shared_ptr<ReceiveBuffer> buffer, int port);
    ~Net();
    Net(const Net&) = delete;
    Net& operator=(const Net&) = delete;

    // The address rule: an IPv4 address by inet_aton's rules in 10/8, 172.16/12 or 192.168/16.
    // The whole text must be the address: inet_aton would stop at a space and take "10.1.2.3 x".
    static bool private_ip(const std::string& text);

    std::optional<std::string> host() const;
    void host(std::optional<std::string> value);
    int port() const { return state_->port; }
    // The status line of the window: empty, _("Connected") or the last failure's text.
    std::string status() const;
    // The socket slot: the open connection to the phone, or nothing.
    std::shared_ptr<Socket> server() const;

    // An edit of the address entry: the host becomes `text` when it satisfies the address rule
    // (else none), the open connection is closed and the receive buffer cleared.
    void configure(const std::string& text);
    // Closes the open connection, if any, and empties the slot.
    void reset();
    // Sets stop, then reset(); the threads end at their next check.
    void cleanup();

    // How long each thread pauses; tests shorten them to keep runs quick.
    struct Timing {
        double connect_pause_s = 1.0;
        double idle_pause_s = 0.1;
        // The reader waits in its receive (bytes are handed on the moment they come); this pause
        // only follows a receive that woke early without any, so nothing can spin.
        double read_pause_s = 0.01;
        double timeout_s = 2.0;
        // A connection that brings no byte for this long is given up as dead (a phone that left
        // the network, was killed or went to sleep closes nothing), and the connector connects
        // again. TCP keep-alive probes find a vanished peer in about the same time.
        double silence_limit_s = 6.0;
    };
    Net(std::shared_ptr<ReceiveBuffer> buffer, int port, Timing timing);

  private:
    struct State {
        std::shared_ptr<ReceiveBuffer> buffer;
        int port;
        Timing timing;
        std::atomic<bool> stop{false};  // written once by the main thread, read by both loops
        mutable base::Mutex lock;       // the connection lock
        std::optional<std::string> host GUARDED_BY(lock);
        std::shared_ptr<Socket> server GUARDED_BY(lock);
        std::string status GUARDED_BY(lock);
        // Bumped by every edit of the address, so an attempt begun before the edit is dropped.
        unsigned long generation GUARDED_BY(lock) = 0;
    };
    static void connect(std::shared_ptr<State> state);
    static void read(std::shared_ptr<State> state);
    static void reset(State& state);
    static void set_status(State& state, const std::string& text);

    std::shared_ptr<State> state_;
};

// The proposed phone address: each run of "d.d.d.d" loses its last number, keeping the dot
// (192.168.1.23 becomes 192.168.1.); a text with no such run is proposed unchanged.
std::string address_prefix(const std::string& local_address);
