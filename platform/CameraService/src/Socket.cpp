// Unix socket helpers of the camera service.
#include "camera_service/Socket.h"

#include "camera_service/Log.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace plimo_camera_service {

namespace {

// More descriptors than this waiting for their messages means the peer is misbehaving.
constexpr size_t kMaxPendingFds = 4;
// The size of the stack buffer that one Receiver::read fills. A larger message simply takes
// several reads, since the pieces are joined in buffer_.
constexpr size_t kReadChunk = 4096;

// Fills addr for path, or logs and gives false. sun_path must also hold the terminating NUL, so
// with its 108 bytes on Linux a path of 107 characters fits and one of 108 is refused.
bool makeAddress(const std::string& path, sockaddr_un& addr) {
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) {
        log("camera service: socket path too long: %s", path.c_str());
        return false;
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    return true;
}

// One sendmsg of bytes[offset..]; a descriptor rides with the first byte of a message only.
// Retries on EINTR; otherwise returns what sendmsg returned, errno set.
ssize_t sendFrom(int socket, const std::vector<uint8_t>& bytes, size_t offset, int fd, int flags) {
    // iovec serves both sending and receiving, so its pointer is not const; sendmsg only reads the
    // bytes.
    iovec iov{const_cast<uint8_t*>(bytes.data() + offset), bytes.size() - offset};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    // Aligned for cmsghdr because CMSG_FIRSTHDR returns a pointer straight into this buffer.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    if (offset == 0 && fd >= 0) {
        std::memset(control, 0, sizeof control);
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        cmsghdr* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(c), &fd, sizeof(int));
    }
    ssize_t n;
    do {
        n = ::sendmsg(socket, &msg, flags);
    } while (n < 0 && errno == EINTR);
    return n;
}

}  // namespace

// Gives a non-blocking listener, or an empty holder after logging. Whatever already has the name
// is unlinked first, because bind fails with EADDRINUSE on an existing path, such as the one a
// previous run left behind.
UniqueFd listenAt(const std::string& path) {
    sockaddr_un addr;
    if (!makeAddress(path, addr)) return {};
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd.valid()) {
        log("camera service: socket: %s", std::strerror(errno));
        return {};
    }
    ::unlink(path.c_str());
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd.get(), 16) != 0) {
        log("camera service: cannot listen at %s: %s", path.c_str(), std::strerror(errno));
        return {};
    }
    return fd;
}

// Unlike the listener, this socket stays in blocking mode, so connect and sendAll may wait on it.
UniqueFd connectTo(const std::string& path) {
    sockaddr_un addr;
    if (!makeAddress(path, addr)) return {};
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) return {};
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return {};
    return fd;
}

// The kernel records these identifiers when the connection is made; the peer does not send them
// itself. pid and uid are left untouched on failure.
bool peerCredentials(int fd, pid_t& pid, uid_t& uid) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred)
        return false;
    pid = cred.pid;
    uid = cred.uid;
    return true;
}

// One attempt that never waits: a positive result is the number of bytes to add to offset, 0 means
// the socket is full and the same offset is to be tried again, negative is an error. The same fd
// can be passed for each part, since sendFrom attaches it at offset 0 only.
ssize_t sendPart(int socket, const std::vector<uint8_t>& bytes, size_t offset, int fd) {
    // MSG_NOSIGNAL turns a write to a closed peer into EPIPE, where SIGPIPE would otherwise end
    // the process.
    const ssize_t n = sendFrom(socket, bytes, offset, fd, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
    return n;
}

// Loops until the last byte is out. If 6000 of 10000 bytes go first, the second round starts at
// 6000 and carries no descriptor. After false, part of the message may already be sent, so the
// stream cannot be resumed with a new message.
bool sendAll(int socket, const std::vector<uint8_t>& bytes, int fd) {
    size_t offset = 0;
    while (offset < bytes.size()) {
        const ssize_t n = sendFrom(socket, bytes, offset, fd, MSG_NOSIGNAL);
        if (n < 0) return false;  // includes the send timeout (EAGAIN on a blocking socket)
        offset += static_cast<size_t>(n);
    }
    return true;
}

// Takes in one chunk without waiting. Status::Message here means only that bytes were added to
// buffer_; next then tells whether they complete a message.
Receiver::Status Receiver::read(int socket) {
    uint8_t chunk[kReadChunk];
    iovec iov{chunk, sizeof chunk};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxPendingFds)];
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n;
    do {
        // Received descriptors are made close-on-exec as they are installed, leaving no moment in
        // which a concurrent fork and exec could inherit them.
        n = ::recvmsg(socket, &msg, MSG_CMSG_CLOEXEC | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Status::NeedMore;
    // Descriptors first, so that none leaks whatever else is wrong.
    bool bad_control = (msg.msg_flags & MSG_CTRUNC) != 0;
    if (n >= 0) {
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
            if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) {
                bad_control = true;
                continue;
            }
            // Payload bytes divided by the size of a descriptor: with 4-byte ints, two descriptors
            // give 8 / 4 = 2.
            const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (size_t i = 0; i < count; ++i) {
                int fd;
                std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
                fds_.emplace_back(fd);
            }
        }
    }
    // Zero is an orderly end of stream; errors other than EINTR and a would-block are treated the
    // same way.
    if (n <= 0) return Status::Closed;
    if (bad_control || fds_.size() > kMaxPendingFds) {
        error_ = "unexpected or too many descriptors";
        return Status::Bad;
    }
    buffer_.insert(buffer_.end(), chunk, chunk + n);
    return Status::Message;
}

// Takes at most one message off the front of buffer_. One read can bring several, so call it until
// it answers NeedMore. Descriptors are matched to messages in order of arrival.
Receiver::Status Receiver::next(Received& out) {
    DecodeResult r = decode(buffer_.data(), buffer_.size());
    if (r.status == DecodeResult::Status::Bad) {
        error_ = r.error;
        return Status::Bad;
    }
    if (r.status == DecodeResult::Status::NeedMore) {
        // Descriptors arrive with the first byte of their message: with no message under way,
        // any still queued belong to none.
        if (buffer_.empty() && !fds_.empty()) {
            error_ = "descriptor without a message";
            return Status::Bad;
        }
        return Status::NeedMore;
    }
    out.message = r.message;
    // Drops any descriptor of the previous message, so that a reused out does not show it with a
    // message that carries none.
    out.fd.reset();
    const size_t wanted = fdCount(r.message.type);
    if (fds_.size() < wanted) {
        error_ = "message without its descriptor";
        return Status::Bad;
    }
    if (wanted) {
        out.fd = std::move(fds_.front());
        fds_.pop_front();
    }
    // Only the decoded bytes go; the start of a following message stays for the next call.
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(r.consumed));
    return Status::Message;
}

}  // namespace plimo_camera_service
