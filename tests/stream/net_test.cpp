// The phone link against a small phone stand-in on the loopback address: connecting, the status
// texts, a timed-out attempt, end of stream and reconnection, stalls, and address edits.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "stream/net.h"

using namespace std::chrono_literals;

namespace {

const Net::Timing kQuick{0.1, 0.02, 0.005, 0.5};

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds within = 3000ms) {
    auto deadline = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return condition();
}

// A listening socket on 127.0.0.1 at a free port; accepts on demand.
class Listener {
  public:
    explicit Listener(int backlog = 8) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(listen(fd_, backlog), 0);
        socklen_t size = sizeof address;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
        port_ = ntohs(address.sin_port);
    }
    ~Listener() { close(fd_); }
    int port() const { return port_; }
    // The next connection (waits at most 3 s), or -1.
    int accept_one() {
        timeval wait{3, 0};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        return accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    }
    int fd() const { return fd_; }

  private:
    int fd_;
    int port_ = 0;
};

void send_all(int fd, const std::vector<std::uint8_t>& bytes) {
    ASSERT_EQ(send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
}

struct Link {
    std::shared_ptr<ReceiveBuffer> buffer = std::make_shared<ReceiveBuffer>();
    std::unique_ptr<Net> net;
    explicit Link(int port) : net(std::make_unique<Net>(buffer, port, kQuick)) {}
};

}  // namespace

TEST(Net, NoHostMeansNoAttemptAndAnEmptyStatus) {
    Listener phone;
    Link link(phone.port());
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(link.net->status(), "");
    EXPECT_FALSE(link.net->server());
    // The proposed prefix is no host either.
    link.net->configure("192.168.1.");
    EXPECT_FALSE(link.net->host());
    link.net->configure("10.5");
    EXPECT_EQ(link.net->host(), "10.5");  // handed on as typed
}

TEST(Net, ConnectsReadsAndReconnectsAfterEndOfStream) {
    Listener phone;
    Link link(phone.port());
    link.net->host("127.0.0.1");
    int first = phone.accept_one();
    ASSERT_GE(first, 0);
    ASSERT_TRUE(eventually([&] { return link.net->status() == "Connected"; }));
    ASSERT_TRUE(link.net->server());

    std::vector<std::uint8_t> unit{0, 0, 0, 1, 0x65, 1, 2, 3, 0, 0, 0, 1};
    send_all(first, unit);
    ASSERT_TRUE(eventually([&] { return link.buffer->size() == unit.size(); }));
    EXPECT_EQ(link.buffer->snapshot(), unit);

    // The phone closes: the slot empties, the bytes stay for the frame tick.
    close(first);
    ASSERT_TRUE(eventually([&] { return !link.net->server(); }));
    EXPECT_EQ(link.buffer->size(), unit.size());
    // ... and the connector comes back by itself.
    int second = phone.accept_one();
    ASSERT_GE(second, 0);
    EXPECT_TRUE(
        eventually([&] { return link.net->server() && link.net->status() == "Connected"; }));
    close(second);
}

TEST(Net, RefusedAttemptShowsTheSystemsText) {
    int port;
    {
        Listener gone;
        port = gone.port();
    }
    Link link(port);
    link.net->host("127.0.0.1");
    ASSERT_TRUE(eventually([&] { return !link.net->status().empty(); }));
    EXPECT_NE(link.net->status().find("errno 111"), std::string::npos) << link.net->status();
    EXPECT_FALSE(link.net->server());
}

TEST(Net, AttemptPastTheTimeoutReadsTimedOut) {
    // A listener whose queue is full drops new handshakes, so the attempt never completes.
    Listener phone(0);
    std::vector<int> fillers;
    for (int i = 0; i < 2; ++i) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(phone.port());
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        fillers.push_back(fd);
    }
    std::this_thread::sleep_for(100ms);
    Link link(phone.port());
    link.net->host("127.0.0.1");
    EXPECT_TRUE(eventually([&] { return link.net->status() == "timed out"; }, 4000ms))
        << link.net->status();
    EXPECT_FALSE(link.net->server());
    for (int fd : fillers) close(fd);
}

TEST(Net, StallDropsThePartialUnitButKeepsTheConnection) {
    Listener phone;
    Link link(phone.port());
    link.net->host("127.0.0.1");
    int fd = phone.accept_one();
    ASSERT_GE(fd, 0);
    send_all(fd, {0, 0, 0, 1, 0x65, 9, 9});
    ASSERT_TRUE(eventually([&] { return link.buffer->size() == 7; }));
    // Nothing more for longer than the receive timeout: the partial unit is dropped.
    EXPECT_TRUE(eventually([&] { return link.buffer->size() == 0; }, 2000ms));
    auto still = link.net->server();
    EXPECT_TRUE(still);
    send_all(fd, {0, 0, 0, 1, 0x41});
    EXPECT_TRUE(eventually([&] { return link.buffer->size() == 5; }));
    EXPECT_EQ(link.net->server(), still);
    close(fd);
}

TEST(Net, ASilentLinkIsGivenUpAndConnectedAgain) {
    Listener phone;
    auto buffer = std::make_shared<ReceiveBuffer>();
    Net::Timing timing = kQuick;
    timing.silence_limit_s = 1.2;
    Net net(buffer, phone.port(), timing);
    net.host("127.0.0.1");
    int vanished = phone.accept_one();  // accepted, and then nothing ever comes
    ASSERT_GE(vanished, 0);
    ASSERT_TRUE(eventually([&] { return net.status() == "Connected"; }));
    auto first = net.server();
    send_all(vanished, {0, 0, 0, 1, 0x65});
    EXPECT_TRUE(eventually([&] { return net.status() == "No data from the phone"; }, 4000ms))
        << net.status();
    EXPECT_NE(net.server(), first);
    // The connector tries again by itself; a phone that answers now is connected.
    int back = phone.accept_one();
    ASSERT_GE(back, 0);
    EXPECT_TRUE(eventually([&] { return net.status() == "Connected" && net.server() != first; }));
    send_all(back, {0, 0, 0, 1, 0x41});
    EXPECT_TRUE(eventually([&] { return buffer->size() == 5; }));
    close(vanished);
    close(back);
}

TEST(Net, AnEditClosesTheConnectionAndClearsTheBuffer) {
    Listener phone;
    Link link(phone.port());
    link.net->host("127.0.0.1");
    int fd = phone.accept_one();
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(eventually([&] { return link.net->server() != nullptr; }));
    send_all(fd, {0, 0, 0, 1, 0x65, 1, 2});
    ASSERT_TRUE(eventually([&] { return link.buffer->size() == 7; }));

    // The reader is blocked in its receive when the edit arrives; it must return at once.
    link.net->configure("192.168.1.2");
    EXPECT_EQ(link.net->host(), "192.168.1.2");
    EXPECT_FALSE(link.net->server());
    EXPECT_EQ(link.buffer->size(), 0u);
    // The phone sees the connection end.
    char byte;
    timeval wait{2, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    EXPECT_EQ(recv(fd, &byte, 1, 0), 0);
    // Whatever the old phone still sends never reaches the buffer.
    send(fd, "\0\0\0\1A", 5, MSG_NOSIGNAL);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(link.buffer->size(), 0u);
    close(fd);
}

TEST(Net, CleanupEndsEverything) {
    Listener phone;
    auto link = std::make_unique<Link>(phone.port());
    link->net->host("127.0.0.1");
    int fd = phone.accept_one();
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(eventually([&] { return link->net->server() != nullptr; }));
    link->net->cleanup();
    EXPECT_FALSE(link->net->server());
    link.reset();  // threads hold their own share of the state and end on their own
    char byte;
    timeval wait{2, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    EXPECT_EQ(recv(fd, &byte, 1, 0), 0);
    // No new attempt after stop.
    std::this_thread::sleep_for(300ms);
    timeval none{0, 200000};
    setsockopt(phone.fd(), SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none);
    EXPECT_LT(accept(phone.fd(), nullptr, nullptr), 0);
    close(fd);
}
