// Socket plumbing of the camera service: the per-user service directory's
// sockets, and a receiver that cuts a byte stream with SCM_RIGHTS descriptors into messages.
#pragma once

#include "camera_service/Protocol.h"
#include "base/unique_fd.h"

#include <sys/types.h>

#include <deque>
#include <string>
#include <utility>

namespace plimo_camera_service {

// An owned file descriptor (closed when the owner goes).
using UniqueFd = base::UniqueFd;

// A listening Unix stream socket at path (any file there is replaced); invalid on failure (logged).
UniqueFd listenAt(const std::string& path);
// A connection to the socket at path, blocking, close-on-exec; invalid on failure.
UniqueFd connectTo(const std::string& path);
// The peer's process and user (SO_PEERCRED); false when they cannot be read.
bool peerCredentials(int fd, pid_t& pid, uid_t& uid);

// Sends bytes[offset..] with fd attached when offset is 0 and fd >= 0. Answers the bytes sent,
// 0 when the socket would block (non-blocking sockets), -1 when the connection failed.
ssize_t sendPart(int socket, const std::vector<uint8_t>& bytes, size_t offset, int fd);
// Sends the whole message on a blocking socket; false when the connection failed or timed out.
bool sendAll(int socket, const std::vector<uint8_t>& bytes, int fd);

// A received message with the descriptors that came with it.
struct Received {
    Message message;
    UniqueFd fd;  // Frame only
};

// Reads from one connection and cuts messages. Descriptors received are queued in arrival order
// and handed to the messages that declare them; a peer that sends descriptors no message claims,
// too many of them, or a malformed message, is bad.
class Receiver {
  public:
    enum class Status { Message, NeedMore, Closed, Bad };

    // Reads what is available (one recvmsg). Closed on end of stream or a connection error; Bad
    // for truncated control data or too many pending descriptors.
    Status read(int socket);
    // The next complete message, if any. Bad with error() set for a malformed message.
    Status next(Received& out);
    const std::string& error() const { return error_; }

  private:
    std::vector<uint8_t> buffer_;
    std::deque<UniqueFd> fds_;
    std::string error_;
};

}  // namespace plimo_camera_service
