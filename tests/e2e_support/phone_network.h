// The phone's network for multi-process tests: a namespace made by the test, holding the phone's
// private address, and a veth end with the computer's address in the root namespace.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <string>

#include "e2e_support/e2e_process.h"

namespace plimo::e2e {

// The namespace, the veth pair and the addresses; all removed again however the test ends.
class PhoneNetwork {
  public:
    PhoneNetwork() {
        ns = "plimo-e2e-" + std::to_string(getpid());
        outside = "pe" + std::to_string(getpid()) + "a";
        inside = "pe" + std::to_string(getpid()) + "b";
        // A /30 of its own per network, so that tests side by side (of this build or another on
        // the machine) never share an address: held by a lock that ends with the process, and
        // passed over while an interface still has it (one left behind by a killed run).
        std::string net;
        for (int n = 1; n <= 250 && net.empty(); ++n) {
            std::string lock = "/run/lock/plimo-e2e-net-" + std::to_string(n) + ".lock";
            int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
            if (fd < 0) continue;
            std::string candidate = "10.231." + std::to_string(n) + ".";
            if (::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
                run("ip -o -4 addr show to " + candidate + "0/30 2>/dev/null").empty()) {
                lock_fd_ = fd;
                net = candidate;
            } else {
                ::close(fd);
            }
        }
        if (net.empty()) return;
        local_address = net + "1";
        phone_address = net + "2";
        ready = ok("ip netns add " + ns) &&
                ok("ip link add " + outside + " type veth peer name " + inside) &&
                ok("ip link set " + inside + " netns " + ns) &&
                ok("ip addr add " + local_address + "/30 dev " + outside) &&
                ok("ip link set " + outside + " up") &&
                ok("ip netns exec " + ns + " ip addr add " + phone_address + "/30 dev " + inside) &&
                ok("ip netns exec " + ns + " ip link set " + inside + " up") &&
                ok("ip netns exec " + ns + " ip link set lo up");
    }
    ~PhoneNetwork() {
        ok("ip netns del " + ns);
        ok("ip link del " + outside);
        if (lock_fd_ >= 0) ::close(lock_fd_);
    }
    PhoneNetwork(const PhoneNetwork&) = delete;
    PhoneNetwork& operator=(const PhoneNetwork&) = delete;

    std::string ns, outside, inside, local_address, phone_address;
    bool ready = false;

  private:
    int lock_fd_ = -1;
};

}  // namespace plimo::e2e
